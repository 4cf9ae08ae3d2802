// The tool runs of a workspace: each finished run is kept in the journal,
// and a change of the environment the tools run in is noted before it.
//
// A part of the workspace that owns the environment last noted, and adds
// to the journal it is given. Session thread only.
#pragma once

#include <string>

#include "lsp/jsonrpc.h"

namespace orchestrator {

class Journal;

class ToolRuns {
 public:
  explicit ToolRuns(Journal& journal) : journal_(journal) {}

  // A run finished; `record` is the recorder's, with the environment the
  // tool ran in.
  void finished(lsp::json const& record);

 private:
  Journal& journal_;
  std::string environment_noted_;
};

}  // namespace orchestrator
