#include "engine/clangd/guard.h"
#include "engine/clangd/clangdresources.h"
#include "engine/clangd/doomedmodules.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/restartgate.h"
#include "engine/clangd/spinwatch.h"
#include "engine/clangd/stuckwatch.h"
#include "engine/clangd/workstatus.h"

#include <functional>

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0 = GuardTime{} + 1000h;

TEST(RestartGate, backs_off_by_cause) {
  for (auto [cause, expected] : {std::pair{RestartCause::recovery, 90s}, std::pair{RestartCause::plan, 90s},
                                 std::pair{RestartCause::crash, 70s}}) {
    RestartGate gate;
    EXPECT_EQ(gate.earliest(T0, cause), T0);
    gate.record(T0, cause);
    gate.record(T0 + 10s, cause);
    EXPECT_EQ(gate.earliest(T0 + 10s, cause), T0 + 30s);
    gate.record(T0 + 30s, cause);
    EXPECT_EQ(gate.earliest(T0 + 30s, cause), T0 + expected) << to_string(cause);
    EXPECT_EQ(gate.recent(T0 + 30s, cause), 3u);
    EXPECT_EQ(gate.at_cap(T0 + 30s, cause), cause != RestartCause::crash);
    // Ten minutes after the first, it no longer counts; one nanosecond less and it does.
    EXPECT_EQ(gate.recent(T0 + 600s, cause), 3u);
    EXPECT_EQ(gate.recent(T0 + 600s + 1ns, cause), 2u);
  }
}

TEST(RestartGate, user_restarts_are_neither_counted_nor_delayed) {
  RestartGate gate;
  for (int i = 0; i < 5; ++i) gate.record(T0 + i * 1s, RestartCause::user);
  EXPECT_EQ(gate.recent(T0 + 5s, RestartCause::user), 0u);
  EXPECT_EQ(gate.earliest(T0 + 5s, RestartCause::user), T0 + 5s);
  EXPECT_FALSE(gate.at_cap(T0 + 5s, RestartCause::user));
  gate.record(T0, RestartCause::crash);
  EXPECT_EQ(gate.recent(T0, RestartCause::recovery), 0u);  // causes apart
  gate.reset();
  EXPECT_EQ(gate.recent(T0, RestartCause::crash), 0u);
}

TEST(RestartGate, crash_spacing_stops_at_five_minutes) {
  RestartGate gate;
  GuardTime t = T0;
  for (int i = 0; i < 7; ++i) gate.record(t + i * 1s, RestartCause::crash);
  EXPECT_EQ(gate.earliest(t + 6s, RestartCause::crash), t + 6s + 300s);
}

TEST(Quarantine, terms_grow_to_sixteen_minutes) {
  Quarantine q;
  GuardTime now = T0;
  std::vector<std::chrono::minutes> terms;
  for (int i = 0; i < 5; ++i) {
    q.put("/a.cpp", now);
    EXPECT_TRUE(q.contains("/a.cpp"));
    terms.push_back(std::chrono::duration_cast<std::chrono::minutes>(q.find("/a.cpp")->until - now));
    EXPECT_TRUE(q.due(now + terms.back() - 1ns).empty());
    EXPECT_EQ(q.due(now + terms.back()), std::vector<std::string>{"/a.cpp"});
    EXPECT_FALSE(q.contains("/a.cpp"));
    now += 1h;
  }
  EXPECT_EQ(terms, (std::vector<std::chrono::minutes>{2min, 4min, 8min, 16min, 16min}));
  // An early release keeps the count: the next term is still longer.
  Quarantine r;
  r.put("/b.cpp", T0);
  EXPECT_TRUE(r.release("/b.cpp"));
  EXPECT_FALSE(r.release("/b.cpp"));
  r.put("/b.cpp", T0);
  EXPECT_EQ(r.find("/b.cpp")->until, T0 + 4min);
}

