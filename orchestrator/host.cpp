// The workspace as the host of its engines: the event sink, client traffic,
// diagnostics, documents, and URIs mapped between the editor's spelling and
// the canonical files the engines know (documents/uris.h).
#include "orchestrator/host.h"

#include "base/path.h"
#include "orchestrator/workspaceimpl.h"

namespace orchestrator {

std::string const& EngineHost::root_directory() const { return ws_.root; }

std::string const& EngineHost::cache_directory() const { return ws_.cache_folder.cache_directory(); }

std::string const& EngineHost::shared_directory() const { return ws_.cache_folder.shared_directory(); }

json const& EngineHost::client_initialize_params() const { return ws_.client_params; }

engine::EventSink EngineHost::event_sink(std::string_view engine) {
  // Copies only: the callable may outlive the workspace and runs on any
  // thread.
  return [channel = ws_.channel, key = ws_.key, source = std::string(engine),
          clock = ws_.options.clock](std::unique_ptr<engine::EngineEvent> posted) {
    Event event;
    event.kind = Event::Kind::engine_event;
    event.engine_event = std::move(posted);
    event.root = key;
    event.source = source;
    event.time = clock.now();
    (void)channel->push(std::move(event));
  };
}

void EngineHost::send_to_client(json const& message) { ws_.sink.send(message); }

std::string EngineHost::client_request_id(std::string_view engine, std::int32_t generation, json const& id) const {
  return make_engine_request_key(ws_.key, engine, generation, id);
}

void EngineHost::publish_engine_diagnostics(std::string_view engine, std::string const& uri, json diagnostics,
                                            std::optional<std::int64_t> version) {
  auto it = ws_.engine_diagnostics.find(engine);
  if (it == ws_.engine_diagnostics.end())
    it = ws_.engine_diagnostics.emplace(std::string(engine), std::map<std::string, json>{}).first;
  it->second[uri] = std::move(diagnostics);
  if (ws_.core_engine != nullptr && ws_.core_engine->id() == engine) {
    ws_.core_diagnostics_versions[uri] = version.value_or(-1);
    Startup& startup = ws_.workspace_status.startup();
    if (!startup.first_diagnostics_seconds) startup.first_diagnostics_seconds = startup.seconds_since(ws_.steady_now());
  }
  ws_.publish_diagnostics(uri, true);
  // What an engine says of a file the editor does not have open is never
  // shown (the editor gets its review findings or nothing), so it is not
  // kept either: the maps hold the open documents only.
  if (ws_.documents.find(uri) == nullptr) {
    if (auto kept = ws_.engine_diagnostics.find(engine); kept != ws_.engine_diagnostics.end()) kept->second.erase(uri);
    ws_.core_diagnostics_versions.erase(uri);
    return;
  }
  // The build program's held change is looked at again once the core engine
  // has spoken about it.
  if (ws_.core_engine != nullptr && ws_.core_engine->id() == engine) {
    if (Document const* document = ws_.documents.find(uri)) ws_.model_road.core_engine_spoke_about(document->path);
  }
}

void EngineHost::forget_engine_diagnostics(std::string_view engine) {
  auto it = ws_.engine_diagnostics.find(engine);
  if (it != ws_.engine_diagnostics.end()) ws_.engine_diagnostics.erase(it);
  if (ws_.core_engine != nullptr && ws_.core_engine->id() == engine) ws_.core_diagnostics_versions.clear();
}

void EngineHost::engine_settled(std::string_view engine, json const& capabilities) {
  bool core = ws_.core_engine == nullptr || ws_.core_engine->id() == engine;
  if (!core) return;
  ws_.engine_capabilities = capabilities;
  ws_.legend = tokens::build_legend(capabilities);
  ws_.kept_tokens.unsettle_all();
  if (Startup& startup = ws_.workspace_status.startup(); ws_.core_engine != nullptr && !startup.engine_seconds)
    startup.engine_seconds = startup.seconds_since(ws_.steady_now());
  if (ws_.capabilities_sent) return;
  ws_.capabilities_sent = true;
  ws_.announced_types = ws_.legend.token_types.size();
  ws_.announced_modifiers = ws_.legend.token_modifiers.size();
  if (ws_.on_capabilities) ws_.on_capabilities(merge_capabilities(capabilities));
}

void EngineHost::status_changed() { ws_.workspace_status.changed(); }

void EngineHost::request_replan() { ws_.planning.schedule_replan(ws_.steady_now() + std::chrono::milliseconds(100)); }

void EngineHost::semantic_tokens_changed() {
  ws_.kept_tokens.unsettle_all();
  if (ws_.tokens_refresh_supported && ws_.workspace_status.allowed())
    ws_.token_requests.refresh_by(ws_.steady_now() + std::chrono::milliseconds(500));
}

engine::DocumentView EngineHost::view_of(Document const& document) {
  return {document.uri, document.path, document.language_id, document.version, document.text, false, std::nullopt};
}

std::vector<engine::DocumentView> EngineHost::documents() const {
  std::vector<engine::DocumentView> views;
  for (Document const* document : ws_.documents.all()) views.push_back(view_of(*document));
  return views;
}

std::optional<engine::DocumentView> EngineHost::document(std::string_view uri) const {
  Document const* document = ws_.documents.find(uri);
  if (document == nullptr) return std::nullopt;
  return view_of(*document);
}

// From the record of where the open documents lie, kept as they open and
// close, so a lookup by file costs what it finds.
std::vector<engine::DocumentView> EngineHost::documents_at(std::string_view file_key) const {
  std::vector<engine::DocumentView> views;
  auto const* shown = ws_.open_paths.uris_of_key(file_key);
  if (shown == nullptr) return views;
  for (std::string const& uri : *shown)
    if (Document const* open = ws_.documents.find(uri)) views.push_back(view_of(*open));
  return views;
}

bool EngineHost::has_document(std::string_view uri) const { return ws_.documents.find(uri) != nullptr; }

std::string EngineHost::path_of_uri(std::string_view uri) const { return ws_.uris.path_of(uri); }

std::string EngineHost::engine_uri(std::string_view uri) const { return ws_.uris.engine_uri(uri); }

std::string EngineHost::client_uri(std::string_view uri) const { return ws_.uris.client_uri(uri, ws_.documents); }

bool EngineHost::client_view(json& value) const { return ws_.uris.client_view(value, ws_.documents); }

void EngineHost::record_event(std::string_view kind, json detail) { ws_.journal.add(kind, std::move(detail)); }

void EngineHost::cache_sweep_due(std::int64_t file_time) {
  ws_.cache_work.start_task("engine-start", file_time, false);
}

}  // namespace orchestrator
