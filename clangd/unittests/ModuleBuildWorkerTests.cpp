//===--- ModuleBuildWorkerTests.cpp - Module builds in their own processes ===//

#include "CapturedLog.h"
#include "Compiler.h"
#include "DraftStore.h"
#include "DraftStoreFS.h"
#include "ModuleBuildCache.h"
#include "ModuleBuildWorker.h"
#include "ModuleBuildWorkerBudget.h"
#include "ModuleBuildWorkerOutput.h"
#include "ModuleCacheMaintenance.h"
#include "ModuleCachePlatform.h"
#include "ModuleFileBuild.h"
#include "TestFiles.h"
#include "support/ThreadsafeFS.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "clang/Serialization/ModuleFileExtension.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/Support/AdvisoryLock.h"
#include "llvm/Support/Compiler.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/VirtualOutputFile.h"
#include "gtest/gtest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The runner a test says loaded this program; none while it is empty.
static std::string FakeLoader;

// Stands in for the runtime's call, with the runtime's copy rule.
extern "C" int64_t qrv_env_loader(char *Buffer, uint64_t Capacity) {
  // While the name is empty the answer is a negative code, not a length of zero. Tests that leave
  // FakeLoader alone therefore run as if no runner had loaded the program.
  if (FakeLoader.empty())
    return -9;
  // The copy stops at Capacity and adds no terminating NUL, while the return value is the full
  // length. With a Capacity of 4 and a 10-byte path, 4 bytes are written and 10 is returned, so a
  // caller can tell that its buffer was too small.
  memcpy(Buffer, FakeLoader.data(),
         std::min<size_t>(Capacity, FakeLoader.size()));
  return int64_t(FakeLoader.size());
}

// The runtime's process answers a test gives, and the unit calls made.
static uint64_t FakeProps = 0;
// Zero means success for both calls. The ceiling test sets 7 to make one of them fail.
static int32_t FakeEnterStatus = 0, FakeLimitStatus = 0;
// The list holds the calls in the order they were made, so a test can check that the unit is
// entered before its limit is set. It grows until a test clears it.
static std::vector<std::string> UnitCalls;

extern "C" uint64_t qrv_process_props(void) { return FakeProps; }
extern "C" int32_t qrv_process_job_enter(uint64_t *Unit) {
  // The call is recorded before its status is returned, so a failing enter still leaves its entry.
  // The row with Enter set to 7 relies on this: it expects the list to hold "enter" and nothing
  // after it.
  UnitCalls.push_back("enter");
  *Unit = 77;
  return FakeEnterStatus;
}
extern "C" int32_t qrv_process_job_limit(uint64_t Unit, uint64_t Kind,
                                         uint64_t Value) {
  // The unit number is part of the text, so a limit set on a unit other than the one enter handed
  // out (77) would not match. For a limit of 1 << 40 the entry reads "limit 77 1 1099511627776".
  UnitCalls.push_back("limit " + std::to_string(Unit) + " " +
                      std::to_string(Kind) + " " + std::to_string(Value));
  return FakeLimitStatus;
}

namespace clang {
namespace clangd {
namespace {

// The error is taken by value because an llvm::Error has to be consumed before it is destroyed. A
// success value gives the empty string, so comparing the result with "" is how these tests say
// that no error is expected.
std::string errorText(llvm::Error E) { return llvm::toString(std::move(E)); }

// Under a runner the worker's ceiling is its own unit's memory limit, where
// the runtime holds one; where it holds none, no ceiling is applied.
TEST(ModuleWorkerCeiling, UnitMemoryLimitUnderARunner) {
  if (LLVM_ADDRESS_SANITIZER_BUILD)
    GTEST_SKIP() << "a sanitized worker is held to no ceiling";
  const uint64_t Limit = 1ull << 40;
  // The entry that a successful limit call must leave: the unit is the 77 given out by the fake
  // enter call, the kind is 1 and the value is the full limit in bytes.
  const std::string Limited = "limit 77 1 " + std::to_string(Limit);
  struct Case {
    // Unit calls are expected only where 0x40 comes together with 0x800 or 0x1000. In the table
    // 0x40 alone gives no calls, and neither does 0x800 | 0x1000 without 0x40, and in both cases
    // the limit is accepted without an error.
    uint64_t Props;
    int32_t Enter, Set;
    std::vector<std::string> Calls;
    const char *Error;
  } Cases[] = {
      {0x40 | 0x800, 0, 0, {"enter", Limited}, ""},
      {0x40 | 0x1000, 0, 0, {"enter", Limited}, ""},
      {0x40, 0, 0, {}, ""},
      {0x800 | 0x1000, 0, 0, {}, ""},
      {0x40 | 0x800, 7, 0, {"enter"}, "module worker did not form its unit"},
      {0x40 | 0x800, 0, 7, {"enter", Limited},
       "module worker's unit was not held to its memory limit"},
  };
  for (const Case &C : Cases) {
    // The three fakes and the call list are set for each row before the call under test, because
    // applyAddressSpaceLimit reads them while it runs and a row must not inherit the calls of the
    // one before it.
    FakeProps = C.Props;
    FakeEnterStatus = C.Enter;
    FakeLimitStatus = C.Set;
    UnitCalls.clear();
    llvm::Error E = applyAddressSpaceLimit(Limit);
    EXPECT_EQ(E ? errorText(std::move(E)) : "", C.Error) << C.Props;
    EXPECT_EQ(UnitCalls, C.Calls) << C.Props;
  }
  UnitCalls.clear();
  // The last row left a runner's properties and a failing limit status behind. A limit of zero
  // that still reached the runtime would thus show twice, as an error and as a recorded call.
  EXPECT_FALSE(bool(applyAddressSpaceLimit(0)));
  EXPECT_TRUE(UnitCalls.empty());
  // These fakes are shared by the whole process, so they are put back. A later test that applies a
  // ceiling in this process would otherwise appear to run under a runner whose calls fail.
  FakeProps = 0;
  FakeEnterStatus = FakeLimitStatus = 0;
}

// A scratch directory that lives as long as the object, with helpers that build absolute paths
// inside it. Objects declared after a Project are destroyed before it, so units, locks and guards
// are let go before the directory is removed.
struct Project {
  std::string Dir;
  Project() {
    llvm::SmallString<128> P;
    EXPECT_FALSE(llvm::sys::fs::createUniqueDirectory("module-worker-test", P));
    llvm::SmallString<128> Real;
    // The directory is kept with its symbolic links resolved. Paths built from it then compare
    // equal, as strings, to paths resolved elsewhere, even where the temporary folder is itself a
    // link.
    llvm::sys::fs::real_path(P, Real);
    Dir = Real.str().str();
  }
  ~Project() { llvm::sys::fs::remove_directories(Dir); }
  std::string path(llvm::StringRef Name) const { return Dir + "/" + Name.str(); }
  // The parent directory must already exist, since opening the file does not create it. Tests that
  // write into a subfolder call create_directories first. An existing file of that name is
  // overwritten, which lets a loop reuse one script name.
  void write(llvm::StringRef Name, llvm::StringRef Text) const {
    std::error_code EC;
    llvm::raw_fd_ostream Out(path(Name), EC);
    Out << Text;
  }
  // Runs a plain compile command for Unit through clangd's own invocation builder and then points
  // the result at Output. The "unit.o" of the command line is therefore never the output: the
  // tests look for the staged module file at the path given here. The result is null when the
  // command gives no invocation, so callers check it where that would matter.
  std::unique_ptr<CompilerInvocation> invocation(llvm::StringRef Unit,
                                                 llvm::StringRef Output) const {
    ParseInputs Inputs;
    RealThreadsafeFS FS;
    Inputs.TFS = &FS;
    Inputs.CompileCommand.Directory = Dir;
    Inputs.CompileCommand.Filename = path(Unit);
    Inputs.CompileCommand.CommandLine = {"clang++-22", "-std=c++20", "-c",
                                         Unit.str(), "-o", "unit.o"};
    IgnoreDiagnostics Ignore;
    auto CI = buildCompilerInvocation(Inputs, Ignore);
    if (CI)
      CI->getFrontendOpts().OutputFile = Output.str();
    return CI;
  }
};

// A valid set of inputs that the request tests then spoil one field at a time. The snapshot and
// the overlay are names only; neither file is written, and the request still has to serialize, so
// these paths are judged by their text and not by what is on disk.
ModuleBuildWorkerInputs inputsFor(const Project &P) {
  ModuleBuildWorkerInputs I;
  I.Directory = P.Dir;
  I.MainFile = P.path("m.cppm");
  I.MainContentsFile = P.path("unit/main.snapshot");
  I.Overlays = {P.path("unit/filesystem.yaml")};
  return I;
}

TEST(ModuleWorkerRequest, VersionsKeysAndChecks) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  auto CI = P.invocation("m.cppm", P.path("out.pcm"));
  ASSERT_TRUE(CI);
  // The version follows from what the request needs: 1 with no limits, 2 as soon as either limit
  // is set, and 4 for an owned worker even with both limits at zero.
  struct Case {
    int64_t Address, Output;
    bool Owned;
    int64_t Version;
  } Cases[] = {{0, 0, false, 1}, {1, 0, false, 2}, {0, 5, false, 2}, {0, 0, true, 4}};
  for (const Case &C : Cases) {
    auto I = inputsFor(P);
    I.AddressSpaceLimitBytes = C.Address;
    I.OutputLimitBytes = C.Output;
    I.OwnedWorker = C.Owned;
    auto Text = serializeModuleBuildWorkerRequest(*CI, I);
    ASSERT_TRUE(bool(Text)) << errorText(Text.takeError());
    auto V = llvm::json::parse(*Text);
    ASSERT_TRUE(bool(V));
    EXPECT_EQ(*V->getAsObject()->getInteger("version"), C.Version);
    // The request has to be a single line of text, so no pretty-printing may slip into the
    // serializer.
    EXPECT_EQ(Text->find('\n'), std::string::npos);
    // Collects where each key is found, in alphabetical order, so a sorted list means the keys
    // were written in that order. A missing key gives npos, the largest value, which breaks the
    // order before any key that is found. The last key, version, has already been read above.
    std::vector<size_t> At;
    for (const char *Key : {"addressSpaceLimitBytes", "cc1Arguments", "directory",
                            "filesystem", "mainContentsFile", "mainFile",
                            "outputLimitBytes", "overlays", "version"})
      At.push_back(Text->find("\"" + std::string(Key) + "\":"));
    EXPECT_TRUE(std::is_sorted(At.begin(), At.end())) << *Text;
    EXPECT_EQ((*V->getAsObject()->getArray("cc1Arguments"))[0], "-cc1");
  }
  // Each row changes one thing in valid inputs and names the refusal it must cause. The overlay
  // row gives its string an explicit length of 4 so that the NUL stays inside it: a path that
  // begins with a slash is still refused when it holds a NUL. A limit of -1 is reported as too
  // large, not as negative.
  struct Refusal {
    std::function<void(ModuleBuildWorkerInputs &)> Change;
    const char *Message;
  } Refusals[] = {
      {[](ModuleBuildWorkerInputs &I) { I.FileSystem = 2; },
       "module worker requires a captured request filesystem"},
      {[](ModuleBuildWorkerInputs &I) { I.Directory = "relative"; },
       "module worker input paths must be absolute"},
      {[](ModuleBuildWorkerInputs &I) { I.Overlays = {std::string("/a\0b", 4)}; },
       "module worker overlay paths must be absolute"},
      {[](ModuleBuildWorkerInputs &I) { I.MainFile += "x"; },
       "module worker requires exactly its captured main file"},
      {[&](ModuleBuildWorkerInputs &I) { I.MainContentsFile = P.path("out.pcm"); },
       "module worker requires a separate staged output path"},
      {[](ModuleBuildWorkerInputs &I) { I.OutputLimitBytes = -1; },
       "module worker output limit is too large"},
      {[](ModuleBuildWorkerInputs &I) { I.AddressSpaceLimitBytes = -1; },
       "module worker address limit is too large"},
      {[](ModuleBuildWorkerInputs &I) {
         // With both limits out of range the output limit is the one reported, which fixes the
         // order of the two checks.
         I.AddressSpaceLimitBytes = -1;
         I.OutputLimitBytes = -1;
       },
       "module worker output limit is too large"},
  };
  for (const Refusal &R : Refusals) {
    auto I = inputsFor(P);
    R.Change(I);
    // takeError is called without testing the result first. Had the request been accepted, this
    // would give a success value and an empty text, so the comparison fails with a readable
    // message instead of aborting the program on an unchecked error.
    EXPECT_EQ(errorText(serializeModuleBuildWorkerRequest(*CI, I).takeError()),
              R.Message);
  }
  // A dependency file is refused here because the next lines make the request bounded with a limit
  // of 10 bytes. The full list of such options is walked through in
  // BoundedBuildsRefuseEverySideOutput.
  CI->getDependencyOutputOpts().OutputFile = P.path("m.d");
  auto Bounded = inputsFor(P);
  Bounded.OutputLimitBytes = 10;
  EXPECT_EQ(
      errorText(serializeModuleBuildWorkerRequest(*CI, Bounded).takeError()),
      "bounded module worker rejects uncontrolled plugin or side output: "
      "DependencyOutputFile");
}

// Stands for a registered extension; nothing calls it.
class NoExtension : public ModuleFileExtension {
  // The three overrides exist because the base class declares them pure virtual. Having the
  // extension in the invocation's list is enough for the refusal, so their results don't matter.
  ModuleFileExtensionMetadata getExtensionMetadata() const override {
    return {};
  }
  std::unique_ptr<ModuleFileExtensionWriter>
  createExtensionWriter(ASTWriter &) override {
    return nullptr;
  }
  std::unique_ptr<ModuleFileExtensionReader>
  createExtensionReader(const ModuleFileExtensionMetadata &, ASTReader &,
                        serialization::ModuleFile &,
                        const llvm::BitstreamCursor &) override {
    return nullptr;
  }
};

// Every option that makes the compiler write past the unit's budget is
// refused by its name, and an invocation with none passes.
TEST(ModuleWorkerRequest, BoundedBuildsRefuseEverySideOutput) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  using Set = std::function<void(CompilerInvocation &)>;
  // Each row sets one option on a fresh invocation and gives the name that must end the message.
  // PluginAction appears twice because two different fields lead to it: the name of a plugin
  // action and the program action itself.
  const std::pair<Set, const char *> Sides[] = {
      {[](CompilerInvocation &CI) { CI.getFrontendOpts().Plugins = {"p.so"}; },
       "Plugins"},
      {[](CompilerInvocation &CI) { CI.getFrontendOpts().ActionName = "act"; },
       "PluginAction"},
      {[](CompilerInvocation &CI) {
         CI.getFrontendOpts().ProgramAction = frontend::PluginAction;
       },
       "PluginAction"},
      {[](CompilerInvocation &CI) {
         CI.getFrontendOpts().AddPluginActions = {"act"};
       },
       "AddPluginActions"},
      {[](CompilerInvocation &CI) {
         CI.getFrontendOpts().PluginArgs["act"] = {"x"};
       },
       "PluginArgs"},
      {[](CompilerInvocation &CI) { CI.getFrontendOpts().StatsFile = "s"; },
       "StatsFile"},
      {[](CompilerInvocation &CI) { CI.getFrontendOpts().TimeTracePath = "t"; },
       "TimeTracePath"},
      {[](CompilerInvocation &CI) {
         CI.getFrontendOpts().DumpMinimizationHintsPath = "h";
       },
       "DumpMinimizationHintsPath"},
      {[](CompilerInvocation &CI) {
         CI.getFrontendOpts().EmitSymbolGraph = true;
       },
       "EmitSymbolGraph"},
      {[](CompilerInvocation &CI) {
         CI.getFrontendOpts().SymbolGraphOutputDir = "g";
       },
       "SymbolGraphOutputDir"},
      {[](CompilerInvocation &CI) {
         CI.getFrontendOpts().ModuleFileExtensions.push_back(
             std::make_shared<NoExtension>());
       },
       "ModuleFileExtensions"},
      {[](CompilerInvocation &CI) {
         CI.getDependencyOutputOpts().OutputFile = "d";
       },
       "DependencyOutputFile"},
      {[](CompilerInvocation &CI) {
         CI.getDependencyOutputOpts().HeaderIncludeOutputFile = "i";
       },
       "HeaderIncludeOutputFile"},
      {[](CompilerInvocation &CI) {
         CI.getDependencyOutputOpts().DOTOutputFile = "o";
       },
       "DOTOutputFile"},
      {[](CompilerInvocation &CI) {
         CI.getDependencyOutputOpts().ModuleDependencyOutputDir = "m";
       },
       "ModuleDependencyOutputDir"},
      {[](CompilerInvocation &CI) {
         CI.getDiagnosticOpts().DiagnosticLogFile = "l";
       },
       "DiagnosticLogFile"},
      {[](CompilerInvocation &CI) {
         CI.getDiagnosticOpts().DiagnosticSerializationFile = "z";
       },
       "DiagnosticSerializationFile"},
      {[](CompilerInvocation &CI) {
         CI.getCodeGenOpts().StackUsageOutput = "u";
       },
       "StackUsageOutput"},
      // Both a dependency file and a time trace: the earlier check names it.
      {[](CompilerInvocation &CI) {
         // The dependency file is set first and would be refused by itself, yet the message names
         // the time trace. The name told therefore depends on the order of the checks and not on
         // the order in which the options were set.
         CI.getDependencyOutputOpts().OutputFile = "d";
         CI.getFrontendOpts().TimeTracePath = "t";
       },
       "TimeTracePath"},
  };
  auto Clean = P.invocation("m.cppm", P.path("out.pcm"));
  ASSERT_TRUE(Clean);
  // The base invocation has to pass, or the refusals below could come from something it already
  // contained and not from the option a row sets.
  EXPECT_FALSE(bool(validateBoundedModuleBuildOutputs(*Clean)));
  for (const auto &[Change, Name] : Sides) {
    // A new invocation is built for every row, since Change modifies it in place and an option
    // left over from an earlier row could be reported in its stead.
    auto CI = P.invocation("m.cppm", P.path("out.pcm"));
    ASSERT_TRUE(CI);
    Change(*CI);
    EXPECT_EQ(
        errorText(validateBoundedModuleBuildOutputs(*CI)),
        std::string("bounded module worker rejects uncontrolled plugin or "
                    "side output: ") +
            Name);
  }
}

TEST(ModuleWorkerRequest, Reading) {
  // The fields shared by the rows that get as far as the paths. It has no outer braces, version,
  // filesystem or overlays, which those rows put around it.
  std::string Paths = R"("directory":"/p","mainFile":"/p/m.cppm",)"
                      R"("mainContentsFile":"/u/main.snapshot","cc1Arguments":["-cc1"])";
  struct Case {
    std::string Text;
    // An empty text asks only that the refusal mention overlays somewhere; any other text must
    // match in full.
    const char *Message; // null: accepted
  } Cases[] = {
      {"[]", "unsupported module worker request protocol"},
      {R"({"version":3,"filesystem":"disk-with-captured-overlays"})",
       "unsupported module worker request protocol"},
      {R"({"version":"2","filesystem":"disk-with-captured-overlays"})",
       "unsupported module worker request protocol"},
      {R"({"version":1,"filesystem":"disk"})",
       "unsupported module worker request protocol"},
      {R"({"version":1,"filesystem":"disk-with-captured-overlays","outputLimitBytes":4})",
       "bounded module worker requires protocol version 2"},
      {R"({"version":2,"filesystem":"disk-with-captured-overlays","outputLimitBytes":0,"addressSpaceLimitBytes":0})",
       "bounded module worker protocol requires a resource ceiling"},
      {R"({"version":1,"filesystem":"disk-with-captured-overlays","addressSpaceLimitBytes":-5})",
       "invalid module worker address limit"},
      {R"({"version":2,"filesystem":"disk-with-captured-overlays","addressSpaceLimitBytes":4,"outputLimitBytes":1.5})",
       "invalid module worker output limit"},
      {R"({"version":1.0,"filesystem":"disk-with-captured-overlays",)" + Paths +
           R"(,"overlays":[]})",
       nullptr},
      {R"({"version":1,"filesystem":"disk-with-captured-overlays",)" + Paths + "}",
       ""},
      {R"({"version":1,"filesystem":"disk-with-captured-overlays",)" + Paths +
           R"(,"overlays":["rel"]})",
       "module worker overlay paths must be absolute"},
  };
  // Rows that leave out the paths show the order of the checks: they are refused for their
  // protocol or limits, never for the missing fields. The version must be a JSON number, so "2" in
  // quotes is refused, while 1.0 is accepted as the integer 1. A limit of 1.5 is refused because
  // it is no integer, and version 2 with both limits at zero is refused because it promises a
  // ceiling and gives none.
  for (const Case &C : Cases) {
    auto R = parseModuleBuildWorkerRequest(C.Text);
    if (!C.Message) {
      EXPECT_TRUE(bool(R)) << C.Text << ": " << errorText(R.takeError());
      continue;
    }
    ASSERT_FALSE(bool(R)) << C.Text;
    std::string Text = errorText(R.takeError());
    if (*C.Message)
      EXPECT_EQ(Text, C.Message) << C.Text;
    else
      EXPECT_NE(Text.find("overlays"), std::string::npos) << Text;
  }
}

// The defaults of the worker tests. With the policy Required a worker that cannot be used gives an
// error, whereas the other policies can also answer with an empty success. The deadline of 60
// seconds is long enough that only tests which shorten it depend on it. UnitsRoot is the folder
// noUnitsLeft looks in.
ModuleBuildWorkerOptions optionsFor(const Project &P, std::string Executable) {
  ModuleBuildWorkerOptions O;
  O.Policy = WorkerPolicy::Required;
  O.WorkerExecutable = std::move(Executable);
  O.DeadlineMilliseconds = 60000;
  O.UnitsRoot = P.path(".workers-v1");
  return O;
}

// Writes a shell script that plays the worker and returns its absolute path, which the options
// require. The tests read its arguments by position: $1 is the worker mode flag, $2 the path of
// the request and $3 the process id of the parent. Scripts that leave results write them beside
// $0, in the project's directory.
std::string script(const Project &P, llvm::StringRef Name, llvm::StringRef Body) {
  P.write(Name, ("#!/bin/sh\n" + Body + "\n").str());
  ::chmod(P.path(Name).c_str(), 0755);
  return P.path(Name);
}

// A units root that does not exist counts as having no units: the iterator fails at once, the loop
// is not entered and the answer is true. This suits builds that are refused before a unit is made.
// Other entries, such as the owned.root marker, are passed over because they lack the prefix.
bool noUnitsLeft(const Project &P) {
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator It(P.path(".workers-v1"), EC), End;
       !EC && It != End; It.increment(EC))
    if (llvm::sys::path::filename(It->path()).starts_with("unit-"))
      return false;
  return true;
}

