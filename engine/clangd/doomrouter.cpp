/*
 * Carries out what the doom verdicts mean for clangd, the preparation, the editor's documents and
 * the status. Recording a root, judging anew after a change and retrying after a quiet spell all
 * lead to recompute, which spreads the roots, takes the doomed modules out of the preparation and
 * passes the resulting files to apply_diff_. There, newly doomed files are closed in clangd and
 * given a diagnostic, and files no longer doomed are opened again. The verdicts themselves live in
 * the shared engine state, and the adaptor at the end passes the router's requests on to the parts
 * that serve them.
 */
#include "engine/clangd/doomrouter.h"

#include <format>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "engine/clangd/documentsync.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/planapplier.h"
#include "engine/clangd/preparer.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "project/scan.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

using json = nlohmann::json;

// With `fallback` false, modules are still marked doomed and left out of the preparation, but no
// file is routed away from clangd.
DoomRouter::DoomRouter(Peer& peer, bool fallback, EngineState& state, Parts parts, base::Clock clock)
    : peer_(peer),
      fallback_(fallback),
      state_(state),
      preparation_(parts.preparation),
      quarantine_(parts.quarantine),
      recent_(parts.recent),
      clock_(std::move(clock)) {}

bool DoomRouter::judge_anew() {
  // Both results are taken before they are combined; joined directly in one `||`, a changed
  // unresolved module would keep the roots from being checked.
  bool const unresolved = forget_changed_unresolved();
  bool const roots = forget_changed();
  // Runs even when nothing was forgotten, because the spread also depends on the imports in the
  // plan tables, which can differ while every root stands.
  recompute();
  return unresolved || roots;
}

void DoomRouter::record_root(std::string const& module, std::string const& reason) {
  // The first reason recorded for a module stays until that root is forgotten.
  if (module.empty() || state_.doomed.is_root(module)) return;
  DoomRoot root;
  root.reason = reason;
  // Without a known source, provider and command stay empty, and forget_changed_roots sees a
  // change as soon as the tables name a provider.
  if (auto source = state_.plan_tables.module_sources.find(module); source != state_.plan_tables.module_sources.end()) {
    root.provider = source->second;
    if (auto command = state_.plan_tables.module_commands.find(module);
        command != state_.plan_tables.module_commands.end())
      root.command = command->second;
    root.inferred_command = state_.plan_tables.inferred_commands.contains(key_of(source->second));
  }
  root.model_origin = state_.plan.model_origin();
  // Stamps every source in the import closure, not just the provider, so that an edit to an
  // imported module also gets the root tried again.
  for (std::string const& file : state_.plan_tables.closure_sources(module)) root.inputs[file] = base::file_stamp(file);
  state_.doomed.add_root(module, std::move(root));
  recompute();
}

void DoomRouter::recompute() {
  // Comes first because spread also replaces the set of doomed modules that the rest of this
  // method reads.
  std::map<std::string, DoomedFile> next = state_.doomed.spread(state_.plan_tables, folds());
  std::set<std::string> const& doomed = state_.doomed.modules();
  auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  if (!doomed.empty()) {
    for (std::string const& m : doomed) {
      preparation_.drop_deadline(m);
      PrimeModule const* known = preparation_.primer().find(m);
      if (known == nullptr || known->prime_path.empty()) continue;
      // The importer unit is closed only if the preparation really dropped something for this
      // module.
      if (preparation_.drop(m, key_of(known->prime_path)))
        peer_.close_importer_unit(base::path_to_uri(known->prime_path, style), key_of(known->prime_path));
    }
    std::vector<std::string> const list(doomed.begin(), doomed.end());
    // Follows the loop, which looks up each module's prime_path in the primer. The pump comes
    // last, so that the next preparation step starts with the doomed modules already abandoned.
    preparation_.primer().abandon(list);
    preparation_.progressed(clock_.now());
    peer_.pump_preparation();
  }
  if (!fallback_) {
    // Read before update_issue_, which removes the issue; without it, the status would not be told
    // when the last doomed module goes.
    bool const had = state_.issues.has("modules-doomed");
    // The empty map hands back any file routed earlier. As apply_diff_ returns early when no file
    // changes, the issue is updated here separately.
    apply_diff_({});
    update_issue_();
    if (had || !doomed.empty()) host_->status_changed();
    return;
  }
  apply_diff_(std::move(next));
}

void DoomRouter::apply_diff_(std::map<std::string, DoomedFile> next) {
  // From here on the stored files are the new ones, so the lookup of a newly doomed file below
  // always finds a record.
  auto const [newly, handed_back] = state_.doomed.route(std::move(next));
  std::string const root = host_->root_directory();
  for (std::string const& file : newly) {
    // Requests that waited with the held file are declined, since clangd will not be given it.
    peer_.answer_held(state_.held_files.release(file), false);
    DoomedFile const& doomed = *state_.doomed.file(file);
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != file) continue;
      state_.documents.stop_awaiting(doc.uri);
      quarantine_.release(file);
      // A file can be listed again merely because its reason changed. The close is sent only if
      // there was a version to drop and clangd is ready, while the diagnostic below is published
      // either way.
      if (state_.documents.drop_version(doc.uri) && state_.lifecycle.ready())
        (void)peer_.send(
            lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
      if (Document* record = state_.documents.find(doc.uri)) record->state.reset();
      state_.documents.prune(doc.uri);
      publish_diagnostic(doc, doomed);
    }
    host_->record_event(
        "file-doomed",
        {{"file", file}, {"module", doomed.via_module}, {"rootModule", doomed.root_module}, {"reason", doomed.reason}});
  }
  for (std::string const& file : handed_back) {
    base::log::info("handing {} back to clangd ({}): what made its module fail has changed, so it is tried again", file,
                    root);
    host_->record_event("file-handed-back", {{"file", file}, {"why", "the failed module's inputs changed"}});
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != file) continue;
      // Sent under the same engine name as publish_diagnostic uses, to clear the module failure,
      // and before the file is opened so that it cannot wipe out newer results.
      host_->publish_engine_diagnostics("clangd", doc.uri, json::array(), std::nullopt);
      // Being handed back does not override other grounds for keeping a file from clangd. A file
      // already held is left to its hold.
      if (state_.lifecycle.ready() && !peer_.excluded(doc.path) && !quarantine_.contains(file) &&
          !state_.held_files.contains(file))
        peer_.open_or_hold(doc, true, clock_.now());
    }
  }
  if (newly.empty() && handed_back.empty()) return;
  update_issue_();
  if (!newly.empty())
    base::log::warning("{} file{} routed to marnel's own engine ({}): {}", newly.size(), newly.size() == 1 ? "" : "s",
                       root, state_.doomed.issue_message());
  host_->status_changed();
}