TEST(Quarantine, second_slow_answer_while_clangd_is_alive_sets_the_file_aside) {
  Quarantine q;
  GuardTime heard = T0 + 5s;  // clangd answered something after the request left
  EXPECT_EQ(q.timed_out("/a.cpp", T0, T0 + 10s, heard, false), TimeoutVerdict::none);
  q.answered("/a.cpp");  // an answer clears the strike
  EXPECT_EQ(q.timed_out("/a.cpp", T0 + 10s, T0 + 20s, T0 + 15s, false), TimeoutVerdict::none);
  EXPECT_EQ(q.timed_out("/a.cpp", T0 + 20s, T0 + 30s, T0 + 25s, false), TimeoutVerdict::quarantined);
  EXPECT_EQ(q.members(), std::vector<std::string>{"/a.cpp"});
  EXPECT_EQ(q.timed_out("/a.cpp", T0 + 30s, T0 + 40s, T0 + 35s, false), TimeoutVerdict::none);  // held
  // Excused slowness is never charged.
  EXPECT_EQ(q.timed_out("/b.cpp", T0, T0 + 10s, heard, true), TimeoutVerdict::none);
  EXPECT_EQ(q.timed_out("/b.cpp", T0, T0 + 11s, heard, true), TimeoutVerdict::none);
  EXPECT_FALSE(q.contains("/b.cpp"));
}

TEST(Quarantine, timeouts_on_two_files_while_clangd_is_silent_blame_the_engine) {
  Quarantine q;
  EXPECT_EQ(q.timed_out("/a.cpp", T0 + 2s, T0 + 10s, std::nullopt, false), TimeoutVerdict::none);
  EXPECT_EQ(q.timed_out("/b.cpp", T0 + 1s, T0 + 11s, T0, false), TimeoutVerdict::engine_stalled);
  EXPECT_EQ(q.first_stalled(), "/b.cpp");
  EXPECT_TRUE(q.members().empty());
  // Entries older than 60 s are forgotten: a lone silent time-out is a strike again.
  EXPECT_EQ(q.timed_out("/c.cpp", T0 + 80s, T0 + 90s, std::nullopt, false), TimeoutVerdict::none);
  EXPECT_EQ(q.timed_out("/c.cpp", T0 + 90s, T0 + 100s, std::nullopt, false), TimeoutVerdict::quarantined);
  EXPECT_FALSE(q.first_stalled());  // put() took its entries out of the log
}

TEST(SpinWatch, a_long_build_someone_waits_for_is_a_spin) {
  SpinWatch watch;
  std::string const f = "file:///a.cpp";
  // A first build of 3 s sets the measure.
  watch.sent(f, 11, T0);
  watch.state(f, "parsing main file", T0 + 1s);
  watch.state(f, "idle", T0 + 4s);
  EXPECT_EQ(watch.last_build(f), 3s);
  // A new text, then a build nobody has asked about since: not a spin.
  watch.sent(f, 22, T0 + 10s);
  watch.state(f, "parsing main file", T0 + 10s);
  watch.state(f, "parsing main file", T0 + 20s);  // does not restart the timing
  EXPECT_EQ(watch.next_due(), std::nullopt);
  EXPECT_TRUE(watch.check(T0 + 40s).empty());
  // The editor asks: 20 s after the build began it is a spin, reported once.
  watch.asked(f, T0 + 12s);
  EXPECT_EQ(watch.next_due(), T0 + 30s);
  EXPECT_TRUE(watch.check(T0 + 30s - 1ns).empty());
  EXPECT_EQ(watch.check(T0 + 35s), (std::vector<SpinWatch::Spin>{{f, 25000, 20000, 22}}));
  EXPECT_TRUE(watch.check(T0 + 60s).empty());
  // A slow file (10 s builds) gets 50 s.
  SpinWatch slow;
  slow.state(f, "parsing main file", T0);
  slow.state(f, "idle", T0 + 10s);
  slow.state(f, "parsing main file", T0 + 20s);
  slow.asked(f, T0 + 21s);
  EXPECT_TRUE(slow.check(T0 + 45s).empty());
  EXPECT_EQ(slow.next_due(), T0 + 70s);
  // Another version counts as a new build; a restart ends every build.
  slow.began(f, 1, T0 + 22s);
  slow.began(f, 2, T0 + 30s);
  EXPECT_EQ(slow.last_build(f), 10s);
  EXPECT_EQ(slow.next_due(), std::nullopt);  // asked before this build began
  slow.asked(f, T0 + 31s);
  EXPECT_EQ(slow.next_due(), T0 + 80s);
  slow.restarted();
  EXPECT_EQ(slow.next_due(), std::nullopt);
}