TEST(ModuleWorkerBuilds, ChoicesBeforeAnyWorker) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  auto CI = P.invocation("m.cppm", P.path("out.pcm"));
  RealThreadsafeFS FS;
  // Were /bin/true really started it would exit without an output and give a different message, so
  // the exact texts below also show that the choice was made before any worker ran.
  auto O = optionsFor(P, "/bin/true");
  O.Policy = WorkerPolicy::InProcess;
  auto None = buildModuleInWorker(*CI, "", FS, P.Dir, O);
  // There are three outcomes to tell apart: an error, a success holding a result, and a success
  // holding nothing. The last tells the caller to compile in its own process.
  ASSERT_TRUE(bool(None));
  EXPECT_FALSE(*None);
  // A limit on the output cannot be kept by a compile in the caller's process, so the same policy
  // that gave an empty success above now gives an error.
  O.OutputLimitBytes = 1;
  EXPECT_EQ(errorText(buildModuleInWorker(*CI, "", FS, P.Dir, O).takeError()),
            "module worker resource budget forbids in-process fallback");
  O = optionsFor(P, "/bin/true");
  O.OwnedWorker = true;
  // Only one of the two limits is set here, the other staying at its default. An owned worker
  // needs both, and this is refused before the worker is started.
  O.OutputLimitBytes = 1;
  EXPECT_EQ(errorText(buildModuleInWorker(*CI, "", FS, P.Dir, O).takeError()),
            "owned module worker requires both envelopes");
  using Spoiler = std::function<void(ModuleBuildWorkerOptions &)>;
  // Both conditions share one message: a deadline of zero, and a worker named without an absolute
  // path.
  for (const Spoiler &Spoil :
       {Spoiler([](ModuleBuildWorkerOptions &O) { O.DeadlineMilliseconds = 0; }),
        Spoiler([](ModuleBuildWorkerOptions &O) { O.WorkerExecutable = "clangd"; })}) {
    O = optionsFor(P, "/bin/true");
    Spoil(O);
    EXPECT_EQ(errorText(buildModuleInWorker(*CI, "", FS, P.Dir, O).takeError()),
              "module worker requires an executable and positive timeout");
  }
  // The worker's output path must be free beforehand. A file already there makes the build fail
  // and is left in place, since the build did not make it and so may not remove it.
  P.write("out.pcm", "someone else's");
  EXPECT_EQ(errorText(buildModuleInWorker(*CI, "", FS, P.Dir, optionsFor(P, "/bin/true"))
                          .takeError()),
            "module worker staged output already exists");
  EXPECT_TRUE(llvm::sys::fs::exists(P.path("out.pcm")));
}

// A worker that ends badly costs its own build: an error with its reason,
// no unit, no staged output; the caller goes on.
TEST(ModuleWorkerBuilds, KilledTimedOutOrSilentWorkers) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  RealThreadsafeFS FS;
  struct Case {
    // The reason in the message comes from what the worker wrote to its error stream; a worker
    // killed without writing gets the generic text about a signal. In the third row exec replaces
    // the shell, so the process that sleeps is the one that was started and ending it leaves no
    // child behind. An exit status of 0 is not enough without an output file.
    const char *Body;
    int64_t Deadline;
    const char *Starts;
  } Cases[] = {
      {"echo dying >&2; kill -9 $$", 60000, "module worker failed: dying"},
      {"kill -9 $$", 60000, "module worker failed: ended by a signal"},
      {"echo slow >&2; exec sleep 30", 300, "module worker timed out (pid "},
      {"exit 0", 60000, "module worker produced no staged output"},
      {"echo broken >&2; exit 1", 60000, "module worker failed: broken"},
  };
  for (const Case &C : Cases) {
    auto CI = P.invocation("m.cppm", P.path("out.pcm"));
    auto O = optionsFor(P, script(P, "worker.sh", C.Body));
    O.DeadlineMilliseconds = C.Deadline;
    auto R = buildModuleInWorker(*CI, "export module m;\n", FS, P.Dir, O);
    ASSERT_FALSE(bool(R)) << C.Body;
    std::string Text = errorText(R.takeError());
    // Calling rfind with position 0 tests for a prefix. The whole text cannot be compared because
    // the timeout message goes on with a process id that differs from run to run.
    EXPECT_EQ(Text.rfind(C.Starts, 0), 0u) << Text;
    EXPECT_FALSE(llvm::sys::fs::exists(P.path("out.pcm")));
    EXPECT_TRUE(noUnitsLeft(P)) << C.Body;
  }
}

