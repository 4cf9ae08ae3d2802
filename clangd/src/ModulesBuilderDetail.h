//===--- ModulesBuilderDetail.h - Recipes of the modules builder ----------===//
//
// The names, keys and judgements the modules builder keeps module files by.
// Processes that share a module cache root meet through these names, so each
// recipe depends only on its inputs. Declared here so they can be tested on
// their own, with the few helpers the builder's units share; only the
// modules builder's own sources and their tests include this header.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESBUILDERDETAIL_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESBUILDERDETAIL_H

#include "GlobalCompilationDatabase.h"
#include "ModuleInputSources.h"
#include "ProjectModules.h"
#include "support/Cancellation.h"
#include "support/Path.h"
#include "clang/Tooling/CompilationDatabase.h"
#include "llvm/ADT/FunctionExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/ThreadPool.h"
#include "llvm/Support/Threading.h"
#include "llvm/Support/xxhash.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace clang {
namespace clangd {

/// The steady clock's reading, in nanoseconds.
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// A message without an error code.
inline llvm::Error builderError(const llvm::Twine &Message) {
  return llvm::make_error<llvm::StringError>(Message,
                                             llvm::inconvertibleErrorCode());
}

/// The cancellation of the current request, if it is cancelled.
inline std::optional<llvm::Error> cancelledNow() {
  if (int Reason = isCancelled())
    return llvm::make_error<CancelledError>(Reason);
  return std::nullopt;
}

/// 16 upper-case hex digits, least significant byte first.
std::string printHash16(uint64_t Value);
/// 32 lower-case hex digits, high half first.
std::string printHash32(llvm::XXH128_hash_t Value);

/// Working directory and arguments, each followed by a NUL byte. The file
/// name and output do not take part: they differ between equal builds.
std::string getCompileCommandStringHash(const tooling::CompileCommand &Cmd);
/// Of the unit path without "." and ".." components.
std::string getModuleUnitSourcePathHash(llvm::StringRef ModuleUnitFileName);

/// The project's .cache/clangd/modules, else the user's cache directory's
/// clangd/modules, else the user's private folder under /tmp.
std::string getModuleCacheRoot(llvm::StringRef File,
                               const GlobalCompilationDatabase &CDB);
/// /tmp/clangd-<uid>/modules.
std::string privateFallbackModuleCacheRoot();
/// Makes the private fallback root, or fails when what stands there is not
/// a real directory of this user that nobody else may enter.
llvm::Error ensurePrivateModuleCacheRoot(llvm::StringRef Root);

std::string getModuleSourceHashLockPath(llvm::StringRef ModuleUnitFileName,
                                        const GlobalCompilationDatabase &CDB);
/// "a.pcm" for a, "a-b:c.pcm" for a:b:c.
std::string getModuleFileName(llvm::StringRef ModuleName);
/// The command hash alone without prerequisites, else a hash of both.
std::string getModuleBuildKey(llvm::StringRef CommandHash,
                              llvm::StringRef BuildChainKey);
std::string getKeptModuleFilePath(llvm::StringRef Root,
                                  llvm::StringRef ModuleUnitFileName,
                                  llvm::StringRef CommandHash,
                                  llvm::StringRef BuildChainKey,
                                  llvm::StringRef ModuleName);
std::string missingModuleFileReason(llvm::StringRef ModuleFilePath);

/// Of a regular file, symbolic links followed.
std::optional<FileIdentity> fileIdentityOf(llvm::StringRef Path);

/// A content digest of a module file used as a prerequisite, remembered by
/// identity (at most 4096 of them).
std::optional<std::string> producerDigest(const FileIdentity &Identity,
                                          llvm::StringRef Path, bool Published);
size_t producerDigestCount();

/// The full reads of module files under way, by verdict key: a second
/// reader of the same key waits for the first rather than reading too.
/// Thread-safe.
class ModuleFileReads {
public:
  /// True when the caller is to read and then call end(Key); otherwise
  /// Other ends when the read under way does.
  bool claim(llvm::StringRef Key, std::shared_future<void> &Other);
  void end(llvm::StringRef Key);

private:
  struct Read {
    std::promise<void> End;
    std::shared_future<void> Ended;
  };
  std::mutex Mutex;
  llvm::StringMap<Read> Reads;
};
ModuleFileReads &moduleFileReads();

/// Positive verdicts of earlier full reads of module files, per process.
class ModuleValidationCache {
public:
  struct Input {
    std::string Path;
    FileIdentity Identity;
    std::string Package;
  };
  struct Entry {
    FileIdentity Module;
    std::vector<Input> Inputs;
    /// The last check that found every input unchanged: a large project
    /// asks for the same verdict from every request of a start, and each
    /// verdict lists the inputs of its whole import chain.
    RecentInputCheck Check;
  };
  /// Room for a verdict on every module file of a large project: one start
  /// checks each of them again and again, and a cache emptied halfway reads
  /// them all whole again.
  static constexpr size_t MaxEntries = 4096;

