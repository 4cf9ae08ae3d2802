//===--- RuntimePortTests.cpp - LLVM's platform facts asked at run time --===//
//
// This program brings its own runtime answers in place of the Linux ones the
// build carries. The path style, case folding and core count are fixed at
// their first use, so each process runs with one forced system, named by
// RUNTIME_PORT_SYSTEM ("error" answers a failure), and the processor counts
// by RUNTIME_PORT_CORES and RUNTIME_PORT_PARALLELISM; CTest runs it once per
// case. The image path is asked on every call, so it is forced in-process.
// Clang's own file-name handling (canonical names, include-name checks,
// sysroots, driver modes, dependency output) is checked under the same
// forced system, since it asks the same path style.

#include "CapturedLog.h"
#include "CompileCommands.h"
#include "GlobalCompilationDatabase.h"
#include "ModuleBuildWorker.h"
#include "ModuleCachePlatform.h"
#include "ModuleInputSources.h"
#include "ScanningProjectModules.h"
#include "support/Path.h"
#include "support/ThreadsafeFS.h"
#include "clang/Basic/FileManager.h"
#include "clang/Basic/TargetID.h"
#include "clang/DependencyScanning/DependencyScanningService.h"
#include "clang/Driver/ToolChain.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "clang/Frontend/FrontendActions.h"
#include "clang/Frontend/Utils.h"
#include "clang/Lex/HeaderSearch.h"
#include "clang/Lex/HeaderSearchOptions.h"
#include "clang/Options/OptionUtils.h"
#include "clang/Tooling/DependencyScanningTool.h"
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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The runtime's processes: 4242 lives and 4244 has exited; neither is this
// program's parent, and no other id opens.
extern "C" int32_t qrv_process_open_id(uint64_t Id, uint64_t *Process) {
  if (Id != 4242 && Id != 4244)
    return 9;
  *Process = Id;
  return 0;
}

extern "C" int32_t qrv_process_info(uint64_t Process, uint32_t Fields,
                                    void *Record) {
  uint32_t *Words = static_cast<uint32_t *>(Record);
  Words[1] = Fields & 8;              // valid
  Words[8] = Process == 4244 ? 1 : 0; // exited, at byte 32
  return 0;
}

extern "C" void qrv_process_close(uint64_t) {}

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

// A scratch folder inside TMPDIR (or /tmp), made and removed by this
// process's own calls: LLVM's would join the names in the forced system's
// style, so that under Windows "<TMPDIR>\runtime-port-XXXXXX" would be one
// name in TMPDIR's parent, and its removal would leave it there. Empty when
// it cannot be made.
std::string makeScratch(const char *Prefix) {
  std::string Model = envOr("TMPDIR", "");
  if (Model.empty())
    Model = "/tmp";
  while (Model.size() > 1 && Model.back() == '/')
    Model.pop_back();
  Model += std::string("/") + Prefix + "-XXXXXX";
  if (!mkdtemp(Model.data()))
    return {};
  char Real[PATH_MAX];
  return realpath(Model.c_str(), Real) ? std::string(Real) : Model;
}

void removeScratch(const std::string &Dir) {
  std::error_code Ignored;
  std::filesystem::remove_all(Dir, Ignored);
}

// The separator written: '\' on Windows unless the environment asks for '/'
// with exactly "1"; never consulted for POSIX.
char writtenSeparator() {
  return Want.Windows && envOr("LLVM_WINDOWS_PREFER_FORWARD_SLASH", "") != "1" ? '\\' : '/';
}

// A Windows path as LLVM writes it, with the separator the system writes.
std::string written(std::string Path) {
  std::replace(Path.begin(), Path.end(), '\\', writtenSeparator());
  return Path;
}

