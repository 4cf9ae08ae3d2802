#include "engine/clangd/modulefailures.h"

#include <algorithm>
#include <format>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "engine/clangd/doomrouter.h"
#include "engine/clangd/planapplier.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"

namespace engine::clangd {

using json = nlohmann::json;

// clangd tells of module failures only in its log. A build that did not
// get its lock is asked for again; one that names no module is kept for
// its importer; a unit clangd has not read yet is waited for; the standard
// library falls back to the semantic kit; everything else is recorded and
// journaled once per module.
void ModuleFailures::handle(ModuleFailure f) {
  std::string const root = host_->root_directory();
  if (transient_module_failure(f) && !f.importer.empty())
    if (auto asked = arm_lock_retry(lock_retries_, key_of(f.importer), clock_.now())) {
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
  Time const now = clock_.now();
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
  std::string failed;
  if (kind == FailureKind::compile) {
    watches_.arm_files_check(now + std::chrono::seconds(5));
    failed = failed_module_of(f);
    compile_failed_at_[failed] = now;
    if (!context->standard_library) peer_.record_doom_root(failed, f.reason);
  }
  if (!reported_failures_.try_emplace(f.module, std::move(failed)).second) return;
  base::log::warning("clangd could not build module {} ({}): {}", f.module, root, f.reason);
  host_->record_event(
      "module-failed",
      {{"module", f.module}, {"kind", kind == FailureKind::compile ? "compile" : "other"}, {"reason", f.reason}});
}

// The first module, by name, whose planned unit is the file.
std::string ModuleFailures::module_of_unit_(std::string_view file) const {
  for (auto const& [module, unit] : state_.plan_tables.module_sources)
    if (base::same_path(unit, file, folds())) return module;
  return {};
}

// What decides a failure's outcome, or nothing when it is not taken yet:
// clangd says it keeps an import textual for a moment after a plan gives
// the module a unit, so only a repeat half a second later counts.
std::optional<FailureContext> ModuleFailures::failure_context_(ModuleFailure const& f, FailureKind kind, Time now) {
  FailureContext context;
  context.kit_fallback = std_from_kit_;
  auto std_unit = state_.plan_tables.module_sources.find("std");
  context.standard_library = f.module == "std" || f.module == "std.compat" ||
                             (kind == FailureKind::compile && std_unit != state_.plan_tables.module_sources.end() &&
                              base::same_path(f.source, std_unit->second, folds()));
  auto unit = state_.plan_tables.module_sources.find(f.module);
  if (unit != state_.plan_tables.module_sources.end() && !peer_.generated(unit->second)) {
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
  auto planned = state_.planned_units.planned_at().find(f.module);
  context.unit_read = planned == state_.planned_units.planned_at().end() || peer_.unit_read(planned->second, now);
  return context;
}

// clangd cannot build the toolchain's standard library module: the
// project is read with the semantic kit's instead, once.
void ModuleFailures::fall_back_to_kit_(ModuleFailure const& f) {
  std_from_kit_ = true;
  base::log::warning(
      "clangd could not build the standard library module ({}): {}; reading the project with the "
      "semantic kit",
      host_->root_directory(), f.reason);
  host_->record_event("std-fallback-kit", {{"module", f.module}, {"reason", f.reason}});
  state_.issues.add(
      {"std-fallback-kit",
       std::format("clangd could not build the toolchain's standard library module ({}); files are read with "
                   "the semantic kit",
                   f.reason),
       "marnel.showLogs", "environment"});
  host_->request_replan();
  host_->status_changed();
}

// A module clangd found no unit for; the modules whose units it could not
// scan are taken with it, for the next plan to leave them all out.
void ModuleFailures::record_unresolved_(ModuleFailure const& f) {
  if (state_.doomed.is_unresolved(f.module)) return;
  std::string const root = host_->root_directory();
  base::log::warning("clangd could not find module {} ({}): {}", f.module, root, f.reason);
  host_->record_event("module-failed", {{"module", f.module}, {"kind", "unresolved"}, {"reason", f.reason}});
  auto record_for = [&](std::string const& module, std::string reason) {
    UnresolvedModule record{std::move(reason), {}, std::nullopt, {}, state_.plan.model_origin()};
    if (auto source = state_.plan_tables.module_sources.find(module);
        source != state_.plan_tables.module_sources.end()) {
      record.provider = source->second;
      record.stamp = base::file_stamp(source->second);
      if (auto command = state_.plan_tables.module_commands.find(module);
          command != state_.plan_tables.module_commands.end())
        record.command = command->second;
    }
    return record;
  };
  state_.doomed.add_unresolved(f.module, record_for(f.module, f.reason));
  auto unit = state_.plan_tables.module_sources.find(f.module);
  if (unit != state_.plan_tables.module_sources.end() && !peer_.generated(unit->second)) {
    std::vector<std::string> together;
    for (auto const& [module, file] : state_.plan_tables.module_sources) {
      if (module == "std" || module == "std.compat" || state_.doomed.is_unresolved(module) || peer_.generated(file))
        continue;
      auto scanned = scan_records_.taken.find(key_of(file));
      if (scanned == scan_records_.taken.end() || stamps_differ(scanned->second.second, base::file_stamp(file)))
        continue;
      state_.doomed.add_unresolved(module,
                                   record_for(module, "clangd could not scan its unit: " + scanned->second.first));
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
void ModuleFailures::retry_locks(Time now) {
  if (lock_retries_.empty() || !state_.lifecycle.ready()) return;
  for (auto const& [key, attempt] : take_due_lock_retries(lock_retries_, now))
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != key || peer_.kept_from_clangd(doc.path)) continue;
      Document const* record = state_.documents.find(doc.uri);
      if (record == nullptr || !record->open()) continue;
      json params = {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}, {"version", *record->open_version}}},
                     {"contentChanges", json::array()},
                     {"wantDiagnostics", true},
                     {"forceRebuild", true}};
      if (!peer_.send(lsp::make_notification("textDocument/didChange", std::move(params)))) continue;
      base::log::info("asking clangd to build {} again ({}): its module lock failed, attempt {} of {}", doc.path,
                      host_->root_directory(), attempt, LOCK_RETRIES);
      host_->record_event("module-lock-rebuild", {{"file", doc.path}, {"attempt", attempt}});
    }
}

// A failed scan of a file for its modules: counted, and kept and shown
// when it is more than the user's own syntax error.
void ModuleFailures::note_scan_failure(ScanFailure const& failure) {
  if (failure.file.empty()) return;
  ++scan_records_.count;
  if (scan_records_.files.size() <= 4 &&
      std::ranges::find(scan_records_.files, failure.file) == scan_records_.files.end())
    scan_records_.files.push_back(failure.file);
  host_->record_event("scan-failed", {{"file", failure.file}, {"reason", failure.reason}, {"driver", failure.driver}});
  std::string const file = base::normalize_path(failure.file, base::host_path_style());
  std::string std_module;
  for (auto const& [module, unit] : state_.plan_tables.module_sources)
    if ((module == "std" || module == "std.compat") && base::same_path(unit, file, folds())) std_module = module;
  std::string const key = key_of(file);
  std::string const root = host_->root_directory();
  if (!scan_failure_taken(failure, std_module, !base::is_within(file, root, folds()), database_.has(key))) return;
  scan_records_.taken.insert_or_assign(key, std::pair{failure.reason, base::file_stamp(file)});
  if (!scan_records_.first_reason.empty()) return;
  scan_records_.first_file = failure.file;
  scan_records_.first_reason = failure.reason;
  base::log::warning("clangd could not scan {} for its modules ({}): {}", failure.file, root, failure.reason);
  state_.issues.replace(scan_failure_issue(failure, std_module));
  host_->status_changed();
}

void ModuleFailures::forget_scan_failures() {
  scan_records_.taken.clear();
  if (scan_records_.first_reason.empty()) return;
  scan_records_ = {};
  state_.issues.remove("module-scan-failed");
}

// clangd names the module it could not build and, after "Failed to
// compile", the source that did not compile: that source's module is the
// one that failed.
std::string ModuleFailures::failed_module_of(ModuleFailure const& f) const {
  if (!f.source.empty())
    for (auto const& [module, file] : state_.plan_tables.module_sources)
      if (base::same_path(file, f.source, folds())) return module;
  return f.module;
}

std::optional<ModuleFailures::Time> ModuleFailures::next_lock_retry() const {
  if (!state_.lifecycle.ready()) return std::nullopt;
  return clangd::next_lock_retry(lock_retries_);
}

void ModuleFailures::sources_changed() {
  lock_retries_.clear();
  unplaced_failures_.clear();
  compile_failed_at_.clear();
}

void ModuleFailures::forget_module(std::string const& module) {
  compile_failed_at_.erase(module);
  // clangd names the module it was building, which may be an importer of
  // the one that failed: its report goes too.
  std::erase_if(reported_failures_,
                [&](auto const& reported) { return reported.first == module || reported.second == module; });
}

void ModuleFailures::forget_plan() {
  compile_failed_at_.clear();
  reported_failures_.clear();
  unplaced_failures_.clear();
  textual_import_seen_.clear();
  std_from_kit_ = false;
}

std::string const* ModuleFailures::unplaced_reason(std::string const& importer_key) const {
  auto failure = unplaced_failures_.find(importer_key);
  return failure == unplaced_failures_.end() ? nullptr : &failure->second;
}

bool ModuleFailuresAdaptor::generated(std::string_view path) const { return applier_.generated(path); }

void ModuleFailuresAdaptor::record_doom_root(std::string const& module, std::string const& reason) {
  doom_.record_root(module, reason);
}

}  // namespace engine::clangd
