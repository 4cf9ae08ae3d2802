/*
 * Takes modules that clangd failed to compile out of its work, along with the modules and files
 * that depend on them, and gives them back once something they were built from changes. A recorded
 * root failure carries a snapshot of its inputs. The doomed modules and files are derived again
 * from those roots, and the difference from the previous file table decides which documents are
 * closed in clangd and given a diagnostic, and which are reopened. The retry check compares the
 * snapshots with the current plan and disk, and has to run before the doom is computed again.
 * Unresolved modules have a similar check of their own.
 */
#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// -- Doomed modules --
std::vector<std::string> ClangdEngine::closure_sources_(std::string_view module) const {
  // Walks the imports breadth first, so the module's own source comes first when it has one. A
  // module without a known source adds no file, but its imports are still followed. If a imports b
  // and c, and both import d, then d is queued once, because seen takes a name before it is
  // queued; that also ends import cycles.
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen{std::string(module)};
  std::deque<std::string> queue{std::string(module)};
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (auto source = plan_tables_.module_sources.find(name); source != plan_tables_.module_sources.end()) out.push_back(source->second);
    if (auto imports = plan_tables_.module_imports.find(name); imports != plan_tables_.module_imports.end())
      for (std::string const& import : imports->second)
        if (seen.insert(import).second) queue.push_back(import);
  }
  return out;
}

// clangd names the module it could not build and, after "Failed to
// compile", the source that did not compile: that source's module is the
// one that failed.
std::string ClangdEngine::failed_module_of_(ModuleFailure const& f) const {
  if (!f.source.empty())
    for (auto const& [module, file] : plan_tables_.module_sources)
      if (base::same_path(file, f.source, folds())) return module;
  // Reached when clangd gave no source, or when the source belongs to no module of the plan.
  return f.module;
}

void ClangdEngine::record_doom_root_(std::string const& module, std::string const& reason) {
  // The first record of a module stands: a later failure replaces neither its reason nor its
  // stamps until forget_changed_doom_ has erased it.
  if (module.empty() || doom_roots_.contains(module)) return;
  DoomRoot root;
  root.reason = reason;
  // A module without a source in the plan keeps an empty provider and command, which is also what
  // forget_changed_doom_ compares against for such a module.
  if (auto source = plan_tables_.module_sources.find(module); source != plan_tables_.module_sources.end()) {
    root.provider = source->second;
    if (auto command = plan_tables_.module_commands.find(module); command != plan_tables_.module_commands.end()) root.command = command->second;
  }
  root.model_origin = plan_model_origin_;
  // The stamps cover everything the module imports, directly or not, so a change deep in the
  // closure is enough to try the root again.
  for (std::string const& file : closure_sources_(module)) root.inputs[file] = base::file_stamp(file);
  doom_roots_.emplace(module, std::move(root));
  // Has to follow the emplace, since the recomputation reads only the roots stored in doom_roots_.
  recompute_doom_();
}

