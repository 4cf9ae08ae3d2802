#include "engine/clangd/implementationindex.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "engine/clangd/definitionfinder.h"
#include "engine/clangd/documentsync.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

using json = nlohmann::json;

// ---- Implementation units for clangd's index ----
// The plan names each unit's module and what it imports: the units to
// open for the index and the disk hazards' tables come from it, and a
// scan of the database's files is no longer needed.
void ImplementationIndex::take_plan(normalize::EnginePlan const& plan, Time now) {
  queue_.sweep_again();
  scans_.clear();
  state_.planned_units.take(plan, key_of, now);
  // Without implementation units there is nothing to queue for any
  // document, and thousands may be open.
  if (!state_.planned_units.implementation_units().empty())
    for (DocumentView const& view : host_->documents()) queue_for(view.path);
  pump(now);
  peer_.warm_now(now);  // warm files the last database lacked may be in this one
}

// The module structure of every file of the engine database, read on a
// thread of its own: which files implement which module.
void ImplementationIndex::scan_database(std::vector<std::string> paths, std::vector<project::MacroEnvironment> macros) {
  if (!settings_.on || paths.empty()) return;
  auto scan = std::make_shared<UnitScan>();
  scan->paths = std::move(paths);
  scan->macros = std::move(macros);
  // Scans run one after another, so each "units-scanned" is the front one's.
  auto failure = scanner_.post([scan, sink = sink_](std::stop_token stop) {
    for (std::size_t i = 0; i < scan->paths.size(); ++i) {
      if (stop.stop_requested()) return;
      auto text = os::fs::read(os::fs::from_utf8(scan->paths[i]));
      project::MacroEnvironment const* macros = i < scan->macros.size() ? &scan->macros[i] : nullptr;
      scan->scans.push_back(text ? project::scan_source(*text, false, macros) : project::ScanResult{});
    }
    sink(event::UnitsScanned{});
  });
  if (failure) {
    base::log::warning("the module units of {} are not scanned: {}", host_->root_directory(), *failure);
    return;
  }
  scans_.push_back(scan);
}

void ImplementationIndex::take_scan() {
  if (scans_.empty()) return;
  std::shared_ptr<UnitScan> scan = std::move(scans_.front());
  scans_.pop_front();
  if (!state_.planned_units.take_scan(scan->paths, scan->scans, std::move(scan->macros), key_of)) return;
  queue_.sweep_again();
  host_->record_event("database-units-read",
                      {{"files", scan->paths.size()}, {"modules", state_.planned_units.implementation_units().size()}});
  for (DocumentView const& view : host_->documents()) queue_for(view.path);
  pump(clock_.now());
}

// The units that hold the definitions of what an opened file uses go
// first: those of its own module, then of the modules it imports.
void ImplementationIndex::queue_for(std::string_view path) {
  if (path.empty() || !settings_.on) return;
  std::string const key = key_of(path);
  std::vector<std::string> modules;
  auto add = [&](std::string name) {
    name = name.substr(0, name.find(':'));
    if (!name.empty() && std::ranges::find(modules, name) == modules.end()) modules.push_back(std::move(name));
  };
  if (std::string const* own = state_.planned_units.module_of(key)) add(*own);
  if (std::vector<std::string> const* imports = state_.planned_units.imports_of(key))
    for (std::string const& name : *imports)
      if (!name.starts_with(':')) add(name);
  std::size_t count = 0;
  for (std::string const& module : modules) {
    auto units = state_.planned_units.implementation_units().find(module);
    if (units == state_.planned_units.implementation_units().end()) continue;
    for (std::string const& unit : units->second) {
      if (count > 15) return;
      if (base::same_path(unit, path, folds())) continue;
      if (enqueue_(unit, module, true)) ++count;
    }
  }
}

bool ImplementationIndex::enqueue_(std::string const& path, std::string const& module, bool front) {
  if (!settings_.on) return false;
  std::string const key = key_of(path);
  if (queue_.is_queued(key) || !database_.has(key)) return false;
  if (queue_.built_at(key, base::file_stamp(path))) return false;
  if (editor_has_(key)) return false;
  return queue_.enqueue(key, {path, module}, front);
}

bool ImplementationIndex::editor_has_(std::string const& key) const { return !host_->documents_at(key).empty(); }

