// The next restart of clangd and the restarts behind it: when it is due,
// why and for what cause, how long it waits for the user to stop typing,
// and the gate that spaces restarts out. The engine asks for restarts and
// carries them out; this part only keeps the schedule and its history.
// Every operation takes the time from its caller. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/clangd/guard.h"
#include "engine/clangd/restartgate.h"

namespace engine::clangd {

class Restarts {
 public:
  // Restarts kept in the history the status and incidents show.
  static constexpr std::size_t HISTORY = 20;
  // A restart the engine chose waits until the user has not typed for this
  // long, and for this long at most.
  static constexpr std::chrono::seconds TYPING_QUIET{3};
  static constexpr std::chrono::seconds TYPING_WAIT_AT_MOST{60};

  std::optional<GuardTime> at() const { return at_; }
  bool due(GuardTime now) const { return at_ && *at_ <= now; }
  // The reason of the scheduled restart; the reason of an exit when none was given.
  std::string const& reason() const { return reason_; }
  RestartCause cause() const { return cause_; }
  // A restart after a crash is scheduled (one a clangd that keeps ending waits for).
  bool crash_pending() const { return at_ && cause_ == RestartCause::crash; }
  // One is scheduled at `t` or sooner: asking for one at `t` changes nothing.
  bool scheduled_by(GuardTime t) const { return at_ && *at_ <= t; }

  void schedule(GuardTime at, std::string_view reason, RestartCause cause);
  void set_reason(std::string_view reason) { reason_ = std::string(reason); }
  // The scheduled restart is not wanted any more; a wait for typing it
  // began goes on counting against the next one.
  void cancel() { at_.reset(); }
  // Nothing is scheduled and no wait for typing counts.
  void clear();

  // Whether the due restart waits for the user to stop typing, after the
  // last edit at `last_edit`; when it does, it is moved to the end of that
  // wait. A restart after a crash never waits.
  bool wait_for_typing(GuardTime now, std::optional<GuardTime> last_edit);
  // A wait for typing has begun and goes on counting.
  bool postponed() const { return postponed_at_.has_value(); }

  // A restart began at `now` (`wall_text` in UTC): counted, recorded in the
  // gate and in the history; nothing is scheduled after it.
  void started(GuardTime now, std::string wall_text, std::string_view reason, RestartCause cause);

  std::uint64_t count() const { return count_; }
  // [{"at", "reason"}], oldest first.
  nlohmann::json history_json() const;

  RestartGate& restart_gate() { return gate_; }
  RestartGate const& restart_gate() const { return gate_; }

 private:
  std::optional<GuardTime> at_;
  std::string reason_ = "recovering from an exit";
  RestartCause cause_ = RestartCause::crash;
  std::optional<GuardTime> postponed_at_;
  std::uint64_t count_ = 0;
  std::deque<std::pair<std::string, std::string>> history_;
  RestartGate gate_;
};

}  // namespace engine::clangd
