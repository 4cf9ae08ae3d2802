/*
 * Keeps the record from which model loads are started, deferred and retried. ask_online() leaves a
 * request that begin() uses up, and begin() notes whether the load is offline, which
 * note_needs_download() reads after it ends. The callers act on the returned answers and times.
 */
#include "orchestrator/model/loadstate.h"

#include "orchestrator/model/projectmodel.h"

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
  download_retry_at_.reset();
  return true;
}

void ModelLoadState::note_needs_download(bool needs, Time now) {
  needs_download_offline_ = needs && last_load_offline_;
  if (needs) {
    // The count is passed before it is raised, so the first retry uses a count of 0.
    download_retry_at_ = now + std::chrono::seconds(download_backoff_seconds(download_retries_++));
  } else {
    download_retries_ = 0;
    download_retry_at_.reset();
  }
}

bool ModelLoadState::download_retry_due(Time now) {
  if (!download_retry_at_ || *download_retry_at_ > now) return false;
  download_retry_at_.reset();
  return true;
}

std::int64_t ModelLoadState::load_failed() { return download_backoff_seconds(load_failures_++); }

// While the file stays fresh the calls return 1 to 5; the sixth returns nothing and starts the
// count over.
std::optional<std::int32_t> ModelLoadState::reread(bool written_recently) {
  if (!written_recently || reread_attempts_ == REREADS) {
    reread_attempts_ = 0;
    return std::nullopt;
  }
  return ++reread_attempts_;
}

bool ModelLoadState::manual_reload_allowed(Time now) {
  if (last_manual_reload_ && now - *last_manual_reload_ < std::chrono::seconds(30)) return false;
  last_manual_reload_ = now;
  return true;
}

}  // namespace orchestrator
