//===----------------- ModulesBuilder.cpp ------------------------*- C++-*-===//
//
// Part of the LLVM Project, under the Apache License v2.0 with LLVM Exceptions.
// See https://llvm.org/LICENSE.txt for license information.
// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
//
//===----------------------------------------------------------------------===//
//
// The modules builder keeps the module files it builds under a module cache
// root shared by every clangd of the project, named by the unit, its compile
// command and the module files it was built against, so that the next start
// validates and reuses them instead of building them again. Builds of one unit
// are serialised across threads and processes by a per-source lock; readers
// get private copies guarded by read leases, and a maintenance thread removes
// copies whose readers are gone.
//
// Here is the builder's own orchestration: the plan of a file's modules built
// wave by wave on the shared pool, and for each module the choice between a
// module file held already, the owned cache's generation, the kept file and
// a new build. The module files, the prerequisite sets, validation,
// compilation, the lock, the settings, the tidying of cache roots, the
// questions about drafts and the builds waited for a bounded time are units
// of their own.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilder.h"
#include "Compiler.h"
#include "ModuleBuildCache.h"
#include "ModuleCacheMaintenance.h"
#include "ModuleCachePlatform.h"
#include "ModuleDependencyScanCache.h"
#include "ModuleFileBuild.h"
#include "ModuleFiles.h"
#include "ModuleInputSources.h"
#include "ModulePrerequisites.h"
#include "ModuleRequest.h"
#include "ModuleSourceLock.h"
#include "ModulesBuilderDetail.h"
#include "ModulesBuilderOptions.h"
#include "support/Cancellation.h"
#include "support/Context.h"
#include "support/Logger.h"
#include "support/Path.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/ThreadPool.h"
#include "llvm/Support/Threading.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace clang {
namespace clangd {

namespace {

/// What one prerequisite request reused and built, and the time each took.
struct PrerequisiteTally {
  std::atomic<uint32_t> Reused{0};
  std::atomic<uint32_t> Built{0};
  std::atomic<uint64_t> ReuseCheckMicros{0};
  std::atomic<uint64_t> BuildMicros{0};
};
Key<PrerequisiteTally *> PrerequisiteTallyKey;

/// The names a module interface unit is commonly given: only what opens a
/// cache ahead, never what makes a file a module unit.
constexpr llvm::StringLiteral InterfaceExtensions[] = {
    ".cppm", ".ccm", ".cxxm", ".c++m", ".ixx", ".mpp", ".mxx"};

std::string oneLine(std::string Text) {
  std::replace(Text.begin(), Text.end(), '\n', ' ');
  return Text;
}

/// A failed build of the node, with its unit source's status then: a set
/// holding the failure is not reused once the source changes.
ReusablePrerequisiteModules::FailedModule
failedBuild(const ModuleBuildNode &Node,
            const std::optional<tooling::CompileCommand> &Cmd,
            const ThreadsafeFS &TFS, std::string Reason) {
  ReusablePrerequisiteModules::FailedModule F;
  F.ModuleName = Node.ModuleName;
  llvm::SmallString<256> Source(Node.ModuleUnitFileName);
  if (!llvm::sys::path::is_absolute(Source) && Cmd) {
    Source = Cmd->Directory;
    llvm::sys::path::append(Source, Node.ModuleUnitFileName);
  }
  llvm::sys::path::remove_dots(Source, true);
  F.FailedSource = Source.str().str();
  if (auto Status = TFS.view(std::nullopt)->status(F.FailedSource))
    F.FailedSourceStatus = {
        Status->getSize(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            Status->getLastModificationTime().time_since_epoch())
            .count()};
  F.Reason = std::move(Reason);
  return F;
}

} // namespace

// ---- The background index's requests ----

Key<bool> BackgroundIndexRequestKey;

// ---- The builder ----

class ModulesBuilder::ModulesBuilderImpl {
public:
  ModulesBuilderImpl(const GlobalCompilationDatabase &CDB);
  ~ModulesBuilderImpl();

  const GlobalCompilationDatabase &getCDB() const { return CDB; }
  ModuleSourceCache &getSourceCache() { return SourceCache; }
  const std::atomic<uint64_t> *getCommandGeneration() const {
    return &CommandGeneration;
  }

