#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// What clangd was doing, for whoever looks into it later; one incident of
// a kind a minute.
void ClangdEngine::incident_(std::string const& kind, json detail, std::vector<std::string> const& files,
                             bool with_pid) {
  SteadyTime const now = now_();
  if (auto last = incident_times_.find(kind);
      last != incident_times_.end() && now - last->second < std::chrono::seconds(60))
    return;
  incident_times_[kind] = now;
  json listed = json::array();
  json const commands = database_commands_();
  for (std::string const& file : files) {
    json entry = {{"file", file}};
    std::string const key = key_of(file);
    if (auto command = commands.find(key); command != commands.end()) entry["command"] = *command;
    if (auto aside = asides_.find(key); aside != asides_.end()) entry["setAsideOnDisk"] = aside->second.from_disk;
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != key) continue;
      entry["version"] = doc.version;
      auto disk = os::fs::read(os::fs::from_utf8(file));
      entry["excerpts"] = incident_excerpts(doc.text, disk ? std::optional<std::string_view>(*disk) : std::nullopt);
      if (Document const* record = documents_.find(doc.uri); record != nullptr && !record->state_history.empty()) {
        json states = json::array();
        for (auto const& [at, state] : record->state_history) states.push_back({{"at", at}, {"state", state}});
        entry["clangdStates"] = std::move(states);
      }
    }
    listed.push_back(std::move(entry));
  }
  json members = json::array();
  for (std::string const& member : quarantine_.members()) members.push_back(member);
  detail["files"] = std::move(listed);
  detail["generation"] = lifecycle_.generation();
  detail["clangdVersion"] = options_.version;
  detail["restartBudget"] = restart_budget_json(restarts_.restart_gate(), now);
  detail["filesSetAside"] = std::move(members);
  detail["lastExit"] = exits_.last_exit();
  detail["restarts"] = restarts_.history_json();
  detail["startBudget"] = start_budget_json(start_budget_, slots_per_start_(), lifecycle_.paused());
  detail["lastPlanDiff"] = plan_.last_diff();
  std::optional<std::int64_t> pid;
  if (with_pid && process_)
    if (auto id = process_->pid()) pid = static_cast<std::int64_t>(*id);
  host_->record_incident(kind, std::move(detail), {{"clangd.log", log_ring_->text()}}, pid);
}

// The published engine database's entries by the path key of their file;
// read again for each incident, which is rare.
json ClangdEngine::database_commands_() const {
  json out = json::object();
  json const entries = json::parse(database_.text(), nullptr, false);
  if (!entries.is_array()) return out;
  for (json const& entry : entries) {
    auto file = lsp::string_at(entry, "file");
    if (!file) continue;
    std::string const path =
        base::join_path(lsp::string_at(entry, "directory").value_or(""), *file, base::host_path_style());
    out[key_of(path)] = entry;
  }
  return out;
}

// What a clangd that is gone leaves: no session, waiting requests and
// typing holds answered.
void ClangdEngine::drop_session_() {
  lifecycle_.drop_session();
  road_.decline_sent();
  definitions_.answer_all();
  for (Typing& typing : documents_.take_all_typing())
    for (Waiting& w : typing.waiting)
      if (w.reply) w.reply(Answer::declined());
}

