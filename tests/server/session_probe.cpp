// marnel's session with a core engine that settles late: it settles the
// given number of milliseconds after it starts, with capabilities the base
// ones lack, so the bounded initialize answer and the registrations that
// follow it can be watched from a real client. It answers every hover
// itself; with "slow" it takes 300 ms over each, on the session thread, as a
// stuck engine would.
//
// The workspaces read a clock that runs with the system's until SIGUSR1
// moves it ten minutes on; the probe then writes "clock moved" to standard
// error. What the server does only after such a while (the health line) can
// so be watched at once. The session's own wait still reads the system's
// clock: after a move the client wakes it with any message.
//   session_probe <settle-ms> [slow]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "server/session.h"
#include "tests/orchestrator/fake_engine.h"

namespace {

constexpr std::chrono::seconds CLOCK_STEP{600};

std::atomic<std::int64_t> clock_offset_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "moved from a signal handler");

void move_clock(int) {
  clock_offset_ns.fetch_add(std::chrono::nanoseconds(CLOCK_STEP).count());
  constexpr char said[] = "clock moved\n";
  (void)::write(STDERR_FILENO, said, sizeof said - 1);
}

std::chrono::nanoseconds moved_by() { return std::chrono::nanoseconds(clock_offset_ns.load()); }

class LateEngine final : public fake::FakeEngine {
 public:
  LateEngine(std::chrono::milliseconds delay, bool slow)
      : FakeEngine("clangd", {{"textDocument/hover", engine::Role::primary, 10}}), delay_(delay) {
    settle_on_start = false;
    answer = [slow](engine::RequestView const&, fake::json const&) -> std::optional<engine::Answer> {
      if (!slow) return engine::Answer::result({{"contents", "probe"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return engine::Answer::result({{"contents", "slow"}});
    };
  }
  void start(engine::Host& host) override {
    FakeEngine::start(host);
    settle_at_ = std::chrono::steady_clock::now() + delay_;
  }
  std::optional<engine::TimePoint> next_deadline() const override { return settle_at_; }
  void handle_timers() override {
    if (!settle_at_ || std::chrono::steady_clock::now() < *settle_at_) return;
    settle_at_.reset();
    host()->engine_settled("clangd", {{"referencesProvider", true}, {"renameProvider", {{"prepareProvider", true}}}});
  }

 private:
  std::chrono::milliseconds delay_;
  std::optional<engine::TimePoint> settle_at_;
};

}  // namespace

int main(int argc, char** argv) {
  auto const delay = std::chrono::milliseconds(argc > 1 ? std::atoll(argv[1]) : 0);
  bool const slow = argc > 2 && std::strcmp(argv[2], "slow") == 0;
  orchestrator::SessionOptions options;
  options.clock = {[] { return std::chrono::steady_clock::now() + moved_by(); },
                   [] {
                     return std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(moved_by());
                   }};
  struct sigaction action{};
  action.sa_handler = move_clock;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  options.engine_factories = [delay, slow](orchestrator::SessionOptions const&, engine::PayloadPaths const&, bool) {
    orchestrator::EngineFactories factories;
    factories.core = [delay, slow]() -> orchestrator::EnginePointer {
      return std::make_unique<LateEngine>(delay, slow);
    };
    return factories;
  };
  return server::run_session(options);
}