  llvm::Error getOrBuildModuleFiles(PathRef File,
                                    llvm::ArrayRef<std::string> ModuleNames,
                                    const ThreadsafeFS &TFS,
                                    CachingProjectModules &MDB,
                                    ReusablePrerequisiteModules &Out);
  void rememberRecent(PathRef File, const ReusablePrerequisiteModules &Result);
  size_t recentCount();

private:
  /// A unit's command with the invocation made from it (none when it
  /// yields none).
  using PreparedInvocations =
      std::map<std::string, std::pair<tooling::CompileCommand,
                                      std::shared_ptr<CompilerInvocation>>>;
  PreparedInvocations
  prepareInvocations(PathRef File, llvm::ArrayRef<std::string> Names,
                     const ThreadsafeFS &TFS, CachingProjectModules &MDB,
                     const ReusablePrerequisiteModules &Out);
  void selectPrebuilt(PathRef File, llvm::StringRef Name,
                      const ThreadsafeFS &TFS, CachingProjectModules &MDB,
                      ReusablePrerequisiteModules &Out,
                      const PreparedInvocations &Prepared);
  /// The modules still to build for the names, each after what it imports,
  /// by level; prebuilt module files that hold are taken into Out first.
  llvm::Expected<std::vector<ModuleBuildNode>>
  planBuilds(PathRef File, llvm::ArrayRef<std::string> ModuleNames,
             const ThreadsafeFS &TFS, CachingProjectModules &MDB,
             ReusablePrerequisiteModules &Out);
  using BuildSlot =
      std::optional<llvm::Expected<std::shared_ptr<const ModuleFile>>>;
  /// A build a request began before its plan, held until the request ends:
  /// the plan's node joins it and then finds its module file in memory.
  struct EarlyBuild {
    ModuleBuildNode Node;
    std::string FlightKey;
    BuildSlot Slot;
    std::future<void> Done;
  };
  using EarlyBuilds = std::vector<std::unique_ptr<EarlyBuild>>;
  /// The standard library's module imports nothing of the project, while
  /// the plan's first question of the project's modules scans every unit:
  /// a file that imports `std` has the toolchain's unit of it begun first,
  /// when the database's file names name one and only one such unit. The
  /// plan still takes the unit its scan finds; a build of any other is
  /// never handed to it.
  EarlyBuilds startStandardLibrary(llvm::ArrayRef<std::string> ModuleNames,
                                   const ThreadsafeFS &TFS,
                                   CachingProjectModules &MDB,
                                   ModuleBuildPool::Queue Queue,
                                   const ReusablePrerequisiteModules &Out);
  /// Waits for the early builds; one that failed may be begun again later.
  void endEarly(EarlyBuilds &Early);
  /// Runs getOrBuildSingleModule for Node on the pool in the requesting
  /// thread's context, into Slot; Own, when given, is the claim it ends.
  std::future<void>
  submitBuild(ModuleBuildPool::Queue Queue, const ModuleBuildNode &Node,
              tooling::CompileCommand Cmd,
              std::shared_ptr<ReusablePrerequisiteModules> Prereqs,
              std::string FlightKey,
              std::shared_ptr<ModuleBuildsInFlight::Build> Own,
              const ThreadsafeFS &TFS, BuildSlot &Slot);
  /// Builds the nodes side by side on the pool, each on the module files of
  /// what it imports; a node whose import failed fails without a build. A
  /// failed build is recorded in Out; only a cancellation fails the batch.
  llvm::Error buildBatch(llvm::ArrayRef<ModuleBuildNode> Batch,
                         const llvm::StringSet<> &Planned,
                         ModuleBuildPool::Queue Queue, const ThreadsafeFS &TFS,
                         ReusablePrerequisiteModules &Out);
  /// The module file held in memory under the build key, when it still
  /// validates against its prerequisites (Reason says why one does not).
  std::shared_ptr<const ModuleFile>
  validHeld(llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
            llvm::StringRef BuildKey, const ThreadsafeFS &TFS,
            const ReusablePrerequisiteModules &Prereqs,
            std::string *Reason = nullptr);
  /// The same, asked on the requesting thread and counted as a reuse, so a
  /// module a request reuses takes no pool thread and no lock.
  std::shared_ptr<const ModuleFile>
  reuseHeld(const ModuleBuildNode &Node, llvm::StringRef BuildKey,
            const ThreadsafeFS &TFS,
            const ReusablePrerequisiteModules &Prereqs);
  llvm::Expected<std::shared_ptr<const ModuleFile>>
  getOrBuildSingleModule(llvm::StringRef ModuleName,
                         llvm::StringRef ModuleUnitFileName,
                         tooling::CompileCommand Cmd, const ThreadsafeFS &TFS,
                         const ReusablePrerequisiteModules &BuiltModuleFiles);
  llvm::Expected<std::shared_ptr<const ModuleFile>> getOrBuildLocked(
      llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
      tooling::CompileCommand Cmd, const ThreadsafeFS &TFS,
      const ReusablePrerequisiteModules &BuiltModuleFiles, llvm::StringRef Root,
      int64_t Start, bool &Attempted, bool &Built);
  /// The owned path of a build: none when the owned cache gave no answer
  /// and the kept-file path is to be taken.
  std::optional<llvm::Expected<std::shared_ptr<const ModuleFile>>>
  getOrBuildOwned(ModuleBuildCache &Cache, llvm::StringRef ModuleName,
                  llvm::StringRef ModuleUnitFileName,
                  tooling::CompileCommand &Cmd, const ThreadsafeFS &TFS,
                  const ReusablePrerequisiteModules &BuiltModuleFiles,
                  llvm::StringRef BuildKey, llvm::StringRef LockPath,
                  ModuleBuildWorkerOptions Options, std::string &Reason,
                  bool &Attempted, bool &Built);

