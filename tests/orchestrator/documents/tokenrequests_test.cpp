// Kept semantic tokens: the store's history and ids, and the token requests
// of a workspace built on it: waiting for the core engine, exact replies,
// stand-ins with a refresh, deltas, ranges and the token files.
#include <gtest/gtest.h>

#include <fstream>

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using Hold = std::optional<engine::Answer>;
using orchestrator::highlights::Edit;
using orchestrator::highlights::Store;
using orchestrator::tokens::Token;

TEST(TokenStore, answers_for_old_versions_are_brought_forward_while_their_edits_are_known) {
  Store store;
  EXPECT_EQ(store.report(), json::parse(R"({"answers": {"deltas": 0, "exact": 0, "standIn": 0, "waited": 0},
      "cache": {"hits": 0, "misses": 0, "writes": 0}, "composeMs": {"max": 0.0, "p50": 0.0}, "documents": 0,
      "dropped": 0, "refreshes": 0})"));
  EXPECT_EQ(store.remember("a", {}), "1");
  EXPECT_EQ(store.remember("b", {}), "2");

  store.at("a");
  // Version 3 → 4 inserts a line at the top; 4 → 5 changes nothing kept.
  store.edited("a", 3, 4, std::vector<Edit>{{{0, 0}, {0, 0}, 1, 0}});
  store.edited("a", 4, 5, std::vector<Edit>{{{9, 0}, {9, 0}, 0, 1}});
  ASSERT_TRUE(store.engine_answered("a", 3, 5, {Token{0, 4, 3, 1, 0}}, true));
  auto const& kept = *store.find("a");
  EXPECT_EQ(kept.tokens, (std::vector<Token>{{1, 4, 3, 1, 0}}));
  EXPECT_EQ(kept.version, 5);
  EXPECT_FALSE(kept.settled);
  EXPECT_TRUE(store.engine_answered("a", 5, 5, {}, true));
  EXPECT_TRUE(store.find("a")->settled);

  for (int v = 5; v < 5 + 513; ++v) store.edited("a", v, v + 1, {});
  EXPECT_FALSE(store.engine_answered("a", 5, 518, {Token{0, 0, 1, 0, 0}}, true));
  EXPECT_EQ(store.dropped, 1u);
  EXPECT_TRUE(store.find("a")->tokens.empty());
  store.forget("a");
  EXPECT_EQ(store.find("a"), nullptr);
}

json legend_capabilities() {
  return json{{"semanticTokensProvider",
               {{"legend", {{"tokenTypes", {"variable", "function"}}, {"tokenModifiers", {"declaration"}}}},
                {"full", {{"delta", true}}}}}};
}

struct TokenFixture {
  explicit TokenFixture(bool refresh) {
    std::ofstream(f.path("compile_commands.json"))
        << json::array({json{{"directory", f.root},
                             {"file", f.path("a.cpp")},
                             {"arguments", {"clang++-22", "-std=c++20", "-c", f.path("a.cpp")}}}})
               .dump();
    f.core->settle_capabilities = legend_capabilities();
    json params = json::object();
    if (refresh) params = json{{"capabilities", {{"workspace", {{"semanticTokens", {{"refreshSupport", true}}}}}}}};
    f.workspace->start(params, true, false, [](json) {});
    f.workspace->allow_status_notifications();
    f.core->answer = [this](engine::RequestView const& view, json const& message) {
      if (view.method != "textDocument/semanticTokens/full") return Hold(engine::Answer::result(nullptr));
      core_asks.push_back(message);
      if (hold) return Hold();
      return Hold(engine::Answer::result(json{{"data", core_data}}));
    };
  }
  json ask(int id, std::string const& method = "textDocument/semanticTokens/full", json extra = json::object()) {
    json params{{"textDocument", {{"uri", f.uri("a.cpp")}}}};
    params.update(extra);
    f.workspace->route_client_request(lsp::make_request(id, method, params));
    auto replies = f.sink.replies_to(id);
    return replies.empty() ? json() : replies.at(0)["result"];
  }
  WorkspaceFixture f{{.core = true, .native = false, .manual_clock = true}};
  std::vector<json> core_asks;
  // "x" a variable at (0, 4), "f" a function at (1, 5).
  json core_data = json::array({0, 4, 1, 0, 1, 1, 5, 1, 1, 0});
  bool hold = false;
};

