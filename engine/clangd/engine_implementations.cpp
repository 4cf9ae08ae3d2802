#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// ---- Implementation units for clangd's index ----
// The plan names each unit's module and what it imports: the units to
// open for the index and the disk hazards' tables come from it, and a
// scan of the database's files is no longer needed.
void ClangdEngine::units_from_plan_(normalize::EnginePlan const& plan, SteadyTime now) {
  implementation_queue_.sweep_again();
  unit_scans_.clear();
  planned_units_.take(plan, key_of, now);
  // Without implementation units there is nothing to queue for any
  // document, and thousands may be open.
  if (!planned_units_.implementation_units().empty())
    for (DocumentView const& view : host_->documents()) queue_implementations_of_(view.path);
  pump_implementations_(now);
  warm_now_(now);  // warm files the last database lacked may be in this one
}

// The module structure of every file of the engine database, read on a
// thread of its own: which files implement which module.
void ClangdEngine::scan_database_units_() {
  if (!options_.prime_implementations || !traits_.foreground_implementations || database_paths_.empty()) return;
  auto scan = std::make_shared<UnitScan>();
  scan->paths = database_paths_;
  scan->macros = database_macros_;
  // Scans run one after another, so each "units-scanned" is the front one's.
  auto failure = unit_scanner_.post([scan, sink = event_sink_](std::stop_token stop) {
    for (std::size_t i = 0; i < scan->paths.size(); ++i) {
      if (stop.stop_requested()) return;
      auto text = os::fs::read(os::fs::from_utf8(scan->paths[i]));
      project::MacroEnvironment const* macros = i < scan->macros.size() ? &scan->macros[i] : nullptr;
      scan->scans.push_back(text ? project::scan_source(*text, false, macros) : project::ScanResult{});
    }
    sink({{"kind", "units-scanned"}});
  });
  if (failure) {
    base::log::warning("the module units of {} are not scanned: {}", host_->root_directory(), *failure);
    return;
  }
  unit_scans_.push_back(scan);
}

void ClangdEngine::take_unit_scan_() {
  if (unit_scans_.empty()) return;
  std::shared_ptr<UnitScan> scan = std::move(unit_scans_.front());
  unit_scans_.pop_front();
  if (!planned_units_.take_scan(scan->paths, scan->scans, std::move(scan->macros), key_of)) return;
  implementation_queue_.sweep_again();
  host_->record_event("database-units-read",
                      {{"files", scan->paths.size()}, {"modules", planned_units_.implementation_units().size()}});
  for (DocumentView const& view : host_->documents()) queue_implementations_of_(view.path);
  pump_implementations_(now_());
}

// The units that hold the definitions of what an opened file uses go
// first: those of its own module, then of the modules it imports.
void ClangdEngine::queue_implementations_of_(std::string_view path) {
  if (path.empty() || !options_.prime_implementations || !traits_.foreground_implementations) return;
  std::string const key = key_of(path);
  std::vector<std::string> modules;
  auto add = [&](std::string name) {
    name = name.substr(0, name.find(':'));
    if (!name.empty() && std::ranges::find(modules, name) == modules.end()) modules.push_back(std::move(name));
  };
  if (std::string const* own = planned_units_.module_of(key)) add(*own);
  if (std::vector<std::string> const* imports = planned_units_.imports_of(key))
    for (std::string const& name : *imports)
      if (!name.starts_with(':')) add(name);
  std::size_t count = 0;
  for (std::string const& module : modules) {
    auto units = planned_units_.implementation_units().find(module);
    if (units == planned_units_.implementation_units().end()) continue;
    for (std::string const& unit : units->second) {
      if (count > 15) return;
      if (base::same_path(unit, path, folds())) continue;
      if (queue_implementation_(unit, module, true)) ++count;
    }
  }
}

bool ClangdEngine::queue_implementation_(std::string const& path, std::string const& module, bool front) {
  if (!options_.prime_implementations || !traits_.foreground_implementations) return false;
  std::string const key = key_of(path);
  if (implementation_queue_.is_queued(key) || !database_.has(key)) return false;
  if (implementation_queue_.built_at(key, base::file_stamp(path))) return false;
  if (editor_has_path_(key)) return false;
  return implementation_queue_.enqueue(key, {path, module}, front);
}