  const GlobalCompilationDatabase &CDB;
  ModuleFileCache FileCache;
  ModuleBuildsInFlight InFlight;
  /// The flight keys of the early builds begun, each begun once.
  std::mutex EarlyMutex;
  llvm::StringSet<> EarlyBegun;
  std::mutex RecentMutex;
  llvm::StringMap<llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8>>
      RecentPrerequisites;
  ModuleSourceCache SourceCache;
  std::atomic<uint64_t> CommandGeneration{1};
  GlobalCompilationDatabase::CommandChanged::Subscription CommandsChanged;
  std::atomic<bool> OpenedAhead{false};
  std::atomic<int32_t> ActiveBuilds{0};
  ModuleBuildSettings Settings;
  std::unique_ptr<ModuleCacheMaintenance> Maintenance;
  std::unique_ptr<ModuleBuildPool> Pool;
  unsigned PoolLimit = 1;
};

ModulesBuilder::ModulesBuilderImpl::ModulesBuilderImpl(
    const GlobalCompilationDatabase &CDB)
    : CDB(CDB) {
  llvm::ThreadPoolStrategy Strategy =
      llvm::heavyweight_hardware_concurrency(requestedModuleBuilds());
  Strategy.Limit = true;
  Strategy.UseJobserver = false;
  Pool = std::make_unique<ModuleBuildPool>(Strategy);
  PoolLimit = Pool->limit();
  Settings = moduleBuildSettings(PoolLimit);
  if (!Settings.ConfigurationError.empty())
    elog("Module worker configuration failed: {0}",
         Settings.ConfigurationError);
  log("Module builds: {0}; owned module cache {1}; the system provides {2}; "
      "{3} open files",
      // A refused mix does not fall back to clangd: its builds fail.
      Settings.Worker.Policy != WorkerPolicy::InProcess
          ? "in supervised workers"
          : "in clangd",
      Settings.OwnedPayloadMiB
          ? llvm::formatv("{0} MiB", Settings.OwnedPayloadMiB).str()
          : std::string("not used"),
      ModuleCachePlatform::describe(ModuleCachePlatform::stated()),
      ModuleCachePlatform::openFiles());
  Maintenance = std::make_unique<ModuleCacheMaintenance>(
      Settings.OwnedPayloadMiB, Settings.OwnedGenerations);
  CommandsChanged = CDB.watch([this](const std::vector<std::string> &Files) {
    CommandGeneration.fetch_add(1);
    // The first database that names a module interface has its owned cache
    // opened while its files are scanned, before the first build needs it.
    if (Settings.OwnedPayloadMiB == 0 || OpenedAhead.load())
      return;
    auto Interface = llvm::find_if(Files, [](const std::string &File) {
      return llvm::is_contained(InterfaceExtensions,
                                llvm::sys::path::extension(File).lower());
    });
    if (Interface == Files.end() || OpenedAhead.exchange(true))
      return;
    Maintenance->openAhead([this, File = *Interface] {
      return getModuleCacheRoot(File, this->CDB);
    });
  });
}

ModulesBuilder::ModulesBuilderImpl::~ModulesBuilderImpl() {
  // No database change reaches the tidying once it is going.
  CommandsChanged = {};
  // No build may open a cache or register a root once the tidying stopped.
  Pool->wait();
  Maintenance.reset();
  Pool.reset();
}

std::optional<llvm::Expected<std::shared_ptr<const ModuleFile>>>
ModulesBuilder::ModulesBuilderImpl::getOrBuildOwned(
    ModuleBuildCache &Cache, llvm::StringRef ModuleName,
    llvm::StringRef ModuleUnitFileName, tooling::CompileCommand &Cmd,
    const ThreadsafeFS &TFS,
    const ReusablePrerequisiteModules &BuiltModuleFiles,
    llvm::StringRef BuildKey, llvm::StringRef LockPath,
    ModuleBuildWorkerOptions Options, std::string &Reason, bool &Attempted,
    bool &Built) {
  // The owned cache is shared with every clangd of the project; when it
  // cannot answer, this build goes on privately under the kept-file path
  // rather than failing.
  auto Private = [&](llvm::Error E) {
    elog("Owned module cache {0} did not serve {1}: {2}; building it privately",
         Cache.root(), ModuleName, std::move(E));
    return std::nullopt;
  };
  std::string Key =
      (ModuleName + "\n" + ModuleUnitFileName + "\n" + BuildKey).str();
  bool Seen = false;
  auto Lease = Cache.lookup(Key, [&](llvm::StringRef Candidate) {
    Seen = true;
    std::string Why;
    bool Valid = IsModuleFileUpToDate(Candidate, BuiltModuleFiles,
                                      TFS.view(std::nullopt), &Why);
    if (!Valid && Reason.empty())
      Reason = std::move(Why);
    return Valid;
  });
  if (!Lease)
    return Private(Lease.takeError());
  if (*Lease) {
    log("Reusing owned module {0} from {1}", ModuleName, (*Lease)->payload());
    auto File = std::make_shared<OwnedModuleFile>(ModuleName, *Lease);
    FileCache.add(ModuleName, ModuleUnitFileName, BuildKey, File);
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(std::move(File));
  }
  uint64_t Output = Options.OutputLimitBytes,
           Capture = Options.CaptureLimitBytes;
  if (Output == 0 || Output + Capture < Output)
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(
        builderError("Owned worker envelope is invalid"));
  auto Deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(Options.DeadlineMilliseconds);
  auto Reserved = Cache.reserveUntil(
      Key, LockPath, Output + Capture, Output, Capture, Deadline,
      Options.IsCancelled, [this] {
        llvm::StringMap<llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8>>
            Moved;
        {
          std::lock_guard<std::mutex> Lock(RecentMutex);
          Moved = std::move(RecentPrerequisites);
          RecentPrerequisites.clear();
        }
      });
  if (!Reserved)
    return Private(Reserved.takeError());
  auto Remaining = Deadline - std::chrono::steady_clock::now();
  int64_t RemainingNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Remaining).count();
  if (RemainingNanos <= 999999)
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(
        builderError("Owned worker admission deadline exhausted"));
  Options.DeadlineMilliseconds = RemainingNanos / 1000000;
  Options.UnitsRoot = (*Reserved)->workers();
  Options.OwnedWorker = true;
  if (Reason.empty())
    Reason = Seen ? "its cached BMI is not valid"
                  : "no BMI for this command and these prerequisites";
  log("Rebuilding module {0}: {1}", ModuleName, Reason);
  Attempted = true;
  bool AlreadyPublished = false;
  auto MF = buildModuleFile(ModuleName, ModuleUnitFileName, std::move(Cmd),
                            (*Reserved)->payload(), TFS, BuiltModuleFiles,
                            Options, AlreadyPublished, /*OwnedOutput=*/true);
  if (!MF)
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(MF.takeError());
  if (AlreadyPublished)
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(
        builderError("Owned immutable generation collision"));
  if (auto C = cancelledNow())
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(std::move(*C));
  if (llvm::Error E = (*Reserved)->publish())
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(std::move(E));
  log("Built module {0} to {1}", ModuleName, (*Reserved)->payload());
  Built = true;
  auto File = std::make_shared<OwnedModuleFile>(ModuleName, *Reserved);
  FileCache.add(ModuleName, ModuleUnitFileName, BuildKey, File);
  return llvm::Expected<std::shared_ptr<const ModuleFile>>(std::move(File));
}

