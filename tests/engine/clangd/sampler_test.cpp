// The samplers of the clangd process and the watches over editor files,
// driven with times of the test's own.
#include "engine/clangd/sampler.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/clangd/watchdogs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0 = GuardTime() + std::chrono::hours(1);

TEST(CpuSampler, posts_one_reading_per_call_from_its_own_thread) {
  std::mutex lock;
  std::condition_variable posted;
  std::vector<event::Cpu> events;
  auto sink = [&](event::Value event) {
    std::lock_guard guard(lock);
    events.push_back(std::get<event::Cpu>(std::move(event)));
    posted.notify_all();
  };
  CpuSampler sampler;
  EXPECT_FALSE(sampler.read({}, sink, {.generation = 1}));
  EXPECT_FALSE(sampler.running());
  ASSERT_TRUE(sampler.read([] { return std::optional<double>(1.5); }, sink, {.generation = 3, .end_of_watch = true}));
  EXPECT_TRUE(sampler.running());
  ASSERT_TRUE(sampler.read([] { return std::optional<double>(); }, sink, {.generation = 4, .preparation = true}));
  std::unique_lock guard(lock);
  ASSERT_TRUE(posted.wait_for(guard, 5s, [&] { return events.size() == 2; }));
  EXPECT_EQ(events[0].generation, 3);
  EXPECT_TRUE(events[0].end_of_watch);
  EXPECT_EQ(events[0].seconds, 1.5);
  EXPECT_EQ(events[1].generation, 4);
  EXPECT_FALSE(events[1].end_of_watch);
  EXPECT_EQ(events[1].seconds, std::nullopt);
  EXPECT_TRUE(events[1].preparation);
  sampler.done();
  EXPECT_FALSE(sampler.running());
}

TEST(CpuReader, reads_a_running_process_and_nothing_of_one_that_is_gone) {
  auto self = cpu_reader_of(static_cast<std::uint64_t>(::getpid()));
  auto seconds = self();
  ASSERT_TRUE(seconds);
  EXPECT_GE(*seconds, 0.0);
  EXPECT_FALSE(cpu_reader_of(4000000000u)());
}

// clangd builds modules in worker processes and waits for them: its reading
// counts their CPU, or a clangd waiting on a busy worker would read as stuck.
TEST(CpuReader, counts_the_programs_a_process_started) {
  if (os::host() != os::platform::linux) GTEST_SKIP() << "programs below a process are read on Linux only";
  os::process::spawn_options o;
  o.program = "sh";
  o.arguments = {"-c", "while :; do :; done"};
  auto child = os::process::process::spawn(o);
  ASSERT_TRUE(child);
  // Waits for the child's own work, however long the machine takes to give it.
  double worked = 0;
  auto child_cpu = cpu_reader_of(child->id());
  while (worked < 0.3) {
    auto seconds = child_cpu();
    ASSERT_TRUE(seconds);
    worked = *seconds;
    std::this_thread::yield();
  }
  auto const with_child = cpu_reader_of(static_cast<std::uint64_t>(::getpid()))();
  auto const own = os::process::describe(static_cast<std::uint64_t>(::getpid()));
  child->kill();
  (void)child->wait();
  ASSERT_TRUE(with_child);
  ASSERT_TRUE(own);
  EXPECT_GE(*with_child + 0.02, static_cast<double>(own->cpu) / 1e9 + worked);
}

// The defaults: a sample 3 s after the oldest request, judged 5 s later.
struct Stall {
  StallWatch watch{3000ms, 5000ms};
  std::optional<GuardTime> oldest = T0;
  std::optional<GuardTime> answered;
  StallSample step(GuardTime now, bool reading = false) { return watch.step(now, true, reading, oldest, answered); }
  StallJudgement judge(GuardTime now, bool end, std::optional<double> cpu) {
    return watch.judge(now, end, cpu, oldest, answered);
  }
};

