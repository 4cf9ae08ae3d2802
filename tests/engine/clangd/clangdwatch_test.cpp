// The stall watch, driven alone: a request clangd leaves unanswered gets a
// CPU reading on the reading thread, a second one at the end of the window,
// and a restart only when clangd used no CPU between them; an answer in the
// window ends the watch.
#include "engine/clangd/clangdwatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  bool clangd_running() const override { return true; }
  Process::CpuReader clangd_cpu_reader() const override {
    return [seconds = cpu] { return std::optional<double>(seconds); };
  }
  std::optional<std::uint64_t> clangd_pid() const override { return std::nullopt; }
  void request_restart(std::string_view reason, RestartCause) override { restarts.emplace_back(reason); }
  void reclaim_spin(std::string const&) override {}
  void set_file_aside(std::string const&, std::string const&, Reclaim, bool, std::optional<std::uint64_t>) override {}
  void note_spin(std::string const&, std::uint64_t) override {}
  bool requests_sent() const override { return oldest.has_value(); }
  std::optional<Time> oldest_unanswered() const override { return oldest; }
  std::vector<std::string> unanswered_files() const override { return {"/w/a.cpp"}; }
  std::map<std::string, Time> const& compile_failed_at() const override { return failed; }
  void record_incident(std::string const& kind, json, std::vector<std::string> const& files) override {
    incidents.push_back(kind + " " + files.front());
  }

  double cpu = 1.0;
  std::optional<Time> oldest;
  std::map<std::string, Time> failed;
  std::vector<std::string> restarts, incidents;
};

struct WatchRig {
  WatchRig() {
    watch.start(host, [this](event::Value value) { inbox.post(std::move(value)); });
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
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

}  // namespace
}  // namespace engine::clangd
