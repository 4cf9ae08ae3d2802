#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

// The first plan arrived while clangd waited for it: clangd starts on it,
// or, told there is none, on the project's own database.
void ClangdEngine::start_waiting_for_plan_() {
  bool const none = state_.plan.arrived_empty();
  child_.start();
  if (none) apply(nullptr);
}

void ClangdEngine::payload_checked() {
  if (child_.payload_pending()) return;
  if (state_.plan.start_due()) {
    start_waiting_for_plan_();
    return;
  }
  child_.payload_checked();
}

// -- What the clangd child asks of the engine --

void ClangdEngine::clangd_starting() {
  state_.plan.starting();
  volume_.clangd_starting(now_());
  watches_.started();
  state_.documents.forget_open_times();
  state_.lifecycle.forget_recovery();
  failures_.clear_lock_retries();
  background_units_.clear();
  index_.clear();
  builds_in_flight_.clear();
  document_sync_.clangd_starting();
  state_.documents.forget_builds();
  state_.lifecycle.drop_session();
  state_.documents.forget_what_clangd_held();
}

// What a clangd that is gone leaves: no session, waiting requests and
// typing holds answered, no preparation in its hands.
void ClangdEngine::session_ended() {
  state_.lifecycle.drop_session();
  road_.decline_sent();
  definitions_.answer_all();
  for (Typing& typing : state_.documents.take_all_typing())
    for (Waiting& w : typing.waiting)
      if (w.reply) w.reply(Answer::declined());
  preparer_.forget();
}

json ClangdEngine::to_engine_(json message) const { return in_clangd_spelling(std::move(message), *host_); }

// The exits counted and the strikes earned under the provisional model start
// over with the build tool's.
std::vector<std::string> ClangdEngine::forget_provisional() {
  restarts_.restart_gate().reset();
  exits_.backoff().reset();
  child_.forget_exit_strikes();
  return aside_.hand_back_provisional();
}

bool ClangdEngine::version_known(std::string const& version) {
  if (!version_pending_) return true;
  if (!same_engine_options(options_.version, version, options_.disabled_workarounds, options_.features)) return false;
  version_pending_ = false;
  options_.version = version;
  log_version_();
  EngineTraits const actual = traits_for_version(version, options_.disabled_workarounds, options_.features);
  traits_.llvm_base = actual.llvm_base;
  traits_.tested = actual.tested;
  incidents_.set_clangd_version(version);
  accept_traffic_if_ready();
  if (host_ != nullptr) host_->status_changed();
  return true;
}

void ClangdEngine::accept_traffic_if_ready() {
  // Answers wait for the version: what clangd is sent until then could
  // not be taken back if the version wants another start.
  if (version_pending_) return;
  if (!state_.lifecycle.may_open(state_.plan.applied())) return;
  state_.lifecycle.open();
  SteadyTime const now = now_();
  watches_.traffic_opened(now);
  // Documents first, so that what waited for them finds them open.
  for (DocumentView const& view : host_->documents())
    if (!state_.documents.is_open(view.uri) && !aside_.quarantined(view.path))
      document_sync_.open_or_hold(view, true, now);
  road_.open_traffic();
  document_sync_.warm_now(now);
  for (DocumentView const& view : host_->documents()) index_.queue_for(view.path);
  index_.pump(now);
  preparer_.prepare_all();
  host_->status_changed();
}

}  // namespace engine::clangd
