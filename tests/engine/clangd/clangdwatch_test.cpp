// The stall watch, driven alone: a request clangd leaves unanswered gets a
// CPU reading on the reading thread, a second one at the end of the window,
// and a restart only when clangd used no CPU between them; an answer in the
// window ends the watch.
#include "engine/clangd/clangdwatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <format>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uri.h"
#include "engine/clangd/values.h"
#include "engine/clangd/watchdogs.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Time = ClangdWatch::Time;

// The readings the reading thread posts, taken one at a time.
class Inbox {
 public:
  void post(event::Value value) {
    std::lock_guard guard(lock_);
    readings_.push_back(std::get<event::Cpu>(std::move(value)));
    posted_.notify_all();
  }
  std::optional<event::Cpu> next() {
    std::unique_lock guard(lock_);
    // Bounded only so that a reading that never comes fails the test.
    if (!posted_.wait_for(guard, 10s, [&] { return !readings_.empty(); })) return std::nullopt;
    event::Cpu reading = readings_.front();
    readings_.erase(readings_.begin());
    return reading;
  }

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::vector<event::Cpu> readings_;
};

// A clangd that runs and uses `cpu` seconds of CPU; one request unanswered
// since `oldest`.
struct FakePeer final : ClangdWatch::Peer {
  bool clangd_running() const override { return running; }
  Process::CpuReader clangd_cpu_reader() const override {
    return [seconds = cpu] { return std::optional<double>(seconds); };
  }
  std::optional<std::uint64_t> clangd_pid() const override { return std::nullopt; }
  void request_restart(std::string_view reason, RestartCause) override { restarts.emplace_back(reason); }
  void reclaim_spin(std::string const& path) override { reclaimed.push_back(path); }
  void set_file_aside(std::string const& path, std::string const& why, Reclaim reclaim, bool,
                      std::optional<std::uint64_t> hash) override {
    reclaims.push_back(reclaim);
    aside.push_back(std::format("{}: {} ({})", path, why, hash.value_or(0)));
  }
  void note_spin(std::string const& key, std::uint64_t hash) override {
    noted.push_back(std::format("{} {}", key, hash));
  }
  bool requests_sent() const override { return oldest.has_value(); }
  std::optional<Time> oldest_unanswered() const override { return oldest; }
  std::vector<std::string> unanswered_files() const override { return {"/w/a.cpp"}; }
  std::map<std::string, Time> const& compile_failed_at() const override { return failed; }
  void record_incident(std::string const& kind, json, std::vector<std::string> const& files) override {
    incidents.push_back(kind + " " + files.front());
  }

  bool running = true;
  double cpu = 1.0;
  std::optional<Time> oldest;
  std::map<std::string, Time> failed;
  std::vector<std::string> restarts, incidents, aside, reclaimed, noted;
  std::vector<Reclaim> reclaims;
};

struct WatchRig {
  WatchRig() {
    watch.start(host, [this](event::Value value) { inbox.post(std::move(value)); });
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
  }

  // An editor file opened in clangd now, awaiting its first diagnostics.
  DocumentView awaiting_file() {
    DocumentView const doc = host.open("a.cpp", "int a;\n");
    state.documents.opened(doc.uri, 1, 0, clock.now());
    return doc;
  }

  // The stall watch's next step, as the engine's timer would find it.
  std::optional<Time> due() const {
    std::optional<Time> next;
    watch.deadlines([&](Time at) { next = next ? std::min(*next, at) : at; });
    return next;
  }
  // The stall step at its time, and the reading it asked for handed back.
  void step_and_read() {
    ASSERT_TRUE(due().has_value());
    clock.advance_to(*due());
    watch.stall_step(clock.now());
    std::optional<event::Cpu> reading = inbox.next();
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->generation, state.lifecycle.generation());
    watches.cpu().done();  // as the engine does when the reading arrives
    watch.cpu_read(reading->end_of_watch, reading->seconds);
  }

  base::ManualClock clock;
  FakeHost host;
  Inbox inbox;  // before the watches: the reading thread is joined first
  FakePeer peer;
  EngineState state;
  Watches watches{3s, 5s};
  Restarts restarts;
  Quarantine quarantine;
  BackgroundUnitSet background;
  Preparation preparation;
  ClangdWatch watch{peer, state, {watches, restarts, quarantine, background, preparation}, clock.clock()};
};

