// The workspace as the host of its engines: the event sink, client traffic,
// diagnostics, documents, and URIs mapped between the editor's spelling and
// the canonical files the engines know (documents/uris.h).
#include "orchestrator/host.h"

#include "base/path.h"
#include "orchestrator/cache/cachework.h"
#include "orchestrator/documents/diagnostics.h"
#include "orchestrator/incidents/incidentwriter.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/status/workspacestatus.h"
#include "project/scan.h"

namespace orchestrator {

std::string const& EngineHost::root_directory() const { return peer_.workspace_root(); }

std::string const& EngineHost::cache_directory() const { return stores_.folder.cache_directory(); }

std::string const& EngineHost::shared_directory() const { return stores_.folder.shared_directory(); }

json const& EngineHost::client_initialize_params() const { return peer_.initialize_params(); }

engine::EventSink EngineHost::event_sink(std::string_view engine) {
  // Copies only: the callable may outlive the workspace and runs on any
  // thread.
  return [channel = peer_.session_channel(), key = peer_.workspace_key(), source = std::string(engine),
          clock = peer_.clock()](std::unique_ptr<engine::EngineEvent> posted) {
    Event event;
    event.kind = Event::Kind::engine_event;
    event.engine_event = std::move(posted);
    event.root = key;
    event.source = source;
    event.time = clock.now();
    (void)channel->push(std::move(event));
  };
}

void EngineHost::send_to_client(json const& message) { peer_.client().send(message); }

std::string EngineHost::client_request_id(std::string_view engine, std::int32_t generation, json const& id) const {
  return make_engine_request_key(peer_.workspace_key(), engine, generation, id);
}

void EngineHost::publish_engine_diagnostics(std::string_view engine, std::string const& uri, json diagnostics,
                                            std::optional<std::int64_t> version) {
  peer_.publish_engine_diagnostics(engine, uri, std::move(diagnostics), version);
}

void EngineHost::forget_engine_diagnostics(std::string_view engine) { peer_.forget_engine_diagnostics(engine); }

void EngineHost::engine_settled(std::string_view engine, json const& capabilities) {
  peer_.core_settled(engine, capabilities);
}

void EngineHost::status_changed() { peer_.engine_status_moved(); }

void EngineHost::request_replan() { peer_.replan_soon(); }

void EngineHost::semantic_tokens_changed() { peer_.engine_tokens_moved(); }

engine::DocumentView EngineHost::view_of(Document const& document) {
  return {document.uri, document.path, document.language_id, document.version, document.text, false, std::nullopt};
}

std::vector<engine::DocumentView> EngineHost::documents() const {
  std::vector<engine::DocumentView> views;
  for (Document const* document : stores_.documents.all()) views.push_back(view_of(*document));
  return views;
}

std::optional<engine::DocumentView> EngineHost::document(std::string_view uri) const {
  Document const* document = stores_.documents.find(uri);
  if (document == nullptr) return std::nullopt;
  return view_of(*document);
}

// From the record of where the open documents lie, kept as they open and
// close, so a lookup by file costs what it finds.
std::vector<engine::DocumentView> EngineHost::documents_at(std::string_view file_key) const {
  std::vector<engine::DocumentView> views;
  auto const* shown = stores_.open_paths.uris_of_key(file_key);
  if (shown == nullptr) return views;
  for (std::string const& uri : *shown)
    if (Document const* open = stores_.documents.find(uri)) views.push_back(view_of(*open));
  return views;
}

bool EngineHost::has_document(std::string_view uri) const { return stores_.documents.find(uri) != nullptr; }

std::string EngineHost::path_of_uri(std::string_view uri) const { return stores_.uris.path_of(uri); }

std::string EngineHost::engine_uri(std::string_view uri) const { return stores_.uris.engine_uri(uri); }

std::string EngineHost::client_uri(std::string_view uri) const {
  return stores_.uris.client_uri(uri, stores_.documents);
}

bool EngineHost::client_view(json& value) const { return stores_.uris.client_view(value, stores_.documents); }

std::vector<std::string> EngineHost::imports_of(std::string_view path) const {
  project::ScanResult const* scan = stores_.modules.scan_of(path);
  if (scan == nullptr) return {};
  return project::required_names(*scan);
}

void EngineHost::record_event(std::string_view kind, json detail) { peer_.note_event(kind, std::move(detail)); }

void EngineHost::cache_sweep_due(std::int64_t file_time) { peer_.sweep_cache_for(file_time); }

void EngineHost::record_incident(std::string_view kind, json detail, std::vector<engine::IncidentFile> files,
                                 std::optional<std::int64_t> process_id) {
  peer_.record_incident(kind, std::move(detail), std::move(files), process_id);
}

void EngineHostAdaptor::publish_engine_diagnostics(std::string_view engine, std::string const& uri,
                                                   lsp::json diagnostics, std::optional<std::int64_t> version) {
  parts_.diagnostics.publish_engine_diagnostics(engine, uri, std::move(diagnostics), version);
}

void EngineHostAdaptor::forget_engine_diagnostics(std::string_view engine) {
  parts_.diagnostics.forget_engine_diagnostics(engine);
}

void EngineHostAdaptor::record_incident(std::string_view kind, lsp::json detail,
                                        std::vector<engine::IncidentFile> files,
                                        std::optional<std::int64_t> process_id) {
  parts_.incidents.record_incident(kind, std::move(detail), std::move(files), process_id);
}

void EngineHostAdaptor::engine_status_moved() { parts_.status.changed(); }

// A burst of engine news asks for one replan, a moment later.
void EngineHostAdaptor::replan_soon() {
  parts_.planning.schedule_replan(basics_.options.clock.now() + std::chrono::milliseconds(100));
}

void EngineHostAdaptor::note_event(std::string_view kind, lsp::json detail) {
  parts_.journal.add(kind, std::move(detail));
}

void EngineHostAdaptor::sweep_cache_for(std::int64_t file_time) {
  parts_.cache_work.start_task("engine-start", file_time, false);
}

}  // namespace orchestrator
