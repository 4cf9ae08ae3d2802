//===--- ModuleCacheMaintenance.cpp - The roots a builder tidies ----------===//
//
// A pass takes up to 8 roots in turn and does a bounded step on each (32
// entries or units), then waits 5 seconds, or 100 ms while a copy scan is
// under way, or until a root or an owned cache is added.
//
//===----------------------------------------------------------------------===//

#include "ModuleCacheMaintenance.h"
#include "ModuleCachePlatform.h"
#include "ModulesBuilderOptions.h"
#include "support/Logger.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include <algorithm>
#include <chrono>

namespace clang {
namespace clangd {

// Keeps module cache directories tidy from one background thread and opens a root's owned cache on
// demand. Callers register roots and ask for caches on their own threads, while the loop copies a
// few root records per turn and tidies the copies without holding the lock. Mutex guards the root
// list, the queue of roots to open ahead, the stop flag and a generation counter whose change
// wakes the loop. A root must be registered before its owned cache can be opened; opening then
// goes from what is known, through measuring the directory, to the open itself.
ModuleCacheMaintenance::ModuleCacheMaintenance(uint32_t OwnedPayloadMiB,
                                               unsigned OwnedGenerations)
    : OwnedPayloadMiB(OwnedPayloadMiB), OwnedGenerations(OwnedGenerations) {
  Thread = std::thread([this] { loop(); });
}

ModuleCacheMaintenance::~ModuleCacheMaintenance() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Stop = true;
  }
  Wakeup.notify_one();
  // Stop is looked at only at the wait in loop(), so this join lasts until the openings and the
  // pass already begun are done.
  Thread.join();
}

void ModuleCacheMaintenance::loop() {
  uint64_t Cursor = 0, LastSeen = 0;
  bool More = false;
  while (true) {
    std::vector<CacheRoot> Pass;
    std::vector<std::function<std::string()>> Opening;
    {
      std::unique_lock<std::mutex> Lock(Mutex);
      auto Deadline = std::chrono::steady_clock::now() +
                      (More ? std::chrono::milliseconds(100)
                            : std::chrono::milliseconds(5000));
      Wakeup.wait_until(Lock, Deadline, [&] {
        return Stop || RootsGeneration != LastSeen || !Ahead.empty();
      });
      if (Stop)
        return;
      // The queue is taken over under the lock and run after it is released, because the
      // callables, registerRoot and ownedCache may be slow and the latter two lock Mutex
      // themselves.
      Opening = std::move(Ahead);
      Ahead.clear();
    }
    // A failure here is met again, and reported, by the first build.
    for (auto &RootOf : Opening) {
      std::string Root = RootOf();
      if (llvm::Error E = registerRoot(Root)) {
        vlog("Module cache {0} is not opened ahead: {1}", Root, std::move(E));
        continue;
      }
      if (auto Opened = ownedCache(Root); !Opened)
        vlog("Owned module cache of {0} is not opened ahead: {1}", Root,
             Opened.takeError());
    }
    {
      std::unique_lock<std::mutex> Lock(Mutex);
      // Read after the openings, so the roots and caches this thread has just added do not wake it
      // once more.
      LastSeen = RootsGeneration;
      size_t Take = std::min<size_t>(8, Roots.size());
      // Cursor runs on across passes: with 10 roots the first pass takes indices 0 to 7, the next
      // 8, 9 and 0 to 5. Take is 0 for an empty list, which also keeps the modulo from dividing by
      // zero.
      for (size_t I = 0; I < Take; ++I)
        Pass.push_back(Roots[Cursor++ % Roots.size()]);
    }
    More = false;
    for (auto &Entry : Pass)
      More |= tidy(Entry);
  }
}

bool ModuleCacheMaintenance::tidy(CacheRoot &Entry) {
  Entry.ReadCopies->step(32);
  if (Entry.Owned) {
    // A generation still leased is reclaimed by a later pass.
    if (auto Reclaimed = Entry.Owned->collect(32); !Reclaimed)
      vlog("Owned module payload collection deferred: {0}",
           Reclaimed.takeError());
  }
  // Only a folder marked as a units root holds units to collect: anything
  // else under that name is not ours to remove.
  llvm::SmallString<256> Marker(Entry.WorkersRoot);
  llvm::sys::path::append(Marker, "owned.root");
  if (llvm::sys::fs::exists(Marker))
    if (auto Collected = Entry.Workers->collect(32); !Collected)
      vlog("Module worker collection failed: {0}", Collected.takeError());
    else if (Collected->Removed)
      vlog("Collected {0} orphaned module worker units in {1}",
           Collected->Removed, Entry.WorkersRoot);
  return Entry.ReadCopies->scanning();
}