TEST(StallWatch, samples_once_per_oldest_request_and_judges_the_window) {
  Stall s;
  EXPECT_EQ(s.watch.next_due(false, s.oldest, s.answered), T0 + 3s);
  EXPECT_EQ(s.step(T0 + 2999ms), StallSample::none);
  EXPECT_EQ(s.step(T0 + 3s, true), StallSample::none);  // a reading is under way
  EXPECT_EQ(s.step(T0 + 3s), StallSample::first);
  // Sampled: no deadline until the reading starts a watch.
  EXPECT_FALSE(s.watch.next_due(false, s.oldest, s.answered));
  EXPECT_EQ(s.step(T0 + 4s), StallSample::none);
  EXPECT_EQ(s.judge(T0 + 3s, false, 10.0).kind, StallJudgement::Kind::none);
  EXPECT_TRUE(s.watch.watching());
  EXPECT_EQ(s.watch.next_due(false, s.oldest, s.answered), T0 + 8s);
  EXPECT_FALSE(s.watch.next_due(true, s.oldest, s.answered));
  EXPECT_EQ(s.step(T0 + 7s), StallSample::none);
  EXPECT_EQ(s.step(T0 + 8s), StallSample::end_of_watch);
  StallJudgement v = s.judge(T0 + 8s, true, 10.2);
  EXPECT_EQ(v.kind, StallJudgement::Kind::stuck);
  EXPECT_DOUBLE_EQ(v.unanswered_seconds, 8.0);
  EXPECT_DOUBLE_EQ(v.watched_seconds, 5.0);
  EXPECT_NEAR(v.cpu_seconds, 0.2, 1e-9);
  EXPECT_FALSE(s.watch.watching());
  // The same oldest request is not sampled again.
  EXPECT_EQ(s.step(T0 + 20s), StallSample::none);
  EXPECT_FALSE(s.watch.next_due(false, s.oldest, s.answered));
}

TEST(StallWatch, busy_readings_and_answers_are_not_stuck) {
  struct Case {
    char const* name;
    std::optional<double> first, last;
    bool answer_between;
    StallJudgement::Kind kind;
  };
  for (Case const& c : {Case{"busy", 10.0, 10.3, false, StallJudgement::Kind::busy},
                        Case{"no reading at the end", 10.0, std::nullopt, false, StallJudgement::Kind::busy},
                        Case{"answered meanwhile", 10.0, 10.0, true, StallJudgement::Kind::none}}) {
    Stall s;
    ASSERT_EQ(s.step(T0 + 3s), StallSample::first);
    s.judge(T0 + 3s, false, c.first);
    if (c.answer_between) s.answered = T0 + 4s;
    EXPECT_EQ(s.judge(T0 + 8s, true, c.last).kind, c.kind) << c.name;
    EXPECT_FALSE(s.watch.watching()) << c.name;
  }
  // A first reading that read nothing starts no watch.
  Stall s;
  ASSERT_EQ(s.step(T0 + 3s), StallSample::first);
  s.judge(T0 + 3s, false, std::nullopt);
  EXPECT_FALSE(s.watch.watching());
  // A watch started for a request answered since ends at its reading.
  Stall t;
  ASSERT_EQ(t.step(T0 + 3s), StallSample::first);
  t.judge(T0 + 3s, false, 1.0);
  t.oldest = T0 + 4s;
  EXPECT_EQ(t.judge(T0 + 8s, true, 1.0).kind, StallJudgement::Kind::none);
  EXPECT_FALSE(t.watch.watching());
  // Without a live clangd the watch is cleared.
  Stall u;
  u.step(T0 + 3s);
  u.judge(T0 + 3s, false, 1.0);
  EXPECT_EQ(u.watch.step(T0 + 9s, false, false, u.oldest, u.answered), StallSample::none);
  EXPECT_FALSE(u.watch.watching());
}

os::process::thread_info thread(std::uint64_t id, std::string name, double cpu_seconds) {
  return {id, std::move(name), static_cast<std::uint64_t>(cpu_seconds * 1e9)};
}

TEST(WorkerThreads, a_thread_spinning_on_a_file_clangd_does_not_name_is_an_orphan) {
  WorkerThreads w;
  std::map<std::string, bool> working;
  std::map<std::string, GuardTime> since;
  // Samples every 10 s; thread 7 runs at 0.8 of a core, thread 8 at 0.79.
  for (int i = 0; i <= 4; ++i)
    w.sample(T0 + i * 10s, {thread(7, "ASTWorker:/w/a.cpp", 8.0 * i), thread(8, "ASTWorker:/w/b.cpp", 7.9 * i),
                            thread(9, "clangd-main", 100.0 * i)});
  EXPECT_EQ(w.threads().size(), 2u);
  EXPECT_EQ(w.threads().at(7).spinning_since, T0);
  EXPECT_FALSE(w.threads().at(8).spinning_since);
  EXPECT_TRUE(w.spinning());
  // Spinning since T0: not yet 30 s at T0 + 29 s, an orphan at 30 s.
  EXPECT_FALSE(w.orphan(T0 + 29s, working, since));
  EXPECT_EQ(w.orphan(T0 + 40s, working, since), (OrphanSpin{"/w/a.cpp", 40}));
  // clangd says it works on the file: accounted for.
  working["/w/a.cpp"] = true;
  EXPECT_FALSE(w.orphan(T0 + 40s, working, since));
  working["/w/a.cpp"] = false;
  since["/w/a.cpp"] = T0 + 1s;
  EXPECT_FALSE(w.orphan(T0 + 40s, working, since));
  since["/w/a.cpp"] = T0 - 1s;  // work it named before the spin began
  EXPECT_TRUE(w.orphan(T0 + 40s, working, since));
  // A cut name still names its file.
  WorkerThreads cut;
  cut.sample(T0, {thread(3, "ain_module.cppm", 0)});
  cut.sample(T0 + 10s, {thread(3, "ain_module.cppm", 9)});
  cut.sample(T0 + 40s, {thread(3, "ain_module.cppm", 40)});
  working.clear();
  working["/w/main_module.cppm"] = true;
  EXPECT_FALSE(cut.orphan(T0 + 40s, working, {}));
  working.clear();
  EXPECT_EQ(cut.orphan(T0 + 40s, working, {}), (OrphanSpin{"ain_module.cppm", 40}));
  cut.clear();
  EXPECT_TRUE(cut.empty());
}

