// Read-only files and the rename preflight: edits in a read-only file are
// refused at once, and a rename is first asked where its symbol is defined and
// declared.
#include <gtest/gtest.h>

#include <fstream>

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using Hold = std::optional<engine::Answer>;

// Takes the numbers as they are, so a test can also build a range that is reversed or has a
// negative column.
json range(int l0, int c0, int l1, int c1) {
  return {{"start", {{"line", l0}, {"character", c0}}}, {"end", {{"line", l1}, {"character", c1}}}};
}

class Preflight : public ::testing::Test {
 protected:
  // The clock moves only when a test moves it, which lets the timeout test reach the deadline
  // without waiting.
  Preflight() : f({.core = true, .native = false, .manual_clock = true}) {
    f.start();
    orchestrator::WorkspaceProbe probe(*f.workspace);
    // Marked through the probe before any request is made, so each test starts with one editable
    // file and one read-only file open.
    probe.add_read_only_file(f.path("zuvo/core.cppm"));
    f.open("a.cpp", "int x;\n");
    f.open("zuvo/core.cppm", "export module core;\n");
  }
  json location(std::string const& file) { return {{"uri", f.uri(file)}, {"range", range(0, 4, 0, 5)}}; }
  // Answers definition and declaration from the table, and the rename itself
  // with an ordinary edit.
  void answer(json definition, json declaration) {
    // The two tables are captured by value because the callback runs after answer() has returned
    // and its parameters are gone.
    f.core->answer = [this, definition, declaration](engine::RequestView const& view, json const&) {
      if (view.method == "textDocument/definition") return Hold(engine::Answer::result(definition));
      if (view.method == "textDocument/declaration") return Hold(engine::Answer::result(declaration));
      // This edit names only a.cpp, so a refusal in these tests comes from the definition or
      // declaration lookup and not from the edit itself.
      return Hold(engine::Answer::result(json{{"changes", {{f.uri("a.cpp"), json::array()}}}}));
    };
  }
  json reply(int id) { return f.sink.replies_to(id).at(0); }

  WorkspaceFixture f;
};

std::string const READ_ONLY =
    "core.cppm is zuvo's engine interface, which zuvo writes for each of its versions and which is not edited";

TEST_F(Preflight, edits_in_a_read_only_file_are_refused_at_once_and_reading_still_works) {
  answer(location("a.cpp"), location("a.cpp"));
  // Every method would get this answer, so a request wrongly passed to the engine would show up in
  // its reply.
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(engine::Answer::result("hover")); };
  f.workspace->route_client_request(f.request(1, "textDocument/formatting", "zuvo/core.cppm", 0, 0));
  f.workspace->route_client_request(f.request(2, "textDocument/prepareRename", "zuvo/core.cppm", 0, 0));
  f.workspace->route_client_request(f.request(3, "textDocument/rename", "zuvo/core.cppm", 0, 0));
  f.workspace->route_client_request(f.request(4, "textDocument/hover", "zuvo/core.cppm", 0, 0));
  // Each method is refused in the form its result allows: formatting gets an empty list of edits,
  // prepareRename gets null, and rename, which has a reason to show, gets an error.
  EXPECT_EQ(reply(1)["result"], json::array());
  EXPECT_TRUE(reply(2)["result"].is_null());
  EXPECT_EQ(reply(3)["error"], json({{"code", -32803}, {"message", READ_ONLY}}));
  EXPECT_EQ(reply(4)["result"], "hover");
  // The one request is the hover. The three editing methods were answered without the engine.
  EXPECT_EQ(f.core->requests, 1);
}

TEST_F(Preflight, a_rename_whose_definition_or_declaration_is_read_only_is_refused) {
  answer(location("zuvo/core.cppm"), location("a.cpp"));
  f.workspace->route_client_request(f.request(1, "textDocument/rename", "a.cpp", 0, 4, {{"newName", "y"}}));
  EXPECT_EQ(reply(1)["error"]["message"], READ_ONLY);
  // A read-only definition settles the matter, so neither the declaration nor the rename is asked
  // of the engine.
  EXPECT_EQ(f.core->asked_methods, std::vector<std::string>{"textDocument/definition"});

  // The first declaration is editable and the second is not, so a check that stopped at the first
  // location would let this rename through.
  answer(location("a.cpp"), json::array({location("a.cpp"), location("zuvo/core.cppm")}));
  f.workspace->route_client_request(f.request(2, "textDocument/rename", "a.cpp", 0, 4, {{"newName", "y"}}));
  EXPECT_EQ(reply(2)["error"]["message"], READ_ONLY);

  answer(location("a.cpp"), location("a.cpp"));
  f.workspace->route_client_request(f.request(3, "textDocument/rename", "a.cpp", 0, 4, {{"newName", "y"}}));
  EXPECT_TRUE(reply(3).contains("result"));
  // No lookup is left pending after two refusals and one completed rename.
  EXPECT_FALSE(orchestrator::WorkspaceProbe(*f.workspace).jobs());
}

