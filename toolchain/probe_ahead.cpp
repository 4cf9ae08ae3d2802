// Probes shared by the loads of the process.
#include "toolchain/probe_ahead.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace toolchain {

namespace {

using Clock = std::chrono::steady_clock;

// An answer older than this is not trusted to still describe the compiler.
constexpr auto KEPT_FOR = std::chrono::minutes(1);

struct Probe {
  std::optional<std::expected<ToolchainFacts, base::Error>> answer;  // none while it runs
  Clock::time_point answered;
};

struct Shared {
  std::mutex lock;
  std::condition_variable answered;
  std::map<std::string, std::shared_ptr<Probe>> probes;
};

// Never destroyed: a probe on a thread of its own may still answer while
// the process ends.
Shared& shared() {
  static Shared* state = new Shared();
  return *state;
}

bool full(std::expected<ToolchainFacts, base::Error> const& answer) { return answer && !answer->partial; }

}  // namespace

std::expected<ToolchainFacts, base::Error> probe_shared(std::string_view driver, std::span<std::string const> arguments,
                                                        ProcessRunner const& runner) {
  Shared& state = shared();
  std::string key = probe_key(driver, arguments);
  std::shared_ptr<Probe> probe;
  {
    std::unique_lock guard(state.lock);
    Clock::time_point const now = Clock::now();
    std::erase_if(state.probes,
                  [&](auto const& entry) { return entry.second->answer && now - entry.second->answered > KEPT_FOR; });
    if (auto at = state.probes.find(key); at != state.probes.end()) {
      std::shared_ptr<Probe> const running = at->second;
      state.answered.wait(guard, [&] { return running->answer.has_value(); });
      return *running->answer;
    }
    probe = std::make_shared<Probe>();
    state.probes.emplace(key, probe);
  }
  std::expected<ToolchainFacts, base::Error> answer = base::fail("probe-shared", "the probe did not finish");
  try {
    answer = probe_toolchain(driver, arguments, runner);
  } catch (std::exception const& error) {
    answer = base::fail("probe-shared", error.what());
  }
  {
    std::lock_guard guard(state.lock);
    probe->answer = answer;
    probe->answered = Clock::now();
    // Those waiting hold the record; a later load asks again.
    if (!full(answer)) {
      if (auto at = state.probes.find(key); at != state.probes.end() && at->second == probe) state.probes.erase(at);
    }
  }
  state.answered.notify_all();
  return answer;
}

void probe_ahead(std::string_view driver, std::span<std::string const> arguments, ProcessRunner const& runner) {
  (void)probe_shared(driver, arguments, runner);
}

}  // namespace toolchain