// Rebuilds the doomed state from doom_roots_ and the current plan instead of patching it, so it
// can be called after roots are added or removed. Preparation stops first, then files are routed.
void ClangdEngine::recompute_doom_() {
  std::set<std::string> doomed;
  std::map<std::string, std::string> root_of;
  for (auto const& [root, record] : doom_roots_)
    for (std::string const& m : doomed_modules(plan_tables_.module_imports, root)) {
      doomed.insert(m);
      // A module reached from several roots stays with the first one visited. Filling root_of
      // together with doomed gives each doomed module an entry, which the at() in assign relies
      // on.
      root_of.try_emplace(m, root);
    }
  doomed_module_set_ = doomed;
  auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  if (!doomed.empty()) {
    for (std::string const& m : doomed) {
      preparation_.drop_deadline(m);
      PrimeModule const* known = preparation_.primer().find(m);
      // Without a prime path there is no document to close in clangd.
      if (known == nullptr || known->prime_path.empty()) continue;
      if (preparation_.drop(m, key_of(known->prime_path)) && lifecycle_.ready())
        (void)send_(lsp::make_notification("textDocument/didClose",
                                           {{"textDocument", {{"uri", base::path_to_uri(known->prime_path, style)}}}}));
    }
    std::vector<std::string> const list(doomed.begin(), doomed.end());
    // The whole list is abandoned before pump_primer_ runs, so the primer goes on with the doomed
    // modules already given up.
    preparation_.primer().abandon(list);
    preparation_.progressed(now_());
    pump_primer_();
  }
  // Without the fallback no file is routed away: the empty table hands back whatever was routed
  // before, and only the issue tells the user. The old issue is looked up first because
  // update_doom_issue_ removes it, and its disappearance also has to reach the host.
  if (!traits_.failed_module_fallback) {
    bool const had = std::ranges::any_of(issues_, [](Issue const& i) { return i.code == "modules-doomed"; });
    apply_doom_diff_({});
    update_doom_issue_();
    if (had || !doomed.empty()) host_->status_changed();
    return;
  }
  std::map<std::string, DoomedFile> next;
  auto assign = [&](std::string const& file, std::string const& via) {
    std::string const& root = root_of.at(via);
    // The first assignment of a file wins, so a file whose own module is doomed is reported
    // through that module and not through an import.
    next.try_emplace(file, DoomedFile{root, via, doom_roots_.at(root).reason});
  };
  for (auto const& [file, module] : plan_tables_.unit_modules) {
    if (!doomed.contains(module)) continue;
    if (doom_roots_.contains(module)) {
      auto source = plan_tables_.module_sources.find(module);
      // The source of a failed root is not routed for its own module's sake, so clangd can keep
      // it. The loop below can still route it if it imports another doomed module.
      if (source != plan_tables_.module_sources.end() && key_of(source->second) == file) continue;
    }
    assign(file, module);
  }
  for (auto const& [file, imports] : plan_tables_.unit_imports)
    for (std::string const& import : imports)
      if (doomed.contains(import)) {
        assign(file, import);
        // One doomed import is enough; the first in the file's import list is the one named to the
        // user.
        break;
      }
  apply_doom_diff_(std::move(next));
}

// Applies a complete new table, not an addition to the old one: a file missing from next is handed
// back.
void ClangdEngine::apply_doom_diff_(std::map<std::string, DoomedFile> next) {
  std::vector<std::string> newly, handed_back;
  for (auto const& [file, doomed] : next) {
    auto old = doomed_files_.find(file);
    // A file already routed through the same module for the same reason is left alone, so its
    // diagnostic is not published again.
    if (old == doomed_files_.end() || old->second.via_module != doomed.via_module || old->second.reason != doomed.reason)
      newly.push_back(file);
  }
  for (auto const& [file, doomed] : doomed_files_)
    if (!next.contains(file)) handed_back.push_back(file);
  // Both lists must be complete before the old table is overwritten, and the loop below reads its
  // entries from the new one.
  doomed_files_ = std::move(next);
  std::string const root = host_->root_directory();
  for (std::string const& file : newly) {
    answer_held_(held_files_.release(file), false);
    DoomedFile const& doomed = doomed_files_.at(file);
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != file) continue;
      if (Document* record = documents_.find(doc.uri)) record->awaiting_first_diagnostics = false;
      quarantine_.release(file);
      // The close is sent only if drop_version reports true and clangd is ready to receive it.
      if (documents_.drop_version(doc.uri) && lifecycle_.ready())
        (void)send_(lsp::make_notification("textDocument/didClose",
                                           {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
      if (Document* record = documents_.find(doc.uri)) record->state.reset();
      documents_.prune(doc.uri);
      publish_doom_diagnostic_(doc, doomed);
    }
    host_->record_event("file-doomed", {{"file", file},
                                        {"module", doomed.via_module},
                                        {"rootModule", doomed.root_module},
                                        {"reason", doomed.reason}});
  }
  for (std::string const& file : handed_back) {
    base::log::info("handing {} back to clangd ({}): what made its module fail has changed, so it is tried again",
                    file, root);
    host_->record_event("file-handed-back", {{"file", file}, {"why", "the failed module's inputs changed"}});
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != file) continue;
      // The empty list clears the module-failed diagnostic. It is published even if the checks
      // below keep the file from being opened in clangd.
      host_->publish_engine_diagnostics("clangd", doc.uri, json::array(), std::nullopt);
      if (lifecycle_.ready() && !excluded_path_(doc.path) && !quarantine_.contains(file) && !held_files_.contains(file))
        open_or_hold_(doc, true, now_());
    }
  }
  if (newly.empty() && handed_back.empty()) return;
  update_doom_issue_();
  if (!newly.empty())
    base::log::warning("{} file{} routed to marnel's own engine ({}): {}", newly.size(), newly.size() == 1 ? "" : "s",
                       root, doom_issue_message_());
  host_->status_changed();
}

