// Tool runs of a workspace: every run is journalled, and a change of the
// environment the tools ran in is noted before it.
#include <gtest/gtest.h>

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using json = lsp::json;

TEST(ToolRuns, an_environment_change_is_noted_before_the_run) {
  fake::WorkspaceFixture f({.core = false, .native = false});
  std::vector<json> records = {
      {{"program", "1"}, {"environment", "editor"}},
      {{"program", "2"}, {"environment", "editor"}},
      {{"program", "3"}},
      {{"program", "4"}, {"environment", ""}},
      {{"program", "5"}, {"environment", "given"}},
      {{"program", "6"}, {"environment", "editor"}},
  };
  for (json const& record : records) f.workspace->handle_tool_run(record);
  std::vector<std::string> kinds;
  for (json const& e : orchestrator::WorkspaceProbe(*f.workspace).journal().recent(50)) {
    kinds.push_back(e["kind"] == "tool-run" ? "run " + e["detail"]["program"].get<std::string>()
                                            : "env " + e["detail"]["source"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"env editor", "run 1", "run 2", "run 3", "run 4", "env given", "run 5",
                                             "env editor", "run 6"}));
}

}  // namespace
