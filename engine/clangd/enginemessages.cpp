#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

// Opens again in clangd, with the editor's text as the server holds it, a
// document clangd dropped. Once for all the requests sent before it; false
// when the editor does not hold the document (or clangd is gone).
bool ClangdEngine::reopen_dropped(std::string const& uri, SteadyTime sent_at) {
  if (uri.empty() || !state_.documents.is_open(uri)) return false;
  if (auto const* doc = state_.documents.find(uri); doc->reopened_at && *doc->reopened_at >= sent_at) return true;
  std::optional<DocumentView> const view = host_->document(uri);
  if (!view) return false;
  base::log::warning("clangd dropped {} ({}); it is opened there again with the editor's text, version {}",
                     view->path.empty() ? uri : view->path, host_->root_directory(), view->version);
  host_->record_event("document-reopened", {{"file", view->path}, {"version", view->version}});
  document_sync_.open_in_engine(*view);
  if (state_.documents.is_open(uri)) state_.documents.at(uri).reopened_at = now_();
  return state_.documents.is_open(uri);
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
  state_.lifecycle.up(now_(), restarts_.count() > 0);
  exits_.initialized();
  base::log::info("clangd for {} answered initialize (generation {})", host_->root_directory(),
                  state_.lifecycle.generation());
  json capabilities = json::object();
  if (json const* found = lsp::find_path(message, {"result", "capabilities"}); found != nullptr && found->is_object())
    capabilities = *found;
  (void)send(lsp::make_notification("initialized", json::object()));
  host_->engine_settled("clangd", capabilities);
  accept_traffic_if_ready();
}

}  // namespace engine::clangd