bool ClangdEngine::editor_has_path_(std::string const& key) const { return !host_->documents_at(key).empty(); }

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
    if (std::string const* module = planned_units_.module_of(key_of(path)))
      modules.insert(module->substr(0, module->find(':')));
    for (auto const& [module, unit] : plan_tables_.module_sources)
      if (!unit.empty() && key_of(unit) == key_of(path)) modules.insert(module.substr(0, module.find(':')));
  }
  if (modules.empty()) return;
  for (DocumentView const& doc : host_->documents()) {
    Document const* record = documents_.find(doc.uri);
    if (record == nullptr || !record->open()) continue;
    std::int64_t const version = *record->open_version;
    project::ScanResult const scan = scan_with_command_(doc.text, key_of(doc.path));
    bool const imports = std::ranges::any_of(project::required_names(scan), [&](std::string const& name) {
      return modules.contains(name.substr(0, name.find(':')));
    });
    if (!imports) continue;
    json params = {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}, {"version", version}}},
                   {"contentChanges", json::array()},
                   {"wantDiagnostics", true},
                   {"forceRebuild", true}};
    if (!send_(lsp::make_notification("textDocument/didChange", std::move(params)))) return;
    base::log::info("asking clangd to build {} again ({}): a module unit it imports was deleted", doc.path,
                    host_->root_directory());
    host_->record_event("importer-rebuild", {{"file", doc.path}});
  }
}

// A unit that changed on disk is built for the index again; many changes
// at once (a checkout) go behind what the editor's files need.
void ClangdEngine::requeue_changed_units_(json const& message) {
  json const* changes = lsp::find_path(message, {"params", "changes"});
  if (changes == nullptr || !changes->is_array()) return;
  bool const front = changes->size() < 21;
  for (json const& change : *changes) {
    if (!change.is_object() || lsp::int_at(change, "type") == 3) continue;
    std::string const path = host_->path_of_uri(lsp::string_at(change, "uri").value_or(""));
    if (path.empty()) continue;
    std::string const key = key_of(path);
    std::string const* module = planned_units_.module_of(key);
    if (module == nullptr || planned_units_.is_interface(key)) continue;
    implementation_queue_.forget_built(key);
    (void)queue_implementation_(path, *module, front);
  }
}

// One unit at a time, and none while the editor is busy: clangd's
// workers are the editor's first.
void ClangdEngine::pump_implementations_(SteadyTime now) {
  if (!options_.prime_implementations || !traits_.foreground_implementations || !lifecycle_.initialized() ||
      !lifecycle_.ready())
    return;
  if (preparation_.primer().busy()) return;
  auto const quiet = std::chrono::milliseconds(options_.implementation_quiet_ms);
  if (!implementation_queue_.empty() && last_activity_at_ && now < *last_activity_at_ + quiet) return;
  if (background_units_.index_unit_building()) return;
  while (std::optional<QueuedUnit> next = implementation_queue_.pop()) {
    auto const& [path, module] = *next;
    std::string const key = key_of(path);
    if (background_units_.contains(key) || editor_has_path_(key)) continue;
    if (open_in_background_(path, module, now, true)) break;
  }
  // What the editor's files use came first; the rest follows once clangd
  // is quiet. A plan without implementation units arms nothing.
  if (implementation_queue_.empty() && !implementation_queue_.swept() && !implementation_queue_.sweep_at() &&
      !planned_units_.implementation_units().empty())
    implementation_queue_.schedule_sweep(now + std::chrono::milliseconds(options_.implementation_retry_ms));
}

// The sweep over every implementation unit of the plan, once per clangd,
// when clangd has nothing else to do; the units queued before it go first.
void ClangdEngine::implementations_step_(SteadyTime now) {
  if (implementation_queue_.take_sweep(now)) {
    if (!options_.prime_implementations || !traits_.foreground_implementations || implementation_queue_.swept()) return;
    if (!lifecycle_.ready() || road_.any_sent() || !definitions_.empty() || documents_.any_awaiting() ||
        preparation_.primer().busy()) {
      implementation_queue_.schedule_sweep(now + std::chrono::milliseconds(options_.implementation_retry_ms));
      return;
    }
    implementation_queue_.mark_swept();
    for (auto const& [module, units] : planned_units_.implementation_units())
      for (std::string const& unit : units) (void)queue_implementation_(unit, module, false);
    if (!implementation_queue_.empty())
      base::log::info("building {} implementation units for clangd's index ({})", implementation_queue_.size(),
                      host_->root_directory());
    pump_implementations_(now);
    return;
  }
  if (!implementation_queue_.empty() && !preparation_.primer().busy()) pump_implementations_(now);
}

