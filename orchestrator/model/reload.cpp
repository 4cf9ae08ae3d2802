// When the model is loaded again, and the evidence for it: the reload
// deadline, the digests of the build inputs, the module structure of changed
// sources, the watchers registered with the editor, the producer's timing
// and identity, and where each adopted model came from.
#include <algorithm>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/uri.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/model/project_model.h"
#include "orchestrator/workspace_impl.h"
#include "project/providers.h"
#include "spec/database.h"

namespace orchestrator {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 10> BUILD_FILES{
    "zuvo.toml", "zuvo.lock",   "CMakeLists.txt",    "CMakePresets.json",     "CMakeUserPresets.json",
    "xmake.lua", "meson.build", "meson_options.txt", "compile_commands.json", "build_database.json"};

// An input larger than this is compared by its stamp alone: the session
// thread reads no more of it.
constexpr std::uint64_t DIGEST_READ_LIMIT = 8ull << 20;
// Changed sources remembered between loads; past this, a change asks for a
// reload on its own and is not remembered.
constexpr std::size_t CHANGED_SOURCES_BOUND = 4096;
constexpr std::uint64_t CAPTURE_BUDGET = 32ull << 20;

std::int32_t next_registration = 0;

json read_json_object(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path), 1 << 20);
  if (!text) return json();
  json value = json::parse(*text, nullptr, false);
  return value.is_object() ? value : json();
}

}  // namespace

void Workspace::Impl::schedule_reload(bool for_structure, std::vector<std::string> const& edited) {
  if (for_structure && load_state.structure_reload_waits(reload_at.has_value())) return;
  SteadyTime now = now_();
  std::int64_t delay = for_structure ? structure_delay_ms(producer_ms) : 1500;
  reload_at = now + std::chrono::milliseconds(delay);
  load_state.reload_for_structure(for_structure);
  if (for_structure) {
    structure_edits.insert(edited.begin(), edited.end());
    defer_reload_while_typing(now);
  } else {
    structure_edits.clear();
    deferred_since.reset();
  }
}

void Workspace::Impl::defer_reload_while_typing(SteadyTime now) {
  if (!reload_at || !load_state.reload_for_structure() || structure_edits.empty()) return;
  std::optional<SteadyTime> latest;
  for (std::string const& edited : structure_edits) {
    auto it = typed_at.find(edited);
    if (it == typed_at.end()) continue;
    SteadyTime quiet = it->second + 2s;
    if (quiet > now && (!latest || quiet > *latest)) latest = quiet;
  }
  if (!latest) return;
  if (!deferred_since) deferred_since = now;
  reload_at = std::max(*reload_at, std::min(*deferred_since + 30s, *latest));
}

std::vector<std::string> Workspace::Impl::described_files() const {
  base::PathStyle style = base::host_path_style();
  std::vector<std::string> files;
  for (std::string_view name : BUILD_FILES) files.push_back(base::join_path(root, name, style));
  if (model != nullptr && model->source != project::SourceKind::inferred) {
    for (std::string const& entry : model->watch) {
      if (!names_one_file(entry)) continue;
      files.push_back(base::is_absolute_path(entry, style) ? base::normalize_path(entry, style)
                                                           : base::join_path(root, entry, style));
    }
  }
  return files;
}

bool Workspace::Impl::input_unchanged(std::string const& path) {
  std::string key_of = base::path_key(path, fold_case);
  auto stamp = base::file_stamp(path);
  if (!stamp) {
    input_digests.erase(key_of);
    input_digest_stamps.erase(key_of);
    return false;
  }
  // The same stamp is the same content; only a moved stamp is read.
  auto seen = input_digest_stamps.find(key_of);
  if (seen != input_digest_stamps.end() && seen->second == *stamp && input_digests.contains(key_of)) return true;
  std::string digest;
  if (stamp->size > DIGEST_READ_LIMIT) {
    digest = std::format("stamp:{}:{}", stamp->size, stamp->modified);
  } else {
    auto text = os::fs::read(os::fs::from_utf8(path), DIGEST_READ_LIMIT);
    if (!text) {
      input_digests.erase(key_of);
      input_digest_stamps.erase(key_of);
      return false;
    }
    digest = base::sha256_hex(*text);
  }
  input_digest_stamps[key_of] = *stamp;
  auto recorded = input_digests.find(key_of);
  if (recorded == input_digests.end()) {
    input_digests.emplace(key_of, std::move(digest));
    return false;
  }
  bool same = recorded->second == digest;
  recorded->second = std::move(digest);
  return same;
}

void Workspace::Impl::remember_described_inputs(bool recheck) {
  for (std::string const& path : described_files()) {
    if (recheck) {
      (void)input_unchanged(path);
    } else if (!input_digests.contains(base::path_key(path, fold_case)) && base::file_stamp(path)) {
      (void)input_unchanged(path);
    }
  }
}