TEST(FilesWithoutDiagnostics, late_files_are_set_aside_unless_clangd_is_busy) {
  auto check = [](GuardTime now, WaitingFile file, std::function<void(FilesCheckInput&)> adjust = {}) {
    FilesCheckInput in;
    in.now = now;
    in.files.push_back(std::move(file));
    if (adjust) adjust(in);
    return check_files_without_diagnostics(in);
  };
  WaitingFile const a{"/w/a.cpp", "int a;\n", T0, ""};
  // Not late: looked at again when the two minutes are up.
  FilesCheck early = check(T0 + 60s, a);
  EXPECT_TRUE(early.aside.empty());
  EXPECT_EQ(early.next_at, T0 + 120s);
  // Late, and clangd has nothing else to do.
  FilesCheck late = check(T0 + 120s, a);
  ASSERT_EQ(late.aside.size(), 1u);
  EXPECT_EQ(late.aside[0], (FileToSetAside{"/w/a.cpp",
                                           "clangd published no diagnostics for it in two minutes, and no module was "
                                           "being prepared",
                                           false}));
  EXPECT_FALSE(late.next_at);
  // Preparation progressed within the minute: back in 30 s.
  FilesCheck preparing = check(T0 + 120s, a, [](FilesCheckInput& in) { in.preparation_progress_at = T0 + 61s; });
  EXPECT_TRUE(preparing.aside.empty());
  EXPECT_EQ(preparing.next_at, T0 + 150s);
  // Busy in the background: not set aside.
  FilesCheck busy = check(T0 + 120s, a, [](FilesCheckInput& in) { in.building_background = true; });
  EXPECT_TRUE(busy.aside.empty());
  EXPECT_EQ(busy.next_at, T0 + 150s);
}

TEST(FilesWithoutDiagnostics, units_of_a_module_that_did_not_compile_and_a_clangd_that_finishes_nothing) {
  FilesCheckInput in;
  in.now = T0 + 4s;
  in.compile_failed_at["m"] = T0;
  in.files = {{"/w/impl.cpp", "module m;\nint g();\n", T0 - 60s, ""},
              {"/w/part.cppm", "export module m:p;\n", T0 - 60s, ""},
              {"/w/m.cppm", "export module m;\n", T0 - 60s, ""}};
  FilesCheck soon = check_files_without_diagnostics(in);
  EXPECT_TRUE(soon.aside.empty());
  EXPECT_EQ(soon.next_at, T0 + 5s);
  in.now = T0 + 5s;
  FilesCheck due = check_files_without_diagnostics(in);
  ASSERT_EQ(due.aside.size(), 2u);
  EXPECT_EQ(due.aside[0],
            (FileToSetAside{"/w/impl.cpp", "module m did not compile and clangd published nothing for this unit of it",
                            true}));
  EXPECT_EQ(due.aside[1].path, "/w/part.cppm");
  // The primary interface waits for the general rule.
  EXPECT_EQ(due.next_at, T0 + 60s);

  // Every file queued for 240 s and nothing finished for 180 s.
  FilesCheckInput queued;
  queued.now = T0 + 240s;
  queued.files = {{"/w/a.cpp", "int a;\n", T0, "parsing includes (queued)"}};
  queued.progress = {T0 + 60s, std::nullopt};
  FilesCheck stuck = check_files_without_diagnostics(queued);
  EXPECT_TRUE(stuck.busy_without_progress);
  EXPECT_EQ(stuck.idle_seconds, 180);
  EXPECT_TRUE(stuck.aside.empty());
  EXPECT_EQ(stuck.next_at, T0 + 270s);
  queued.progress = {T0 + 61s};
  EXPECT_FALSE(check_files_without_diagnostics(queued).busy_without_progress);
}

}  // namespace
}  // namespace engine::clangd
