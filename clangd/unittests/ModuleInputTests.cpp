//===--- ModuleInputTests.cpp - Module inputs, response files, GCC commands ===//

#include "CompileCommands.h"
#include "GNUModuleCommands.h"
#include "ModuleInputSources.h"
#include "ModuleScanManifest.h"
#include "ResponseFileSnapshot.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Process.h"
#include "llvm/Support/raw_ostream.h"
#include "gtest/gtest.h"
#include "TestFiles.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace clang {
namespace clangd {
namespace {

// Sets a file's modification time to whole seconds plus Nanos.
void touchAt(llvm::StringRef Path, time_t Seconds, long Nanos) {
  // Access and modification time get the same value. utimensat takes nanoseconds from 0 to
  // 999,999,999 here, so callers that start from one large count split it with / and % first.
  struct timespec Times[2] = {{Seconds, Nanos}, {Seconds, Nanos}};
  // A failed ASSERT in a void helper leaves the helper alone; the calling test runs on and fails
  // later at its own checks.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.str().c_str(), Times, 0), 0);
}

// Output and Heuristic stay at their defaults, so what a test observes follows from the folder,
// the file and the arguments it passes.
tooling::CompileCommand command(llvm::StringRef Dir, llvm::StringRef File,
                                std::vector<std::string> Args) {
  tooling::CompileCommand C;
  C.Directory = Dir.str();
  C.Filename = File.str();
  C.CommandLine = std::move(Args);
  return C;
}

// For "a/./b/../c" against "/w", the dot goes, b is cancelled by the "..", and "/w/a/c" is left. A
// ".." above the root is dropped, a trailing slash is cut except for "/" itself, and with an empty
// base a relative path stays relative.
TEST(ModuleInputSources, Normalized) {
  struct Case {
    const char *Path, *Base, *Expected;
  } Cases[] = {
      {"a/./b/../c", "/w", "/w/a/c"},
      {"/x/y/", "", "/x/y"},
      {"/", "", "/"},
      {"rel/x", "", "rel/x"},
      {"/a/../../b", "", "/b"},
      {"../up", "/w/v", "/w/up"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(ModuleInputSources::normalized(C.Path, C.Base), C.Expected)
        << C.Path << " against " << C.Base;
}

TEST(ModuleInputSources, ClassifiesByTheFirstListThatHoldsThePath) {
  ModuleInputSources S;
  // Roots are written with a closing slash, the form forCommand also produces, so that a root ends
  // at a whole path component.
  S.Managed = {"/pkgs/"};
  S.System = {"/pkgs/fmt/", "/usr/include/"};
  S.User = {"/proj/"};
  S.Toolchain = {"/proj/tc/", "/opt/llvm/"};
  using C = ModuleInputSources::Class;
  std::string Package;
  // The package is the managed root plus the next two components, name and version: "/pkgs/" then
  // "fmt/10.2". The path also lies under the system root "/pkgs/fmt/", which shows that the
  // managed list is asked first.
  EXPECT_EQ(S.classifyNormalized("/pkgs/fmt/10.2/include/fmt/core.h", &Package),
            C::ManagedPackage);
  EXPECT_EQ(Package, "/pkgs/fmt/10.2");
  struct Case {
    const char *Path;
    C Expected;
  } Cases[] = {
      // The managed root decides alone, even over a system root.
      {"/pkgs/fmt/10.2", C::Other},
      {"/pkgs/fmt/README", C::Other},
      {"/usr/include/stdio.h", C::System},
      {"/proj/tc/x.h", C::Other}, // project before toolchain
      {"/opt/llvm/include/c++/v1/vector", C::System},
      {"/elsewhere/x.h", C::Other},
      {"D:/SDK/Windows Kits/10/Include/um/windows.h", C::System},
      {"C:/Program Files/MICROSOFT Visual Studio/2022/x.h", C::System},
  };
  // The second argument is left out here, so a caller that needs the class alone need not supply a
  // string for the package.
  for (const Case &T : Cases)
    EXPECT_EQ(S.classifyNormalized(T.Path), T.Expected) << T.Path;

  // A store given as / or as a relative path matches nothing.
  ModuleInputSources Odd;
  // "/" normalizes to itself, so the added slash makes "//". "pkgs/" loses its slash and gets it
  // back as "pkgs/", which begins no absolute path.
  Odd.Managed = {ModuleInputSources::normalized("/", "") + "/",
                 ModuleInputSources::normalized("pkgs/", "") + "/"};
  EXPECT_EQ(Odd.Managed[0], "//");
  // The path has enough components to pass for package "a" at version "b" if "/" were taken as a
  // root, so the answer Other depends on the "//" form.
  EXPECT_EQ(Odd.classifyNormalized("/a/b/c/d.h"), C::Other);
  EXPECT_EQ(Odd.classifyNormalized("/pkgs/a/1/x.h"), C::Other);
}

TEST(ModuleInputSources, RootsOfACommand) {
  ::unsetenv("INCLUDE");
  ::setenv("EXTERNAL_INCLUDE", " /sdk/inc ;;\t/x; /vendor/lib/include\r", 1);
  // Both variables must be set up before this call. The list is split at semicolons, blanks are
  // trimmed and empty entries skipped; /x is dropped from it. "-isystem/usr" yields no root
  // either, "-isystem-after" is read as -isystem with the folder "-after", "/Include/a.cpp" as /I
  // with "nclude/a.cpp", and the last "-I", which has no value, adds nothing.
  auto S = ModuleInputSources::forCommand(command(
      "/proj", "/proj/src/a.cpp",
      {"/opt/llvm/bin/clang++", "-I", "inc", "--sysroot=/opt/sr", "-isystem/usr",
       "-isystem-after", "/Include/a.cpp", "-iquote", "q", "-I"}));
  ::unsetenv("EXTERNAL_INCLUDE");
  // /proj itself lies one level below the root and is too wide a root.
  EXPECT_EQ(S.User, (std::vector<std::string>{"/proj/src/", "/proj/inc/",
                                              "/proj/nclude/a.cpp/", "/proj/q/"}));
  // Order matters in this comparison: entries from the environment come before those from the
  // command, and relative folders are resolved against the command's directory.
  EXPECT_EQ(S.System, (std::vector<std::string>{"/sdk/inc/", "/vendor/lib/include/",
                                                "/opt/sr/", "/proj/-after/"}));
  // The toolchain root is the folder above the compiler's bin folder: "/opt/llvm/bin/clang++"
  // gives "/opt/llvm/".
  EXPECT_EQ(S.Toolchain, (std::vector<std::string>{"/opt/llvm/"}));

  // No toolchain root when the project lies inside the compiler's tree, or
  // for a compiler given by name.
  EXPECT_TRUE(ModuleInputSources::forCommand(
                  command("/opt/llvm/work", "a.cpp", {"/opt/llvm/bin/clang++"}))
                  .Toolchain.empty());
  EXPECT_TRUE(ModuleInputSources::forCommand(
                  command("/proj", "a.cpp", {"clang++"}))
                  .Toolchain.empty());
}

TEST(ModuleInputSources, PackageIdentityFollowsTheMarkers) {
  std::string Dir = freshDir("package-identity");
  EXPECT_FALSE(ModuleInputSources::packageIdentity(Dir));
  write(Dir + "/.zuvo_ok", "ok");
  write(Dir + "/.zuvo-fixup.json", "{}");
  // A fixed time is set so that the later touch can keep the second and change the nanoseconds
  // alone, 100 to 200.
  touchAt(Dir + "/.zuvo_ok", 1700000000, 100);
  auto First = ModuleInputSources::packageIdentity(Dir);
  ASSERT_TRUE(First);
  // Asking twice with nothing changed must give equal values, otherwise each replay would see a
  // changed package.
  EXPECT_EQ(ModuleInputSources::packageIdentity(Dir), First);

  // Same size, same second, other nanoseconds.
  touchAt(Dir + "/.zuvo_ok", 1700000000, 200);
  auto Touched = ModuleInputSources::packageIdentity(Dir);
  ASSERT_TRUE(Touched);
  EXPECT_NE(Touched, First);

  // The other marker is left as it was, so a different identity here must come from the removed
  // file.
  llvm::sys::fs::remove(Dir + "/.zuvo-fixup.json");
  auto WithoutFixup = ModuleInputSources::packageIdentity(Dir);
  ASSERT_TRUE(WithoutFixup);
  EXPECT_NE(WithoutFixup, Touched);

  // The second kind of marker is in place before the first is removed. The next check thus shows
  // that it gives an identity by itself, and the last one that a folder with no marker left has
  // none.
  write(Dir + "/.drumal-install.json", "{}");
  llvm::sys::fs::remove(Dir + "/.zuvo_ok");
  EXPECT_TRUE(ModuleInputSources::packageIdentity(Dir));
  llvm::sys::fs::remove(Dir + "/.drumal-install.json");
  EXPECT_FALSE(ModuleInputSources::packageIdentity(Dir));
}

TEST(ModuleInputSources, ARecentCheckHoldsUntilAFileChangeIsReported) {
  RecentInputCheck Check;
  // The window and the epoch are shared by the whole process. A test sets the window it needs,
  // puts 0 back at its end, and works with the epoch relative to its present value, since that is
  // not reset.
  ModuleInputSources::recheckMillis() = 0;
  Check.note(ModuleInputSources::inputEpoch().load());
  EXPECT_FALSE(Check.holds()); // no window

  ModuleInputSources::recheckMillis() = 10000;
  EXPECT_TRUE(Check.holds());
  RecentInputCheck Copy = Check; // copies share the state
  ModuleInputSources::inputEpoch().fetch_add(1);
  EXPECT_FALSE(Copy.holds());

  // A change reported while the check ran makes it stale at once.
  uint64_t AtStart = ModuleInputSources::inputEpoch().load();
  ModuleInputSources::inputEpoch().fetch_add(1);
  // The epoch noted is one behind the current one, so the check fails although it was noted well
  // inside the 10-second window.
  Check.note(AtStart);
  EXPECT_FALSE(Check.holds());
  ModuleInputSources::recheckMillis() = 0;
}

// A check is trusted again only with a recheck window, for the same key and
// identity, and while no file change was reported since the check began.
TEST(ModuleInputSources, AKeptCheckHoldsForItsIdentityUntilAFileChangeIsReported) {
  RecentInputChecks Checks;
  // The two identities differ in their first field alone, which must be enough to refuse a kept
  // check.
  FileIdentity A{10, 5, 1, 2}, Grown{11, 5, 1, 2};
  std::atomic<uint64_t> &Epoch = ModuleInputSources::inputEpoch();
  ModuleInputSources::recheckMillis() = 0;
  Checks.note("/i/a.h", A, Epoch.load());
  EXPECT_FALSE(Checks.holds("/i/a.h", A));
  ModuleInputSources::recheckMillis() = 10000;
  // Noted again once the window is open, so the result does not depend on what became of the note
  // made with no window.
  Checks.note("/i/a.h", A, Epoch.load());
  EXPECT_TRUE(Checks.holds("/i/a.h", A));
  EXPECT_FALSE(Checks.holds("/i/a.h", Grown));
  EXPECT_FALSE(Checks.holds("/i/b.h", A));
  // A change reported while a check ran voids what it found, and what
  // earlier checks found.
  uint64_t AtStart = Epoch.load();
  Epoch.fetch_add(1);
  Checks.note("/i/c.h", A, AtStart);
  EXPECT_FALSE(Checks.holds("/i/c.h", A));
  EXPECT_FALSE(Checks.holds("/i/a.h", A));
  // A new identity starts afresh.
  Checks.note("/i/a.h", Grown, Epoch.load());
  EXPECT_TRUE(Checks.holds("/i/a.h", Grown));
  // A's note dates from before the epoch rose, and noting Grown for the same path does not bring
  // it back.
  EXPECT_FALSE(Checks.holds("/i/a.h", A));
  ModuleInputSources::recheckMillis() = 0;
}

// A replay with the command's roots checks a managed package version by its
// markers and a system input once per process.
TEST(ModuleInputSources, ReplaysTakeTheShortcutsTheirSourcesAllow) {
  std::string Dir = freshDir("replay-shortcuts");
  write(Dir + "/pkgs/fmt/10.2/.zuvo_ok", "ok");
  write(Dir + "/pkgs/fmt/10.2/include/fmt/core.h", "int core;");
  write(Dir + "/sys/include/stdio.h", "int io;");
  write(Dir + "/proj/a.cpp", "int a;");
  {
    // The managed roots are process-wide and guarded by this mutex. They must be set before
    // forCommand runs; clearing them afterwards keeps them from other tests, while Sources goes on
    // using what it took.
    std::lock_guard<std::mutex> Lock(ModuleInputSources::rootsMutex());
    ModuleInputSources::managedRoots() = {Dir + "/pkgs/"};
  }
  auto Sources = std::make_shared<const ModuleInputSources>(
      ModuleInputSources::forCommand(command(
          Dir + "/proj", "a.cpp",
          {"clang++", "-isystem", Dir + "/sys/include", "a.cpp"})));
  {
    std::lock_guard<std::mutex> Lock(ModuleInputSources::rootsMutex());
    ModuleInputSources::managedRoots().clear();
  }
  // This kind of file system has a working directory of its own, so setting it below does not move
  // the test process, as it would with getRealFileSystem.
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> FS(
      llvm::vfs::createPhysicalFileSystem().release());
  FS->setCurrentWorkingDirectory(Dir + "/proj");
  auto M = std::make_shared<ModuleScanManifest>();
  M->Sources = Sources;
  M->WorkingDirectory = Dir + "/proj";
  {
    // The recorder lives in this block alone: it writes what is asked into M, and the replays
    // below then go to the plain file system. The three questions cover one managed, one system
    // and one project file.
    llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> R(
        new ModuleScanRecordingFS(FS, M));
    (void)R->status(Dir + "/pkgs/fmt/10.2/include/fmt/core.h");
    (void)R->status(Dir + "/sys/include/stdio.h");
    (void)R->status("a.cpp");
  }
  // One package entry stands for the header asked about, and it holds a value because the marker
  // was there during recording.
  ASSERT_EQ(M->Packages.size(), 1u);
  EXPECT_TRUE(M->Packages.begin()->second.has_value());

  // The counters add up over the whole process, so the test compares differences rather than
  // totals.
  ModuleInputCounters Before = moduleInputCounters();
  EXPECT_TRUE(M->matches(*FS));
  ModuleInputCounters After = moduleInputCounters();
  EXPECT_EQ(After.ByPackage - Before.ByPackage, 1u);
  EXPECT_EQ(After.PackageChecks - Before.PackageChecks, 1u);
  EXPECT_EQ(After.OneByOne - Before.OneByOne, 2u); // stdio.h and a.cpp

  // The package's file changes unseen while its markers stay: trusted. The
  // system header changes: trusted too, it was checked once already.
  write(Dir + "/pkgs/fmt/10.2/include/fmt/core.h", "int core_changed;");
  write(Dir + "/sys/include/stdio.h", "int io_changed;");
  // A new baseline is needed, or the first replay's counts would be included in the difference.
  Before = moduleInputCounters();
  EXPECT_TRUE(M->matches(*FS));
  After = moduleInputCounters();
  EXPECT_EQ(After.SystemAlreadyChecked - Before.SystemAlreadyChecked, 1u);

  // The project's own file is checked one by one, and the package again once
  // its markers change.
  write(Dir + "/proj/a.cpp", "int a_changed;");
  // a.cpp falls under neither shortcut, so its growth from 6 to 14 bytes is noticed and the whole
  // replay fails.
  EXPECT_FALSE(M->matches(*FS));
}

TEST(ResponseFileSnapshot, MatchesWhileTheRecordedFilesAreTheSame) {
  std::string Dir = freshDir("rsp-snapshot");
  write(Dir + "/a.rsp", "-DA=1");
  write(Dir + "/b.rsp", "-DB=1");
  write(Dir + "/stat-only.rsp", "-DS");
  auto Disk = llvm::vfs::getRealFileSystem();

  // recordFor names the source to which the following questions belong: a.rsp, missing.rsp and
  // stat-only.rsp go to a.cpp, b.rsp to b.cpp. Recording ends with seal, so a second state of the
  // disk needs a second snapshot, which is why this is a lambda.
  auto Record = [&] {
    llvm::IntrusiveRefCntPtr<ResponseFileSnapshot> S(new ResponseFileSnapshot(Disk));
    S->recordFor(Dir + "/a.cpp");
    EXPECT_TRUE(bool(S->openFileForRead(Dir + "/a.rsp")));
    EXPECT_FALSE(bool(S->status(Dir + "/missing.rsp")));
    (void)S->status(Dir + "/stat-only.rsp");
    S->recordFor(Dir + "/b.cpp");
    EXPECT_TRUE(bool(S->openFileForRead(Dir + "/b.rsp")));
    S->recordFor("");
    S->seal();
    return S;
  };
  auto S = Record();
  // An empty source name checks the whole record instead of one source's part.
  EXPECT_TRUE(S->matches(*Disk, ""));

  // After sealing only the record answers.
  EXPECT_EQ(S->status(Dir + "/new.rsp").getError(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  // The path is known but its bytes were not recorded, so opening it gives another error than a
  // path that was not asked about.
  EXPECT_EQ(S->openFileForRead(Dir + "/stat-only.rsp").getError(),
            std::make_error_code(std::errc::operation_not_permitted));
  auto Kept = S->openFileForRead(Dir + "/a.rsp");
  ASSERT_TRUE(bool(Kept));
  EXPECT_EQ((*Kept)->getBuffer("x").get()->getBuffer(), "-DA=1");

  // A file only asked about is not read, so its bytes do not count.
  auto Stat = Disk->status(Dir + "/stat-only.rsp");
  write(Dir + "/stat-only.rsp", "-DT");
  // The new text has the old length, and this puts the old time back: whole seconds first, then
  // the remainder of the nanosecond count. Only the bytes differ afterwards.
  touchAt(Dir + "/stat-only.rsp",
          llvm::sys::toTimeT(Stat->getLastModificationTime()),
          long(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Stat->getLastModificationTime().time_since_epoch())
                   .count() %
               1000000000));
  EXPECT_TRUE(S->matches(*Disk, ""));

  // A changed byte at the same size and time fails; only its source's
  // check and the whole check see it.
  auto Before = Disk->status(Dir + "/b.rsp");
  write(Dir + "/b.rsp", "-DB=2");
  auto Nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Before->getLastModificationTime().time_since_epoch())
                   .count();
  touchAt(Dir + "/b.rsp", time_t(Nanos / 1000000000), long(Nanos % 1000000000));
  EXPECT_TRUE(S->matches(*Disk, Dir + "/a.cpp"));
  EXPECT_FALSE(S->matches(*Disk, Dir + "/b.cpp"));
  EXPECT_FALSE(S->matches(*Disk, ""));
  // A source with no record must fail; an empty list of files to compare would otherwise pass as a
  // match.
  EXPECT_FALSE(S->matches(*Disk, Dir + "/unknown.cpp"));
  write(Dir + "/b.rsp", "-DB=1");

  // A file missing when recorded fails once it exists.
  S = Record();
  // The new snapshot matches first, so the failure below can come only from missing.rsp appearing.
  EXPECT_TRUE(S->matches(*Disk, Dir + "/a.cpp"));
  write(Dir + "/missing.rsp", "-DM");
  EXPECT_FALSE(S->matches(*Disk, Dir + "/a.cpp"));
  llvm::sys::fs::remove(Dir + "/missing.rsp");
}

TEST(ResponseFileSnapshot, TwoPathsOfOneFileMustStayOneFile) {
  std::string Dir = freshDir("rsp-identity");
  write(Dir + "/a.rsp", "-DA");
  // A hard link gives one file two names, so both paths report the same file identity when they
  // are recorded.
  ASSERT_FALSE(llvm::sys::fs::create_hard_link(Dir + "/a.rsp", Dir + "/b.rsp"));
  auto Disk = llvm::vfs::getRealFileSystem();
  llvm::IntrusiveRefCntPtr<ResponseFileSnapshot> S(new ResponseFileSnapshot(Disk));
  (void)S->openFileForRead(Dir + "/a.rsp");
  (void)S->openFileForRead(Dir + "/b.rsp");
  S->seal();
  EXPECT_TRUE(S->matches(*Disk, ""));

  // A copy with the same name, bytes, size and time still matches when it
  // replaces the two links together; two files where one was do not.
  auto Status = Disk->status(Dir + "/a.rsp");
  auto Nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Status->getLastModificationTime().time_since_epoch())
                   .count();
  // The link must be removed before writing: writing through it would change the file that a.rsp
  // names as well, and the two would still be one.
  llvm::sys::fs::remove(Dir + "/b.rsp");
  write(Dir + "/b.rsp", "-DA");
  touchAt(Dir + "/b.rsp", time_t(Nanos / 1000000000), long(Nanos % 1000000000));
  // Name, bytes, size and time of b.rsp are as before; what has changed is that the two paths no
  // longer lead to one file.
  EXPECT_FALSE(S->matches(*Disk, ""));
}

TEST(GNUModuleCommands, DriverNames) {
  // The folder, a target prefix ending in a dash, a version of digits and dots, and ".exe" may
  // surround the name.
  for (const char *Name :
       {"gcc", "g++", "gcc-14", "g++-13.2.0", "x86_64-w64-mingw32-gcc",
        "/usr/bin/g++.exe", "/opt/gcc/bin/x86_64-linux-gnu-g++-14"})
    EXPECT_TRUE(isGCCDriverName(Name)) << Name;
  // "xgcc" lacks the dash after its prefix, "g++-" has no version and "gcc-13a" has a letter in
  // it. Upper case is refused, in the name and in the extension.
  for (const char *Name : {"cc", "c++", "clang++", "xgcc", "gcc-ar", "gcc-13a",
                           "g++-", "G++", "g++.EXE"})
    EXPECT_FALSE(isGCCDriverName(Name)) << Name;
}

TEST(GNUModuleCommands, StandardModuleOpening) {
  // Compat selects the module name expected: std.compat is taken when it is true and refused when
  // it is false. Before "module;", a byte order mark, comments and directives may stand, but a
  // declaration inside a conditional may not.
  struct Case {
    std::string Text;
    bool Compat, Expected;
  } Cases[] = {
      {"module;\nexport module std;\n", false, true},
      {"\xEF\xBB\xBF// c\nmodule;\n#include <x>\n#define A\nexport module std;\nx", false, true},
      {"#if 1\n#include <a>\n#endif\nmodule;\n#ifdef X\n#endif\nexport module std;\n", false, true},
      {"module;\nexport module std.compat;\n", true, true},
      {"module;\nexport module std.compat;\n", false, false},
      {"module;\nexport module std;", false, false}, // ends right after
      {"#ifdef X\nint x;\n#endif\nmodule;\nexport module std;\n", false, false},
      {"module;\nexport module other;\n", false, false},
      {"# 1\nmodule;\nexport module std;\n", false, false},
      {std::string(32768, ' ') + "module;\nexport module std;\n", false, false},
      {std::string(10, ' ') + "#endif\nmodule;export module std;\n", false, false},
  };
  // The message shows at most 60 characters because one of the texts is longer than 32 KiB.
  for (const Case &C : Cases)
    EXPECT_EQ(hasGNUStdProducerRole(C.Text, C.Compat), C.Expected) << C.Text.substr(0, 60);
  // Conditionals may nest 64 deep, and 65 is refused. The deeper prefix is 65 * 16 = 1,040 bytes,
  // far less than the 32,768 blanks refused above, so depth decides and not length.
  std::string Deep;
  for (int I = 0; I < 65; ++I)
    Deep += "#ifdef X\n";
  for (int I = 0; I < 65; ++I)
    Deep += "#endif\n";
  EXPECT_FALSE(hasGNUStdProducerRole(Deep + "module;\nexport module std;\n", false));
  std::string Deepest;
  for (int I = 0; I < 64; ++I)
    Deepest += "#ifdef X\n";
  for (int I = 0; I < 64; ++I)
    Deepest += "#endif\n";
  EXPECT_TRUE(hasGNUStdProducerRole(Deepest + "module;\nexport module std;\n", false));
}

TEST(GNUModuleCommands, InstalledStandardModuleProducer) {
  std::string Prefix = freshDir("gnu-prefix");
  // Empty files are enough for the drivers, as the test needs their paths and not a compiler that
  // runs.
  write(Prefix + "/bin/g++-15", "");
  write(Prefix + "/libexec/g++-15", "");
  std::string Std = Prefix + "/include/c++/15/bits/std.cc";
  write(Std, "module;\n#include <bits/stdc++.h>\nexport module std;\nexport "
             "namespace std {}\n");
  write(Prefix + "/include/c++/15-custom/bits/std.cc", "module;\nexport module std;\n");
  auto Disk = llvm::vfs::getRealFileSystem();
  // Every call also checks the rewritten command. Unit follows "--", so an added flag has to go
  // before that separator, or it would be taken for a file name: the last three arguments become
  // flag, "--", Unit.
  auto Producer = [&](std::string Driver, std::vector<std::string> Extra,
                      std::string Unit) {
    std::vector<std::string> Args = {Driver, "-std=c++23", "-fmodules"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Args.push_back("--");
    Args.push_back(Unit);
    auto C = command(Prefix, Unit, Args);
    auto Before = C.CommandLine;
    bool Added = translateGNUStdModuleProducer(C, Unit, *Disk);
    if (Added) {
      EXPECT_EQ(C.CommandLine.size(), Before.size() + 1);
      EXPECT_EQ(C.CommandLine[C.CommandLine.size() - 3], "-fno-implicit-module-maps");
      EXPECT_EQ(C.CommandLine.back(), Unit);
      // A command that already carries the flag is left alone, so translating twice does not add
      // it twice.
      EXPECT_FALSE(translateGNUStdModuleProducer(C, Unit, *Disk)); // once
    } else {
      // A refused command must come back exactly as it went in.
      EXPECT_EQ(C.CommandLine, Before);
    }
    return Added;
  };
  EXPECT_TRUE(Producer(Prefix + "/bin/g++-15", {}, Std));
  EXPECT_TRUE(Producer(Prefix + "/bin/g++-15", {"-x", "c++"}, Std));
  // The same driver name and unit as above; the bin folder is what differs.
  EXPECT_FALSE(Producer(Prefix + "/libexec/g++-15", {}, Std));
  EXPECT_FALSE(Producer(Prefix + "/bin/g++-15", {"-x", "c"}, Std));
  EXPECT_FALSE(Producer(Prefix + "/bin/g++-15", {"-xc"}, Std));
  EXPECT_FALSE(Producer(Prefix + "/bin/g++-15", {"-fmodule-file=a=b.pcm"}, Std));
  EXPECT_FALSE(Producer(Prefix + "/bin/g++-15", {"-fno-modules"}, Std));
  EXPECT_FALSE(Producer(Prefix + "/bin/g++-15", {},
                        Prefix + "/include/c++/15-custom/bits/std.cc"));

  // A file named std.cc whose real path is the compat unit.
  std::string Compat = Prefix + "/include/c++/15/bits/std.compat.cc";
  write(Compat, "module;\nexport module std.compat;\nint x;\n");
  ASSERT_FALSE(llvm::sys::fs::create_link(Compat, Prefix + "/std.cc"));
  // The link's own name says std while the file it leads to is the compat unit, so it is refused.
  // The next check takes the same file under its own name.
  EXPECT_FALSE(Producer(Prefix + "/bin/g++-15", {}, Prefix + "/std.cc"));
  EXPECT_TRUE(Producer(Prefix + "/bin/g++-15", {}, Compat));

  // 131,072 bytes are examined, 131,073 are not.
  std::string Opening = "module;\nexport module std;\n";
  // The opening is 27 bytes, so 131,045 blanks fill the file to the limit. The module declaration
  // stays at the start in both files, which leaves the file's size as the one difference.
  write(Std, Opening + std::string(131072 - Opening.size(), ' '));
  EXPECT_TRUE(Producer(Prefix + "/bin/g++-15", {}, Std));
  write(Std, Opening + std::string(131073 - Opening.size(), ' '));
  EXPECT_FALSE(Producer(Prefix + "/bin/g++-15", {}, Std));
}


TEST(GNUModuleCommands, ModuleMapperCommandsOfAGCCDriver) {
  std::string Dir = freshDir("gnu-mapper");
  write(Dir + "/bin/x86_64-linux-gnu-g++-14", "");
  // "c++" is no GCC driver name by itself, so the mangler has to follow the link to learn which
  // compiler this is.
  ASSERT_FALSE(llvm::sys::fs::create_link(Dir + "/bin/x86_64-linux-gnu-g++-14",
                                          Dir + "/bin/c++"));
  // Returns whether the command was translated, as told by the added flag. Whatever that result,
  // the source must stay last and no mapper argument may remain, since both are checked on each
  // call.
  auto Mangled = [&](std::string Driver, std::vector<std::string> Extra) {
    tooling::CompileCommand C;
    C.Directory = Dir;
    C.Filename = Dir + "/a.cpp";
    C.CommandLine = {Driver, "-std=c++20"};
    C.CommandLine.insert(C.CommandLine.end(), Extra.begin(), Extra.end());
    C.CommandLine.push_back(Dir + "/a.cpp");
    CommandMangler::forTests()(C, C.Filename);
    EXPECT_EQ(C.CommandLine.back(), Dir + "/a.cpp");
    for (llvm::StringRef A : C.CommandLine)
      EXPECT_FALSE(A.starts_with("-fmodule-mapper")) << A.str();
    return llvm::is_contained(C.CommandLine, "-fno-implicit-module-maps");
  };
  std::string GXX = Dir + "/bin/c++";
  EXPECT_TRUE(Mangled(GXX, {"-fmodules", "-fmodule-mapper=map.txt"}));
  // Each refusal changes one thing in the command accepted above: an empty mapper value, no
  // -fmodules, a later -fno-modules, or a prebuilt module path beside the mapper.
  EXPECT_FALSE(Mangled(GXX, {"-fmodules", "-fmodule-mapper="}));
  EXPECT_FALSE(Mangled(GXX, {"-fmodule-mapper=map.txt"}));
  EXPECT_FALSE(Mangled(GXX, {"-fmodules", "-fno-modules", "-fmodule-mapper=m"}));
  EXPECT_FALSE(Mangled(GXX, {"-fmodules", "-fmodule-mapper=m",
                             "-fprebuilt-module-path=pcm"}));
  // A driver that is not GCC's gets no added flag, yet its mapper argument is still removed by the
  // check inside Mangled's loop.
  EXPECT_FALSE(Mangled("clang++", {"-fmodules", "-fmodule-mapper=m"}));
}

} // namespace
} // namespace clangd
} // namespace clang
