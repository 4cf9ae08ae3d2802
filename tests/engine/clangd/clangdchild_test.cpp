// The clangd child, driven alone over a process of the test's own, a fake
// peer and a manual clock: a start and the ways one fails, the wait for the
// payload's check, the wait for the old clangd to be reaped before the next
// starts, and the pauses between restarts after exits, up to a crash loop.
#include "engine/clangd/clangdchild.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/sharedcache.h"
#include "lsp/jsonrpc.h"
#include "runtime/interface/qrv.h"
#include "tests/engine/clangd/fake_host.h"
#include "tests/engine/clangd/fake_process.h"
#include "zuvolibs/os/env.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Time = ClangdChild::Time;

struct FakePeer final : ClangdChild::Peer {
  void clangd_starting() override { ++starting; }
  bool start_on_plan() override { return plan_applies; }
  bool modules_support() const override { return true; }
  std::vector<std::string> const& planned_directories() const override { return directories; }
  void restarting() override {}
  void session_ended() override { ++sessions_ended; }
  void become_incompatible(std::string const& line) override { incompatible = line; }
  void decline_waiting() override { ++declined; }
  std::int64_t own_initialize(Time) override { return ++initialize_id; }
  std::vector<RequestRoad::Unanswered> unanswered_requests() const override { return {}; }
  std::string const& clangd_database_directory() const override { return database; }
  void move_stale_builds_aside() override {}
  bool volume_full() const override { return false; }
  bool left_stopped_for_room() const override { return false; }
  void stop_on_full_volume(Time) override {}
  std::vector<std::string> take_builds_in_flight() override { return {}; }
  bool unsafe_on_disk(std::string const&) const override { return false; }
  bool edited_recently(std::string const&, Time) const override { return false; }
  std::optional<Time> last_edit_at() const override { return std::nullopt; }
  void set_aside_after_exit(std::string const& file, std::string const&, bool, json const&) override {
    set_aside.push_back(file);
  }
  void aside_changed() override {}
  void record_incident_without_process(std::string const& kind, json const&, std::vector<std::string> const&) override {
    incidents.push_back(kind);
  }

  bool plan_applies = true;
  std::vector<std::string> directories;
  std::string database;
  int starting = 0, sessions_ended = 0, declined = 0;
  std::int64_t initialize_id = 0;
  std::string incompatible;
  std::vector<std::string> set_aside, incidents;
};

// What the child's process and reaper post, kept until the test takes it.
class Inbox {
 public:
  void post(event::Value value) {
    std::lock_guard guard(lock_);
    values_.push_back(std::move(value));
    posted_.notify_all();
  }
  // The next value of type T; earlier values of other types are dropped.
  template <typename T>
  std::optional<T> next() {
    std::unique_lock guard(lock_);
    for (;;) {
      while (!values_.empty()) {
        event::Value value = std::move(values_.front());
        values_.pop_front();
        if (T* found = std::get_if<T>(&value)) return std::move(*found);
      }
      // Bounded only so that a value that never comes fails the test.
      if (!posted_.wait_for(guard, 10s, [&] { return !values_.empty(); })) return std::nullopt;
    }
  }
  bool has_pending() {
    std::lock_guard guard(lock_);
    return !values_.empty();
  }

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<event::Value> values_;
};

struct ChildRig {
  explicit ChildRig(std::function<void(Options&)> adjust = {}) {
    std::string const program = host.cache_directory() + "/clangd";
    std::FILE* f = std::fopen(program.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) std::fclose(f);
    peer.database = host.cache_directory() + "/db/clangd";
    options.clangd = program;
    options.version = "22.1.8";
    options.clock = clock.clock();
    options.process_factory = [wire = wire] { return std::make_unique<FakeProcess>(wire); };
    if (adjust) adjust(options);
    child.emplace(peer, options, state, ClangdChild::Parts{restarts, exits, ledger});
    child->attach(host, [this](event::Value value) { inbox.post(std::move(value)); }, host.cache_directory() + "/db");
  }
  ~ChildRig() { child->finish_reaping(); }