// clangd tells of module failures only in its log. A build that did not
// get its lock is asked for again; one that names no module is kept for
// its importer; a unit clangd has not read yet is waited for; the standard
// library falls back to the semantic kit; everything else is recorded and
// journaled once per module.
void ClangdEngine::handle_module_failure_(json const& failure) {
  ModuleFailure f{lsp::string_at(failure, "module").value_or(""), lsp::string_at(failure, "reason").value_or(""),
                  lsp::string_at(failure, "source").value_or(""), lsp::string_at(failure, "importer").value_or("")};
  std::string const root = host_->root_directory();
  if (transient_module_failure(f) && !f.importer.empty())
    if (auto asked = arm_lock_retry(lock_retries_, key_of(f.importer), now_())) {
      base::log::info(
          "clangd could not open its module lock while building what {} imports ({}): {}; it is "
          "asked again",
          f.importer, root, f.reason);
      host_->record_event("module-lock-retry", {{"importer", f.importer}, {"asked", *asked}, {"reason", f.reason}});
      return;
    }
  if (f.module.empty() && !f.source.empty()) f.module = module_of_unit_(f.source);
  if (f.module.empty()) {
    if (f.importer.empty() || f.reason.empty()) return;
    auto [it, added] = unplaced_failures_.insert_or_assign(key_of(f.importer), f.reason);
    if (!added) return;
    base::log::warning("clangd could not build a module {} imports ({}): {}", f.importer, root, f.reason);
    host_->record_event("module-failed-unplaced", {{"importer", f.importer}, {"reason", f.reason}});
    return;
  }
  FailureKind const kind = failure_kind(f);
  SteadyTime const now = now_();
  std::optional<FailureContext> context = failure_context_(f, kind, now);
  if (!context) return;
  switch (failure_action(kind, *context)) {
    case FailureAction::wait_for_read:
      base::log::info("clangd has not read the unit of module {} yet ({}): {}; not taken as a failure", f.module, root,
                      f.reason);
      host_->record_event("module-unresolved-before-read", {{"module", f.module}, {"reason", f.reason}});
      return;
    case FailureAction::fall_back_to_kit: fall_back_to_kit_(f); break;
    case FailureAction::record: break;
  }
  if (kind == FailureKind::unresolved) {
    record_unresolved_(f);
    return;
  }
  if (kind == FailureKind::compile) {
    arm_files_check_(now + std::chrono::seconds(5));
    std::string const failed = failed_module_of_(f);
    compile_failed_at_[failed] = now;
    if (!context->standard_library) record_doom_root_(failed, f.reason);
  }
  if (!reported_failures_.insert(f.module).second) return;
  base::log::warning("clangd could not build module {} ({}): {}", f.module, root, f.reason);
  host_->record_event(
      "module-failed",
      {{"module", f.module}, {"kind", kind == FailureKind::compile ? "compile" : "other"}, {"reason", f.reason}});
}

// The first module, by name, whose planned unit is the file.
std::string ClangdEngine::module_of_unit_(std::string_view file) const {
  for (auto const& [module, unit] : plan_tables_.module_sources)
    if (base::same_path(unit, file, folds())) return module;
  return {};
}

// What decides a failure's outcome, or nothing when it is not taken yet:
// clangd says it keeps an import textual for a moment after a plan gives
// the module a unit, so only a repeat half a second later counts.
std::optional<FailureContext> ClangdEngine::failure_context_(ModuleFailure const& f, FailureKind kind, SteadyTime now) {
  FailureContext context;
  context.kit_fallback = std_from_kit_;
  auto std_unit = plan_tables_.module_sources.find("std");
  context.standard_library = f.module == "std" || f.module == "std.compat" ||
                             (kind == FailureKind::compile && std_unit != plan_tables_.module_sources.end() &&
                              base::same_path(f.source, std_unit->second, folds()));
  auto unit = plan_tables_.module_sources.find(f.module);
  if (unit != plan_tables_.module_sources.end() && !generated_path_(unit->second)) {
    if (!scan_records_.taken.contains(key_of(unit->second)) &&
        f.reason.find("no module unit for it in this project") != std::string::npos) {
      auto [seen, added] = textual_import_seen_.try_emplace(f.module, now);
      if (added || now - seen->second < TEXTUAL_IMPORT_GRACE) {
        base::log::info(
            "clangd kept an import of {} textual while the plan gives it {} ({}); taken once it says so "
            "again",
            f.module, unit->second, host_->root_directory());
        return std::nullopt;
      }
    }
    context.unit_planned = true;
  }
  auto planned = planned_units_.planned_at().find(f.module);
  context.unit_read = planned == planned_units_.planned_at().end() ||
                      !unit_unread(planned->second, files_opened_, first_opened_at_, now);
  return context;
}