llvm::Expected<std::shared_ptr<const ModuleFile>>
ModulesBuilder::ModulesBuilderImpl::getOrBuildSingleModule(
    llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
    tooling::CompileCommand Cmd, const ThreadsafeFS &TFS,
    const ReusablePrerequisiteModules &BuiltModuleFiles) {
  if (auto C = cancelledNow())
    return std::move(*C);
  if (!Settings.ConfigurationError.empty())
    return builderError(Settings.ConfigurationError);
  int64_t Start = steadyNanos();
  std::string Root = getModuleCacheRoot(ModuleUnitFileName, CDB);
  bool Attempted = false, Built = false;
  llvm::Expected<std::shared_ptr<const ModuleFile>> Result =
      [&]() -> llvm::Expected<std::shared_ptr<const ModuleFile>> {
    if (llvm::Error E = Maintenance->registerRoot(Root))
      return std::move(E);
    int32_t Active = ++ActiveBuilds;
    vlog("Module build task {0} started (active={1}, limit={2})", ModuleName,
         Active, PoolLimit);
    llvm::scope_exit Finish([&] {
      int32_t Now = --ActiveBuilds;
      vlog("Module build task {0} finished (active={1})", ModuleName, Now);
    });
    return getOrBuildLocked(ModuleName, ModuleUnitFileName, std::move(Cmd), TFS,
                            BuiltModuleFiles, Root, Start, Attempted, Built);
  }();
  if (PrerequisiteTally *T = Context::current().get(PrerequisiteTallyKey)
                                 ? *Context::current().get(PrerequisiteTallyKey)
                                 : nullptr) {
    uint64_t Micros = uint64_t(steadyNanos() - Start) / 1000;
    if (Attempted) {
      if (Built && Result)
        ++T->Built;
      T->BuildMicros += Micros;
    } else {
      if (Result)
        ++T->Reused;
      T->ReuseCheckMicros += Micros;
    }
  }
  return Result;
}

llvm::Expected<std::shared_ptr<const ModuleFile>>
ModulesBuilder::ModulesBuilderImpl::getOrBuildLocked(
    llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
    tooling::CompileCommand Cmd, const ThreadsafeFS &TFS,
    const ReusablePrerequisiteModules &BuiltModuleFiles, llvm::StringRef Root,
    int64_t Start, bool &Attempted, bool &Built) {
  auto ChainKey = BuiltModuleFiles.getBuildChainKey();
  if (!ChainKey)
    return ChainKey.takeError();
  std::string CommandHash = getCompileCommandStringHash(Cmd);
  std::string BuildKey = getModuleBuildKey(CommandHash, *ChainKey);
  std::string ModuleFilePath = getKeptModuleFilePath(
      Root, ModuleUnitFileName, CommandHash, *ChainKey, ModuleName);

  std::string LockPath = getModuleSourceHashLockPath(ModuleUnitFileName, CDB);
  // A wait ends at the build's deadline.
  auto Lock = ModuleSourceLock::acquire(
      LockPath, Start + Settings.Worker.DeadlineMilliseconds * 1000000,
      Settings.LockStaleBreakSeconds);
  if (!Lock)
    return Lock.takeError();
  if (auto C = cancelledNow())
    return std::move(*C);

  std::string Reason;
  if (auto Cached = validHeld(ModuleName, ModuleUnitFileName, BuildKey, TFS,
                              BuiltModuleFiles, &Reason))
    return Cached;
  FileCache.remove(ModuleName, ModuleUnitFileName, BuildKey);

  ModuleBuildWorkerOptions Options = Settings.Worker;
  Options.UnitsRoot = Root.str() + "/.workers-v1";
  if (Settings.OwnedPayloadMiB != 0) {
    auto Cache = Maintenance->ownedCache(Root);
    if (!Cache)
      elog("Owned module cache of {0} is not opened: {1}; building {2} "
           "privately",
           Root, Cache.takeError(), ModuleName);
    else if (*Cache)
      if (auto Owned =
              getOrBuildOwned(**Cache, ModuleName, ModuleUnitFileName, Cmd, TFS,
                              BuiltModuleFiles, BuildKey, LockPath, Options,
                              Reason, Attempted, Built))
        return std::move(*Owned);
  }

  if (llvm::sys::fs::exists(ModuleFilePath)) {
    if (IsModuleFileUpToDate(ModuleFilePath, BuiltModuleFiles,
                             TFS.view(std::nullopt), &Reason)) {
      log("Reusing persistent module {0} from {1}", ModuleName, ModuleFilePath);
      auto Copy = copyModuleFileForRead(ModuleName, ModuleFilePath);
      if (!Copy)
        return Copy.takeError();
      FileCache.add(ModuleName, ModuleUnitFileName, BuildKey, *Copy);
      return std::shared_ptr<const ModuleFile>(std::move(*Copy));
    }
    if (std::error_code EC = llvm::sys::fs::remove(ModuleFilePath))
      return builderError(
          llvm::formatv("Failed to remove stale module file {0}: {1}",
                        ModuleFilePath, EC.message()));
  }
  if (Reason.empty())
    Reason = missingModuleFileReason(ModuleFilePath);
  log("Rebuilding module {0}: {1}", ModuleName, Reason);
  Attempted = true;

  bool AlreadyPublished = false;
  auto MF = buildModuleFile(ModuleName, ModuleUnitFileName, std::move(Cmd),
                            ModuleFilePath, TFS, BuiltModuleFiles, Options,
                            AlreadyPublished, /*OwnedOutput=*/false);
  if (!MF)
    return MF.takeError();
  if (AlreadyPublished &&
      !IsModuleFileUpToDate(ModuleFilePath, BuiltModuleFiles,
                            TFS.view(std::nullopt)))
    return builderError(llvm::formatv(
        "Published module file {0} is stale after lock wait", ModuleFilePath));
  // The verdict on the new file, made now while it is in the page cache, lets
  // the next session reuse it by its inputs' identities alone.
  if (!AlreadyPublished &&
      !IsModuleFileUpToDate(ModuleFilePath, BuiltModuleFiles,
                            TFS.view(std::nullopt)))
    vlog("Module file {0} was built but does not validate", ModuleFilePath);
  auto Copy = copyModuleFileForRead(ModuleName, ModuleFilePath);
  if (!Copy)
    return Copy.takeError();
  log("Built module {0} to {1}", ModuleName, (*Copy)->getModuleFilePath());
  Built = true;
  FileCache.add(ModuleName, ModuleUnitFileName, BuildKey, *Copy);
  return std::shared_ptr<const ModuleFile>(std::move(*Copy));
}

