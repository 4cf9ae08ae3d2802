// Kept answers on the road of a request through a workspace: the core
// engine's answer is kept, given again when the engine is slow, and the
// engine's late answer is kept in the background.
#include <gtest/gtest.h>

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"
#include "zuvolibs/os/env.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using Hold = std::optional<engine::Answer>;

json hover_of(std::string const& text) { return json{{"contents", {{"kind", "markdown"}, {"value", text}}}}; }

TEST(KeptAnswers, a_slow_engine_gets_the_kept_answer_and_its_late_answer_is_kept) {
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start();
  std::string text = "int counter;\nint x = counter;\n";
  f.open("a.cpp", text);
  f.core->answer = [](engine::RequestView const&, json const&) {
    return Hold(engine::Answer::result(hover_of("int counter")));
  };
  f.workspace->route_client_request(f.request(1, "textDocument/hover", "a.cpp", 1, 10));
  EXPECT_EQ(f.sink.replies_to(1).at(0)["result"], hover_of("int counter"));

  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.workspace->route_client_request(f.request(2, "textDocument/hover", "a.cpp", 1, 10));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  ASSERT_EQ(probe.jobs(), 1u);
  ASSERT_TRUE(probe.job_found_kept_answer(0));
  EXPECT_EQ(*probe.job_deadline(0) - probe.job_started(0), std::chrono::milliseconds(450));
  f.clock.advance_to(*probe.job_deadline(0));
  f.workspace->handle_timers();
  json served = f.sink.replies_to(2).at(0)["result"];
  EXPECT_EQ(served["contents"]["value"], "int counter");
  EXPECT_EQ(served["range"]["start"], json({{"line", 1}, {"character", 8}}));
  EXPECT_EQ(probe.backgrounds(), 1u);

  // Asked again while the check is out: served at once, no engine asked.
  int asked = f.core->requests;
  f.workspace->route_client_request(f.request(3, "textDocument/hover", "a.cpp", 1, 10));
  EXPECT_EQ(f.sink.replies_to(3).size(), 1u);
  EXPECT_EQ(f.core->requests, asked);

  f.core->release(engine::Answer::result(hover_of("int counter = 0")));
  EXPECT_EQ(f.sink.replies_to(2).size(), 1u);
  EXPECT_EQ(probe.backgrounds(), 0u);
  EXPECT_EQ(probe.answers().background_counts().at("answered"), 1u);
  auto again = probe.answers().read("textDocument/hover", f.uri("a.cpp"), f.path("a.cpp"), text,
                                    json{{"position", {{"line", 1}, {"character", 10}}}},
                                    probe.answer_fingerprint(f.path("a.cpp"), text));
  EXPECT_EQ(probe.answers().lookup(*again)->entry.result,
            json({{"contents", {{"kind", "markdown"}, {"value", "int counter = 0"}}}}));

  // The check is over: the same question goes to the engine again, and is
  // not given the kept answer at once.
  f.workspace->route_client_request(f.request(4, "textDocument/hover", "a.cpp", 1, 10));
  EXPECT_EQ(f.core->requests, asked + 1);
  EXPECT_TRUE(f.sink.replies_to(4).empty());
}

// Turning off the re-use of answers while a word is typed turns off the
// answers kept for a slow engine too: nothing is kept, nothing is served.
TEST(KeptAnswers, none_are_kept_when_completion_refiltering_is_off) {
  for (char const* setting : {"on", "off"}) {
    os::env::detail::ScopedVariables variables{{"MARNEL_COMPLETION_REFILTER", setting}};
    WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
    f.start();
    f.open("a.cpp", "int counter;\nint x = counter;\n");
    f.core->answer = [](engine::RequestView const&, json const&) {
      return Hold(engine::Answer::result(hover_of("int counter")));
    };
    f.workspace->route_client_request(f.request(1, "textDocument/hover", "a.cpp", 1, 10));
    f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
    f.workspace->route_client_request(f.request(2, "textDocument/hover", "a.cpp", 1, 10));
    orchestrator::WorkspaceProbe probe(*f.workspace);
    bool const on = std::string_view(setting) == "on";
    EXPECT_EQ(probe.answers().enabled(), on) << setting;
    ASSERT_EQ(probe.jobs(), 1u) << setting;
    EXPECT_EQ(probe.job_found_kept_answer(0), on) << setting;
  }
}