// A worker is ended for going its deadline's length without using the
// processor, not for the time it has been working: on a busy machine it gets
// a processor now and then and goes on.
TEST(ModuleWorkerDeadline, OnlyProgressMovesTheDeadline) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // A fixed point on the clock's scale, so the test feeds in its own times and never waits. The
  // times in the table are milliseconds after it.
  const auto T0 = WorkerDeadline::Clock::time_point() + std::chrono::hours(1);
  struct Reading {
    int64_t AtMs;
    // The processor time used so far in total, not since the reading before. An empty value means
    // that it could not be read.
    std::optional<int64_t> CpuMs;
  };
  // Progress moves the deadline to one window after the reading that showed it. In the third row
  // the last growth is seen at 2700, so the deadline is 3700 and 3600 is in time. In the fourth it
  // is seen at 900, so 1900 is already too late: reaching the deadline counts as passing it. The
  // last two rows show a cap on top: growth at 9500 would allow 10500, yet the worker is ended at
  // 10000.
  struct Case {
    const char *What;
    std::vector<Reading> Readings;
    int64_t AskedAtMs;
    bool Passed;
  } Cases[] = {
      {"asleep from the start", {{0, 5}, {500, 5}, {999, 5}}, 1000, true},
      {"asleep, a moment before", {{0, 5}, {500, 5}}, 999, false},
      {"a little work in each window", {{0, 0}, {900, 1}, {1800, 2}, {2700, 3}}, 3600, false},
      {"worked, then stalled", {{0, 0}, {900, 1}, {1800, 1}}, 1900, true},
      {"stalled, then went on", {{0, 0}, {800, 0}, {950, 40}}, 1900, false},
      {"no reading: the first deadline holds", {{0, std::nullopt}, {900, std::nullopt}}, 1000, true},
      {"working past its longest time", {{0, 0}, {5000, 1}, {9500, 2}}, 10000, true},
      {"working, short of its longest time", {{0, 0}, {5000, 1}, {9500, 2}}, 9999, false},
  };
  for (const Case &C : Cases) {
    // The window is 1000 ms for every row, and a new object is made each time so that neither the
    // deadline nor the last processor time carries over.
    WorkerDeadline D(T0, milliseconds(1000));
    for (const Reading &R : C.Readings)
      D.observe(T0 + milliseconds(R.AtMs),
                R.CpuMs ? std::optional(nanoseconds(milliseconds(*R.CpuMs)))
                        : std::nullopt);
    EXPECT_EQ(D.passed(T0 + milliseconds(C.AskedAtMs)), C.Passed) << C.What;
  }
}

TEST(ModuleWorkerDeadline, ReadsTheProcessorTimeOfARunningProcess) {
#if defined(__linux__)
  // This process is certain to exist, so it must give a reading. The id -1 names no process and
  // gives an empty value, which WorkerDeadline takes as no sign of progress.
  auto Own = processCpuTime(::getpid());
  ASSERT_TRUE(Own);
  EXPECT_GE(Own->count(), 0);
  EXPECT_FALSE(processCpuTime(-1));
#else
  EXPECT_FALSE(processCpuTime(::getpid()));
#endif
}

// A worker that pauses, then computes for longer than its deadline, is let
// finish: it ends with its own failure, not "timed out".
TEST(ModuleWorkerBuilds, AWorkerThatStallsThenGoesOnIsNotEnded) {
#if !defined(__linux__)
  GTEST_SKIP() << "a worker's processor time is read on Linux only";
#endif
  Project P;
  P.write("m.cppm", "export module m;\n");
  RealThreadsafeFS FS;
  auto CI = P.invocation("m.cppm", P.path("out.pcm"));
  // The script joins the two halves of the uptime, so 123.45 becomes 12345 hundredths of a second,
  // and adding 150 gives an end 1.5 seconds later. With the sleep of 0.2 seconds before it the
  // worker lives for about 1.7 seconds, well past its window of 1 second, and it keeps using the
  // processor because the loop never sleeps.
  auto O = optionsFor(
      P, script(P, "worker.sh",
                // Busy for 1.5 s of the machine's uptime, not a count of
                // steps: on a loaded machine a count can outlast the
                // longest time any worker is given.
                "sleep 0.2; read t _ </proc/uptime; end=$((${t%.*}${t#*.} + 150)); "
                "now=0; while [ $now -lt $end ]; do read t _ </proc/uptime; "
                "now=${t%.*}${t#*.}; done; echo finished >&2; exit 1"));
  O.DeadlineMilliseconds = 1000;
  auto R = buildModuleInWorker(*CI, "export module m;\n", FS, P.Dir, O);
  ASSERT_FALSE(bool(R));
  std::string Text = errorText(R.takeError());
  // The worker's own last word proves that it reached its end. Had it been stopped by the
  // deadline, the text would begin with "module worker timed out" instead.
  EXPECT_EQ(Text.rfind("module worker failed: finished", 0), 0u) << Text;
  EXPECT_TRUE(noUnitsLeft(P));
}

// A worker that is this program starts through the runner that loaded it,
// the program's own path its first argument; another worker program, or no
// runner, starts as itself.
TEST(ModuleWorkerBuilds, WorkerOfARunnersImageStartsThroughTheRunner) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  RealThreadsafeFS FS;
  std::string Self = llvm::sys::fs::getMainExecutable(nullptr, nullptr);
  // Each program writes its name and arguments, a line each, and fails.
  auto Recorder = [&](llvm::StringRef Name) {
    // The file is named after the program and lies beside it, so its presence tells which of the
    // two was started. The first line is the path it was started by and the rest are its arguments
    // in order. The exit status of 3 makes the build fail at once, since only the command line is
    // of interest.
    return script(P, (Name + ".sh").str(),
                  ("printf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/" + Name +
                   ".args\"; exit 3")
                      .str());
  };
  std::string Runner = Recorder("runner"), Other = Recorder("other");
  // Should this program itself be started, it runs no test.
  std::optional<std::string> Filter;
  // The value is copied into a string before setenv runs, because the pointer getenv returns may
  // no longer be valid once the variable is changed.
  if (const char *Was = getenv("GTEST_FILTER"))
    Filter = Was;
  setenv("GTEST_FILTER", "NoTestAtAll", 1);
  // Runs on every way out of the test, including a failed ASSERT, and tells a variable that was
  // unset apart from one that was set. Without it the filter would stay in the environment of this
  // process and of programs started later.
  llvm::scope_exit Restore([&] {
    if (Filter)
      setenv("GTEST_FILTER", Filter->c_str(), 1);
    else
      unsetenv("GTEST_FILTER");
  });
  auto Started = [&](llvm::StringRef Loader, llvm::StringRef Worker) {
    // The loader is named just for the one build and cleared before the results are read, so that
    // later tests again find no runner.
    FakeLoader = Loader.str();
    // Both records are removed first. A file left by the previous call would otherwise be read as
    // if that program had been started again.
    llvm::sys::fs::remove(P.path("runner.args"));
    llvm::sys::fs::remove(P.path("other.args"));
    auto CI = P.invocation("m.cppm", P.path("out.pcm"));
    auto R = buildModuleInWorker(*CI, "export module m;\n", FS, P.Dir,
                                 optionsFor(P, Worker.str()));
    FakeLoader.clear();
    EXPECT_FALSE(bool(R));
    llvm::consumeError(R.takeError());
    std::vector<std::string> Lines;
    // The list opens with the name of the record that was found, followed by its lines. If both
    // programs had run, both names would appear. The split drops empty pieces, so the newline at
    // the end adds no entry.
    for (llvm::StringRef Name : {"runner.args", "other.args"}) {
      auto Text = llvm::MemoryBuffer::getFile(P.path(Name));
      if (!Text)
        continue;
      Lines.push_back(Name.str());
      llvm::SmallVector<llvm::StringRef> Split;
      (*Text)->getBuffer().split(Split, '\n', -1, false);
      for (llvm::StringRef Line : Split)
        Lines.push_back(Line.str());
    }
    return Lines;
  };
  auto Through = Started(Runner, Self);
  // The size is asserted before the list is indexed, because a build that started neither script
  // gives an empty list.
  ASSERT_GE(Through.size(), 4u);
  EXPECT_EQ(Through[0], "runner.args");
  EXPECT_EQ(Through[1], Runner);
  EXPECT_EQ(Through[2], Self);
  EXPECT_EQ(Through[3], "--module-build-worker");
  // The same runner is named as loader, but the worker is another program. The mode flag then
  // comes straight after the program's own path, with no extra path between them.
  auto Alone = Started(Runner, Other);
  ASSERT_GE(Alone.size(), 3u);
  EXPECT_EQ(Alone[0], "other.args");
  EXPECT_EQ(Alone[1], Other);
  EXPECT_EQ(Alone[2], "--module-build-worker");
}

// Finds the clangd program by its place relative to this test program: two directories up and then
// down into clangd/tool. A test at /b/unittests/T gives /b/clangd/tool/clangd. Nothing is checked
// here, so the callers assert that the file can be executed and print the path when it cannot.
std::string changedClangd() {
  std::string Self = llvm::sys::fs::getMainExecutable(nullptr, nullptr);
  llvm::SmallString<256> P(llvm::sys::path::parent_path(llvm::sys::path::parent_path(Self)));
  llvm::sys::path::append(P, "clangd", "tool", "clangd");
  return P.str().str();
}

TEST(ModuleWorkerBuilds, RealWorkerBuildsWithinItsCeiling) {
  if (LLVM_ADDRESS_SANITIZER_BUILD)
    GTEST_SKIP() << "a sanitized worker is held to no ceiling: the address "
                    "sanitizer's shadow alone is larger than any";
  std::string Clangd = changedClangd();
  ASSERT_TRUE(llvm::sys::fs::can_execute(Clangd)) << Clangd;
  Project P;
  P.write("m.cppm", "export module m;\nexport int answer() { return 42; }\n");
  RealThreadsafeFS FS;
  // The two builds use the same staged output path. The second is possible only if the first left
  // nothing there, as an existing file would be refused.
  auto Build = [&](uint64_t Ceiling) {
    auto CI = P.invocation("m.cppm", P.path("out.pcm"));
    auto O = optionsFor(P, Clangd);
    O.AddressSpaceLimitBytes = Ceiling;
    return buildModuleInWorker(*CI, "export module m;\nexport int answer() { return 42; }\n",
                               FS, P.Dir, O);
  };
  // Over its ceiling the worker fails alone, with its reason; the next
  // request builds the module again.
  auto Starved = Build(48ull << 20);
  ASSERT_FALSE(bool(Starved));
  std::string Text = errorText(Starved.takeError());
  EXPECT_EQ(Text.rfind("module worker failed: ", 0), 0u) << Text;
  // The fixed prefix alone would also pass the check above it, so the length shows that some text
  // follows.
  EXPECT_GT(Text.size(), strlen("module worker failed: ")) << "a reason is given";
  EXPECT_FALSE(llvm::sys::fs::exists(P.path("out.pcm")));
  auto Built = Build(4096ull << 20);
  ASSERT_TRUE(bool(Built)) << errorText(Built.takeError());
  ASSERT_TRUE(*Built);
  EXPECT_TRUE((*Built)->Usage.has_value());
  EXPECT_GT((*Built)->Usage->PeakResidentKiB, 0u);
  uint64_t Size = 0;
  EXPECT_FALSE(llvm::sys::fs::file_size(P.path("out.pcm"), Size));
  EXPECT_GT(Size, 0u);
  EXPECT_TRUE(noUnitsLeft(P));
}

TEST(ModuleWorkerBuilds, ABoundedRealWorkerWritesNoMoreThanItsLimit) {
  std::string Clangd = changedClangd();
  ASSERT_TRUE(llvm::sys::fs::can_execute(Clangd)) << Clangd;
  Project P;
  const char *Text = "export module m;\nexport int answer() { return 42; }\n";
  P.write("m.cppm", Text);
  RealThreadsafeFS FS;
  // The address limit is the same in both builds, so the output limit decides the result: 1024
  // bytes are too few for the module file and 64 MiB are plenty.
  auto Build = [&](uint64_t Limit) {
    auto CI = P.invocation("m.cppm", P.path("out.pcm"));
    auto O = optionsFor(P, Clangd);
    O.AddressSpaceLimitBytes = 4096ull << 20;
    O.OutputLimitBytes = Limit;
    return buildModuleInWorker(*CI, Text, FS, P.Dir, O);
  };
  auto Over = Build(1024);
  ASSERT_FALSE(bool(Over));
  std::string Why = errorText(Over.takeError());
  // The text is looked for anywhere in the message, since the failure prefix comes before it.
  EXPECT_NE(Why.find("module worker output payload or file limit rejected"), std::string::npos) << Why;
  EXPECT_FALSE(llvm::sys::fs::exists(P.path("out.pcm")));
  EXPECT_TRUE(noUnitsLeft(P));
  auto Built = Build(64ull << 20);
  ASSERT_TRUE(bool(Built)) << errorText(Built.takeError());
  EXPECT_TRUE(llvm::sys::fs::exists(P.path("out.pcm")));
}

