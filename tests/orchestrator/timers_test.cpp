// The timer turn: the engine's wait for the build tool, how a turn's time is
// split among its parts, and the reports of slow engine timers and turns.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "orchestrator/timers.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using namespace std::chrono_literals;

TEST(Timers, the_engine_wait_follows_the_producer_time_within_its_bounds) {
  std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 2500},    {1000, 2500}, {2083, 2500}, {2084, 2500}, {2085, 2502},
      {5000, 6000}, {6667, 8000}, {6668, 8000}, {9000, 8000},
  };
  for (auto [producer, wait] : cases) EXPECT_EQ(orchestrator::engine_wait_ms(producer), wait) << producer;
}

TEST(Timers, a_turn_of_a_second_names_its_longest_part_and_one_just_under_is_quiet) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  orchestrator::TurnClock clock(t0);
  clock.mark("the clangd engine's timers", t0 + 400ms);
  clock.mark("answers past their budget", t0 + 800ms);  // equal: the earlier stays
  clock.mark("the rest", t0 + 999ms);
  EXPECT_FALSE(clock.slow_warning("/r", t0 + 999ms));
  EXPECT_EQ(clock.slow_warning("/r", t0 + 1000ms),
            "the timers of /r took 1000 ms, 400 ms of them in the clangd engine's timers");
}

TEST(Timers, slow_engine_timers_are_journalled_and_a_slow_turn_is_logged_at_info) {
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start();
  std::mutex lock;
  std::vector<std::string> lines;
  base::log::set_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  // The engine's timers take a second of the workspace's clock.
  f.core->on_timers = [&] { f.clock.advance(1000ms); };
  f.workspace->handle_timers();
  base::log::set_sink({});
  auto journal = orchestrator::WorkspaceProbe(*f.workspace).journal().recent(50);
  bool slow = std::ranges::any_of(
      journal, [](json const& e) { return e["kind"] == "timers-slow" && e["detail"]["engine"] == "clangd"; });
  EXPECT_TRUE(slow);
  // At info: a command's default level keeps it off the user's terminal.
  bool logged = std::ranges::any_of(lines, [&](std::string const& line) {
    return line.find("[info] the timers of " + f.root + " took") != std::string::npos &&
           line.find("in the clangd engine's timers") != std::string::npos;
  });
  EXPECT_TRUE(logged);
}

TEST(Timers, a_due_tokens_refresh_is_sent_once_with_a_workspace_id) {
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start(json{{"capabilities", {{"workspace", {{"semanticTokens", {{"refreshSupport", true}}}}}}}});
  f.workspace->allow_status_notifications();
  orchestrator::WorkspaceProbe probe(*f.workspace);
  probe.host().semantic_tokens_changed();
  ASSERT_TRUE(probe.tokens_refresh_at());
  f.clock.advance_to(*probe.tokens_refresh_at());
  EXPECT_TRUE(f.workspace->next_deadline());
  f.workspace->handle_timers();
  f.workspace->handle_timers();
  std::vector<json> refreshes;
  for (json const& m : f.sink.messages)
    if (m.value("method", "") == "workspace/semanticTokens/refresh") refreshes.push_back(m);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["id"], "w:" + f.workspace->key() + ":t1");
}

}  // namespace
