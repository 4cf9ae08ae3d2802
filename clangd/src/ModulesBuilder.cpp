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
//===----------------------------------------------------------------------===//

#include "ModulesBuilder.h"
#include "Compiler.h"
#include "ModuleDependencyScanCache.h"
#include "ModuleMemoStore.h"
#include "ModuleBuildCache.h"
#include "ModuleBuildWorker.h"
#include "ModuleBuildWorkerBudget.h"
#include "ModuleCachePlatform.h"
#include "ModuleFileRecord.h"
#include "ModuleRequest.h"
#include "ModulesBuilderDetail.h"
#include "support/Cancellation.h"
#include "support/Context.h"
#include "support/Logger.h"
#include "support/Path.h"
#include "clang/Frontend/FrontendAction.h"
#include "clang/Frontend/FrontendActions.h"
#include "clang/Serialization/ASTReader.h"
#include "clang/Serialization/ModuleCache.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/LockFileManager.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/ThreadPool.h"
#include "llvm/Support/Threading.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace clang {
namespace clangd {

namespace {

// ---- Options ----

llvm::cl::opt<bool> DebugModulesBuilder(
    "debug-modules-builder",
    llvm::cl::desc("Don't remove clangd's built module files for debugging. "
                   "Remember to remove them later after debugging."),
    llvm::cl::init(false));

llvm::cl::opt<unsigned> VersionedModuleFileGCThresholdSeconds(
    "modules-builder-versioned-gc-threshold-seconds",
    llvm::cl::desc("Legacy compatibility option; copy-on-read GC now uses "
                   "owner leases rather than access time."),
    llvm::cl::init(259200));

llvm::cl::opt<unsigned> ModuleLockStaleBreakSeconds(
    "modules-builder-lock-stale-seconds",
    llvm::cl::desc("Break a module cache lock whose owner is provably dead "
                   "after waiting this many seconds (0 disables breaking)."),
    llvm::cl::init(60));

llvm::cl::opt<unsigned> ModuleBuildWorkers(
    "modules-builder-workers",
    llvm::cl::desc("Maximum simultaneous prerequisite module compilations "
                   "(1-4, limited to physical cores)."),
    llvm::cl::init(2));

// Where the system provides the owned module cache, modules are built in
// supervised workers and shared through it by default; elsewhere every
// module is compiled in clangd and kept under the module cache root.
bool ownedCacheDefault() {
  return ModuleCachePlatform::providesOwnedCache(ModuleCachePlatform::stated());
}

llvm::cl::opt<WorkerPolicy> ModuleWorkerPolicy(
    "modules-builder-worker-policy",
    llvm::cl::desc("Prerequisite compiler isolation policy (default: "
                   "when-supported where the system provides the owned module "
                   "cache, in-process elsewhere)"),
    llvm::cl::values(
        clEnumValN(WorkerPolicy::InProcess, "in-process", "Compile in clangd"),
        clEnumValN(WorkerPolicy::WhenSupported, "when-supported",
                   "Use supervised workers for exportable filesystems"),
        clEnumValN(WorkerPolicy::Required, "required",
                   "Reject inputs that cannot use a supervised worker")),
    llvm::cl::init(ownedCacheDefault() ? WorkerPolicy::WhenSupported
                                       : WorkerPolicy::InProcess));

llvm::cl::opt<unsigned> ModuleWorkerTimeoutSeconds(
    "modules-builder-worker-timeout-seconds",
    llvm::cl::desc("Supervised compiler deadline in seconds (must be positive)"),
    llvm::cl::init(60));

llvm::cl::opt<unsigned> ModuleWorkerAggregateAddressSpaceMiB(
    "modules-builder-worker-aggregate-address-space-mib",
    llvm::cl::desc(
        "Total worker virtual address space in MiB, divided by the build pool "
        "concurrency (not an RSS limit); where the system holds no "
        "address-space ceiling (macOS), each worker's memory footprint is "
        "watched against its share"),
    llvm::cl::init(4096));

llvm::cl::opt<unsigned> ModuleWorkerOutputMiB(
    "modules-builder-worker-output-mib",
    llvm::cl::desc("Optional compiler output payload limit per worker in MiB; "
                   "0 disables the bound (not an aggregate cache quota)"),
    llvm::cl::init(0));

llvm::cl::opt<unsigned> ModuleWorkerCaptureMiB(
    "modules-builder-worker-capture-mib",
    llvm::cl::desc("Optional request snapshot payload limit per worker in MiB; "
                   "0 disables the bound; bounds also cap captured file count"),
    llvm::cl::init(0));

llvm::cl::opt<unsigned> ModuleOwnedCacheMiB(
    "modules-builder-owned-cache-payload-mib",
    llvm::cl::desc(
        "Owned module stable/staging payload admission in MiB; 0 disables "
        "strict admission (not a filesystem quota; default: 1024 where the "
        "system provides the owned module cache and workers are used, 0 "
        "elsewhere)"),
    llvm::cl::init(ownedCacheDefault() ? 1024 : 0));

llvm::cl::opt<unsigned> ModuleOwnedCacheSlots(
    "modules-builder-owned-cache-generations",
    llvm::cl::desc("Owned cache generation admission slots (1-4096); each "
                   "worker has separate captured/output file count bounds"),
    llvm::cl::init(4096));

llvm::cl::opt<std::string> ModuleWorkerExecutable(
    "modules-builder-worker-executable",
    llvm::cl::desc("Worker-capable clangd executable (defaults to this "
                   "executable)"),
    llvm::cl::init(""));

llvm::cl::opt<std::string> ModuleWorkerCgroupRoot(
    "modules-builder-worker-cgroup-root",
    llvm::cl::desc("Optional delegated cgroup-v2 root for aggregate compiler "
                   "memory admission; configuration errors forbid fallback"),
    llvm::cl::init(""));

llvm::cl::opt<unsigned> ModuleWorkerAggregateMemoryMiB(
    "modules-builder-worker-aggregate-memory-mib",
    llvm::cl::desc("Shared cgroup memory limit in MiB when a delegated root "
                   "is set"),
    llvm::cl::init(4096));

constexpr uint64_t MiB = 1048576;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

llvm::Error stringError(const llvm::Twine &Message) {
  return llvm::make_error<llvm::StringError>(Message,
                                             llvm::inconvertibleErrorCode());
}

std::optional<llvm::Error> cancelledNow() {
  if (int Reason = isCancelled())
    return llvm::make_error<CancelledError>(Reason);
  return std::nullopt;
}

// ---- Module files and read leases ----

class ModuleFile {
protected:
  ModuleFile(llvm::StringRef ModuleName, llvm::StringRef ModuleFilePath,
             llvm::StringRef PublishedSourcePath)
      : ModuleName(ModuleName.str()), ModuleFilePath(ModuleFilePath.str()),
        PublishedSourcePath(PublishedSourcePath.str()) {}

public:
  ModuleFile(const ModuleFile &) = delete;
  ModuleFile &operator=(const ModuleFile &) = delete;
  virtual ~ModuleFile() = default;

  llvm::StringRef getModuleName() const { return ModuleName; }
  llvm::StringRef getModuleFilePath() const { return ModuleFilePath; }
  llvm::StringRef getPublishedSourcePath() const { return PublishedSourcePath; }
  virtual const std::optional<FileIdentity> &getPublishedSourceIdentity() const {
    static const std::optional<FileIdentity> None;
    return None;
  }

protected:
  std::string ModuleName;
  std::string ModuleFilePath;
  std::string PublishedSourcePath;
};

/// Named by a compile command; not ours.
class PrebuiltModuleFile : public ModuleFile {
public:
  PrebuiltModuleFile(llvm::StringRef Name, llvm::StringRef Path)
      : ModuleFile(Name, Path, Path) {}
};

/// Just written by a build; it stays on disk as a kept module file.
class BuiltModuleFile : public ModuleFile {
public:
  BuiltModuleFile(llvm::StringRef Name, llvm::StringRef Path)
      : ModuleFile(Name, Path, Path) {}
  static std::shared_ptr<BuiltModuleFile> make(llvm::StringRef Name,
                                               llvm::StringRef Path) {
    return std::make_shared<BuiltModuleFile>(Name, Path);
  }
};

/// A published generation of the owned module cache, read in place under a
/// shared lease that keeps every clangd from reclaiming it.
class OwnedModuleFile : public ModuleFile {
public:
  OwnedModuleFile(llvm::StringRef Name,
                  std::shared_ptr<ModuleBuildCacheLease> Lease)
      : ModuleFile(Name, Lease->payload(), Lease->payload()),
        Identity(fileIdentityOf(Lease->payload())), Lease(std::move(Lease)) {}
  const std::optional<FileIdentity> &getPublishedSourceIdentity() const override {
    return Identity;
  }

private:
  std::optional<FileIdentity> Identity;
  std::shared_ptr<ModuleBuildCacheLease> Lease;
};

// Process-wide registry of the read leases this process holds. Record locks
// do not keep out the other threads of the owning process, so the
// maintenance thread consults this registry before it judges a lease.
std::mutex ModuleReadLeasesMutex;
llvm::StringMap<unsigned> ActiveModuleReadLeases;
llvm::DenseMap<llvm::sys::fs::UniqueID, unsigned> ActiveModuleReadLeaseIDs;
int PendingModuleReadLeaseCreators = 0;
llvm::DenseSet<llvm::sys::fs::UniqueID> CollectingModuleReadLeaseIDs;

void unlockRecord(int FD) {
  struct flock Lock = {};
  Lock.l_type = F_UNLCK;
  Lock.l_whence = SEEK_SET;
  Lock.l_start = 0;
  Lock.l_len = 0;
  while (::fcntl(FD, F_SETLK, &Lock) == -1 && errno == EINTR) {
  }
}

struct ModuleReadLease {
  int Descriptor = -1;
  std::string LeasePath;
  llvm::sys::fs::UniqueID Identity;