TEST(RuntimePort, StyleSeparatorAndCaseFollowTheSystem) {
  SCOPED_TRACE(System);
  EXPECT_EQ(path::detail::native_style_is_windows(), Want.Windows);
  EXPECT_EQ(path::is_style_windows(path::Style::native), Want.Windows);
  EXPECT_EQ(path::is_separator('\\'), Want.Windows);
  EXPECT_EQ(path::is_absolute("C:\\src\\a.cpp"), Want.Windows);
  EXPECT_EQ(path::is_absolute("/src/a.cpp"), !Want.Windows);

  char Separator = writtenSeparator();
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

// Files on an in-memory disk, found whatever the case of the name asked for,
// as on Windows and macOS; it records the names it is asked to stat and
// resolves real paths from a table, as a disk behind a substituted drive does.
struct CaseBlindFS : llvm::vfs::ProxyFileSystem {
  std::map<std::string, std::string> Names; // lowered name -> name on disk
  std::map<std::string, std::string> RealPaths;
  std::vector<std::string> Stats;

  CaseBlindFS() : ProxyFileSystem(llvm::makeIntrusiveRefCnt<llvm::vfs::InMemoryFileSystem>()) {}
  void add(llvm::StringRef Name, llvm::StringRef Text) {
    static_cast<llvm::vfs::InMemoryFileSystem &>(getUnderlyingFS())
        .addFile(Name, 0, llvm::MemoryBuffer::getMemBufferCopy(Text, Name));
    for (llvm::StringRef Known = Name; !Known.empty(); Known = path::parent_path(Known))
      Names[Known.lower()] = Known.str();
  }
  std::string onDisk(const llvm::Twine &Name) {
    auto Known = Names.find(llvm::StringRef(Name.str()).lower());
    return Known == Names.end() ? Name.str() : Known->second;
  }
  llvm::ErrorOr<llvm::vfs::Status> status(const llvm::Twine &Name) override {
    Stats.push_back(Name.str());
    return ProxyFileSystem::status(onDisk(Name));
  }
  llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>> openFileForRead(const llvm::Twine &Name) override {
    return ProxyFileSystem::openFileForRead(onDisk(Name));
  }
  std::error_code getRealPath(const llvm::Twine &Name, llvm::SmallVectorImpl<char> &Out) override {
    auto Real = RealPaths.find(Name.str());
    if (Real == RealPaths.end())
      return std::make_error_code(std::errc::no_such_file_or_directory);
    Out.assign(Real->second.begin(), Real->second.end());
    return {};
  }
};

// A file reached through a substituted drive keeps the name it was opened
// by, since the real path would lead the other drive's long way; on one drive,
// and on POSIX systems, the real path is the canonical name.
TEST(RuntimePort, CanonicalNamesKeepSubstitutedDrives) {
  SCOPED_TRACE(System);
  struct Case {
    const char *Name, *Real, *Canonical;
  };
  std::vector<Case> Cases;
  std::string A = written("S:\\p\\a.h"), B = written("S:\\p\\b.h");
  if (Want.Windows)
    Cases = {{"S:\\p\\a.h", "C:\\very\\long\\p\\a.h", A.c_str()},
             {"S:\\p\\sub\\..\\b.h", "D:\\long\\b.h", B.c_str()},
             // The real path is taken as it comes.
             {"S:\\p\\c.h", "S:\\real\\c.h", "S:\\real\\c.h"}};
  else
    Cases = {{"/p/a.h", "/very/long/p/a.h", "/very/long/p/a.h"}};
  auto FS = llvm::makeIntrusiveRefCnt<CaseBlindFS>();
  for (const Case &C : Cases) {
    FS->add(C.Name, "");
    FS->RealPaths[C.Name] = C.Real;
  }
  FileManager Files(FileSystemOptions{}, FS);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto File = Files.getOptionalFileRef(C.Name);
    ASSERT_TRUE(File);
    EXPECT_EQ(Files.getCanonicalName(*File), C.Canonical);
  }
}

