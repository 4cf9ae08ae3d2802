/*
 * Takes in what clangd sends and decides where it goes. Responses pass to road_, clangd's requests
 * go on to the editor, and notifications are either used up here or forwarded. The answer to
 * initialize is handled in own_answered, which marks clangd up, tells the host its capabilities
 * and tries to open traffic. File status reports feed the documents, background units, builds in
 * flight and watches, which is how the engine knows what clangd is busy with.
 */
#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// Only a response makes use of result_text; a message of none of the three kinds is dropped.
void ClangdEngine::handle_message_(json& message, std::string result_text) {
  auto kind = lsp::kind_of(message);
  if (kind == lsp::MessageKind::response) {
    road_.response(message, std::move(result_text));
  } else if (kind == lsp::MessageKind::notification) {
    handle_notification_(message);
  } else if (kind == lsp::MessageKind::request) {
    // clangd's own requests go to the editor under an id the workspace
    // routes back to client_response.
    json copy = message;
    // A restarted clangd may use the same id again, so the generation goes into the new id too.
    copy["id"] = host_->client_request_id("clangd", lifecycle_.generation(), message["id"]);
    host_->send_to_client(copy);
  }
}

// Opens again in clangd, with the editor's text as the server holds it, a
// document clangd dropped. Once for all the requests sent before it; false
// when the editor does not hold the document (or clangd is gone).
bool ClangdEngine::reopen_dropped(std::string const& uri, SteadyTime sent_at) {
  if (uri.empty() || !documents_.is_open(uri)) return false;
  // Say requests sent at 10 and 11 both met the dropped document: the first reopens it at 12, the
  // second finds 12 >= 11 and gets true without another open. A request sent at 13 would open it
  // again.
  if (auto const* doc = documents_.find(uri); doc->reopened_at && *doc->reopened_at >= sent_at) return true;
  std::optional<DocumentView> const view = host_->document(uri);
  if (!view) return false;
  base::log::warning("clangd dropped {} ({}); it is opened there again with the editor's text, version {}",
                     view->path.empty() ? uri : view->path, host_->root_directory(), view->version);
  host_->record_event("document-reopened", {{"file", view->path}, {"version", view->version}});
  document_sync_.open_in_engine(*view);
  // The open is not taken for granted: a document that is still not open gets no reopened_at, and
  // the caller gets false.
  if (documents_.is_open(uri)) documents_.at(uri).reopened_at = now_();
  return documents_.is_open(uri);
}

void ClangdEngine::own_answered(lsp::MethodTraits const& method, json const& message) {
  if (method.id != lsp::Method::initialize) return;
  if (lsp::find(message, "error") != nullptr) {
    base::log::warning("clangd refused initialize ({}): {}", host_->root_directory(), lsp::dump(message["error"]));
    // A refused start is a failed one: nothing waits on it, and it is
    // tried again behind the restart gate.
    exits_.early_exit();
    road_.decline_waiting();
    host_->engine_settled("clangd", json::object());
    child_.request_restart("clangd refused initialize", RestartCause::recovery);
    return;
  }
  lifecycle_.up(now_(), restarts_.count() > 0);
  exits_.initialized();
  base::log::info("clangd for {} answered initialize (generation {})", host_->root_directory(),
                  lifecycle_.generation());
  json capabilities = json::object();
  if (json const* found = lsp::find_path(message, {"result", "capabilities"}); found != nullptr && found->is_object())
    capabilities = *found;
  (void)send(lsp::make_notification("initialized", json::object()));
  host_->engine_settled("clangd", capabilities);
  // Comes after the initialized notification, since this call may open documents and the protocol
  // wants initialized first.
  accept_traffic_if_ready();
}

void ClangdEngine::handle_notification_(json const& message) {
  lsp::Method const method = lsp::traits_of_message(message).id;
  json const* params = lsp::find(message, "params");
  // Side documents exist only between clangd and this engine.
  if (params != nullptr && params->is_object())
    if (auto uri = lsp::string_at(*params, "uri"); uri && is_side_document(*uri)) return;
  switch (method) {
    case lsp::Method::clangd_file_status:
      if (params != nullptr && params->is_object()) note_file_status_(*params);
      return;
    case lsp::Method::publish_diagnostics:
      if (params == nullptr || !params->is_object()) return;
      // True means the diagnostics answered the preparer's own work, and they go no further.
      if (preparer_.finish(lsp::string_at(*params, "uri").value_or(""), lsp::find(*params, "diagnostics"),
                           lsp::find(*params, "version") != nullptr))
        return;
      diagnostics_.publish(message, *params);
      preparer_.close_kept();
      return;
    case lsp::Method::show_message: {
      json copy = message;
      // Both methods take the same params, so changing the name is enough to turn a popup into a
      // log line.
      copy["method"] = "window/logMessage";
      host_->send_to_client(copy);
      return;
    }
    default: break;
  }
  if (method == lsp::Method::progress && params != nullptr &&
      lsp::string_at(*params, "token") == "backgroundIndexProgress")
    if (json const* value = lsp::find(*params, "value"); value != nullptr && value->is_object()) {
      std::string kind = lsp::string_at(*value, "kind").value_or("");
      // A report counts like a begin, so the flag is right even if the begin was not seen. The
      // notification is still forwarded below.
      if (kind == "begin" || kind == "report") background_indexing_ = true;
      if (kind == "end") background_indexing_ = false;
    }
  host_->send_to_client(message);
}

void ClangdEngine::note_file_status_(json const& params) {
  std::string const uri = host_->client_uri(lsp::string_at(params, "uri").value_or(""));
  std::string const state = lsp::string_at(params, "state").value_or("");
  SteadyTime const now = now_();
  if (host_->has_document(uri)) {
    documents_.note_state(uri, state, utc_text(options_.clock.wall_now()));
  } else if (std::string path = host_->path_of_uri(uri); !path.empty()) {
    if (BackgroundUnit* unit = background_units_.find(key_of(path))) unit->state = state;
  }
  bool const idle = !engine_working(state);
  if (idle)
    if (std::string path = host_->path_of_uri(uri); !path.empty()) builds_in_flight_.ended(key_of(path));
  // Runs after note_state above, so settling finds the document's new state already recorded.
  if (Document const* doc = documents_.find(uri); idle && doc != nullptr && doc->disk_build) settle_disk_builds_(now);
  watches_.spin_watch().state(uri, state, now);
  if (std::string path = host_->path_of_uri(uri); !path.empty()) watches_.note_working(path, !idle, now);
}

}  // namespace engine::clangd