  ~ModuleReadLease() {
    unlockRecord(Descriptor);
    ::close(Descriptor);
    llvm::StringRef Copy = LeasePath;
    if (Copy.size() > 6)
      Copy = Copy.drop_back(6);
    if (llvm::sys::fs::access(Copy, llvm::sys::fs::AccessMode::Exist))
      llvm::sys::fs::remove(LeasePath);
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    auto P = ActiveModuleReadLeases.find(LeasePath);
    if (P != ActiveModuleReadLeases.end() && --P->second == 0)
      ActiveModuleReadLeases.erase(P);
    auto I = ActiveModuleReadLeaseIDs.find(Identity);
    if (I != ActiveModuleReadLeaseIDs.end() && --I->second == 0)
      ActiveModuleReadLeaseIDs.erase(I);
  }
};

/// A private copy of a kept module file, held under a read lease.
class CopyOnReadModuleFile : public ModuleFile {
public:
  CopyOnReadModuleFile(llvm::StringRef Name, llvm::StringRef Copy,
                       llvm::StringRef Kept,
                       std::unique_ptr<ModuleReadLease> Lease)
      : ModuleFile(Name, Copy, Kept), Identity(fileIdentityOf(Kept)),
        Lease(std::move(Lease)) {}
  ~CopyOnReadModuleFile() override {
    if (!ModuleFilePath.empty() && !DebugModulesBuilder) {
      if (std::error_code EC = llvm::sys::fs::remove(ModuleFilePath))
        vlog("Failed to remove copy-on-read module file {0}: {1}",
             ModuleFilePath, EC.message());
    }
    Lease.reset();
  }
  const std::optional<FileIdentity> &getPublishedSourceIdentity() const override {
    return Identity;
  }

private:
  std::optional<FileIdentity> Identity;
  std::unique_ptr<ModuleReadLease> Lease;
};

std::string copyStamp() {
  auto Now = std::chrono::system_clock::now();
  int64_t Micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       Now.time_since_epoch())
                       .count();
  time_t Seconds = std::chrono::system_clock::to_time_t(Now);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  return llvm::formatv("{0:04}{1:02}{2:02}-{3:02}{4:02}{5:02}-{6:06}",
                       Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,
                       Local.tm_hour, Local.tm_min, Local.tm_sec,
                       Micros % 1000000)
      .str();
}

llvm::Expected<std::shared_ptr<CopyOnReadModuleFile>>
copyModuleFileForRead(llvm::StringRef ModuleName, llvm::StringRef Kept) {
  {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    ++PendingModuleReadLeaseCreators;
  }
  auto EndPending = [] {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    --PendingModuleReadLeaseCreators;
  };
  std::string Model = copyOnReadLeaseModel(Kept, copyStamp());
  int FD = -1;
  llvm::SmallString<256> LeasePath;
  if (std::error_code EC =
          llvm::sys::fs::createUniqueFile(Model, FD, LeasePath)) {
    EndPending();
    return llvm::createStringError(EC, "Failed to create BMI read lease");
  }
  llvm::sys::fs::file_status Status;
  if (std::error_code EC = llvm::sys::fs::status(FD, Status)) {
    ::close(FD);
    llvm::sys::fs::remove(LeasePath);
    EndPending();
    return llvm::createStringError(EC, "Failed to identify BMI read lease");
  }
  if (std::error_code EC = llvm::sys::fs::tryLockFile(
          FD, std::chrono::milliseconds(0), llvm::sys::fs::LockKind::Exclusive)) {
    ::close(FD);
    llvm::sys::fs::remove(LeasePath);
    EndPending();
    return llvm::createStringError(EC, "Failed to lock BMI read lease");
  }
  auto Lease = std::make_unique<ModuleReadLease>();
  Lease->Descriptor = FD;
  Lease->LeasePath = LeasePath.str().str();
  Lease->Identity = Status.getUniqueID();
  {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    ++ActiveModuleReadLeases[Lease->LeasePath];
    ++ActiveModuleReadLeaseIDs[Lease->Identity];
    --PendingModuleReadLeaseCreators;
  }
  std::string Copy = Lease->LeasePath.substr(0, Lease->LeasePath.size() - 6);
  if (std::error_code EC = copyFileContents(Kept, Copy))
    return stringError(llvm::formatv("Failed to copy module file {0} to {1}: {2}",
                                     Kept, Copy, EC.message()));
  return std::make_shared<CopyOnReadModuleFile>(ModuleName, Copy, Kept,
                                                std::move(Lease));
}

// ---- Prerequisite sets ----

class FailedPrerequisiteModules : public PrerequisiteModules {
public:
  void adjustHeaderSearchOptions(HeaderSearchOptions &) const override {}
  bool canReuse(const CompilerInvocation &,
                llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem>) const override {
    return false;
  }
};

class ReusablePrerequisiteModules : public PrerequisiteModules {
public:
  struct FailedModule {
    std::string ModuleName;
    std::string FailedSource;
    std::optional<std::pair<uint64_t, int64_t>> FailedSourceStatus;
    std::string Reason;
  };

  ReusablePrerequisiteModules() = default;
  ReusablePrerequisiteModules(const ReusablePrerequisiteModules &) = default;

  void adjustHeaderSearchOptions(HeaderSearchOptions &Options) const override {
    for (const auto &MF : RequiredModules)
      Options.PrebuiltModuleFiles.insert_or_assign(
          MF->getModuleName().str(), MF->getModuleFilePath().str());
  }
  /// Module files are validated against the kept files their imports were
  /// built against, not against this reader's private copies.
  void adjustHeaderSearchOptionsForValidation(HeaderSearchOptions &Options) const {
    for (const auto &MF : RequiredModules)
      Options.PrebuiltModuleFiles.insert_or_assign(
          MF->getModuleName().str(), MF->getPublishedSourcePath().str());
  }

  bool canReuse(const CompilerInvocation &CI,
                llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem>) const override;

  /// The direct imports only: what they import in turn is held too, but a
  /// draft that names the same imports needs the same set.
  std::vector<std::string> getRequiredModuleNames() const override {
    std::vector<std::string> Names;
    for (const auto &N : RequiredNames)
      Names.push_back(N.getKey().str());
    return Names;
  }

  void getValidationChainKey(std::string &Key) const {
    std::vector<std::pair<std::string, std::string>> Pairs;
    for (const auto &MF : RequiredModules)
      Pairs.emplace_back(MF->getModuleName().str(),
                         MF->getPublishedSourcePath().str());
    llvm::sort(Pairs);
    for (const auto &[Name, Path] : Pairs)
      Key += Name + "=" + Path + ";";
  }
  llvm::Expected<std::string> getBuildChainKey() const;

  std::string getAsString() const {
    std::string Result;
    for (const auto &MF : RequiredModules)
      Result += ("-fmodule-file=" + MF->getModuleName() + "=" +
                 MF->getModuleFilePath() + " ")
                    .str();
    return Result;
  }

