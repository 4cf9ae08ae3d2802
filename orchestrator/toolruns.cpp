// Tool runs of a workspace: each finished run is kept in the journal, and a
// change of the environment the tools run in is noted before it.
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

void Workspace::Impl::handle_tool_run(json const& record) {
  std::string environment = lsp::string_at(record, "environment").value_or("");
  if (!environment.empty() && environment != tool_environment_noted) {
    tool_environment_noted = environment;
    // This server does not read a login shell's environment: its tools run
    // in its own, which is never "resolved" and differs in nothing.
    journal.add("tool-environment", json{{"source", environment},
                                         {"durationMs", 0},
                                         {"differing", json::array()},
                                         {"reason", "the tool environment has not been resolved yet"}});
  }
  journal.add("tool-run", record);
}

}  // namespace orchestrator
