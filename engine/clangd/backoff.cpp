#include "engine/clangd/backoff.h"

#include <algorithm>
#include <format>

namespace engine::clangd {

ExitBackoff::Next ExitBackoff::exited(GuardTime now, RestartGate const& gate) {
  exits_.push_back(now);
  // An exit exactly five minutes old still counts.
  while (!exits_.empty() && now - exits_.front() > WINDOW) exits_.pop_front();
  Next next;
  next.exits = exits_.size();
  GuardTime const gated = gate.earliest(now, RestartCause::crash);
  if (next.exits >= LOOP_EXITS) {
    std::size_t const step = static_cast<std::size_t>(std::min<std::uint64_t>(crash_loops_, 3));
    ++crash_loops_;
    next.crash_loop = true;
    next.minutes = RestartGate::BACKOFF[step];
    next.restart_at = std::max(now + std::chrono::minutes(next.minutes), gated);
    return next;
  }
  if (next.exits <= 1) crash_loops_ = 0;
  next.restart_at = std::max(now + std::chrono::seconds(1LL << (next.exits - 1)), gated);
  return next;
}

void ExitBackoff::reset() {
  exits_.clear();
  crash_loops_ = 0;
}

std::string crash_loop_message(std::size_t exits, std::int64_t minutes) {
  return std::format(
      "clangd exited {} times in five minutes; marnel answers meanwhile and clangd is started again in {} minute{}. "
      "Restart clangd to try now, or export a diagnostic bundle to report it",
      exits, minutes, minutes == 1 ? "" : "s");
}

}  // namespace engine::clangd
