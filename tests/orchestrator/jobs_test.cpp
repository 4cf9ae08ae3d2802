// The road of a request through a workspace to fake engines: special
// routes, the chain and the fan-out, errors, cancellation, deadlines, and
// exactly one reply for every request of a random mix.
#include <gtest/gtest.h>

#include <random>

#include "orchestrator/workspace_impl.h"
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
  EXPECT_EQ(report["spaceTrigger"]["count"], 2);
  EXPECT_EQ(report["spaceTrigger"]["passed"], 1);
  EXPECT_EQ(report["outcomes"]["result"], 1);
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
  EXPECT_EQ(f.workspace->report()["answeredBy"]["marnel"], 1);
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
}

TEST(Jobs, a_job_past_its_deadline_is_answered_from_the_documents_own_words) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.open("a.cpp", "int counter;\nint c");
  f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 1, 5));
  auto& impl = f.workspace->impl();
  ASSERT_EQ(impl.jobs.size(), 1u);
  auto& job = impl.jobs.begin()->second;
  ASSERT_TRUE(job.deadline);
  EXPECT_EQ(*job.deadline - job.started, std::chrono::milliseconds(1000));
  EXPECT_LE(*f.workspace->next_deadline(), *job.deadline);
  job.deadline = std::chrono::steady_clock::now();
  f.workspace->handle_timers();
  EXPECT_EQ(f.sink.replies_to(1).at(0)["result"]["items"][0]["label"], "counter");
  // The engine's late answer finds no job and makes no second reply.
  f.core->release(engine::Answer::result(json::array()));
  EXPECT_EQ(f.sink.replies_to(1).size(), 1u);
  // A method without a budget waits for its engine without a deadline.
  f.workspace->route_client_request(f.request(2, "textDocument/references", "a.cpp", 0, 4));
  EXPECT_FALSE(impl.jobs.begin()->second.deadline);
}

// A request already written to an engine ends with that engine's answer;
// a declined or empty answer after the cancel ends it as cancelled.
TEST(Jobs, a_cancelled_request_ends_with_its_engines_answer) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.open("a.cpp", "int x;\n");
  auto ask = [&](int id) { f.workspace->route_client_request(f.request(id, "textDocument/references", "a.cpp", 0, 4)); };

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
  EXPECT_TRUE(f.workspace->impl().jobs.empty());
}

TEST(Jobs, a_rename_whose_edit_touches_a_read_only_file_is_refused) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  auto& impl = f.workspace->impl();
  impl.read_only_files.insert(base::path_key(f.path("zuvo/core.cppm"), impl.fold()));
  f.open("a.cpp", "int x;\n");
  std::vector<json> edits = {
      json{{"changes", {{f.uri("zuvo/core.cppm"), json::array()}}}},
      json{{"documentChanges", {{{"kind", "rename"}, {"oldUri", f.uri("zuvo/core.cppm")}, {"newUri", f.uri("b.cppm")}}}}},
      json{{"documentChanges", {{{"kind", "rename"}, {"oldUri", f.uri("c.cppm")}, {"newUri", f.uri("zuvo/core.cppm")}}}}},
      json{{"documentChanges", {{{"kind", "delete"}, {"uri", f.uri("zuvo/core.cppm")}}}}},
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    f.core->answer = [&](engine::RequestView const&, json const&) { return Hold(engine::Answer::result(edits[i])); };
    f.workspace->route_client_request(f.request(static_cast<int>(i), "textDocument/rename", "a.cpp", 0, 4));
    auto reply = f.sink.replies_to(static_cast<int>(i)).at(0);
    EXPECT_EQ(reply["error"]["code"], -32803) << i;
    EXPECT_EQ(reply["error"]["message"],
              "core.cppm is zuvo's engine interface, which zuvo writes for each of its versions and which is not edited");
  }
  json fine{{"documentChanges", {{{"kind", "rename"}, {"oldUri", f.uri("c.cppm")}, {"newUri", f.uri("d.cppm")}}}}};
  f.core->answer = [&](engine::RequestView const&, json const&) { return Hold(engine::Answer::result(fine)); };
  f.workspace->route_client_request(f.request(9, "textDocument/rename", "a.cpp", 0, 4));
  EXPECT_EQ(f.sink.replies_to(9).at(0)["result"], fine);
}

}  // namespace
