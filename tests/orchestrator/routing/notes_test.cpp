// Request notes: the explanation of an empty hover while modules are
// prepared, and the note why a file is not formatted.
#include <gtest/gtest.h>

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using Hold = std::optional<engine::Answer>;

// Gives the details of the events of one kind among those that recent(500) returns, in the order
// it returns them. The filter runs after that limit, so an event of the wanted kind outside those
// 500 is not counted.
std::vector<json> journal_of(orchestrator::WorkspaceProbe probe, std::string const& kind) {
  std::vector<json> out;
  for (json const& event : probe.journal().recent(500)) {
    if (event["kind"] == kind) out.push_back(event["detail"]);
  }
  return out;
}

TEST(Notes, an_empty_hover_is_explained_while_modules_are_prepared) {
  json const preparing{{"contents",
                        {{"kind", "markdown"},
                         {"value",
                          "**marnel** is still preparing modules (3/10).\n\nAnswers for this file need the modules it "
                          "imports to be built first. Try again shortly."}}}};
  json const building{{"contents",
                       {{"kind", "markdown"},
                        {"value",
                         "**marnel**: the modules this file imports are still being built.\n\nAnswers for this file "
                         "need them first. Try again shortly."}}}};
  // A file that imports nothing only waits for its own first build.
  json const first_build{{"contents",
                          {{"kind", "markdown"},
                           {"value",
                            "**marnel**: clangd is still building this file.\n\nAnswers for it come once it is "
                            "built. Try again shortly."}}}};
  json const kept{{"contents", "int x"}};
  struct Case {
    std::uint64_t prepared, total;
    bool busy;
    json answer;
    json expected;
    // Stands last with a default so that the cases about the importing file can leave it out.
    char const* file = "a.cpp";
  };
  // The rows fix which explanation wins. Unfinished preparation comes before a busy file: 3 of 10
  // gives the preparing text whether or not a.cpp is busy. With 10 of 10 the busy flag decides,
  // and a null for a file that is not busy stays null. An answer with content passes unchanged
  // even at 3 of 10 and busy.
  std::vector<Case> cases = {
      {3, 10, false, nullptr, preparing},
      {3, 10, true, nullptr, preparing},
      {10, 10, true, nullptr, building},
      {10, 10, false, nullptr, nullptr},
      {0, 0, false, nullptr, nullptr},
      {3, 10, true, kept, kept},
      {10, 10, true, nullptr, first_build, "plain.cpp"},
      {0, 0, true, nullptr, first_build, "plain.cpp"},
  };
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  // The import line is what separates the last two explanations: a busy a.cpp gets the text about
  // imported modules, and a busy plain.cpp, which imports nothing, gets the one about its own
  // first build.
  f.open("a.cpp", "import m;\nint x;\n");
  f.open("plain.cpp", "int x;\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case const& c = cases[i];
    f.core->prepared = c.prepared;
    f.core->to_prepare = c.total;
    // Busy holds for the case's own file only, so the path the workspace asks about has to be that
    // of the hovered document.
    f.core->busy = [&](std::string_view path) { return c.busy && path == f.path(c.file); };
    f.core->answer = [&](engine::RequestView const&, json const&) { return Hold(engine::Answer::result(c.answer)); };
    // The row index serves as the request id, which keeps the replies of the rows apart in the one
    // sink they share.
    f.workspace->route_client_request(f.request(static_cast<int>(i), "textDocument/hover", c.file, 1, 4));
    EXPECT_EQ(f.sink.replies_to(static_cast<int>(i)).at(0)["result"], c.expected) << i;
  }
  // Another method keeps its null.
  f.core->prepared = 3;
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(engine::Answer::result(nullptr)); };
  f.workspace->route_client_request(f.request(50, "textDocument/definition", "a.cpp", 0, 4));
  EXPECT_TRUE(f.sink.replies_to(50).at(0)["result"].is_null());
}

TEST(Notes, a_file_not_formatted_is_noted_once_and_cleared_when_formatting_works_again) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.open("a.cpp", "int x;\n");
  orchestrator::WorkspaceProbe probe(*f.workspace);
  // While the engine accepts no requests, both formatting requests go unformatted for the same
  // reason. The second must not add another journal entry, or an editor that formats on each save
  // would fill the journal.
  f.core->accepting = false;
  f.workspace->route_client_request(f.request(1, "textDocument/formatting", "a.cpp", 0, 0));
  f.workspace->route_client_request(f.request(2, "textDocument/formatting", "a.cpp", 0, 0));
  EXPECT_EQ(journal_of(probe, "not-formatted").size(), 1u);
  ASSERT_EQ(probe.not_formatted().size(), 1u);
  EXPECT_EQ(probe.not_formatted().begin()->second,
            "clangd is starting or restarting; formatting is answered when it accepts requests again");
  // Other methods leave the note alone.
  f.core->accepting = true;
  // The engine accepts requests again here, yet the note stays after a hover. Only the formatting
  // request that follows clears it, so the clearing depends on the method and not just on the
  // engine's state.
  f.workspace->route_client_request(f.request(3, "textDocument/hover", "a.cpp", 0, 0));
  EXPECT_EQ(probe.not_formatted().size(), 1u);
  f.workspace->route_client_request(f.request(4, "textDocument/formatting", "a.cpp", 0, 0));
  EXPECT_TRUE(probe.not_formatted().empty())
      << (probe.not_formatted().empty() ? "" : probe.not_formatted().begin()->second);
}

}  // namespace