  std::shared_ptr<const Entry> lookup(llvm::StringRef Key);
  /// Past MaxEntries - 1 verdicts the map is cleared first.
  void store(llvm::StringRef Key, std::shared_ptr<const Entry> E);
  /// Drops the entry only when it is still the one found stale.
  void eraseIfSame(llvm::StringRef Key, const Entry *Stale);
  size_t size();
  uint64_t changes();
  using Verdict = std::pair<std::string, std::shared_ptr<const Entry>>;
  /// Every verdict, with the change count they stand for.
  std::vector<Verdict> snapshot(uint64_t &Changes);
  /// Verdicts of an earlier session: a key held already keeps its own
  /// entry, and none is taken once the cache is full. Counts no change.
  void adopt(std::vector<Verdict> Verdicts);

private:
  std::mutex Mutex;
  llvm::StringMap<std::shared_ptr<const Entry>> Entries;
  uint64_t ChangeCounter = 0;
};
ModuleValidationCache &getModuleValidationCache();

struct ModuleBuildNode {
  std::string ModuleName;
  std::string ModuleUnitFileName;
  unsigned Level = 0;
  std::vector<std::string> Dependencies;
};

/// Whether the project can build the module: a unit provides it, and the
/// unit has a compile command or a project root.
bool isBuildable(const GlobalCompilationDatabase &CDB, ProjectModules &MDB,
                 llvm::StringRef ModuleName, PathRef RequiredSrcFile);

class ModuleUnitNotFound : public llvm::ErrorInfo<ModuleUnitNotFound> {
public:
  static char ID;
  ModuleUnitNotFound(std::string ModuleName, std::string Reason)
      : ModuleName(std::move(ModuleName)), Reason(std::move(Reason)) {}
  void log(llvm::raw_ostream &OS) const override;
  std::error_code convertToErrorCode() const override {
    return llvm::inconvertibleErrorCode();
  }
  std::string ModuleName;
  std::string Reason;
};

/// Every module the names need that is not held, each after what it imports
/// (finish order). Modules without a unit stay textual and are logged; an
/// import cycle or a cancellation fails the plan.
llvm::Expected<std::vector<ModuleBuildNode>>
getModuleBuildPlan(PathRef File, ProjectModules &MDB,
                   llvm::ArrayRef<std::string> ModuleNames,
                   const llvm::StringSet<> &Held);

/// Moves every node of a plan in finish order to the latest level its
/// dependents allow, the deepest level staying where it is.
void deferToLatestLevels(std::vector<ModuleBuildNode> &Plan);

/// Writes a new file To with the bytes of From, as llvm::sys::fs::copy_file
/// does.
std::error_code copyFileContents(llvm::StringRef From, llvm::StringRef To);
/// The model of a read lease beside a kept module file, before its random
/// digits: "<dir>/<stem>-<stamp>.-%%%%%%.pcm.lease".
std::string copyOnReadLeaseModel(llvm::StringRef KeptModuleFile,
                                 llvm::StringRef Stamp);
/// Whether the copy scan enters a directory of this name at this depth
/// below the cache root.
bool copyScanEnters(unsigned Depth, llvm::StringRef Name);
/// Whether a regular file at this depth may be an abandoned copy.
bool copyScanCandidate(unsigned Depth, llvm::StringRef Name);

/// Copy-scan counters of one pass over a root: entries looked at, copies
/// removed, and whether the scan goes on in a later pass.
struct CopyScanStep {
  unsigned Examined = 0;
  unsigned Removed = 0;
  bool More = false;
};

/// Removes abandoned copies under Root: every copy whose lease no live
/// reader holds (a whole scan, without the per-pass bound). For tests and
/// for the maintenance thread's first pass over a root.
CopyScanStep collectAbandonedCopies(llvm::StringRef Root);

/// The bounded scan of one cache root for abandoned copies, resumed across
/// passes of the maintenance thread. Used by one thread at a time.
class ModuleReadCopyCollector {
public:
  explicit ModuleReadCopyCollector(std::string Root)
      : ScanRoot(std::move(Root)) {}