// Many files at once: the next due is the earliest of them whatever their
// order, a due moves when its file changes, and a check hands out what is
// due in file order while the rest stay due.
TEST(SpinWatch, the_next_due_and_the_check_follow_every_file_as_it_changes) {
  SpinWatch watch;
  // Each file's first build sets its measure: b 10 s (50 s limit), a and c
  // 1 s (the 20 s floor).
  auto measure = [&](std::string const& f, std::chrono::seconds took) {
    watch.state(f, "parsing main file", T0);
    watch.state(f, "idle", T0 + took);
  };
  measure("b", 10s);
  measure("a", 1s);
  measure("c", 1s);
  auto build = [&](std::string const& f, std::chrono::seconds at) {
    watch.state(f, "parsing main file", T0 + at);
    watch.asked(f, T0 + at + 1s);
  };
  struct Step {
    char const* what;
    std::function<void()> change;
    std::optional<GuardTime> next_due;
  };
  std::vector<Step> const steps = {
      {"b builds from 100 s", [&] { build("b", 100s); }, T0 + 150s},
      {"c builds from 120 s: b is still first", [&] { build("c", 120s); }, T0 + 140s},
      {"a builds from 110 s", [&] { build("a", 110s); }, T0 + 130s},
      {"a ends its build", [&] { watch.state("a", "idle", T0 + 111s); }, T0 + 140s},
      {"c is forgotten", [&] { watch.forget("c"); }, T0 + 150s},
      {"a builds again from 125 s", [&] { build("a", 125s); }, T0 + 145s},
      {"a new text of b does not move its build", [&] { watch.sent("b", 5, T0 + 126s); }, T0 + 145s},
  };
  for (Step const& step : steps) {
    step.change();
    EXPECT_EQ(watch.next_due(), step.next_due) << step.what;
  }
  EXPECT_TRUE(watch.check(T0 + 145s - 1ns).empty());
  // Both due by 160 s, a first by time, reported in file order.
  std::vector<SpinWatch::Spin> const spins = watch.check(T0 + 160s);
  ASSERT_EQ(spins.size(), 2u);
  EXPECT_EQ(spins[0].file, "a");
  EXPECT_EQ(spins[0].limit_ms, 20000);
  EXPECT_EQ(spins[1].file, "b");
  EXPECT_EQ(spins[1].limit_ms, 50000);
  EXPECT_EQ(watch.next_due(), std::nullopt);  // each reported once
  build("c", 200s);
  EXPECT_EQ(watch.next_due(), std::nullopt);  // a forgotten file lost its measure too
  build("b", 200s);                           // still the reported build
  EXPECT_EQ(watch.next_due(), std::nullopt);
  watch.state("b", "idle", T0 + 190s);  // a build of 90 s: the next one gets 450 s
  build("b", 200s);
  EXPECT_EQ(watch.next_due(), T0 + 650s);
  watch.restarted();
  EXPECT_EQ(watch.next_due(), std::nullopt);
  EXPECT_TRUE(watch.check(T0 + 1000s).empty());
}

