// The pace of completions asked ahead of the user: where and when the user
// last asked, and when the workspace may ask the core engine on its own.
//
// Prefetching stays thin: one request at a time, none while a request or a
// background check is open or within QUIET of the last question, at most
// MOST in any WINDOW, none while the engine is not ready, and none for the
// rest of the session once the engine has restarted. A part of the workspace
// that owns this pace; pure policy over the times it is given, used on the
// session thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/text.h"

namespace orchestrator {

class PrefetchPace {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr auto QUIET = std::chrono::seconds(2);
  static constexpr auto NOT_READY = std::chrono::seconds(5);
  static constexpr auto NEXT = std::chrono::milliseconds(500);
  static constexpr auto WINDOW = std::chrono::seconds(60);
  static constexpr std::size_t MOST = 30;

  enum class Step {
    none,  // nothing to ask now, nothing to wait for
    wait,  // not now: wake() says when to look again
    stop,  // the engine restarted: no more prefetching this session
    go,    // the pace allows it
  };

  // The user asked about `uri` at `at`; the position stays the last one
  // known when the question had none.
  void note_request(Time at, std::string uri, std::optional<base::Position> position);

  // The timer turn: a new question arms the quiet wait once; true when a
  // prefetch is due now. `enabled`: the prefetch setting is on.
  bool tick(Time now, bool enabled);
  // A prefetch is due: first the workspace's side. `available`: the answer
  // cache prefetches and there is a core engine; `idle`: no request,
  // background check or receiver question is open.
  Step pace(Time now, bool available, bool idle);
  // Then the engine's side, once pace() said go: its restart count and
  // whether it (and the shown state) is ready.
  Step engine(Time now, std::uint64_t restarts, bool ready);

  // The last question has no place left worth asking ahead.
  void spent() { spent_for_ = last_at_; }
  // A prefetch was asked at `now`; it came back at `now`.
  void asked(Time now);
  void came_back(Time now);

  std::optional<Time> wake() const { return wake_; }
  std::optional<Time> last_at() const { return last_at_; }
  std::string const& last_uri() const { return last_uri_; }
  base::Position last_position() const { return last_position_; }
  std::optional<Time> spent_for() const { return spent_for_; }
  bool stopped() const { return stopped_; }
  bool in_flight() const { return in_flight_; }

 private:
  std::optional<Time> last_at_;
  std::string last_uri_;
  base::Position last_position_;
  std::optional<Time> wake_;
  std::optional<Time> spent_for_;
  bool in_flight_ = false;
  std::optional<std::uint64_t> restarts_;
  bool stopped_ = false;
  std::deque<Time> times_;
};

}  // namespace orchestrator
