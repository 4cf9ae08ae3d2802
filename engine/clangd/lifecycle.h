// Where the engine's clangd is in its life: which generation runs and
// whether its end was noticed, whether it answered initialize and takes
// traffic, whether clangd is unavailable (paused, incompatible, shut down),
// whether the one being stopped for a restart is still being reaped, and
// whether the clangd that came back after a restart has stayed up long
// enough to count as recovered. The engine does the starting, stopping and
// telling; this part keeps the flags consistent. Every operation takes the
// time from its caller. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/clangd/guard.h"

namespace engine::clangd {

class Lifecycle {
 public:
  // A clangd that came back after a restart is taken as recovered once it
  // has been up this long.
  static constexpr std::chrono::seconds RECOVERED_AFTER{60};

  // -- Generations: one a clangd process; what an earlier one sends is not
  // the current one's.
  std::int32_t generation() const { return generation_; }
  bool current(std::int64_t generation) const { return generation == generation_; }
  // The file-clock time the current generation started at.
  std::int64_t started_at() const { return started_at_; }
  // A clangd process starts at file-clock time `at`: the next generation.
  void started(std::int64_t at);
  // The current clangd is let go without a process of its own to follow:
  // the next generation, whose end counts as noticed already.
  void retire();
  // The end of the current generation was noticed; false when it already was.
  bool notice_end();
  bool ended() const { return closed_generation_ == generation_; }

  // -- The session with clangd.
  bool initialized() const { return initialized_; }
  bool ready() const { return ready_; }
  // No session: clangd is gone or not yet started.
  void drop_session();
  // Traffic can open: clangd answered initialize, a plan was applied, it is
  // available and traffic is not open yet.
  bool may_open(bool plan_applied) const { return initialized_ && plan_applied && !ready_ && !unavailable_; }
  void open() { ready_ = true; }

  // -- Availability.
  bool unavailable() const { return unavailable_; }
  bool incompatible() const { return incompatible_; }
  bool paused() const { return paused_; }
  // Nothing is sent to clangd until it is available again.
  void stop_serving() { unavailable_ = true; }
  void serving() { unavailable_ = false; }
  // clangd cannot run here: it stays unavailable for the session.
  void become_incompatible();
  // Automatic starts are spent: paused and unavailable; false when it
  // already was paused.
  bool pause();
  // The person asked for clangd: no longer paused, and available unless it
  // cannot run here.
  void resume();
  // The server shuts down: unavailable for good, and no reaped clangd
  // starts another.
  void shut_down();
  // "unavailable", "ready" or "starting", as the status shows it.
  std::string_view state() const;

  // -- The clangd stopped on the reaper for a restart.
  bool reaping() const { return reaping_; }
  void reap() { reaping_ = true; }
  void stop_reaping() { reaping_ = false; }
  // The stopped clangd was reaped: true, once, when the next one should
  // start now.
  bool reaped();

  // -- Recovery after a restart.
  // clangd answered initialize at `now`; after a restart it has to stay up
  // RECOVERED_AFTER to count as recovered.
  void up(GuardTime now, bool after_restart);
  // The wait for recovery is over without one (clangd ended or was started again).
  void forget_recovery() { recovery_pending_ = false; }
  // True once, at `now`, when the clangd that came back has stayed up.
  bool recovered(GuardTime now);
  // When it will have stayed up long enough, while that is awaited.
  std::optional<GuardTime> recovery_due() const;

 private:
  std::int32_t generation_ = 0;
  std::int32_t closed_generation_ = -1;
  std::int64_t started_at_ = 0;
  bool initialized_ = false;
  bool ready_ = false;
  bool unavailable_ = false;
  bool incompatible_ = false;
  bool paused_ = false;
  bool shut_down_ = false;
  bool reaping_ = false;
  bool recovery_pending_ = false;
  std::optional<GuardTime> up_since_;
};

}  // namespace engine::clangd