// A bounded build is checked on the invocation its worker is handed, the
// one clangd made of the command: a side output clangd keeps (a time trace,
// serialized diagnostics, stack usage) is refused before any worker runs,
// and one clangd takes out (a dependency file, as Meson's commands name one;
// a plugin) is not in the worker's arguments, so that command builds and
// nothing is written past the budget either way.
TEST(ModuleWorkerBuilds, ABoundedBuildChecksTheInvocationItsWorkerIsHanded) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  RealThreadsafeFS FS;
  // An empty set of prerequisites: module m imports nothing, so no other module files are needed.
  ReusablePrerequisiteModules None;
  // The script copies the request it is handed to a place the test can read and then fails without
  // a word. The copy therefore exists only if a worker was started, and the error in that case is
  // exactly "module worker failed: " with nothing after it.
  auto O = optionsFor(
      P, script(P, "worker.sh",
                "cp \"$2\" \"$(dirname \"$0\")/request.json\"; exit 1"));
  O.OutputLimitBytes = 64ull << 20;
  const std::string Refused =
      "bounded module worker rejects uncontrolled plugin or side output: ";
  struct Case {
    std::vector<std::string> Extra;
    std::string Error; // the worker's own when it was started
    // The name of the side file. It serves twice: the request must not contain it and the
    // project's directory must not hold it afterwards.
    const char *Unwritten;
  } Cases[] = {
      {{"-Xclang", "-ftime-trace=" + P.path("trace.json")},
       Refused + "TimeTracePath", "trace.json"},
      {{"--serialize-diagnostics", P.path("m.dia")},
       Refused + "DiagnosticSerializationFile", "m.dia"},
      {{"-fstack-usage"}, Refused + "StackUsageOutput", "m.su"},
      {{"-MD", "-MQ", "m.o", "-MF", P.path("deps-of-m.d")},
       "module worker failed: ", "deps-of-m.d"},
      {{"-fplugin=" + P.path("plugin-of-m.so")}, "module worker failed: ",
       "plugin-of-m.so"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Extra.front());
    // The copy made in an earlier row is removed, or a build that was refused before its worker
    // would look as if one had run.
    llvm::sys::fs::remove(P.path("request.json"));
    tooling::CompileCommand Cmd;
    Cmd.Directory = P.Dir;
    Cmd.Filename = P.path("m.cppm");
    Cmd.CommandLine = {"clang++-22", "-std=c++20"};
    // The options under test go in front of the compile step and the output, so the command keeps
    // the same ending in every row.
    Cmd.CommandLine.insert(Cmd.CommandLine.end(), C.Extra.begin(),
                           C.Extra.end());
    for (const char *A : {"-c", "m.cppm", "-o", "m.o"})
      Cmd.CommandLine.push_back(A);
    bool Published = false;
    auto Built = buildModuleFile("m", P.path("m.cppm"), std::move(Cmd),
                                 P.path("cache/m.pcm"), FS, None, O, Published,
                                 /*OwnedOutput=*/false);
    ASSERT_FALSE(bool(Built));
    EXPECT_EQ(errorText(Built.takeError()), C.Error);
    auto Request = llvm::MemoryBuffer::getFile(P.path("request.json"));
    // A request must be present in exactly the rows where the error is the worker's own. This
    // separates an option that is refused beforehand from one that is taken out before the worker
    // gets its arguments.
    EXPECT_EQ(bool(Request), !llvm::StringRef(C.Error).starts_with(Refused));
    if (Request)
      EXPECT_EQ((*Request)->getBuffer().find(C.Unwritten),
                llvm::StringRef::npos)
          << (*Request)->getBuffer().str();
    EXPECT_FALSE(llvm::sys::fs::exists(P.path(C.Unwritten)));
    EXPECT_FALSE(llvm::sys::fs::exists(P.path("cache/m.pcm")));
    EXPECT_TRUE(noUnitsLeft(P));
  }
}

/// Fixed files shown over the disk, as a snapshot lists them; none makes the
/// view one that cannot be handed to another process.
class CapturedTFS : public ThreadsafeFS {
public:
  // Tests set this between builds. An empty value means that the view cannot be handed to another
  // process, while a value with an empty list would be a view with nothing captured.
  std::optional<ModuleBuildFileSystemSnapshot> Snapshot;
  std::optional<ModuleBuildFileSystemSnapshot>
  snapshotForModuleBuild() const override {
    return Snapshot;
  }

private:
  // The direct view is the plain disk and does not show the captured files, so a build can learn
  // of them only through the snapshot.
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> viewImpl() const override {
    return llvm::vfs::getRealFileSystem();
  }
};

// The paths are absolute and differ by their number, so each becomes an overlay of its own. They
// need not exist on disk, because the contents come with the snapshot.
ModuleBuildFileSystemSnapshot filesOf(size_t Count, size_t Bytes) {
  ModuleBuildFileSystemSnapshot S;
  for (size_t I = 0; I < Count; ++I)
    S.Files.push_back({"/open/doc-" + std::to_string(I) + ".h", std::string(Bytes, 'x'), 0});
  return S;
}

// The request's view decides before a unit is made whether a worker can see
// what it shows, and every captured path and byte counts against the limits.
TEST(ModuleWorkerBuilds, CapturedFilesWithinTheirLimits) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  CapturedTFS FS;
  // The first three rows differ in what a view that cannot be exported leads to. When a worker is
  // merely preferred, the caller compiles; when it is required, or when an output limit is set, it
  // is an error. In the last row 8 files of 64 KiB make 512 KiB, more than the 256 KiB allowed for
  // captured data although below the output limit of 1 MiB.
  struct Case {
    const char *Name;
    std::optional<ModuleBuildFileSystemSnapshot> Snapshot;
    WorkerPolicy Policy;
    uint64_t OutputLimit, CaptureLimit;
    const char *Error; // empty: no worker, the caller compiles
  } Cases[] = {
      {"not exportable, when supported", std::nullopt, WorkerPolicy::WhenSupported, 0, 0, ""},
      {"not exportable, required", std::nullopt, WorkerPolicy::Required, 0, 0,
       "required module worker cannot export request filesystem"},
      {"not exportable, bounded", std::nullopt, WorkerPolicy::WhenSupported, 1 << 20, 0,
       "required module worker cannot export request filesystem"},
      {"a relative path", ModuleBuildFileSystemSnapshot{{{"doc.h", "x", 0}}},
       WorkerPolicy::Required, 0, 0, "captured module worker paths must be absolute"},
      // 4094 paths and the main text, the overlay list and the request: 4097.
      {"4094 documents", filesOf(4094, 1), WorkerPolicy::Required, 1 << 20, 0,
       "module worker capture payload or file limit exceeded"},
      {"their bytes", filesOf(8, 64 * 1024), WorkerPolicy::Required, 1 << 20, 256 * 1024,
       "module worker capture payload limit exceeded"},
  };
  for (const Case &C : Cases) {
    auto CI = P.invocation("m.cppm", P.path("out.pcm"));
    FS.Snapshot = C.Snapshot;
    // This worker would fail with a message of its own if it were started, so the errors in the
    // table also show that the build stopped before that point.
    auto O = optionsFor(P, script(P, "worker.sh", "exit 1"));
    O.Policy = C.Policy;
    O.OutputLimitBytes = C.OutputLimit;
    O.CaptureLimitBytes = C.CaptureLimit;
    auto R = buildModuleInWorker(*CI, "export module m;\n", FS, P.Dir, O);
    // For the row without an error the result must be a success that holds nothing, the sign for
    // the caller to compile by itself.
    if (!*C.Error) {
      ASSERT_TRUE(bool(R)) << C.Name << ": " << errorText(R.takeError());
      EXPECT_FALSE(*R) << C.Name;
    } else {
      ASSERT_FALSE(bool(R)) << C.Name;
      EXPECT_EQ(errorText(R.takeError()), C.Error) << C.Name;
    }
    EXPECT_TRUE(noUnitsLeft(P)) << C.Name;
  }
  // One path twice is one overlay and counts once: 4093 distinct paths and
  // three files of the worker's own fit 4096.
  auto Twice = filesOf(4093, 1);
  // The repeated path brings the list to 4094 entries, a number that was refused above. This build
  // gets through only if entries are counted after equal paths are merged: 4093 and 3 make 4096.
  Twice.Files.push_back(Twice.Files.front());
  FS.Snapshot = Twice;
  auto CI = P.invocation("m.cppm", P.path("out.pcm"));
  // The script counts the overlay files lying beside its request. One file for each distinct path
  // gives 4093, and a second file for the repeated path would give 4094.
  auto O = optionsFor(P, script(P, "worker.sh",
                                "ls \"$(dirname \"$2\")\" | grep -c overlay- > \"$(dirname \"$0\")/overlays\"; exit 1"));
  O.OutputLimitBytes = 1 << 20;
  auto R = buildModuleInWorker(*CI, "export module m;\n", FS, P.Dir, O);
  EXPECT_EQ(errorText(R.takeError()), "module worker failed: ");
  auto Count = llvm::MemoryBuffer::getFile(P.path("overlays"));
  ASSERT_TRUE(bool(Count));
  EXPECT_EQ((*Count)->getBuffer(), "4093\n");
}

// A worker sees the editor's unsaved text of a header the module includes,
// as the server does, and the time of the draft's last change.
TEST(ModuleWorkerBuilds, ARealWorkerSeesTheOpenDrafts) {
  std::string Clangd = changedClangd();
  ASSERT_TRUE(llvm::sys::fs::can_execute(Clangd)) << Clangd;
  Project P;
  P.write("h.h", "inline int saved() { return 1; }\n");
  // The header is included in the global module fragment and the code calls unsaved(), which the
  // header on disk does not declare. The build can therefore succeed only with the text of the
  // draft.
  const char *Text =
      "module;\n#include \"h.h\"\nexport module m;\nexport int answer() { return unsaved(); }\n";
  P.write("m.cppm", Text);
  RealThreadsafeFS Disk;
  DraftStore Drafts;
  // The view holds on to the draft store and is not rebuilt later, so a draft added after this
  // line is still seen by the next build.
  DraftStoreFS Open(Disk, Drafts);
  auto Build = [&] {
    auto CI = P.invocation("m.cppm", P.path("out.pcm"));
    auto O = optionsFor(P, Clangd);
    O.AddressSpaceLimitBytes = 4096ull << 20;
    O.OutputLimitBytes = 64ull << 20;
    O.CaptureLimitBytes = 64ull << 20;
    return buildModuleInWorker(*CI, Text, Open, P.Dir, O);
  };
  // The build without a draft must fail first. It shows that the later success is due to the
  // draft, and its message has to name the missing function, so that a failure for another reason
  // is not mistaken for this one.
  auto FromDisk = Build();
  ASSERT_FALSE(bool(FromDisk)) << "the disk's header has no unsaved()";
  EXPECT_NE(errorText(FromDisk.takeError()).find("unsaved"), std::string::npos);
  Drafts.addDraft(P.path("h.h"), "1", "inline int unsaved() { return 2; }\n");
  auto Built = Build();
  ASSERT_TRUE(bool(Built)) << errorText(Built.takeError());
  EXPECT_TRUE(*Built);
  EXPECT_TRUE(llvm::sys::fs::exists(P.path("out.pcm")));
  EXPECT_TRUE(noUnitsLeft(P));
}

TEST(ModuleWorkerJournals, AbsentNamesComeFromCompleteJournalsOutsideTheUnits) {
  Project P;
  llvm::sys::fs::create_directories(P.path("units/unit-1"));
  auto Journal = [&](const char *Name, llvm::StringRef Text) {
    P.write(("units/unit-1/" + llvm::Twine(Name)).str(), Text);
  };
  using namespace std::string_literals;
  // The records are ended by NUL bytes, so the literals carry the s suffix to keep those bytes
  // inside the string. This journal names four things: /usr/x/h.h as absent, a record of another
  // kind, an absent name inside the units folder, and an absent name with dots in it that comes
  // down to /a/c.h.
  Journal("inputs-0", "g/\0ausr/x/h.h\0r/usr/y\0a"s + P.path("units/u.h").substr(1) +
                          "\0aa/./b/../c.h\0e\0"s);
  Journal("inputs-1", "g/opt\0amissing.h\0"s);          // not complete: no "e"
  Journal("inputs-x2", "r/\0anot-a-journal.h\0e\0"s);   // not a journal's first record
  Journal("other", "g/\0anot-a-journal\0e\0"s);
  // The result starts with the given time as a t record and goes on with one a record per absent
  // name, now as absolute paths. From the first journal /usr/x/h.h and /a/c.h remain, the one in
  // the units folder is left out, and the other three files add nothing.
  std::string Record = recordedAbsentNames(P.path("units/unit-1"), P.path("units"), 1234);
  EXPECT_EQ(Record, "t1234\0a/usr/x/h.h\0a/a/c.h\0"s);
  // With no units folder given the answer is empty, although the same complete journal is there to
  // be read.
  EXPECT_EQ(recordedAbsentNames(P.path("units/unit-1"), "", 1), "");
  // Without the one complete journal the answer is fully empty. There is no lone time record, so a
  // caller can take an empty text to mean that nothing is known.
  llvm::sys::fs::remove(P.path("units/unit-1/inputs-0"));
  EXPECT_EQ(recordedAbsentNames(P.path("units/unit-1"), P.path("units"), 1), "");
}