// "C:" names the current directory of drive C, which Windows stats as "C:.".
TEST(RuntimePort, ADriveAloneIsStattedAsItsCurrentDirectory) {
  SCOPED_TRACE(System);
  auto FS = llvm::makeIntrusiveRefCnt<CaseBlindFS>();
  FileManager Files(FileSystemOptions{}, FS);
  (void)Files.getOptionalDirectoryRef("C:");
  ASSERT_FALSE(FS->Stats.empty());
  EXPECT_EQ(FS->Stats.back(), Want.Windows ? "C:." : "C:");
}

// Windows file names cannot hold ':', so target IDs in them write '@'.
TEST(RuntimePort, TargetIdsInFileNamesFollowTheSystem) {
  SCOPED_TRACE(System);
  EXPECT_EQ(sanitizeTargetIDInFileName("gfx90a:sramecc+:xnack-"),
            Want.Windows ? "gfx90a@sramecc+@xnack-" : "gfx90a:sramecc+:xnack-");
  EXPECT_EQ(sanitizeTargetIDInFileName("gfx908"), "gfx908");
}

// Windows program names are case-insensitive: CLANG-CL.EXE is clang-cl.
TEST(RuntimePort, DriverModesFromProgramNamesFollowTheSystem) {
  SCOPED_TRACE(System);
  struct Case {
    const char *Program;
    const char *WindowsMode, *OtherMode; // null: no mode
  } Cases[] = {
      {"C:\\LLVM\\bin\\CLANG-CL.EXE", "--driver-mode=cl", nullptr},
      {"/usr/bin/clang-cl", "--driver-mode=cl", "--driver-mode=cl"},
      {"/usr/bin/clang++-22", "--driver-mode=g++", "--driver-mode=g++"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Program);
    const char *Mode = driver::ToolChain::getTargetAndModeFromProgramName(C.Program).DriverMode;
    const char *Expected = Want.Windows ? C.WindowsMode : C.OtherMode;
    EXPECT_EQ(Mode ? std::string(Mode) : "(none)", Expected ? std::string(Expected) : "(none)");
  }
}

// The texts of warnings, and of errors, as they come.
struct CollectDiagnostics : DiagnosticConsumer {
  std::vector<std::string> Warnings, Errors;
  void HandleDiagnostic(DiagnosticsEngine::Level Level, const Diagnostic &Info) override {
    llvm::SmallString<128> Text;
    Info.FormatDiagnostic(Text);
    if (Level == DiagnosticsEngine::Warning)
      Warnings.push_back(std::string(Text));
    else if (Level >= DiagnosticsEngine::Error)
      Errors.push_back(std::string(Text));
  }
};

// Warnings the preprocessor gives for Main on a case-blind disk.
std::vector<std::string> preprocessWarnings(llvm::IntrusiveRefCntPtr<CaseBlindFS> FS,
                                            const std::string &Main) {
  CollectDiagnostics Diagnostics;
  auto Invocation = std::make_shared<CompilerInvocation>();
  DiagnosticOptions Options;
  DiagnosticsEngine ParseDiags(DiagnosticIDs::create(), Options, new IgnoringDiagConsumer);
  const char *Args[] = {"-triple", "x86_64-pc-linux-gnu", "-Eonly", Main.c_str()};
  EXPECT_TRUE(CompilerInvocation::CreateFromArgs(*Invocation, Args, ParseDiags));
  CompilerInstance Compiler(Invocation);
  Compiler.createVirtualFileSystem(FS);
  Compiler.createDiagnostics(&Diagnostics, /*ShouldOwnClient=*/false);
  PreprocessOnlyAction Action;
  EXPECT_TRUE(Compiler.ExecuteAction(Action));
  return Diagnostics.Warnings;
}

