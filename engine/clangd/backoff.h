// How soon clangd starts again after it ended unexpectedly. Exits of the
// last five minutes space the restarts 1, 2, 4 and 8 s apart; from the fifth
// on every exit is a crash loop, which pauses clangd for 1, 2, 4, then 8
// minutes while marnel's own engine answers. The restart gate may put a
// restart later still. Like the guards, it reads no clock: every call takes
// the current steady time. Session thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "engine/clangd/guard.h"
#include "engine/clangd/restartgate.h"

namespace engine::clangd {

class ExitBackoff {
 public:
  static constexpr std::chrono::seconds WINDOW{300};
  static constexpr std::size_t LOOP_EXITS = 5;

  struct Next {
    std::size_t exits = 0;  // unexpected exits in the last five minutes, this one included
    bool crash_loop = false;
    std::int64_t minutes = 0;  // how long a crash loop pauses clangd
    GuardTime restart_at{};
  };

  // Counts an unexpected exit at `now` and says when the next start is due.
  Next exited(GuardTime now, RestartGate const& gate);
  // The user asked for a restart: the count starts again.
  void reset();
  std::size_t recent() const { return exits_.size(); }
  std::uint64_t crash_loops() const { return crash_loops_; }

 private:
  std::deque<GuardTime> exits_;
  std::uint64_t crash_loops_ = 0;
};

// The text of the "engine-crash-loop" Issue.
std::string crash_loop_message(std::size_t exits, std::int64_t minutes);

}  // namespace engine::clangd