  bool isModuleUnitBuilt(llvm::StringRef Name) const {
    return BuiltModuleNames.contains(Name);
  }
  bool isFailed(llvm::StringRef Name) const { return FailedNames.contains(Name); }
  const FailedModule *failure(llvm::StringRef Name) const {
    for (const auto &F : FailedModules)
      if (F.ModuleName == Name)
        return &F;
    return nullptr;
  }
  void addModuleFile(std::shared_ptr<const ModuleFile> MF) {
    BuiltModuleNames.insert(MF->getModuleName());
    RequiredModules.emplace_back(std::move(MF));
  }
  void addFailure(FailedModule F) {
    FailedNames.insert(F.ModuleName);
    FailedModules.push_back(std::move(F));
  }
  const llvm::SmallVector<FailedModule, 2> &failures() const {
    return FailedModules;
  }
  const llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8> &files() const {
    return RequiredModules;
  }
  const llvm::StringSet<> &heldNames() const { return BuiltModuleNames; }
  /// A copy holding only the module files of the given names and those not
  /// planned at all.
  std::shared_ptr<ReusablePrerequisiteModules>
  restrictedTo(const std::vector<std::string> &Dependencies,
               const llvm::StringSet<> &Planned) const {
    auto Copy = std::make_shared<ReusablePrerequisiteModules>(*this);
    Copy->RequiredModules.clear();
    Copy->BuiltModuleNames.clear();
    for (const auto &MF : RequiredModules) {
      llvm::StringRef Name = MF->getModuleName();
      if (!Planned.contains(Name) || llvm::is_contained(Dependencies, Name))
        Copy->addModuleFile(MF);
    }
    return Copy;
  }
  void setRequiredNames(const std::vector<std::string> &Names) {
    RequiredNames.clear();
    for (const auto &N : Names)
      RequiredNames.insert(N);
  }
  void setCommandGeneration(const std::atomic<uint64_t> *Counter) {
    CommandGeneration = Counter;
    RecordedGeneration = Counter ? Counter->load() : 0;
  }

private:
  llvm::SmallVector<FailedModule, 2> FailedModules;
  llvm::StringSet<> FailedNames;
  llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8> RequiredModules;
  llvm::StringSet<> BuiltModuleNames;
  llvm::StringSet<> RequiredNames;
  const std::atomic<uint64_t> *CommandGeneration = nullptr;
  uint64_t RecordedGeneration = 0;
};

// ---- Validation ----

/// Keeps the text of the first diagnostic at or above a level.
class FirstProblemConsumer : public DiagnosticConsumer {
public:
  explicit FirstProblemConsumer(DiagnosticsEngine::Level Minimum)
      : Minimum(Minimum) {}
  void HandleDiagnostic(DiagnosticsEngine::Level Level,
                        const Diagnostic &Info) override {
    DiagnosticConsumer::HandleDiagnostic(Level, Info);
    if (Level < Minimum || !FirstProblem.empty())
      return;
    llvm::SmallString<256> Message;
    Info.FormatDiagnostic(Message);
    std::string Text;
    if (Info.getLocation().isValid() && Info.hasSourceManager()) {
      PresumedLoc P = Info.getSourceManager().getPresumedLoc(Info.getLocation());
      if (P.isValid())
        Text = llvm::formatv("{0}:{1}:{2}: ", P.getFilename(), P.getLine(),
                             P.getColumn())
                   .str();
    }
    Text += Message.str();
    std::replace(Text.begin(), Text.end(), '\n', ' ');
    FirstProblem = std::move(Text);
  }
  std::string FirstProblem;

private:
  DiagnosticsEngine::Level Minimum;
};

bool readModuleFileForValidation(
    llvm::StringRef ModuleFilePath, const ReusablePrerequisiteModules &Prereqs,
    llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> VFS,
    DiagnosticConsumer &Consumer, bool Complain, ModuleValidationCache *Cache,
    llvm::StringRef ChainKey) {
  HeaderSearchOptions HSOpts;
  Prereqs.adjustHeaderSearchOptionsForValidation(HSOpts);
  HSOpts.ForceCheckCXX20ModulesInputFiles = true;
  HSOpts.ValidateASTInputFilesContent = true;

  DiagnosticOptions DiagOpts;
  IntrusiveRefCntPtr<DiagnosticsEngine> Diags =
      CompilerInstance::createDiagnostics(*VFS, DiagOpts, &Consumer,
                                          /*ShouldOwnClient=*/false);
  LangOptions LangOpts;
  LangOpts.SkipODRCheckInGMF = true;
  FileManager FileMgr(FileSystemOptions(), VFS);
  SourceManager SourceMgr(*Diags, FileMgr);
  HeaderSearch HeaderInfo(HSOpts, SourceMgr, *Diags, LangOpts,
                          /*Target=*/nullptr);
  PreprocessorOptions PPOpts;
  TrivialModuleLoader ModuleLoader;
  Preprocessor PP(PPOpts, *Diags, LangOpts, SourceMgr, HeaderInfo,
                  ModuleLoader);
  std::shared_ptr<ModuleCache> ModCache = createCrossProcessModuleCache();
  PCHContainerOperations PCHOperations;
  CodeGenOptions CodeGenOpts;
  ASTReader Reader(PP, *ModCache, /*Context=*/nullptr,
                   PCHOperations.getRawReader(), CodeGenOpts, {},
                   /*isysroot=*/"", DisableValidationForModuleKind::None,
                   /*AllowASTWithCompilerErrors=*/false,
                   /*AllowConfigurationMismatch=*/false,
                   /*ValidateSystemInputs=*/false,
                   /*ForceValidateUserInputs=*/true,
                   /*ValidateASTInputFilesContent=*/true,
                   /*UseGlobalIndex=*/true);
  Reader.setListener(nullptr);
  bool Read = Reader.ReadAST(ModuleFilePath, serialization::MK_MainFile,
                             SourceLocation(),
                             Complain ? ASTReader::ARR_None
                                      : ASTReader::ARR_OutOfDate) ==
              ASTReader::Success;
  if (!Read || !Cache)
    return Read;

  auto Entry = std::make_shared<ModuleValidationCache::Entry>();
  bool Abandoned = false;
  for (serialization::ModuleFile &MF : Reader.getModuleManager()) {
    Reader.visitInputFiles(
        MF, /*IncludeSystem=*/false, /*Complain=*/false,
        [&](const serialization::InputFile &IF, bool) {
          if (Abandoned || !IF.getFile())
            return;
          FileEntryRef FE = *IF.getFile();
          llvm::StringRef Name = FE.getFileEntry().tryGetRealPathName();
          if (Name.empty())
            Name = FE.getName();
          auto Identity = fileIdentityOf(Name);
          if (!Identity || Identity->Size != uint64_t(FE.getSize()) ||
              Identity->Device != FE.getUniqueID().getDevice() ||
              Identity->Inode != FE.getUniqueID().getFile() ||
              Identity->ModifiedNanos / 1000000000 !=
                  int64_t(FE.getModificationTime())) {
            Abandoned = true;
            return;
          }
          Entry->Inputs.push_back({Name.str(), *Identity, ""});
        });
  }
  auto Module = fileIdentityOf(ModuleFilePath);
  if (Abandoned || Entry->Inputs.empty() || !Module)
    return true;
  Entry->Module = *Module;
  std::string Key = (ModuleFilePath + llvm::StringRef("\0", 1) + ChainKey).str();
  Cache->store(Key, std::move(Entry));
  return true;
}

bool isFreshVerdict(const ModuleValidationCache::Entry &E,
                    llvm::StringRef ModuleFilePath,
                    llvm::vfs::FileSystem &VFS) {
  auto Module = fileIdentityOf(ModuleFilePath);
  if (!Module || !(*Module == E.Module))
    return false;
  for (const auto &In : E.Inputs) {
    auto Status = VFS.status(In.Path);
    if (!Status || Status->getUniqueID().getDevice() != In.Identity.Device ||
        Status->getUniqueID().getFile() != In.Identity.Inode ||
        Status->getSize() != In.Identity.Size ||
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            Status->getLastModificationTime().time_since_epoch())
                .count() != In.Identity.ModifiedNanos)
      return false;
    auto Real = fileIdentityOf(In.Path);
    if (!Real || !(*Real == In.Identity))
      return false;
  }
  return true;
}

bool IsModuleFileUpToDate(llvm::StringRef ModuleFilePath,
                          const ReusablePrerequisiteModules &Prereqs,
                          llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> VFS,
                          std::string *Reason = nullptr) {
  // Before anything reads it: a file damaged in place keeps its size and
  // time, and clang's reader may crash on it; and clang does not notice a
  // header that now shadows what the build found.
  if (!moduleFileRecordHolds(ModuleFilePath, Reason))
    return false;
  std::string ChainKey;
  Prereqs.getValidationChainKey(ChainKey);
  std::string Key = (ModuleFilePath + llvm::StringRef("\0", 1) + ChainKey).str();
  // A verdict kept by the last session spares reading the whole file.
  awaitModuleMemos();
  ModuleValidationCache &Cache = getModuleValidationCache();
  if (auto Entry = Cache.lookup(Key)) {
    if (isFreshVerdict(*Entry, ModuleFilePath, *VFS)) {
      log("Module file {0} is up to date via the validation cache",
          ModuleFilePath);
      return true;
    }
    Cache.eraseIfSame(Key, Entry.get());
  }
  IgnoreDiagnostics Ignore;
  if (readModuleFileForValidation(ModuleFilePath, Prereqs, VFS, Ignore,
                                  /*Complain=*/false, &Cache, ChainKey))
    return true;
  if (!Reason)
    return false;
  FirstProblemConsumer First(DiagnosticsEngine::Warning);
  readModuleFileForValidation(ModuleFilePath, Prereqs, VFS, First,
                              /*Complain=*/true, nullptr, "");
  *Reason = First.FirstProblem.empty() ? "the module file could not be validated"
                                       : First.FirstProblem;
  return false;
}

bool ReusablePrerequisiteModules::canReuse(
    const CompilerInvocation &,
    llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> VFS) const {
  if (CommandGeneration && CommandGeneration->load() != RecordedGeneration)
    return false;
  for (const auto &F : FailedModules) {
    if (F.FailedSource.empty())
      continue;
    auto Status = VFS->status(F.FailedSource);
    if (bool(Status) != F.FailedSourceStatus.has_value())
      return false;
    if (Status &&
        (Status->getSize() != F.FailedSourceStatus->first ||
         std::chrono::duration_cast<std::chrono::nanoseconds>(
             Status->getLastModificationTime().time_since_epoch())
                 .count() != F.FailedSourceStatus->second))
      return false;
  }
  for (const auto &MF : RequiredModules) {
    llvm::StringRef Path = MF->getModuleFilePath();
    const auto &Identity = MF->getPublishedSourceIdentity();
    if (Identity) {
      auto Now = fileIdentityOf(MF->getPublishedSourcePath());
      if (Now && *Now == *Identity)
        Path = MF->getPublishedSourcePath();
    }
    if (!IsModuleFileUpToDate(Path, *this, VFS))
      return false;
  }
  return true;
}

llvm::Expected<std::string> ReusablePrerequisiteModules::getBuildChainKey() const {
  std::vector<const ModuleFile *> Sorted;
  for (const auto &MF : RequiredModules)
    Sorted.push_back(MF.get());
  llvm::stable_sort(Sorted, [](const ModuleFile *A, const ModuleFile *B) {
    return A->getModuleName() < B->getModuleName();
  });
  std::string Key;
  for (const ModuleFile *MF : Sorted) {
    std::optional<FileIdentity> Identity = MF->getPublishedSourceIdentity();
    llvm::StringRef ToRead = MF->getModuleFilePath();
    bool Published = true;
    if (!Identity) {
      Identity = fileIdentityOf(MF->getPublishedSourcePath());
      if (!Identity)
        return stringError("Module prerequisite producer is unavailable");
      ToRead = MF->getPublishedSourcePath();
      Published = false;
    }
    if (auto Digest = producerDigest(*Identity, ToRead, Published))
      Key += llvm::formatv("{0}:{1}:{2};", MF->getModuleName(), Identity->Size,
                           *Digest)
                 .str();
    else
      Key += llvm::formatv("{0}:{1}:{2}:{3}:{4};", MF->getModuleName(),
                           Identity->Size, Identity->Device, Identity->Inode,
                           Identity->ModifiedNanos)
                 .str();
  }
  return Key;
}