void Workspace::Impl::note_changed_source_(std::string const& path) {
  std::string key_of = base::path_key(path, fold_case);
  if (changed_sources.size() >= CHANGED_SOURCES_BOUND && !changed_sources.contains(key_of)) return;
  changed_sources[key_of] = path;
}

void Workspace::Impl::capture_source_structures() {
  captured_structures.clear();
  captured_stamps.clear();
  load_producer_identity = producer_file_identity();
  std::uint64_t budget = CAPTURE_BUDGET;
  for (auto const& [key_of, path] : changed_sources) {
    if (budget == 0) break;
    auto first = base::file_stamp(path);
    if (!first || first->size > budget) continue;
    auto text = os::fs::read(os::fs::from_utf8(path), budget);
    if (!text) break;
    auto second = base::file_stamp(path);
    if (second && *first == *second) {
      project::ScanResult scan = project::scan_source(*text, true);
      if (auto described = described_source_structure(*text, scan)) {
        captured_structures[key_of] = std::move(*described);
        captured_stamps[key_of] = *first;
      }
    }
    budget -= std::min<std::uint64_t>(budget, text->size());
  }
}

void Workspace::Impl::confirm_source_structures(project::ProjectModel const& m) {
  if (m.source == project::SourceKind::inferred || !m.issues.empty() || load_state.reload_after_load() ||
      producer_file_identity() != load_producer_identity)
    return;
  if (!m.producer.empty() && !producer_path.empty() && !base::same_path(m.producer, producer_path, fold_case)) return;
  std::set<std::string, std::less<>> sources;
  for (spec::Set const& set : m.database.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units)
      sources.insert(base::path_key(spec::absolute_source(unit), fold_case));
  }
  confirmed_structures.clear();
  for (auto const& [key_of, text] : captured_structures) {
    auto changed = changed_sources.find(key_of);
    auto stamp = captured_stamps.find(key_of);
    if (!sources.contains(key_of) || changed == changed_sources.end() || stamp == captured_stamps.end()) continue;
    auto now_stamp = base::file_stamp(changed->second);
    if (!now_stamp || !(*now_stamp == stamp->second)) continue;
    if (!matches_watch_entries(m.watch, root, changed->second)) continue;
    confirmed_structures[key_of] = text;
  }
  confirmed_generation = load_generation;
  confirmed_producer_identity = load_producer_identity;
}

