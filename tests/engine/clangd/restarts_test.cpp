// The schedule of clangd's next restart: the wait for a pause in typing,
// what a started restart leaves behind, and the history it keeps.
#include "engine/clangd/restarts.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0{};

TEST(Restarts, a_chosen_restart_waits_for_three_quiet_seconds_and_a_minute_at_most) {
  struct Case {
    char const* what;
    RestartCause cause;
    std::optional<GuardTime> last_edit;
    GuardTime now;
    bool waits;
    std::optional<GuardTime> moved_to;
  };
  // A wait moves the restart to three seconds after the last edit: an edit at 9 s gives 12 s. An
  // edit at 7 s gives 10 s, which is already now, so there is no wait.
  Case const cases[] = {
      {"no edit yet", RestartCause::recovery, std::nullopt, T0 + 10s, false, T0 + 10s},
      {"quiet for three seconds", RestartCause::plan, T0 + 7s, T0 + 10s, false, T0 + 10s},
      {"typing", RestartCause::recovery, T0 + 9s, T0 + 10s, true, T0 + 12s},
      {"after a crash it never waits", RestartCause::crash, T0 + 9s, T0 + 10s, false, T0 + 10s},
  };
  for (Case const& c : cases) {
    Restarts restarts;
    restarts.schedule(T0 + 10s, "why", c.cause);
    EXPECT_EQ(restarts.wait_for_typing(c.now, c.last_edit), c.waits) << c.what;
    EXPECT_EQ(restarts.at(), c.moved_to) << c.what;
  }

  // Typing that never stops holds the restart one minute from the first wait.
  Restarts restarts;
  restarts.schedule(T0, "why", RestartCause::recovery);
  GuardTime now = T0;
  // Each pass sees an edit one second old and moves the restart to `now` + 2 s, up to 60 s when
  // `now` is 58 s. At 60 s the wait is refused and the loop ends. Without the cap the assertion
  // would stop the test instead of letting it loop for ever.
  for (; restarts.wait_for_typing(now, now - 1s); now += 2s) ASSERT_LE(*restarts.at(), T0 + 60s);
  EXPECT_EQ(now, T0 + 60s);
  // The next wait is a minute again.
  EXPECT_TRUE(restarts.wait_for_typing(now + 1s, now));
  EXPECT_EQ(restarts.at(), now + 3s);
}

TEST(Restarts, a_wait_cancelled_goes_on_counting_but_a_started_restart_clears_it) {
  Restarts restarts;
  restarts.schedule(T0, "why", RestartCause::recovery);
  EXPECT_TRUE(restarts.wait_for_typing(T0, T0));
  // Cancelling withdraws the restart but not the start of the wait at T0, so scheduling again
  // cannot win another minute.
  restarts.cancel();
  restarts.schedule(T0 + 59s, "again", RestartCause::recovery);
  EXPECT_TRUE(restarts.wait_for_typing(T0 + 59s, T0 + 59s));
  EXPECT_EQ(restarts.at(), T0 + 60s);  // the cap of the first wait
  // At the cap the restart goes ahead even with an edit at this very moment, and that wait is
  // over.
  EXPECT_FALSE(restarts.wait_for_typing(T0 + 60s, T0 + 60s));

  restarts.schedule(T0 + 70s, "third", RestartCause::recovery);
  EXPECT_TRUE(restarts.wait_for_typing(T0 + 70s, T0 + 70s));
  // The wait begun at 70 s would end at 130 s. Were it still counted, the wait asked for at 135 s
  // would be refused; cleared, it moves the restart to 138 s.
  restarts.started(T0 + 71s, "t", "third", RestartCause::recovery);
  EXPECT_EQ(restarts.at(), std::nullopt);
  // Past the minute the old wait would have allowed.
  restarts.schedule(T0 + 135s, "fourth", RestartCause::recovery);
  EXPECT_TRUE(restarts.wait_for_typing(T0 + 135s, T0 + 135s));
  EXPECT_EQ(restarts.at(), T0 + 138s);
}

TEST(Restarts, started_restarts_are_counted_gated_and_the_last_twenty_kept) {
  Restarts restarts;
  // With nothing scheduled, no time is late enough.
  EXPECT_FALSE(restarts.scheduled_by(T0 + 1h));
  restarts.schedule(T0 + 5s, "crash", RestartCause::crash);
  EXPECT_TRUE(restarts.crash_pending());
  EXPECT_TRUE(restarts.scheduled_by(T0 + 5s));
  EXPECT_FALSE(restarts.scheduled_by(T0 + 4s));
  for (int i = 0; i < 22; ++i)
    restarts.started(T0 + std::chrono::seconds(i), "t" + std::to_string(i), "r" + std::to_string(i),
                     RestartCause::recovery);
  // The count goes on past what the history keeps: of t0 to t21 the two oldest are dropped, and
  // the rest stand oldest first.
  EXPECT_EQ(restarts.count(), 22u);
  EXPECT_FALSE(restarts.crash_pending());
  nlohmann::json const history = restarts.history_json();
  ASSERT_EQ(history.size(), Restarts::HISTORY);
  EXPECT_EQ(history.front(), (nlohmann::json{{"at", "t2"}, {"reason", "r2"}}));
  EXPECT_EQ(history.back(), (nlohmann::json{{"at", "t21"}, {"reason", "r21"}}));
  // The cap depends on the cause: 22 recovery restarts within 22 s hold back another recovery, but
  // not a restart for a plan.
  EXPECT_TRUE(restarts.restart_gate().at_cap(T0 + 22s, RestartCause::recovery));
  EXPECT_FALSE(restarts.restart_gate().at_cap(T0 + 22s, RestartCause::plan));
}

}  // namespace
}  // namespace engine::clangd
