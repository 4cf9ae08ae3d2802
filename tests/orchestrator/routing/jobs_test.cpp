// The road of a request through a workspace to fake engines: special
// routes, the chain and the fan-out, errors, cancellation, deadlines, and
// exactly one reply for every request of a random mix.
#include <gtest/gtest.h>

#include <random>

#include "engine/native/engine.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using Hold = std::optional<engine::Answer>;

json space_context() { return json{{"context", {{"triggerKind", 2}, {"triggerCharacter", " "}}}}; }

TEST(Jobs, a_space_off_an_import_line_gets_an_empty_list_at_once) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.open("a.cpp", "int x = \nimport \n");
  f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 0, 8, space_context()));
  f.workspace->route_client_request(f.request(2, "textDocument/completion", "a.cpp", 1, 7, space_context()));
  EXPECT_EQ(f.core->requests, 0);
  EXPECT_EQ(f.sink.replies_to(1).at(0)["result"], json({{"isIncomplete", false}, {"items", json::array()}}));
  // On an import line without a native engine: the same list, through the
  // finishing step (which notes it).
  EXPECT_EQ(f.sink.replies_to(2).at(0)["result"], json({{"isIncomplete", false}, {"items", json::array()}}));
  auto report = f.workspace->report();
  EXPECT_EQ(report["completion"]["spaceTrigger"]["count"], 2);
  EXPECT_EQ(report["completion"]["spaceTrigger"]["passed"], 1);
  EXPECT_EQ(report["requests"]["textDocument/completion"]["count"], 1);
}

TEST(Jobs, errors_pass_unchanged_except_for_completion_which_gets_document_words) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  json error{{"code", -32602}, {"message", "bad"}};
  f.core->answer = [&](engine::RequestView const&, json const&) { return Hold(engine::Answer::error(error)); };
  f.open("a.cpp", "int value = 1;\nint velocity;\nint x = v");
  f.workspace->route_client_request(f.request(1, "textDocument/hover", "a.cpp", 0, 5));
  f.workspace->route_client_request(f.request(2, "textDocument/completion", "a.cpp", 2, 9));
  EXPECT_EQ(f.sink.replies_to(1).at(0)["error"], error);
  json completion = f.sink.replies_to(2).at(0)["result"];
  EXPECT_EQ(completion["isIncomplete"], true);
  EXPECT_EQ(completion["items"][0]["label"], "velocity");
  EXPECT_EQ(f.workspace->report()["requests"]["textDocument/completion"]["answeredBy"]["marnel"], 1);
}

// An engine's own text of a result goes out as it came, unless finishing
// the job changes the result. The text spells the value otherwise than the
// library would write it, so the test sees which one went.
TEST(Jobs, an_engines_text_goes_out_as_it_came_unless_the_reply_must_change) {
  json const locations = json::array({{{"uri", "file:///a.cpp"}, {"range", json::object()}}});
  std::string const text = R"([{"range":{},"uri":"file:\/\/\/a.cpp"}])";
  ASSERT_EQ(lsp::parse(text).value(), locations);
  struct Case {
    json id;
    std::string method;
    bool with_text;
    bool as_text;
  };
  for (Case const& c :
       {Case{1, "textDocument/references", true, true}, Case{2, "textDocument/definition", true, true},
        Case{3, "textDocument/references", false, false}, Case{"k:4", "textDocument/references", true, false},
        Case{5, "textDocument/completion", true, false}, Case{6, "textDocument/rename", true, false}}) {
    SCOPED_TRACE(c.id.dump());
    WorkspaceFixture f({.core = true, .native = false});
    f.start();
    f.core->answer = [&](engine::RequestView const&, json const&) {
      engine::Answer answer = engine::Answer::result(locations);
      if (c.with_text) answer.text = text;
      return Hold(std::move(answer));
    };
    f.open("a.cpp", "int x;\n");
    f.workspace->route_client_request(f.request(c.id, c.method, "a.cpp", 0, 4));
    auto replies = f.sink.replies_to(c.id);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(f.sink.texts.size(), c.as_text ? 1u : 0u);
    if (c.as_text) {
      EXPECT_EQ(f.sink.texts[0], text);
      EXPECT_EQ(replies[0]["result"], locations);
    }
  }
}