  // clangd answers initialize, as the engine takes the answer.
  void initialized() {
    state.lifecycle.up(clock.now(), restarts.count() > 0);
    exits.initialized();
  }
  // clangd ends, and the engine is told on the session thread: its output
  // closes, then its log has been read to the end.
  void ends() {
    closes();
    log_ends();
  }
  void closes() {
    wire->running = false;
    wire->on_closed();
    ASSERT_TRUE(inbox.next<event::Closed>());
    child->closed();
  }
  void log_ends() {
    wire->log_ends();
    std::optional<event::Ended> ended = inbox.next<event::Ended>();
    ASSERT_TRUE(ended);
    child->ended(ended->generation, ended->status);
  }
  // The engine's timers at their next time: the exit settled, the restart
  // begun, and the next clangd started once the old one is reaped. The time
  // from the end to that start.
  std::chrono::seconds restart_after_end(Time ended) {
    std::size_t const starts = wire->starts.size();
    while (wire->starts.size() == starts) {
      std::optional<Time> next = restarts.at();
      if (auto settle = exits.settle_at(); settle && (!next || *settle < *next)) next = settle;
      EXPECT_TRUE(next.has_value());
      if (!next) return std::chrono::seconds::max();
      clock.advance_to(*next);
      if (exits.due(clock.now())) child->settle_exit();
      if (restarts.due(clock.now())) {
        child->restart(restarts.reason(), restarts.cause());
        std::optional<event::Reaped> reaped = inbox.next<event::Reaped>();
        EXPECT_TRUE(reaped);
        if (reaped) child->settle_exit(reaped->status);
        if (state.lifecycle.reaped()) child->start();
      }
    }
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - ended);
  }

  base::ManualClock clock;
  FakeHost host;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  Inbox inbox;
  FakePeer peer;
  Options options;
  EngineState state;
  Restarts restarts;
  ExitSettlement exits;
  Quarantine quarantine;
  LedgerStore ledger{quarantine, state.plan_tables, clock.clock()};
  std::optional<ClangdChild> child;  // last: its process's callbacks post to the inbox
};

TEST(ClangdChild, a_start_sends_initialize_with_the_engines_own_options) {
  os::env::detail::ScopedVariables variables{{"MARNEL_ENGINE_ARGUMENTS", "  --log=verbose   -j=1 "}};
  ChildRig rig;
  rig.child->start();
  ASSERT_EQ(rig.wire->starts.size(), 1u);
  EXPECT_EQ(rig.peer.starting, 1);
  EXPECT_EQ(rig.state.lifecycle.generation(), 1);
  EXPECT_FALSE(rig.state.lifecycle.unavailable());
  EXPECT_EQ(rig.wire->starts[0].database_directory, rig.peer.database);
  EXPECT_TRUE(rig.wire->starts[0].modules);
  // The words of MARNEL_ENGINE_ARGUMENTS come last.
  std::vector<std::string> const arguments = clangd_arguments(rig.wire->starts[0]);
  ASSERT_GE(arguments.size(), 2u);
  EXPECT_EQ(arguments[arguments.size() - 2], "--log=verbose");
  EXPECT_EQ(arguments.back(), "-j=1");
  std::vector<json> const initialize = rig.wire->with_method("initialize");
  ASSERT_EQ(initialize.size(), 1u);
  EXPECT_EQ(initialize[0]["id"], rig.peer.initialize_id);
  EXPECT_EQ(initialize[0]["params"]["processId"], nullptr);
  EXPECT_EQ(initialize[0]["params"]["initializationOptions"], (json{{"clangdFileStatus", true}}));
  EXPECT_EQ(rig.peer.declined, 0);
  EXPECT_TRUE(rig.host.settled.empty());
}

