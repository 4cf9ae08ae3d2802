//===--- ModuleCacheMaintenance.h - The roots a builder tidies ---*- C++-*-===//
//
// The module cache roots a builder has used, each with what tidies it: the
// collector of dead workers' units, the scan for abandoned read copies, and
// the root's owned module cache once it is opened. A thread of its own visits
// a few roots at a time, sooner while a scan is under way, so no request
// waits for the tidying. The owned cache of a root is opened on first use,
// or ahead on that thread when asked, after the directory was seen to give
// it what it relies on.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULECACHEMAINTENANCE_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULECACHEMAINTENANCE_H

#include "ModuleBuildCache.h"
#include "ModuleBuildWorker.h"
#include "ModulesBuilderDetail.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/Error.h"
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace clang {
namespace clangd {

/// Thread-safe. The thread starts with the object and is joined when it goes.
class ModuleCacheMaintenance {
public:
  /// The owned caches it opens admit OwnedPayloadMiB of payloads in
  /// OwnedGenerations generations.
  ModuleCacheMaintenance(uint32_t OwnedPayloadMiB, unsigned OwnedGenerations);
  ~ModuleCacheMaintenance();

  /// Tidies the root from now on. The private fallback root is made, or
  /// refused when it is not this user's own.
  llvm::Error registerRoot(llvm::StringRef Root);
  /// The root's owned module cache, opened on first use; none when the root
  /// is not registered or its directory cannot hold an owned cache.
  llvm::Expected<std::shared_ptr<ModuleBuildCache>>
  ownedCache(llvm::StringRef Root);
  /// Registers the root Root() gives and opens its owned cache on the
  /// tidying thread, so that a first build finds it open rather than
  /// measuring the directory and making the ledger first.
  void openAhead(std::function<std::string()> Root);

private:
  struct CacheRoot {
    std::string Root;
    std::string WorkersRoot;
    std::shared_ptr<ModuleBuildWorkerCollector> Workers;
    std::shared_ptr<ModuleReadCopyCollector> ReadCopies;
    std::shared_ptr<ModuleBuildCache> Owned;
    /// Empty once the directory was seen to hold an owned cache.
    std::optional<std::string> OwnedUnavailableReason;
  };

  /// Under Mutex.
  CacheRoot *find(llvm::StringRef Root);
  /// What is known already of the root's owned cache: the cache, or none
  /// when it is not to be used; nothing while it is still to be opened.
  std::optional<std::shared_ptr<ModuleBuildCache>>
  knownOwned(llvm::StringRef Root);
  /// Whether the directory holds an owned cache; the first verdict on a
  /// root is logged and kept.
  bool measureOwned(llvm::StringRef Root);
  llvm::Expected<std::shared_ptr<ModuleBuildCache>>
  openOwned(llvm::StringRef Root);
  void loop();
  /// One pass over a root: returns whether its copy scan goes on.
  static bool tidy(CacheRoot &Entry);

  const uint32_t OwnedPayloadMiB;
  const unsigned OwnedGenerations;
  std::mutex OwnedOpenMutex;
  std::mutex Mutex;
  std::condition_variable Wakeup;
  bool Stop = false;
  llvm::StringSet<> Registered;
  std::vector<std::function<std::string()>> Ahead;
  std::vector<CacheRoot> Roots;
  uint64_t RootsGeneration = 0;
  std::thread Thread;
};

} // namespace clangd
} // namespace clang

#endif