// An include whose name differs from the disk's only in the drive letter's
// case is portable on Windows; one that differs in a file name's case is not,
// and the suggested name keeps the drive as written.
TEST(RuntimePort, IncludeNamesAreCheckedAsTheSystemNamesFiles) {
  SCOPED_TRACE(System);
  auto FS = llvm::makeIntrusiveRefCnt<CaseBlindFS>();
  std::string Header = Want.Windows ? "C:\\p\\inc.h" : "/p/inc.h";
  std::string Main = Want.Windows ? "C:\\p\\main.cpp" : "/p/main.cpp";
  std::string Written = Want.Windows ? "c:\\p\\inc.h" : "/p/inc.h";
  std::string Miscased = Want.Windows ? "c:\\p\\Inc.h" : "/p/Inc.h";
  FS->add(Header, "");
  FS->add(Main, "#include \"" + Written + "\"\n#include \"" + Miscased + "\"\n");
  auto Warnings = preprocessWarnings(FS, Main);
  ASSERT_EQ(Warnings.size(), 1u) << llvm::join(Warnings, "\n");
  EXPECT_NE(Warnings[0].find("'\"" + Written + "\"'"), std::string::npos) << Warnings[0];
}

// The sysroot goes before system paths the system calls rooted: on Windows
// a path that starts with a separator, not one that names its drive.
TEST(RuntimePort, TheSysrootPrefixesPathsTheSystemRoots) {
  SCOPED_TRACE(System);
  auto FS = llvm::makeIntrusiveRefCnt<llvm::vfs::InMemoryFileSystem>();
  HeaderSearchOptions Options;
  Options.UseBuiltinIncludes = Options.UseStandardSystemIncludes = Options.UseStandardCXXIncludes = false;
  std::vector<std::string> Expected;
  auto dir = [&](llvm::StringRef Dir) {
    FS->addFile(Dir + "/a.h", 0, llvm::MemoryBuffer::getMemBuffer(""));
  };
  if (Want.Windows) {
    Options.Sysroot = "C:\\sys";
    dir("C:\\sys\\usr\\include");
    dir("D:\\kit\\include");
    Options.AddPath("\\usr\\include", frontend::System, /*IsFramework=*/false, /*IgnoreSysRoot=*/false);
    Options.AddPath("D:\\kit\\include", frontend::System, false, false);
    Expected = {"C:\\sys\\usr\\include", "D:\\kit\\include"};
  } else {
    Options.Sysroot = "/sys";
    dir("/sys/usr/include");
    Options.AddPath("/usr/include", frontend::System, false, false);
    Expected = {"/sys/usr/include"};
  }
  FileManager Files(FileSystemOptions{}, FS);
  DiagnosticOptions DiagOpts;
  DiagnosticsEngine Diags(DiagnosticIDs::create(), DiagOpts, new IgnoringDiagConsumer);
  SourceManager Sources(Diags, Files);
  LangOptions Lang;
  HeaderSearch Search(Options, Sources, Diags, Lang, /*Target=*/nullptr);
  ApplyHeaderSearchOptions(Search, Options, Lang, llvm::Triple("x86_64-pc-linux-gnu"));
  std::vector<std::string> Found;
  for (const DirectoryLookup &Dir : Search.search_dir_range())
    Found.push_back(Dir.getName().str());
  EXPECT_EQ(Found, Expected);
}

// Make-style and full dependency output names files absolutely, with the
// system's separator.
TEST(RuntimePort, ScannedDependenciesUseTheSystemsSeparator) {
  SCOPED_TRACE(System);
  auto FS = llvm::makeIntrusiveRefCnt<llvm::vfs::InMemoryFileSystem>();
  std::string Dir = Want.Windows ? "C:\\p" : "/p";
  std::string Main = Want.Windows ? "C:/p/main.cpp" : "/p/main.cpp";
  FS->setCurrentWorkingDirectory(Dir);
  FS->addFile(Main, 0, llvm::MemoryBuffer::getMemBuffer("#include \"sub/a.h\"\n"));
  FS->addFile(Want.Windows ? "C:/p/sub/a.h" : "/p/sub/a.h", 0, llvm::MemoryBuffer::getMemBuffer(""));
  dependencies::DependencyScanningService Service(dependencies::ScanningMode::DependencyDirectivesScan,
                                                  dependencies::ScanningOutputFormat::Full);
  tooling::DependencyScanningTool Tool(Service, FS);
  CollectDiagnostics Diagnostics;
  auto Deps = Tool.getTranslationUnitDependencies(
      {"clang++", "--target=x86_64-pc-linux-gnu", "-nostdinc", "-c", Main, "-o", "main.o"}, Dir,
      Diagnostics, {},
      [](const dependencies::ModuleDeps &, dependencies::ModuleOutputKind) { return std::string(); });
  ASSERT_TRUE(Deps) << llvm::join(Diagnostics.Errors, "\n");
  std::vector<std::string> Expected = Want.Windows
                                          ? std::vector<std::string>{written("C:\\p\\main.cpp"),
                                                                     written("C:\\p\\sub\\a.h")}
                                          : std::vector<std::string>{"/p/main.cpp", "/p/sub/a.h"};
  EXPECT_EQ(Deps->FileDeps, Expected);
}

