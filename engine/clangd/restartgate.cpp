/*
 * Keeps restart times per cause and turns the number still inside the ten-minute window into a cap
 * check and an earliest time for the next restart. It holds nothing back itself: the caller asks,
 * and only what went through record counts.
 */
#include "engine/clangd/restartgate.h"

#include <algorithm>

namespace engine::clangd {

namespace {

constexpr auto WINDOW = std::chrono::seconds(600);

}  // namespace

std::string_view to_string(RestartCause cause) {
  switch (cause) {
    case RestartCause::plan: return "plan";
    case RestartCause::recovery: return "recovery";
    case RestartCause::crash: return "crash";
    case RestartCause::user: return "user";
  }
  return "recovery";
}

void RestartGate::record(GuardTime now, RestartCause cause) {
  if (cause == RestartCause::user) return;
  auto& queue = restarts_[cause];
  queue.push_back(now);
  while (!queue.empty() && now - queue.front() > WINDOW) queue.pop_front();
}

// Counts by age instead of taking the queue's size, since old entries are dropped only when the
// same cause is recorded again.
std::size_t RestartGate::recent(GuardTime now, RestartCause cause) const {
  auto it = restarts_.find(cause);
  if (it == restarts_.end()) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(it->second, [&](GuardTime t) { return now - t <= WINDOW; }));
}

bool RestartGate::at_cap(GuardTime now, RestartCause cause) const {
  if (cause == RestartCause::crash || cause == RestartCause::user) return false;
  return recent(now, cause) >= 3;
}

GuardTime RestartGate::earliest(GuardTime now, RestartCause cause) const {
  if (cause == RestartCause::user) return now;
  std::size_t const n = recent(now, cause);
  if (n == 0) return now;
  GuardTime const last = restarts_.at(cause).back();
  // Doubles with each recent restart: n = 1 gives 10 seconds, n = 3 gives 40, n = 6 gives 320, cut
  // to 300. The bounded shift keeps a long run of crashes from overflowing.
  auto step = std::min<GuardClock::duration>(
      std::chrono::seconds(10) * (std::int64_t{1} << std::min<std::size_t>(n - 1, 16)), std::chrono::seconds(300));
  GuardTime const p = std::max(now, last + step);
  if (cause == RestartCause::crash || n <= 2) return p;
  // From n = 3 the table's minutes outweigh the step: 1 minute against 40 seconds.
  return std::max(p, last + std::chrono::minutes(BACKOFF[std::min<std::size_t>(n - 3, 3)]));
}

}  // namespace engine::clangd