// A start that cannot happen leaves clangd unavailable with the issue that
// says why, and what waited for it is declined and the engine told settled.
TEST(ClangdChild, a_start_that_fails_says_why_and_settles_without_clangd) {
  struct Case {
    char const* name;
    std::function<void(ChildRig&)> set;
    std::string issue;  // empty: none
    std::size_t process_starts;
  };
  std::vector<Case> const cases = {
      {"no program", [](ChildRig& r) { r.options.clangd = testing::TempDir(); }, "engine-missing", 0},
      {"corrupt payload", [](ChildRig& r) { r.options.payload_corrupt = true; }, "payload-corrupt", 0},
      {"no database for the plan", [](ChildRig& r) { r.peer.plan_applies = false; }, "", 0},
      {"spawn refused", [](ChildRig& r) { r.wire->start_error = "no such file"; }, "engine-start-failed", 1},
      // Confined by default, a start refused for another reason says that reason.
      {"confined spawn refused",
       [](ChildRig& r) {
         r.options.confine = true;
         r.wire->start_error = "no such file";
       },
       "engine-start-failed", 1},
      // The real process, on a system that cannot confine clangd.
      {"confinement unavailable",
       [](ChildRig& r) {
         r.options.confine = true;
         r.options.process_factory = nullptr;
         r.options.clangd = "/bin/true";
       },
       "engine-confinement-unavailable", 0},
  };
  // A system that can hold clangd to its grants (Landlock) starts it.
  bool const confines = (qrv_process_props() & QRV_PROCESS_CONFINE) != 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    if (confines && c.issue == "engine-confinement-unavailable") continue;
    ChildRig rig;
    c.set(rig);
    rig.child->start();
    EXPECT_EQ(rig.wire->starts.size(), c.process_starts);
    EXPECT_EQ(rig.state.lifecycle.state(), "unavailable");
    EXPECT_EQ(rig.state.issues.has(c.issue), !c.issue.empty());
    EXPECT_EQ(rig.peer.declined, 1);
    EXPECT_EQ(rig.host.settled.size(), 1u);
    EXPECT_TRUE(rig.wire->with_method("initialize").empty());
  }
}

// While the session still checks the payload nothing of it runs and what
// waits for clangd keeps waiting; the check's answer starts clangd, or
// tells the payload corrupt without clangd ever having started, and what
// waited is declined. A second word of the same answer changes nothing.
TEST(ClangdChild, clangd_starts_only_once_the_payload_is_found_sound) {
  using State = PayloadCheck::State;
  for (State answer : {State::sound, State::corrupt}) {
    SCOPED_TRACE(answer == State::sound ? "sound" : "corrupt");
    auto check = std::make_shared<PayloadCheck>();
    ChildRig rig([&](Options& o) { o.payload_check = check; });
    rig.child->start();
    EXPECT_TRUE(rig.child->payload_pending());
    EXPECT_TRUE(rig.wire->starts.empty());
    EXPECT_EQ(rig.peer.starting, 0);
    EXPECT_EQ(rig.peer.declined, 0);
    EXPECT_FALSE(rig.state.lifecycle.unavailable());
    EXPECT_FALSE(rig.child->payload_corrupt());

    *check = {answer, answer == State::sound ? "" : "clangd/bin/clangd is missing"};
    for (int word = 0; word < 2; ++word) rig.child->payload_checked();
    EXPECT_EQ(rig.wire->starts.size(), answer == State::sound ? 1u : 0u);
    EXPECT_EQ(rig.peer.declined, answer == State::sound ? 0 : 1);
    EXPECT_EQ(rig.child->payload_corrupt(), answer == State::corrupt);
    EXPECT_EQ(rig.host.settled.size(), answer == State::sound ? 0u : 1u);
    if (answer == State::corrupt) {
      auto issues = rig.state.issues.all();
      auto corrupt = std::ranges::find_if(issues, [](Issue const& i) { return i.code == "payload-corrupt"; });
      ASSERT_NE(corrupt, issues.end());
      EXPECT_NE(corrupt->message.find("(clangd/bin/clangd is missing)"), std::string::npos) << corrupt->message;
    }
  }
}