// Two spellings of one file in the engine's answer are one editor URI: the
// editor gets each site once, in the engine's order.
TEST(Jobs, a_references_answer_lists_each_site_once) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  json const site = {{"uri", "file:///a.cpp"}, {"range", {{"start", {{"line", 0}, {"character", 4}}}}}};
  json const other = {{"uri", "file:///b.cpp"}, {"range", {{"start", {{"line", 2}, {"character", 1}}}}}};
  f.core->answer = [&](engine::RequestView const&, json const&) {
    engine::Answer answer = engine::Answer::result(json::array({site, other, site}));
    answer.text = lsp::dump(answer.payload);
    return Hold(std::move(answer));
  };
  f.open("a.cpp", "int x;\n");
  f.workspace->route_client_request(f.request(1, "textDocument/references", "a.cpp", 0, 4));
  EXPECT_TRUE(f.sink.texts.empty());
  EXPECT_EQ(f.sink.replies_to(1).at(0)["result"], json::array({site, other}));
}

TEST(Jobs, a_kernel_request_carries_provenance_and_an_editor_request_does_not) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(engine::Answer::result("hover")); };
  f.open("a.cpp", "int x;\n");
  f.workspace->route_client_request(f.request("k:1", "textDocument/hover", "a.cpp", 0, 4));
  f.workspace->route_client_request(f.request(7, "textDocument/hover", "a.cpp", 0, 4));
  EXPECT_EQ(f.sink.replies_to("k:1").at(0)["provenance"]["source"], "engine");
  EXPECT_FALSE(f.sink.replies_to(7).at(0).contains("provenance"));

  // "ka:" asks for the compiler's own answer: no time limit.
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.workspace->route_client_request(f.request("ka:2", "textDocument/hover", "a.cpp", 0, 4));
  f.workspace->route_client_request(f.request("k:3", "textDocument/hover", "a.cpp", 0, 4));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  ASSERT_EQ(probe.jobs(), 2u);
  EXPECT_FALSE(probe.job_deadline(0));
  EXPECT_TRUE(probe.job_deadline(1));
}

TEST(Jobs, a_job_past_its_deadline_is_answered_from_the_documents_own_words) {
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start();
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.open("a.cpp", "int counter;\nint c");
  f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 1, 5));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  ASSERT_EQ(probe.jobs(), 1u);
  auto const& deadline = probe.job_deadline(0);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline - probe.job_started(0), std::chrono::milliseconds(1000));
  EXPECT_LE(*f.workspace->next_deadline(), *deadline);
  f.clock.advance_to(*deadline);
  f.workspace->handle_timers();
  EXPECT_EQ(f.sink.replies_to(1).at(0)["result"]["items"][0]["label"], "counter");
  // The engine's late answer finds no job and makes no second reply.
  f.core->release(engine::Answer::result(json::array()));
  EXPECT_EQ(f.sink.replies_to(1).size(), 1u);
  // A method without a budget waits for its engine without a deadline.
  f.workspace->route_client_request(f.request(2, "textDocument/references", "a.cpp", 0, 4));
  EXPECT_FALSE(probe.job_deadline(0));
}