// ---- In-memory module file cache ----

class ModuleFileCache {
public:
  static std::string cacheKey(llvm::StringRef ModuleName,
                              llvm::StringRef ModuleUnitFileName,
                              llvm::StringRef Key) {
    std::string K = ModuleName.str();
    K.push_back('\0');
    K += maybeCaseFoldPath(ModuleUnitFileName);
    K.push_back('\0');
    K += Key;
    return K;
  }
  std::shared_ptr<const ModuleFile> getModule(llvm::StringRef ModuleName,
                                              llvm::StringRef Unit,
                                              llvm::StringRef Key) {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto It = Files.find(cacheKey(ModuleName, Unit, Key));
    if (It == Files.end())
      return nullptr;
    if (auto MF = It->second.lock())
      return MF;
    Files.erase(It);
    return nullptr;
  }
  void add(llvm::StringRef ModuleName, llvm::StringRef Unit, llvm::StringRef Key,
           std::shared_ptr<const ModuleFile> MF) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Files[cacheKey(ModuleName, Unit, Key)] = MF;
  }
  void remove(llvm::StringRef ModuleName, llvm::StringRef Unit,
              llvm::StringRef Key) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Files.erase(cacheKey(ModuleName, Unit, Key));
  }

private:
  std::mutex Mutex;
  llvm::StringMap<std::weak_ptr<const ModuleFile>> Files;
};

// ---- Project modules ----

bool isBuildable(const GlobalCompilationDatabase &CDB, ProjectModules &MDB,
                 llvm::StringRef ModuleName, PathRef RequiredSrcFile) {
  std::string Unit = MDB.getSourceForModuleName(ModuleName, RequiredSrcFile);
  if (Unit.empty())
    return false;
  if (CDB.getCompileCommand(Unit))
    return true;
  auto Info = CDB.getProjectInfo(Unit);
  return Info && !Info->SourceRoot.empty();
}

// ---- Tally of one prerequisite request ----

struct PrerequisiteTally {
  std::atomic<uint32_t> Reused{0};
  std::atomic<uint32_t> Built{0};
  std::atomic<uint64_t> ReuseCheckMicros{0};
  std::atomic<uint64_t> BuildMicros{0};
};
Key<PrerequisiteTally *> PrerequisiteTallyKey;

// ---- Compilation ----

llvm::Expected<std::shared_ptr<BuiltModuleFile>>
buildModuleFile(llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
                tooling::CompileCommand Cmd, llvm::StringRef ModuleFilePath,
                const ThreadsafeFS &TFS,
                const ReusablePrerequisiteModules &BuiltModuleFiles,
                const ModuleBuildWorkerOptions &Options, bool &AlreadyPublished,
                bool OwnedOutput) {
  AlreadyPublished = false;
  if (auto C = cancelledNow())
    return std::move(*C);
  llvm::StringRef Dir = llvm::sys::path::parent_path(ModuleFilePath);
  if (std::error_code EC = llvm::sys::fs::create_directories(
          Dir, true, llvm::sys::fs::perms(0770)))
    return stringError(llvm::formatv(
        "Failed to create module cache directory {0}: {1}", Dir, EC.message()));
  llvm::SmallString<256> Temp;
  if (OwnedOutput) {
    Temp = Dir;
    llvm::sys::path::append(Temp, "staged.pcm");
  } else {
    llvm::sys::fs::createUniquePath(ModuleFilePath + ".tmp-%%-%%-%%-%%-%%-%%",
                                    Temp, /*MakeAbsolute=*/false);
  }
  std::string TempPath = Temp.str().str();
  auto RemoveTemp = llvm::make_scope_exit([&] {
    if (!TempPath.empty() && !DebugModulesBuilder)
      llvm::sys::fs::remove(TempPath);
  });
  Cmd.Output = TempPath;

  ParseInputs Inputs;
  Inputs.TFS = &TFS;
  Inputs.CompileCommand = std::move(Cmd);
  IgnoreDiagnostics IgnoreDiags;
  auto CI = buildCompilerInvocation(Inputs, IgnoreDiags);
  if (!CI)
    return stringError("Failed to build compiler invocation");
  bool Bounded = Options.OutputLimitBytes != 0 || Options.CaptureLimitBytes != 0;
  if (Bounded) {
    // The owned generation's builder writes no dependency file of its own;
    // any other side output makes a bounded build refuse the command.
    if (OwnedOutput)
      CI->getDependencyOutputOpts().OutputFile.clear();
    if (llvm::Error E = validateBoundedModuleBuildOutputs(*CI))
      return std::move(E);
  }
  auto FS = Inputs.TFS->view(Inputs.CompileCommand.Directory);
  auto Buf = FS->getBufferForFile(Inputs.CompileCommand.Filename);
  if (!Buf)
    return stringError("Failed to create buffer");
  if (auto C = cancelledNow())
    return std::move(*C);

  CI->getLangOpts().SkipODRCheckInGMF = true;
  CI->getHeaderSearchOpts().ValidateASTInputFilesContent = true;
  BuiltModuleFiles.adjustHeaderSearchOptions(CI->getHeaderSearchOpts());
  CI->getFrontendOpts().OutputFile = TempPath;

  auto Worker = buildModuleInWorker(*CI, (*Buf)->getBuffer(), TFS,
                                    Inputs.CompileCommand.Directory, Options);
  if (!Worker) {
    if (auto C = cancelledNow()) {
      llvm::consumeError(Worker.takeError());
      return std::move(*C);
    }
    return Worker.takeError();
  }
  std::string AbsentNames;
  if (*Worker) {
    const ModuleBuildWorkerResult &R = **Worker;
    AbsentNames = R.AbsentNames;
    if (R.Usage)
      log("Module worker built {0} in {1} ms: CPU {2} ms, peak {3} MiB",
          ModuleName, R.ElapsedMilliseconds, R.Usage->CpuMicroseconds / 1000,
          R.Usage->PeakResidentKiB >> 10);
    else
      log("Module worker built {0} in {1} ms", ModuleName, R.ElapsedMilliseconds);
    if (auto C = cancelledNow())
      return std::move(*C);
  } else {
    FirstProblemConsumer First(DiagnosticsEngine::Error);
    auto Clang = prepareCompilerInstance(std::move(CI), /*Preamble=*/nullptr,
                                         std::move(*Buf), std::move(FS), First);
    if (!Clang)
      return stringError("Failed to prepare compiler instance");
    if (auto C = cancelledNow())
      return std::move(*C);
    GenerateReducedModuleInterfaceAction Action;
    Clang->ExecuteAction(Action);
    if (auto C = cancelledNow())
      return std::move(*C);
    if (Clang->getDiagnostics().hasErrorOccurred()) {
      vlog("Failed to compile {0} with command: {1}", ModuleUnitFileName,
           llvm::join(Inputs.CompileCommand.CommandLine, " "));
      std::string Used = BuiltModuleFiles.getAsString();
      if (!Used.empty())
        vlog("The actual used module files built by clangd is {0}", Used);
      return stringError(llvm::formatv(
          "Failed to compile {0}. Use '--log=verbose' to view detailed failure "
          "reasons. It is helpful to use '--debug-modules-builder' flag to keep "
          "the clangd's built module files to reproduce the failure for "
          "debugging. Remember to remove them after debugging.{1}",
          ModuleUnitFileName,
          First.FirstProblem.empty() ? "" : " First error: " + First.FirstProblem));
    }
  }
  // An older record goes, unless another builder's file (and with it its
  // record) is already there.
  if (!llvm::sys::fs::exists(ModuleFilePath))
    llvm::sys::fs::remove(ModuleFilePath + ".inputs");
  // Another builder's file at the destination is kept, never replaced.
  if (::renameat2(AT_FDCWD, TempPath.c_str(), AT_FDCWD,
                  ModuleFilePath.str().c_str(), RENAME_NOREPLACE) == 0) {
    TempPath.clear();
    // Its content digest, checked before any later reuse reads it.
    if (llvm::Error E =
            writeModuleFileRecord(ModuleFilePath, OwnedOutput, AbsentNames))
      elog("Module file {0} has no content record: {1}", ModuleFilePath,
           std::move(E));
  } else {
    int Err = errno;
    if (llvm::sys::fs::exists(ModuleFilePath))
      AlreadyPublished = true;
    else
      return stringError(llvm::formatv("Failed to publish module file {0}: {1}",
                                       ModuleFilePath,
                                       std::error_code(Err, std::generic_category())
                                           .message()));
  }
  return BuiltModuleFile::make(ModuleName, ModuleFilePath);
}

std::string oneLine(std::string Text) {
  std::replace(Text.begin(), Text.end(), '\n', ' ');
  return Text;
}

// ---- Copy scan of one root ----