TEST(StuckWatch, little_cpu_while_silent_is_stuck) {
  StuckWatch watch(5000ms);
  watch.suspect(T0, std::nullopt);
  EXPECT_FALSE(watch.watching());  // a watch needs a reading
  watch.suspect(T0, 10.0);
  EXPECT_EQ(watch.due(), T0 + 5s);
  EXPECT_FALSE(watch.check(T0 + 4s, 10.1).stuck);
  EXPECT_TRUE(watch.watching());
  StuckVerdict v = watch.check(T0 + 5s, 10.2);
  EXPECT_TRUE(v.stuck);
  EXPECT_DOUBLE_EQ(v.watched_seconds, 5.0);
  EXPECT_FALSE(watch.watching());
  watch.suspect(T0, 10.0);
  EXPECT_FALSE(watch.check(T0 + 5s, 12.0).stuck);  // busy
  watch.suspect(T0, 10.0);
  EXPECT_FALSE(watch.check(T0 + 5s, std::nullopt).stuck);  // ends unjudged
  EXPECT_FALSE(watch.watching());
}

TEST(GuardTexts, worker_files_work_and_doom) {
  EXPECT_EQ(worker_file("ASTWorker:main.cpp"), "main.cpp");
  EXPECT_EQ(worker_file("Worker:/a/b.cpp"), "/a/b.cpp");
  EXPECT_EQ(worker_file("ain_module.cppm"), "ain_module.cppm");
  EXPECT_EQ(worker_file("x.cpp"), "");
  EXPECT_EQ(worker_file("Other:/a/b.cpp"), "");
  EXPECT_FALSE(engine_working("idle, parsing includes (queued)"));
  EXPECT_TRUE(engine_working("idle, building preamble"));
  EXPECT_FALSE(engine_working(" , idle"));
  EXPECT_TRUE(engine_working("parsing main file"));
  std::map<std::string, std::vector<std::string>> const imports = {
      {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"c"}}, {"e", {}}};
  EXPECT_EQ(doomed_modules(imports, "e"), std::set<std::string>{"e"});
  EXPECT_EQ(doomed_modules(imports, "c"), (std::set<std::string>{"a", "b", "c", "d"}));
}

TEST(ResourcePolicy, workers) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t cpus;
    std::optional<std::uint64_t> memory, workers;
    std::string_view resources;
    std::uint64_t expected;
  } const cases[] = {
      {16, std::nullopt, 100, "balanced", 64}, {16, std::nullopt, 0, "balanced", 8},
      {1, std::nullopt, {}, "balanced", 2},    {3, std::nullopt, {}, "balanced", 2},
      {9, std::nullopt, {}, "balanced", 8},    {32, std::nullopt, {}, "balanced", 8},
      {1, std::nullopt, {}, "performance", 2}, {128, std::nullopt, {}, "performance", 64},
      {64, std::nullopt, {}, "economy", 2},    {16, 4 * GiB, {}, "balanced", 2},
      {16, 10 * GiB, {}, "balanced", 5},       {16, 10 * GiB, {}, "odd", 5},
      {16, 2 * GiB, 7, "balanced", 7},
  };
  for (auto const& c : cases)
    EXPECT_EQ(engine_workers(c.cpus, c.memory, c.workers, c.resources), c.expected) << c.cpus << " " << c.resources;
  EXPECT_EQ(preparation_limit(1, true), 1u);
  EXPECT_EQ(preparation_limit(1, false), 1u);
  EXPECT_EQ(preparation_limit(5, false), 2u);
  EXPECT_EQ(preparation_limit(8, true), 7u);
  EXPECT_EQ(preamble_storage("auto", false, 64 * GiB), "");
  EXPECT_EQ(preamble_storage("auto", true, 16 * GiB), "memory");
  EXPECT_EQ(preamble_storage("disk", true, 64 * GiB), "disk");
  EXPECT_EQ(retained_asts(15 * GiB), 8u);
  EXPECT_EQ(retained_asts(15 * GiB - 1), std::nullopt);
  EXPECT_EQ(retained_asts(31 * GiB), 12u);
}

}  // namespace
}  // namespace engine::clangd
