//===--- ModuleBuildWorker.h - Module builds in their own processes -------===//
//
// A module build worker is clangd started again with --module-build-worker
// to compile one module unit in a private unit directory. The parent writes
// the request and the captured text there, starts the worker within an
// address-space ceiling and a deadline, and takes the staged module file
// once the worker ends well; a worker that crashes, runs out of memory or
// past its deadline costs that one build, never the server.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDWORKER_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDWORKER_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Error.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace clang {
class CompilerInvocation;
namespace clangd {
class ThreadsafeFS;
class ModuleBuildWorkerMemoryBudget;
class ModuleBuildCacheLease;

enum class WorkerPolicy : int32_t { InProcess = 0, WhenSupported = 1, Required = 2 };

struct ModuleBuildWorkerOptions {
  WorkerPolicy Policy = WorkerPolicy::InProcess;
  std::string WorkerExecutable;
  int64_t DeadlineMilliseconds = 60000;
  std::string UnitsRoot;
  std::function<bool()> IsCancelled;
  uint64_t AddressSpaceLimitBytes = 0;
  uint64_t OutputLimitBytes = 0;
  bool OwnedWorker = false;
  uint64_t CaptureLimitBytes = 0;
  uint32_t CaptureFileLimit = 4096;
  /// The memory every worker of this clangd shares; none bounds each alone.
  std::shared_ptr<const ModuleBuildWorkerMemoryBudget> MemoryBudget;
};

struct ModuleBuildWorkerUsage {
  uint64_t CpuMicroseconds = 0;
  uint64_t UserMicroseconds = 0;
  uint64_t PeakResidentKiB = 0;
};

struct ModuleBuildWorkerResult {
  int64_t ElapsedMilliseconds = 0;
  std::optional<ModuleBuildWorkerUsage> Usage;
  std::string AbsentNames;
};

/// What a request file carries besides the compiler arguments.
struct ModuleBuildWorkerInputs {
  uint32_t FileSystem = 1; // the disk with the captured files laid over it
  std::string Directory;
  std::string MainFile;
  std::string MainContentsFile;
  std::vector<std::string> Overlays;
  int64_t AddressSpaceLimitBytes = 0;
  int64_t OutputLimitBytes = 0;
  bool OwnedWorker = false;
};

/// A request as the worker reads it.
struct ModuleBuildWorkerRequest {
  int64_t Version = 0;
  ModuleBuildWorkerInputs Inputs;
  int64_t AddressSpaceLimitBytes = 0;
  int64_t OutputLimitBytes = 0;
  std::vector<std::string> CC1Arguments;
};

llvm::Expected<std::string>
serializeModuleBuildWorkerRequest(const CompilerInvocation &Invocation,
                                  const ModuleBuildWorkerInputs &Inputs);
/// Checks a request text up to its compiler arguments; the arguments are
/// turned into an invocation by the worker.
llvm::Expected<ModuleBuildWorkerRequest>
parseModuleBuildWorkerRequest(llvm::StringRef Text);
/// A build with an output ceiling may write nothing but its module file.
llvm::Error validateBoundedModuleBuildOutputs(const CompilerInvocation &CI);

/// When a worker counts as past its deadline: once it has gone the deadline's
/// length without using the processor. A build on a busy machine waits for
/// a processor and goes on, which is no reason to end it; one that uses none
/// is blocked. A worker whose processor time cannot be read is held to the
/// deadline from its start, and none runs past LONGEST_DEADLINES deadlines.
class WorkerDeadline {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t LONGEST_DEADLINES = 10;
  WorkerDeadline(Clock::time_point Start, std::chrono::milliseconds Length);
  /// The worker's processor time at Now, or none when it cannot be read.
  void observe(Clock::time_point Now, std::optional<std::chrono::nanoseconds> Cpu);
  bool passed(Clock::time_point Now) const;

private:
  std::chrono::milliseconds Length;
  Clock::time_point Due;
  Clock::time_point Longest;
  std::optional<std::chrono::nanoseconds> LastCpu;
};

/// The processor time a running process and the children it waited for
/// used so far; none where the system does not say (Linux only).
std::optional<std::chrono::nanoseconds> processCpuTime(int Pid);

/// Builds the module in a worker: an error, none (compile in this process),
/// or the result of a build whose module file now lies at the invocation's
/// output path.
llvm::Expected<std::optional<ModuleBuildWorkerResult>>
buildModuleInWorker(const CompilerInvocation &Invocation,
                    llvm::StringRef MainContents, const ThreadsafeFS &FS,
                    llvm::StringRef Directory,
                    const ModuleBuildWorkerOptions &Options);

/// The absent-name record of a worker build from the access journals its
/// unit holds: "t<launch>" and one "a<path>" piece per name (not under the
/// units root), each ending in NUL; empty when no journal names any.
std::string recordedAbsentNames(llvm::StringRef UnitDirectory,
                                llvm::StringRef UnitsRoot,
                                int64_t LaunchNanoseconds);

/// The worker's side: clangd --module-build-worker <request> [<owner> [<token>]].
llvm::Error runModuleBuildWorker(llvm::StringRef RequestPath,
                                 llvm::StringRef Owner,
                                 llvm::StringRef BudgetToken);
/// Leases every module file of an owned module cache among Paths (a relative
/// one taken from Directory) for as long as the answer lives; a file outside
/// any owned cache gets none. The answer is the first refusal in the order
/// of Paths, whatever order the leases were taken in.
llvm::Expected<std::vector<std::shared_ptr<ModuleBuildCacheLease>>>
leaseModuleBuildInputs(llvm::ArrayRef<std::string> Paths,
                       llvm::StringRef Directory);

/// The address-space ceiling of this process; 0 sets none.
llvm::Error applyAddressSpaceLimit(uint64_t LimitBytes);

struct CollectResult {
  uint32_t Examined = 0; // entries of the root looked at
  uint32_t Removed = 0;  // units removed
  bool Skipped = false;  // the call did nothing
};

/// Removes units whose parent or worker ended without removing them, a few
/// entries of the root per call, going on where the last call stopped; a
/// collector works at most once every 30 seconds.
class ModuleBuildWorkerCollector {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// Now answers the time; by default the steady clock.
  explicit ModuleBuildWorkerCollector(llvm::StringRef Root,
                                      Clock Now = nullptr);
  ~ModuleBuildWorkerCollector();
  /// Looks at up to Limit entries (at most 128). A unit without its marker
  /// may be one being made, and is left, unless the caller knows nobody
  /// makes units here (it holds their generation alone): then it is one
  /// whose maker died half way, and goes too.
  llvm::Expected<CollectResult> collect(unsigned Limit,
                                        bool NoneBeingMade = false);
  /// Tests only: called with a unit's real path once it is retired and its
  /// leases are let go, before its identity is checked again, so that a
  /// test can act while the unit is being collected.
  void pauseBeforeRecheckForTesting(std::function<void(llvm::StringRef)> Hook);

private:
  struct State;
  std::unique_ptr<State> S;
};

namespace worker {
/// A process's hold on a unit: the parent's for the unit's life, the
/// worker's while it runs. Other processes see the file lock; this process
/// counts its own, so that its collector leaves the unit alone.
class Lease {
public:
  static llvm::Expected<std::unique_ptr<Lease>>
  acquire(llvm::StringRef Directory, bool Worker);
  ~Lease();

private:
  Lease() = default;
  std::string Directory;
  std::string Key;
  int FD = -1;
};

/// A unit directory under a units root, leased by this process while the
/// object lives; destroying it retires and removes the unit.
class Unit {
public:
  static llvm::Expected<std::unique_ptr<Unit>> create(llvm::StringRef StagedOutput,
                                                      llvm::StringRef Root);
  ~Unit();
  const std::string &directory() const { return Directory; }
  /// Keeps the unit's implicit module outputs as part of an owned bundle.
  llvm::Error retainImplicitOutputs();

private:
  Unit() = default;
  std::string Directory;
  std::unique_ptr<Lease> ParentLease;
};

/// Success only when everything in the unit is what a unit may hold: EPERM
/// for the first entry that is not, EOVERFLOW past 4608 entries.
std::error_code validateUnitContents(llvm::StringRef Directory);
} // namespace worker

} // namespace clangd
} // namespace clang

#endif