// A request already written to an engine ends with that engine's answer;
// a declined or empty answer after the cancel ends it as cancelled.
TEST(Jobs, a_cancelled_request_ends_with_its_engines_answer) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.open("a.cpp", "int x;\n");
  auto ask = [&](int id) {
    f.workspace->route_client_request(f.request(id, "textDocument/references", "a.cpp", 0, 4));
  };

  ask(1);  // the engine gives up the request when cancelled
  f.workspace->cancel(1);
  EXPECT_EQ(f.sink.replies_to(1).at(0)["error"], json({{"code", -32800}, {"message", "cancelled"}}));

  f.core->honours_cancel = false;
  ask(2);
  f.workspace->cancel(2);
  EXPECT_TRUE(f.sink.replies_to(2).empty());  // still with the engine
  f.core->release(engine::Answer::declined());
  EXPECT_EQ(f.sink.replies_to(2).at(0)["error"]["code"], -32800);

  ask(3);
  f.workspace->cancel(3);
  json error{{"code", -32001}, {"message", "engine said no"}};
  f.core->release(engine::Answer::error(error));
  EXPECT_EQ(f.sink.replies_to(3).at(0)["error"], error);

  ask(4);
  f.workspace->cancel(4);
  f.core->release(engine::Answer::result(json::array({1})));
  EXPECT_EQ(f.sink.replies_to(4).at(0)["result"], json::array({1}));

  f.workspace->cancel(99);  // no such job: every engine still hears of it
  EXPECT_EQ(f.core->cancels.back(), 99);
  EXPECT_EQ(orchestrator::WorkspaceProbe(*f.workspace).jobs(), 0u);
}

TEST(Jobs, a_rename_whose_edit_touches_a_read_only_file_is_refused) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  orchestrator::WorkspaceProbe probe(*f.workspace);
  probe.add_read_only_file(f.path("zuvo/core.cppm"));
  f.open("a.cpp", "int x;\n");
  std::vector<json> edits = {
      json{{"changes", {{f.uri("zuvo/core.cppm"), json::array()}}}},
      json{{"documentChanges",
            {{{"kind", "rename"}, {"oldUri", f.uri("zuvo/core.cppm")}, {"newUri", f.uri("b.cppm")}}}}},
      json{{"documentChanges",
            {{{"kind", "rename"}, {"oldUri", f.uri("c.cppm")}, {"newUri", f.uri("zuvo/core.cppm")}}}}},
      json{{"documentChanges", {{{"kind", "delete"}, {"uri", f.uri("zuvo/core.cppm")}}}}},
  };
  // The ownership questions find the symbol in a.cpp itself.
  json here{{"uri", f.uri("a.cpp")},
            {"range", {{"start", {{"line", 0}, {"character", 4}}}, {"end", {{"line", 0}, {"character", 5}}}}}};
  auto answering = [&](json const& edit) {
    return [&, edit](engine::RequestView const& view, json const&) {
      return Hold(engine::Answer::result(view.method == "textDocument/rename" ? edit : here));
    };
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    f.core->answer = answering(edits[i]);
    f.workspace->route_client_request(f.request(static_cast<int>(i), "textDocument/rename", "a.cpp", 0, 4));
    auto reply = f.sink.replies_to(static_cast<int>(i)).at(0);
    EXPECT_EQ(reply["error"]["code"], -32803) << i;
    EXPECT_EQ(
        reply["error"]["message"],
        "core.cppm is zuvo's engine interface, which zuvo writes for each of its versions and which is not edited");
  }
  // With no engine to ask, the rename cannot be confirmed.
  f.core->claim = [](engine::RequestView const&) { return false; };
  f.workspace->route_client_request(f.request(8, "textDocument/rename", "a.cpp", 0, 4));
  EXPECT_EQ(f.sink.replies_to(8).at(0)["error"]["message"],
            "Cannot confirm rename ownership: no compiler can resolve the symbol");
  f.core->claim = nullptr;

  json fine{{"documentChanges", {{{"kind", "rename"}, {"oldUri", f.uri("c.cppm")}, {"newUri", f.uri("d.cppm")}}}}};
  f.core->answer = answering(fine);
  f.workspace->route_client_request(f.request(9, "textDocument/rename", "a.cpp", 0, 4));
  EXPECT_EQ(f.sink.replies_to(9).at(0)["result"], fine);
}