void ModuleCacheMaintenance::openAhead(std::function<std::string()> Root) {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Ahead.push_back(std::move(Root));
  }
  Wakeup.notify_one();
}

// A root registered before succeeds without a second record, yet the private fallback root is
// checked on each call, before the lock is taken.
llvm::Error ModuleCacheMaintenance::registerRoot(llvm::StringRef Root) {
  if (Root == privateFallbackModuleCacheRoot())
    if (llvm::Error E = ensurePrivateModuleCacheRoot(Root))
      return E;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (!Registered.insert(Root).second)
      return llvm::Error::success();
    std::string Workers = Root.str() + "/.workers-v1";
    Roots.push_back({Root.str(), Workers,
                     std::make_shared<ModuleBuildWorkerCollector>(Workers),
                     std::make_shared<ModuleReadCopyCollector>(Root.str()),
                     nullptr, std::nullopt});
    ++RootsGeneration;
  }
  Wakeup.notify_one();
  return llvm::Error::success();
}

// The pointer is good only while Mutex stays held: a registration may grow Roots and move its
// records, so callers look the root up again after each unlock.
ModuleCacheMaintenance::CacheRoot *
ModuleCacheMaintenance::find(llvm::StringRef Root) {
  for (auto &C : Roots)
    if (C.Root == Root)
      return &C;
  return nullptr;
}

llvm::Expected<std::shared_ptr<ModuleBuildCache>>
ModuleCacheMaintenance::ownedCache(llvm::StringRef Root) {
  // One opening at a time: two would each open a cache over one directory.
  std::lock_guard<std::mutex> Opening(OwnedOpenMutex);
  if (auto Known = knownOwned(Root))
    return std::move(*Known);
  if (!measureOwned(Root))
    return nullptr;
  return openOwned(Root);
}

// Three answers: a null cache when the root is unregistered or was measured as unfit, the cache
// when it is open, and nullopt when ownedCache still has to measure and open it.
std::optional<std::shared_ptr<ModuleBuildCache>>
ModuleCacheMaintenance::knownOwned(llvm::StringRef Root) {
  std::lock_guard<std::mutex> Lock(Mutex);
  CacheRoot *C = find(Root);
  if (!C || (C->OwnedUnavailableReason && !C->OwnedUnavailableReason->empty()))
    return std::shared_ptr<ModuleBuildCache>();
  if (C->Owned)
    return C->Owned;
  return std::nullopt;
}

bool ModuleCacheMaintenance::measureOwned(llvm::StringRef Root) {
  // Measured before Mutex is taken, so the directory tests hold up neither registration nor the
  // loop.
  std::string Reason = ModuleCachePlatform::measure(Root);
  std::lock_guard<std::mutex> Lock(Mutex);
  CacheRoot *C = find(Root);
  if (!C->OwnedUnavailableReason) {
    C->OwnedUnavailableReason = Reason;
    if (!Reason.empty())
      log("Module cache {0}: a copy of each BMI for each reader; the owned "
          "cache is not used here: {1}",
          Root, Reason);
    else
      log("Module cache {0}: owned, {1} MiB of payloads", Root,
          ownedPayloadMiBOf(Root, OwnedPayloadMiB));
  }
  return Reason.empty();
}

llvm::Expected<std::shared_ptr<ModuleBuildCache>>
ModuleCacheMaintenance::openOwned(llvm::StringRef Root) {
  llvm::SmallString<256> OwnedRoot(Root);
  llvm::sys::path::append(OwnedRoot, owned::DirectoryName);
  // Widened to 64 bits before the multiplication: 4096 MiB is 4294967296 bytes, one more than 32
  // bits can hold.
  auto Opened = ModuleBuildCache::open(
      OwnedRoot, uint64_t(ownedPayloadMiBOf(Root, OwnedPayloadMiB)) * 1048576,
      OwnedGenerations);
  if (!Opened)
    return Opened.takeError();
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    CacheRoot *C = find(Root);
    if (C->Owned)
      return C->Owned;
    C->Owned = *Opened;
    // Counts as a change of the roots, so the loop soon copies a record that includes the new
    // cache.
    ++RootsGeneration;
  }
  Wakeup.notify_one();
  return *Opened;
}

} // namespace clangd
} // namespace clang
