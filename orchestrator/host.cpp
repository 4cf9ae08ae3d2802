// The workspace as the host of its engines: the event sink, client traffic,
// diagnostics, documents, and URIs mapped between the editor's spelling and
// the canonical files the engines know.
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/workspace_impl.h"
#include "zuvolibs/os/platform.h"

namespace orchestrator {

namespace {

constexpr std::size_t URI_PATHS_BOUND = 4096;

bool windows_host() { return os::host() == os::platform::windows; }

base::PathStyle uri_style() { return windows_host() ? base::PathStyle::windows : base::PathStyle::posix; }

}  // namespace

std::function<void(json)> Workspace::Impl::event_sink(std::string_view engine) {
  // Copies only: the callable may outlive the workspace and runs on any
  // thread.
  return [channel = channel, key = key, source = std::string(engine)](json payload) {
    Event event;
    event.kind = Event::Kind::engine_event;
    event.payload = std::move(payload);
    event.root = key;
    event.source = source;
    event.time = std::chrono::steady_clock::now();
    (void)channel->push(std::move(event));
  };
}

void Workspace::Impl::send_to_client(json const& message) { sink.send(message); }

std::string Workspace::Impl::client_request_id(std::string_view engine, std::int32_t generation,
                                               json const& id) const {
  return make_engine_request_key(key, engine, generation, id);
}

void Workspace::Impl::publish_engine_diagnostics(std::string_view engine, std::string const& uri, json diagnostics,
                                                 std::optional<std::int64_t> version) {
  auto it = engine_diagnostics.find(engine);
  if (it == engine_diagnostics.end()) it = engine_diagnostics.emplace(std::string(engine), std::map<std::string, json>{}).first;
  it->second[uri] = std::move(diagnostics);
  if (core_engine != nullptr && core_engine->id() == engine) {
    core_diagnostics_versions[uri] = version.value_or(-1);
    Startup& startup = reporter.startup();
    if (!startup.first_diagnostics_seconds)
      startup.first_diagnostics_seconds = startup.seconds_since(std::chrono::steady_clock::now());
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
  if (!changed_build_program.empty() && core_engine != nullptr && core_engine->id() == engine && !build_program_check) {
    if (Document const* document = documents_.find(uri);
        document != nullptr && base::same_path(document->path, changed_build_program, fold_case))
      build_program_check = now_();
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
  if (Startup& startup = reporter.startup(); core_engine != nullptr && !startup.engine_seconds)
    startup.engine_seconds = startup.seconds_since(std::chrono::steady_clock::now());
  if (capabilities_sent) return;
  capabilities_sent = true;
  announced_types = legend.token_types.size();
  announced_modifiers = legend.token_modifiers.size();
  if (on_capabilities) on_capabilities(merge_capabilities(capabilities));
}

void Workspace::Impl::status_changed() {
  // Like an answer, a change an engine tells from inside an operation is
  // taken once that operation has returned; several come as one.
  if (status_due_) return;
  status_due_ = true;
  answers_due_.push_back([this] {
    status_due_ = false;
    update_status();
  });
  if (turns_ == 0) settle_answers_();
}

void Workspace::Impl::request_replan() {
  replan_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
}

void Workspace::Impl::semantic_tokens_changed() {
  kept_tokens.unsettle_all();
  if (tokens_refresh_supported && status_allowed) {
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (!tokens_refresh_at || *tokens_refresh_at > at) tokens_refresh_at = at;
  }
}

std::vector<engine::DocumentView> Workspace::Impl::documents() const {
  std::vector<engine::DocumentView> views;
  for (Document const* document : documents_.all()) {
    views.push_back({document->uri, document->path, document->language_id, document->version, document->text});
  }
  return views;
}

bool Workspace::Impl::has_document(std::string_view uri) const { return documents_.find(uri) != nullptr; }

std::string Workspace::Impl::path_of_uri(std::string_view uri) const {
  std::string text(uri);
  if (auto it = uri_paths.find(text); it != uri_paths.end()) return it->second;
  std::string path;
  if (auto plain = base::uri_to_path(uri, uri_style())) path = base::canonical_path(*plain);
  // Emptied whole: the cheapest bound, and the paths are quickly asked again.
  if (uri_paths.size() > URI_PATHS_BOUND) uri_paths.clear();
  uri_paths.emplace(std::move(text), path);
  return path;
}

std::string Workspace::Impl::engine_uri(std::string_view uri) const {
  if (windows_host()) {
    std::string path = path_of_uri(uri);
    if (path.size() >= 2 && path[1] == ':')
      return std::format("file:///{}{}", path.substr(0, 2), base::percent_encode_path(path.substr(2)));
    return std::string(uri);
  }
  auto plain = base::uri_to_path(uri, base::PathStyle::posix);
  if (!plain) return std::string(uri);
  std::string path = path_of_uri(uri);
  if (path.empty() || path == *plain) return std::string(uri);
  return base::path_to_uri(path, base::PathStyle::posix);
}

std::string Workspace::Impl::client_uri(std::string_view uri) const {
  if (documents_.find(uri) != nullptr) return std::string(uri);
  std::string path = path_of_uri(uri);
  if (!path.empty()) {
    if (Document const* document = documents_.find_by_path(path)) return document->uri;
  }
  return std::string(uri);
}

void Workspace::Impl::client_view(json& value) const {
  if (value.is_array()) {
    for (json& element : value) client_view(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto member = value.begin(); member != value.end(); ++member) {
    std::string const& name = member.key();
    json& inner = member.value();
    if ((name == "uri" || name == "targetUri") && inner.is_string()) {
      inner = client_uri(inner.get_ref<std::string const&>());
    } else if (name == "changes" && inner.is_object()) {
      // Two spellings of one file would otherwise collide on one key and one
      // set of edits would be lost: they are joined in the order they came.
      json changes = json::object();
      for (auto entry = inner.begin(); entry != inner.end(); ++entry) {
        json& edits = changes[client_uri(entry.key())];
        if (edits.is_null()) {
          edits = entry.value();
        } else if (edits.is_array() && entry.value().is_array()) {
          edits.insert(edits.end(), entry.value().begin(), entry.value().end());
        } else {
          edits = entry.value();
        }
      }
      inner = std::move(changes);
    } else {
      client_view(inner);
    }
  }
}

void Workspace::Impl::record_event(std::string_view kind, json detail) { journal.add(kind, std::move(detail)); }

}  // namespace orchestrator
