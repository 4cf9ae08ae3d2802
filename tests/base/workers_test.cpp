// Owned background threads: nothing a job holds outlives its owner, a stop
// reaches a job that waits, and serial jobs keep their order.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Waits until stop is asked for; the job's only way out.
void wait_for_stop(std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any never;
  std::unique_lock hold(lock);
  never.wait(hold, stop, [] { return false; });
}

TEST(Workers, the_owner_going_stops_and_joins_every_job) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> ended = 0;
  std::promise<void> both_waiting[2];
  {
    base::Workers workers;
    for (auto& waiting : both_waiting) {
      ASSERT_FALSE(workers.start([held, &ended, &waiting](std::stop_token stop) {
        waiting.set_value();
        wait_for_stop(stop);
        ++ended;
      }));
    }
    for (auto& waiting : both_waiting) waiting.get_future().wait();
    EXPECT_EQ(workers.running(), 2u);
  }
  EXPECT_EQ(ended, 2);
  // The jobs' captures went with them, before the owner was gone.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Workers, a_finished_job_is_joined_at_the_next_start_and_starting_again_works) {
  base::Workers workers;
  std::promise<void> first_done;
  ASSERT_FALSE(workers.start([&first_done](std::stop_token) { first_done.set_value(); }));
  first_done.get_future().wait();
  std::promise<void> second_done;
  ASSERT_FALSE(workers.start([&second_done](std::stop_token) { second_done.set_value(); }));
  second_done.get_future().wait();
  workers.stop_and_join();
  EXPECT_EQ(workers.running(), 0u);
  std::promise<void> after;
  ASSERT_FALSE(workers.start([&after](std::stop_token) { after.set_value(); }));
  after.get_future().wait();
}

TEST(SerialWorker, runs_jobs_in_their_order_and_finish_runs_what_was_posted) {
  std::vector<int> order;
  std::mutex lock;
  base::SerialWorker serial;
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(serial.post([&, i](std::stop_token) {
      std::lock_guard guard(lock);
      order.push_back(i);
    }));
  }
  serial.finish();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  // Usable again after finishing.
  std::promise<void> again;
  ASSERT_FALSE(serial.post([&again](std::stop_token) { again.set_value(); }));
  again.get_future().wait();
}

TEST(SerialWorker, stopping_asks_the_running_job_and_drops_the_rest) {
  std::atomic<int> ran = 0;
  std::promise<void> waiting;
  {
    base::SerialWorker serial;
    ASSERT_FALSE(serial.post([&](std::stop_token stop) {
      waiting.set_value();
      wait_for_stop(stop);
      ++ran;
    }));
    ASSERT_FALSE(serial.post([&](std::stop_token) { ran += 10; }));
    waiting.get_future().wait();
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
