//===--- ModuleMemoTests.cpp - Scan manifests and module memos ------------===//

#include "CapturedLog.h"
#include "Feature.h"
#include "ModuleDependencyScanCache.h"
#include "ModuleMemoStore.h"
#include "ModuleRequest.h"
#include "ModuleScanManifest.h"
#include "ModulesBuilderDetail.h"
#include "ScanningProjectModules.h"
#include "TaskPriority.h"
#include "support/Cancellation.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"
#include "gtest/gtest.h"
#include "TestFiles.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace clang {
namespace clangd {
namespace {

// What a scan of Dir/a.cppm asks: its header's status twice, a missing
// header, the source read whole, an existence test and a listing.
std::shared_ptr<ModuleScanManifest> record(llvm::StringRef Dir) {
  auto FS = diskAt(Dir);
  auto M = std::make_shared<ModuleScanManifest>();
  M->WorkingDirectory = Dir.str();
  llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> R(
      new ModuleScanRecordingFS(FS, M));
  (void)R->status("h.h");
  (void)R->status("h.h");
  (void)R->status("missing.h");
  {
    auto F = R->openFileForRead("a.cppm");
    EXPECT_TRUE(bool(F));
    (void)(*F)->status();
    (void)(*F)->getBuffer("a.cppm");
    (*F)->close();
    (*F)->close();
  }
  (void)R->exists("later.h");
  std::error_code EC;
  for (auto It = R->dir_begin(Dir, EC); !EC && It != llvm::vfs::directory_iterator();
       It.increment(EC)) {
  }
  return M;
}

TEST(ModuleScanManifest, ReplayHoldsUntilAnObservedFactChanges) {
  struct Case {
    const char *Name;
    std::function<void(llvm::StringRef Dir)> Change;
    bool Holds;
  };
  std::vector<Case> Cases = {
      {"nothing", [](llvm::StringRef) {}, true},
      {"a header's time",
       [](llvm::StringRef D) {
         int FD;
         llvm::sys::fs::openFileForWrite((D + "/h.h").str(), FD,
                                         llvm::sys::fs::CD_OpenExisting,
                                         llvm::sys::fs::OF_Append);
         llvm::sys::fs::setLastAccessAndModificationTime(
             FD, llvm::sys::toTimePoint(1000));
         llvm::sys::fs::closeFile(FD);
       },
       false},
      {"the source's bytes",
       [](llvm::StringRef D) { write((D + "/a.cppm").str(), "export module b;\n"); },
       false},
      {"a header that was missing",
       [](llvm::StringRef D) { write((D + "/missing.h").str(), ""); }, false},
      {"a file tested for existence",
       [](llvm::StringRef D) { write((D + "/later.h").str(), ""); }, false},
  };
  for (const Case &C : Cases) {
    std::string Dir = freshDir("memo-test");
    write(Dir + "/h.h", "int h;\n");
    write(Dir + "/a.cppm", "export module a;\n");
    auto M = record(Dir);
    EXPECT_TRUE(M->Complete) << C.Name;
    EXPECT_EQ(M->OpenFiles, 0u) << C.Name;
    EXPECT_EQ(M->RepeatedFacts, 1u) << C.Name;
    C.Change(Dir);
    EXPECT_EQ(M->matches(*diskAt(Dir)), C.Holds) << C.Name;
    // The main file, checked by its own digest, may be left out.
    if (llvm::StringRef(C.Name) == "the source's bytes")
      EXPECT_TRUE(M->matches(*diskAt(Dir), "a.cppm")) << C.Name;
  }
}

TEST(ModuleScanManifest, WhatCannotBeReplayedIsNeverTrusted) {
  std::string Dir = freshDir("memo-test");
  write(Dir + "/a.cppm", "export module a;\nconst char *d = __DATE__;\n");
  auto FS = diskAt(Dir);
  auto M = std::make_shared<ModuleScanManifest>();
  M->WorkingDirectory = Dir;
  llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> R(
      new ModuleScanRecordingFS(FS, M));
  auto F = R->openFileForRead("a.cppm");
  ASSERT_TRUE(bool(F));
  (void)(*F)->getBuffer("a.cppm");
  EXPECT_FALSE(M->Complete);
  EXPECT_FALSE(M->matches(*diskAt(Dir)));

  auto Moved = std::make_shared<ModuleScanManifest>();
  Moved->WorkingDirectory = Dir;
  llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> R2(
      new ModuleScanRecordingFS(diskAt(Dir), Moved));
  EXPECT_FALSE(R2->setCurrentWorkingDirectory(Dir));
  EXPECT_TRUE(Moved->Complete);
  EXPECT_FALSE(R2->setCurrentWorkingDirectory("/"));
  EXPECT_FALSE(Moved->Complete);
}

TEST(ModuleScanManifest, TheBoundEndsTheRecord) {
  ModuleScanManifest M;
  M.WorkingDirectory = "/";
  for (size_t I = 0; I <= ModuleScanManifest::MaxObservations; ++I) {
    ModuleScanManifest::Observation O;
    O.Path = "/f" + std::to_string(I);
    M.add(O);
  }
  EXPECT_FALSE(M.Complete);
  EXPECT_EQ(M.observations().size(), ModuleScanManifest::MaxObservations);
}

class FixedCDB : public tooling::CompilationDatabase {
public:
  std::vector<tooling::CompileCommand>
  getCompileCommands(llvm::StringRef) const override {
    return {};
  }
};

TEST(ModuleMemos, KeptScansAreCheckedBeforeTheyAreUsed) {
  std::string Dir = freshDir("memo-test");
  write(Dir + "/h.h", "int h;\n");
  write(Dir + "/a.cppm", "export module a;\n");
  std::string File = Dir + "/a.cppm";
  tooling::CompileCommand Cmd(Dir, File, {"clang++-22", "-c", File}, "");
  ModuleScanDigest Main = ModuleScanManifest::fingerprint("export module a;\n");
  ModuleScanResult Result;
  Result.ModuleName = "a";
  Result.RequiredModules = {"std"};

  auto &Cache = getModuleDependencyScanCache();
  auto First = std::make_shared<FixedCDB>();
  std::string Key = Cache.store(First, File, Cmd, Main, wholeEnvironmentDigest(),
                                *record(Dir), Result, *diskAt(Dir));
  ASSERT_EQ(Key.size(), 32u);

  std::string Memos = freshDir("memo-test");
  ModuleMemoVersions Versions;
  ASSERT_TRUE(writeModuleMemos(Memos, Versions));
  EXPECT_FALSE(writeModuleMemos(Memos, Versions)) << "nothing changed";

  auto Buffer = llvm::MemoryBuffer::getFile(memoPath(Memos));
  ASSERT_TRUE(bool(Buffer));
  auto Document = llvm::json::parse((*Buffer)->getBuffer());
  ASSERT_TRUE(bool(Document));
  ASSERT_TRUE(acceptedModuleMemos(*Document));
  ModuleMemoCounts Counts = adoptModuleMemos(*Document->getAsObject());
  EXPECT_GE(Counts.Scans, 1u);
  EXPECT_EQ(Counts.Unreadable, 0u);

  // Another database object does not see the memo, only the kept scan,
  // which is taken once it still holds.
  auto Second = std::make_shared<FixedCDB>();
  auto Hit = Cache.lookup(Second, File, Cmd, Main, *diskAt(Dir));
  ASSERT_TRUE(Hit.has_value());
  EXPECT_EQ(Hit->ModuleName, std::optional<std::string>("a"));
  EXPECT_EQ(Hit->RequiredModules, std::vector<std::string>{"std"});
  EXPECT_EQ(Hit->ScanKey, Key);

  // An edited header invalidates both the memo and any kept copy.
  adoptModuleMemos(*Document->getAsObject());
  write(Dir + "/h.h", "int h2;\n");
  auto Third = std::make_shared<FixedCDB>();
  EXPECT_FALSE(Cache.lookup(Third, File, Cmd, Main, *diskAt(Dir)).has_value());
  EXPECT_FALSE(Cache.lookup(Second, File, Cmd, Main, *diskAt(Dir)).has_value());
}

// Holds the first status question until the test lets it go.
class GatedFS : public llvm::vfs::ProxyFileSystem {
public:
  using ProxyFileSystem::ProxyFileSystem;
  llvm::ErrorOr<llvm::vfs::Status> status(const llvm::Twine &Path) override {
    {
      std::unique_lock<std::mutex> Lock(Mutex);
      if (!Entered) {
        Entered = true;
        Signal.notify_all();
        Signal.wait(Lock, [&] { return Open; });
      }
    }
    return ProxyFileSystem::status(Path);
  }
  void waitEntered() {
    std::unique_lock<std::mutex> Lock(Mutex);
    Signal.wait(Lock, [&] { return Entered; });
  }
  void open() {
    std::lock_guard<std::mutex> Lock(Mutex);
    Open = true;
    Signal.notify_all();
  }

private:
  std::mutex Mutex;
  std::condition_variable Signal;
  bool Entered = false, Open = false;
};

// The memo store writes while clangd runs: a write that falls while a kept
// scan is checked (a standard library's takes tens of milliseconds) keeps it.
TEST(ModuleMemos, AKeptScanBeingCheckedIsStillWritten) {
  std::string Dir = freshDir("memo-test");
  write(Dir + "/h.h", "int h;\n");
  write(Dir + "/a.cppm", "export module a;\n");
  std::string File = Dir + "/a.cppm";
  tooling::CompileCommand Cmd(Dir, File, {"clang++-22", "-c", File}, "");
  ModuleScanDigest Main = ModuleScanManifest::fingerprint("export module a;\n");
  auto &Cache = getModuleDependencyScanCache();
  auto Written = [&] {
    uint64_t Version = 0;
    return llvm::count_if(Cache.snapshot(Version),
                          [&](const auto &K) { return K.File == File; });
  };
  {
    auto Earlier = std::make_shared<FixedCDB>();
    ASSERT_FALSE(Cache.store(Earlier, File, Cmd, Main, wholeEnvironmentDigest(),
                             *record(Dir), ModuleScanResult(), *diskAt(Dir))
                     .empty());
    uint64_t Version = 0;
    std::vector<ModuleDependencyScanCache::KeptScan> Scans;
    for (auto &K : Cache.snapshot(Version))
      if (K.File == File)
        Scans.push_back(std::move(K));
    ASSERT_EQ(Scans.size(), 1u);
    Cache.adoptKept(std::move(Scans));
  }
  // The earlier session's database is gone: the lookup below walks past its
  // memo and drops it, so only the kept scan stands for the file.
  auto Next = std::make_shared<FixedCDB>();
  llvm::IntrusiveRefCntPtr<GatedFS> Gate(new GatedFS(diskAt(Dir)));
  std::optional<ModuleScanResult> Hit;
  std::thread Looking([&] { Hit = Cache.lookup(Next, File, Cmd, Main, *Gate); });
  Gate->waitEntered();
  EXPECT_EQ(Written(), 1) << "written while it is checked";
  Gate->open();
  Looking.join();
  EXPECT_TRUE(Hit.has_value());
  EXPECT_EQ(Written(), 1) << "written as a memo now";
}

TEST(ModuleMemos, AFailureKeptFromAnEarlierSessionIsScannedAgain) {
  std::string Dir = freshDir("memo-test");
  write(Dir + "/h.h", "int h;\n");
  // What record() reads, beside the unit whose scan failed.
  write(Dir + "/a.cppm", "export module a;\n");
  write(Dir + "/b.cppm", "export module b;\n");
  std::string File = Dir + "/b.cppm";
  tooling::CompileCommand Cmd(Dir, File, {"clang++-22", "-c", File}, "");
  ModuleScanDigest Main = ModuleScanManifest::fingerprint("export module b;\n");
  ModuleScanResult Failed;
  Failed.Failure = "error: something went wrong once";

  auto &Cache = getModuleDependencyScanCache();
  auto First = std::make_shared<FixedCDB>();
  ASSERT_EQ(Cache.store(First, File, Cmd, Main, wholeEnvironmentDigest(),
                        *record(Dir), Failed, *diskAt(Dir))
                .size(),
            32u);
  // Within the session the failure holds while its inputs do.
  auto Same = Cache.lookup(First, File, Cmd, Main, *diskAt(Dir));
  ASSERT_TRUE(Same.has_value());
  EXPECT_TRUE(Same->Failure.has_value());

  std::string Memos = freshDir("memo-test");
  ModuleMemoVersions Versions;
  ASSERT_TRUE(writeModuleMemos(Memos, Versions));
  auto Buffer = llvm::MemoryBuffer::getFile(memoPath(Memos));
  ASSERT_TRUE(bool(Buffer));
  auto Document = llvm::json::parse((*Buffer)->getBuffer());
  ASSERT_TRUE(bool(Document));
  // The failure is in the file as it is found on disk...
  const llvm::json::Array *Kept = Document->getAsObject()->getArray("scans");
  ASSERT_NE(Kept, nullptr);
  EXPECT_TRUE(llvm::any_of(*Kept, [](const llvm::json::Value &V) {
    const llvm::json::Object *O = V.getAsObject();
    return O && O->getString("failure").has_value();
  }));
  adoptModuleMemos(*Document->getAsObject());

  // ...and the next session scans the file again instead of refusing it.
  auto Next = std::make_shared<FixedCDB>();
  EXPECT_FALSE(Cache.lookup(Next, File, Cmd, Main, *diskAt(Dir)).has_value());
}

// Threads that miss together store one scan many times; the copies must
// not push other files' memos out.
TEST(ModuleMemos, StoringOneScanAgainReplacesIt) {
  std::string Dir = freshDir("memo-test");
  write(Dir + "/a.cppm", "export module a;\n");
  write(Dir + "/b.cppm", "export module b;\n");
  auto Database = std::make_shared<FixedCDB>();
  auto &Cache = getModuleDependencyScanCache();
  auto Store = [&](llvm::StringRef Name) {
    std::string File = (Dir + "/" + Name + ".cppm").str();
    tooling::CompileCommand Cmd(Dir, File, {"clang++-22", "-c", File}, "");
    ModuleScanResult Result;
    Result.ModuleName = Name.str();
    return Cache.store(Database, File, Cmd,
                       ModuleScanManifest::fingerprint(("export module " + Name + ";\n").str()),
                       wholeEnvironmentDigest(), *record(Dir), Result, *diskAt(Dir));
  };
  ASSERT_FALSE(Store("a").empty());
  for (int I = 0; I < 300; ++I)
    ASSERT_FALSE(Store("b").empty());
  std::string File = Dir + "/a.cppm";
  tooling::CompileCommand Cmd(Dir, File, {"clang++-22", "-c", File}, "");
  auto Hit = Cache.lookup(Database, File, Cmd,
                          ModuleScanManifest::fingerprint("export module a;\n"), *diskAt(Dir));
  ASSERT_TRUE(Hit.has_value());
  EXPECT_EQ(Hit->ModuleName, std::optional<std::string>("a"));
}

// A first start asks for the scans of every unit of the database again
// and again: the memos of a database of 600 units (a project of 128 small
// modules has 517 with its importer units) stay together.
TEST(ModuleMemos, EveryUnitOfALargeDatabaseKeepsItsMemo) {
  std::string Dir = freshDir("memo-test");
  auto Database = std::make_shared<FixedCDB>();
  auto &Cache = getModuleDependencyScanCache();
  auto Unit = [&](int I) {
    std::string Name = "u" + std::to_string(I);
    std::string File = Dir + "/units/" + Name + ".cppm";
    return std::tuple(Name, File,
                      tooling::CompileCommand(Dir, File, {"clang++-22", "-c", File}, ""),
                      "export module " + Name + ";\n");
  };
  const int Units = 600;
  // What every scan is taken to have read.
  write(Dir + "/a.cppm", "export module a;\n");
  for (int I = 0; I < Units; ++I) {
    auto [Name, File, Cmd, Text] = Unit(I);
    ModuleScanResult Result;
    Result.ModuleName = Name;
    ASSERT_FALSE(Cache.store(Database, File, Cmd, ModuleScanManifest::fingerprint(Text),
                             wholeEnvironmentDigest(), *record(Dir), Result, *diskAt(Dir))
                     .empty())
        << Name;
  }
  for (int I = 0; I < Units; ++I) {
    auto [Name, File, Cmd, Text] = Unit(I);
    auto Hit = Cache.lookup(Database, File, Cmd, ModuleScanManifest::fingerprint(Text), *diskAt(Dir));
    ASSERT_TRUE(Hit.has_value()) << Name;
    EXPECT_EQ(Hit->ModuleName, std::optional<std::string>(Name));
  }
}

class FilesCDB : public tooling::CompilationDatabase {
public:
  explicit FilesCDB(std::vector<std::string> Files) : Files(std::move(Files)) {}
  std::vector<tooling::CompileCommand>
  getCompileCommands(llvm::StringRef Path) const override {
    if (!llvm::is_contained(Files, Path))
      return {};
    return {tooling::CompileCommand(llvm::sys::path::parent_path(Path), Path,
                                    {"clang++-22", "-std=c++20", "-c", Path.str()},
                                    "")};
  }
  std::vector<std::string> getAllFiles() const override { return Files; }
  std::vector<std::string> Files;
};

TEST(ModuleMemos, ProjectAnswersCommandsFromTheDatabase) {
  std::string Dir = freshDir("memo-test");
  std::vector<std::string> Files = {Dir + "/m1.cppm", Dir + "/m2.cppm",
                                    Dir + "/one.cppm", Dir + "/x.cpp"};
  write(Files[0], "export module m;\n");
  write(Files[1], "export module m;\n");
  write(Files[2], "export module one;\n");
  write(Files[3], "import one;\n");
  auto CDB = std::make_shared<FilesCDB>(Files);
  RealThreadsafeFS Real;
  auto Modules = scanningProjectModules(CDB, Real);
  // Modules are placed by name alone, whoever asks: no scan is spent on
  // counting their providers.
  EXPECT_EQ(Modules->getModuleNameState("m"),
            ProjectModules::ModuleNameState::Unknown);
  EXPECT_EQ(Modules->getSourceForModuleName("one", Files[3]), Files[2]);
  auto Cmd = Modules->getCompileCommand(Files[3]);
  ASSERT_TRUE(Cmd.has_value());
  EXPECT_EQ(Cmd->CommandLine, CDB->getCompileCommands(Files[3])[0].CommandLine);
  EXPECT_FALSE(Modules->getCompileCommand(Dir + "/elsewhere.cpp").has_value());
  // A memoized scan of a file that declares no module verifies its inputs;
  // a textual preamble cannot stand for one that imports modules.
  auto Inputs = Modules->getVerifiedInputs(Files[3], false);
  ASSERT_TRUE(Inputs.has_value());
  EXPECT_EQ(Inputs->Database.get(), CDB.get());
  EXPECT_EQ(Inputs->ScanKey.size(), 32u);
  EXPECT_FALSE(Modules->getVerifiedInputs(Files[3], true).has_value());
  EXPECT_FALSE(Modules->getVerifiedInputs(Files[2], false).has_value());

  // A draft that declares the module elsewhere changes what the project sees.
  RequestModuleFS Request(Real, Files[3], "export module m;\n");
  Modules->setFileSystem(Request);
  EXPECT_EQ(Modules->getRequiredModules(Files[3]), std::vector<std::string>{});
  EXPECT_EQ(Modules->getModuleNameForSource(Files[3]), "m");
}

// A project's files are scanned side by side, yet a module two files declare
// is the one of the file the database lists first, however long its scan.
TEST(ModuleMemos, TheFirstDeclaringFileWinsAmongParallelScans) {
  std::string Dir = freshDir("memo-test");
  std::string Big;
  for (int I = 0; I < 100000; ++I)
    Big += "#define NAME_" + std::to_string(I) + " " + std::to_string(I) + "\n";
  write(Dir + "/big.h", Big);
  std::vector<std::string> Files = {Dir + "/first.cppm"};
  write(Files[0], "module;\n#include \"big.h\"\nexport module dup;\n");
  for (int I = 0; I < 30; ++I) {
    Files.push_back(Dir + "/u" + std::to_string(I) + ".cppm");
    write(Files.back(), "export module u" + std::to_string(I) + ";\n");
  }
  Files.push_back(Dir + "/last.cppm");
  write(Files.back(), "export module dup;\n");
  auto CDB = std::make_shared<FilesCDB>(Files);
  RealThreadsafeFS Real;
  auto Modules = scanningProjectModules(CDB, Real);
  EXPECT_EQ(Modules->getSourceForModuleName("dup", Files[1]), Files[0]);
  for (int I = 0; I < 30; ++I)
    EXPECT_EQ(Modules->getSourceForModuleName("u" + std::to_string(I), Files[0]),
              Files[I + 1]);
}

TEST(ModuleMemos, ScansOfADraftAreNeverTheDisks) {
  std::string Dir = freshDir("memo-test");
  std::string File = Dir + "/x.cpp";
  write(File, "import disk;\n");
  auto CDB = std::make_shared<FilesCDB>(std::vector<std::string>{File});
  RealThreadsafeFS Real;
  auto &Cache = getModuleDependencyScanCache();
  auto Required = [&](std::optional<std::string> Draft) {
    auto Modules = scanningProjectModules(CDB, Real);
    std::optional<RequestModuleFS> Request;
    if (Draft) {
      Request.emplace(Real, File, *Draft);
      Modules->setFileSystem(*Request);
    }
    return Modules->getRequiredModules(File);
  };
  using Names = std::vector<std::string>;

  EXPECT_EQ(Required(std::nullopt), Names{"disk"});
  uint64_t Stored = Cache.stores();
  // An editor's text that is the disk's is scanned as the disk's.
  EXPECT_EQ(Required("import disk;\n"), Names{"disk"});
  EXPECT_EQ(Cache.stores(), Stored);
  EXPECT_EQ(Required("import draft;\n"), Names{"draft"});
  EXPECT_EQ(Cache.stores(), Stored + 1) << "the draft scanned once";
  EXPECT_EQ(Required(std::nullopt), Names{"disk"});
  EXPECT_EQ(Required("import draft;\n"), Names{"draft"});
  EXPECT_EQ(Cache.stores(), Stored + 1) << "both memos replayed";
  // An empty module preamble declares and imports nothing, unscanned.
  EXPECT_EQ(Required(""), Names{});
  EXPECT_EQ(Cache.stores(), Stored + 1);

  uint64_t Version = 0;
  auto Kept = Cache.snapshot(Version);
  EXPECT_EQ(llvm::count_if(Kept, [&](const ModuleDependencyScanCache::KeptScan &K) {
              return K.File == File;
            }),
            1) << "only the disk's scan is kept between sessions";
}

// Runs Body on a thread of its own, as another worker's scan would.
template <typename T> T onAnotherThread(llvm::function_ref<T()> Body) {
  T Out;
  std::thread([&] { Out = Body(); }).join();
  return Out;
}

TEST(ModuleScanFlights, OneFlightPerInputAndNoneForItsOwnThread) {
  auto &Cache = getModuleDependencyScanCache();
  using Flight = ModuleDependencyScanCache::PublicationFlight;
  auto Database = std::make_shared<FixedCDB>();
  std::string File = "/w/a.cppm";
  tooling::CompileCommand Cmd("/w", File, {"clang++-22", "-c", File}, "");
  ModuleScanDigest Main = ModuleScanManifest::fingerprint("export module a;\n");
  ModuleScanDigest Env = wholeEnvironmentDigest();
  size_t Active = Cache.activeFlights();
  uint64_t Bytes = Cache.flightBytes();

  Flight Owner = Cache.acquireFlight(Database, File, Cmd, Main, Env);
  ASSERT_TRUE(Owner.owned());
  EXPECT_EQ(Cache.activeFlights(), Active + 1);
  EXPECT_GT(Cache.flightBytes(), Bytes);
  // The scan's own thread reaching its input again gets nothing to wait on.
  Flight Again = Cache.acquireFlight(Database, File, Cmd, Main, Env);
  EXPECT_FALSE(Again.owned() || Again.joined());
  EXPECT_FALSE(Again.wait(std::chrono::minutes(1)));

  // Any other part of the question is another input, with a flight of its own.
  tooling::CompileCommand Other = Cmd;
  Other.CommandLine.push_back("-DX");
  struct Case {
    const char *What;
    std::shared_ptr<FixedCDB> DB;
    std::string File;
    tooling::CompileCommand Command;
    ModuleScanDigest Main, Env;
    bool Draft;
  } Cases[] = {
      {"same", Database, File, Cmd, Main, Env, false},
      {"database", std::make_shared<FixedCDB>(), File, Cmd, Main, Env, false},
      {"file", Database, "/w/b.cppm", Cmd, Main, Env, false},
      {"command", Database, File, Other, Main, Env, false},
      {"contents", Database, File, Cmd, ModuleScanManifest::fingerprint("x"), Env, false},
      {"environment", Database, File, Cmd, Main, ModuleScanManifest::fingerprint("y"), false},
      {"draft", Database, File, Cmd, Main, Env, true},
  };
  for (const Case &C : Cases) {
    bool Same = llvm::StringRef(C.What) == "same";
    auto [Owned, Joined] = onAnotherThread<std::pair<bool, bool>>([&] {
      Flight F = Cache.acquireFlight(C.DB, C.File, C.Command, C.Main, C.Env, C.Draft);
      return std::make_pair(F.owned(), F.joined());
    });
    EXPECT_EQ(Owned, !Same) << C.What;
    EXPECT_EQ(Joined, Same) << C.What;
    EXPECT_EQ(Cache.activeFlights(), Active + 1) << C.What << ": dropped, it is gone";
  }

  // A joined flight ends at publication, at its limit or at cancellation.
  Flight Joined = onAnotherThread<Flight>(
      [&] { return Cache.acquireFlight(Database, File, Cmd, Main, Env); });
  ASSERT_TRUE(Joined.joined());
  EXPECT_FALSE(Joined.wait(std::chrono::milliseconds(0)));
  {
    auto Task = cancelableTask();
    WithContext Cancellable(std::move(Task.first));
    Task.second();
    EXPECT_FALSE(Joined.wait(std::chrono::minutes(1)));
    EXPECT_FALSE(Cache.acquireFlight(Database, "/w/c.cppm", Cmd, Main, Env).owned())
        << "a cancelled request takes no flight";
  }
  Owner.finish();
  EXPECT_FALSE(Owner.owned());
  EXPECT_TRUE(Joined.wait(std::chrono::minutes(1)));
  EXPECT_EQ(Cache.activeFlights(), Active);
  // A published flight is not found again: the next scan runs its own.
  EXPECT_TRUE(Cache.acquireFlight(Database, File, Cmd, Main, Env).owned());
  // The charge goes with the last scan holding the flight.
  Owner = Flight();
  EXPECT_GT(Cache.flightBytes(), Bytes);
  Joined = Flight();
  EXPECT_EQ(Cache.flightBytes(), Bytes);
}

TEST(ModuleScanFlights, TheBudgetBoundsFlights) {
  auto &Cache = getModuleDependencyScanCache();
  auto Database = std::make_shared<FixedCDB>();
  ModuleScanDigest Main{}, Env = wholeEnvironmentDigest();
  auto Acquire = [&](std::string File, size_t ArgumentBytes = 0) {
    tooling::CompileCommand Cmd("/w", File, {"clang++-22", "-c", File}, "");
    if (ArgumentBytes)
      Cmd.CommandLine.push_back("-D" + std::string(ArgumentBytes, 'x'));
    return Cache.acquireFlight(Database, File, Cmd, Main, Env);
  };
  // The estimate, 416 + 48 per argument + 2 * (length + 32) for the file,
  // the command's four strings and every argument, is 1,264 + 2 * N with a
  // "-D" argument of N more bytes: 65,536 at N = 32,136.
  EXPECT_TRUE(Acquire("/w/0.cpp", 32136).owned());
  EXPECT_FALSE(Acquire("/w/0.cpp", 32137).owned());

  std::vector<ModuleDependencyScanCache::PublicationFlight> Held;
  for (size_t I = Cache.activeFlights(); I < ModuleDependencyScanCache::MaxFlights; ++I) {
    Held.push_back(Acquire("/w/" + std::to_string(100 + I) + ".cpp"));
    ASSERT_TRUE(Held.back().owned()) << I;
  }
  EXPECT_FALSE(Acquire("/w/next.cpp").owned()) << "64 flights at most";
  Held.pop_back();
  EXPECT_TRUE(Acquire("/w/next.cpp").owned());
}

// A waiter waits a flight out unless its owner runs at a lower priority, as
// a background index thread does: such a scan may be starved, so the waiter
// runs a flight of its own, which the scans at its priority wait out rather
// than each scanning the input once more.
TEST(ModuleScanFlights, AWaiterWaitsOutAnOwnerNotBelowItsPriority) {
  auto &Cache = getModuleDependencyScanCache();
  using Flight = ModuleDependencyScanCache::PublicationFlight;
  std::optional<int> Current = currentThreadNice();
  if (!Current || *Current > 14)
    GTEST_SKIP() << "no room to lower a thread's priority";
  int Base = *Current;
  auto Database = std::make_shared<FixedCDB>();
  tooling::CompileCommand Cmd("/w", "/w/p.cppm", {"clang++-22", "-c", "/w/p.cppm"}, "");
  ModuleScanDigest Main = ModuleScanManifest::fingerprint("export module p;\n");
  ModuleScanDigest Env = wholeEnvironmentDigest();
  auto At = [&](int Offset) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), Base + Offset) == 0;
  };
  // A thread at Offset that takes the input's flight and keeps it, and
  // lives, until it is let go: a thread that ended may lend its id to the
  // next one, which would own the flight.
  struct Holder {
    std::promise<bool> Owned;
    std::promise<void> Go;
    std::thread Thread;
    void let() {
      Go.set_value();
      Thread.join();
    }
  };
  auto Hold = [&](Holder &H, int Offset) {
    H.Thread = std::thread([&, Offset] {
      bool Lowered = At(Offset);
      Flight F = Cache.acquireFlight(Database, Cmd.Filename, Cmd, Main, Env);
      H.Owned.set_value(Lowered && F.owned());
      H.Go.get_future().wait();
    });
    return H.Owned.get_future().get();
  };
  // What a scan at Offset asking now waits: none when it gets no joined
  // flight.
  auto Asks = [&](int Offset) {
    return onAnotherThread<std::optional<std::chrono::milliseconds>>(
        [&]() -> std::optional<std::chrono::milliseconds> {
          if (!At(Offset))
            return std::nullopt;
          Flight F = Cache.acquireFlight(Database, Cmd.Filename, Cmd, Main, Env);
          if (!F.joined())
            return std::nullopt;
          return Cache.flightWaitFor(F);
        });
  };
  struct Case {
    const char *What;
    int OwnerOffset, WaiterOffset;
    bool WaitsItOut;
  } Cases[] = {
      {"owner at the waiter's priority", 0, 0, true},
      {"owner below the waiter's", 5, 0, false},
      {"owner above the waiter's", 0, 5, true},
  };
  for (const Case &C : Cases) {
    Holder Owner;
    ASSERT_TRUE(Hold(Owner, C.OwnerOffset)) << C.What;
    if (C.WaitsItOut) {
      auto Wait = Asks(C.WaiterOffset);
      ASSERT_TRUE(Wait) << C.What;
      EXPECT_GE(*Wait, std::chrono::seconds(30)) << C.What;
    } else {
      Holder Waiter;
      EXPECT_TRUE(Hold(Waiter, C.WaiterOffset)) << C.What << ": the waiter runs its own";
      auto Peer = Asks(C.WaiterOffset);
      ASSERT_TRUE(Peer) << C.What;
      EXPECT_GE(*Peer, std::chrono::seconds(30)) << C.What << ": a peer waits the waiter's out";
      Waiter.let();
    }
    Owner.let();
  }
}

