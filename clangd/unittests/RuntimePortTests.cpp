//===--- RuntimePortTests.cpp - LLVM's platform facts asked at run time --===//
//
// This program brings its own runtime answers in place of the Linux ones the
// build carries. The path style, case folding and core count are fixed at
// their first use, so each process runs with one forced system, named by
// RUNTIME_PORT_SYSTEM ("error" answers a failure), and the processor counts
// by RUNTIME_PORT_CORES and RUNTIME_PORT_PARALLELISM; CTest runs it once per
// case. The image path is asked on every call, so it is forced in-process.

#include "GlobalCompilationDatabase.h"
#include "support/Path.h"
#include "clang/Frontend/Utils.h"
#include "clang/Tooling/CompilationDatabase.h"
#include "clang/Tooling/JSONCompilationDatabase.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Process.h"
#include "llvm/Support/Threading.h"
#include "llvm/Support/VirtualFileSystem.h"
#include "llvm/TargetParser/Host.h"
#include "gtest/gtest.h"
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

std::string envOr(const char *Name, const char *Default) {
  const char *Value = std::getenv(Name);
  return Value ? Value : Default;
}

int64_t copyText(const std::string &Text, char *Buffer, uint64_t Capacity) {
  if (Buffer && Capacity)
    memcpy(Buffer, Text.data(), std::min<uint64_t>(Capacity, Text.size()));
  return Text.size();
}

// No value: the runtime has no image path (status 9, not found).
std::optional<std::string> ForcedImage;

} // namespace

extern "C" int64_t qrv_env_system(char *Buffer, uint64_t Capacity) {
  std::string Name = envOr("RUNTIME_PORT_SYSTEM", "linux");
  if (Name == "error")
    return -3;
  return copyText(Name, Buffer, Capacity);
}

extern "C" int64_t qrv_env_image(char *Buffer, uint64_t Capacity) {
  if (!ForcedImage)
    return -9;
  return copyText(*ForcedImage, Buffer, Capacity);
}

extern "C" uint64_t qrv_task_cores(void) {
  return std::stoull(envOr("RUNTIME_PORT_CORES", "4"));
}

extern "C" uint64_t qrv_task_parallelism(void) {
  return std::stoull(envOr("RUNTIME_PORT_PARALLELISM", "8"));
}