TEST_F(Preflight, answers_that_name_no_valid_location_fail_the_ownership_check) {
  // A link whose selection, columns 4 to 9, runs past the end of its target range at column 5. The
  // protocol requires the selection to lie inside the target.
  json link{
      {"targetUri", f.uri("a.cpp")}, {"targetRange", range(0, 0, 0, 5)}, {"targetSelectionRange", range(0, 4, 0, 9)}};
  // In turn: no location, null, an end before its start, a negative column, the link above, and a
  // good location next to a number. The last shows that one bad element spoils the whole answer.
  std::vector<json> answers = {
      json::array(),
      nullptr,
      json{{"uri", f.uri("a.cpp")}, {"range", range(2, 0, 1, 0)}},
      json{{"uri", f.uri("a.cpp")}, {"range", range(0, -1, 0, 1)}},
      link,
      json::array({location("a.cpp"), 7}),
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The declaration is valid in each round, so the refusal can only come from the definition.
    answer(answers[i], location("a.cpp"));
    f.workspace->route_client_request(f.request(static_cast<int>(i), "textDocument/rename", "a.cpp", 0, 4));
    EXPECT_EQ(
        reply(static_cast<int>(i))["error"],
        json({{"code", -32803},
              {"message", "Cannot confirm rename ownership: the compiler returned no valid definition location"}}))
        << i;
  }
}

TEST_F(Preflight, a_change_while_the_question_is_pending_fails_the_rename) {
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.workspace->route_client_request(f.request(1, "textDocument/rename", "a.cpp", 0, 4));
  f.workspace->did_change(json::object(), json{{"textDocument", {{"uri", f.uri("a.cpp")}, {"version", 2}}},
                                               {"contentChanges", json::array({{{"text", "int y;\n"}}})}});
  // The location released is valid and editable. The rename still fails because the text changed
  // after the question was sent, and the position may no longer mean the same symbol.
  ASSERT_TRUE(f.core->release(engine::Answer::result(location("a.cpp"))));
  EXPECT_EQ(reply(1)["error"]["message"],
            "Cannot confirm rename ownership: the document or project changed while resolving the symbol");
}

TEST_F(Preflight, a_closed_file_needs_a_stamp_and_an_engine_that_resolves) {
  answer(location("a.cpp"), location("a.cpp"));
  // gone.cpp was neither opened nor written to disk, so the rename fails for want of a stamp
  // although the engine would give good locations.
  f.workspace->route_client_request(f.request(1, "textDocument/rename", "gone.cpp", 0, 4));
  EXPECT_EQ(reply(1)["error"]["message"],
            "Cannot confirm rename ownership: the closed document has no stable file stamp");

  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // request. b.cpp then has a stamp without being open, and the failure moves on to the engine's
  // refusal.
  std::ofstream(f.path("b.cpp")) << "int b;\n";
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(engine::Answer::declined()); };
  f.workspace->route_client_request(f.request(2, "textDocument/rename", "b.cpp", 0, 4));
  EXPECT_EQ(reply(2)["error"]["message"], "Cannot confirm rename ownership: the compiler did not resolve the symbol");
}

TEST_F(Preflight, a_pending_question_past_the_deadline_times_out) {
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.workspace->route_client_request(f.request(1, "textDocument/rename", "a.cpp", 0, 4));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  ASSERT_EQ(probe.jobs(), 1u);
  // Moves exactly onto the deadline, so reaching it already counts as timed out. The change of
  // clock alone does nothing until handle_timers runs.
  f.clock.advance_to(*probe.job_deadline(0));
  f.workspace->handle_timers();
  EXPECT_EQ(reply(1)["error"]["message"], "Cannot confirm rename ownership: symbol ownership lookup timed out");
  // The engine is also told to drop the question it still holds, under the id of the client's
  // rename.
  EXPECT_EQ(f.core->cancels.back(), 1);
}

}  // namespace