bool Workspace::Impl::model_structure_differs(std::string_view path, project::ScanResult const& scan) const {
  if (model == nullptr) return true;
  std::string key_of = base::path_key(path, fold_case);
  spec::TranslationUnit const* found = nullptr;
  for (spec::Set const& set : model->database.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units) {
      if (base::path_key(spec::absolute_source(unit), fold_case) == key_of) {
        found = &unit;
        break;
      }
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) return true;
  if (found->provides.empty() && found->required_modules.empty()) {
    auto planned_entry = planned_structures.find(key_of);
    return planned_entry == planned_structures.end() || planned_entry->second != structure_of(scan);
  }
  std::string provided = found->provides.empty() ? std::string() : found->provides.front().first;
  std::vector<std::string> unit_required = found->required_modules;
  std::vector<std::string> scan_required = project::required_names(scan);
  if (scan.declaration) {
    std::string own = scan.declaration->name;
    std::erase(unit_required, own);
    std::erase(scan_required, own);
  }
  for (auto* list : {&unit_required, &scan_required}) {
    std::ranges::sort(*list);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return provided != project::provided_name(scan) || unit_required != scan_required;
}

bool Workspace::Impl::saved_structure_is_planned(std::string_view path) const {
  if (model == nullptr || !planned_once || plan.unresolved_saved_import) return false;
  std::string key_of = base::path_key(path, fold_case);
  auto planned_entry = planned_structures.find(key_of);
  project::ScanResult const* indexed = module_index.scan_of(path);
  if (planned_entry == planned_structures.end() || indexed == nullptr) return false;
  if (structure_of(*indexed) != planned_entry->second) return false;
  auto text = os::fs::read(os::fs::from_utf8(path), 64ull << 20);
  if (!text) return false;
  project::ScanResult disk = project::scan_source(*text, false);
  if (structure_of(disk) != planned_entry->second) return false;
  std::vector<std::string> required = project::required_names(disk);
  for (normalize::EngineEntry const& entry : plan.entries) {
    if (base::path_key(entry.file, fold_case) != key_of) continue;
    for (std::string const& name : required) {
      if (std::ranges::find(entry.required_modules, name) == entry.required_modules.end()) return false;
    }
    return true;
  }
  return false;
}

void Workspace::Impl::register_model_watch() {
  if (!client_watches_files || !status_allowed || model == nullptr) return;
  if (watch_registration != 0) {
    sink.send(lsp::make_request(
        std::format("w:{}:u{}", key, watch_registration), "client/unregisterCapability",
        json{{"unregisterations",
              json::array({json{{"id", std::format("marnel-model-watch:{}:{}", key, watch_registration)},
                                {"method", "workspace/didChangeWatchedFiles"}}})}}));
    watch_registration = 0;
  }
  if (model->watch.empty() || model->source == project::SourceKind::inferred) return;
  json const* support =
      lsp::find_path(client_params, {"capabilities", "workspace", "didChangeWatchedFiles", "relativePatternSupport"});
  bool relative = support != nullptr && support->is_boolean() && support->get<bool>();
  base::PathStyle style = base::host_path_style();
  json watchers = json::array();
  for (std::string const& entry : model->watch) {
    bool absolute = base::is_absolute_path(entry, style);
    if (relative) {
      std::string base_dir = absolute ? base::parent_path(entry, style) : root;
      std::string pattern = absolute ? std::string(base::file_name(entry)) : entry;
      watchers.push_back(
          json{{"globPattern", {{"baseUri", base::path_to_uri(base_dir, style)}, {"pattern", pattern}}}});
    } else {
      watchers.push_back(
          json{{"globPattern", absolute ? base::normalize_path(entry, style) : base::join_path(root, entry, style)}});
    }
  }
  watch_registration = ++next_registration;
  sink.send(lsp::make_request(
      std::format("w:{}:r{}", key, watch_registration), "client/registerCapability",
      json{{"registrations", json::array({json{{"id", std::format("marnel-model-watch:{}:{}", key, watch_registration)},
                                               {"method", "workspace/didChangeWatchedFiles"},
                                               {"registerOptions", {{"watchers", std::move(watchers)}}}}})}}));
}

std::string Workspace::Impl::producer_file_identity() const {
  if (producer_path.empty()) return {};
  std::string identity = base::canonical_path(producer_path);
  if (auto stamp = base::file_stamp(producer_path)) {
    identity += std::format("\n{}:{}", stamp->size, stamp->modified);
  } else {
    identity += "\nabsent";
  }
  if (auto id = os::fs::identity_of(os::fs::from_utf8(producer_path)))
    identity += std::format("\n{}:{}", id->volume, id->file_id);
  return identity;
}

std::int64_t Workspace::Impl::read_producer_timing(project::SourceKind kind) const {
  base::PathStyle style = base::host_path_style();
  std::vector<std::string> directories{cache_directory()};
  if (cache_folder.shared()) directories.push_back(cache_folder.workspace_folder());
  for (std::string const& directory : directories) {
    json timing = read_json_object(base::join_path(directory, "producer-timing.json", style));
    if (!timing.is_object()) continue;
    auto it = timing.find(std::string(project::to_string(kind)));
    if (it != timing.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  }
  return 0;
}

void Workspace::Impl::write_producer_timing(project::SourceKind kind, std::int64_t ms) const {
  if (kind == project::SourceKind::inferred) return;
  std::string path = base::join_path(cache_directory(), "producer-timing.json", base::host_path_style());
  json timing = read_json_object(path);
  if (!timing.is_object()) timing = json::object();
  timing[std::string(project::to_string(kind))] = ms;
  // Only a pace for later reloads: one lost to a power loss is measured again.
  (void)os::fs::write_atomic(os::fs::from_utf8(path), lsp::dump(timing), os::fs::durability::unflushed);
}

void Workspace::Impl::note_model_source(std::string origin) {
  if (load_state.note_startup_model()) {
    Startup& startup = reporter.startup();
    if (!startup.model_seconds) startup.model_seconds = startup.seconds_since(now_());
    startup.origin = origin;
  }
  model_origin = std::move(origin);
  if (first_origin.empty()) first_origin = model_origin;
  pending_cached.reset();
  journal.add("model-source", json{{"origin", model_origin},
                                   {"source", model != nullptr ? std::string(project::to_string(model->source)) : ""},
                                   {"level", model != nullptr ? model->level : 0},
                                   {"stale", !stale_reason.empty()},
                                   {"needsDownload", needs_download}});
}

void Workspace::Impl::remove_producer_states() {
  // Only below an instance folder that is really one: a relative or empty
  // folder would name the server's working directory.
  base::PathStyle style = base::host_path_style();
  if (cache_directory().empty() || !base::is_absolute_path(cache_directory(), style)) {
    base::log::warning("not removing the providers' private state of {}: its folder {} is not absolute", root,
                       cache_directory());
    return;
  }
  auto entries = os::fs::list(os::fs::from_utf8(cache_directory()));
  if (!entries) return;
  for (project::BuildSystemProvider const* provider : project::registered_providers()) {
    std::string id(provider->id());
    for (os::fs::entry const& entry : *entries) {
      // A link is never followed out of the folder.
      if (entry.name != id || entry.type != os::fs::kind::directory) continue;
      std::string directory = base::join_path(cache_directory(), id, style);
      (void)os::fs::remove_tree(os::fs::from_utf8(directory));
      base::log::info("removed {}'s private state for {} ({})", id, root, directory);
    }
  }
}

}  // namespace orchestrator