// The next clangd starts only once the reaper reports the old one stopped,
// however often a restart is asked for meanwhile.
TEST(ClangdChild, a_restart_waits_for_the_old_clangd_to_be_reaped) {
  ChildRig rig;
  rig.child->start();
  rig.initialized();
  rig.child->restart("the user asked", RestartCause::user);
  rig.child->restart("the user asked again", RestartCause::user);
  EXPECT_EQ(rig.wire->starts.size(), 1u);
  EXPECT_TRUE(rig.state.lifecycle.reaping());
  ASSERT_TRUE(rig.inbox.next<event::Reaped>());
  EXPECT_FALSE(rig.wire->running);
  ASSERT_TRUE(rig.state.lifecycle.reaped());
  rig.child->start();
  EXPECT_EQ(rig.wire->starts.size(), 2u);
  EXPECT_EQ(rig.state.lifecycle.generation(), 2);
  EXPECT_EQ(rig.wire->with_method("initialize").size(), 2u);
  EXPECT_EQ(rig.restarts.count(), 2u);
}

// A confined instance's clangd is granted the workspace folder's module
// cache its database links to, as the folder its name holds; swapped for a
// link since, it is granted no more at the next start and the instance's
// link goes, so that clangd keeps module files of its own.
TEST(ClangdChild, a_confined_instance_is_granted_the_shared_module_cache_while_it_is_itself) {
  ChildRig rig([](Options& o) { o.confine = true; });
  // The workspace folder as the host gives it, canonical.
  std::string const top = base::canonical_path(rig.host.cache_directory());
  std::filesystem::path const db = rig.host.cache_directory() + "/db";
  std::filesystem::path const shared = top + "/ws/contexts/x/cdb";
  std::filesystem::create_directories(db);
  std::filesystem::create_directories(top + "/home");
  ASSERT_TRUE(share_module_cache(db.string(), shared.string(), true));
  std::string const cache = module_cache_of(shared.string());
  rig.child->grant_shared_module_cache(cache);
  auto granted = [&](std::size_t start) {
    return std::ranges::count(rig.wire->starts.at(start).grants, Grant{cache, true, false, true});
  };
  rig.child->start();
  ASSERT_EQ(rig.wire->starts.size(), 1u);
  EXPECT_EQ(granted(0), 1);

  std::filesystem::rename(cache, top + "/ws/contexts/x/cdb/old");
  std::filesystem::create_directory_symlink(top + "/home", cache);
  rig.initialized();
  rig.child->restart("the user asked", RestartCause::user);
  ASSERT_TRUE(rig.inbox.next<event::Reaped>());
  rig.child->start();
  ASSERT_EQ(rig.wire->starts.size(), 2u);
  EXPECT_EQ(granted(1), 0);
  EXPECT_FALSE(
      std::ranges::any_of(rig.wire->starts[1].grants, [&](Grant const& g) { return g.path == top + "/home"; }));
  EXPECT_FALSE(std::filesystem::is_symlink(db / ".cache"));
}

// Exits are settled once clangd's log has been read to its end and
// restarted behind the gate, 1, 10, 20 and 40 s after it; the fifth in five minutes is a crash
// loop that leaves clangd alone for a minute, with what waited declined.
TEST(ClangdChild, exits_are_restarted_behind_a_growing_pause_up_to_a_crash_loop) {
  ChildRig rig;
  rig.wire->exit = {139, true};
  rig.child->start();
  rig.initialized();
  std::vector<std::int64_t> waited;
  for (int exit = 1; exit <= 4; ++exit) {
    Time const ended = rig.clock.now();
    rig.ends();
    EXPECT_TRUE(rig.state.issues.has("engine-crashed"));
    EXPECT_EQ(rig.exits.pending(), nullptr);
    EXPECT_EQ(rig.exits.last_exit()["exitCondition"], "SIGSEGV (signal 11)");
    waited.push_back(rig.restart_after_end(ended).count());
    rig.initialized();
  }
  EXPECT_EQ(waited, (std::vector<std::int64_t>{1, 10, 20, 40}));
  EXPECT_EQ(rig.peer.incidents, std::vector<std::string>(4, "engine-crash"));
  EXPECT_FALSE(rig.state.issues.has("engine-crash-loop"));
  int const declined = rig.peer.declined;

  Time const fifth = rig.clock.now();
  rig.ends();
  EXPECT_TRUE(rig.state.lifecycle.unavailable());
  EXPECT_EQ(rig.peer.declined, declined + 1);
  auto issues = rig.state.issues.all();
  auto loop = std::ranges::find_if(issues, [](Issue const& i) { return i.code == "engine-crash-loop"; });
  ASSERT_NE(loop, issues.end());
  EXPECT_EQ(loop->message,
            "clangd exited 5 times in five minutes; marnel answers meanwhile and clangd is started again in 1 minute. "
            "Restart clangd to try now, or export a diagnostic bundle to report it");
  // Past the minute: the gate still spaces it, 80 s after the last restart.
  EXPECT_EQ(rig.restart_after_end(fifth), 80s);
}