TEST(Jobs, the_chain_moves_on_past_declined_and_empty_answers) {
  WorkspaceFixture f;
  f.start();
  f.open("a.cpp", "int x;\n");
  std::vector<Hold> native_says = {engine::Answer::declined(), engine::Answer::result(nullptr),
                                   engine::Answer::result(nullptr)};
  std::vector<Hold> core_says = {engine::Answer::result("core"), engine::Answer::result("core"),
                                 engine::Answer::declined()};
  std::vector<json> replies = {"core", "core", nullptr};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    f.native->answer = [&](engine::RequestView const&, json const&) { return native_says[i]; };
    f.core->answer = [&](engine::RequestView const&, json const&) { return core_says[i]; };
    int id = static_cast<int>(i);
    f.workspace->route_client_request(f.request(id, "textDocument/definition", "a.cpp", 0, 4));
    EXPECT_EQ(f.sink.replies_to(id).at(0)["result"], replies[i]) << i;
  }
  // Native first (priority 100), then the core engine.
  EXPECT_EQ(f.native->requests, 3);
  EXPECT_EQ(f.core->requests, 3);
  EXPECT_EQ(f.workspace->report()["requests"]["textDocument/definition"]["answeredBy"]["clangd"], 2);
}

TEST(Jobs, a_fan_out_joins_results_and_lets_an_error_or_a_cancel_decide) {
  WorkspaceFixture f;
  f.start();
  f.open("a.cpp", "int x;\n");
  json error{{"code", -32603}, {"message", "broken"}};
  struct Case {
    Hold native;
    Hold core;
    json expected;  // a result, or the error object
  };
  std::vector<Case> cases = {
      {engine::Answer::result(json::array({{{"name", "m"}}})), engine::Answer::result(json::array({{{"name", "c"}}})),
       json{{"result", json::array({{{"name", "m"}}, {{"name", "c"}}})}}},
      {engine::Answer::result(json::array({{{"name", "m"}}})), engine::Answer::error(error), json{{"error", error}}},
      {engine::Answer::cancelled(), engine::Answer::error(error),
       json{{"error", {{"code", -32800}, {"message", "cancelled"}}}}},
      {engine::Answer::declined(), engine::Answer::result(nullptr), json{{"result", json::array()}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    f.native->answer = [&](engine::RequestView const&, json const&) { return cases[i].native; };
    f.core->answer = [&](engine::RequestView const&, json const&) { return cases[i].core; };
    int id = static_cast<int>(i);
    f.workspace->route_client_request(f.request(id, "textDocument/documentSymbol", "a.cpp", 0, 0));
    auto reply = f.sink.replies_to(id).at(0);
    for (auto const& [member, value] : cases[i].expected.items()) EXPECT_EQ(reply[member], value) << i;
  }
  EXPECT_EQ(f.workspace->report()["requests"]["textDocument/documentSymbol"]["answeredBy"]["merged"], 4);
}

TEST(Jobs, without_a_core_engine_the_real_native_engine_answers_alone) {
  WorkspaceFixture f({.core = false, .native = false});
  // The shipped native engine over the workspace's own index.
  orchestrator::SessionOptions options;
  options.engine_factories = [](orchestrator::SessionOptions const&, engine::PayloadPaths const&, bool) {
    orchestrator::EngineFactories factories;
    factories.native = [](engine::native::index::ModuleIndex const& index) {
      return engine::native::make_engine(index, {});
    };
    return factories;
  };
  f.workspace.reset();
  // Made as the fixture makes its own: no compiler is probed on a load
  // thread that would outlast the test.
  f.make_(std::move(options));
  f.start();
  EXPECT_EQ(f.capability_calls, 1);
  f.open("m.cppm", "export module m;\nexport int answer();\n");
  f.open("a.cpp", "import \n");
  f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 0, 7, space_context()));
  json result = f.sink.replies_to(1).at(0)["result"];
  ASSERT_FALSE(result.is_null());
  EXPECT_NE(lsp::dump(result).find("\"m\""), std::string::npos) << result;
}

}  // namespace
