#include "engine/clangd/exits.h"

#include <algorithm>
#include <format>

namespace engine::clangd {

namespace {
constexpr auto WINDOW = std::chrono::seconds(600);
}

ExitCondition classify_exit(std::optional<os::process::exit_status> status, bool was_initialized) {
  ExitCondition condition;
  condition.before_initialize = !was_initialized;
  if (status) {
    condition.known = true;
    condition.abnormal = status->abnormal;
    condition.code = status->code;
  }
  return condition;
}

std::string describe(ExitCondition const& condition) {
  std::string text = !condition.known    ? "exit status unknown"
                     : condition.abnormal ? "ended abnormally (signal or crash)"
                                          : std::format("exit code {}", condition.code);
  if (condition.before_initialize) text += ", before it answered initialize";
  return text;
}

void RestartGate::record(Clock::time_point now) {
  restarts_.push_back(now);
  while (!restarts_.empty() && restarts_.front() + WINDOW < now) restarts_.pop_front();
}

std::size_t RestartGate::recent(Clock::time_point now) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(restarts_, [&](Clock::time_point t) { return t + WINDOW >= now; }));
}

RestartGate::Clock::time_point RestartGate::earliest(Clock::time_point now) const {
  std::size_t const n = recent(now);
  if (n == 0) return now + std::chrono::milliseconds(500);
  auto spacing = std::chrono::seconds(10) * (1LL << std::min<std::size_t>(n - 1, 5));
  spacing = std::min<std::chrono::seconds>(spacing, std::chrono::seconds(300));
  return std::max(now + std::chrono::milliseconds(500), restarts_.back() + spacing);
}

}  // namespace engine::clangd
