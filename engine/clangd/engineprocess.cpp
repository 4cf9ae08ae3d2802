#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

// The first plan arrived while clangd waited for it: clangd starts on it,
// or, told there is none, on the project's own database.
void ClangdEngine::start_waiting_for_plan_() {
  bool const none = plan_.arrived_empty();
  child_.start();
  if (none) apply(nullptr);
}

void ClangdEngine::payload_checked() {
  if (child_.payload_pending()) return;
  if (plan_.start_due()) {
    start_waiting_for_plan_();
    return;
  }
  child_.payload_checked();
}

// -- What the clangd child asks of the engine --

void ClangdEngine::clangd_starting() {
  plan_.starting();
  volume_.clangd_starting(now_());
  watches_.started();
  documents_.forget_open_times();
  lifecycle_.forget_recovery();
  failures_.clear_lock_retries();
  background_units_.clear();
  index_.clear();
  builds_in_flight_.clear();
  document_sync_.clangd_starting();
  documents_.forget_builds();
  lifecycle_.drop_session();
  documents_.forget_what_clangd_held();
}

void ClangdEngine::restarting() { failures_.forget_scan_failures(); }

// What a clangd that is gone leaves: no session, waiting requests and
// typing holds answered, no preparation in its hands.
void ClangdEngine::session_ended() {
  lifecycle_.drop_session();
  road_.decline_sent();
  definitions_.answer_all();
  for (Typing& typing : documents_.take_all_typing())
    for (Waiting& w : typing.waiting)
      if (w.reply) w.reply(Answer::declined());
  preparer_.forget();
}

json ClangdEngine::to_engine_(json message) const {
  if (json* params = object_member(message, "params")) {
    if (json* document = object_member(*params, "textDocument")) {
      if (auto it = document->find("uri"); it != document->end() && it->is_string())
        *it = host_->engine_uri(it->get<std::string>());
    }
  }
  return message;
}

std::vector<std::string> ClangdEngine::forget_provisional() {
  restarts_.restart_gate().reset();
  return aside_.hand_back_provisional();
}

void ClangdEngine::accept_traffic_if_ready() {
  if (!lifecycle_.may_open(plan_.applied())) return;
  lifecycle_.open();
  SteadyTime const now = now_();
  watches_.traffic_opened(now);
  // Documents first, so that what waited for them finds them open.
  for (DocumentView const& view : host_->documents())
    if (!documents_.is_open(view.uri) && !aside_.quarantined(view.path)) document_sync_.open_or_hold(view, true, now);
  road_.open_traffic();
  document_sync_.warm_now(now);
  for (DocumentView const& view : host_->documents()) index_.queue_for(view.path);
  index_.pump(now);
  preparer_.prepare_all();
  host_->status_changed();
}

}  // namespace engine::clangd