// Selection reads each unit's invocation; the driver takes a millisecond or
// more for one and a file may import dozens of modules, so the invocations
// of the units selection will look at are made side by side first.
ModulesBuilder::ModulesBuilderImpl::PreparedInvocations
ModulesBuilder::ModulesBuilderImpl::prepareInvocations(
    PathRef File, llvm::ArrayRef<std::string> Names, const ThreadsafeFS &TFS,
    CachingProjectModules &MDB, const ReusablePrerequisiteModules &Out) {
  PreparedInvocations Prepared;
  if (Names.size() < 4)
    return Prepared;
  std::vector<PreparedInvocations::value_type *> Work;
  for (const std::string &Name : Names) {
    if (Out.isModuleUnitBuilt(Name))
      continue;
    std::string Unit = MDB.getSourceForModuleName(Name, File);
    if (Unit.empty() || Prepared.count(Unit))
      continue;
    auto Cmd = CDB.getCompileCommand(Unit);
    if (!Cmd)
      continue;
    auto It = Prepared.try_emplace(Unit, std::move(*Cmd), nullptr).first;
    Work.push_back(&*It);
  }
  std::atomic<size_t> Next{0};
  const Context &Parent = Context::current();
  auto Make = [&]() {
    WithContext Scope(Parent.clone());
    for (size_t I; (I = Next++) < Work.size();) {
      ParseInputs Inputs;
      Inputs.TFS = &TFS;
      Inputs.CompileCommand = Work[I]->second.first;
      IgnoreDiagnostics Ignore;
      Work[I]->second.second = buildCompilerInvocation(Inputs, Ignore);
    }
  };
  std::vector<std::thread> Helpers;
  for (size_t T = 1; T < std::min<size_t>(4, Work.size()); ++T)
    Helpers.emplace_back(Make);
  Make();
  for (std::thread &H : Helpers)
    H.join();
  return Prepared;
}

void ModulesBuilder::ModulesBuilderImpl::selectPrebuilt(
    PathRef File, llvm::StringRef Name, const ThreadsafeFS &TFS,
    CachingProjectModules &MDB, ReusablePrerequisiteModules &Out,
    const PreparedInvocations &Prepared) {
  std::string Unit = MDB.getSourceForModuleName(Name, File);
  auto Cmd = CDB.getCompileCommand(Unit);
  if (!Cmd)
    return;
  std::shared_ptr<CompilerInvocation> CI;
  auto Found = Prepared.find(Unit);
  if (Found != Prepared.end() && Found->second.first == *Cmd) {
    CI = Found->second.second;
  } else {
    ParseInputs Inputs;
    Inputs.TFS = &TFS;
    Inputs.CompileCommand = *Cmd;
    IgnoreDiagnostics Ignore;
    CI = buildCompilerInvocation(Inputs, Ignore);
  }
  if (!CI)
    return;
  std::map<std::string, std::string> Prebuilt(
      CI->getHeaderSearchOpts().PrebuiltModuleFiles.begin(),
      CI->getHeaderSearchOpts().PrebuiltModuleFiles.end());
  for (const auto &[ModuleName, Given] : Prebuilt) {
    if (Out.isModuleUnitBuilt(ModuleName))
      continue;
    llvm::SmallString<256> Path(Given);
    if (!llvm::sys::path::is_absolute(Path)) {
      Path = Cmd->Directory;
      llvm::sys::path::append(Path, Given);
    }
    if (IsModuleFileUpToDate(Path, Out, TFS.view(std::nullopt))) {
      log("Reusing prebuilt module file {0} of module {1} for {2}", Path,
          ModuleName, Unit);
      Out.addModuleFile(std::make_shared<PrebuiltModuleFile>(ModuleName, Path));
    }
  }
}

llvm::Expected<std::vector<ModuleBuildNode>>
ModulesBuilder::ModulesBuilderImpl::planBuilds(
    PathRef File, llvm::ArrayRef<std::string> ModuleNames,
    const ThreadsafeFS &TFS, CachingProjectModules &MDB,
    ReusablePrerequisiteModules &Out) {
  std::vector<std::string> ToPlan;
  PreparedInvocations Prepared =
      prepareInvocations(File, ModuleNames, TFS, MDB, Out);
  for (const std::string &Name : ModuleNames) {
    if (Out.isModuleUnitBuilt(Name))
      continue;
    if (!isBuildable(CDB, MDB, Name, File)) {
      elog("Keeping import of third-party module {0} textual; no module unit "
           "for it in this project",
           Name);
      continue;
    }
    selectPrebuilt(File, Name, TFS, MDB, Out, Prepared);
    ToPlan.push_back(Name);
  }
  auto Plan = getModuleBuildPlan(File, MDB, ToPlan, Out.heldNames());
  if (!Plan)
    return Plan.takeError();
  // A wave holds each module as late as its dependents allow: a module only
  // one module of a chain imports (an interface's partition) is built beside
  // the chain rather than in one wide first wave the whole chain waits for.
  deferToLatestLevels(*Plan);
  llvm::stable_sort(*Plan,
                    [](const ModuleBuildNode &A, const ModuleBuildNode &B) {
                      return A.Level < B.Level;
                    });
  return Plan;
}