// Two threads asking for one file's scan share one scan: the second waits
// for the first one's memo instead of preprocessing the file again.
TEST(ModuleScanFlights, AScanWaitsForTheSameInputsFlight) {
  std::string Dir = freshDir("memo-test");
  write(Dir + "/h.h", "int h;\n");
  write(Dir + "/a.cppm", "export module a;\n");
  std::string File = Dir + "/x.cpp";
  write(File, "import disk;\n");
  auto CDB = std::make_shared<FilesCDB>(std::vector<std::string>{File});
  tooling::CompileCommand Cmd = CDB->getCompileCommands(File).front();
  ModuleScanDigest Main = ModuleScanManifest::fingerprint("import disk;\n");
  RealThreadsafeFS Real;
  auto &Cache = getModuleDependencyScanCache();
  Cache.setFlightWait(std::chrono::minutes(1));
  llvm::scope_exit Restore(
      [&] { Cache.setFlightWait(std::chrono::milliseconds(150)); });
  using Names = std::vector<std::string>;
  const std::string Waiting = "Module dependency scan publication wait: " + File;
  const std::string Miss = "Module dependency scan memo miss: " + File;

  struct Case {
    const char *What;
    bool Stores, Cancels;
    Names Expected;
    size_t Misses;
  } Cases[] = {
      // The waiter replays what the flight stored, which here is not what a
      // scan of its own would find.
      {"published with a memo", true, false, {"flown"}, 0},
      // The flight's scan failed or its store was declined: the waiter
      // scans for itself.
      {"published without a memo", false, false, {"disk"}, 1},
      // A cancelled waiter stops waiting and does not scan.
      {"cancelled", false, true, {}, 0},
  };
  for (const Case &C : Cases) {
    CapturedLog Log;
    auto Database = std::make_shared<FilesCDB>(CDB->Files);
    auto Owner = Cache.acquireFlight(Database, File, Cmd, Main,
                                     wholeEnvironmentDigest());
    ASSERT_TRUE(Owner.owned()) << C.What;
    auto Task = cancelableTask();
    Names Found = {"unanswered"};
    std::thread Waiter([&, Ctx = std::move(Task.first)]() mutable {
      WithContext Request(std::move(Ctx));
      Found = scanningProjectModules(Database, Real)->getRequiredModules(File);
    });
    // Whatever fails, the waiter is let go and joined.
    bool Waited = Log.waitFor(Waiting);
    EXPECT_TRUE(Waited) << C.What;
    if (Waited && C.Stores) {
      ModuleScanResult Flown;
      Flown.RequiredModules = {"flown"};
      EXPECT_EQ(Cache.store(Database, File, Cmd, Main, wholeEnvironmentDigest(),
                            *record(Dir), Flown, *diskAt(Dir))
                    .size(),
                32u);
    }
    if (C.Cancels)
      Task.second();
    else
      Owner.finish();
    Waiter.join();
    if (!Waited)
      continue;
    EXPECT_EQ(Found, C.Expected) << C.What;
    EXPECT_EQ(Log.count(Miss), C.Misses) << C.What;
  }
}

