//===--- BackgroundPriorityTests.cpp - Index task priorities --------------===//

#include "TaskPriority.h"
#include "index/Background.h"
#include "gtest/gtest.h"

#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex CallsMutex;
std::vector<std::string> Calls;

void note(std::string What) {
  std::lock_guard<std::mutex> Lock(CallsMutex);
  Calls.push_back(std::move(What));
}
} // namespace

// Stands in for the runtime's call: records the levels asked for, in order
// with the tasks that run between them.
extern "C" int32_t qrv_task_set_priority(uint64_t level) {
  note("level " + std::to_string(level));
  return level > 2 ? 1 : 0;
}

namespace clang {
namespace clangd {
namespace {

struct Step {
  const char *Name;
  llvm::ThreadPriority Priority;
};

// Runs the tasks in the order given on this thread, then stops the queue.
std::vector<std::string> runInOrder(std::vector<Step> Steps) {
  {
    std::lock_guard<std::mutex> Lock(CallsMutex);
    Calls.clear();
  }
  BackgroundQueue Queue;
  unsigned Rank = Steps.size() + 1;
  for (const Step &S : Steps) {
    BackgroundQueue::Task T([Name = std::string(S.Name)] { note("run " + Name); });
    T.ThreadPri = S.Priority;
    T.QueuePri = Rank--;
    Queue.push(std::move(T));
  }
  BackgroundQueue::Task Stop([&] { Queue.stop(); });
  Stop.ThreadPri = llvm::ThreadPriority::Default;
  Stop.QueuePri = 0;
  Queue.push(std::move(Stop));
  Queue.work();
  std::lock_guard<std::mutex> Lock(CallsMutex);
  return Calls;
}

TEST(BackgroundIndexPriority, LoweredForItsTaskAndRestoredAfterIt) {
  using Seen = std::vector<std::string>;
  EXPECT_EQ(runInOrder({{"background", llvm::ThreadPriority::Background},
                        {"low", llvm::ThreadPriority::Low},
                        {"normal", llvm::ThreadPriority::Default}}),
            (Seen{"level 2", "run background", "level 0", "level 1", "run low",
                  "level 0", "run normal"}));
  // Kept from lowering, a task still ends at the normal level. The switch
  // holds for the rest of the process, so this comes last.
  BackgroundQueue::preventThreadStarvationInTests();
  EXPECT_EQ(runInOrder({{"low", llvm::ThreadPriority::Low},
                        {"normal", llvm::ThreadPriority::Default}}),
            (Seen{"run low", "level 0", "run normal"}));
}

} // namespace
} // namespace clangd
} // namespace clang