void ClangdEngine::update_doom_issue_() {
  // Removing before adding keeps a single issue of this code, with the current count and reason.
  remove_issue_("modules-doomed");
  if (!doomed_module_set_.empty()) issues_.push_back({"modules-doomed", doom_issue_message_(), "marnel.showLogs", "code"});
}

std::string ClangdEngine::doom_issue_message_() const {
  if (doomed_module_set_.empty() || doom_roots_.empty()) return {};
  // The count covers the modules of all roots, but only the first root is named: with roots a and
  // b and five doomed modules, the text says five modules cannot be prepared because a failed.
  auto const& [root, record] = *doom_roots_.begin();
  return std::format("{} module{} cannot be prepared because {} failed: {}", doomed_module_set_.size(),
                     doomed_module_set_.size() == 1 ? "" : "s", root, record.reason);
}

void ClangdEngine::publish_doom_diagnostic_(DocumentView const& doc, DoomedFile const& doomed) {
  project::ScanResult const scan = project::scan_source(doc.text, false);
  // The diagnostic goes on the import of the doomed module, else on the file's own module
  // declaration if that is the doomed one, else on the first character of the file.
  base::Range range{{0, 0}, {0, 1}};
  bool found = false;
  for (project::ImportDeclaration const& import : scan.imports)
    if (project::imported_name(scan, import) == doomed.via_module) {
      range = import.range;
      found = true;
      break;
    }
  if (!found && scan.declaration) {
    std::string name = scan.declaration->name;
    // Partitions are compared by full name: module m with partition p becomes m:p.
    if (!scan.declaration->partition.empty()) name += ":" + scan.declaration->partition;
    if (name == doomed.via_module) range = scan.declaration->range;
  }
  std::string const message =
      doomed.via_module == doomed.root_module
          ? std::format("module {} did not compile: {}", doomed.root_module, doomed.reason)
          : std::format("module {} cannot be built because {} did not compile: {}", doomed.via_module,
                        doomed.root_module, doomed.reason);
  json diagnostic = {{"range",
                      {{"start", {{"line", range.start.line}, {"character", range.start.character}}},
                       {"end", {{"line", range.end.line}, {"character", range.end.character}}}}},
                     {"severity", 1},
                     {"code", "module-failed"},
                     {"source", "marnel"},
                     {"message", message}};
  // A document version of 0 is sent as no version.
  host_->publish_engine_diagnostics("clangd", doc.uri, json::array({std::move(diagnostic)}),
                                    doc.version != 0 ? std::optional<std::int64_t>(doc.version) : std::nullopt);
}

bool ClangdEngine::stamps_differ_(std::optional<os::fs::stamp> const& a, std::optional<os::fs::stamp> const& b) {
  // A file that appeared or vanished counts as changed; two missing stamps count as equal.
  if (a.has_value() != b.has_value()) return true;
  return a && (a->size != b->size || a->modified != b->modified);
}