TEST(ModuleWorkerJournals, ARealWorkerReportsTheHeaderItLookedForFirst) {
  std::string Clangd = changedClangd();
  ASSERT_TRUE(llvm::sys::fs::can_execute(Clangd)) << Clangd;
  Project P;
  // The first include folder exists but has no h.h, and the second has it. The compiler searches
  // them in the order of the command line, so it asks for first/h.h and misses before it finds
  // second/h.h.
  llvm::sys::fs::create_directories(P.path("first"));
  llvm::sys::fs::create_directories(P.path("second"));
  P.write("second/h.h", "inline int h() { return 1; }\n");
  const char *Text = "module;\n#include <h.h>\nexport module m;\nexport int answer() { return h(); }\n";
  P.write("m.cppm", Text);
  ParseInputs Inputs;
  RealThreadsafeFS FS;
  Inputs.TFS = &FS;
  Inputs.CompileCommand.Directory = P.Dir;
  Inputs.CompileCommand.Filename = P.path("m.cppm");
  // The shared helper has no place for include folders, so the command is put together here. The
  // two -I options must keep this order for the miss in the first folder to happen.
  Inputs.CompileCommand.CommandLine = {"clang++-22", "-std=c++20", "-I" + P.path("first"),
                                       "-I" + P.path("second"), "-c", "m.cppm", "-o", "unit.o"};
  IgnoreDiagnostics Ignore;
  auto CI = buildCompilerInvocation(Inputs, Ignore);
  ASSERT_TRUE(CI);
  CI->getFrontendOpts().OutputFile = P.path("out.pcm");
  auto O = optionsFor(P, Clangd);
  O.AddressSpaceLimitBytes = 4096ull << 20;
  auto Built = buildModuleInWorker(*CI, Text, FS, P.Dir, O);
  ASSERT_TRUE(bool(Built)) << errorText(Built.takeError());
  ASSERT_TRUE(*Built);
  const std::string &Names = (*Built)->AbsentNames;
  // The record has to begin with its time, the form that recordedAbsentNames gives a text that is
  // not empty.
  EXPECT_EQ(Names.rfind("t", 0), 0u);
  EXPECT_NE(Names.find("\0a" + P.path("first/h.h") + "\0"), std::string::npos);
  // The worker also looks for files inside its own unit. Those names must not be recorded, since
  // the unit is gone once the build is over.
  EXPECT_EQ(Names.find(P.path(".workers-v1")), std::string::npos);
}

// The worker is this program started again in its worker mode: no loader
// stands in front of it on the host system.
TEST(ModuleWorkerBuilds, StartsTheProgramInWorkerMode) {
  Project P;
  P.write("m.cppm", "export module m;\n");
  RealThreadsafeFS FS;
  auto CI = P.invocation("m.cppm", P.path("out.pcm"));
  auto O = optionsFor(P, script(P, "worker.sh", "echo \"$1 $3\" > \"$(dirname \"$0\")/args\"; exit 1"));
  // The script always fails, and here the failure itself is of no interest. The error must still
  // be consumed, because an llvm::Error that is dropped unread aborts the program in checked
  // builds.
  llvm::consumeError(buildModuleInWorker(*CI, "", FS, P.Dir, O).takeError());
  auto Args = llvm::MemoryBuffer::getFile(P.path("args"));
  ASSERT_TRUE(bool(Args));
  // The third argument is the process id of the parent that started the worker, which is this test
  // program.
  EXPECT_EQ((*Args)->getBuffer(), "--module-build-worker " + std::to_string(::getpid()) + "\n");
}

TEST(ModuleWorkerProcess, RefusesBadOwnersAndTokens) {
  Project P;
  // An owner must be a positive decimal number with nothing before or after it. The rows try zero,
  // a trailing letter, a plus sign and a number too large to hold. No request file exists at this
  // path, so the owner is judged before the request is read.
  for (const char *Owner : {"0", "12a", "+5", "99999999999999999999999"})
    EXPECT_EQ(errorText(runModuleBuildWorker(P.path("u/request.json"), Owner, "")),
              "invalid module worker owner token")
        << Owner;
  // The number is well formed but is not the process that started this one, so it gets a message
  // of its own.
  EXPECT_EQ(errorText(runModuleBuildWorker(P.path("u/request.json"), "999999", "")),
            "missing module worker owner");
}

constexpr llvm::StringLiteral Unavailable =
    "module worker cgroup budget is unavailable on this platform: ";

TEST(ModuleWorkerBudget, CreationChecksItsArgumentsAndItsRoot) {
  Project P;
  // The first rows share one message: a relative root, a root with a NUL inside it, zero bytes and
  // a number of bytes beyond the allowed range. The explicit length of 16 keeps the NUL and the
  // letter after it in the string. The last row has valid arguments and fails only on looking at
  // the folder.
  struct Case {
    std::string Root;
    uint64_t Bytes;
    std::string Starts;
  } Cases[] = {
      {"relative/root", 1 << 20, "module worker budget needs an absolute root and positive bytes"},
      {std::string("/sys/fs/cgroup\0x", 16), 1 << 20,
       "module worker budget needs an absolute root and positive bytes"},
      {"/sys/fs/cgroup", 0, "module worker budget needs an absolute root and positive bytes"},
      {"/sys/fs/cgroup", 1ull << 63, "module worker budget needs an absolute root and positive bytes"},
      // A folder on any other file system is no cgroup.
      {P.Dir, 4096ull << 20, (Unavailable + P.Dir + " is not a cgroup-v2 folder").str()},
  };
  for (const Case &C : Cases) {
    auto B = createModuleBuildWorkerMemoryBudget(C.Root, C.Bytes);
    ASSERT_FALSE(bool(B)) << C.Root;
    EXPECT_EQ(errorText(B.takeError()), C.Starts) << C.Bytes;
  }
}

TEST(ModuleWorkerBudget, AWorkerEntersOnlyItsParentsWellFormedBudget) {
  Project P;
  // The token must name the parent of the process that enters the budget. The function is called
  // in this process, so the matching id is that of the test program's own parent.
  std::string Parent = std::to_string(::getppid());
  // A token has four parts divided by colons, and the rows spoil them one by one: too few parts,
  // another first number, a zero in the second or third place, and a folder that is not absolute.
  // Then come a well-formed token naming process 1 as the owner, and one whose parts are all right
  // but whose folder is no cgroup.
  struct Case {
    std::string Token, Message;
  } Cases[] = {
      {"token", "invalid module worker budget token"},
      {"1:5:" + Parent, "invalid module worker budget token"},
      {"2:5:" + Parent + ":/g", "invalid module worker budget token"},
      {"1:0:" + Parent + ":/g", "invalid module worker budget token"},
      {"1:5:0:/g", "invalid module worker budget token"},
      {"1:5:" + Parent + ":relative", "invalid module worker budget token"},
      {"1:5:1:/g", "module worker budget belongs to another process"},
      {"1:5:" + Parent + ":" + P.Dir, (Unavailable + P.Dir + " is not a cgroup-v2 folder").str()},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(errorText(enterModuleBuildWorkerMemoryBudget(C.Token)), C.Message) << C.Token;
    // The worker refuses the token before it reads its request.
    EXPECT_EQ(errorText(runModuleBuildWorker(P.path("u/request.json"), "", C.Token)), C.Message);
  }
  // An empty token means that no budget was given, and that is a success. Workers started without
  // a budget depend on it.
  EXPECT_FALSE(bool(enterModuleBuildWorkerMemoryBudget("")));
}

// A delegated cgroup-v2 folder: MARNEL_TEST_CGROUP_ROOT, else the one this
// process runs in; empty, with the reason, when there is none to write.
std::string delegatedCgroupRoot(std::string &Why) {
  std::string Root;
  if (const char *Given = std::getenv("MARNEL_TEST_CGROUP_ROOT")) {
    Root = Given;
  } else {
    auto Own = llvm::MemoryBuffer::getFile("/proc/self/cgroup", true, false);
    llvm::SmallVector<llvm::StringRef, 16> Lines;
    if (Own)
      (*Own)->getBuffer().split(Lines, '\n', -1, false);
    // In this file the line that begins with "0::" gives the cgroup-v2 path, so "0::/a/b" becomes
    // /sys/fs/cgroup/a/b. Lines of other hierarchies are passed over. The loop variable is a copy,
    // so cutting off the prefix leaves the list as it was.
    for (llvm::StringRef L : Lines)
      if (L.consume_front("0::"))
        Root = ("/sys/fs/cgroup" + L.rtrim()).str();
  }
  // Making a small budget for real is the test of whether the folder can be used, as its
  // permissions alone would not tell. The budget goes away again when this function returns. If it
  // cannot be made, its error becomes the reason given for skipping.
  auto Probe = createModuleBuildWorkerMemoryBudget(Root.empty() ? "/sys/fs/cgroup" : Root, 1 << 30);
  if (!Probe) {
    Why = errorText(Probe.takeError());
    return "";
  }
  return Root;
}

TEST(ModuleWorkerBudget, RealWorkersShareTheGroupAndItGoesWithTheBudget) {
  std::string Why;
  std::string Root = delegatedCgroupRoot(Why);
  if (Root.empty())
    GTEST_SKIP() << "no delegated cgroup-v2 folder to make the budget in: " << Why;
  std::string Clangd = changedClangd();
  ASSERT_TRUE(llvm::sys::fs::can_execute(Clangd)) << Clangd;
  auto Budget = createModuleBuildWorkerMemoryBudget(Root, 512ull << 20);
  ASSERT_TRUE(bool(Budget)) << errorText(Budget.takeError());
  std::string Group = (*Budget)->group();
  // The limit is read back from the kernel's own file, so the check covers what the group is
  // really held to: 512 MiB, which is 536870912 bytes.
  auto Max = llvm::MemoryBuffer::getFile(Group + "/memory.max", true, false);
  ASSERT_TRUE(bool(Max));
  EXPECT_EQ((*Max)->getBuffer().trim(), std::to_string(512ull << 20));
  Project P;
  P.write("m.cppm", "export module m;\n");
  RealThreadsafeFS FS;
  auto CI = P.invocation("m.cppm", P.path("out.pcm"));
  auto O = optionsFor(P, Clangd);
  O.AddressSpaceLimitBytes = 4096ull << 20;
  // The options now share ownership of the budget with the variable above, and the group lives
  // until both have let go.
  O.MemoryBudget = *Budget;
  auto Built = buildModuleInWorker(*CI, "export module m;\n", FS, P.Dir, O);
  ASSERT_TRUE(bool(Built)) << errorText(Built.takeError());
  // The worker was charged to the group.
  auto Peak = llvm::MemoryBuffer::getFile(Group + "/memory.peak", true, false);
  // The peak is checked only where the file exists, since not every kernel offers it. Anything
  // above zero will do, because the amount depends on the machine.
  if (Peak) {
    uint64_t Bytes = 0;
    EXPECT_FALSE((*Peak)->getBuffer().trim().getAsInteger(10, Bytes));
    EXPECT_GT(Bytes, 0u);
  }
  // Both owners are released, the options and then the variable, and only after that can the
  // group's folder be gone.
  O.MemoryBudget.reset();
  Budget->reset();
  EXPECT_FALSE(llvm::sys::fs::exists(Group));
}

TEST(ModuleWorkerOutput, PathsInsideTheUnit) {
  // The test is made on the text of the path. The unit itself is not inside itself, /ux/x shares
  // letters with /u but no folder, and /u/a/../x is refused for its dots even though it leads back
  // into the unit.
  struct Case {
    const char *Path;
    bool Inside;
  } Cases[] = {{"/u/x.pcm", true}, {"/u/module-cache/a/b.pcm", true}, {"/u", false},
               {"/u/../v/x", false}, {"/ux/x", false}, {"u/x.pcm", false},
               {"/u/a/../x", false}, {"/", false}};
  for (const Case &C : Cases)
    EXPECT_EQ(moduleBuildWorkerPathInUnit("/u", C.Path, llvm::sys::path::Style::posix), C.Inside)
        << C.Path;
  // Two relative paths are refused although one begins with the other. The next check passes a
  // length of 6 so that the NUL in the middle of the path is seen and not taken for its end.
  EXPECT_FALSE(moduleBuildWorkerPathInUnit("u", "u/x", llvm::sys::path::Style::posix));
  EXPECT_FALSE(moduleBuildWorkerPathInUnit("/u", llvm::StringRef("/u/x\0y", 6),
                                           llvm::sys::path::Style::posix));
}

// Writes through one admitted file of the output: the error of keep, if any.
std::string writeAndKeep(llvm::vfs::OutputBackend &Backend, const std::string &Path,
                         llvm::StringRef Bytes, uint64_t At = ~0ull) {
  // A refusal can show in two places. A path or a file count that is not allowed fails here,
  // before anything is written. Bytes over the limit are accepted by the stream and reported later
  // by keep, so both errors are returned in the same way.
  auto File = Backend.createFile(Path);
  if (!File)
    return errorText(File.takeError());
  // The largest value stands for "no offset given" and appends. Any other value writes at that
  // place in the file through pwrite.
  if (At == ~0ull)
    File->getOS() << Bytes;
  else
    File->getOS().pwrite(Bytes.data(), Bytes.size(), At);
  return errorText(File->keep());
}

TEST(ModuleWorkerOutput, EveryByteIsChargedOnceAndAnyRefusalFailsTheCommit) {
  Project P;
  // The limits for this output are 100 bytes and 64 files.
  auto Out = createModuleBuildWorkerOutput(P.Dir, 100, 64);
  // Rewriting below what a file holds costs nothing; extending it costs the
  // extension only.
  {
    auto File = Out.Backend->createFile(P.path("a.pcm"));
    ASSERT_TRUE(bool(File)) << errorText(File.takeError());
    // 40 bytes are appended and charged. The next write covers the same 40 and is free, and the
    // last one covers bytes 40 to 59 and is charged 20. The file ends with 60 bytes and 60 are
    // used up, which the size check below confirms.
    File->getOS() << std::string(40, 'a');
    File->getOS().pwrite(std::string(40, 'b').data(), 40, 0);
    File->getOS().pwrite(std::string(20, 'c').data(), 20, 40);
    EXPECT_EQ(errorText(File->keep()), "");
  }
  EXPECT_FALSE(bool(llvm::errorToBool(Out.Commit())));
  uint64_t Size = 0;
  EXPECT_FALSE(llvm::sys::fs::file_size(P.path("a.pcm"), Size));
  EXPECT_EQ(Size, 60u);
  // 60 of 100 are used: 60 more do not fit, and that file goes.
  EXPECT_EQ(writeAndKeep(*Out.Backend, P.path("b.pcm"), std::string(60, 'x')),
            "module worker output payload limit exceeded");
  EXPECT_FALSE(llvm::sys::fs::exists(P.path("b.pcm")));
  EXPECT_TRUE(llvm::sys::fs::exists(P.path("a.pcm")));
  // The same output was committed with success before the refused file. One refusal is remembered,
  // so that a commit after it fails even though a.pcm is complete.
  EXPECT_EQ(errorText(Out.Commit()), "module worker output payload or file limit rejected");
}