void DoomRouter::update_issue_() {
  // Removed before it is added again, so that a new count or reason replaces the old text instead
  // of standing beside it.
  state_.issues.remove("modules-doomed");
  // A module that fails on the project's own command is the user's code to
  // mend; one read with inferred flags may fail where the project's build
  // does not, and its importers then go without answers for no fault of
  // theirs, which the status must not call ready.
  if (!state_.doomed.modules().empty())
    state_.issues.append(
        {"modules-doomed", state_.doomed.issue_message(), "marnel.showLogs", state_.doomed.category()});
}

// Places the message on the import of the module that dooms the file, else on the file's own
// module declaration if it names that module, else on the first character.
void DoomRouter::publish_diagnostic(DocumentView const& doc, DoomedFile const& doomed) {
  project::ScanResult const scan = project::scan_source(doc.text, false);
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
    // A partition is compared by its full name: module net with partition io becomes net:io.
    if (!scan.declaration->partition.empty()) name += ":" + scan.declaration->partition;
    if (name == doomed.via_module) range = scan.declaration->range;
  }
  // A file importing failed module a reads that a did not compile; one importing b, which imports
  // a, reads that b cannot be built because of a.
  std::string const message = doomed.via_module == doomed.root_module
                                  ? std::format("module {} did not compile: {}", doomed.root_module, doomed.reason)
                                  : std::format("module {} cannot be built because {} did not compile: {}",
                                                doomed.via_module, doomed.root_module, doomed.reason);
  json diagnostic = {{"range",
                      {{"start", {{"line", range.start.line}, {"character", range.start.character}}},
                       {"end", {{"line", range.end.line}, {"character", range.end.character}}}}},
                     {"severity", 1},
                     {"code", "module-failed"},
                     {"source", "marnel"},
                     {"message", message}};
  // Version 0 is treated as no version and is not passed on.
  host_->publish_engine_diagnostics("clangd", doc.uri, json::array({std::move(diagnostic)}),
                                    doc.version != 0 ? std::optional<std::int64_t>(doc.version) : std::nullopt);
}

// Leaves the doomed modules and files as they were; both callers run recompute afterwards.
bool DoomRouter::forget_changed() {
  std::vector<std::string> const changed =
      state_.doomed.forget_changed_roots(state_.plan_tables, base::file_stamp, folds());
  for (std::string const& module : changed) {
    base::log::info("trying module {} again ({}): it or a module it imports changed", module, host_->root_directory());
    host_->record_event("module-retry", {{"module", module}});
    // The failure kept elsewhere for this module goes together with its root.
    peer_.forget_module_failure(module);
  }
  return !changed.empty();
}

// While an input was touched too recently, nothing is compared or forgotten, and quiet has noted
// when to ask again. A quiet spell in which nothing differs leaves the verdicts standing and skips
// the recompute.
void DoomRouter::retry_when_quiet(Time now) {
  bool const quiet =
      state_.doomed.quiet(now, [&](std::string const& file) { return recent_.touched_at(key_of(file)); });
  if (quiet && forget_changed()) recompute();
}

// These modules are not roots, so no doom spreads from them, and forgetting one needs no recompute
// of its own.
bool DoomRouter::forget_changed_unresolved() {
  std::vector<std::string> const retry = state_.doomed.forget_changed_unresolved(
      state_.plan_tables, [&](std::string const& path) { return peer_.generated(path); }, base::file_stamp, folds());
  for (std::string const& module : retry) {
    base::log::info("trying module {} again ({})", module, host_->root_directory());
    host_->record_event("module-retry", {{"module", module}});
  }
  return !retry.empty();
}

// From here on, each operation goes straight to its owner: the plan applier, the preparer, the
// document sync or the module failures.
bool DoomRouterAdaptor::generated(std::string_view path) const { return applier_.generated(path); }

void DoomRouterAdaptor::close_importer_unit(std::string const& uri, std::string const& key) {
  preparer_.close(uri, key);
}

void DoomRouterAdaptor::pump_preparation() { preparer_.pump(); }

void DoomRouterAdaptor::open_or_hold(DocumentView const& view, bool returning, DoomRouter::Time now) {
  sync_.open_or_hold(view, returning, now);
}

void DoomRouterAdaptor::answer_held(std::vector<Waiting> list, bool send) { sync_.answer_held(std::move(list), send); }

void DoomRouterAdaptor::forget_module_failure(std::string const& module) { failures_.forget_module(module); }

}  // namespace engine::clangd
