// Probes run ahead of their load, kept for their first taker.
#include "toolchain/probe_ahead.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace toolchain {

namespace {

using Clock = std::chrono::steady_clock;

// An answer that waited this long for its load is not trusted to still
// describe the compiler.
constexpr auto KEPT_FOR = std::chrono::minutes(1);

struct Kept {
  std::optional<std::expected<ToolchainFacts, base::Error>> answer;  // none while it runs
  Clock::time_point answered;
};

struct Ahead {
  std::mutex lock;
  std::condition_variable answered;
  std::map<std::string, Kept> probes;
};

// Never destroyed: a probe on a thread of its own may still answer while
// the process ends.
Ahead& ahead() {
  static Ahead* shared = new Ahead();
  return *shared;
}

}  // namespace

void probe_ahead(std::string_view driver, std::span<std::string const> arguments, ProcessRunner const& runner) {
  Ahead& state = ahead();
  std::string key = probe_key(driver, arguments);
  {
    std::lock_guard guard(state.lock);
    auto [at, added] = state.probes.try_emplace(key);
    if (!added) {
      bool const stale = at->second.answer && Clock::now() - at->second.answered > KEPT_FOR;
      if (!stale) return;
      at->second = Kept{};
    }
  }
  std::expected<ToolchainFacts, base::Error> answer = base::fail("probe-ahead", "the probe did not finish");
  try {
    answer = probe_toolchain(driver, arguments, runner);
  } catch (std::exception const& error) {
    answer = base::fail("probe-ahead", error.what());
  }
  {
    std::lock_guard guard(state.lock);
    Kept& kept = state.probes[key];
    kept.answer = std::move(answer);
    kept.answered = Clock::now();
  }
  state.answered.notify_all();
}

std::optional<std::expected<ToolchainFacts, base::Error>> take_probe_ahead(std::string const& key) {
  Ahead& state = ahead();
  std::unique_lock guard(state.lock);
  auto at = state.probes.find(key);
  if (at == state.probes.end()) return std::nullopt;
  state.answered.wait(guard, [&] {
    auto now = state.probes.find(key);
    return now == state.probes.end() || now->second.answer.has_value();
  });
  at = state.probes.find(key);
  if (at == state.probes.end()) return std::nullopt;
  Kept kept = std::move(at->second);
  state.probes.erase(at);
  if (Clock::now() - kept.answered > KEPT_FOR) return std::nullopt;
  return std::move(kept.answer);
}

}  // namespace toolchain