/// Whether a lease file's copy may be removed, and removes both when it may.
bool removeAbandonedCopy(llvm::StringRef Copy, const struct stat &CopyStat) {
  std::string LeasePath = (Copy + ".lease").str();
  struct stat LeaseStat;
  if (::lstat(LeasePath.c_str(), &LeaseStat) != 0 || !S_ISREG(LeaseStat.st_mode) ||
      LeaseStat.st_size != 0 || LeaseStat.st_nlink != 1)
    return false;
  llvm::sys::fs::UniqueID ID(LeaseStat.st_dev, LeaseStat.st_ino);
  {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    if (PendingModuleReadLeaseCreators != 0 ||
        ActiveModuleReadLeaseIDs.count(ID) ||
        ActiveModuleReadLeases.count(LeasePath) ||
        !CollectingModuleReadLeaseIDs.insert(ID).second)
      return false;
  }
  auto Done = llvm::make_scope_exit([&] {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    CollectingModuleReadLeaseIDs.erase(ID);
  });
  int FD = ::open(LeasePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (FD < 0)
    return false;
  auto Release = [&] {
    unlockRecord(FD);
    ::close(FD);
  };
  struct stat Open;
  if (::fstat(FD, &Open) != 0 || Open.st_dev != LeaseStat.st_dev ||
      Open.st_ino != LeaseStat.st_ino || !S_ISREG(Open.st_mode) ||
      Open.st_size != 0 ||
      llvm::sys::fs::tryLockFile(FD, std::chrono::milliseconds(0),
                                 llvm::sys::fs::LockKind::Exclusive)) {
    Release();
    return false;
  }
  struct stat Again, CopyNow;
  if (::lstat(LeasePath.c_str(), &Again) != 0 || Again.st_dev != LeaseStat.st_dev ||
      Again.st_ino != LeaseStat.st_ino ||
      ::lstat(Copy.str().c_str(), &CopyNow) != 0 || !S_ISREG(CopyNow.st_mode) ||
      CopyNow.st_dev != CopyStat.st_dev || CopyNow.st_ino != CopyStat.st_ino ||
      llvm::sys::fs::remove(Copy)) {
    Release();
    return false;
  }
  llvm::sys::fs::unlockFile(FD);
  ::close(FD);
  if (::lstat(LeasePath.c_str(), &Again) == 0 && Again.st_dev == LeaseStat.st_dev &&
      Again.st_ino == LeaseStat.st_ino)
    llvm::sys::fs::remove(LeasePath);
  return true;
}

/// The bounded scan of one cache root for abandoned copies, resumed across
/// passes of the maintenance thread.
class ModuleReadCopyCollector {
public:
  explicit ModuleReadCopyCollector(std::string Root) : ScanRoot(std::move(Root)) {}

  /// Examines at most Limit entries; Limit 0 scans to the end.
  std::optional<CopyScanStep> step(unsigned Limit) {
    CopyScanStep Step;
    if (!Scanning) {
      int64_t Now = steadyNanos();
      if (Limit != 0 && Now < NextScan)
        return std::nullopt;
      NextScan = Now + 30 * int64_t(1000000000);
      struct stat RootStat;
      if (::lstat(ScanRoot.c_str(), &RootStat) != 0 || !S_ISDIR(RootStat.st_mode))
        return std::nullopt;
      std::error_code EC;
      Iterator = llvm::sys::fs::recursive_directory_iterator(ScanRoot, EC,
                                                            /*Follow=*/false);
      Scanning = !EC && Iterator != End;
    }
    while (Scanning && (Limit == 0 || Step.Examined < Limit)) {
      ++Step.Examined;
      std::string Path = Iterator->path();
      unsigned Depth = Iterator.level();
      llvm::StringRef Name = llvm::sys::path::filename(Path);
      struct stat S;
      if (::lstat(Path.c_str(), &S) != 0) {
        Iterator.no_push();
      } else if (S_ISDIR(S.st_mode)) {
        if (!copyScanEnters(Depth, Name))
          Iterator.no_push();
      } else if (S_ISREG(S.st_mode) && copyScanCandidate(Depth, Name)) {
        if (removeAbandonedCopy(Path, S))
          ++Step.Removed;
      }
      std::error_code EC;
      Iterator.increment(EC);
      if (EC) {
        vlog("Stopped bounded BMI copy scan {0}: {1}", ScanRoot, EC.message());
        Iterator = End;
        Scanning = false;
      } else if (Iterator == End) {
        Iterator = End;
        Scanning = false;
      }
    }
    Step.More = Scanning;
    vlog("BMI copy maintenance {0}: examined={1} removed={2} more={3}",
         ScanRoot, Step.Examined, Step.Removed, Step.More ? "true" : "false");
    return Step;
  }
  bool scanning() const { return Scanning; }

private:
  std::string ScanRoot;
  llvm::sys::fs::recursive_directory_iterator Iterator;
  llvm::sys::fs::recursive_directory_iterator End;
  bool Scanning = false;
  int64_t NextScan = 0;
};

// ---- Locks ----

/// Whether the owner named in a LockFileManager lock file is a process of
/// this host that has ended.
bool lockOwnerProvablyDead(llvm::StringRef LockPath, int &PID) {
  auto Buffer = llvm::MemoryBuffer::getFile(LockPath + ".lock");
  if (!Buffer)
    return false;
  auto [Host, PIDText] = (*Buffer)->getBuffer().trim().split(' ');
  char Ours[256] = {};
  if (::gethostname(Ours, sizeof(Ours) - 1) != 0 || Host != Ours ||
      PIDText.trim().getAsInteger(10, PID) || PID <= 0)
    return false;
  return ::kill(PID, 0) != 0 && errno == ESRCH;
}

} // namespace

// ---- The scan for abandoned copies ----

CopyScanStep collectAbandonedCopies(llvm::StringRef Root) {
  ModuleReadCopyCollector Collector(Root.str());
  return Collector.step(0).value_or(CopyScanStep());
}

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
  struct CacheCollectors {
    std::string Root;
    std::string WorkersRoot;
    std::shared_ptr<ModuleBuildWorkerCollector> Workers;
    std::shared_ptr<ModuleReadCopyCollector> ReadCopies;
    std::shared_ptr<ModuleBuildCache> Owned;
    std::optional<std::string> OwnedUnavailableReason;
  };

  void configureWorkers();
  void maintenanceLoop();
  /// A unit's command with the invocation made from it (none when it
  /// yields none).
  using PreparedInvocations =
      std::map<std::string, std::pair<tooling::CompileCommand,
                                      std::shared_ptr<CompilerInvocation>>>;
  PreparedInvocations prepareInvocations(PathRef File,
                                         llvm::ArrayRef<std::string> Names,
                                         const ThreadsafeFS &TFS,
                                         CachingProjectModules &MDB,
                                         const ReusablePrerequisiteModules &Out);
  void selectPrebuilt(PathRef File, llvm::StringRef Name,
                      const ThreadsafeFS &TFS, CachingProjectModules &MDB,
                      ReusablePrerequisiteModules &Out,
                      const PreparedInvocations &Prepared);
  llvm::Expected<std::shared_ptr<const ModuleFile>>
  getOrBuildSingleModule(llvm::StringRef ModuleName,
                         llvm::StringRef ModuleUnitFileName,
                         tooling::CompileCommand Cmd, const ThreadsafeFS &TFS,
                         const ReusablePrerequisiteModules &BuiltModuleFiles);
  llvm::Expected<std::shared_ptr<const ModuleFile>>
  getOrBuildLocked(llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
                   tooling::CompileCommand Cmd, const ThreadsafeFS &TFS,
                   const ReusablePrerequisiteModules &BuiltModuleFiles,
                   llvm::StringRef Root, int64_t Start, bool &Attempted,
                   bool &Built);
  llvm::Error registerRoot(llvm::StringRef Root);
  /// The root's owned module cache, opened on first use; none when the
  /// owned cache is not used there.
  llvm::Expected<std::shared_ptr<ModuleBuildCache>>
  ownedCache(llvm::StringRef Root);
  /// The owned path of a build: none when the owned cache gave no answer
  /// and the kept-file path is to be taken.
  std::optional<llvm::Expected<std::shared_ptr<const ModuleFile>>>
  getOrBuildOwned(ModuleBuildCache &Cache, llvm::StringRef ModuleName,
                  llvm::StringRef ModuleUnitFileName, tooling::CompileCommand &Cmd,
                  const ThreadsafeFS &TFS,
                  const ReusablePrerequisiteModules &BuiltModuleFiles,
                  llvm::StringRef BuildKey, llvm::StringRef LockPath,
                  ModuleBuildWorkerOptions Options, std::string &Reason,
                  bool &Attempted, bool &Built);

  const GlobalCompilationDatabase &CDB;
  ModuleFileCache FileCache;
  std::mutex RecentMutex;
  llvm::StringMap<llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8>>
      RecentPrerequisites;
  ModuleSourceCache SourceCache;
  std::atomic<uint64_t> CommandGeneration{1};
  GlobalCompilationDatabase::CommandChanged::Subscription CommandsChanged;
  std::atomic<int32_t> ActiveBuilds{0};
  ModuleBuildWorkerOptions WorkerOptions;
  uint32_t OwnedPayloadMiB = 0;
  std::string ConfigurationError;

  std::mutex OwnedCacheOpenMutex;
  std::mutex MaintenanceMutex;
  std::condition_variable MaintenanceWakeup;
  bool StopMaintenance = false;
  llvm::StringSet<> RegisteredCacheRoots;
  std::vector<CacheCollectors> Collectors;
  uint64_t CollectorsGeneration = 0;
  std::thread MaintenanceThread;

  std::unique_ptr<ModuleBuildPool> Pool;
  unsigned PoolLimit = 1;
};