TEST(ModuleWorkerOutput, OnlyFreshPathsInsideTheUnitUpToTheFileLimit) {
  Project P;
  const std::string Refused = "module worker output path or file limit rejected";
  {
    // A limit of 1 MiB leaves ample room for these one-byte files, so the refusals below can only
    // come from the paths.
    auto Out = createModuleBuildWorkerOutput(P.Dir, 1 << 20, 64);
    EXPECT_EQ(writeAndKeep(*Out.Backend, P.path("once.pcm"), "x"), "");
    // The same path twice, a file already there, a path outside the unit.
    EXPECT_EQ(writeAndKeep(*Out.Backend, P.path("once.pcm"), "x"), Refused);
    P.write("there.pcm", "old");
    EXPECT_EQ(writeAndKeep(*Out.Backend, P.path("there.pcm"), "x"), Refused);
    // This path begins with the same letters as the unit's directory but is a folder beside it. A
    // plain comparison of the beginnings would let it through.
    EXPECT_EQ(writeAndKeep(*Out.Backend, P.Dir + "-elsewhere/x.pcm", "x"), Refused);
    EXPECT_EQ(errorText(Out.Commit()), "module worker output payload or file limit rejected");
  }
  // Paths count from their admission, written or not: the 65th is refused.
  auto Out = createModuleBuildWorkerOutput(P.Dir, 1 << 20, 64);
  for (int I = 0; I < 64; ++I) {
    auto File = Out.Backend->createFile(P.path("f" + std::to_string(I)));
    ASSERT_TRUE(bool(File)) << I << errorText(File.takeError());
    // Every second file is discarded and still counts. If only kept files were counted, 32 places
    // would be left and the next file would be accepted.
    if (I % 2)
      llvm::consumeError(File->discard());
    else
      EXPECT_FALSE(bool(llvm::errorToBool(File->keep())));
  }
  // The commit succeeds because nothing has been refused so far. The 65th file is written with no
  // bytes at all, so its refusal is due to the count and not to the size.
  EXPECT_FALSE(bool(llvm::errorToBool(Out.Commit())));
  EXPECT_EQ(writeAndKeep(*Out.Backend, P.path("f64"), ""), Refused);
}

// The bounded compile's module cache: locks owned at once and taking no
// file, validation times in memory, module files through the budget; a file
// clang wrote past the backend is charged when its lock is given back.
TEST(ModuleWorkerOutput, TheBoundedCacheChargesEveryModuleFile) {
  Project P;
  auto Out = createModuleBuildWorkerOutput(P.Dir, 100, 64);
  BoundedCache &Cache = *Out.Cache;
  {
    // The lock lives in a block of its own because the cache does its accounting when the lock is
    // destroyed. The checks after the block see the state left by that step. Waiting with a time
    // of zero must succeed at once, as there is never another owner to wait for.
    auto Lock = Cache.getLock(P.path("m.pcm"));
    auto Owned = Lock->tryLock();
    ASSERT_TRUE(bool(Owned));
    EXPECT_TRUE(*Owned);
    EXPECT_EQ(Lock->waitForUnlockFor(std::chrono::seconds(0)),
              llvm::WaitForUnlockResult::Success);
  }
  EXPECT_FALSE(llvm::sys::fs::exists(P.path("m.pcm"))) << "no lock file, nothing built";
  EXPECT_EQ(Cache.getModuleTimestamp(P.path("a.pcm")), 0);
  Cache.updateModuleTimestamp(P.path("a.pcm"));
  EXPECT_EQ(Cache.getModuleTimestamp(P.path("a.pcm")), 0) << "only a written file has a time";

  off_t Size = 0;
  std::time_t Time = 0;
  // The write charges 40 of the 100 bytes and hands back the size and time of the file. The same
  // two values are then passed to readModuleFile to ask for exactly that file.
  EXPECT_FALSE(Cache.writeModuleFile(P.path("a.pcm"), std::string(40, 'a'), Size, Time));
  EXPECT_EQ(Size, 40);
  EXPECT_EQ(Cache.getModuleTimestamp(P.path("a.pcm")), Time);
  auto Read = Cache.readModuleFile(P.path("a.pcm"), Size, Time);
  ASSERT_TRUE(bool(Read));
  EXPECT_EQ((*Read)->getBuffer(), std::string(40, 'a'));
  EXPECT_FALSE(bool(llvm::errorToBool(Out.Commit())));

  // Built past the backend: 30 more bytes fit and stay as they were, time
  // and all; 40 beyond that do not, and that file goes.
  P.write("b.pcm", std::string(30, 'b'));
  // The file gets a time far in the past. Had the cache charged it by writing it anew, the time
  // would be a recent one, so the unchanged value shows that the file was only counted.
  struct timespec Old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P.path("b.pcm").c_str(), Old, 0), 0);
  {
    // Giving the lock back charges the 30 bytes of b.pcm, which brings the total to 70 of 100.
    auto Lock = Cache.getLock(P.path("b.pcm"));
    ASSERT_TRUE(bool(Lock->tryLock()));
  }
  struct stat B;
  ASSERT_EQ(::stat(P.path("b.pcm").c_str(), &B), 0);
  EXPECT_EQ(B.st_size, 30);
  EXPECT_EQ(B.st_mtim.tv_sec, 1000000);
  EXPECT_FALSE(bool(llvm::errorToBool(Out.Commit())));
  // 40 more would make 110, so this file is removed when its lock is given back. The destructor
  // has no way to return an error; the refusal shows in the missing file and in the commit at the
  // end.
  P.write("c.pcm", std::string(40, 'c'));
  {
    auto Lock = Cache.getLock(P.path("c.pcm"));
    ASSERT_TRUE(bool(Lock->tryLock()));
  }
  EXPECT_FALSE(llvm::sys::fs::exists(P.path("c.pcm")));
  // Another 40 bytes do not fit either. Here the caller does get an answer, the system's code for
  // a full device, because writeModuleFile returns one.
  EXPECT_EQ(Cache.writeModuleFile(P.path("d.pcm"), std::string(40, 'd'), Size, Time),
            std::error_code(ENOSPC, std::generic_category()));
  EXPECT_EQ(errorText(Out.Commit()), "module worker output payload or file limit rejected");
}

// A bounded worker whose module unit includes a header of a clang module
// builds that module implicitly: its bytes count against the limit too.
TEST(ModuleWorkerOutput, ImplicitModulesOfABoundedWorkerAreCharged) {
  Project P;
  P.write("h.h", "inline int h() { return 1; }\n");
  P.write("module.modulemap", "module h { header \"h.h\" export * }\n");
  const char *Text = "module;\n#include \"h.h\"\nexport module m;\nexport int answer() { return h(); }\n";
  P.write("m.cppm", Text);
  // Does by hand what a parent does for its worker: it makes a unit directory with the main file's
  // snapshot and the request, then runs the worker inside this process. The empty owner and budget
  // tokens leave out the checks tied to a parent. The result is the error text, empty on success.
  auto Run = [&](llvm::StringRef Unit, int64_t Limit) -> std::string {
    std::string Dir = P.path(Unit);
    llvm::sys::fs::create_directories(Dir);
    P.write((Unit + "/main.snapshot").str(), Text);
    ParseInputs Inputs;
    RealThreadsafeFS FS;
    Inputs.TFS = &FS;
    Inputs.CompileCommand.Directory = P.Dir;
    Inputs.CompileCommand.Filename = P.path("m.cppm");
    // The module cache is placed inside the unit's directory, since a bounded output refuses paths
    // outside it. Each run has a directory of its own, so the second cannot reuse the module h
    // that the first one built.
    Inputs.CompileCommand.CommandLine = {
        "clang++-22", "-std=c++20", "-fmodules", "-fimplicit-module-maps",
        "-fmodules-cache-path=" + Dir + "/module-cache", "-c", "m.cppm", "-o", "unit.o"};
    IgnoreDiagnostics Ignore;
    auto CI = buildCompilerInvocation(Inputs, Ignore);
    if (!CI)
      return "no invocation";
    CI->getFrontendOpts().OutputFile = Dir + "/output.pcm";
    CI->getFrontendOpts().ProgramAction = frontend::GenerateReducedModuleInterface;
    ModuleBuildWorkerInputs I;
    I.Directory = P.Dir;
    I.MainFile = P.path("m.cppm");
    I.MainContentsFile = Dir + "/main.snapshot";
    I.OutputLimitBytes = Limit;
    auto Request = serializeModuleBuildWorkerRequest(*CI, I);
    if (!Request)
      return errorText(Request.takeError());
    P.write((Unit + "/request.json").str(), *Request);
    return errorText(runModuleBuildWorker(Dir + "/request.json", "", ""));
  };
  // The first run has room to spare and is there to be measured. The sizes of its files set the
  // limit of the second run.
  ASSERT_EQ(Run("roomy", 64 << 20), "");
  uint64_t Unit = 0, Implicit = 0;
  ASSERT_FALSE(llvm::sys::fs::file_size(P.path("roomy/output.pcm"), Unit));
  std::error_code EC;
  for (llvm::sys::fs::recursive_directory_iterator It(P.path("roomy/module-cache"), EC), End;
       !EC && It != End; It.increment(EC))
    if (llvm::sys::path::extension(It->path()) == ".pcm") {
      uint64_t Size = 0;
      llvm::sys::fs::file_size(It->path(), Size);
      Implicit += Size;
    }
  ASSERT_GT(Implicit, 0u) << "module h was built implicitly";
  // The limit covers the unit's own module file but not the implicit one as well. With 10000 and
  // 4000 bytes it would be 12000 against the 14000 needed. A worker that left the implicit module
  // out of its count would succeed here.
  EXPECT_EQ(Run("tight", int64_t(Unit + Implicit / 2)),
            "module worker output payload or file limit rejected");
  EXPECT_FALSE(llvm::sys::fs::exists(P.path("tight/output.pcm")));
}

// A unit as a parent that ended leaves it: marked, its leases free.
void orphan(const Project &P, llvm::StringRef Name,
            llvm::StringRef Marker = "owned.unit") {
  llvm::sys::fs::create_directories(P.path(".workers-v1/" + Name.str()));
  for (const char *Lease : {"parent.lease", "worker.lease"})
    P.write((".workers-v1/" + Name + "/" + Lease).str(), "");
  P.write((".workers-v1/" + Name + "/" + Marker).str(),
          "clangd-worker-unit-v1\n");
}

// The orphaned unit "unit-000000" in a units root that a unit made and
// removed marked as one; its path.
std::string orphanInAUnitsRoot(const Project &P) {
  // The unit is a temporary and is removed at the end of this statement. What stays behind is the
  // units root with its marker, without which the collector would refuse the folder.
  EXPECT_TRUE(
      bool(worker::Unit::create(P.path("out.pcm"), P.path(".workers-v1"))));
  orphan(P, "unit-000000");
  return P.path(".workers-v1/unit-000000");
}

// A test's own clock for the collector's rate limit.
struct TestClock {
  std::chrono::steady_clock::time_point Now{std::chrono::hours(1)};
  ModuleBuildWorkerCollector::Clock clock() {
    // The function refers to this object, so the clock must outlive the collector and stay where
    // it is. Moving Now forward changes what the collector sees on its next call.
    return [this] { return Now; };
  }
};

