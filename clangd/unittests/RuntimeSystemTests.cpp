//===--- RuntimeSystemTests.cpp - The system clangd runs on --------------===//
//
// The runtime's system name, forced here: this program brings its own
// answer in place of the Linux one the clangd build carries.

#include "support/Path.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Threading.h"
#include "llvm/TargetParser/Host.h"
#include "gtest/gtest.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace {
std::string ForcedName = "linux";
int64_t ForcedError = 0; // a negative status answered instead of the name
} // namespace

extern "C" int64_t qrv_env_system(char *Buffer, uint64_t Capacity) {
  if (ForcedError < 0)
    return ForcedError;
  if (Buffer && Capacity)
    memcpy(Buffer, ForcedName.data(), std::min<uint64_t>(Capacity, ForcedName.size()));
  return ForcedName.size();
}

namespace clang {
namespace clangd {
namespace {

struct ForceSystem {
  ForceSystem(std::string Name, int64_t Error = 0) {
    ForcedName = std::move(Name);
    ForcedError = Error;
  }
  ~ForceSystem() {
    ForcedName = "linux";
    ForcedError = 0;
  }
};

TEST(RuntimeSystem, OnlyTheExactNamesMatch) {
  // Fixed for this process before anything is forced.
  EXPECT_FALSE(caseInsensitivePaths());
  struct Case {
    const char *Name;
    int64_t Error;
    const char *Is; // the name it matches, or none
    bool Insensitive;
  } Cases[] = {
      {"windows", 0, "windows", true},
      {"macos", 0, "macos", true},
      {"linux", 0, "linux", false},
      {"Windows", 0, nullptr, false},
      {"win32", 0, nullptr, false},
      {"freebsd", 0, nullptr, false},
      {"windows ", 0, nullptr, false},
      {"macosx", 0, nullptr, false},
      {"a-system-name-of-twenty", 0, nullptr, false},
      {"windows", -9, nullptr, false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.Name) + " " + std::to_string(C.Error));
    ForceSystem Force(C.Name, C.Error);
    for (const char *Name : {"windows", "macos", "linux"})
      EXPECT_EQ(runtimeSystemIs(Name), C.Is && llvm::StringRef(C.Is) == Name) << Name;
    EXPECT_EQ(caseInsensitiveSystem(), C.Insensitive);
  }
}

TEST(RuntimeSystem, PathsCompareAsTheProcessStartedWith) {
  ForceSystem Force("macos");
  // Asked again, the system is another; the paths keep the first answer.
  EXPECT_TRUE(caseInsensitiveSystem());
  EXPECT_FALSE(caseInsensitivePaths());
  EXPECT_FALSE(pathEqual("/p/Main.cpp", "/p/main.cpp"));
  EXPECT_TRUE(pathEqual("/p/main.cpp", "/p/main.cpp"));
  EXPECT_EQ(maybeCaseFoldPath("/p/Main.cpp"), "/p/Main.cpp");
}

// The answers this build carries for Linux give what Debian's LLVM gave: the
// POSIX style, its own triple (the host compiler's, so that module files
// stay compatible), the real executable and the machine's cores.
TEST(RuntimeSystem, TheLinuxBuildAnswersAsBefore) {
  namespace path = llvm::sys::path;
  EXPECT_TRUE(path::is_style_posix(path::Style::native));
  EXPECT_EQ(path::get_separator(), "/");
  EXPECT_FALSE(path::is_separator('\\'));
  EXPECT_EQ(llvm::sys::getDefaultTargetTriple(), "x86_64-pc-linux-gnu");
  EXPECT_EQ(llvm::sys::getProcessTriple(), "x86_64-pc-linux-gnu");
  llvm::SmallString<256> Exe;
  ASSERT_FALSE(llvm::sys::fs::real_path("/proc/self/exe", Exe));
  static int InProgram;
  EXPECT_EQ(llvm::sys::fs::getMainExecutable("no-such-name", &InProgram), Exe);
  EXPECT_GE(llvm::get_physical_cores(), 1);
  EXPECT_LE(llvm::get_physical_cores(), int(std::thread::hardware_concurrency()));
}

} // namespace
} // namespace clangd
} // namespace clang
