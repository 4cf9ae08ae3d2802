// The queue of implementation units for clangd's index: its order, a unit
// queued once, built and kept-closed units judged by their file's stamp,
// and the once-per-clangd sweep.
#include "engine/clangd/implementations.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0{};
FileStamp const V1 = os::fs::stamp{10, 1};
FileStamp const V2 = os::fs::stamp{12, 2};

TEST(ImplementationQueue, units_leave_in_order_once_each_and_may_come_again) {
  ImplementationQueue queue;
  EXPECT_TRUE(queue.enqueue("b", {"/p/b.cpp", "m"}, false));
  EXPECT_TRUE(queue.enqueue("c", {"/p/c.cpp", "m"}, false));
  EXPECT_TRUE(queue.enqueue("a", {"/p/a.cpp", "n"}, true));  // what an editor file needs goes first
  EXPECT_FALSE(queue.enqueue("c", {"/p/c.cpp", "m"}, true));
  EXPECT_TRUE(queue.is_queued("c"));
  EXPECT_EQ(queue.size(), 3u);
  std::vector<std::string> order;
  while (std::optional<QueuedUnit> unit = queue.pop()) order.push_back(unit->path);
  EXPECT_EQ(order, (std::vector<std::string>{"/p/a.cpp", "/p/b.cpp", "/p/c.cpp"}));
  EXPECT_FALSE(queue.is_queued("c"));
  EXPECT_TRUE(queue.enqueue("c", {"/p/c.cpp", "m"}, false));
}

TEST(ImplementationQueue, built_and_kept_closed_units_go_by_the_stamp_of_their_file) {
  ImplementationQueue queue;
  queue.built("a", V1);
  EXPECT_TRUE(queue.built_at("a", V1));
  EXPECT_FALSE(queue.built_at("a", V2));
  EXPECT_FALSE(queue.built_at("a", std::nullopt));
  queue.forget_built("a");
  EXPECT_FALSE(queue.built_at("a", V1));

  queue.keep_closed("s", V1);
  EXPECT_TRUE(queue.kept_closed("s", V1));
  EXPECT_TRUE(queue.kept_closed("s", V1));
  EXPECT_FALSE(queue.kept_closed("s", V2));  // the file changed: it may open again
  EXPECT_FALSE(queue.kept_closed("s", V1));  // and is forgotten

  queue.keep_closed("t", V1);
  queue.built("a", V1);
  queue.enqueue("q", {"/p/q.cpp", "m"}, false);
  queue.mark_swept();
  queue.schedule_sweep(T0);
  queue.clear();  // a new clangd
  EXPECT_EQ(queue.built_count(), 0u);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.swept());
  EXPECT_EQ(queue.sweep_at(), std::nullopt);
  EXPECT_TRUE(queue.kept_closed("t", V1));  // still closed until its file changes
}

TEST(ImplementationQueue, the_sweep_is_taken_once_when_due) {
  ImplementationQueue queue;
  EXPECT_FALSE(queue.take_sweep(T0 + 1h));
  queue.schedule_sweep(T0 + 15s);
  EXPECT_FALSE(queue.take_sweep(T0 + 14s));
  EXPECT_TRUE(queue.take_sweep(T0 + 15s));
  EXPECT_FALSE(queue.take_sweep(T0 + 16s));
  queue.mark_swept();
  EXPECT_TRUE(queue.swept());
  queue.sweep_again();
  EXPECT_FALSE(queue.swept());
}

}  // namespace
}  // namespace engine::clangd