// clangd's log is still read after its output has closed, and on a busy
// machine the process is not always reapable at once: its exit is settled
// once the log has been read to its end, with the status told then or read
// by the reaper's stop at the restart; with neither, END_WAIT after the close.
TEST(ClangdChild, an_exit_is_settled_once_the_end_of_clangd_has_been_read) {
  for (bool const read_before_restart : {true, false}) {
    SCOPED_TRACE(read_before_restart ? "read before the restart" : "read by the reaper's stop");
    ChildRig rig;
    rig.wire->exit = {137, true};
    rig.child->start();
    rig.initialized();
    Time const ended = rig.clock.now();
    rig.wire->exit_told = false;
    rig.closes();
    EXPECT_EQ(rig.exits.settle_at(), ended + ExitSettlement::END_WAIT);
    rig.clock.advance_to(ended + 900ms);
    EXPECT_FALSE(rig.exits.due(rig.clock.now()));
    EXPECT_TRUE(rig.exits.last_exit().is_null());
    if (read_before_restart) {
      rig.wire->exit_told = true;
      rig.log_ends();
      EXPECT_FALSE(rig.exits.last_exit().is_null());
    }
    EXPECT_EQ(rig.restart_after_end(ended), 1s);
    EXPECT_EQ(rig.exits.last_exit()["exitCondition"], "SIGKILL (signal 9)");
    EXPECT_EQ(rig.peer.incidents, std::vector<std::string>{"engine-crash"});
  }

  ChildRig rig;
  rig.child->start();
  rig.initialized();
  Time const ended = rig.clock.now();
  rig.wire->exit_told = false;
  rig.closes();
  rig.restarts.cancel();
  std::optional<Time> const at = rig.exits.settle_at();
  ASSERT_TRUE(at);
  rig.clock.advance_to(*at);
  ASSERT_TRUE(rig.exits.due(rig.clock.now()));
  rig.child->settle_exit();
  EXPECT_EQ(rig.clock.now() - ended, ExitSettlement::END_WAIT);
  EXPECT_TRUE(rig.exits.last_exit()["exitCondition"].is_null());
  // The end read later finds nothing left to settle.
  rig.log_ends();
  EXPECT_TRUE(rig.exits.last_exit()["exitCondition"].is_null());
}

// A write clangd cannot take is said in the log, once per write; a clangd
// that has ended is not written to loudly, and none running is an error.
TEST(ClangdChild, a_failed_write_to_clangd_is_logged) {
  auto lines = std::make_shared<std::vector<std::string>>();
  base::log::set_sink([lines](std::string_view line) { lines->emplace_back(line); });
  ChildRig rig;
  EXPECT_FALSE(rig.child->send(lsp::make_notification("initialized", json::object())));
  rig.child->start();
  auto written = [&] {
    return std::ranges::count_if(*lines, [&](std::string const& line) {
      return line.contains(std::format("cannot write to clangd ({}): the pipe is broken", rig.host.root_directory()));
    });
  };
  rig.wire->send_error = "the pipe is broken";
  EXPECT_FALSE(rig.child->send(lsp::make_notification("initialized", json::object())));
  EXPECT_EQ(written(), 1);
  rig.wire->running = false;
  EXPECT_FALSE(rig.child->send(lsp::make_notification("initialized", json::object())));
  EXPECT_EQ(written(), 1);
  base::log::set_sink(nullptr);
}

}  // namespace
}  // namespace engine::clangd