TEST(ModuleWorkerUnits, CollectorTakesOnlyOwnerlessUnits) {
  Project P;
  TestClock Clock;
  // A unit with a living owner. It stays in place through both collections and goes only when this
  // handle is reset at the end.
  auto Held = worker::Unit::create(P.path("out.pcm"), P.path(".workers-v1"));
  ASSERT_TRUE(bool(Held)) << errorText(Held.takeError());
  orphan(P, "unit-000000");
  P.write(".workers-v1/unit-000000/request.json", "{}");
  orphan(P, "unit-000001", "retired.unit");
  // One holding what no unit holds is never removed.
  orphan(P, "unit-111111");
  P.write(".workers-v1/unit-111111/notes.txt", "mine");
  // A bundle is the owned cache's.
  llvm::sys::fs::create_directories(
      P.path(".workers-v1/unit-444444/module-cache"));
  P.write(".workers-v1/unit-444444/bundle.unit", "clangd-worker-bundle-v1\n");
  // Half made, without its marker: its maker may still be making it,
  // unless the caller knows nobody makes units here.
  std::string Half = P.path(".workers-v1/unit-222222");
  llvm::sys::fs::create_directories(Half);
  P.write(".workers-v1/unit-222222/parent.lease", "");
  std::string Bare = P.path(".workers-v1/unit-333333");
  llvm::sys::fs::create_directories(Bare);
  ModuleBuildWorkerCollector Collector(P.path(".workers-v1"), Clock.clock());
  auto First = Collector.collect(32);
  ASSERT_TRUE(bool(First)) << errorText(First.takeError());
  // The two removed are the orphans marked as owned and as retired. The eight entries looked at
  // are those two, the held unit, the one with notes.txt, the bundle, the two without a marker,
  // and owned.root.
  EXPECT_EQ(First->Removed, 2u);
  EXPECT_EQ(First->Examined, 8u) << "the units and owned.root";
  EXPECT_FALSE(llvm::sys::fs::exists(P.path(".workers-v1/unit-000000")));
  EXPECT_FALSE(llvm::sys::fs::exists(P.path(".workers-v1/unit-000001")));
  EXPECT_TRUE(llvm::sys::fs::exists(Half + "/parent.lease"));
  EXPECT_TRUE(llvm::sys::fs::exists(Bare));
  // Within 30 seconds a collector does nothing.
  Clock.Now += std::chrono::seconds(29);
  auto Soon = Collector.collect(32, /*NoneBeingMade=*/true);
  ASSERT_TRUE(bool(Soon));
  EXPECT_TRUE(Soon->Skipped);
  EXPECT_EQ(Soon->Examined + Soon->Removed, 0u);
  EXPECT_TRUE(llvm::sys::fs::exists(Bare));
  // One more second makes exactly 30, which is enough. Now the two directories without a marker
  // are taken as well, since the caller says that nobody is making units here.
  Clock.Now += std::chrono::seconds(1);
  auto Later = Collector.collect(32, /*NoneBeingMade=*/true);
  ASSERT_TRUE(bool(Later));
  EXPECT_EQ(Later->Removed, 2u);
  EXPECT_FALSE(llvm::sys::fs::exists(Half));
  EXPECT_FALSE(llvm::sys::fs::exists(Bare));
  EXPECT_TRUE(
      llvm::sys::fs::exists(P.path(".workers-v1/unit-111111/notes.txt")));
  EXPECT_TRUE(
      llvm::sys::fs::exists(P.path(".workers-v1/unit-444444/bundle.unit")));
  EXPECT_TRUE(llvm::sys::fs::exists((*Held)->directory()));
  std::string Dir = (*Held)->directory();
  Held->reset();
  EXPECT_FALSE(llvm::sys::fs::exists(Dir));
}

// Each call goes on where the last stopped: units that can never be
// removed do not hide an orphan behind them.
TEST(ModuleWorkerUnits, CollectorCursorWalksPastUnitsItCannotRemove) {
  Project P;
  TestClock Clock;
  ASSERT_TRUE(
      bool(worker::Unit::create(P.path("out.pcm"), P.path(".workers-v1"))));
  // Each of these is a proper orphan apart from one foreign file, which keeps it from being
  // removed. Forty of them are more than one call of 32 can look at, so a collector that always
  // began at the front might never get to the real orphan.
  for (int I = 0; I < 40; ++I) {
    std::string Name = llvm::formatv("unit-kept{0:2}", I).str();
    orphan(P, Name);
    P.write(".workers-v1/" + Name + "/notes.txt", "mine");
  }
  orphan(P, "unit-orphan");
  // The orphan lies anywhere in the listing's order: one pass of two calls
  // reaches it, the second looking only at what the first did not.
  ModuleBuildWorkerCollector Collector(P.path(".workers-v1"), Clock.clock());
  std::vector<uint32_t> Examined;
  uint32_t Removed = 0;
  for (int Call = 0; Call < 2; ++Call) {
    auto R = Collector.collect(32);
    ASSERT_TRUE(bool(R)) << errorText(R.takeError());
    Examined.push_back(R->Examined);
    Removed += R->Removed;
    // Moves the clock past the rate limit, as the second call would otherwise be skipped. The
    // cursor is kept inside the collector, so both calls have to go to the same object.
    Clock.Now += std::chrono::seconds(30);
  }
  EXPECT_EQ(Examined, (std::vector<uint32_t>{32, 10}))
      << "owned.root and 41 units";
  EXPECT_EQ(Removed, 1u);
  EXPECT_FALSE(llvm::sys::fs::exists(P.path(".workers-v1/unit-orphan")));
  // A limit above 128 counts as 128.
  auto Whole = ModuleBuildWorkerCollector(P.path(".workers-v1")).collect(1000);
  ASSERT_TRUE(bool(Whole));
  EXPECT_EQ(Whole->Examined, 41u);
}

// Makes the file immutable, or not: no one, not even root, may then remove
// it. False where the file system or the process cannot.
bool setImmutable(const std::string &Path, bool On) {
  int FD = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (FD < 0)
    return false;
  int Flags = 0;
  // The current flags are read first so that the others survive the change. If reading fails
  // nothing is set, because Flags would not hold the file's real state.
  bool Done = ::ioctl(FD, FS_IOC_GETFLAGS, &Flags) == 0;
  Flags = On ? Flags | FS_IMMUTABLE_FL : Flags & ~FS_IMMUTABLE_FL;
  Done = Done && ::ioctl(FD, FS_IOC_SETFLAGS, &Flags) == 0;
  ::close(FD);
  return Done;
}

// A unit whose removal stops half way is marked again as retired, with both
// leases, so that a later pass recognises it and finishes the removal.
TEST(ModuleWorkerUnits, CollectorMarksAHalfRemovedUnitForALaterPass) {
  Project P;
  TestClock Clock;
  std::string Unit = orphanInAUnitsRoot(P);
  llvm::sys::fs::create_directories(Unit + "/module-cache");
  P.write(".workers-v1/unit-000000/module-cache/m.pcm", "pcm");
  std::string Stuck = Unit + "/module-cache/m.pcm";
  // The cache file is an allowed one, so the unit passes the check of its contents and the removal
  // really begins. It stops only when it reaches this file.
  if (!setImmutable(Stuck, true))
    GTEST_SKIP() << "no file can be made immutable here";
  // Declared after the Project and thus run before it, so the file can be removed again when the
  // directory is cleaned up. Once the unit is gone the call finds no file and does nothing.
  llvm::scope_exit Release([&] { setImmutable(Stuck, false); });
  // A collector of its own each time: one collects at most every 30 s.
  auto Collect = [&] {
    return ModuleBuildWorkerCollector(P.path(".workers-v1"), Clock.clock())
        .collect(32);
  };
  auto First = Collect();
  ASSERT_TRUE(bool(First)) << errorText(First.takeError());
  EXPECT_EQ(First->Removed, 0u);
  EXPECT_TRUE(llvm::sys::fs::exists(Stuck));
  // The leases and the marker are what a later pass needs to recognise the directory as a unit.
  // The marker is now the retired one, so no worker can start in the unit in the meantime.
  for (const char *Name : {"parent.lease", "worker.lease", "retired.unit"})
    EXPECT_TRUE(llvm::sys::fs::exists(Unit + "/" + Name)) << Name;
  EXPECT_FALSE(llvm::sys::fs::exists(Unit + "/owned.unit"));
  auto Marker = llvm::MemoryBuffer::getFile(Unit + "/retired.unit");
  ASSERT_TRUE(bool(Marker));
  EXPECT_EQ((*Marker)->getBuffer(), "clangd-worker-unit-v1\n");

  // With the obstacle gone, a second collector gets through the same directory and counts it as
  // removed, which it did not do while the removal was incomplete.
  ASSERT_TRUE(setImmutable(Stuck, false));
  auto Later = Collect();
  ASSERT_TRUE(bool(Later)) << errorText(Later.takeError());
  EXPECT_EQ(Later->Removed, 1u);
  EXPECT_FALSE(llvm::sys::fs::exists(Unit));
}

// Once a unit's leases are let go and before it is removed, the collector
// holds it: no lease of this process may enter it, and a directory put in
// its place meanwhile is another one, which is left alone.
TEST(ModuleWorkerUnits, CollectorHoldsTheUnitItIsCollecting) {
  for (bool Swapped : {false, true}) {
    SCOPED_TRACE(Swapped ? "swapped" : "in place");
    Project P;
    TestClock Clock;
    std::string Unit = orphanInAUnitsRoot(P);
    std::string Aside = P.path("aside");
    ModuleBuildWorkerCollector Collector(P.path(".workers-v1"), Clock.clock());
    unsigned Paused = 0;
    // The callback runs in the middle of a collection, after the unit was marked as retired and
    // its leases were let go. Whatever it does to the directory happens before the collector looks
    // at it once more and removes it.
    Collector.pauseBeforeRecheckForTesting([&](llvm::StringRef Real) {
      ++Paused;
      EXPECT_EQ(Real, Unit);
      // Both kinds of lease, the parent's and the worker's, must be refused while the collector
      // holds the unit, even though the lock files themselves are free at this moment.
      for (bool Worker : {false, true}) {
        auto L = worker::Lease::acquire(Real, Worker);
        EXPECT_EQ(errorText(L.takeError()), "worker unit is being collected");
      }
      EXPECT_TRUE(llvm::sys::fs::exists(Unit + "/retired.unit"));
      if (Swapped) {
        // The path stays the same but now leads to another directory. A collector that went by the
        // path alone would remove the newcomer, so it has to recognise the directory by its
        // identity.
        ASSERT_FALSE(llvm::sys::fs::rename(Unit, Aside));
        orphan(P, "unit-000000");
      }
    });
    auto Result = Collector.collect(32);
    ASSERT_TRUE(bool(Result)) << errorText(Result.takeError());
    EXPECT_EQ(Paused, 1u);
    if (!Swapped) {
      EXPECT_EQ(Result->Removed, 1u);
      EXPECT_FALSE(llvm::sys::fs::exists(Unit));
      continue;
    }
    EXPECT_EQ(Result->Removed, 0u);
    // The newcomer is untouched, still live; the unit moved away stays
    // retired where it went.
    EXPECT_TRUE(llvm::sys::fs::exists(Unit + "/owned.unit"));
    EXPECT_FALSE(llvm::sys::fs::exists(Unit + "/retired.unit"));
    EXPECT_TRUE(llvm::sys::fs::exists(Aside + "/retired.unit"));
    // Out of the collector's hands, the unit in place may be leased again.
    auto L = worker::Lease::acquire(Unit, /*Worker=*/true);
    EXPECT_TRUE(bool(L)) << errorText(L.takeError());
  }
}

TEST(ModuleWorkerUnits, CollectorRefusesRootsThatAreNotUnitRoots) {
  Project P;
  EXPECT_EQ(
      errorText(ModuleBuildWorkerCollector("relative").collect(32).takeError()),
      "worker collection root must be absolute");
  llvm::sys::fs::create_directories(P.path("plain"));
  EXPECT_EQ(
      errorText(
          ModuleBuildWorkerCollector(P.path("plain")).collect(32).takeError()),
      "unrecognized worker collection root");
  // The marker has the right first line and one byte too many. Its text has to match as a whole,
  // so a file that merely begins like a marker does not open the folder to being collected.
  P.write("plain/owned.root", "clangd-worker-root-v1\nx");
  EXPECT_EQ(
      errorText(
          ModuleBuildWorkerCollector(P.path("plain")).collect(32).takeError()),
      "unrecognized worker collection root");
  // Making a unit follows the same rule as collecting: an existing folder that is not marked as a
  // units root is not taken over.
  EXPECT_EQ(
      errorText(
          worker::Unit::create(P.path("out.pcm"), P.path("plain")).takeError()),
      "unrecognized worker unit root");
  EXPECT_EQ(errorText(worker::Unit::create("out.pcm", "relative").takeError()),
            "worker unit root must be absolute");
}

