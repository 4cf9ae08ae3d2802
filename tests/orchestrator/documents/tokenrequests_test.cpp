// Kept semantic tokens: the store's history and ids, and the token requests
// of a workspace built on it: waiting for the core engine, exact replies,
// stand-ins with a refresh, deltas, ranges and the token files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/documents/tokenrequests.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_place.h"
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

// The token requests alone, given a fake of what they may call: a file's
// arguments are the plan's once there is one and the root's database's
// before; kept tokens are read back from their file only for the arguments
// they were written under; the editor is asked to refresh once, by the
// earliest time asked.
namespace orchestrator {
namespace {

using namespace std::chrono_literals;

struct TokenPeer final : fake::WorkspacePlace, TokenRequests::Peer {
  std::string const& workspace_root() const override { return root; }
  std::string const& workspace_key() const override { return key; }
  base::Clock const& clock() const override { return time; }
  bool fold() const override { return false; }
  engine::PayloadPaths const& engine_payload() const override { return payload; }
  ClientSink& client() override { return sink; }
  bool editor_refreshes_tokens() const override { return true; }
  tokens::Legend const& token_legend() const override { return legend; }
  std::size_t told_token_types() const override { return legend.token_types.size(); }
  std::size_t told_token_modifiers() const override { return legend.token_modifiers.size(); }
  void finish_job(std::uint64_t, json, std::optional<answer::Provenance>) override {}
  void finish_job_text(std::uint64_t, std::shared_ptr<std::string const>, std::string_view) override {}
  void finish_job_with_error(std::uint64_t, json) override {}
  void finish_job_cancelled(std::uint64_t) override {}
  engine::Reply later(engine::Reply reply) override { return reply; }
  bool closing_down() const override { return false; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return engines; }
  engine::Engine* core() const override { return nullptr; }
  std::unordered_map<std::string, std::string> const* planned_arguments() const override {
    return plan ? &*plan : nullptr;
  }
  bool status_allowed() const override { return true; }

  engine::PayloadPaths payload;
  fake::RecordingSink sink;
  tokens::Legend legend;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  std::optional<std::unordered_map<std::string, std::string>> plan;
};

struct TokensAlone : testing::Test {
  TokenPeer peer;
  highlights::Store kept;
  RequestJobs jobs;
  TokenRequests requests{peer, peer.stores, kept, jobs};
  std::string a = peer.root + "/a.cpp";
  std::string b = peer.root + "/b.cpp";
};

TEST_F(TokensAlone, a_files_arguments_are_the_plans_once_there_is_one_and_the_roots_database_before) {
  std::ofstream(peer.root + "/compile_commands.json")
      << json::array({json{{"directory", peer.root}, {"file", "a.cpp"}, {"arguments", {"clang++", "-std=c++20"}}}})
             .dump();
  std::optional<std::string> read = requests.compile_arguments_of(a);
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("-std=c++20"), std::string::npos);
  EXPECT_FALSE(requests.compile_arguments_of(b));

  peer.plan.emplace();
  (*peer.plan)[b] = "planned";
  EXPECT_EQ(requests.compile_arguments_of(b), "planned");
  EXPECT_FALSE(requests.compile_arguments_of(a)) << "the plan does not name it, whatever the database says";
}

TEST_F(TokensAlone, kept_tokens_are_read_back_only_for_the_arguments_they_were_written_under) {
  peer.plan.emplace();
  (*peer.plan)[a] = "-std=c++20";
  Document const& document = *peer.documents.open("file:///a.cpp", a, "cpp", 4, "int a;\n");
  highlights::Kept written;
  written.tokens = {tokens::Token{0, 4, 1, 1, 0}};
  requests.write_kept(document, written);
  EXPECT_FALSE(written.key.empty());

  highlights::Kept again;
  requests.read_kept(document, again);
  EXPECT_TRUE(again.has_tokens);
  EXPECT_TRUE(again.settled);
  EXPECT_TRUE(again.from_disk);
  EXPECT_EQ(again.version, 4);
  EXPECT_EQ(again.tokens, written.tokens);
  EXPECT_EQ(kept.hits, 1u);

  (*peer.plan)[a] = "-std=c++23";
  highlights::Kept stale;
  requests.read_kept(document, stale);
  EXPECT_FALSE(stale.has_tokens) << "written under other arguments";
  EXPECT_TRUE(stale.disk_tried);
  EXPECT_EQ(kept.misses, 1u);

  peer.plan->clear();
  highlights::Kept unplanned;
  requests.read_kept(document, unplanned);
  EXPECT_FALSE(unplanned.disk_tried) << "no arguments, no key to read under";
}

TEST_F(TokensAlone, the_editor_is_asked_to_refresh_once_by_the_earliest_time_asked) {
  auto const now = peer.time.now();
  requests.refresh_by(now + 5s);
  requests.refresh_by(now + 2s);
  requests.refresh_by(now + 9s);
  ASSERT_TRUE(requests.refresh_at());
  EXPECT_EQ(*requests.refresh_at(), now + 2s);
  requests.refresh_if_due(now + 1s);
  EXPECT_TRUE(peer.sink.messages.empty());
  requests.refresh_if_due(now + 2s);
  requests.refresh_if_due(now + 3s);
  ASSERT_EQ(peer.sink.messages.size(), 1u);
  EXPECT_EQ(peer.sink.messages[0]["method"], "workspace/semanticTokens/refresh");
  EXPECT_FALSE(requests.refresh_at());
}

}  // namespace
}  // namespace orchestrator
