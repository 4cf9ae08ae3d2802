// Probes run side by side: answers in the requests' order, all running at
// once, and the caller's stop scope carried into each thread.
#include "toolchain/side_by_side.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "zuvolibs/os/process.h"

namespace {

using namespace std::chrono_literals;

TEST(SideBySide, answers_in_order_with_every_probe_running_at_once) {
  std::vector<toolchain::ProbeRequest> requests;
  for (std::string name : {"c++", "g++", "clang++", "clang++-22"}) requests.push_back({name, {"-stdlib=libc++"}});
  // Each probe waits until all have started: run one after the other, the
  // first would never see the others (the bound only stops a hang).
  std::mutex lock;
  std::condition_variable all_started;
  std::size_t started = 0;
  bool met = true;
  toolchain::FactsProbe probe = [&](std::string_view driver, std::span<std::string const> arguments) {
    std::unique_lock guard(lock);
    ++started;
    all_started.notify_all();
    if (!all_started.wait_for(guard, 15s, [&] { return started == requests.size(); })) met = false;
    toolchain::ToolchainFacts facts;
    facts.driver = std::string(driver) + " " + arguments.front();
    return std::optional(facts);
  };
  auto answers = toolchain::probe_side_by_side(requests, probe, requests.size());
  EXPECT_TRUE(met);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->driver, requests[i].driver + " -stdlib=libc++");
  }
  EXPECT_TRUE(toolchain::probe_side_by_side({}, probe, 4).empty());
}

TEST(SideBySide, every_thread_takes_the_callers_stop_scope) {
  std::stop_source source;
  std::mutex lock;
  std::vector<bool> stopped;
  {
    os::process::stop_scope scope(source.get_token());
    source.request_stop();
    toolchain::side_by_side(
        6,
        [&](std::size_t) {
          std::lock_guard guard(lock);
          stopped.push_back(os::process::scope_stop().stop_requested());
        },
        3);
  }
  EXPECT_EQ(stopped, std::vector<bool>(6, true));
  EXPECT_FALSE(os::process::scope_stop().stop_possible());
}

// A task that throws, on a helper thread or the caller's, leaves the others
// to run and reaches the caller once all are joined.
TEST(SideBySide, a_tasks_exception_reaches_the_caller_after_the_rest_ran) {
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(toolchain::side_by_side(
                     8,
                     [&](std::size_t i) {
                       ++ran;
                       if (i == 2) throw std::runtime_error("probe failed");
                     },
                     threads),
                 std::runtime_error)
        << threads;
    EXPECT_EQ(ran.load(), 8) << threads;
  }
}

}  // namespace
