// Tool runs of a workspace: each finished run is kept in the journal, and a
// change of the environment the tools run in is noted before it.
#include "orchestrator/workspaceimpl.h"
#include "tools/toolenv.h"

namespace orchestrator {

void Workspace::Impl::handle_tool_run(json const& record) {
  std::string environment = lsp::string_at(record, "environment").value_or("");
  if (!environment.empty() && environment != tool_environment_noted) {
    tool_environment_noted = environment;
    // Read without waiting: a login shell still being read says so.
    toolenv::Environment const now = toolenv::get(0);
    journal.add("tool-environment", json{{"source", environment},
                                         {"durationMs", now.durationMs},
                                         {"differing", now.differing},
                                         {"reason", now.reason}});
  }
  journal.add("tool-run", record);
}

}  // namespace orchestrator