llvm::Error ModulesBuilder::ModulesBuilderImpl::getOrBuildModuleFiles(
    PathRef File, llvm::ArrayRef<std::string> ModuleNames,
    const ThreadsafeFS &TFS, CachingProjectModules &MDB,
    ReusablePrerequisiteModules &Out) {
  // The background index's builds wait behind those of the editor's files.
  const bool *ForIndex = Context::current().get(BackgroundIndexRequestKey);
  auto Queue = ForIndex && *ForIndex ? ModuleBuildPool::Queue::Index
                                     : ModuleBuildPool::Queue::Editor;
  EarlyBuilds Early = startStandardLibrary(ModuleNames, TFS, MDB, Queue, Out);
  llvm::scope_exit EndEarly([&] { endEarly(Early); });
  auto Plan = planBuilds(File, ModuleNames, TFS, MDB, Out);
  if (!Plan)
    return Plan.takeError();
  llvm::StringSet<> Planned;
  for (const auto &Node : *Plan)
    Planned.insert(Node.ModuleName);
  // A wave is the modules of one level: each needs only those of the waves
  // before it. A wave is built a pool's width at a time.
  llvm::ArrayRef<ModuleBuildNode> Nodes = *Plan;
  size_t I = 0;
  while (I < Nodes.size()) {
    if (auto C = cancelledNow())
      return std::move(*C);
    size_t WaveEnd = I;
    while (WaveEnd < Nodes.size() && Nodes[WaveEnd].Level == Nodes[I].Level)
      ++WaveEnd;
    for (size_t BatchStart = I; BatchStart < WaveEnd; BatchStart += PoolLimit) {
      size_t BatchEnd = std::min(WaveEnd, BatchStart + PoolLimit);
      if (llvm::Error E =
              buildBatch(Nodes.slice(BatchStart, BatchEnd - BatchStart),
                         Planned, Queue, TFS, Out))
        return E;
    }
    I = WaveEnd;
  }
  return llvm::Error::success();
}

std::shared_ptr<const ModuleFile>
ModulesBuilder::ModulesBuilderImpl::validHeld(
    llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
    llvm::StringRef BuildKey, const ThreadsafeFS &TFS,
    const ReusablePrerequisiteModules &Prereqs, std::string *Reason) {
  auto Held = FileCache.getModule(ModuleName, ModuleUnitFileName, BuildKey);
  if (!Held || !IsModuleFileUpToDate(Held->getModuleFilePath(), Prereqs,
                                     TFS.view(std::nullopt), Reason))
    return nullptr;
  log("Reusing module {0} from {1}", ModuleName, Held->getModuleFilePath());
  return Held;
}

std::shared_ptr<const ModuleFile>
ModulesBuilder::ModulesBuilderImpl::reuseHeld(
    const ModuleBuildNode &Node, llvm::StringRef BuildKey,
    const ThreadsafeFS &TFS, const ReusablePrerequisiteModules &Prereqs) {
  int64_t Start = steadyNanos();
  // One that no longer validates is left to the build, which says why and
  // drops it.
  auto Held = validHeld(Node.ModuleName, Node.ModuleUnitFileName, BuildKey,
                        TFS, Prereqs);
  if (!Held)
    return nullptr;
  if (auto *const *T = Context::current().get(PrerequisiteTallyKey)) {
    ++(*T)->Reused;
    (*T)->ReuseCheckMicros += uint64_t(steadyNanos() - Start) / 1000;
  }
  return Held;
}

std::future<void> ModulesBuilder::ModulesBuilderImpl::submitBuild(
    ModuleBuildPool::Queue Queue, const ModuleBuildNode &Node,
    tooling::CompileCommand Cmd,
    std::shared_ptr<ReusablePrerequisiteModules> Prereqs,
    std::string FlightKey, std::shared_ptr<ModuleBuildsInFlight::Build> Own,
    const ThreadsafeFS &TFS, BuildSlot &Slot) {
  return Pool->submit(
      Queue, [this, &Slot, &TFS, &Node, Own = std::move(Own),
              Key = std::move(FlightKey), Prereqs = std::move(Prereqs),
              Cmd = std::move(Cmd),
              Ctx = Context::current().clone()]() mutable {
        WithContext Scope(std::move(Ctx));
        if (Own)
          ModuleBuildsInFlight::begun(*Own);
        Slot.emplace(getOrBuildSingleModule(Node.ModuleName,
                                            Node.ModuleUnitFileName,
                                            std::move(Cmd), TFS, *Prereqs));
        if (Own)
          InFlight.ended(Key, Own);
      });
}

ModulesBuilder::ModulesBuilderImpl::EarlyBuilds
ModulesBuilder::ModulesBuilderImpl::startStandardLibrary(
    llvm::ArrayRef<std::string> ModuleNames, const ThreadsafeFS &TFS,
    CachingProjectModules &MDB, ModuleBuildPool::Queue Queue,
    const ReusablePrerequisiteModules &Out) {
  EarlyBuilds Early;
  // std.compat imports std: only std's build needs nothing of the plan.
  const llvm::StringRef Name = "std";
  if (!llvm::is_contained(ModuleNames, Name) || Out.isModuleUnitBuilt(Name))
    return Early;
  std::vector<std::string> Units = MDB.getStandardLibraryUnits(Name);
  // A unit of the project's own is never taken for the toolchain's.
  if (Units.size() != 1 || !toolchainModuleCacheRoot(Units.front()))
    return Early;
  // The unit as the scan answers it, so the plan's node meets this build.
  std::string Unit = ModuleInputSources::fileSpelling(Units.front());
  auto Cmd = CDB.getCompileCommand(Unit);
  if (!Cmd)
    return Early;
  // The prerequisites the plan's node of a module that imports nothing has.
  auto Prereqs = Out.restrictedTo({}, llvm::StringSet<>());
  auto ChainKey = Prereqs->getBuildChainKey();
  if (!ChainKey) {
    llvm::consumeError(ChainKey.takeError());
    return Early;
  }
  std::string FlightKey = ModuleFileCache::cacheKey(
      Name, Unit,
      getModuleBuildKey(getCompileCommandStringHash(*Cmd), *ChainKey));
  {
    std::lock_guard<std::mutex> Lock(EarlyMutex);
    if (!EarlyBegun.insert(FlightKey).second)
      return Early;
  }
  auto Claim = InFlight.claim(FlightKey, Queue);
  // Another request builds it already: the plan joins that build.
  if (!Claim.Own)
    return Early;
  vlog("Module {0} of {1} begun before the plan", Name, Unit);
  auto B = std::make_unique<EarlyBuild>();
  B->Node = {Name.str(), Unit, 0, {}};
  B->FlightKey = FlightKey;
  B->Done = submitBuild(Queue, B->Node, std::move(*Cmd), std::move(Prereqs),
                        std::move(FlightKey), std::move(Claim.Own), TFS,
                        B->Slot);
  Early.push_back(std::move(B));
  return Early;
}