TEST(ModuleMemos, RefusedFilesAndUnreadableRecords) {
  auto Parse = [](std::string Text) {
    auto V = llvm::json::parse(Text);
    EXPECT_TRUE(bool(V)) << Text;
    return std::move(*V);
  };
  std::string Engine = llvm::json::Value(versionString()).getAsString()->str();
  std::string Quoted;
  llvm::raw_string_ostream(Quoted) << llvm::json::Value(Engine);
  EXPECT_FALSE(acceptedModuleMemos(Parse(R"({"format":3,"engine":)" + Quoted + "}")));
  EXPECT_FALSE(acceptedModuleMemos(Parse(R"({"format":"2","engine":)" + Quoted + "}")));
  EXPECT_FALSE(acceptedModuleMemos(Parse(R"({"format":2,"engine":"clangd 1"})")));
  EXPECT_TRUE(acceptedModuleMemos(Parse(R"({"format":2.0,"engine":)" + Quoted + "}")));

  auto Doc = Parse(R"({"verdicts":[
      {"key":"k1","bmi":["10",5,"1","2"],"inputs":[["/a",["3",4,"1","7"],""]],"packages":[]},
      {"key":"k2","bmi":["10",5,"1","2"],"inputs":[],"packages":[]},
      {"key":"k3","bmi":["10",5,"1","2"],"inputs":[["/a",["3",4,"1","7"],""]]},
      {"key":"k4","bmi":["1000000000000000F",5,"1","2"],"inputs":[["/a",["3",4,"1","7"],""]],"packages":[]}
    ],"scans":[{"file":"/x"}, 7]})");
  ModuleMemoCounts Counts = adoptModuleMemos(*Doc.getAsObject());
  EXPECT_EQ(Counts.Verdicts, 1u);
  EXPECT_EQ(Counts.Scans, 0u);
  EXPECT_EQ(Counts.Unreadable, 5u);
  uint64_t Changes = 0;
  auto Verdicts = getModuleValidationCache().snapshot(Changes);
  EXPECT_TRUE(llvm::any_of(Verdicts, [](const ModuleValidationCache::Verdict &V) {
    return V.first == "k1" && V.second->Module.Size == 16 &&
           V.second->Inputs.size() == 1 && V.second->Inputs[0].Identity.Inode == 7;
  }));
}