namespace clang {
namespace clangd {
namespace {

namespace path = llvm::sys::path;

// What a forced system name gives; every name but the two exact ones is
// Linux, the triple this build was configured with.
struct Expected {
  bool Windows;
  bool CaseInsensitive;
  const char *Triple;
};

Expected expectedFor(llvm::StringRef Name) {
  if (Name == "windows")
    return {true, true, "x86_64-pc-windows-msvc"};
  if (Name == "macos")
    return {false, true, "x86_64-apple-darwin"};
  return {false, false, "x86_64-pc-linux-gnu"};
}

const std::string System = envOr("RUNTIME_PORT_SYSTEM", "linux");
const Expected Want = expectedFor(System);

TEST(RuntimePort, StyleSeparatorAndCaseFollowTheSystem) {
  SCOPED_TRACE(System);
  EXPECT_EQ(path::detail::native_style_is_windows(), Want.Windows);
  EXPECT_EQ(path::is_style_windows(path::Style::native), Want.Windows);
  EXPECT_EQ(path::is_separator('\\'), Want.Windows);
  EXPECT_EQ(path::is_absolute("C:\\src\\a.cpp"), Want.Windows);
  EXPECT_EQ(path::is_absolute("/src/a.cpp"), !Want.Windows);

  // The separator written: '\' on Windows unless the environment asks for
  // '/' with exactly "1"; never consulted for POSIX.
  char Separator = Want.Windows && envOr("LLVM_WINDOWS_PREFER_FORWARD_SLASH", "") != "1" ? '\\' : '/';
  EXPECT_EQ(path::get_separator(), llvm::StringRef(&Separator, 1));
  llvm::SmallString<32> Joined("a");
  path::append(Joined, "b", "c.cpp");
  EXPECT_EQ(Joined, std::string("a") + Separator + "b" + Separator + "c.cpp");
  llvm::SmallString<32> Dotted("a/./b/../c.cpp");
  path::remove_dots(Dotted, /*remove_dot_dot=*/true);
  EXPECT_EQ(Dotted, std::string("a") + Separator + "c.cpp");

  // A root has no parent, "C:\\" included, whose parent LLVM calls "C:".
  if (Want.Windows) {
    EXPECT_EQ(absoluteParent("C:\\"), "");
    EXPECT_EQ(absoluteParent("C:\\a"), "C:\\");
  } else {
    EXPECT_EQ(absoluteParent("/a"), "/");
  }

  EXPECT_EQ(caseInsensitivePaths(), Want.CaseInsensitive);
  EXPECT_EQ(pathEqual("/p/Main.cpp", "/p/main.cpp"), Want.CaseInsensitive);
  EXPECT_FALSE(pathEqual("/p/main.cpp", "/p/main.cp"));
  EXPECT_EQ(maybeCaseFoldPath("/p/Main.cpp"), Want.CaseInsensitive ? "/p/main.cpp" : "/p/Main.cpp");
}

TEST(RuntimePort, BothTriplesFollowTheSystem) {
  SCOPED_TRACE(System);
  EXPECT_EQ(llvm::sys::getDefaultTargetTriple(), Want.Triple);
  EXPECT_EQ(llvm::sys::getProcessTriple(), Want.Triple);
}

// GNU tokenizing takes a backslash for an escape; a Windows host's commands
// keep theirs, in JSON databases and in response files alike.
std::string tokenizedSource() { return Want.Windows ? "C:\\p\\a.cpp" : "C:pa.cpp"; }

TEST(RuntimePort, JsonCommandsOnWindowsKeepTheirBackslashes) {
  SCOPED_TRACE(System);
  std::string Error;
  auto Database = tooling::JSONCompilationDatabase::loadFromBuffer(
      R"([{"directory": "/p", "command": "cl.exe /c C:\\p\\a.cpp", "file": "/p/a.cpp"}])", Error,
      jsonCommandLineSyntax());
  ASSERT_TRUE(Database) << Error;
  auto Commands = Database->getAllCompileCommands();
  ASSERT_EQ(Commands.size(), 1u);
  ASSERT_EQ(Commands[0].CommandLine.size(), 3u);
  EXPECT_EQ(Commands[0].CommandLine[2], tokenizedSource());
}

TEST(RuntimePort, ResponseFilesOnWindowsKeepTheirBackslashes) {
  SCOPED_TRACE(System);
  std::string Error;
  auto Database = tooling::JSONCompilationDatabase::loadFromBuffer(
      R"([{"directory": "/p", "command": "cl.exe @args.rsp", "file": "/p/a.cpp"}])", Error,
      tooling::JSONCommandLineSyntax::Gnu);
  ASSERT_TRUE(Database) << Error;
  auto FS = llvm::makeIntrusiveRefCnt<llvm::vfs::InMemoryFileSystem>();
  FS->setCurrentWorkingDirectory("/p");
  FS->addFile("/p/args.rsp", 0, llvm::MemoryBuffer::getMemBuffer("/c C:\\p\\a.cpp"));
  auto Expanded = tooling::expandResponseFiles(std::move(Database), FS);
  auto Commands = Expanded->getAllCompileCommands();
  ASSERT_EQ(Commands.size(), 1u);
  ASSERT_EQ(Commands[0].CommandLine.size(), 3u) << llvm::join(Commands[0].CommandLine, " ");
  EXPECT_EQ(Commands[0].CommandLine[2], tokenizedSource());
}

// A Windows host's dependencies are the same file whatever their case and
// separators.
TEST(RuntimePort, DependenciesFoldAsTheSystemDoes) {
  SCOPED_TRACE(System);
  struct Collector : DependencyCollector {
    using DependencyCollector::addDependency;
  } Dependencies;
  EXPECT_TRUE(Dependencies.addDependency("C:\\Src\\a.h"));
  EXPECT_EQ(Dependencies.addDependency("c:/src/A.H"), !Want.Windows);
  EXPECT_FALSE(Dependencies.addDependency("C:\\Src\\a.h"));
}

TEST(RuntimePort, CoresComeFromTheRuntime) {
  int Cores = std::stoi(envOr("RUNTIME_PORT_CORES", "4"));
  int Parallelism = std::stoi(envOr("RUNTIME_PORT_PARALLELISM", "8"));
  EXPECT_EQ(llvm::get_physical_cores(), Cores ? Cores : Parallelism ? Parallelism : -1);
  // An unknown count still gives the thread pools one thread.
  EXPECT_GE(llvm::heavyweight_hardware_concurrency().compute_thread_count(), 1u);
}

struct ImageFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("runtime-port", Dir));
    llvm::SmallString<128> Real;
    ASSERT_FALSE(llvm::sys::fs::real_path(Dir, Real));
    Dir = Real;
    ASSERT_TRUE(getcwd(Cwd, sizeof(Cwd)));
    ASSERT_EQ(chdir(Dir.c_str()), 0);
    ASSERT_FALSE(llvm::sys::fs::create_directory("bin"));
    ASSERT_FALSE(llvm::sys::fs::create_directory("tools"));
    int FD;
    ASSERT_FALSE(llvm::sys::fs::openFileForWrite("tools/prog", FD));
    close(FD);
    OldPath = std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt;
  }
  void TearDown() override {
    ForcedImage.reset();
    if (OldPath)
      setenv("PATH", OldPath->c_str(), 1);
    EXPECT_EQ(chdir(Cwd), 0);
    llvm::sys::fs::remove_directories(Dir);
  }
  std::string exe(const char *Argv0) {
    static int InProgram;
    return llvm::sys::fs::getMainExecutable(Argv0, &InProgram);
  }
  llvm::SmallString<128> Dir;
  char Cwd[4096];
  std::optional<std::string> OldPath;
};