TEST(KeptAnswers, an_engine_error_in_the_background_keeps_nothing) {
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start();
  f.open("a.cpp", "int counter;\nint x = counter;\n");
  f.core->answer = [](engine::RequestView const&, json const&) {
    return Hold(engine::Answer::result(hover_of("kept")));
  };
  f.workspace->route_client_request(f.request(1, "textDocument/hover", "a.cpp", 1, 10));
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.workspace->route_client_request(f.request(2, "textDocument/hover", "a.cpp", 1, 10));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  f.clock.advance_to(*probe.job_deadline(0));
  f.workspace->handle_timers();
  f.core->release(engine::Answer::error(json{{"code", -32603}, {"message", "x"}}));
  EXPECT_EQ(probe.answers().background_counts().at("dropped"), 1u);
  EXPECT_FALSE(probe.answers().background_counts().contains("answered"));
}

// A member completion the editor cancelled is finished in the background;
// the editor that asked for it hears when the engine's answer is in, for the
// text it asked about.
TEST(KeptAnswers, a_cancelled_member_completion_is_announced_when_the_engine_answers) {
  struct Case {
    bool capable;
    bool edited;
    bool empty;
    bool announced;
  };
  for (Case c : {Case{true, false, false, true}, Case{false, false, false, false}, Case{true, true, false, false},
                 Case{true, false, true, false}}) {
    WorkspaceFixture f({.core = true, .native = false});
    json params = json::object();
    if (c.capable) params = {{"capabilities", {{"experimental", {{"cxxModules", {{"completionReady", true}}}}}}}};
    f.start(params);
    std::string const text = "struct S { int value; };\nint f(S s) { return s.v; }\n";
    f.open("a.cpp", text);
    f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
    f.workspace->route_client_request(f.request(7, "textDocument/completion", "a.cpp", 1, 23));
    f.workspace->cancel(7);
    ASSERT_EQ(orchestrator::WorkspaceProbe(*f.workspace).backgrounds(), 1u);
    if (c.edited) {
      json change{{"textDocument", {{"uri", f.uri("a.cpp")}, {"version", 2}}},
                  {"contentChanges", json::array({{{"text", text + "\n"}}})}};
      f.workspace->did_change(lsp::make_notification("textDocument/didChange", change), change);
    }
    json const items = c.empty ? json::array() : json::array({{{"label", "value"}}});
    f.core->release(engine::Answer::result(json{{"isIncomplete", false}, {"items", items}}));
    auto ready = f.sink.notifications("cxxModules/completionReady");
    ASSERT_EQ(ready.size(), c.announced ? 1u : 0u) << c.capable << c.edited << c.empty;
    if (c.announced) {
      EXPECT_EQ(ready[0]["params"],
                json({{"uri", f.uri("a.cpp")}, {"version", 1}, {"position", {{"line", 1}, {"character", 23}}}}));
    }
  }
}

// The engine answers the cancel of the oldest check at once, from inside the
// eviction that makes room for a third check: the answer waits until the
// eviction is over, and every request is answered once.
TEST(KeptAnswers, a_cancel_answered_at_once_while_checks_make_room_waits_for_the_eviction) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.open("a.cpp", "struct S { int value; };\nint f(S s) { return s.v; }\n");
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.core->honours_cancel = true;
  for (int id : {7, 8, 9}) {
    f.workspace->route_client_request(f.request(id, "textDocument/completion", "a.cpp", 1, 23));
    f.workspace->cancel(id);
  }
  EXPECT_EQ(orchestrator::WorkspaceProbe(*f.workspace).backgrounds(), 2u);
  EXPECT_EQ(f.core->cancels, std::vector<json>{json(7)});
  EXPECT_EQ(orchestrator::WorkspaceProbe(*f.workspace).answers().background_counts().at("dropped"), 1u);
  for (int id : {7, 8, 9}) EXPECT_EQ(f.sink.replies_to(id).size(), 1u) << id;
}

}  // namespace

