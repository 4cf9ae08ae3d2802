// The workspace as the host of its engines: the event sink, client traffic,
// diagnostics, documents, and URIs mapped between the editor's spelling and
// the canonical files the engines know (documents/uris.h).

#include "base/path.h"
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

std::function<void(json)> Workspace::Impl::event_sink(std::string_view engine) {
  // Copies only: the callable may outlive the workspace and runs on any
  // thread.
  return [channel = channel, key = key, source = std::string(engine), clock = options.clock](json payload) {
    Event event;
    event.kind = Event::Kind::engine_event;
    event.payload = std::move(payload);
    event.root = key;
    event.source = source;
    event.time = clock.now();
    (void)channel->push(std::move(event));
  };
}

void Workspace::Impl::send_to_client(json const& message) { sink.send(message); }

std::string Workspace::Impl::client_request_id(std::string_view engine, std::int32_t generation, json const& id) const {
  return make_engine_request_key(key, engine, generation, id);
}

void Workspace::Impl::publish_engine_diagnostics(std::string_view engine, std::string const& uri, json diagnostics,
                                                 std::optional<std::int64_t> version) {
  auto it = engine_diagnostics.find(engine);
  if (it == engine_diagnostics.end())
    it = engine_diagnostics.emplace(std::string(engine), std::map<std::string, json>{}).first;
  it->second[uri] = std::move(diagnostics);
  if (core_engine != nullptr && core_engine->id() == engine) {
    core_diagnostics_versions[uri] = version.value_or(-1);
    Startup& startup = workspace_status.startup();
    if (!startup.first_diagnostics_seconds) startup.first_diagnostics_seconds = startup.seconds_since(now_());
  }
  publish_diagnostics(uri, true);
  // What an engine says of a file the editor does not have open is never
  // shown (the editor gets its review findings or nothing), so it is not
  // kept either: the maps hold the open documents only.
  if (documents_.find(uri) == nullptr) {
    if (auto kept = engine_diagnostics.find(engine); kept != engine_diagnostics.end()) kept->second.erase(uri);
    core_diagnostics_versions.erase(uri);
    return;
  }
  // The build program's held change is looked at again once the core engine
  // has spoken about it.
  if (core_engine != nullptr && core_engine->id() == engine) {
    if (Document const* document = documents_.find(uri)) model_road.core_engine_spoke_about(document->path);
  }
}

void Workspace::Impl::forget_engine_diagnostics(std::string_view engine) {
  auto it = engine_diagnostics.find(engine);
  if (it != engine_diagnostics.end()) engine_diagnostics.erase(it);
  if (core_engine != nullptr && core_engine->id() == engine) core_diagnostics_versions.clear();
}

void Workspace::Impl::engine_settled(std::string_view engine, json const& capabilities) {
  bool core = core_engine == nullptr || core_engine->id() == engine;
  if (!core) return;
  engine_capabilities = capabilities;
  legend = tokens::build_legend(capabilities);
  kept_tokens.unsettle_all();
  if (Startup& startup = workspace_status.startup(); core_engine != nullptr && !startup.engine_seconds)
    startup.engine_seconds = startup.seconds_since(now_());
  if (capabilities_sent) return;
  capabilities_sent = true;
  announced_types = legend.token_types.size();
  announced_modifiers = legend.token_modifiers.size();
  if (on_capabilities) on_capabilities(merge_capabilities(capabilities));
}

void Workspace::Impl::status_changed() { workspace_status.changed(); }

void Workspace::Impl::request_replan() { planning.schedule_replan(now_() + std::chrono::milliseconds(100)); }

void Workspace::Impl::semantic_tokens_changed() {
  kept_tokens.unsettle_all();
  if (tokens_refresh_supported && workspace_status.allowed())
    token_requests.refresh_by(now_() + std::chrono::milliseconds(500));
}

engine::DocumentView Workspace::Impl::view_of(Document const& document) {
  return {document.uri, document.path, document.language_id, document.version, document.text, false, std::nullopt};
}

std::vector<engine::DocumentView> Workspace::Impl::documents() const {
  std::vector<engine::DocumentView> views;
  for (Document const* document : documents_.all()) views.push_back(view_of(*document));
  return views;
}

std::optional<engine::DocumentView> Workspace::Impl::document(std::string_view uri) const {
  Document const* document = documents_.find(uri);
  if (document == nullptr) return std::nullopt;
  return view_of(*document);
}

// From the record of where the open documents lie, kept as they open and
// close, so a lookup by file costs what it finds.
std::vector<engine::DocumentView> Workspace::Impl::documents_at(std::string_view file_key) const {
  std::vector<engine::DocumentView> views;
  auto const* shown = open_paths.uris_of_key(file_key);
  if (shown == nullptr) return views;
  for (std::string const& uri : *shown)
    if (Document const* open = documents_.find(uri)) views.push_back(view_of(*open));
  return views;
}

bool Workspace::Impl::has_document(std::string_view uri) const { return documents_.find(uri) != nullptr; }

std::string Workspace::Impl::path_of_uri(std::string_view uri) const { return uris.path_of(uri); }

std::string Workspace::Impl::engine_uri(std::string_view uri) const { return uris.engine_uri(uri); }

std::string Workspace::Impl::client_uri(std::string_view uri) const { return uris.client_uri(uri, documents_); }

bool Workspace::Impl::client_view(json& value) const { return uris.client_view(value, documents_); }

void Workspace::Impl::record_event(std::string_view kind, json detail) { journal.add(kind, std::move(detail)); }

void Workspace::Impl::cache_sweep_due(std::int64_t file_time) {
  cache_work.start_task("engine-start", file_time, false);
}

}  // namespace orchestrator