// A unit that changed on disk is built for the index again; many changes
// at once (a checkout) go behind what the editor's files need.
void ImplementationIndex::requeue_changed(json const& message) {
  json const* changes = lsp::find_path(message, {"params", "changes"});
  if (changes == nullptr || !changes->is_array()) return;
  bool const front = changes->size() < 21;
  for (json const& change : *changes) {
    if (!change.is_object() || lsp::int_at(change, "type") == 3) continue;
    std::string const path = host_->path_of_uri(lsp::string_at(change, "uri").value_or(""));
    if (path.empty()) continue;
    std::string const key = key_of(path);
    std::string const* module = state_.planned_units.module_of(key);
    if (module == nullptr || state_.planned_units.is_interface(key)) continue;
    queue_.forget_built(key);
    (void)enqueue_(path, *module, front);
  }
}

// One unit at a time, and none while the editor is busy: clangd's
// workers are the editor's first.
void ImplementationIndex::pump(Time now) {
  if (!settings_.on || !state_.lifecycle.initialized() || !state_.lifecycle.ready()) return;
  if (preparation_.primer().busy()) return;
  auto const quiet = settings_.quiet;
  if (!queue_.empty() && last_activity_at_ && now < *last_activity_at_ + quiet) return;
  if (background_units_.index_unit_building()) return;
  while (std::optional<QueuedUnit> next = queue_.pop()) {
    auto const& [path, module] = *next;
    std::string const key = key_of(path);
    if (background_units_.contains(key) || editor_has_(key)) continue;
    if (peer_.open_in_background(path, module, now, true)) break;
  }
  // What the editor's files use came first; the rest follows once clangd
  // is quiet. A plan without implementation units arms nothing.
  if (queue_.empty() && !queue_.swept() && !queue_.sweep_at() && !state_.planned_units.implementation_units().empty())
    queue_.schedule_sweep(now + settings_.retry);
}

// The sweep over every implementation unit of the plan, once per clangd,
// when clangd has nothing else to do; the units queued before it go first.
void ImplementationIndex::step(Time now) {
  if (queue_.take_sweep(now)) {
    if (!settings_.on || queue_.swept()) return;
    if (!state_.lifecycle.ready() || peer_.requests_sent() || peer_.definitions_held() ||
        state_.documents.any_awaiting() || preparation_.primer().busy()) {
      queue_.schedule_sweep(now + settings_.retry);
      return;
    }
    queue_.mark_swept();
    for (auto const& [module, units] : state_.planned_units.implementation_units())
      for (std::string const& unit : units) (void)enqueue_(unit, module, false);
    if (!queue_.empty())
      base::log::info("building {} implementation units for clangd's index ({})", queue_.size(),
                      host_->root_directory());
    pump(now);
    return;
  }
  if (!queue_.empty() && !preparation_.primer().busy()) pump(now);
}

// A build that cannot find a file the unit needs leaves its definitions
// out of the index until a later build finds everything.
void ImplementationIndex::built(std::string const& key, BackgroundUnit const& unit, json const& diagnostics) {
  queue_.built(key, base::file_stamp(unit.name));
  std::string reason = unreadable_reason(diagnostics);
  if (background_units_.note_readable(key, std::move(reason))) update_unreadable_issue_();
}

void ImplementationIndex::update_unreadable_issue_() {
  state_.issues.remove("implementation-unreadable");
  if (auto const& unreadable = background_units_.unreadable(); !unreadable.empty()) {
    BackgroundUnit const* unit = background_units_.find(unreadable.begin()->first);
    if (auto issue = unreadable_issue(unreadable, unit == nullptr ? std::string() : unit->name))
      state_.issues.add(std::move(*issue));
  }
  host_->status_changed();
}

json ImplementationIndex::report() const {
  bool const on = settings_.on;
  json units = json::array();
  std::size_t running = 0;
  for (auto const& [key, unit] : background_units_) {
    if (!unit.ahead_of_editor) units.push_back(unit.name);
    if (unit.for_index && !unit.built) ++running;
  }
  return {{"backgroundUnits", std::move(units)},
          {"implementationIndex",
           {{"built", queue_.built_count()},
            {"queued", queue_.size()},
            {"unreadable", background_units_.unreadable().size()},
            {"on", on},
            {"running", running},
            {"sweepComplete", !on || (queue_.swept() && queue_.empty())},
            {"sweepScheduled", on && queue_.sweep_at().has_value()}}}};
}

void ImplementationIndexAdaptor::warm_now(Time now) { sync_.warm_now(now); }

bool ImplementationIndexAdaptor::requests_sent() const { return road_.any_sent(); }

bool ImplementationIndexAdaptor::definitions_held() const { return !definitions_.empty(); }

}  // namespace engine::clangd