// A row of a table: what the case sets in the rig, and whether the watch
// acts on it.
struct RigCase {
  char const* name;
  std::function<void(WatchRig&)> set;
  bool acts;
};

TEST(ClangdWatch, a_request_left_unanswered_restarts_clangd_only_when_it_used_no_cpu) {
  struct Case {
    double cpu_at_end;
    bool restarted;
  };
  for (Case const c : {Case{1.0, true}, Case{4.0, false}}) {
    WatchRig rig;
    Time const asked = rig.clock.now();
    rig.peer.oldest = asked;
    EXPECT_EQ(rig.due(), asked + 3s);
    rig.step_and_read();
    // The second reading ends the window.
    EXPECT_EQ(rig.due(), asked + 8s);
    rig.peer.cpu = c.cpu_at_end;
    rig.step_and_read();
    EXPECT_EQ(rig.peer.restarts.size(), c.restarted ? 1u : 0u) << c.cpu_at_end;
    EXPECT_EQ(rig.state.issues.has("engine-timeout"), c.restarted);
    EXPECT_EQ(rig.peer.incidents,
              c.restarted ? std::vector<std::string>{"engine-stuck /w/a.cpp"} : std::vector<std::string>{});
  }
}

TEST(ClangdWatch, an_answer_in_the_window_ends_the_watch) {
  WatchRig rig;
  rig.peer.oldest = rig.clock.now();
  rig.step_and_read();
  rig.watch.heard(rig.clock.now(), true);
  rig.peer.oldest.reset();
  EXPECT_EQ(rig.due(), std::nullopt);
  rig.clock.advance(1min);
  rig.watch.stall_step(rig.clock.now());
  EXPECT_FALSE(rig.watches.cpu().running());
  EXPECT_TRUE(rig.peer.restarts.empty());
}

// A reading that comes back after clangd stopped serving judges nothing:
// the next clangd starts its own watch.
TEST(ClangdWatch, a_reading_after_clangd_went_away_restarts_nothing) {
  WatchRig rig;
  rig.peer.oldest = rig.clock.now();
  rig.step_and_read();
  ASSERT_TRUE(rig.due().has_value());
  rig.clock.advance_to(*rig.due());
  rig.peer.cpu = 1.0;
  rig.watch.stall_step(rig.clock.now());
  std::optional<event::Cpu> reading = rig.inbox.next();
  ASSERT_TRUE(reading.has_value());
  rig.watches.cpu().done();
  rig.state.lifecycle.drop_session();
  rig.watch.cpu_read(reading->end_of_watch, reading->seconds);
  EXPECT_TRUE(rig.peer.restarts.empty());
  EXPECT_FALSE(rig.state.issues.has("engine-timeout"));
}