// One module unit reached by the editor's URI, the database's files and a
// command's module path is scanned and memoized once only if its spellings
// agree; under POSIX each spelling is a file of its own.
TEST(RuntimePort, ModuleFilesHaveOneSpellingWhereTheSystemReadsOne) {
  SCOPED_TRACE(System);
  struct Case {
    const char *A, *B;
    bool SameOnWindows;
    const char *Spelled; // of A, under the Windows style
  };
  const Case Cases[] = {
      {"z:\\p\\prime\\0003-std.cpp", "Z:/p/prime/0003-std.cpp", true, "Z:/p/prime/0003-std.cpp"},
      {"Z:\\kit\\std.cppm", "Z:/kit/std.cppm", true, "Z:/kit/std.cppm"},
      {"Z:/kit/std.cppm", "Z:/kit/std.cppm", true, "Z:/kit/std.cppm"},
      // Only the drive is folded: the rest of the name is the file's.
      {"Z:/Kit/std.cppm", "Z:/kit/std.cppm", false, "Z:/Kit/std.cppm"},
      {"a:b/c", "A:b/c", true, "A:b/c"},
      {"/p/a:b", "/p/A:b", false, "/p/a:b"},
      {"\\\\server\\share\\m.cppm", "//server/share/m.cppm", true, "//server/share/m.cppm"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.A) + " | " + C.B);
    EXPECT_EQ(ModuleInputSources::fileSpelling(C.A), Want.Windows ? C.Spelled : C.A);
    EXPECT_EQ(ModuleInputSources::fileSpelling(C.A) == ModuleInputSources::fileSpelling(C.B),
              Want.Windows ? C.SameOnWindows : llvm::StringRef(C.A) == C.B);
  }
}

