// When clangd may be restarted: the restarts of the last ten minutes by
// cause, and the spacing they impose on the next. Takes the time from its
// caller (guard.h). Session thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string_view>

#include "engine/clangd/guard.h"

namespace engine::clangd {

enum class RestartCause : std::int32_t { plan = 0, recovery = 1, crash = 2, user = 3 };

// "plan", "recovery", "crash", "user"; an unknown value reads "recovery".
std::string_view to_string(RestartCause cause);

// Past restarts per cause over the last ten minutes, and the spacing they
// impose on the next one: plan and recovery restarts back off to minutes and
// stop at three, crash restarts back off to five minutes and never stop,
// restarts the user asks for are never delayed or counted.
class RestartGate {
 public:
  static constexpr std::int64_t BACKOFF[4] = {1, 2, 4, 8};  // minutes

  void record(GuardTime now, RestartCause cause);
  std::size_t recent(GuardTime now, RestartCause cause) const;
  bool at_cap(GuardTime now, RestartCause cause) const;
  GuardTime earliest(GuardTime now, RestartCause cause) const;
  void reset() { restarts_.clear(); }

 private:
  std::map<RestartCause, std::deque<GuardTime>> restarts_;
};

}  // namespace engine::clangd