// A build of the main file five times as long as its last one (at least
// 20 s) while the editor waits on it is a spin: the file is set aside, or,
// set aside already and still built, clangd is made to let go of it; not
// before the budget, and never while clangd does not serve.
TEST(ClangdWatch, a_build_past_its_budget_sets_the_file_aside_or_reclaims_it) {
  for (bool const quarantined : {false, true}) {
    SCOPED_TRACE(quarantined ? "set aside already" : "with clangd");
    WatchRig rig;
    DocumentView const doc = rig.host.open("a.cpp", "int a;\n");
    SpinWatch& spins = rig.watches.spin_watch();
    Time const t0 = rig.clock.now();
    spins.state(doc.uri, "parsing main file", t0);
    spins.state(doc.uri, "idle", t0 + 1s);  // a build of a second
    spins.sent(doc.uri, 42, t0 + 2s);
    spins.state(doc.uri, "parsing main file", t0 + 3s);
    spins.asked(doc.uri, t0 + 4s);
    if (quarantined) rig.quarantine.put(key_of(doc.path), t0);

    rig.clock.advance_to(t0 + 23s - 1ms);
    rig.watch.spin_step(rig.clock.now());
    EXPECT_TRUE(rig.host.recorded.empty());
    rig.clock.advance(1ms);
    rig.state.lifecycle.drop_session();
    rig.watch.spin_step(rig.clock.now());
    EXPECT_TRUE(rig.host.recorded.empty());
    rig.state.lifecycle.open();
    rig.watch.spin_step(rig.clock.now());

    ASSERT_EQ(rig.host.recorded.size(), 1u);
    EXPECT_EQ(rig.host.recorded[0]["kind"], "engine-spin");
    EXPECT_EQ(rig.host.recorded[0]["detail"]["budgetSeconds"], 20.0);
    EXPECT_EQ(rig.peer.incidents, std::vector<std::string>{"engine-spin " + doc.path});
    if (quarantined) {
      EXPECT_TRUE(rig.peer.aside.empty());
      EXPECT_EQ(rig.peer.reclaimed, std::vector<std::string>{doc.path});
      EXPECT_EQ(rig.peer.noted, std::vector<std::string>{key_of(doc.path) + " 42"});
    } else {
      EXPECT_EQ(rig.peer.aside, std::vector<std::string>{doc.path + ": clangd would not finish building it (42)"});
      EXPECT_EQ(rig.peer.reclaims, std::vector<Reclaim>{Reclaim::spin});
      EXPECT_TRUE(rig.peer.reclaimed.empty());
    }
  }
}

// A stuck clangd at the restart cap waits for the gate: it is asked for one
// restart, however many windows judge it stuck, and no issue says it was
// restarted.
TEST(ClangdWatch, at_the_restart_cap_a_stuck_clangd_is_asked_for_one_restart) {
  WatchRig rig;
  for (int i = 0; i < 3; ++i) rig.restarts.restart_gate().record(rig.clock.now(), RestartCause::recovery);
  for (int window = 0; window < 2; ++window) {
    SCOPED_TRACE(window);
    rig.peer.oldest = rig.clock.now();  // the request this window watches
    rig.step_and_read();
    rig.step_and_read();
    EXPECT_EQ(rig.peer.restarts.size(), 1u);
  }
  EXPECT_FALSE(rig.state.issues.has("engine-timeout"));
}

// The stall watch reads the CPU only of a clangd that runs and serves.
TEST(ClangdWatch, a_clangd_that_is_not_running_is_not_read) {
  WatchRig rig;
  rig.peer.running = false;
  rig.peer.oldest = rig.clock.now();
  EXPECT_EQ(rig.due(), std::nullopt);
  rig.clock.advance(1min);
  rig.watch.stall_step(rig.clock.now());
  EXPECT_FALSE(rig.watches.cpu().running());
}

// A long build is no spin while clangd builds modules meanwhile, and a
// build of a file the editor no longer has is not judged.
TEST(ClangdWatch, a_long_build_while_modules_are_built_or_of_a_closed_file_is_no_spin) {
  for (bool const modules : {true, false}) {
    SCOPED_TRACE(modules ? "modules built meanwhile" : "the file closed");
    WatchRig rig;
    std::string const uri = modules
                                ? rig.host.open("a.cpp", "int a;\n").uri
                                : base::path_to_uri(rig.host.root_directory() + "/gone.cpp", base::host_path_style());
    SpinWatch& spins = rig.watches.spin_watch();
    Time const t0 = rig.clock.now();
    spins.state(uri, "parsing main file", t0);
    spins.state(uri, "idle", t0 + 1s);
    spins.sent(uri, 42, t0 + 2s);
    spins.state(uri, "parsing main file", t0 + 3s);
    spins.asked(uri, t0 + 4s);
    // The build began at t0 + 3 s: module work at that moment counts.
    if (modules) rig.preparation.worked(t0 + 3s);
    rig.clock.advance_to(t0 + 23s);
    rig.watch.spin_step(rig.clock.now());
    EXPECT_TRUE(rig.host.recorded.empty());
    EXPECT_TRUE(rig.peer.aside.empty());
  }
}

