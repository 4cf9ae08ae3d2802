// Tool runs of a workspace: each finished run is kept in the journal, and a
// change of the environment the tools run in is noted before it.
#include "orchestrator/incidents/toolruns.h"

#include "orchestrator/incidents/journal.h"
#include "tools/toolenv.h"

namespace orchestrator {

void ToolRuns::finished(lsp::json const& record) {
  std::string environment = lsp::string_at(record, "environment").value_or("");
  if (!environment.empty() && environment != environment_noted_) {
    environment_noted_ = environment;
    // Read without waiting: a login shell still being read says so.
    toolenv::Environment const now = toolenv::get(0);
    journal_.add("tool-environment", lsp::json{{"source", environment},
                                               {"durationMs", now.durationMs},
                                               {"differing", now.differing},
                                               {"reason", now.reason}});
  }
  journal_.add("tool-run", record);
}

}  // namespace orchestrator