// The editor's URI, the database's files and a command's module path name
// one unit in three spellings; a command mangler writes the file into the
// command as asked. Under the Windows style the unit is scanned once.
TEST(RuntimePort, OneUnitUnderSeveralSpellingsIsScannedOnce) {
  SCOPED_TRACE(System);
  if (!Want.Windows)
    GTEST_SKIP() << "only the Windows style spells one file in several ways";
  class Memory : public ThreadsafeFS {
  public:
    llvm::IntrusiveRefCntPtr<llvm::vfs::InMemoryFileSystem> FS =
        llvm::makeIntrusiveRefCnt<llvm::vfs::InMemoryFileSystem>();

  private:
    llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> viewImpl() const override { return FS; }
  } Files;
  Files.FS->addFile("Z:/spell/std.cppm", 0, llvm::MemoryBuffer::getMemBuffer("export module std;\n"));
  // Answers every spelling the way a JSON database does: by the file.
  class Database : public tooling::CompilationDatabase {
  public:
    std::vector<tooling::CompileCommand> getCompileCommands(llvm::StringRef Path) const override {
      if (ModuleInputSources::fileSpelling(Path) != "Z:/spell/std.cppm")
        return {};
      return {tooling::CompileCommand(
          "Z:\\spell", "Z:/spell/std.cppm",
          {"clang++", "--target=x86_64-pc-linux-gnu", "-nostdinc", "-std=c++20", "-c", "Z:/spell/std.cppm"}, "")};
    }
    std::vector<std::string> getAllFiles() const override { return {"Z:\\spell\\std.cppm"}; }
  };
  auto CDB = std::make_shared<Database>();
  CapturedLog Log;
  for (const char *Spelling : {"z:\\spell\\std.cppm", "Z:/spell/std.cppm", "Z:\\spell\\std.cppm"}) {
    SCOPED_TRACE(Spelling);
    auto Modules = scanningProjectModules(CDB, Files);
    Modules->setCommandMangler(
        [](tooling::CompileCommand &Command, llvm::StringRef File) { Command.CommandLine.back() = File.str(); });
    EXPECT_EQ(Modules->getModuleNameForSource(Spelling), "std");
  }
  EXPECT_EQ(Log.count("Module dependency scan memo miss: "), 1u);
  // The module is placed under the spelling it was scanned in.
  auto Modules = scanningProjectModules(CDB, Files);
  EXPECT_EQ(Modules->getSourceForModuleName("std", ""), "Z:/spell/std.cppm");
  EXPECT_EQ(Log.count("Module dependency scan memo miss: "), 1u);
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
    Dir = makeScratch("runtime-port");
    ASSERT_FALSE(Dir.empty());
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
    removeScratch(std::string(Dir));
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

// Detection asks xcrun for the clang and the SDK only when the runtime
// names macOS (and the SDK only without SDKROOT); elsewhere clang is the
// one on PATH and there is no sysroot.
TEST_F(ImageFixture, CommandDetectionAsksXcrunOnlyOnMacos) {
  auto Write = [](const std::string &Path, const std::string &Text) {
    int FD;
    ASSERT_FALSE(llvm::sys::fs::openFileForWrite(Path, FD));
    ASSERT_EQ(write(FD, Text.data(), Text.size()), ssize_t(Text.size()));
    close(FD);
    ASSERT_FALSE(llvm::sys::fs::setPermissions(Path, llvm::sys::fs::all_exe | llvm::sys::fs::owner_all));
  };
  std::string Tools = std::string(Dir) + "/tools";
  Write(Tools + "/xcrun", "#!/bin/sh\ncase \"$1\" in\n--find) echo " + Tools +
                              "/xcode-clang ;;\n--show-sdk-path) echo /the/sdk ;;\nesac\n");
  Write(Tools + "/xcode-clang", "#!/bin/sh\n");
  Write(Tools + "/clang", "#!/bin/sh\n");
  setenv("PATH", Tools.c_str(), 1);
  std::optional<std::string> OldSdk =
      std::getenv("SDKROOT") ? std::optional<std::string>(std::getenv("SDKROOT")) : std::nullopt;
  unsetenv("SDKROOT");
  CommandMangler Found = CommandMangler::detect();
  if (System == "macos") {
    EXPECT_EQ(Found.ClangPath, Tools + "/xcode-clang");
    EXPECT_EQ(Found.Sysroot, "/the/sdk");
    setenv("SDKROOT", "/given", 1);
    EXPECT_EQ(CommandMangler::detect().Sysroot, std::nullopt);
  } else {
    EXPECT_NE(Found.ClangPath, Tools + "/xcode-clang");
    if (!Want.Windows)
      EXPECT_EQ(Found.ClangPath, Tools + "/clang");
    EXPECT_EQ(Found.Sysroot, std::nullopt);
  }
  if (OldSdk)
    setenv("SDKROOT", OldSdk->c_str(), 1);
  else
    unsetenv("SDKROOT");
}

// A clangd laid out apart from clang has no resource directory beside it:
// the one of the clang on PATH serves, and without either there is none and
// detection says why. A file where a folder should be is no resource
// directory. Windows finds its programs by other names.
TEST_F(ImageFixture, TheResourceDirectoryFallsBackToTheDetectedClangs) {
  if (Want.Windows)
    GTEST_SKIP() << "the clang on PATH is clang.exe there";
  std::string Clang = std::string(Dir) + "/tools/clang";
  int FD;
  ASSERT_FALSE(llvm::sys::fs::openFileForWrite(Clang, FD));
  close(FD);
  ASSERT_FALSE(llvm::sys::fs::setPermissions(Clang, llvm::sys::fs::all_exe | llvm::sys::fs::owner_all));
  setenv("PATH", (std::string(Dir) + "/tools").c_str(), 1);
  ForcedImage = std::string(Dir) + "/payload/bin/clangd";
  const std::string Own = GetResourcesPath(*ForcedImage);
  const std::string Clangs = GetResourcesPath(Clang);
  ASSERT_NE(Own, Clangs);
  const std::string NoOwn = "Auto-detected standard resource directory '" + Own + "' doesn't exist";
  const std::string NoClangs =
      "Auto-detected using clang path '" + Clang + "' resource directory '" + Clangs + "' doesn't exist";
  const std::string Failed = "Failed to auto-detect resource directory";
  struct Case {
    const char *Name;
    std::vector<std::string> Folders, Files;
    std::optional<std::string> Want;
    std::vector<std::string> Said;
  } Cases[] = {
      {"neither", {}, {}, std::nullopt, {NoOwn, NoClangs, Failed}},
      {"the clang's", {Clangs}, {}, Clangs, {NoOwn}},
      {"its own", {Own}, {}, Own, {}},
      {"its own before the clang's", {Own, Clangs}, {}, Own, {}},
      {"files in their places", {}, {Own, Clangs}, std::nullopt, {NoOwn, NoClangs, Failed}},
      {"its own a file", {Clangs}, {Own}, Clangs, {NoOwn}},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    for (const std::string &Folder : C.Folders)
      ASSERT_FALSE(llvm::sys::fs::create_directories(Folder));
    for (const std::string &File : C.Files) {
      ASSERT_FALSE(llvm::sys::fs::create_directories(llvm::sys::path::parent_path(File)));
      ASSERT_FALSE(llvm::sys::fs::openFileForWrite(File, FD));
      close(FD);
    }
    CapturedLog Log;
    CommandMangler Found = CommandMangler::detect();
    EXPECT_EQ(Found.ClangPath, Clang);
    EXPECT_EQ(Found.ResourceDir, C.Want);
    for (const std::string &Line : {NoOwn, NoClangs, Failed})
      EXPECT_EQ(Log.count(Line), llvm::is_contained(C.Said, Line) ? 1u : 0u) << Line;
    ASSERT_FALSE(llvm::sys::fs::remove_directories(std::string(Dir) + "/payload/lib"));
    ASSERT_FALSE(llvm::sys::fs::remove_directories(std::string(Dir) + "/lib"));
  }
}

// Under a runtime a worker's owner is the process the runtime opens by the
// id it was given, while it has not exited: the runtime knows no parents.
TEST(RuntimePort, AWorkersOwnerIsTheRuntimesProcess) {
  std::string Request = "/no/such/unit/request.json";
  for (const char *Owner : {"4243", "4244"})
    EXPECT_EQ(llvm::toString(runModuleBuildWorker(Request, Owner, "")),
              "missing module worker owner")
        << Owner;
  // The live owner is accepted: the worker goes on to its unit.
  std::string Rest = llvm::toString(runModuleBuildWorker(Request, "4242", ""));
  EXPECT_NE(Rest, "missing module worker owner");
  EXPECT_FALSE(Rest.empty());
}

// The ledger's lock is the byte at 0x7FFFFFFF where the path style is
// Windows, whose locks keep other opens from reading what they cover, and a
// whole-file flock elsewhere; either way it excludes a second open. A
// downgraded lease is shared by every open and excludes an exclusive one.
TEST(RuntimePort, OwnedCacheLocksFollowTheSystem) {
  SCOPED_TRACE(System);
  std::string Dir = makeScratch("runtime-port-locks");
  ASSERT_FALSE(Dir.empty());
  std::string File = Dir + "/ledger-v1";
  int A = ::open(File.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int B = ::open(File.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  // Whether B may lock the range exclusively now; the lock is let go.
  auto Free = [&](off_t Start, off_t Length) {
    struct flock L = {};
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    L.l_start = Start;
    L.l_len = Length;
    if (::fcntl(B, F_OFD_SETLK, &L) != 0)
      return false;
    L.l_type = F_UNLCK;
    ::fcntl(B, F_OFD_SETLK, &L);
    return true;
  };
  ASSERT_EQ(ModuleCachePlatform::lockLedger(A, false), 0);
  EXPECT_NE(ModuleCachePlatform::lockLedger(B, false), 0);
  EXPECT_TRUE(Free(0, 0x7FFFFFFF));
  EXPECT_EQ(Free(0x7FFFFFFF, 1), !Want.Windows);
  ASSERT_EQ(ModuleCachePlatform::unlockLedger(A), 0);
  EXPECT_TRUE(Free(0x7FFFFFFF, 1));
  ASSERT_EQ(ModuleCachePlatform::lockLedger(B, false), 0);
  ASSERT_EQ(ModuleCachePlatform::unlockLedger(B), 0);

  ASSERT_EQ(ModuleCachePlatform::lock(A, /*Exclusive=*/true, false), 0);
  EXPECT_NE(ModuleCachePlatform::lock(B, false, false), 0);
  ASSERT_EQ(ModuleCachePlatform::downgrade(A), 0);
  EXPECT_NE(ModuleCachePlatform::lock(B, true, false), 0);
  EXPECT_EQ(ModuleCachePlatform::lock(B, false, false), 0);
  ::close(A);
  ::close(B);
  removeScratch(Dir);
}

// The real name of a file opened through a link is the link's target, asked
// while the file is open or once it is closed, and for a name relative to a
// directory left before it is asked; a name the caller sets is kept.
TEST(RuntimePort, AnOpenedFilesRealNameIsWhatItWasOpenedAs) {
  std::string Dir = makeScratch("runtime-port-real");
  ASSERT_FALSE(Dir.empty());
  ASSERT_EQ(::mkdir((Dir + "/real").c_str(), 0700), 0);
  {
    std::FILE *Out = std::fopen((Dir + "/real/x.h").c_str(), "w");
    ASSERT_NE(Out, nullptr);
    std::fputs("int x;\n", Out);
    std::fclose(Out);
  }
  ASSERT_EQ(::symlink("real", (Dir + "/link").c_str()), 0);
  const std::string Target = Dir + "/real/x.h";
  auto FS = llvm::vfs::getRealFileSystem();
  auto RealName = [](llvm::vfs::File &F) {
    auto Name = F.getName();
    return Name ? *Name : "error: " + Name.getError().message();
  };
  for (bool ClosedFirst : {false, true}) {
    auto F = FS->openFileForRead(Dir + "/link/x.h");
    ASSERT_TRUE(F);
    if (ClosedFirst)
      (*F)->close();
    EXPECT_EQ(RealName(**F), Target) << "closed first: " << ClosedFirst;
  }
  // The forced Windows style joins a relative name to the directory with
  // '\', which this disk does not read.
  if (!Want.Windows) {
    char Before[PATH_MAX];
    ASSERT_NE(::getcwd(Before, sizeof Before), nullptr);
    ASSERT_EQ(::chdir(Dir.c_str()), 0);
    auto F = FS->openFileForRead("link/x.h");
    ASSERT_EQ(::chdir(Before), 0);
    ASSERT_TRUE(F);
    (*F)->close();
    EXPECT_EQ(RealName(**F), Target);
  }
  auto F = llvm::vfs::File::getWithPath(FS->openFileForRead(Dir + "/link/x.h"),
                                        Dir + "/elsewhere.h");
  ASSERT_TRUE(F);
  EXPECT_EQ(RealName(**F), Dir + "/elsewhere.h");
  removeScratch(Dir);
}

} // namespace
} // namespace clangd
} // namespace clang