ModulesBuilder::ModulesBuilderImpl::ModulesBuilderImpl(
    const GlobalCompilationDatabase &CDB)
    : CDB(CDB) {
  unsigned N = std::min(std::max(unsigned(ModuleBuildWorkers), 1u), 4u);
  llvm::ThreadPoolStrategy Strategy = llvm::heavyweight_hardware_concurrency(N);
  Strategy.Limit = true;
  Strategy.UseJobserver = false;
  Pool = std::make_unique<ModuleBuildPool>(Strategy);
  PoolLimit = Pool->limit();
  CommandsChanged = CDB.watch([this](const std::vector<std::string> &) {
    CommandGeneration.fetch_add(1);
  });
  const auto &Stated = ModuleCachePlatform::stated();
  configureWorkers();
  if (!ConfigurationError.empty())
    elog("Module worker configuration failed: {0}", ConfigurationError);
  log("Module builds: {0}; owned module cache {1}; the system provides {2}; "
      "{3} open files",
      // A refused mix does not fall back to clangd: its builds fail.
      WorkerOptions.Policy != WorkerPolicy::InProcess ? "in supervised workers"
                                                      : "in clangd",
      OwnedPayloadMiB ? llvm::formatv("{0} MiB", OwnedPayloadMiB).str()
                      : std::string("not used"),
      ModuleCachePlatform::describe(Stated), ModuleCachePlatform::openFiles());
  MaintenanceThread = std::thread([this] { maintenanceLoop(); });
}

void ModulesBuilder::ModulesBuilderImpl::configureWorkers() {
  auto Fail = [&](std::string Message) { ConfigurationError = std::move(Message); };
  WorkerOptions.Policy = ModuleWorkerPolicy;
  bool InProcess = WorkerOptions.Policy == WorkerPolicy::InProcess;
  OwnedPayloadMiB = (!InProcess || ModuleOwnedCacheMiB.getNumOccurrences())
                        ? unsigned(ModuleOwnedCacheMiB)
                        : 0;
  WorkerOptions.DeadlineMilliseconds = int64_t(ModuleWorkerTimeoutSeconds) * 1000;
  WorkerOptions.IsCancelled = [] { return isCancelled() != 0; };
  WorkerOptions.OutputLimitBytes = uint64_t(ModuleWorkerOutputMiB) * MiB;
  WorkerOptions.CaptureLimitBytes = uint64_t(ModuleWorkerCaptureMiB) * MiB;
  if (OwnedPayloadMiB != 0) {
    if (WorkerOptions.OutputLimitBytes == 0)
      WorkerOptions.OutputLimitBytes = 256 * MiB;
    if (WorkerOptions.CaptureLimitBytes == 0)
      WorkerOptions.CaptureLimitBytes = 64 * MiB;
    const auto &Stated = ModuleCachePlatform::stated();
    if (!ModuleCachePlatform::providesOwnedCache(Stated))
      Fail("The owned module cache needs open-file locks, relative "
           "directories and removal while open; this system provides " +
           ModuleCachePlatform::describe(Stated));
    if (ModuleOwnedCacheSlots == 0 || ModuleOwnedCacheSlots > 4096)
      Fail("Owned generation count must be 1-4096");
  }
  if (InProcess && (ModuleWorkerOutputMiB != 0 || ModuleWorkerCaptureMiB != 0 ||
                    OwnedPayloadMiB != 0))
    Fail("Worker payload bounds require worker isolation");
  WorkerOptions.AddressSpaceLimitBytes =
      uint64_t(ModuleWorkerAggregateAddressSpaceMiB) * MiB / std::max(1u, PoolLimit);
  WorkerOptions.WorkerExecutable =
      !ModuleWorkerExecutable.empty()
          ? ModuleWorkerExecutable.getValue()
          : llvm::sys::fs::getMainExecutable(nullptr, nullptr);
  if (!InProcess && (ModuleWorkerTimeoutSeconds == 0 ||
                     WorkerOptions.AddressSpaceLimitBytes == 0))
    Fail("Worker timeout and address-space limit must be positive");
  if (!ModuleWorkerCgroupRoot.empty()) {
    if (InProcess || ModuleWorkerAggregateMemoryMiB == 0) {
      Fail("Cgroup memory admission requires worker isolation and a positive "
           "memory limit");
    } else if (auto Budget = createModuleBuildWorkerMemoryBudget(
                   ModuleWorkerCgroupRoot,
                   uint64_t(ModuleWorkerAggregateMemoryMiB) * MiB)) {
      WorkerOptions.MemoryBudget = std::move(*Budget);
    } else {
      Fail(llvm::toString(Budget.takeError()));
    }
  }
}

ModulesBuilder::ModulesBuilderImpl::~ModulesBuilderImpl() {
  Pool->wait();
  {
    std::lock_guard<std::mutex> Lock(MaintenanceMutex);
    StopMaintenance = true;
  }
  MaintenanceWakeup.notify_one();
  MaintenanceThread.join();
  Pool.reset();
}

void ModulesBuilder::ModulesBuilderImpl::maintenanceLoop() {
  uint64_t Cursor = 0, LastSeen = 0;
  bool More = false;
  while (true) {
    std::vector<CacheCollectors> Pass;
    {
      std::unique_lock<std::mutex> Lock(MaintenanceMutex);
      auto Deadline = std::chrono::steady_clock::now() +
                      (More ? std::chrono::milliseconds(100)
                            : std::chrono::milliseconds(5000));
      MaintenanceWakeup.wait_until(Lock, Deadline, [&] {
        return StopMaintenance || CollectorsGeneration != LastSeen;
      });
      if (StopMaintenance)
        return;
      LastSeen = CollectorsGeneration;
      size_t Take = std::min<size_t>(8, Collectors.size());
      for (size_t I = 0; I < Take; ++I)
        Pass.push_back(Collectors[Cursor++ % Collectors.size()]);
    }
    More = false;
    for (auto &Entry : Pass) {
      Entry.Workers->collect(32);
      Entry.ReadCopies->step(32);
      More |= Entry.ReadCopies->scanning();
      if (Entry.Owned) {
        auto Reclaimed = Entry.Owned->collect(32);
        if (!Reclaimed)
          elog("Owned module cache {0}: {1}", Entry.Owned->root(),
               Reclaimed.takeError());
        else if (*Reclaimed)
          vlog("Owned module cache {0}: reclaimed {1} generations",
               Entry.Owned->root(), *Reclaimed);
      }
    }
  }
}

llvm::Error ModulesBuilder::ModulesBuilderImpl::registerRoot(llvm::StringRef Root) {
  if (Root == privateFallbackModuleCacheRoot())
    if (llvm::Error E = ensurePrivateModuleCacheRoot(Root))
      return E;
  {
    std::lock_guard<std::mutex> Lock(MaintenanceMutex);
    if (!RegisteredCacheRoots.insert(Root).second)
      return llvm::Error::success();
    std::string Workers = Root.str() + "/.workers-v1";
    Collectors.push_back(
        {Root.str(), Workers, std::make_shared<ModuleBuildWorkerCollector>(Workers),
         std::make_shared<ModuleReadCopyCollector>(Root.str()), nullptr,
         std::nullopt});
    ++CollectorsGeneration;
  }
  MaintenanceWakeup.notify_one();
  return llvm::Error::success();
}


llvm::Expected<std::shared_ptr<ModuleBuildCache>>
ModulesBuilder::ModulesBuilderImpl::ownedCache(llvm::StringRef Root) {
  std::lock_guard<std::mutex> Opening(OwnedCacheOpenMutex);
  auto Find = [&]() -> CacheCollectors * {
    for (auto &C : Collectors)
      if (C.Root == Root)
        return &C;
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> Lock(MaintenanceMutex);
    CacheCollectors *C = Find();
    if (!C)
      return nullptr;
    if (C->Owned)
      return C->Owned;
    if (C->OwnedUnavailableReason && !C->OwnedUnavailableReason->empty())
      return nullptr;
  }
  std::string Reason = ModuleCachePlatform::measure(Root);
  {
    std::lock_guard<std::mutex> Lock(MaintenanceMutex);
    CacheCollectors *C = Find();
    if (!C->OwnedUnavailableReason) {
      C->OwnedUnavailableReason = Reason;
      if (!Reason.empty())
        log("Module cache {0}: a copy of each BMI for each reader; the owned "
            "cache is not used here: {1}",
            Root, Reason);
      else
        log("Module cache {0}: owned, {1} MiB of payloads", Root, OwnedPayloadMiB);
    }
    if (!Reason.empty())
      return nullptr;
  }
  llvm::SmallString<256> OwnedRoot(Root);
  llvm::sys::path::append(OwnedRoot, owned::DirectoryName);
  auto Opened = ModuleBuildCache::open(OwnedRoot, uint64_t(OwnedPayloadMiB) * MiB,
                                       unsigned(ModuleOwnedCacheSlots));
  if (!Opened)
    return Opened.takeError();
  {
    std::lock_guard<std::mutex> Lock(MaintenanceMutex);
    CacheCollectors *C = Find();
    if (C->Owned)
      return C->Owned;
    C->Owned = *Opened;
    ++CollectorsGeneration;
  }
  MaintenanceWakeup.notify_one();
  return *Opened;
}