// clangd cannot build the toolchain's standard library module: the
// project is read with the semantic kit's instead, once.
void ClangdEngine::fall_back_to_kit_(ModuleFailure const& f) {
  std_from_kit_ = true;
  base::log::warning(
      "clangd could not build the standard library module ({}): {}; reading the project with the "
      "semantic kit",
      host_->root_directory(), f.reason);
  host_->record_event("std-fallback-kit", {{"module", f.module}, {"reason", f.reason}});
  add_issue_({"std-fallback-kit",
              std::format("clangd could not build the toolchain's standard library module ({}); files are read with "
                          "the semantic kit",
                          f.reason),
              "marnel.showLogs", "environment"});
  host_->request_replan();
  host_->status_changed();
}

// A module clangd found no unit for; the modules whose units it could not
// scan are taken with it, for the next plan to leave them all out.
void ClangdEngine::record_unresolved_(ModuleFailure const& f) {
  if (doomed_.is_unresolved(f.module)) return;
  std::string const root = host_->root_directory();
  base::log::warning("clangd could not find module {} ({}): {}", f.module, root, f.reason);
  host_->record_event("module-failed", {{"module", f.module}, {"kind", "unresolved"}, {"reason", f.reason}});
  auto record_for = [&](std::string const& module, std::string reason) {
    UnresolvedModule record{std::move(reason), {}, std::nullopt, {}, plan_.model_origin()};
    if (auto source = plan_tables_.module_sources.find(module); source != plan_tables_.module_sources.end()) {
      record.provider = source->second;
      record.stamp = base::file_stamp(source->second);
      if (auto command = plan_tables_.module_commands.find(module); command != plan_tables_.module_commands.end())
        record.command = command->second;
    }
    return record;
  };
  doomed_.add_unresolved(f.module, record_for(f.module, f.reason));
  auto unit = plan_tables_.module_sources.find(f.module);
  if (unit != plan_tables_.module_sources.end() && !generated_path_(unit->second)) {
    std::vector<std::string> together;
    for (auto const& [module, file] : plan_tables_.module_sources) {
      if (module == "std" || module == "std.compat" || doomed_.is_unresolved(module) || generated_path_(file)) continue;
      auto scanned = scan_records_.taken.find(key_of(file));
      if (scanned == scan_records_.taken.end() || stamps_differ(scanned->second.second, base::file_stamp(file)))
        continue;
      doomed_.add_unresolved(module, record_for(module, "clangd could not scan its unit: " + scanned->second.first));
      together.push_back(module);
    }
    if (!together.empty()) {
      base::log::info("{} more module{} whose unit clangd could not scan taken with {} ({}): {}", together.size(),
                      together.size() == 1 ? "" : "s", f.module, root, base::join(together, ", "));
      host_->record_event("modules-unresolved-together", {{"module", f.module}, {"with", together}});
    }
  }
  host_->request_replan();
}

// Builds whose module lock failed are asked for again: clangd builds a
// document anew when told it changed, even with no change in it.
void ClangdEngine::lock_retry_step_(SteadyTime now) {
  if (lock_retries_.empty() || !lifecycle_.ready()) return;
  for (auto const& [key, attempt] : take_due_lock_retries(lock_retries_, now))
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != key || excluded_path_(doc.path) || quarantined_(doc.path) ||
          held_files_.contains(key) || doomed_path_(doc.path))
        continue;
      Document const* record = documents_.find(doc.uri);
      if (record == nullptr || !record->open()) continue;
      json params = {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}, {"version", *record->open_version}}},
                     {"contentChanges", json::array()},
                     {"wantDiagnostics", true},
                     {"forceRebuild", true}};
      if (!send_(lsp::make_notification("textDocument/didChange", std::move(params)))) continue;
      base::log::info("asking clangd to build {} again ({}): its module lock failed, attempt {} of {}", doc.path,
                      host_->root_directory(), attempt, LOCK_RETRIES);
      host_->record_event("module-lock-rebuild", {{"file", doc.path}, {"attempt", attempt}});
    }
}

