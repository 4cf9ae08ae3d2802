/*
 * Sorts the messages of clangd by JSON-RPC kind: answers go to the Peer, requests to the editor,
 * and notifications are consumed, rewritten or forwarded. File status also feeds the document
 * records, the background units and the watches. `start` has to set the host before requests and
 * notifications arrive, since both paths use it.
 */
#include "engine/clangd/clangdmessages.h"

#include <utility>

#include "engine/clangd/diagnosticsrelay.h"
#include "engine/clangd/engine.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/preparer.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/values.h"
#include "engine/clangd/workstatus.h"
#include "lsp/jsonrpc.h"
#include "lsp/methods.h"

namespace engine::clangd {

using json = nlohmann::json;

ClangdMessages::ClangdMessages(Peer& peer, EngineState& state, Parts parts, base::Clock clock)
    : peer_(peer),
      state_(state),
      background_units_(parts.background_units),
      watches_(parts.watches),
      clock_(std::move(clock)) {}

void ClangdMessages::take(json& message, std::string result_text) {
  auto kind = lsp::kind_of(message);
  if (kind == lsp::MessageKind::response) {
    peer_.answer(message, std::move(result_text));
  } else if (kind == lsp::MessageKind::notification) {
    notification_(message);
  } else if (kind == lsp::MessageKind::request) {
    // clangd's own requests go to the editor under an id the workspace
    // routes back to client_response.
    json copy = message;
    // The generation goes into the new id because clangd may number its requests afresh after a
    // restart: a late reply can then be matched to the process that asked.
    copy["id"] = host_->client_request_id("clangd", state_.lifecycle.generation(), message["id"]);
    host_->send_to_client(copy);
  }
}

// The side document check comes before the switch, so neither their status nor their diagnostics
// touch any record. It reads `uri` directly under `params`, where both of these notifications
// carry it.
void ClangdMessages::notification_(json const& message) {
  lsp::Method const method = lsp::traits_of_message(message).id;
  json const* params = lsp::find(message, "params");
  // Side documents exist only between clangd and this engine.
  if (params != nullptr && params->is_object())
    if (auto uri = lsp::string_at(*params, "uri"); uri && is_side_document(*uri)) return;
  switch (method) {
    case lsp::Method::clangd_file_status:
      if (params != nullptr && params->is_object()) file_status_(*params);
      return;
    case lsp::Method::publish_diagnostics:
      if (params == nullptr || !params->is_object()) return;
      // True means the preparer took the diagnostics, and the editor never sees them. A missing
      // list is passed as null, and of the version only its presence counts.
      if (peer_.prepared(lsp::string_at(*params, "uri").value_or(""), lsp::find(*params, "diagnostics"),
                         lsp::find(*params, "version") != nullptr))
        return;
      peer_.relay_diagnostics(message, *params);
      // Comes after the relay, which also tells the preparer that a file was built, so the closing
      // can take that build into account.
      peer_.close_kept_units();
      return;
    // Both methods share the same params, so changing the method name is enough to turn a popup
    // into a log line.
    case lsp::Method::show_message: {
      json copy = message;
      copy["method"] = "window/logMessage";
      host_->send_to_client(copy);
      return;
    }
    default: break;
  }
  // Progress is only observed here and still reaches the editor below. "report" sets the flag as
  // "begin" does, "end" clears it, and another kind leaves it as it was.
  if (method == lsp::Method::progress && params != nullptr &&
      lsp::string_at(*params, "token") == "backgroundIndexProgress")
    if (json const* value = lsp::find(*params, "value"); value != nullptr && value->is_object()) {
      std::string kind = lsp::string_at(*value, "kind").value_or("");
      if (kind == "begin" || kind == "report") background_indexing_ = true;
      if (kind == "end") background_indexing_ = false;
    }
  host_->send_to_client(message);
}

// Records the state first, then ends the build, settles disk builds and informs the watches, all
// with one `now`.
void ClangdMessages::file_status_(json const& params) {
  std::string const uri = host_->client_uri(lsp::string_at(params, "uri").value_or(""));
  std::string const state = lsp::string_at(params, "state").value_or("");
  Time const now = clock_.now();
  if (host_->has_document(uri)) {
    state_.documents.note_state(uri, state, utc_text(clock_.wall_now()));
  } else if (std::string path = host_->path_of_uri(uri); !path.empty()) {
    // Reached only for files the editor does not have open; these are looked up by path key
    // instead of URI.
    if (BackgroundUnit* unit = background_units_.find(key_of(path))) unit->state = state;
  }
  bool const idle = !engine_working(state);
  if (idle)
    if (std::string path = host_->path_of_uri(uri); !path.empty()) peer_.build_ended(key_of(path));
  if (Document const* doc = state_.documents.find(uri); idle && doc != nullptr && doc->disk_build)
    peer_.settle_disk_builds(now);
  // Runs for working and idle states alike, since the watches need to see both the start and the
  // end of work.
  watches_.spin_watch().state(uri, state, now);
  if (std::string path = host_->path_of_uri(uri); !path.empty()) watches_.note_working(path, !idle, now);
}

void ClangdMessagesAdaptor::answer(json& message, std::string result_text) {
  road_.response(message, std::move(result_text));
}

bool ClangdMessagesAdaptor::prepared(std::string const& uri, json const* diagnostics, bool versioned) {
  return preparer_.finish(uri, diagnostics, versioned);
}

// The preparer hears of the built file only once its diagnostics have been published.
void ClangdMessagesAdaptor::relay_diagnostics(json const& message, json const& params) {
  diagnostics_.publish(message, params);
  preparer_.file_built();
}

void ClangdMessagesAdaptor::close_kept_units() { preparer_.close_kept(); }

void ClangdMessagesAdaptor::build_ended(std::string const& key) { builds_.ended(key); }

}  // namespace engine::clangd
