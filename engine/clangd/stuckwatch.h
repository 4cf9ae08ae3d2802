// The watch that tells a clangd that is stuck from one that is busy: it
// answers nothing and uses almost no CPU. Takes the time from its caller
// (guard.h). Session thread only.
#pragma once

#include <chrono>
#include <optional>

#include "engine/clangd/guard.h"

namespace engine::clangd {

struct StuckVerdict {
  bool stuck = false;
  double watched_seconds = 0;
  double cpu_seconds = 0;
};

// A clangd that answers nothing and uses almost no CPU is stuck, not busy:
// a watch starts with a CPU reading and is judged `limit` later.
class StuckWatch {
 public:
  explicit StuckWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  void suspect(GuardTime now, std::optional<double> cpu);
  void clear() { watch_.reset(); }
  bool watching() const { return watch_.has_value(); }
  std::optional<GuardTime> started() const;
  std::optional<GuardTime> due() const;
  StuckVerdict check(GuardTime now, std::optional<double> cpu);

 private:
  struct Watch {
    GuardTime since;
    double cpu_at_start = 0;
  };
  std::chrono::milliseconds limit_;
  std::optional<Watch> watch_;
};

}  // namespace engine::clangd
