// A workspace's automatic bundles: an engine issue the server cannot
// recover from asks the session, once per issue code, for a diagnostic
// bundle, whose path the status then shows.
#include "orchestrator/workspaceimpl.h"

namespace orchestrator {

void Workspace::Impl::request_auto_bundles() {
  for (auto const& engine : engines) {
    for (engine::Issue const& issue : engine->status().issues) auto_bundles.issue_shown(issue.code);
  }
}

void Workspace::Impl::note_auto_bundle(std::string const& code, std::string const& path) {
  auto_bundles.written(code, path);
  journal.add("auto-bundle", json{{"code", code}, {"path", path}});
  workspace_status.update();
}

}  // namespace orchestrator