// The memo file's own reader must read every text as llvm::json::parse does,
// and refuse what it refuses.
TEST(ModuleMemos, DocumentsReadAsJSONReadsThem) {
  const char *Texts[] = {
      R"({"format":2,"scans":[{"observations":[[0,"/p/a.h",null,["n","1",5,
          "A",1,2,8,420,false],"",true,-1]]},[],{}],"verdicts":[]})",
      R"([1,-2,9223372036854775807,-9223372036854775808,18446744073709551615,
          18446744073709551616,1.5,-0.25e2,1E3,0,true,false,null])",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u20ac\ud83d\ude00","\ud800x","\udc00",
          "\ud800\u0041","caf\u00C9","é€😀"])",
      " \t\r\n{\"a\":1,\"a\":[2],\"b\":{}} \n",
      "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]",
      "", "[", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1 2]", "nul", "truex",
      "\"a", "\"\\x\"", "\"\\u12g4\"", "\"tab\there\"", "[01x]", "-", "{1:2}",
      "[1]]", "\"\xff\"",
  };
  for (llvm::StringRef Text : Texts) {
    SCOPED_TRACE(Text.str());
    auto Expected = llvm::json::parse(Text);
    std::optional<llvm::json::Value> Read = readModuleMemoDocument(Text);
    if (!Expected) {
      llvm::consumeError(Expected.takeError());
      EXPECT_FALSE(Read.has_value());
      continue;
    }
    ASSERT_TRUE(Read.has_value());
    EXPECT_EQ(*Read, *Expected);
  }
  // Deeper than any memo document: refused rather than read by recursion
  // without end.
  EXPECT_FALSE(readModuleMemoDocument(std::string(100000, '[')));
}

} // namespace
} // namespace clangd
} // namespace clang