// A failed scan of a file for its modules: counted, and kept and shown
// when it is more than the user's own syntax error.
void ClangdEngine::note_scan_failure_(ScanFailure const& failure) {
  if (failure.file.empty()) return;
  ++scan_records_.count;
  if (scan_records_.files.size() <= 4 &&
      std::ranges::find(scan_records_.files, failure.file) == scan_records_.files.end())
    scan_records_.files.push_back(failure.file);
  host_->record_event("scan-failed", {{"file", failure.file}, {"reason", failure.reason}, {"driver", failure.driver}});
  std::string const file = base::normalize_path(failure.file, base::host_path_style());
  std::string std_module;
  for (auto const& [module, unit] : plan_tables_.module_sources)
    if ((module == "std" || module == "std.compat") && base::same_path(unit, file, folds())) std_module = module;
  std::string const key = key_of(file);
  std::string const root = host_->root_directory();
  if (!scan_failure_taken(failure, std_module, !base::is_within(file, root, folds()), database_.has(key))) return;
  scan_records_.taken.insert_or_assign(key, std::pair{failure.reason, base::file_stamp(file)});
  if (!scan_records_.first_reason.empty()) return;
  scan_records_.first_file = failure.file;
  scan_records_.first_reason = failure.reason;
  base::log::warning("clangd could not scan {} for its modules ({}): {}", failure.file, root, failure.reason);
  remove_issue_("module-scan-failed");
  issues_.push_back(scan_failure_issue(failure, std_module));
  host_->status_changed();
}

void ClangdEngine::forget_scan_failures_() {
  scan_records_.taken.clear();
  if (scan_records_.first_reason.empty()) return;
  scan_records_ = {};
  remove_issue_("module-scan-failed");
}

// A lock left by a clangd that is gone would keep this one waiting for
// ever; anything else it waits for is left alone.
void ClangdEngine::handle_module_lock_wait_(std::string const& path) {
  LockJudgement judged = remove_stale_module_lock(path, module_lock_directory(database_directory_),
                                                  process_ ? process_->pid() : std::nullopt);
  // clangd waits for locks all the time while it builds modules: only a
  // stale one is worth a line at the default level.
  if (judged.outcome != LockJudgement::Outcome::removed) {
    base::log::debug("clangd waits for the module lock {} ({}): {}", path, host_->root_directory(),
                     to_string(judged.outcome));
    return;
  }
  base::log::warning(
      "clangd ({}) was waiting for module lock {}, held by {}; it was not held by this clangd and "
      "was removed",
      host_->root_directory(), path,
      judged.owner ? std::format("process {}", *judged.owner) : std::string("an unknown process"));
  host_->record_event("module-lock-stale",
                      {{"lock", path}, {"owner", judged.owner ? json(*judged.owner) : json(nullptr)}});
}

void ClangdEngine::become_incompatible_(std::string const& line) {
  base::log::error("clangd cannot run on this system ({}): {}", host_->root_directory(), line);
  lifecycle_.become_incompatible();
  restarts_.clear();
  // The end may have been noticed before the line that explains it: it is
  // not a crash, so it is not settled as one.
  exits_.drop();
  remove_issue_("engine-crashed");
  std::optional<std::string> option = rejected_option(line);
  std::string message = option
                            ? std::format(
                                  "clangd {} does not accept the option {} and exits at once; it is not started again. "
                                  "Check the engine arguments (MARNEL_ENGINE_ARGUMENTS) and the engine settings",
                                  options_.version.empty() ? "?" : options_.version, *option)
                            : std::format(
                                  "the bundled clangd cannot run on this system ({}); only module-level features are "
                                  "available. Supported systems are listed in the install guide",
                                  line);
  add_issue_({"engine-incompatible", std::move(message), "marnel.showLogs", "environment"});
  host_->record_event("engine-incompatible", {{"line", line}});
  road_.decline_waiting();
  host_->engine_settled("clangd", json::object());
  host_->status_changed();
}

}  // namespace engine::clangd
