#include "engine/clangd/lifecycle.h"

namespace engine::clangd {

void Lifecycle::started(std::int64_t at) {
  started_at_ = at;
  ++generation_;
}

void Lifecycle::retire() {
  ++generation_;
  closed_generation_ = generation_;
}

bool Lifecycle::notice_end() {
  if (ended()) return false;
  closed_generation_ = generation_;
  return true;
}

void Lifecycle::drop_session() {
  initialized_ = false;
  ready_ = false;
}

void Lifecycle::become_incompatible() {
  incompatible_ = true;
  unavailable_ = true;
}

bool Lifecycle::pause() {
  if (paused_) return false;
  paused_ = true;
  unavailable_ = true;
  return true;
}

void Lifecycle::resume() {
  paused_ = false;
  if (!incompatible_) unavailable_ = false;
}

void Lifecycle::shut_down() {
  shut_down_ = true;
  reaping_ = false;
  ready_ = false;
  unavailable_ = true;
}

std::string_view Lifecycle::state() const { return unavailable_ ? "unavailable" : ready_ ? "ready" : "starting"; }

bool Lifecycle::reaped() {
  if (!reaping_ || shut_down_) return false;
  reaping_ = false;
  return true;
}

void Lifecycle::up(GuardTime now, bool after_restart) {
  initialized_ = true;
  if (!after_restart) return;
  recovery_pending_ = true;
  up_since_ = now;
}

bool Lifecycle::recovered(GuardTime now) {
  if (!recovery_pending_ || !up_since_ || now - *up_since_ < RECOVERED_AFTER) return false;
  recovery_pending_ = false;
  return true;
}

std::optional<GuardTime> Lifecycle::recovery_due() const {
  if (!recovery_pending_ || !up_since_) return std::nullopt;
  return *up_since_ + RECOVERED_AFTER;
}

}  // namespace engine::clangd