bool ClangdEngine::forget_changed_doom_() {
  std::vector<std::string> changed;
  for (auto const& [module, root] : doom_roots_) {
    std::vector<std::string> const sources = closure_sources_(module);
    // Equal sizes alone prove nothing: with a and b recorded and a and c now, both have two files,
    // but c is not among the inputs, so the root is tried again.
    bool differs = sources.size() != root.inputs.size() ||
                   std::ranges::any_of(sources, [&](std::string const& f) { return !root.inputs.contains(f); });
    for (auto const& [file, stamp] : root.inputs)
      if (!differs && stamps_differ_(stamp, base::file_stamp(file))) differs = true;
    auto source = plan_tables_.module_sources.find(module);
    std::string const provider = source == plan_tables_.module_sources.end() ? std::string() : source->second;
    if (!differs && !base::same_path(provider, root.provider, folds())) differs = true;
    if (!differs && !provider.empty()) {
      auto command = plan_tables_.module_commands.find(module);
      if ((command == plan_tables_.module_commands.end() ? std::string() : command->second) != root.command) differs = true;
    }
    if (differs) changed.push_back(module);
  }
  // Roots are erased only after the loop over doom_roots_ has ended, since erasing inside it would
  // invalidate the iterator. The caller must then run recompute_doom_, as the doomed sets still
  // contain the forgotten modules.
  for (std::string const& module : changed) {
    base::log::info("trying module {} again ({}): it or a module it imports changed", module, host_->root_directory());
    host_->record_event("module-retry", {{"module", module}});
    doom_roots_.erase(module);
    compile_failed_at_.erase(module);
    reported_failures_.erase(module);
  }
  return !changed.empty();
}

void ClangdEngine::retry_doom_when_quiet_(SteadyTime now) {
  // Cleared first, so a retry time remains only if the wait below sets it again.
  doom_retry_at_.reset();
  std::optional<SteadyTime> latest;
  for (auto const& [module, root] : doom_roots_)
    for (auto const& [file, stamp] : root.inputs)
      if (auto touched = touched_at_.find(key_of(file)); touched != touched_at_.end())
        latest = latest ? std::max(*latest, touched->second) : touched->second;
  // The latest touch of any input of any root counts, so a series of saves keeps moving the retry,
  // and one busy root delays the others too.
  if (latest && now < *latest + DOOM_QUIET) {
    doom_retry_at_ = *latest + DOOM_QUIET;
    return;
  }
  if (forget_changed_doom_()) recompute_doom_();
}

bool ClangdEngine::forget_changed_unresolved_() {
  std::vector<std::string> retry;
  for (auto const& [module, record] : unresolved_) {
    auto source = plan_tables_.module_sources.find(module);
    std::string provider = source == plan_tables_.module_sources.end() ? std::string() : source->second;
    bool again = false;
    // A generated provider is not compared with the record itself; the module is tried again only
    // if the file recorded earlier has a different stamp now.
    if (!provider.empty() && generated_path_(provider)) {
      again = !record.provider.empty() && stamps_differ_(record.stamp, base::file_stamp(record.provider));
    } else if (!base::same_path(provider, record.provider, folds())) {
      again = true;
    } else if (!provider.empty()) {
      auto command = plan_tables_.module_commands.find(module);
      again = stamps_differ_(record.stamp, base::file_stamp(provider)) ||
              (command == plan_tables_.module_commands.end() ? std::string() : command->second) != record.command;
    }
    if (again) retry.push_back(module);
  }
  for (std::string const& module : retry) {
    base::log::info("trying module {} again ({})", module, host_->root_directory());
    host_->record_event("module-retry", {{"module", module}});
    unresolved_.erase(module);
  }
  return !retry.empty();
}

void ClangdEngine::schedule_plan_restart_(std::string const& reason) {
  if (applying_at_start_) return;
  SteadyTime const now = now_();
  // At least two seconds ahead, and no earlier than the restart gate allows: at 100 s, a gate of
  // 101 s gives 102 s and a gate of 130 s gives 130 s.
  SteadyTime const at = std::max(now + std::chrono::seconds(2), restarts_.restart_gate().earliest(now, RestartCause::plan));
  if (restarts_.scheduled_by(at)) return;
  set_restart_(at, reason, RestartCause::plan, "engine-restart-scheduled", now);
}

}  // namespace engine::clangd
