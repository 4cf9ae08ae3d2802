#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

// clangd keeps the AST of a file that imports a module whose unit was
// deleted, and answers from it (a hover still names the unit): the open
// importers of every deleted module unit are built anew.
void ClangdEngine::rebuild_importers_of_deleted_(json const& message) {
  json const* changes = lsp::find_path(message, {"params", "changes"});
  if (changes == nullptr || !changes->is_array()) return;
  std::set<std::string> modules;
  for (json const& change : *changes) {
    if (!change.is_object() || lsp::int_at(change, "type") != 3) continue;
    std::string const path = host_->path_of_uri(lsp::string_at(change, "uri").value_or(""));
    if (path.empty()) continue;
    if (std::string const* module = state_.planned_units.module_of(key_of(path)))
      modules.insert(module->substr(0, module->find(':')));
    for (auto const& [module, unit] : state_.plan_tables.module_sources)
      if (!unit.empty() && key_of(unit) == key_of(path)) modules.insert(module.substr(0, module.find(':')));
  }
  if (modules.empty()) return;
  for (DocumentView const& doc : host_->documents()) {
    Document const* record = state_.documents.find(doc.uri);
    if (record == nullptr || !record->open()) continue;
    std::int64_t const version = *record->open_version;
    project::ScanResult const scan = scan_with_command(doc.text, key_of(doc.path));
    bool const imports = std::ranges::any_of(project::required_names(scan), [&](std::string const& name) {
      return modules.contains(name.substr(0, name.find(':')));
    });
    if (!imports) continue;
    json params = {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}, {"version", version}}},
                   {"contentChanges", json::array()},
                   {"wantDiagnostics", true},
                   {"forceRebuild", true}};
    if (!send(lsp::make_notification("textDocument/didChange", std::move(params)))) return;
    base::log::info("asking clangd to build {} again ({}): a module unit it imports was deleted", doc.path,
                    host_->root_directory());
    host_->record_event("importer-rebuild", {{"file", doc.path}});
  }
}

// Opens a file the editor has not opened in clangd, as a background unit.
bool ClangdEngine::open_in_background(std::string const& path, std::string const& module, SteadyTime now,
                                      bool for_index) {
  if (!state_.lifecycle.ready() || path.empty()) return false;
  std::string const key = key_of(path);
  if (background_units_.contains(key) || excluded(path) || quarantine_.contains(key) || !database_.has(key))
    return false;
  if (crash_ledger_.holds(key)) return false;
  // clangd reads a new database entry a moment after it is written.
  if (database_.settling(key, now)) return false;
  if (index_.kept_closed(key, base::file_stamp(path))) return false;
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return false;
  if (background_units_.size() >= MAX_BACKGROUND_UNITS) {
    std::optional<std::string> const room =
        unit_to_make_room(background_units_.units(), [this](std::string const& k) { return definitions_.waits_on(k); });
    if (!room) return false;
    close_background(*room);
  }
  std::string const uri = base::path_to_uri(path, base::host_path_style());
  std::optional<std::string> const sent = document_sync_.open_unheld(uri, *text, now);
  if (!sent) return false;
  BackgroundUnit& unit = background_units_.opened(key);
  unit.name = path;
  unit.uri = uri;
  unit.opened_at = now;
  unit.used_at = now;
  unit.for_index = for_index;
  unit.text_hash = text_hash(*sent);
  if (for_index)
    base::log::debug("opening {} in clangd to index its definitions (module {}, {})", path, module,
                     host_->root_directory());
  else if (module.empty())
    base::log::info("opening {} in clangd ahead of the editor: it was among the last files in use ({})", path,
                    host_->root_directory());
  else
    base::log::info("opening {} in clangd to find definitions in module {} ({})", path, module,
                    host_->root_directory());
  return true;
}

void ClangdEngine::close_background(std::string const& key) {
  BackgroundUnit const* unit = background_units_.find(key);
  if (unit == nullptr) return;
  std::string const uri = unit->uri;
  (void)send(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(uri)}}}}));
  if (Document* doc = state_.documents.find(uri)) {
    doc->insertions.reset();
    state_.documents.prune(uri);
  }
  (void)background_units_.closed(key);
}

// Diagnostics of a file clangd holds without the editor: the unit is
// built, and they are not the editor's. Also the empty diagnostics clangd
// publishes for a unit just closed. True when they were taken here.
bool ClangdEngine::background_diagnostics(std::string const& uri, json const& params) {
  std::string const path = host_->path_of_uri(uri);
  if (path.empty()) return false;
  std::string const key = key_of(path);
  json const* given = lsp::find(params, "diagnostics");
  json const diagnostics = given != nullptr && given->is_array() ? *given : json::array();
  if (BackgroundUnit* found = background_units_.find(key); found != nullptr && !host_->has_document(uri)) {
    BackgroundUnit& unit = *found;
    SteadyTime const now = now_();
    if (unit.ahead_of_editor) unit.diagnostics = diagnostics;
    if (background_units_.built(key, now)) {
      auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - unit.opened_at).count();
      std::string const root = host_->root_directory();
      if (unit.for_index)
        base::log::debug("{} built in clangd in {} ms for its index ({})", unit.name, ms, root);
      else if (unit.ahead_of_editor)
        base::log::info("{} built in clangd in {} ms ahead of the editor ({})", unit.name, ms, root);
      else
        base::log::info("{} built in clangd in {} ms to find definitions ({})", unit.name, ms, root);
      if (unit.for_index) host_->record_event("implementation-indexed", {{"file", unit.name}});
    }
    bool const for_index = unit.for_index;
    index_.built(key, unit, diagnostics);
    // A unit built in the foreground keeps its symbols in clangd's index
    // once it is closed.
    if (for_index && !definitions_.waits_on(key)) close_background(key);
    index_.pump(now);
    return true;
  }
  if (!lsp::int_at(params, "version") && (given == nullptr || given->empty()) && background_units_.close_answered(key))
    return true;
  return false;
}

// A unit that does not build in two minutes is closed and not opened
// again until it changes; a built one is closed ten minutes after its use.
void ClangdEngine::background_units_step_(SteadyTime now) {
  if (!state_.lifecycle.ready() || background_units_.empty()) return;
  UnitWatch const watch = watch_background_units(background_units_.units(), now,
                                                 [this](std::string const& k) { return definitions_.waits_on(k); });
  auto recent = [&](std::optional<SteadyTime> const& at) { return at && now - *at < std::chrono::seconds(60); };
  bool const progress =
      recent(preparation_.progress_at()) || recent(watch_.last_heard()) || recent(background_units_.last_build_at());
  for (std::string const& key : watch.stuck) {
    BackgroundUnit const& unit = *background_units_.find(key);
    base::log::warning(
        "{} did not build in clangd in {} minutes; it is not opened without the editor again until "
        "it changes ({}); clangd was {}",
        unit.name, 2, host_->root_directory(), unit.state.empty() ? "in an unknown state" : unit.state);
    host_->record_event("background-unit-stuck", {{"file", unit.name}, {"clangdState", unit.state}});
    index_.keep_closed(key, base::file_stamp(unit.name));
    // Busy elsewhere, or idle on the unit: clangd is not stuck.
    if (progress)
      host_->record_event("background-unit-slow", {{"file", unit.name}});
    else if (unit.state.empty() || engine_working(unit.state))
      child_.schedule_restart(std::format("clangd kept working on {}", base::file_name(unit.name)));
  }
  for (std::string const& key : watch.close) close_background(key);
  if (watch.index_unit_stuck && !restarts_.at()) index_.pump(now);
}

}  // namespace engine::clangd