void ModulesBuilder::ModulesBuilderImpl::endEarly(EarlyBuilds &Early) {
  for (auto &B : Early) {
    B->Done.wait();
    if (!B->Slot || *B->Slot)
      continue;
    llvm::consumeError(B->Slot->takeError());
    std::lock_guard<std::mutex> Lock(EarlyMutex);
    EarlyBegun.erase(B->FlightKey);
  }
}

llvm::Error ModulesBuilder::ModulesBuilderImpl::buildBatch(
    llvm::ArrayRef<ModuleBuildNode> Batch, const llvm::StringSet<> &Planned,
    ModuleBuildPool::Queue Queue, const ThreadsafeFS &TFS,
    ReusablePrerequisiteModules &Out) {
  std::vector<BuildSlot> Slots(Batch.size());
  std::vector<std::future<void>> Futures;
  // What a node needs to be built by a task of this request.
  struct Prepared {
    tooling::CompileCommand Cmd;
    std::shared_ptr<ReusablePrerequisiteModules> Prereqs;
    std::string BuildKey, FlightKey;
  };
  std::vector<std::optional<Prepared>> Nodes(Batch.size());
  auto Submit = [&](size_t N,
                    std::shared_ptr<ModuleBuildsInFlight::Build> Own) {
    Futures.push_back(submitBuild(Queue, Batch[N], Nodes[N]->Cmd,
                                  Nodes[N]->Prereqs, Nodes[N]->FlightKey,
                                  std::move(Own), TFS, Slots[N]));
  };
  // Nodes whose module file another request is making: their turn comes
  // once it is made.
  std::vector<std::pair<size_t, std::shared_future<void>>> Joined;
  for (size_t N = 0; N < Batch.size(); ++N) {
    const ModuleBuildNode &Node = Batch[N];
    if (Out.isModuleUnitBuilt(Node.ModuleName))
      continue;
    auto FailedDep =
        llvm::find_if(Node.Dependencies,
                      [&](const std::string &D) { return Out.isFailed(D); });
    if (FailedDep != Node.Dependencies.end()) {
      ReusablePrerequisiteModules::FailedModule F;
      F.ModuleName = Node.ModuleName;
      if (const auto *Of = Out.failure(*FailedDep)) {
        F.FailedSource = Of->FailedSource;
        F.FailedSourceStatus = Of->FailedSourceStatus;
      }
      F.Reason =
          llvm::formatv("it imports {0}, which could not be built", *FailedDep)
              .str();
      Out.addFailure(std::move(F));
      continue;
    }
    auto Cmd = CDB.getCompileCommand(Node.ModuleUnitFileName);
    if (!Cmd) {
      Out.addFailure(failedBuild(
          Node, Cmd, TFS,
          llvm::formatv("No compile command for {0}", Node.ModuleUnitFileName)
              .str()));
      continue;
    }
    Nodes[N] = Prepared{std::move(*Cmd),
                        Out.restrictedTo(Node.Dependencies, Planned), "", ""};
    // A chain key that cannot be made fails in the build, which says so.
    auto ChainKey = Nodes[N]->Prereqs->getBuildChainKey();
    if (!ChainKey) {
      llvm::consumeError(ChainKey.takeError());
      Submit(N, nullptr);
      continue;
    }
    Nodes[N]->BuildKey = getModuleBuildKey(
        getCompileCommandStringHash(Nodes[N]->Cmd), *ChainKey);
    if (auto Held =
            reuseHeld(Node, Nodes[N]->BuildKey, TFS, *Nodes[N]->Prereqs)) {
      Slots[N].emplace(std::move(Held));
      continue;
    }
    Nodes[N]->FlightKey = ModuleFileCache::cacheKey(
        Node.ModuleName, Node.ModuleUnitFileName, Nodes[N]->BuildKey);
    auto Claim = InFlight.claim(Nodes[N]->FlightKey, Queue);
    if (Claim.Own)
      Submit(N, std::move(Claim.Own));
    else
      Joined.emplace_back(N, std::move(Claim.Other));
  }
  for (auto &[N, End] : Joined) {
    // The other build goes on whether or not this request still wants it.
    while (End.wait_for(std::chrono::milliseconds(100)) !=
           std::future_status::ready)
      if (auto C = cancelledNow()) {
        Slots[N].emplace(std::move(*C));
        break;
      }
    if (Slots[N])
      continue;
    // Made by the other request, it is reused like any held module file;
    // when that build failed or was cancelled, this request tries itself.
    if (auto Held = reuseHeld(Batch[N], Nodes[N]->BuildKey, TFS,
                              *Nodes[N]->Prereqs))
      Slots[N].emplace(std::move(Held));
    else
      Submit(N, nullptr);
  }
  for (auto &F : Futures)
    F.wait();
  llvm::Error Cancelled = llvm::Error::success();
  bool AnyCancelled = false;
  for (size_t N = 0; N < Batch.size(); ++N) {
    auto &Slot = Slots[N];
    if (!Slot)
      continue;
    if (*Slot) {
      Out.addModuleFile(std::move(**Slot));
      continue;
    }
    llvm::Error Rest = llvm::handleErrors(
        Slot->takeError(), [&](std::unique_ptr<CancelledError> C) {
          AnyCancelled = true;
          Cancelled =
              llvm::joinErrors(std::move(Cancelled), llvm::Error(std::move(C)));
        });
    if (Rest)
      Out.addFailure(failedBuild(
          Batch[N], CDB.getCompileCommand(Batch[N].ModuleUnitFileName), TFS,
          oneLine(llvm::toString(std::move(Rest)))));
  }
  if (AnyCancelled)
    return Cancelled;
  llvm::consumeError(std::move(Cancelled));
  return llvm::Error::success();
}