TEST_F(ImageFixture, TheImagePathComesFirstAndComesBackAbsolute) {
  std::string Longest = "/" + std::string(4094, 'a');
  std::string Prog = std::string(Dir) + "/tools/prog";
  struct Case {
    const char *Name;
    std::optional<std::string> Image;
    std::optional<std::string> Argv0;
    std::string Want;
  } Cases[] = {
      {"an absolute image path", "/opt/clangd/bin/clangd", "tools/prog", "/opt/clangd/bin/clangd"},
      {"4095 bytes are a path", Longest, "tools/prog", Longest},
      // No path, or one too long, and the search from the program name.
      {"4096 bytes are none", "/" + std::string(4095, 'a'), "tools/prog", Prog},
      {"no image path", std::nullopt, "tools/prog", Prog},
      {"an absolute name", std::nullopt, Prog, Prog},
      {"a missing program", std::nullopt, "tools/none", ""},
      {"no program name", std::nullopt, std::nullopt, ""},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    ForcedImage = C.Image;
    EXPECT_EQ(exe(C.Argv0 ? C.Argv0->c_str() : nullptr), C.Want);
  }
  // Made absolute against the current directory; a POSIX directory has no
  // drive for the Windows rules to keep, so only POSIX styles tell.
  if (!Want.Windows) {
    ForcedImage = "bin/clangd";
    EXPECT_EQ(exe("tools/prog"), std::string(Dir) + "/bin/clangd");
  }
}

TEST_F(ImageFixture, PathIsSplitAsTheSystemSplitsIt) {
  ForcedImage.reset();
  std::string Tools = std::string(Dir) + "/tools";
  setenv("PATH", ("/no/such;" + Tools).c_str(), 1);
  EXPECT_EQ(exe("prog"), Want.Windows ? Tools + "/prog" : "");
  setenv("PATH", ("/no/such:" + Tools).c_str(), 1);
  EXPECT_EQ(exe("prog"), Want.Windows ? "" : Tools + "/prog");
  unsetenv("PATH");
  EXPECT_EQ(exe("prog"), "");
}

} // namespace
} // namespace clangd
} // namespace clang
