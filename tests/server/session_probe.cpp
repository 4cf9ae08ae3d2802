// marnel's session with a core engine that settles late: it settles the
// given number of milliseconds after it starts, with capabilities the base
// ones lack, so the bounded initialize answer and the registrations that
// follow it can be watched from a real client.
//   session_probe <settle-ms>
#include <chrono>
#include <cstdlib>

#include "server/session.h"
#include "tests/orchestrator/fake_engine.h"

namespace {

class LateEngine final : public fake::FakeEngine {
 public:
  explicit LateEngine(std::chrono::milliseconds delay) : FakeEngine("clangd", {}), delay_(delay) {
    settle_on_start = false;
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
  const auto delay = std::chrono::milliseconds(argc > 1 ? std::atoll(argv[1]) : 0);
  orchestrator::SessionOptions options;
  options.engine_factories = [delay](const orchestrator::SessionOptions&, const engine::PayloadPaths&, bool) {
    orchestrator::EngineFactories factories;
    factories.core = [delay]() -> orchestrator::EnginePointer { return std::make_unique<LateEngine>(delay); };
    return factories;
  };
  return server::run_session(options);
}