void ModulesBuilder::ModulesBuilderImpl::rememberRecent(
    PathRef File, const ReusablePrerequisiteModules &Result) {
  llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8> Old, Evicted;
  std::string Key = maybeCaseFoldPath(File);
  {
    std::lock_guard<std::mutex> Lock(RecentMutex);
    if (!RecentPrerequisites.count(Key) && RecentPrerequisites.size() >= 32) {
      auto First = RecentPrerequisites.begin();
      Evicted = std::move(First->second);
      RecentPrerequisites.erase(First);
    }
    auto &Entry = RecentPrerequisites[Key];
    Old = std::move(Entry);
    Entry = Result.files();
  }
}

std::unique_ptr<PrerequisiteModules>
ModulesBuilder::buildPrerequisiteModulesFor(PathRef File,
                                            const ThreadsafeFS &TFS) {
  return buildPrerequisites(File, TFS, std::nullopt);
}

std::unique_ptr<PrerequisiteModules>
ModulesBuilder::buildPrerequisites(PathRef File, const ThreadsafeFS &TFS,
                                   std::optional<llvm::StringRef> Draft) {
  std::unique_ptr<ProjectModules> MDB = Impl->getCDB().getProjectModules(File);
  if (!MDB) {
    elog("Failed to get Project Modules information for {0}", File);
    return std::make_unique<FailedPrerequisiteModules>();
  }
  // Within one request a scan memo is checked against the disk once.
  std::optional<WithContextValue> Epoch;
  if (!Context::current().get(ModuleScanReplayEpoch))
    Epoch.emplace(ModuleScanReplayEpoch, nextModuleScanReplayEpoch());
  MDB->setFileSystem(TFS);
  CachingProjectModules Caching(std::move(MDB), Impl->getSourceCache());
  std::vector<std::string> Names =
      Caching.underlying().getRequiredModules(File);
  auto Result = std::make_unique<ReusablePrerequisiteModules>();
  if (Names.empty())
    return Result;
  // A draft's set is named by its direct imports as they are asked for
  // later (the body's imports too), so the same draft finds the same names.
  std::vector<std::string> Direct = Names;
  if (Draft)
    addBodyImports(Direct, splitDraft(*Draft, moduleScanLangOptions()));
  Result->setRequiredNames(Direct);
  Result->setCommandGeneration(Impl->getCommandGeneration());

  int64_t Start = steadyNanos();
  PrerequisiteTally Tally;
  WithContextValue Scope(PrerequisiteTallyKey, &Tally);
  llvm::Error Err =
      Impl->getOrBuildModuleFiles(File, Names, TFS, Caching, *Result);
  auto Summary = [&] {
    double Seconds = double(steadyNanos() - Start) / 1e9;
    if (Seconds < 0.5 && Tally.Built == 0)
      return;
    log("Prerequisites of {0}: {1} modules, {2} reused, {3} built, {4} failed, "
        "in {5:F2} s (reuse checks {6:F2} s, builds {7:F2} s, the rest "
        "scanning and planning)",
        File, Result->files().size(), Tally.Reused.load(), Tally.Built.load(),
        Result->failures().size(), Seconds, Tally.ReuseCheckMicros / 1e6,
        Tally.BuildMicros / 1e6);
  };
  if (Err) {
    elog("Failed to build module prerequisites for {0}; due to {1}", File,
         llvm::toString(std::move(Err)));
    Summary();
    return std::make_unique<FailedPrerequisiteModules>();
  }
  for (const auto &F : Result->failures())
    elog("Failed to build module prerequisites for {0}; due to {1}", File,
         F.Reason);
  Summary();
  Impl->rememberRecent(File, *Result);
  return Result;
}

ModulesBuilder::ModulesBuilder(const GlobalCompilationDatabase &CDB) {
  Impl = std::make_unique<ModulesBuilderImpl>(CDB);
}

const GlobalCompilationDatabase &ModulesBuilder::getCDB() const {
  return Impl->getCDB();
}

ModuleSourceCache &ModulesBuilder::getSourceCache() {
  return Impl->getSourceCache();
}

struct ModulesBuilderTestAccess {
  static size_t recentPrerequisiteFiles(ModulesBuilder &Builder) {
    return Builder.Impl->recentCount();
  }
};

size_t recentPrerequisiteFiles(ModulesBuilder &Builder) {
  return ModulesBuilderTestAccess::recentPrerequisiteFiles(Builder);
}

size_t ModulesBuilder::ModulesBuilderImpl::recentCount() {
  std::lock_guard<std::mutex> Lock(RecentMutex);
  return RecentPrerequisites.size();
}

std::unique_ptr<PrerequisiteModules>
ModulesBuilder::buildPrerequisiteModulesFor(PathRef File,
                                            const ThreadsafeFS &TFS,
                                            llvm::StringRef Draft) {
  RequestModuleFS Request(TFS, File, Draft);
  return buildPrerequisites(File, Request, Draft);
}

ModulesBuilder::~ModulesBuilder() {
  stopBackgroundBuilds();
  BackgroundTasks.wait();
  {
    std::lock_guard<std::mutex> Lock(BoundedBuildsMutex);
    BoundedBuilds.clear();
  }
  Impl.reset();
}

} // namespace clangd
} // namespace clang