// A module late in a long import chain names dozens of the owned cache's
// module files: every one is held shared while the answer lives, a file
// outside the cache gets no lease, and of two refusals the one told is the
// first in the order given, however the leases were taken.
TEST(ModuleWorkerInputs, EveryOwnedModuleFileIsHeldAndTheFirstRefusalIsTold) {
  std::string Dir = freshDir("worker-inputs");
  llvm::scope_exit Remove(
      [&] { llvm::sys::fs::remove_directories(Dir); });
  std::string Root = Dir + "/modules/.owned-payload-v1";
  std::string Guard = Dir + "/modules/.locks/0123456789ABCDEF";
  llvm::sys::fs::create_directories(Dir + "/modules/.locks");
  constexpr unsigned Count = 40;
  // The capacity is 4000 bytes, just what 40 payloads of 100 bytes each need, so all the
  // reservations fit.
  auto Cache = ModuleBuildCache::open(Root, 100 * Count, 64);
  ASSERT_TRUE(bool(Cache)) << errorText(Cache.takeError());
  std::vector<std::string> Payloads;
  for (unsigned I = 0; I < Count; ++I) {
    auto Reserved =
        (*Cache)->reserve("m" + std::to_string(I), Guard, 100, 100, 0);
    ASSERT_TRUE(bool(Reserved)) << errorText(Reserved.takeError());
    // Slots are given out in order in this fresh cache, so an index into Payloads is also a slot
    // number. The checks on the lease files below depend on this.
    ASSERT_EQ((*Reserved)->slot(), I);
    write((*Reserved)->payload(), "pcm");
    ASSERT_EQ(errorText((*Reserved)->publish()), "");
    Payloads.push_back((*Reserved)->payload());
  }
  // Whether a clangd could take the slot's generation for itself now.
  auto Free = [&](unsigned Slot) {
    // Tries for an exclusive lock without waiting, which fails as long as anyone holds the lease,
    // shared or not. A descriptor of its own is opened each time, so leases held by this same
    // process are noticed too. Closing it gives the lock back, and the test leaves no trace.
    int FD = ::open((Root + "/lease-" + std::to_string(Slot)).c_str(),
                    O_RDWR | O_CLOEXEC);
    bool Taken = FD >= 0 && ModuleCachePlatform::lock(FD, /*Exclusive=*/true,
                                                      /*Wait=*/false) == 0;
    if (FD >= 0)
      ::close(FD);
    return Taken;
  };
  auto AllFree = [&] {
    for (unsigned I = 0; I < Count; ++I)
      if (!Free(I))
        return false;
    return true;
  };
  ASSERT_TRUE(AllFree());

  std::vector<std::string> Named = Payloads;
  // One payload is named relative to the working directory and must still be recognised as
  // belonging to the cache. The path inserted next lies outside the cache, which makes 41 names
  // for 40 leases.
  Named[7] = Payloads[7].substr(Dir.size() + 1);
  Named.insert(Named.begin() + 20, Dir + "/prebuilt/m.pcm");
  {
    auto Leases = leaseModuleBuildInputs(Named, Dir);
    ASSERT_TRUE(bool(Leases)) << errorText(Leases.takeError());
    std::vector<unsigned> Slots;
    for (const auto &L : *Leases)
      Slots.push_back(L->slot());
    // The leases may come back in any order, so the slots are sorted before they are compared with
    // 0 to 39.
    std::sort(Slots.begin(), Slots.end());
    ASSERT_EQ(Slots.size(), Count);
    for (unsigned I = 0; I < Count; ++I) {
      EXPECT_EQ(Slots[I], I);
      EXPECT_FALSE(Free(I)) << "slot " << I << " is not held";
    }
  }
  EXPECT_TRUE(AllFree());

  // Both paths lie below the cache's root but name nothing that can be leased. The first has the
  // usual file name in a generation that is not current, and the second has a file name the cache
  // does not know.
  const std::string Retired = Root + "/generation-3-2/payload.pcm";
  const std::string Foreign = Root + "/generation-30-1/other.pcm";
  // The two bad paths change places between the first and second rows, and the one nearer the
  // front is reported each time. In the third they stand side by side at the very end. Where a
  // path stands in the list decides, not its kind.
  struct Case {
    size_t RetiredAt, ForeignAt;
    const char *Told;
  } Cases[] = {
      {2, 35, "owned module cache: managed input retired or identity changed"},
      {35, 2, "owned module cache: unknown managed input filename"},
      {38, 39, "owned module cache: managed input retired or identity changed"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Broken = Payloads;
    Broken[C.RetiredAt] = Retired;
    Broken[C.ForeignAt] = Foreign;
    EXPECT_EQ(errorText(leaseModuleBuildInputs(Broken, Dir).takeError()),
              C.Told)
        << C.RetiredAt << " " << C.ForeignAt;
    // 38 of the inputs are still good ones and may have been leased before the refusal was known.
    // None of those leases may outlive the failed call.
    EXPECT_TRUE(AllFree()) << "a refused build holds nothing";
  }
}

TEST(ModuleWorkerUnits, AWorkerRefusesARetiredUnit) {
  Project P;
  auto U = worker::Unit::create(P.path("out.pcm"), P.path(".workers-v1"));
  ASSERT_TRUE(bool(U));
  std::string Dir = (*U)->directory();
  {
    auto Worker = worker::Lease::acquire(Dir, /*Worker=*/true);
    ASSERT_TRUE(bool(Worker)) << errorText(Worker.takeError());
    // A second hold of the same lease is refused while the first lives.
    EXPECT_EQ(errorText(worker::Lease::acquire(Dir, true).takeError()),
              "No locks available");
  }
  // Renaming the marker is how a unit is retired. The directory and its lease files are still
  // there, so the marker alone stops the worker.
  ASSERT_FALSE(
      llvm::sys::fs::rename(Dir + "/owned.unit", Dir + "/retired.unit"));
  EXPECT_EQ(errorText(worker::Lease::acquire(Dir, true).takeError()),
            "worker unit was retired before startup");
}

// What a unit may hold, entry by entry: anything else keeps it from being
// removed.
TEST(ModuleWorkerUnits, ContentCheck) {
  // Names are matched closely. Overlay numbers go up to 4095, the digits may not be missing, and
  // the random part of a temporary name is eight lower-case hexadecimal digits followed by the
  // right extension. Below module-cache three levels of folders are allowed and a fourth is not.
  struct Case {
    const char *Name;
    bool Allowed;
  } Files[] = {
      {"request.json", true},
      {"overlay-4095", true},
      {"overlay-4096", false},
      {"overlay-01234", false},
      {"inputs-9999", true},
      {"inputs-", false},
      {"output-0123abcd.pcm.tmp", true},
      {"output-0123ABCD.pcm.tmp", false},
      {"other-0123abcd.pcm.tmp", false},
      {"output-0123abcd.idx.tmp", false},
      {"notes.txt", false},
      {"module-cache/a/b/c/x.pcm", true},
      {"module-cache/modules.idx", true},
      {"module-cache/modules-0123abcd.idx.tmp", true},
      {"module-cache/a/x-0123abcd.pcm.tmp", true},
      {"module-cache/a/notes.txt", false},
      {"module-cache/a/b/c/d/x.pcm", false},
      {"cache/x.pcm", false},
  };
  for (const Case &C : Files) {
    Project P;
    std::string Unit = P.path("unit");
    write(Unit + "/" + C.Name, "");
    // An error code converts to true when it holds an error, so a true value here means that the
    // contents were refused.
    EXPECT_EQ(bool(worker::validateUnitContents(Unit)), !C.Allowed) << C.Name;
  }
  using Make = std::function<void(const std::string &)>;
  // These units hold only names that are allowed and are refused for another reason: a symbolic
  // link, a file that has a second name outside the unit, or one module file more than the 128
  // that may be there.
  const std::pair<const char *, Make> Refused[] = {
      {"a link",
       [](const std::string &U) {
         llvm::sys::fs::create_link("request.json", U + "/main.snapshot");
       }},
      {"a second hard link",
       [](const std::string &U) {
         llvm::sys::fs::create_hard_link(U + "/request.json",
                                         U + "/../elsewhere");
       }},
      {"129 module files",
       [](const std::string &U) {
         for (int I = 0; I < 129; ++I)
           write(llvm::formatv("{0}/module-cache/m{1}.pcm", U, I).str(), "");
       }},
  };
  for (const auto &[What, Change] : Refused) {
    Project P;
    std::string Unit = P.path("unit");
    write(Unit + "/request.json", "{}");
    Change(Unit);
    EXPECT_EQ(worker::validateUnitContents(Unit),
              std::error_code(EPERM, std::generic_category()))
        << What;
  }
  Project P;
  std::string Unit = P.path("unit");
  for (int I = 0; I < 128; ++I)
    write(llvm::formatv("{0}/module-cache/m{1}.pcm", Unit, I).str(), "");
  EXPECT_FALSE(worker::validateUnitContents(Unit)) << "128 module files";
  // The folders hold nothing and have allowed names, but together with the 128 files they make
  // 4608 entries in the cache folder. That is too many to walk, and it is reported with a code
  // other than the one for contents that do not belong.
  for (int I = 0; I < 4480; ++I)
    ::mkdir(llvm::formatv("{0}/module-cache/d{1}", Unit, I).str().c_str(),
            0700);
  EXPECT_EQ(worker::validateUnitContents(Unit),
            std::error_code(EOVERFLOW, std::generic_category()));
  // An error of the walk itself comes as it is.
  EXPECT_TRUE(bool(worker::validateUnitContents(P.path("missing"))));
}

// The maintenance thread collects units only in a folder marked as a units
// root, says how many it took, and says why a marker it cannot read stops
// the collection there.
TEST(ModuleWorkerUnits, MaintenanceCollectsOnlyUnderAMarkedRoot) {
  CapturedLog Log;
  Project Marked, Unmarked, Mismarked;
  // The three folders hold the same orphan and differ only in the marker of their units root: one
  // right, one missing and one with another version. What happens to the unit is thus decided by
  // the marker.
  for (const Project *P : {&Marked, &Unmarked, &Mismarked}) {
    llvm::sys::fs::create_directories(P->path(".workers-v1/unit-000000"));
    P->write(".workers-v1/unit-000000/parent.lease", "");
    P->write(".workers-v1/unit-000000/worker.lease", "");
    P->write(".workers-v1/unit-000000/owned.unit", "clangd-worker-unit-v1\n");
  }
  Marked.write(".workers-v1/owned.root", "clangd-worker-root-v1\n");
  Mismarked.write(".workers-v1/owned.root", "clangd-worker-root-v0\n");
  auto Maintenance = std::make_unique<ModuleCacheMaintenance>(64, 2);
  ASSERT_FALSE(bool(Maintenance->registerRoot(Unmarked.Dir)));
  ASSERT_FALSE(bool(Maintenance->registerRoot(Mismarked.Dir)));
  ASSERT_FALSE(bool(Maintenance->registerRoot(Marked.Dir)));
  // The work is done on another thread, so the test waits for the messages before it looks at any
  // files.
  EXPECT_TRUE(Log.waitFor("Collected 1 orphaned module worker units in " +
                          Marked.path(".workers-v1")));
  EXPECT_TRUE(Log.waitFor(
      "Module worker collection failed: unrecognized worker collection root"));
  // The unmarked root's pass has begun; the thread ends a pass it began.
  EXPECT_TRUE(Log.waitFor("BMI copy maintenance " + Unmarked.Dir + ":"));
  // Destroying the object ends its thread, so the files can no longer change while they are
  // checked and no further message can arrive before the count at the end.
  Maintenance.reset();
  EXPECT_FALSE(llvm::sys::fs::exists(Marked.path(".workers-v1/unit-000000")));
  EXPECT_TRUE(llvm::sys::fs::exists(Unmarked.path(".workers-v1/unit-000000/owned.unit")));
  EXPECT_TRUE(llvm::sys::fs::exists(Mismarked.path(".workers-v1/unit-000000/owned.unit")));
  EXPECT_EQ(Log.count("Collected"), 1u);
}

// The owned cache of a root the maintenance thread opened ahead, of 64 MiB;
// none when it was not opened.
std::shared_ptr<ModuleBuildCache> openedAhead(ModuleCacheMaintenance &M,
                                              CapturedLog &Log,
                                              const std::string &Root) {
  // The path is captured by value, because the function may be called on the maintenance thread
  // after this call has returned.
  M.openAhead([Root] { return Root; });
  // Waiting for this message first makes sure that the cache was opened by the thread. Asking for
  // it at once could open it here instead, and then the test would not cover opening ahead.
  if (!Log.waitFor("Module cache " + Root + ": owned, 64 MiB"))
    return nullptr;
  auto Cache = M.ownedCache(Root);
  if (!Cache) {
    ADD_FAILURE() << llvm::toString(Cache.takeError());
    return nullptr;
  }
  return std::move(*Cache);
}

// A root opened ahead has its owned cache ready for the first build: the
// directory is measured once, and the build is handed the cache opened.
TEST(ModuleWorkerUnits, MaintenanceOpensAnOwnedCacheAhead) {
  CapturedLog Log;
  Project P;
  std::string Root = P.path("modules");
  auto Maintenance = std::make_unique<ModuleCacheMaintenance>(64, 2);
  auto Cache = openedAhead(*Maintenance, Log, Root);
  ASSERT_TRUE(Cache);
  EXPECT_TRUE(llvm::sys::fs::exists(Root + "/.owned-payload-v1/ledger-v1"));
  auto Again = Maintenance->ownedCache(Root);
  ASSERT_TRUE(bool(Again));
  // The same object is expected, not just an equal one: two caches opened on one directory would
  // each keep their own account of it.
  EXPECT_EQ(Again->get(), Cache.get());
  // A root that cannot hold a cache is left to the first build to report.
  P.write("file", "x");
  // The path leads through an ordinary file, so the directory cannot be made. The attempt is
  // logged and returns no error here, and the object goes on working.
  Maintenance->openAhead([&] { return P.path("file") + "/modules"; });
  EXPECT_TRUE(Log.waitFor("Module cache " + P.path("file") + "/modules"));
  Maintenance.reset();
  // Counted after the thread has ended. One message means that the later request was answered from
  // the cache already opened.
  EXPECT_EQ(Log.count("Module cache " + Root + ": owned"), 1u);
}

// An owned cache whose ledger was replaced under it is not collected, and
// the maintenance thread says why and goes on with the other roots.
TEST(ModuleWorkerUnits, MaintenanceDefersCollectingAReplacedOwnedCache) {
  CapturedLog Log;
  Project P;
  std::string Root = P.path("modules");
  auto Maintenance = std::make_unique<ModuleCacheMaintenance>(64, 2);
  ASSERT_TRUE(openedAhead(*Maintenance, Log, Root));
  std::string Ledger = Root + "/.owned-payload-v1/ledger-v1";
  // The ledger is moved aside and a copy is put in its place. The bytes are the same but the file
  // is another one, so only a check of the file's identity can notice the change.
  ASSERT_FALSE(llvm::sys::fs::rename(Ledger, Ledger + ".old"));
  ASSERT_FALSE(llvm::sys::fs::copy_file(Ledger + ".old", Ledger));
  // Drops the messages from opening the cache, so that what is waited for below comes from a pass
  // made after the ledger was replaced.
  Log.clear();
  // A root registered wakes the thread for its next pass.
  Project Other;
  ASSERT_FALSE(bool(Maintenance->registerRoot(Other.Dir)));
  EXPECT_TRUE(Log.waitFor("Owned module payload collection deferred: "));
  // The other root's pass still has to be reported, which shows that the deferred collection did
  // not stop the thread.
  EXPECT_TRUE(Log.waitFor("BMI copy maintenance " + Other.Dir + ":"));
  Maintenance.reset();
  // More than one pass may have run by now, so every deferral that was logged is checked for the
  // same reason.
  for (const std::string &Line :
       Log.startingWith("Owned module payload collection deferred: "))
    EXPECT_NE(Line.find("namespace or ledger identity changed"),
              std::string::npos)
        << Line;
}

} // namespace
} // namespace clangd
} // namespace clang