// A kept completion goes out as text, written from the kept items, and
// reads as the value the composition gives; where the reply must still be
// changed (the kernel's provenance, an empty list that becomes the
// document's words) it is not.
TEST(KeptAnswers, a_kept_completion_goes_out_as_text_unless_the_reply_must_change) {
  struct Case {
    json id;
    json items;
    bool as_text;
    std::vector<std::string> labels;
  };
  json const range = {{"start", {{"line", 1}, {"character", 8}}}, {"end", {{"line", 1}, {"character", 9}}}};
  json const items =
      json::array({{{"label", "apple"}, {"textEdit", {{"insert", range}, {"replace", range}, {"newText", "apple"}}}},
                   {{"label", "apricot"},
                    {"additionalTextEdits", json::array()},
                    {"textEdit", {{"range", range}, {"newText", "apricot"}}}},
                   {{"label", "zeta"}}});
  for (Case const& c : {Case{2, items, true, {"apple", "apricot"}}, Case{"k:2", items, false, {"apple", "apricot"}},
                        Case{3, json::array({{{"label", "zeta"}}}), false, {"apple", "apricot"}}}) {
    SCOPED_TRACE(c.id.dump());
    WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
    f.start();
    f.open("a.cpp", "int apple; int apricot;\nint x = ap\n");
    f.core->answer = [&](engine::RequestView const&, json const&) {
      // Incomplete, so that no word answer serves the second request first.
      return Hold(engine::Answer::result(json{{"isIncomplete", true}, {"items", c.items}}));
    };
    f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 1, 10));
    ASSERT_EQ(f.sink.replies_to(1).size(), 1u);
    f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
    f.workspace->route_client_request(f.request(c.id, "textDocument/completion", "a.cpp", 1, 10));
    orchestrator::WorkspaceProbe probe(*f.workspace);
    ASSERT_EQ(probe.jobs(), 1u);
    ASSERT_TRUE(probe.job_found_kept_answer(0));
    f.clock.advance_to(*probe.job_deadline(0));
    f.workspace->handle_timers();
    auto replies = f.sink.replies_to(c.id);
    ASSERT_EQ(replies.size(), 1u);
    json const& result = replies[0]["result"];
    std::vector<std::string> labels;
    for (json const& item : result["items"]) labels.push_back(item["label"]);
    std::ranges::sort(labels);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(replies[0].contains("provenance"), c.id.is_string());
    ASSERT_EQ(f.sink.texts.size(), c.as_text ? 1u : 0u);
    if (!c.as_text) continue;
    EXPECT_EQ(f.sink.texts[0], lsp::dump(result));
    // The edits are moved to the word typed, the extra edits left out.
    json const typed = {{"start", {{"line", 1}, {"character", 8}}}, {"end", {{"line", 1}, {"character", 10}}}};
    EXPECT_EQ(result["items"][0]["textEdit"]["insert"], typed);
    EXPECT_EQ(result["items"][0]["textEdit"]["replace"], typed);
    EXPECT_EQ(result["items"][1]["textEdit"]["range"], typed);
    EXPECT_FALSE(result["items"][1].contains("additionalTextEdits"));
    // The check in the background still compares the engine's answer with
    // what was served.
    f.core->release(
        engine::Answer::result(json{{"isIncomplete", false}, {"items", json::array({{{"label", "apple"}}})}}));
    EXPECT_EQ(probe.answers().different(), 1u);
  }
}
