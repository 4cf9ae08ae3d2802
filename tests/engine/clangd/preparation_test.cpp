// Module preparation's own state: its documents and their deadlines, when
// it counts as stalled and that a stall is told once, and which module
// builds move it forward.
#include "engine/clangd/preparation.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0{};
constexpr std::chrono::milliseconds LIMIT{60000};

Preparation busy_with_a() {
  Preparation p;
  p.primer().set_modules({{"a", {}, "/p/a.cpp"}, {"b", {}, "/p/b.cpp"}});
  bool const was_busy = p.primer().busy();
  p.primer().want(std::vector<std::string>{"a"});
  p.began_if_busy(was_busy, T0);
  return p;
}

// clangd's CPU is read every CPU_EVERY while preparation is under way; a
// reading that grew by WORKING_SHARE of the time since the last one moves
// preparation forward, a flat one, one that could not be taken, and the
// first of a preparation do not.
TEST(Preparation, a_busy_processor_between_two_readings_moves_preparation_forward) {
  EXPECT_EQ(Preparation().cpu_read_due(), std::nullopt);  // idle: nothing read
  struct Case {
    char const* what;
    std::optional<double> first, second;
    bool forward;
  };
  for (Case const& c : {Case{"busy", 10.0, 10.75, true}, Case{"just under the share", 10.0, 10.74, false},
                        Case{"flat", 10.0, 10.0, false}, Case{"first unread", std::nullopt, 12.0, false},
                        Case{"second unread", 10.0, std::nullopt, false}}) {
    SCOPED_TRACE(c.what);
    Preparation p = busy_with_a();
    EXPECT_EQ(p.cpu_read_due(), T0);
    EXPECT_FALSE(p.cpu_read(T0, c.first));  // no mark yet to compare with
    EXPECT_EQ(p.cpu_read_due(), T0 + Preparation::CPU_EVERY);
    EXPECT_EQ(p.cpu_read(T0 + 15s, c.second), c.forward);
    EXPECT_EQ(p.progress_at(), c.forward ? T0 + 15s : T0);
    EXPECT_EQ(p.cpu_read_due(), T0 + 30s);
  }
  // A preparation that begins again compares with no earlier reading.
  Preparation p = busy_with_a();
  p.cpu_read(T0, 1.0);
  p.primer().reset();
  EXPECT_EQ(p.cpu_read_due(), std::nullopt);
  bool const was_busy = p.primer().busy();
  p.primer().set_modules({{"a", {}, "/p/a.cpp"}});
  p.primer().want(std::vector<std::string>{"a"});
  p.began_if_busy(was_busy, T0 + 1h);
  EXPECT_EQ(p.cpu_read_due(), T0 + 1h);
  EXPECT_FALSE(p.cpu_read(T0 + 1h, 900.0));
}

TEST(Preparation, documents_wait_three_minutes_and_leave_with_their_deadlines) {
  Preparation p;
  p.opened("/p/a.cpp", "a", T0);
  p.opened("/p/b.cpp", "b", T0 + 10s);
  EXPECT_TRUE(p.overdue(T0 + 179s).empty());
  EXPECT_EQ(p.overdue(T0 + 180s), std::vector<std::string>{"a"});
  EXPECT_EQ(p.finished("/p/a.cpp"), "a");
  EXPECT_EQ(p.finished("/p/a.cpp"), std::nullopt);
  EXPECT_FALSE(p.deadlines().contains("a"));
  EXPECT_TRUE(p.drop("b", "/p/b.cpp"));
  EXPECT_FALSE(p.drop("b", "/p/b.cpp"));
  EXPECT_TRUE(p.prime_documents().empty());
  EXPECT_TRUE(p.deadlines().empty());
}

TEST(Preparation, a_stall_counts_from_the_limit_on_and_is_told_once_per_progress_time) {
  Preparation idle;
  EXPECT_FALSE(idle.stalled(T0 + 1h, LIMIT));  // nothing under way
  EXPECT_EQ(idle.stall_due(LIMIT), std::nullopt);

  Preparation p = busy_with_a();
  EXPECT_EQ(p.progress_at(), T0);
  EXPECT_EQ(p.stall_due(LIMIT), T0 + LIMIT);
  EXPECT_FALSE(p.stalled(T0 + LIMIT - 1ms, LIMIT));
  EXPECT_TRUE(p.stalled(T0 + LIMIT, LIMIT));
  EXPECT_FALSE(p.announce_stall(T0 + LIMIT - 1ms, LIMIT));
  EXPECT_TRUE(p.announce_stall(T0 + LIMIT, LIMIT));
  EXPECT_FALSE(p.announce_stall(T0 + 2 * LIMIT, LIMIT));  // told already
  EXPECT_EQ(p.stall_due(LIMIT), std::nullopt);

  // A module built moves it forward: the next stall is told again.
  EXPECT_TRUE(p.module_built("a", T0 + 70s));
  EXPECT_EQ(p.stall_due(LIMIT), T0 + 70s + LIMIT);
  EXPECT_TRUE(p.announce_stall(T0 + 130s, LIMIT));
}

// Any module clangd builds while preparation is under way moves it forward
// (it may be one an open file needs); only one the plan prepares is news for
// the status.
TEST(Preparation, every_module_build_is_counted_and_moves_preparation_forward) {
  Preparation p = busy_with_a();
  EXPECT_FALSE(p.module_built("other", T0 + 5s));  // not a module of the plan
  EXPECT_EQ(p.progress_at(), T0 + 5s);
  p.worked(T0 + 6s);
  EXPECT_EQ(p.progress_at(), T0 + 6s);
  EXPECT_TRUE(p.module_built("a", T0 + 6s));
  EXPECT_TRUE(p.module_built("a", T0 + 7s));
  EXPECT_EQ(p.completed_builds(), 3u);
  EXPECT_EQ(p.build_counts(), (std::map<std::string, std::uint64_t>{{"a", 2}, {"other", 1}}));
  EXPECT_EQ(p.last_built(), "a");
  EXPECT_EQ(p.last_built_at(), T0 + 7s);

  p.reset();
  EXPECT_FALSE(p.primer().busy());
  EXPECT_EQ(p.progress_at(), std::nullopt);
  EXPECT_FALSE(p.module_built("a", T0 + 8s));  // idle: no progress to make
  p.worked(T0 + 9s);
  EXPECT_EQ(p.progress_at(), std::nullopt);
  EXPECT_EQ(p.completed_builds(), 4u);  // the counts last the session
}

}  // namespace
}  // namespace engine::clangd
