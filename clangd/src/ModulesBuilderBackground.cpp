//===--- ModulesBuilderBackground.cpp - Builds waited for a bounded time --===//
//
// Completion cannot wait for a file's modules to be built: it asks for them
// within a deadline, and when they are not ready by then, the build goes on
// in the background and a later request finds its module files reused. One
// build runs per file; a request for the same file joins it, and the result
// goes to the first waiter that asked with the build's own draft. The server
// stops these builds before it ends.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilder.h"
#include "support/Cancellation.h"
#include "support/Context.h"
#include "support/Path.h"
#include "llvm/Support/Path.h"
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace clang {
namespace clangd {

struct ModulesBuilder::BoundedBuild {
  std::string Draft;
  Canceler Cancel;
  std::mutex Mutex;
  std::condition_variable Finished;
  bool Done = false;
  std::unique_ptr<PrerequisiteModules> Result;
};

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

} // namespace clangd
} // namespace clang
