// The pure parts of a workspace's timer turn: how long the engine waits for
// the build tool's model, and how a turn's time is split among its steps so
// that a slow turn names its slowest part.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orchestrator {

// The engine's wait for the build tool's model, from the producer's last run
// time (0 when unknown): 6/5 of it, kept between 2500 and 8000 ms.
std::int64_t engine_wait_ms(std::int64_t producer_ms);

// A one-shot deadline that is due at `now`: cleared, and true.
bool take_due(std::optional<std::chrono::steady_clock::time_point>& deadline,
              std::chrono::steady_clock::time_point now);

// Checkpoints of one timer turn. Each mark closes the part since the previous
// one; at equal durations the earlier label stays the longest.
class TurnClock {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit TurnClock(Time start) : start_(start), last_(start) {}
  void mark(std::string label, Time now);
  // The warning for a turn of a second or more, ended at `end`.
  std::optional<std::string> slow_warning(std::string_view root, Time end) const;

 private:
  Time start_;
  Time last_;
  std::int64_t longest_ms_ = 0;
  std::string longest_;
};

}  // namespace orchestrator
