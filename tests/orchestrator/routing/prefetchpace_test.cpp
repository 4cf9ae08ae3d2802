// The pace of asking ahead: the quiet time, one at a time, the window, the
// engine's readiness and its first restart, and the timer turn.
#include "orchestrator/routing/prefetchpace.h"

#include <gtest/gtest.h>

namespace {

using orchestrator::PrefetchPace;
using Step = PrefetchPace::Step;
using namespace std::chrono_literals;

TEST(PrefetchPace, the_workspaces_side_in_order) {
  auto const now = std::chrono::steady_clock::now();
  struct Case {
    char const* name;
    bool asked_before;
    std::chrono::milliseconds since;
    bool available, idle;
    Step step;
    std::optional<std::chrono::milliseconds> wake_in;
  };
  std::vector<Case> const cases = {
      {"never asked", false, 0ms, true, true, Step::none, std::nullopt},
      {"unavailable", true, 3000ms, false, true, Step::none, std::nullopt},
      {"within the quiet time", true, 1999ms, true, true, Step::wait, 2000ms},
      {"at its end", true, 2000ms, true, true, Step::go, std::nullopt},
      {"busy", true, 3000ms, true, false, Step::wait, 2000ms},
  };
  for (Case const& c : cases) {
    PrefetchPace pace;
    if (c.asked_before) pace.note_request(now - c.since, "file:///a.cpp", base::Position{1, 2});
    EXPECT_EQ(pace.pace(now, c.available, c.idle), c.step) << c.name;
    EXPECT_EQ(pace.wake(), c.wake_in ? std::optional(now + *c.wake_in) : std::nullopt) << c.name;
  }
}

TEST(PrefetchPace, one_at_a_time_and_thirty_in_a_minute) {
  auto const start = std::chrono::steady_clock::now();
  PrefetchPace pace;
  pace.note_request(start - 3s, "file:///a.cpp", base::Position{1, 2});
  for (int i = 0; i < 30; ++i) {
    auto at = start + std::chrono::seconds(i);
    ASSERT_EQ(pace.pace(at, true, true), Step::go) << i;
    pace.asked(at);
    EXPECT_EQ(pace.pace(at, true, true), Step::none);  // one in flight
    pace.came_back(at);
    EXPECT_EQ(pace.wake(), at + PrefetchPace::NEXT);
  }
  // The oldest of thirty is 60 s old only at start + 60 s.
  EXPECT_EQ(pace.pace(start + 40s, true, true), Step::wait);
  EXPECT_EQ(pace.wake(), start + PrefetchPace::WINDOW);
  EXPECT_EQ(pace.pace(start + 60s, true, true), Step::wait);
  EXPECT_EQ(pace.pace(start + 60s + 1ms, true, true), Step::go);
}

TEST(PrefetchPace, the_engines_side_and_the_timer_turn) {
  auto const now = std::chrono::steady_clock::now();
  PrefetchPace pace;
  EXPECT_FALSE(pace.tick(now, true));  // no question yet
  pace.note_request(now, "file:///a.cpp", base::Position{3, 4});
  pace.note_request(now, "file:///a.cpp", std::nullopt);
  EXPECT_EQ(pace.last_position(), (base::Position{3, 4}));
  EXPECT_FALSE(pace.tick(now, false));  // the setting is off
  EXPECT_FALSE(pace.tick(now, true));
  EXPECT_EQ(pace.wake(), now + PrefetchPace::QUIET);
  EXPECT_TRUE(pace.tick(now + PrefetchPace::QUIET, true));

  EXPECT_EQ(pace.engine(now, 2, false), Step::wait);
  EXPECT_EQ(pace.wake(), now + PrefetchPace::NOT_READY);
  EXPECT_EQ(pace.engine(now, 2, true), Step::go);
  // The question is spent: the timer turn arms nothing until a new one.
  pace.spent();
  (void)pace.pace(now + 3s, true, true);
  EXPECT_FALSE(pace.tick(now + 3s, true));
  EXPECT_EQ(pace.wake(), std::nullopt);
  // A restart after the first look stops it for good.
  EXPECT_EQ(pace.engine(now, 3, true), Step::stop);
  EXPECT_TRUE(pace.stopped());
  pace.note_request(now + 5s, "file:///a.cpp", std::nullopt);
  EXPECT_EQ(pace.pace(now + 10s, true, true), Step::none);
  EXPECT_FALSE(pace.tick(now + 10s, true));
}

}  // namespace