  /// Examines at most Limit entries; Limit 0 scans to the end. None when no
  /// scan is under way and the next is not due yet (a bounded pass starts a
  /// scan at most every 30 seconds), or the root is no directory.
  std::optional<CopyScanStep> step(unsigned Limit);
  bool scanning() const { return Scanning; }

private:
  std::string ScanRoot;
  llvm::sys::fs::recursive_directory_iterator Iterator;
  llvm::sys::fs::recursive_directory_iterator End;
  bool Scanning = false;
  int64_t NextScan = 0;
};

/// The module build pool that every request of a builder shares. A build
/// waits in the editor's queue or the background index's, and a free thread
/// takes the editor's first, each queue in the order it was filled; a build
/// already running is never stopped for another. At most limit() builds run
/// at once, all on the pool's threads: whoever submits a build waits on its
/// future and never runs the build itself.
class ModuleBuildPool {
public:
  enum class Queue { Editor, Index };

  explicit ModuleBuildPool(llvm::ThreadPoolStrategy Strategy);
  /// Waits for every submitted build.
  ~ModuleBuildPool();

  unsigned limit() const { return Limit; }
  /// Ready once Build has run.
  std::future<void> submit(Queue Q, llvm::unique_function<void()> Build);
  /// Until no build is waiting or running.
  void wait();

private:
  struct Waiting {
    llvm::unique_function<void()> Build;
    std::promise<void> Done;
  };
  void runNext();

  std::mutex Mutex;
  std::deque<Waiting> Editor, Index;
  std::unique_ptr<llvm::StdThreadPool> Threads;
  unsigned Limit = 1;
};

/// The module files a builder's requests are making now, each under the key
/// of the module file (module, unit, build key). A request that needs one
/// of them waits for that build on its own thread rather than on a pool
/// thread held by the unit's lock, so the pool's threads stay with builds.
/// An editor's request never waits for a background index build that has
/// not begun: that build waits behind every editor build; the editor's
/// claim replaces it, and later requests wait for the editor's build.
class ModuleBuildsInFlight {
public:
  struct Build {
    ModuleBuildPool::Queue Queue;
    std::atomic<bool> Begun{false};
    std::promise<void> Ended;
    std::shared_future<void> End;
  };
  /// Either Own, to be made by the caller: begun() when it starts and
  /// ended() once its module file is held in memory; or Other, the end of
  /// the build to wait for.
  struct Claim {
    std::shared_ptr<Build> Own;
    std::shared_future<void> Other;
  };
  Claim claim(llvm::StringRef Key, ModuleBuildPool::Queue Queue);
  static void begun(Build &B) { B.Begun = true; }
  /// Wakes its waiters; the key is forgotten unless another claim took it.
  void ended(llvm::StringRef Key, const std::shared_ptr<Build> &B);
  size_t size();

private:
  std::mutex Mutex;
  llvm::StringMap<std::shared_ptr<Build>> Builds;
};

class ModulesBuilder;
/// How many files' last prerequisites the builder keeps alive.
size_t recentPrerequisiteFiles(ModulesBuilder &Builder);

} // namespace clangd
} // namespace clang

#endif
