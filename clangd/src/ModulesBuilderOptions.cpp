//===--- ModulesBuilderOptions.cpp - The modules builder's settings -------===//
//
// The modules builder's command-line options and the settings made of them.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilderOptions.h"
#include "ModuleBuildWorkerBudget.h"
#include "ModuleCachePlatform.h"
#include "support/Cancellation.h"
#include "support/Logger.h"
#include "support/Path.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include <algorithm>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace clang {
namespace clangd {

namespace {

// Declares the builder's command-line options and turns them into the settings and cache-root
// answers that the rest of the builder asks for. moduleBuildSettings copies the option values into
// one ModuleBuildSettings, converts units and checks which combinations work together; a bad mix
// does not stop it but leaves a message in ConfigurationError. The toolchain functions decide
// separately, for each file or root, whether the shared toolchain root and its own payload limit
// apply. The options are read when a function is called, so they must have been parsed before
// then.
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

// The raw value is not range-checked here; requestedModuleBuilds clamps it before use.
llvm::cl::opt<unsigned> ModuleBuildWorkers(
    "modules-builder-workers",
    llvm::cl::desc("Maximum simultaneous prerequisite module compilations "
                   "(1-4, limited to physical cores)."),
    llvm::cl::init(2));

// Where the system provides the owned module cache, modules are built in
// supervised workers and shared through it by default; elsewhere every
// module is compiled in clangd and kept under the module cache root.
bool ownedCacheDefault() {
  // Runs while the option objects below are being constructed, since their initial values call it,
  // so it must not depend on any parsed option.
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
    llvm::cl::desc(
        "Supervised compiler deadline in seconds (must be positive)"),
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

// An in-process policy ignores this default: moduleBuildSettings uses the value then only if the
// option was given explicitly. Otherwise choosing in-process where the default is 1024 would be a
// configuration error by itself.
llvm::cl::opt<unsigned> ModuleOwnedCacheMiB(
    "modules-builder-owned-cache-payload-mib",
    llvm::cl::desc(
        "Owned module stable/staging payload admission in MiB; 0 disables "
        "strict admission (not a filesystem quota; default: 1024 where the "
        "system provides the owned module cache and workers are used, 0 "
        "elsewhere)"),
    llvm::cl::init(ownedCacheDefault() ? 1024 : 0));

// The range is checked only when the owned cache is in use, that is with a payload limit other
// than 0.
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

llvm::cl::opt<std::string> ModuleToolchainRoot(
    "modules-builder-toolchain-root",
    llvm::cl::desc("Module cache root shared by every project for module "
                   "units under a toolchain source (empty: none)"),
    llvm::cl::init(""));

llvm::cl::list<std::string> ModuleToolchainSources(
    "modules-builder-toolchain-source",
    llvm::cl::desc("A folder of the toolchain's or a package store's own "
                   "whose module units are kept under the toolchain root; "
                   "repeatable"));

// The initial 0 does not mean "no limit given"; ownedPayloadMiBOf counts occurrences of the option
// instead, so an explicit 0 is told apart from an absent one.
llvm::cl::opt<unsigned> ModuleToolchainCacheMiB(
    "modules-builder-toolchain-cache-payload-mib",
    llvm::cl::desc("Owned module payload admission of the toolchain root in "
                   "MiB (default: that of every other root)"),
    llvm::cl::init(0));

constexpr uint64_t MiB = 1048576;

// Works on the text alone: dots are removed without looking at the disk, so links are not
// resolved. Both sides of a comparison must pass through here, or two spellings of one folder
// would differ.
std::string normalizedPath(llvm::StringRef Path) {
  llvm::SmallString<256> P(Path);
  llvm::sys::path::remove_dots(P, /*remove_dot_dot=*/true);
  return maybeCaseFoldPath(P);
}

// Other users must not be able to put module files there that this user's
// builds would read, nor a link that leads elsewhere.
bool ownPrivateFolder(llvm::StringRef Path) {
  struct stat S;
  std::string P = Path.str();
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test even when its
  // target would pass. A path that does not exist fails too.
  if (::lstat(P.c_str(), &S) != 0 || !S_ISDIR(S.st_mode) ||
      S.st_uid != ::geteuid() || (S.st_mode & S_IWOTH) != 0)
    return false;
  // A group of this user's own alone may write it.
  return (S.st_mode & S_IWGRP) == 0 || S.st_gid == ::getegid();
}

} // namespace

bool keepModuleFilesForDebugging() { return DebugModulesBuilder; }

// Paths are compared as normalized text, and the first source that holds the file decides. The
// root is returned as it was given, not normalized. A relative root or file gives none, because
// its meaning would depend on the working directory.
std::optional<std::string>
toolchainModuleCacheRoot(llvm::StringRef File, llvm::StringRef Root,
                         llvm::ArrayRef<std::string> Sources) {
  if (Root.empty() || !llvm::sys::path::is_absolute(Root) ||
      !llvm::sys::path::is_absolute(File))
    return std::nullopt;
  std::string Unit = normalizedPath(File);
  for (const std::string &Source : Sources) {
    // A relative source is skipped alone; the sources after it still count.
    if (!llvm::sys::path::is_absolute(Source))
      continue;
    std::string Tree = normalizedPath(Source);
    // Trailing separators go so that the character after the prefix can be tested below. A lone
    // "/" is kept, as an empty prefix would match everything.
    while (Tree.size() > 1 && llvm::sys::path::is_separator(Tree.back()))
      Tree.pop_back();
    // A plain prefix test is not enough. With the source /usr/lib, the file /usr/lib/std.cppm has
    // a separator at index 8 and matches, while /usr/library/std.cppm has an "r" there and does
    // not. The test of the tree's last character covers the source "/", where index 1 is already
    // part of a name. The source folder itself, being no longer than the tree, never matches.
    if (Unit.size() > Tree.size() && llvm::StringRef(Unit).starts_with(Tree) &&
        (llvm::sys::path::is_separator(Unit[Tree.size()]) ||
         llvm::sys::path::is_separator(Tree.back())))
      return Root.str();
  }
  return std::nullopt;
}

std::optional<std::string> toolchainModuleCacheRoot(llvm::StringRef File) {
  if (ModuleToolchainRoot.empty())
    return std::nullopt;
  // Looked at every time: what stands there may change while clangd runs.
  if (!ownPrivateFolder(ModuleToolchainRoot)) {
    // The message is logged once per process, but the check above runs on each call, so a root
    // that is put right later is used from then on.
    static std::once_flag Said;
    std::call_once(Said, [] {
      elog("The toolchain module root {0} is not a folder of this user's "
           "own that only this user may write; toolchain modules stay with "
           "each project",
           ModuleToolchainRoot.getValue());
    });
    return std::nullopt;
  }
  return toolchainModuleCacheRoot(File, ModuleToolchainRoot,
                                  ModuleToolchainSources);
}

// A Default of 0 means the owned cache is off, and the toolchain limit must not turn it on for one
// root. The roots are compared normalized, so a different spelling of the toolchain root still
// gets its own limit.
uint32_t ownedPayloadMiBOf(llvm::StringRef Root, uint32_t Default) {
  if (Default == 0 || ModuleToolchainRoot.empty() ||
      !ModuleToolchainCacheMiB.getNumOccurrences() ||
      normalizedPath(Root) != normalizedPath(ModuleToolchainRoot))
    return Default;
  return ModuleToolchainCacheMiB;
}

// Clamps to the range 1 to 4: 0 becomes 1, 2 stays 2 and 9 becomes 4.
unsigned requestedModuleBuilds() {
  return std::min(std::max(unsigned(ModuleBuildWorkers), 1u), 4u);
}

ModuleBuildSettings moduleBuildSettings(unsigned PoolLimit) {
  ModuleBuildSettings S;
  ModuleBuildWorkerOptions &W = S.Worker;
  // Does not return from the function, and a later failure replaces an earlier message, so the
  // last failed check is the one reported.
  auto Fail = [&](std::string Message) {
    S.ConfigurationError = std::move(Message);
  };
  S.OwnedGenerations = ModuleOwnedCacheSlots;
  S.LockStaleBreakSeconds = ModuleLockStaleBreakSeconds;
  W.Policy = ModuleWorkerPolicy;
  bool InProcess = W.Policy == WorkerPolicy::InProcess;
  // Computed before the limits below, which depend on whether the owned cache is used. In-process
  // with no explicit payload option gives 0; in-process with an explicit 512 keeps 512 and is
  // rejected further down.
  S.OwnedPayloadMiB = (!InProcess || ModuleOwnedCacheMiB.getNumOccurrences())
                          ? unsigned(ModuleOwnedCacheMiB)
                          : 0;
  // Widened before multiplying, so large values do not overflow 32 bits; the default of 60 becomes
  // 60000.
  W.DeadlineMilliseconds = int64_t(ModuleWorkerTimeoutSeconds) * 1000;
  W.IsCancelled = [] { return isCancelled() != 0; };
  W.OutputLimitBytes = uint64_t(ModuleWorkerOutputMiB) * MiB;
  W.CaptureLimitBytes = uint64_t(ModuleWorkerCaptureMiB) * MiB;
  // With the owned cache, a worker's output and capture may not stay unbounded, so a 0 that
  // otherwise disables the bound is replaced by 256 MiB and 64 MiB. Values given by the user are
  // kept.
  if (S.OwnedPayloadMiB != 0) {
    if (W.OutputLimitBytes == 0)
      W.OutputLimitBytes = 256 * MiB;
    if (W.CaptureLimitBytes == 0)
      W.CaptureLimitBytes = 64 * MiB;
    const auto &Stated = ModuleCachePlatform::stated();
    if (!ModuleCachePlatform::providesOwnedCache(Stated))
      Fail("The owned module cache needs open-file locks, relative "
           "directories and removal while open; this system provides " +
           ModuleCachePlatform::describe(Stated));
    if (ModuleOwnedCacheSlots == 0 || ModuleOwnedCacheSlots > 4096)
      Fail("Owned generation count must be 1-4096");
  }
  // Tests the options rather than the limits in W, which may have been filled in above. The
  // stale-lock time and the generation count do not matter here.
  if (InProcess && (ModuleWorkerOutputMiB != 0 || ModuleWorkerCaptureMiB != 0 ||
                    S.OwnedPayloadMiB != 0))
    Fail("Worker payload bounds require worker isolation");
  // The total is shared evenly: 4096 MiB with a pool of 2 gives each worker 2048 MiB. The 64-bit
  // cast matters, since 4096 MiB in bytes no longer fits in 32 bits, and the lower bound of 1
  // keeps a PoolLimit of 0 from dividing by zero.
  W.AddressSpaceLimitBytes = uint64_t(ModuleWorkerAggregateAddressSpaceMiB) *
                             MiB / std::max(1u, PoolLimit);
  W.WorkerExecutable = !ModuleWorkerExecutable.empty()
                           ? ModuleWorkerExecutable.getValue()
                           : llvm::sys::fs::getMainExecutable(nullptr, nullptr);
  // Checks the share after division, so it is the workers' actual limit that must not be 0.
  // In-process builds skip this, as they start no worker.
  if (!InProcess &&
      (ModuleWorkerTimeoutSeconds == 0 || W.AddressSpaceLimitBytes == 0))
    Fail("Worker timeout and address-space limit must be positive");
  // The memory budget is created only when a root is named and the options allow it. A failure to
  // create it becomes the configuration error rather than a build without the budget.
  if (!ModuleWorkerCgroupRoot.empty()) {
    if (InProcess || ModuleWorkerAggregateMemoryMiB == 0) {
      Fail("Cgroup memory admission requires worker isolation and a positive "
           "memory limit");
    } else if (auto Budget = createModuleBuildWorkerMemoryBudget(
                   ModuleWorkerCgroupRoot,
                   uint64_t(ModuleWorkerAggregateMemoryMiB) * MiB)) {
      W.MemoryBudget = std::move(*Budget);
    } else {
      // Budget is still in scope in this branch, and its error must be taken here, because LLVM
      // requires an Expected's error to be consumed before it is destroyed.
      Fail(llvm::toString(Budget.takeError()));
    }
  }
  return S;
}

} // namespace clangd
} // namespace clang
