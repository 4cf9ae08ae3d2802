// How a clangd process ended, and when the next one may start.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "zuvolibs/os/process.h"

namespace engine::clangd {

struct ExitCondition {
  bool known = false;       // the exit status could be read
  bool abnormal = false;    // ended by a signal, a crash or its unit
  std::int32_t code = 0;
  bool before_initialize = false;
};

ExitCondition classify_exit(std::optional<os::process::exit_status> status, bool was_initialized);
// "exit code 1", "ended abnormally (signal or crash)", "exit status unknown",
// with ", before it answered initialize" where so.
std::string describe(ExitCondition const& condition);

// Crash restarts are spaced: the first follows 500 ms after the exit, each
// further one within ten minutes twice as late as the last, from 10 s up to
// five minutes.
class RestartGate {
 public:
  using Clock = std::chrono::steady_clock;
  void record(Clock::time_point now);
  std::size_t recent(Clock::time_point now) const;
  Clock::time_point earliest(Clock::time_point now) const;

 private:
  std::deque<Clock::time_point> restarts_;
};

}  // namespace engine::clangd
