//===--- UpstreamTestMain.cpp - Runs upstream's modules tests ------------===//
//
// Upstream's unit tests of the modules builder run here unchanged against the
// changed clangd. The modules builder starts its workers from this program,
// so it answers --module-build-worker as clangd does. A case whose expectation the fork changed on purpose is
// left out by name, with the reason printed, so the run says what it skipped.

#include "ModuleBuildWorker.h"
#include "llvm/Support/InitLLVM.h"
#include "llvm/Support/raw_ostream.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include <string>

namespace {

struct Skipped {
  const char *Name;
  const char *Reason;
};

// Each entry names one upstream case and why the changed clangd differs.
constexpr Skipped SkippedCases[] = {
    {"PrerequisiteModulesTests.ReusabilityTest",
     "a module that fails to build is recorded in the prerequisite set, which "
     "stays reusable while the failed source is unchanged, so typing does not "
     "retry the failing build on every edit"},
    {"PrerequisiteModulesTests.PrebuiltModuleFileTest",
     "a module file inside the owned module cache is refused as an explicit "
     "-fmodule-file input, since no generation lease keeps it from being "
     "replaced"},
};

} // namespace

int main(int argc, char **argv) {
  llvm::InitLLVM Init(argc, argv);
  if (argc >= 3 && argc <= 5 &&
      llvm::StringRef(argv[1]) == "--module-build-worker") {
    if (llvm::Error E = clang::clangd::runModuleBuildWorker(
            argv[2], argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "")) {
      llvm::errs() << llvm::toString(std::move(E)) << "\n";
      return 1;
    }
    return 0;
  }
  testing::InitGoogleMock(&argc, argv);
  std::string Filter = GTEST_FLAG_GET(filter);
  std::string Excluded;
  for (const Skipped &S : SkippedCases) {
    Excluded += (Excluded.empty() ? "" : ":") + std::string(S.Name);
    llvm::outs() << "skipped " << S.Name << ": " << S.Reason << "\n";
  }
  llvm::outs().flush();
  if (!Excluded.empty())
    GTEST_FLAG_SET(filter, Filter + (Filter.find('-') == std::string::npos ? "-" : ":") + Excluded);
  return RUN_ALL_TESTS();
}
