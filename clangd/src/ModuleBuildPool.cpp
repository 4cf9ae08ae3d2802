//===--- ModuleBuildPool.cpp - The threads module builds run on -----------===//
//
// The build pool every request of a modules builder shares: the editor's
// builds before the background index's, each queue in its order; and the
// builds under way, which a request that needs the same module file waits
// for off the pool.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilderDetail.h"
#include <algorithm>
#include <condition_variable>

namespace clang {
namespace clangd {

ModuleBuildPool::ModuleBuildPool(llvm::ThreadPoolStrategy Strategy)
    : Threads(std::make_unique<llvm::StdThreadPool>(Strategy)) {
  Limit = std::max(1u, Threads->getMaxConcurrency());
  // The pool makes its threads as work comes, each with the priority of the
  // thread that made it; all of them are made here, by the builder's owner,
  // so that none keeps the lowered priority of a background index thread
  // that happened to submit first. Each waits until all have started.
  std::mutex Started;
  std::condition_variable AllStarted;
  unsigned Count = 0;
  for (unsigned I = 0; I < Limit; ++I)
    Threads->async([&] {
      std::unique_lock<std::mutex> Lock(Started);
      if (++Count == Limit)
        AllStarted.notify_all();
      AllStarted.wait(Lock, [&] { return Count == Limit; });
    });
  Threads->wait();
}

ModuleBuildPool::~ModuleBuildPool() { Threads->wait(); }

std::future<void> ModuleBuildPool::submit(Queue Q,
                                          llvm::unique_function<void()> Build) {
  std::future<void> Done;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto &Into = Q == Queue::Editor ? Editor : Index;
    Into.push_back({std::move(Build), std::promise<void>()});
    Done = Into.back().Done.get_future();
  }
  // One pool task per submitted build; the task takes whichever build is
  // first in line when a thread is free, not necessarily this one.
  Threads->async([this] { runNext(); });
  return Done;
}

void ModuleBuildPool::runNext() {
  Waiting Next;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto &From = !Editor.empty() ? Editor : Index;
    if (From.empty())
      return;
    Next = std::move(From.front());
    From.pop_front();
  }
  Next.Build();
  Next.Done.set_value();
}

void ModuleBuildPool::wait() { Threads->wait(); }

ModuleBuildsInFlight::Claim
ModuleBuildsInFlight::claim(llvm::StringRef Key, ModuleBuildPool::Queue Queue) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto &Slot = Builds[Key];
  if (Slot && (Queue == ModuleBuildPool::Queue::Index ||
               Slot->Queue == ModuleBuildPool::Queue::Editor || Slot->Begun))
    return {nullptr, Slot->End};
  auto Own = std::make_shared<Build>();
  Own->Queue = Queue;
  Own->End = Own->Ended.get_future().share();
  Slot = Own;
  return {std::move(Own), {}};
}

void ModuleBuildsInFlight::ended(llvm::StringRef Key,
                                 const std::shared_ptr<Build> &B) {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto It = Builds.find(Key);
    if (It != Builds.end() && It->second == B)
      Builds.erase(It);
  }
  B->Ended.set_value();
}

size_t ModuleBuildsInFlight::size() {
  std::lock_guard<std::mutex> Lock(Mutex);
  return Builds.size();
}

} // namespace clangd
} // namespace clang