std::optional<llvm::Expected<std::shared_ptr<const ModuleFile>>>
ModulesBuilder::ModulesBuilderImpl::getOrBuildOwned(
    ModuleBuildCache &Cache, llvm::StringRef ModuleName,
    llvm::StringRef ModuleUnitFileName, tooling::CompileCommand &Cmd,
    const ThreadsafeFS &TFS, const ReusablePrerequisiteModules &BuiltModuleFiles,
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
  uint64_t Output = Options.OutputLimitBytes, Capture = Options.CaptureLimitBytes;
  if (Output == 0 || Output + Capture < Output)
    return llvm::Expected<std::shared_ptr<const ModuleFile>>(
        stringError("Owned worker envelope is invalid"));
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
        stringError("Owned worker admission deadline exhausted"));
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
        stringError("Owned immutable generation collision"));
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
  if (!ConfigurationError.empty())
    return stringError(ConfigurationError);
  int64_t Start = steadyNanos();
  std::string Root = getModuleCacheRoot(ModuleUnitFileName, CDB);
  bool Attempted = false, Built = false;
  llvm::Expected<std::shared_ptr<const ModuleFile>> Result =
      [&]() -> llvm::Expected<std::shared_ptr<const ModuleFile>> {
    if (llvm::Error E = registerRoot(Root))
      return std::move(E);
    int32_t Active = ++ActiveBuilds;
    vlog("Module build task {0} started (active={1}, limit={2})", ModuleName,
         Active, PoolLimit);
    auto Finish = llvm::make_scope_exit([&] {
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
  llvm::StringRef LockDir = llvm::sys::path::parent_path(LockPath);
  if (std::error_code EC = llvm::sys::fs::create_directories(
          LockDir, true, llvm::sys::fs::perms(0770)))
    return stringError(llvm::formatv("Failed to create lock directory {0}: {1}",
                                     LockDir, EC.message()));
  int AnchorFD = ::open(LockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (AnchorFD < 0)
    return stringError(llvm::formatv("Failed to open lock file anchor {0}: {1}",
                                     LockPath, std::strerror(errno)));
  auto CloseAnchor = llvm::make_scope_exit([&] { ::close(AnchorFD); });

  // A wait ends at the build's deadline; a lock is broken only when its
  // owner is a process of this host that has ended.
  int64_t Deadline = Start + WorkerOptions.DeadlineMilliseconds * 1000000;
  std::unique_ptr<llvm::LockFileManager> Lock;
  unsigned Waited = 0;
  // Where the system makes no links (Windows under the runtime), the lock
  // file manager cannot lock at all; an exclusive open-file lock on the
  // anchor takes its place there, which the system drops with its owner.
  bool OnAnchor = false;
  while (true) {
    if (auto C = cancelledNow())
      return std::move(*C);
    if (OnAnchor) {
      int E = ModuleCachePlatform::lock(AnchorFD, /*Exclusive=*/true,
                                        /*Wait=*/false);
      if (E == 0)
        break;
      if (E != EAGAIN && E != EWOULDBLOCK && E != EACCES)
        return stringError(llvm::formatv("Failed to lock {0}: {1}", LockPath,
                                         std::strerror(E)));
      if (steadyNanos() >= Deadline)
        return stringError(
            llvm::formatv("Timed out waiting for module lock {0} after {1}s",
                          LockPath, Waited));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      log("Still waiting for module lock {0} after {1}s", LockPath, ++Waited);
      continue;
    }
    auto Manager = std::make_unique<llvm::LockFileManager>(LockPath);
    auto Owned = Manager->tryLock();
    if (!Owned) {
      llvm::Error Failed = llvm::handleErrors(
          Owned.takeError(),
          [&](const llvm::ErrorInfoBase &Info) -> llvm::Error {
            std::error_code EC = Info.convertToErrorCode();
            if (ModuleCachePlatform::stated().openFileLocks &&
                (EC == std::errc::function_not_supported ||
                 EC == std::errc::operation_not_supported ||
                 EC == std::errc::operation_not_permitted ||
                 EC == std::errc::permission_denied))
              return llvm::Error::success();
            return llvm::createStringError(EC, "%s: %s", Info.message().c_str(),
                                           EC.message().c_str());
          });
      if (Failed)
        return std::move(Failed);
      vlog("Module lock {0} is an open-file lock: this system makes no links",
           LockPath);
      OnAnchor = true;
      continue;
    }
    if (*Owned) {
      Lock = std::move(Manager);
      break;
    }
    if (steadyNanos() >= Deadline)
      return stringError(llvm::formatv(
          "Timed out waiting for module lock {0} after {1}s", LockPath, Waited));
    if (Manager->waitForUnlockFor(std::chrono::seconds(1)) ==
        llvm::WaitForUnlockResult::Timeout) {
      ++Waited;
      log("Still waiting for module lock {0} after {1}s", LockPath, Waited);
      int PID = 0;
      if (ModuleLockStaleBreakSeconds != 0 &&
          Waited >= ModuleLockStaleBreakSeconds &&
          lockOwnerProvablyDead(LockPath, PID)) {
        log("Breaking module lock {0}: its owner process {1} has ended",
            LockPath, PID);
        Manager->unsafeMaybeUnlock();
      }
    }
  }
  if (auto C = cancelledNow())
    return std::move(*C);

  std::string Reason;
  if (auto Cached = FileCache.getModule(ModuleName, ModuleUnitFileName, BuildKey)) {
    if (IsModuleFileUpToDate(Cached->getModuleFilePath(), BuiltModuleFiles,
                             TFS.view(std::nullopt), &Reason)) {
      log("Reusing module {0} from {1}", ModuleName, Cached->getModuleFilePath());
      return Cached;
    }
    FileCache.remove(ModuleName, ModuleUnitFileName, BuildKey);
  }

  ModuleBuildWorkerOptions Options = WorkerOptions;
  Options.UnitsRoot = Root.str() + "/.workers-v1";
  if (OwnedPayloadMiB != 0) {
    auto Cache = ownedCache(Root);
    if (!Cache)
      elog("Owned module cache of {0} is not opened: {1}; building {2} "
           "privately",
           Root, Cache.takeError(), ModuleName);
    else if (*Cache)
      if (auto Owned = getOrBuildOwned(**Cache, ModuleName, ModuleUnitFileName,
                                       Cmd, TFS, BuiltModuleFiles, BuildKey,
                                       LockPath, Options, Reason, Attempted,
                                       Built))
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
      return stringError(llvm::formatv("Failed to remove stale module file {0}: {1}",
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
    return stringError(llvm::formatv(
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

llvm::Error ModulesBuilder::ModulesBuilderImpl::getOrBuildModuleFiles(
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
  llvm::stable_sort(*Plan, [](const ModuleBuildNode &A, const ModuleBuildNode &B) {
    return A.Level < B.Level;
  });
  llvm::StringSet<> Planned;
  for (const auto &Node : *Plan)
    Planned.insert(Node.ModuleName);

  auto FailedSourceOf = [&](const ModuleBuildNode &Node,
                            const std::optional<tooling::CompileCommand> &Cmd) {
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
    return F;
  };

  // The background index's builds wait behind those of the editor's files.
  const bool *ForIndex = Context::current().get(BackgroundIndexRequestKey);
  auto Queue = ForIndex && *ForIndex ? ModuleBuildPool::Queue::Index
                                     : ModuleBuildPool::Queue::Editor;
  size_t I = 0;
  while (I < Plan->size()) {
    if (auto C = cancelledNow())
      return std::move(*C);
    size_t WaveEnd = I;
    while (WaveEnd < Plan->size() && (*Plan)[WaveEnd].Level == (*Plan)[I].Level)
      ++WaveEnd;
    for (size_t BatchStart = I; BatchStart < WaveEnd; BatchStart += PoolLimit) {
      size_t BatchEnd = std::min(WaveEnd, BatchStart + PoolLimit);
      std::vector<std::optional<llvm::Expected<std::shared_ptr<const ModuleFile>>>>
          Slots(BatchEnd - BatchStart);
      std::vector<std::future<void>> Futures;
      for (size_t N = BatchStart; N < BatchEnd; ++N) {
        const ModuleBuildNode &Node = (*Plan)[N];
        if (Out.isModuleUnitBuilt(Node.ModuleName))
          continue;
        auto FailedDep = llvm::find_if(Node.Dependencies, [&](const std::string &D) {
          return Out.isFailed(D);
        });
        if (FailedDep != Node.Dependencies.end()) {
          ReusablePrerequisiteModules::FailedModule F;
          F.ModuleName = Node.ModuleName;
          if (const auto *Of = Out.failure(*FailedDep)) {
            F.FailedSource = Of->FailedSource;
            F.FailedSourceStatus = Of->FailedSourceStatus;
          }
          F.Reason = llvm::formatv("it imports {0}, which could not be built",
                                   *FailedDep)
                         .str();
          Out.addFailure(std::move(F));
          continue;
        }
        auto Cmd = CDB.getCompileCommand(Node.ModuleUnitFileName);
        if (!Cmd) {
          auto F = FailedSourceOf(Node, Cmd);
          F.Reason = llvm::formatv("No compile command for {0}",
                                   Node.ModuleUnitFileName)
                         .str();
          Out.addFailure(std::move(F));
          continue;
        }
        auto Prereqs = Out.restrictedTo(Node.Dependencies, Planned);
        auto &Slot = Slots[N - BatchStart];
        Futures.push_back(Pool->submit(
            Queue,
            [this, &Slot, &TFS, &Node, Prereqs, Cmd = std::move(*Cmd),
             Ctx = Context::current().clone()]() mutable {
              WithContext Scope(std::move(Ctx));
              Slot.emplace(getOrBuildSingleModule(Node.ModuleName,
                                                  Node.ModuleUnitFileName,
                                                  std::move(Cmd), TFS, *Prereqs));
            }));
      }
      for (auto &F : Futures)
        F.wait();
      llvm::Error Cancelled = llvm::Error::success();
      bool AnyCancelled = false;
      for (size_t N = BatchStart; N < BatchEnd; ++N) {
        auto &Slot = Slots[N - BatchStart];
        if (!Slot)
          continue;
        const ModuleBuildNode &Node = (*Plan)[N];
        if (*Slot) {
          Out.addModuleFile(std::move(**Slot));
          continue;
        }
        std::string Text;
        llvm::Error Rest = llvm::handleErrors(
            Slot->takeError(), [&](std::unique_ptr<CancelledError> C) {
              AnyCancelled = true;
              Cancelled = llvm::joinErrors(std::move(Cancelled),
                                           llvm::Error(std::move(C)));
            });
        if (Rest) {
          auto F = FailedSourceOf(Node, CDB.getCompileCommand(Node.ModuleUnitFileName));
          F.Reason = oneLine(llvm::toString(std::move(Rest)));
          Out.addFailure(std::move(F));
        }
      }
      if (AnyCancelled)
        return Cancelled;
      llvm::consumeError(std::move(Cancelled));
    }
    I = WaveEnd;
  }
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
  std::vector<std::string> Names = Caching.underlying().getRequiredModules(File);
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

// ---- Requests with the editor's text ----

namespace {

/// The file's project modules, reading through the request's file system.
std::unique_ptr<ProjectModules>
requestModules(const GlobalCompilationDatabase &CDB, PathRef File,
               const ThreadsafeFS &TFS) {
  std::unique_ptr<ProjectModules> MDB = CDB.getProjectModules(File);
  if (MDB)
    MDB->setFileSystem(TFS);
  return MDB;
}

/// The project's inputs of the draft's #include preamble, for an invocation
/// and command that such a preamble can serve.
std::optional<ProjectModules::VerifiedInputs>
textualPreambleInputs(ProjectModules &MDB, PathRef File,
                      const ThreadsafeFS &TFS, llvm::StringRef Draft,
                      const tooling::CompileCommand &Cmd,
                      const CompilerInvocation &CI) {
  if (!textualPreambleInvocation(CI))
    return std::nullopt;
  std::optional<tooling::CompileCommand> Own = MDB.getCompileCommand(File);
  if (!Own || !sameCompileCommand(*Own, Cmd))
    return std::nullopt;
  llvm::StringRef Textual = textualPreamble(Draft, CI.getLangOpts());
  if (Textual.empty())
    return std::nullopt;
  RequestModuleFS Request(TFS, File, Textual);
  MDB.setFileSystem(Request);
  return MDB.getVerifiedInputs(File, /*TextualOnly=*/true);
}

/// A question about a file as its draft: the project is shown the draft's
/// module preamble, and the imports below it are added to its answer.
struct DraftQuestion {
  DraftQuestion(const GlobalCompilationDatabase &CDB, PathRef File,
                const ThreadsafeFS &TFS, llvm::StringRef Draft,
                const LangOptions &Opts)
      : Parts(splitDraft(Draft, Opts)),
        Request(TFS, File, requestContents(Draft, Parts)),
        Modules(requestModules(CDB, File, Request)) {}

  std::vector<std::string> requiredNames(ProjectModules &Asked, PathRef File) {
    std::vector<std::string> Names = Asked.getRequiredModules(File);
    addBodyImports(Names, Parts);
    return Names;
  }

  std::optional<DraftParts> Parts;
  RequestModuleFS Request;
  std::unique_ptr<ProjectModules> Modules;
};

} // namespace

struct ModulesBuilder::BoundedBuild {
  std::string Draft;
  Canceler Cancel;
  std::mutex Mutex;
  std::condition_variable Finished;
  bool Done = false;
  std::unique_ptr<PrerequisiteModules> Result;
};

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

std::unique_ptr<PrerequisiteModules>
ModulesBuilder::buildPrerequisiteModulesWithin(
    PathRef File, const ThreadsafeFS &TFS, llvm::StringRef Draft,
    std::chrono::milliseconds Timeout) {
  std::string Key = maybeCaseFoldPath(File);
  std::shared_ptr<BoundedBuild> Build;
  {
    std::lock_guard<std::mutex> Lock(BoundedBuildsMutex);
    std::shared_ptr<BoundedBuild> &Slot = BoundedBuilds[Key];
    // A build under way is joined whatever draft it was started for.
    if (!Slot) {
      Slot = std::make_shared<BoundedBuild>();
      Slot->Draft = Draft.str();
      auto [Ctx, Cancel] = cancelableTask(/*Reason=*/1);
      Slot->Cancel = std::move(Cancel);
      BackgroundTasks.runAsync(
          "prerequisites:" + llvm::sys::path::filename(File),
          [this, Build = Slot, Key, Path = File.str(), &TFS,
           Ctx = std::move(Ctx)]() mutable {
            WithContext Scope(std::move(Ctx));
            auto Result = buildPrerequisiteModulesFor(Path, TFS, Build->Draft);
            {
              std::lock_guard<std::mutex> Lock(BoundedBuildsMutex);
              auto It = BoundedBuilds.find(Key);
              if (It != BoundedBuilds.end() && It->second == Build)
                BoundedBuilds.erase(It);
            }
            std::lock_guard<std::mutex> Lock(Build->Mutex);
            Build->Result = std::move(Result);
            Build->Done = true;
            Build->Finished.notify_all();
          });
    }
    Build = Slot;
  }
  std::unique_lock<std::mutex> Lock(Build->Mutex);
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  if (!Build->Finished.wait_until(Lock, Deadline, [&] { return Build->Done; }))
    return nullptr;
  // The result goes to the first waiter with the build's own draft.
  if (Build->Draft != Draft)
    return nullptr;
  return std::move(Build->Result);
}

void ModulesBuilder::stopBackgroundBuilds() {
  {
    std::lock_guard<std::mutex> Lock(BoundedBuildsMutex);
    for (auto &Entry : BoundedBuilds)
      Entry.second->Cancel();
  }
  BackgroundTasks.wait();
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

bool ModulesBuilder::isBuildableModule(PathRef File, llvm::StringRef ModuleName,
                                       const ThreadsafeFS &TFS,
                                       llvm::StringRef Draft) {
  RequestModuleFS Request(TFS, File, Draft);
  std::unique_ptr<ProjectModules> MDB =
      requestModules(Impl->getCDB(), File, Request);
  if (!MDB)
    return false;
  CachingProjectModules Caching(std::move(MDB), Impl->getSourceCache());
  return isBuildable(Impl->getCDB(), Caching, ModuleName, File);
}

std::vector<std::string>
ModulesBuilder::getRequiredModuleNames(PathRef File, const ThreadsafeFS &TFS,
                                       llvm::StringRef Draft) {
  DraftQuestion Q(Impl->getCDB(), File, TFS, Draft, moduleScanLangOptions());
  if (!Q.Modules)
    return {};
  return Q.requiredNames(*Q.Modules, File);
}

bool ModulesBuilder::hasBuildableRequiredModules(PathRef File,
                                                 const ThreadsafeFS &TFS,
                                                 llvm::StringRef Draft) {
  DraftQuestion Q(Impl->getCDB(), File, TFS, Draft, moduleScanLangOptions());
  if (!Q.Modules)
    return false;
  CachingProjectModules Caching(std::move(Q.Modules), Impl->getSourceCache());
  std::vector<std::string> Names = Q.requiredNames(Caching.underlying(), File);
  llvm::sort(Names);
  // Names whose unit is known already are the cheapest to confirm.
  std::stable_partition(Names.begin(), Names.end(), [&](const std::string &N) {
    return Impl->getSourceCache().knowsName(N);
  });
  return llvm::any_of(Names, [&](const std::string &N) {
    return isBuildable(Impl->getCDB(), Caching, N, File);
  });
}

std::pair<std::vector<std::string>,
          std::optional<ProjectModules::VerifiedInputs>>
ModulesBuilder::getCompletionInputs(PathRef File, const ThreadsafeFS &TFS,
                                    llvm::StringRef Draft,
                                    const tooling::CompileCommand &Cmd,
                                    const CompilerInvocation &CI) {
  DraftQuestion Q(Impl->getCDB(), File, TFS, Draft, CI.getLangOpts());
  if (!Q.Modules)
    return {};
  auto [Names, Inputs] = Q.Modules->getRequiredModulesAndInputs(File);
  addBodyImports(Names, Q.Parts);
  // The inputs of the whole module preamble are not handed back: only
  // those of the #include part serve a textual preamble.
  if (!Inputs)
    return {std::move(Names), std::nullopt};
  return {std::move(Names),
          textualPreambleInputs(*Q.Modules, File, TFS, Draft, Cmd, CI)};
}

std::optional<ProjectModules::VerifiedInputs>
ModulesBuilder::getTextualPreambleInputs(PathRef File, const ThreadsafeFS &TFS,
                                         llvm::StringRef Draft,
                                         const tooling::CompileCommand &Cmd,
                                         const CompilerInvocation &CI) {
  if (!textualPreambleInvocation(CI))
    return std::nullopt;
  DraftQuestion Q(Impl->getCDB(), File, TFS, Draft, CI.getLangOpts());
  if (!Q.Modules || !Q.Modules->getVerifiedInputs(File, /*TextualOnly=*/false))
    return std::nullopt;
  return textualPreambleInputs(*Q.Modules, File, TFS, Draft, Cmd, CI);
}

} // namespace clangd
} // namespace clang
