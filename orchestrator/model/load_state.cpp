/*
 * Decides how a model load may start and what a request made during a running load becomes.
 * ask_online() leaves a one-time request that begin() uses up. No load is started here; the
 * callers act on the returned values.
 */
#include "orchestrator/model/load_state.h"

#include "orchestrator/model/project_model.h"

namespace orchestrator {

bool ModelLoadState::defer_to_running_load() {
  if (!model_loading_) return false;
  reload_after_load_ = true;
  return true;
}

ModelLoadState::Start ModelLoadState::begin(bool always_online) {
  model_loading_ = true;
  serving_without_model_ = false;
  Start start;
  start.online = always_online || online_requested_;
  start.online_run = online_requested_ && !always_online;
  online_run_ = start.online_run;
  online_requested_ = false;
  last_load_offline_ = !start.online;
  return start;
}

bool ModelLoadState::ask_online(bool needs_download) {
  if (!needs_download || online_run_) return false;
  online_requested_ = true;
  return true;
}

std::int64_t ModelLoadState::load_failed() { return download_backoff_seconds(load_failures_++); }

bool ModelLoadState::manual_reload_allowed(Time now) {
  // A refused request leaves the time alone, so asking repeatedly does not lengthen the wait.
  if (last_manual_reload_ && now - *last_manual_reload_ < std::chrono::seconds(30)) return false;
  last_manual_reload_ = now;
  return true;
}

}  // namespace orchestrator