// Preparation's CPU is read at its time, not before.
TEST(ClangdWatch, the_preparations_cpu_is_read_when_due_and_not_before) {
  WatchRig rig;
  rig.preparation.primer().set_modules({{"m", {}, ""}});
  rig.preparation.primer().want(std::vector<std::string>{"m"});
  ASSERT_TRUE(rig.preparation.primer().busy());
  rig.preparation.progressed(rig.clock.now() + 1s);
  rig.watch.preparation_cpu_step(rig.clock.now());
  EXPECT_FALSE(rig.watches.cpu().running());
  rig.clock.advance(1s);
  rig.watch.preparation_cpu_step(rig.clock.now());
  std::optional<event::Cpu> reading = rig.inbox.next();
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(reading->preparation);
}

// An open file clangd published nothing for in two minutes is set aside for
// a restart to reclaim, unless modules are being prepared or preparation
// went forward within the minute; a clangd that does not serve is not
// judged.
TEST(ClangdWatch, a_file_without_diagnostics_for_two_minutes_is_set_aside_unless_modules_are_prepared) {
  RigCase const cases[] = {
      {"nothing prepared", [](WatchRig&) {}, true},
      {"preparation went forward 59 s ago", [](WatchRig& r) { r.preparation.progressed(r.clock.now() - 59s); }, false},
      {"a module being prepared",
       [](WatchRig& r) {
         r.preparation.primer().set_modules({{"m", {}, r.host.root_directory() + "/prime/m.cpp"}});
         r.preparation.primer().want(std::vector<std::string>{"m"});
         ASSERT_EQ(r.preparation.primer().start_ready([](PrimeModule const&) { return false; }).size(), 1u);
       },
       false},
      {"clangd not serving", [](WatchRig& r) { r.state.lifecycle.drop_session(); }, false},
  };
  for (RigCase const& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRig rig;
    Time const t0 = rig.clock.now();
    rig.awaiting_file();
    rig.clock.advance(FIRST_DIAGNOSTICS_WITHIN - 1ms);
    rig.watch.files_check_step(rig.clock.now());
    EXPECT_TRUE(rig.peer.aside.empty());
    EXPECT_EQ(rig.watches.files_check_at(), t0 + FIRST_DIAGNOSTICS_WITHIN);
    rig.clock.advance(1ms);
    c.set(rig);
    rig.watch.files_check_step(rig.clock.now());
    EXPECT_EQ(rig.peer.aside.size(), c.acts ? 1u : 0u);
    if (c.acts) EXPECT_EQ(rig.peer.reclaims, std::vector<Reclaim>{Reclaim::restart});
  }
}

// clangd keeping every open file queued and finishing nothing for three
// minutes is restarted, once per clangd, and not while a restart is due;
// an answer that failed is no progress, and preparation going forward is.
TEST(ClangdWatch, a_clangd_that_keeps_every_file_queued_without_progress_is_restarted_once) {
  RigCase const cases[] = {
      {"nothing went forward", [](WatchRig&) {}, true},
      {"an answer that failed", [](WatchRig& r) { r.watch.heard(r.clock.now() - 10s, false); }, true},
      {"a restart due", [](WatchRig& r) { r.restarts.schedule(r.clock.now() + 1s, "r", RestartCause::crash); }, false},
      {"preparation went forward", [](WatchRig& r) { r.preparation.progressed(r.clock.now() - 100s); }, false},
  };
  for (RigCase const& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRig rig;
    Time const t0 = rig.clock.now();
    rig.state.documents.note_state(rig.awaiting_file().uri, "queued", "");
    rig.watch.heard(t0, true);
    rig.clock.advance(240s);
    c.set(rig);
    rig.watch.files_check_step(rig.clock.now());
    EXPECT_TRUE(rig.peer.aside.empty());
    EXPECT_EQ(rig.peer.restarts.size(), c.acts ? 1u : 0u);
    EXPECT_EQ(rig.state.issues.has("engine-timeout"), c.acts);
    if (!c.acts) continue;
    EXPECT_EQ(rig.peer.incidents, std::vector<std::string>{"engine-busy-without-progress /w/a.cpp"});
    rig.clock.advance(30s);
    rig.watch.files_check_step(rig.clock.now());
    EXPECT_EQ(rig.peer.restarts.size(), 1u);
  }
}

}  // namespace
}  // namespace engine::clangd
