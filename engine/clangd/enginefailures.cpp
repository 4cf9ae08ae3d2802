#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

// A lock left by a clangd that is gone would keep this one waiting for
// ever; anything else it waits for is left alone.
void ClangdEngine::handle_module_lock_wait_(std::string const& path) {
  LockJudgement judged = remove_stale_module_lock(path, module_lock_directory(database_directory_), child_.pid());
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

// clangd does not build a file's prerequisites again by itself once they
// failed: a file whose build met a worker ended at its deadline, or a module
// not there yet, keeps those diagnostics and an empty hover for the rest of
// the session. Once preparation rests, each such open file is closed in
// clangd and opened again, so its modules are looked up anew.
void ClangdEngine::check_failed_importers() {
  std::map<std::string, std::string> const failed = failures_.take_unplaced();
  if (failed.empty() || !state_.lifecycle.ready()) return;
  for (DocumentView const& doc : host_->documents()) {
    if (doc.path.empty()) continue;
    auto failure = failed.find(key_of(doc.path));
    if (failure == failed.end() || kept_from_clangd(doc.path) || !state_.documents.is_open(doc.uri)) continue;
    base::log::info("checking {} again ({}): its modules are prepared now, and its last build met: {}", doc.path,
                    host_->root_directory(), failure->second);
    host_->record_event("file-checked-again", {{"file", doc.path}, {"reason", failure->second}});
    if (state_.documents.drop_version(doc.uri))
      (void)send(
          lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
    document_sync_.open_or_hold(doc, true, now_());
  }
}

// -- What the module failures ask of the engine --
bool ClangdEngine::kept_from_clangd(std::string const& path) const {
  return excluded(path) || aside_.quarantined(path) || state_.held_files.contains(key_of(path)) || doomed(path);
}

bool ClangdEngine::unit_read(SteadyTime planned_at, SteadyTime now) const {
  return !unit_unread(planned_at, document_sync_.files_opened(), document_sync_.first_opened_at(), now);
}

void ClangdEngine::become_incompatible(std::string const& line) {
  base::log::error("clangd cannot run on this system ({}): {}", host_->root_directory(), line);
  state_.lifecycle.become_incompatible();
  restarts_.clear();
  // The end may have been noticed before the line that explains it: it is
  // not a crash, so it is not settled as one.
  exits_.drop();
  state_.issues.remove("engine-crashed");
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
  state_.issues.add({"engine-incompatible", std::move(message), "marnel.showLogs", "environment"});
  host_->record_event("engine-incompatible", {{"line", line}});
  road_.decline_waiting();
  host_->engine_settled("clangd", json::object());
  host_->status_changed();
}

}  // namespace engine::clangd
