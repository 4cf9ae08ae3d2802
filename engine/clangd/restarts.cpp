/*
 * Holds at most one scheduled restart, lets typing push it back within a limit, and on its start
 * moves it into the gate and a bounded history.
 */
#include "engine/clangd/restarts.h"

#include <algorithm>

namespace engine::clangd {

void Restarts::schedule(GuardTime at, std::string_view reason, RestartCause cause) {
  at_ = at;
  reason_ = std::string(reason);
  cause_ = cause;
}

void Restarts::clear() {
  at_.reset();
  postponed_at_.reset();
}

bool Restarts::wait_for_typing(GuardTime now, std::optional<GuardTime> last_edit) {
  if (cause_ == RestartCause::crash || !last_edit || now - *last_edit >= TYPING_QUIET) {
    postponed_at_.reset();
    return false;
  }
  // Set once per wait, so further edits move the restart but not its limit. With a wait begun at
  // second 100 and an edit at 158, the restart is due at 160, not 161.
  if (!postponed_at_) postponed_at_ = now;
  GuardTime const latest = *postponed_at_ + TYPING_WAIT_AT_MOST;
  if (now >= latest) {
    postponed_at_.reset();
    return false;
  }
  at_ = std::min(*last_edit + TYPING_QUIET, latest);
  return true;
}

void Restarts::started(GuardTime now, std::string wall_text, std::string_view reason, RestartCause cause) {
  gate_.record(now, cause);
  ++count_;
  history_.emplace_back(std::move(wall_text), std::string(reason));
  while (history_.size() > HISTORY) history_.pop_front();
  // Leaves reason_ and cause_ as they were; only the times go.
  clear();
}

nlohmann::json Restarts::history_json() const {
  nlohmann::json out = nlohmann::json::array();
  for (auto const& [at, reason] : history_) out.push_back({{"at", at}, {"reason", reason}});
  return out;
}

}  // namespace engine::clangd