TEST(TokenRequests, the_first_request_waits_then_replies_are_exact_deltas_and_ranges) {
  TokenFixture t(false);
  t.f.open("a.cpp", "int x;\nvoid f();\n");
  json first = t.ask(1);
  std::uint32_t variable = static_cast<std::uint32_t>(orchestrator::tokens::type_index("variable"));
  std::uint32_t function = static_cast<std::uint32_t>(orchestrator::tokens::type_index("function"));
  std::uint32_t declaration = orchestrator::tokens::modifier_bit("declaration");
  json data = json::array({0, 4, 1, variable, declaration, 1, 5, 1, function, 0});
  EXPECT_EQ(first, json({{"data", data}, {"resultId", "1"}}));
  orchestrator::WorkspaceProbe probe(*t.f.workspace);
  EXPECT_EQ(probe.kept_tokens().waited, 1u);

  // Settled: answered without the core engine.
  std::size_t asks = t.core_asks.size();
  EXPECT_EQ(t.ask(2), json({{"data", data}, {"resultId", "2"}}));
  EXPECT_EQ(t.core_asks.size(), asks);
  EXPECT_EQ(probe.kept_tokens().exact, 1u);
  EXPECT_EQ(t.ask(3, "textDocument/semanticTokens/full/delta", {{"previousResultId", "2"}}),
            json({{"edits", json::array()}, {"resultId", "3"}}));
  EXPECT_EQ(t.ask(4, "textDocument/semanticTokens/full/delta", {{"previousResultId", "1"}}),
            json({{"data", data}, {"resultId", "4"}}));
  json range{{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 2}, {"character", 0}}}};
  EXPECT_EQ(t.ask(5, "textDocument/semanticTokens/range", {{"range", range}}),
            json({{"data", {1, 5, 1, function, 0}}}));
  EXPECT_EQ(probe.kept_tokens().find(t.f.uri("a.cpp"))->result_id, "4");

  // Without refresh an edited document waits for the engine.
  t.f.workspace->did_change(json::object(),
                            json{{"textDocument", {{"uri", t.f.uri("a.cpp")}, {"version", 2}}},
                                 {"contentChanges", json::array({json{{"text", "int x;\n\nvoid f();\n"}}})}});
  t.core_data = json::array({0, 4, 1, 0, 1, 2, 5, 1, 1, 0});
  EXPECT_EQ(t.ask(6)["data"], json({0, 4, 1, variable, declaration, 2, 5, 1, function, 0}));
  EXPECT_EQ(probe.kept_tokens().waited, 2u);
}

TEST(TokenRequests, an_edit_gets_a_stand_in_at_once_and_one_refresh_when_the_engine_differs) {
  TokenFixture t(true);
  t.f.open("a.cpp", "int x;\nvoid f();\n");
  // With refresh support the first reply comes at once, null while no
  // engine has tokens, and the engine's answer brings a refresh.
  t.hold = true;
  EXPECT_TRUE(t.ask(1).is_null());
  orchestrator::WorkspaceProbe probe(*t.f.workspace);
  EXPECT_EQ(probe.kept_tokens().stand_in, 1u);
  t.f.core->release(engine::Answer::result(json{{"data", t.core_data}}));
  t.hold = false;
  EXPECT_TRUE(probe.tokens_refresh_at());
  t.f.clock.advance_to(*probe.tokens_refresh_at());
  t.f.workspace->handle_timers();
  auto refreshes = [&] {
    std::size_t n = 0;
    for (json const& m : t.f.sink.messages) n += m.value("method", "") == "workspace/semanticTokens/refresh";
    return n;
  };
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(t.ask(2)["data"].size(), 10u);

  // An edit: the moved tokens at once, the engine asked in the background.
  t.hold = true;
  t.f.workspace->did_change(
      json::object(),
      json{{"textDocument", {{"uri", t.f.uri("a.cpp")}, {"version", 2}}},
           {"contentChanges",
            json::array(
                {json{{"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 0}}}}},
                      {"text", "\n"}}})}});
  json stand_in = t.ask(3);
  EXPECT_EQ(stand_in["data"][0], 1);
  EXPECT_EQ(probe.kept_tokens().stand_in, 2u);
  ASSERT_EQ(t.f.core->held(), 1u);
  EXPECT_EQ(t.core_asks.back()["id"], "t:2");
  // The engine's answer differs from the stand-in: one refresh, 20 ms on.
  t.f.core->release(engine::Answer::result(json{{"data", {1, 4, 1, 0, 1}}}));
  ASSERT_TRUE(probe.tokens_refresh_at());
  EXPECT_LE(*probe.tokens_refresh_at() - t.f.clock.now(), std::chrono::milliseconds(20));
  t.f.clock.advance_to(*probe.tokens_refresh_at());
  t.f.workspace->handle_timers();
  EXPECT_EQ(refreshes(), 2u);
}

TEST(TokenRequests, settled_tokens_are_kept_on_disk_and_answer_a_reopened_document_exactly) {
  TokenFixture t(true);
  std::string text = "int x;\nvoid f();\n";
  t.f.open("a.cpp", text);
  t.ask(1);
  orchestrator::WorkspaceProbe probe(*t.f.workspace);
  EXPECT_EQ(probe.kept_tokens().writes, 1u);
  EXPECT_EQ(probe.kept_tokens().misses, 1u);

  t.f.workspace->did_close(json::object(), json{{"textDocument", {{"uri", t.f.uri("a.cpp")}}}});
  EXPECT_EQ(probe.kept_tokens().find(t.f.uri("a.cpp")), nullptr);
  t.f.open("a.cpp", text);
  std::size_t asks = t.core_asks.size();
  EXPECT_EQ(t.ask(2)["data"].size(), 10u);
  EXPECT_EQ(t.core_asks.size(), asks);
  EXPECT_EQ(probe.kept_tokens().hits, 1u);
  EXPECT_TRUE(probe.kept_tokens().find(t.f.uri("a.cpp"))->from_disk);
  // The engine is asked to confirm 1.5 s later.
  ASSERT_EQ(probe.token_rechecks(), 1u);
  t.f.clock.advance(std::chrono::milliseconds(1500));
  t.f.workspace->handle_timers();
  EXPECT_EQ(t.core_asks.size(), asks + 1);
  EXPECT_FALSE(probe.kept_tokens().find(t.f.uri("a.cpp"))->from_disk);

  // Another text is another key: a miss.
  t.f.workspace->did_close(json::object(), json{{"textDocument", {{"uri", t.f.uri("a.cpp")}}}});
  t.f.open("a.cpp", text + "int y;\n");
  t.hold = true;
  t.ask(3);
  EXPECT_EQ(probe.kept_tokens().misses, 2u);
}

}  // namespace