// Opens a file the editor has not opened in clangd, as a background unit.
bool ClangdEngine::open_in_background_(std::string const& path, std::string const& module, SteadyTime now,
                                       bool for_index) {
  if (!lifecycle_.ready() || path.empty()) return false;
  std::string const key = key_of(path);
  if (background_units_.contains(key) || excluded_path_(path) || quarantine_.contains(key) || !database_.has(key))
    return false;
  if ((ledger_read_ || is_regular_file(ledger_path_())) && ledger_verdict_(key) == CrashLedger::Verdict::hold)
    return false;
  // clangd reads a new database entry a moment after it is written.
  if (database_.settling(key, now)) return false;
  if (implementation_queue_.kept_closed(key, base::file_stamp(path))) return false;
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return false;
  if (background_units_.size() >= MAX_BACKGROUND_UNITS) {
    std::optional<std::string> const room =
        unit_to_make_room(background_units_.units(), [this](std::string const& k) { return definitions_.waits_on(k); });
    if (!room) return false;
    close_background_(*room);
  }
  std::string const uri = base::path_to_uri(path, base::host_path_style());
  std::optional<std::string> const sent = open_unheld_(uri, *text);
  if (!sent) return false;
  if (!files_opened_) first_opened_at_ = now;
  files_opened_ = true;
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

void ClangdEngine::close_background_(std::string const& key) {
  BackgroundUnit const* unit = background_units_.find(key);
  if (unit == nullptr) return;
  std::string const uri = unit->uri;
  (void)send_(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(uri)}}}}));
  if (Document* doc = documents_.find(uri)) {
    doc->insertions.reset();
    documents_.prune(uri);
  }
  (void)background_units_.closed(key);
}

// Whether a pending definition search waits for clangd to build the
// background unit of a path key; such a unit stays open.
std::size_t ClangdEngine::background_building_() const { return background_units_.building(); }

// Diagnostics of a file clangd holds without the editor: the unit is
// built, and they are not the editor's. Also the empty diagnostics clangd
// publishes for a unit just closed. True when they were taken here.
bool ClangdEngine::background_diagnostics_(std::string const& uri, json const& params) {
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
    implementation_built_(key, unit, diagnostics);
    // A unit built in the foreground keeps its symbols in clangd's index
    // once it is closed.
    if (for_index && !definitions_.waits_on(key)) close_background_(key);
    pump_implementations_(now);
    return true;
  }
  if (!lsp::int_at(params, "version") && (given == nullptr || given->empty()) && background_units_.close_answered(key))
    return true;
  return false;
}

// A build that cannot find a file the unit needs leaves its definitions
// out of the index until a later build finds everything.
void ClangdEngine::implementation_built_(std::string const& key, BackgroundUnit const& unit, json const& diagnostics) {
  implementation_queue_.built(key, base::file_stamp(unit.name));
  std::string reason = unreadable_reason(diagnostics);
  if (background_units_.note_readable(key, std::move(reason))) update_unreadable_issue_();
}

void ClangdEngine::update_unreadable_issue_() {
  remove_issue_("implementation-unreadable");
  if (auto const& unreadable = background_units_.unreadable(); !unreadable.empty()) {
    BackgroundUnit const* unit = background_units_.find(unreadable.begin()->first);
    if (auto issue = unreadable_issue(unreadable, unit == nullptr ? std::string() : unit->name))
      add_issue_(std::move(*issue));
  }
  host_->status_changed();
}

// A unit that does not build in two minutes is closed and not opened
// again until it changes; a built one is closed ten minutes after its use.
void ClangdEngine::background_units_step_(SteadyTime now) {
  if (!lifecycle_.ready() || background_units_.empty()) return;
  UnitWatch const watch = watch_background_units(background_units_.units(), now,
                                                 [this](std::string const& k) { return definitions_.waits_on(k); });
  auto recent = [&](std::optional<SteadyTime> const& at) { return at && now - *at < std::chrono::seconds(60); };
  bool const progress =
      recent(preparation_.progress_at()) || recent(last_heard_) || recent(background_units_.last_build_at());
  for (std::string const& key : watch.stuck) {
    BackgroundUnit const& unit = *background_units_.find(key);
    base::log::warning(
        "{} did not build in clangd in {} minutes; it is not opened without the editor again until "
        "it changes ({}); clangd was {}",
        unit.name, 2, host_->root_directory(), unit.state.empty() ? "in an unknown state" : unit.state);
    host_->record_event("background-unit-stuck", {{"file", unit.name}, {"clangdState", unit.state}});
    implementation_queue_.keep_closed(key, base::file_stamp(unit.name));
    // Busy elsewhere, or idle on the unit: clangd is not stuck.
    if (progress)
      host_->record_event("background-unit-slow", {{"file", unit.name}});
    else if (unit.state.empty() || engine_working(unit.state))
      schedule_restart_(std::format("clangd kept working on {}", base::file_name(unit.name)));
  }
  for (std::string const& key : watch.close) close_background_(key);
  if (watch.index_unit_stuck && !restarts_.at()) pump_implementations_(now);
}

}  // namespace engine::clangd
