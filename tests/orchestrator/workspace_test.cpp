// A workspace's life and its part as the engines' host: start without a core
// engine, recent files across a run, URI mapping both ways, the event sink,
// and what happens to waiting replies when the workspace goes.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "orchestrator/workspaceprobe.h"
#include "project/sources.h"
#include "tests/orchestrator/workspace_support.h"
#include "zuvolibs/os/fs.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;

std::string read_text(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  return text ? *text : std::string("<missing>");
}

TEST(Workspace, without_a_core_engine_settles_in_start_and_remembers_sources_only) {
  WorkspaceFixture f({.core = false, .native = true});
  f.start();
  EXPECT_EQ(f.capability_calls, 1);
  EXPECT_EQ(f.capabilities["executeCommandProvider"]["commands"].size(), 10u);
  EXPECT_EQ(f.capabilities["experimental"]["cxxModules"], json({{"version", 1}, {"databaseSpec", ">=0.2 <1"}}));
  EXPECT_FALSE(f.workspace->restart_core_engine());
  EXPECT_EQ(f.workspace->report()["eventTotals"], json::object());

  f.open("a.cpp", "int main() {}\n");
  f.open("a.h", "#pragma once\n");
  f.workspace->shut_down();
  std::string file = f.cache + "/workspaces/" + project::workspace_key(f.root) + "/recent-files.json";
  EXPECT_EQ(read_text(file), lsp::dump(json::array({f.path("a.cpp")})));
}

// A reset forgets what came from the cache and reads the project again: the
// tokens kept in memory go, and the engines are given the plan made again.
TEST(Workspace, a_cache_reset_forgets_the_kept_tokens_and_plans_again) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  auto loaded = f.next_event(orchestrator::Event::Kind::loaded_model, std::chrono::seconds(5));
  ASSERT_TRUE(loaded);
  f.workspace->handle_model_loaded(loaded->generation, loaded->model, orchestrator::loaded_from_producer(*loaded));
  f.open("a.cpp", "int a;\n");
  orchestrator::WorkspaceProbe probe(*f.workspace);
  orchestrator::highlights::Kept& kept = probe.kept_tokens().at(f.uri("a.cpp"));
  kept.tokens = {orchestrator::tokens::Token{0, 4, 1, 1, 0}};
  kept.has_tokens = true;
  std::size_t const plans = f.core->applied.size();
  ASSERT_GT(plans, 0u);

  (void)f.workspace->reset_cache();
  EXPECT_EQ(f.core->applied.size(), plans + 1);
  orchestrator::highlights::Kept const* after = probe.kept_tokens().find(f.uri("a.cpp"));
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(after->has_tokens);
  EXPECT_TRUE(after->tokens.empty());
}

TEST(Workspace, warms_the_core_engine_with_the_last_files) {
  WorkspaceFixture f({.core = true, .native = false});
  std::ofstream(f.path("a.cpp")) << "";
  std::ofstream(f.workspace->cache_directory() + "/recent-files.json") << lsp::dump(json::array({f.path("a.cpp")}));
  f.core->settle_on_start = false;
  f.start();
  EXPECT_EQ(f.core->warmed, std::vector<std::string>{f.path("a.cpp")});
  EXPECT_EQ(f.capability_calls, 0);  // the core engine has not settled
  engine::Host& host = orchestrator::WorkspaceProbe(*f.workspace).host();
  host.engine_settled("marnel", json::object());  // not the core engine
  EXPECT_EQ(f.capability_calls, 0);
  host.engine_settled("clangd", json{{"hoverProvider", false}});
  host.engine_settled("clangd", json::object());
  EXPECT_EQ(f.capability_calls, 1);
  EXPECT_EQ(f.capabilities["hoverProvider"], false);
}

TEST(EngineHost, maps_uris_both_ways_and_merges_two_spellings_of_one_file) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  std::filesystem::create_directories(f.path("real"));
  std::filesystem::create_symlink(f.path("real"), f.path("link"));
  std::ofstream(f.path("real/a.cpp")) << "";
  f.workspace->did_open(json{{"textDocument", {{"uri", f.uri("link/a.cpp")}, {"text", ""}}}});
  engine::Host& host = orchestrator::WorkspaceProbe(*f.workspace).host();

  // The engine knows the canonical file; the editor gets its own spelling back.
  EXPECT_EQ(host.engine_uri(f.uri("link/a.cpp")), f.uri("real/a.cpp"));
  EXPECT_EQ(host.client_uri(f.uri("real/a.cpp")), f.uri("link/a.cpp"));
  EXPECT_EQ(host.engine_uri("untitled:1"), "untitled:1");
  EXPECT_EQ(host.path_of_uri("untitled:1"), "");

  json answer{{"targetUri", f.uri("real/a.cpp")},
              {"other", {{"uri", f.uri("real/b.cpp")}}},
              {"changes", {{f.uri("real/a.cpp"), {{{"newText", "1"}}}}, {f.uri("link/a.cpp"), {{{"newText", "2"}}}}}},
              {"documentChanges", {{{"textDocument", {{"uri", f.uri("real/a.cpp")}}}}}}};
  EXPECT_TRUE(host.client_view(answer));
  EXPECT_EQ(answer["targetUri"], f.uri("link/a.cpp"));
  EXPECT_EQ(answer["other"]["uri"], f.uri("real/b.cpp"));  // not open: the engine's form
  ASSERT_EQ(answer["changes"].size(), 1u);
  EXPECT_EQ(answer["changes"][f.uri("link/a.cpp")].size(), 2u);  // both sets of edits kept
  EXPECT_EQ(answer["documentChanges"][0]["textDocument"]["uri"], f.uri("link/a.cpp"));
  // Whether anything was respelled decides if the engine's own text may go on.
  json untouched = json::array({{{"uri", f.uri("real/b.cpp")}, {"range", json::object()}}, {{"uri", "untitled:1"}}});
  EXPECT_FALSE(host.client_view(untouched));
  json respelled = json::array({{{"uri", f.uri("real/b.cpp")}}, {{"targetUri", f.uri("real/a.cpp")}}});
  EXPECT_TRUE(host.client_view(respelled));
}

TEST(EngineHost, the_event_sink_posts_with_its_own_copies_and_drops_after_close) {
  WorkspaceFixture f({.core = true, .native = false});
  auto sink = orchestrator::WorkspaceProbe(*f.workspace).host().event_sink("clangd");
  f.workspace.reset();  // the callable outlives the workspace
  sink(std::make_unique<fake::JsonEvent>(json{{"n", 1}}));
  auto event = f.next_event(orchestrator::Event::Kind::engine_event, std::chrono::seconds(1));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, orchestrator::Event::Kind::engine_event);
  EXPECT_EQ(event->root, f.root);
  EXPECT_EQ(event->source, "clangd");
  ASSERT_TRUE(event->engine_event);
  EXPECT_EQ(static_cast<fake::JsonEvent&>(*event->engine_event).value, json({{"n", 1}}));
  f.channel->close();
  sink(std::make_unique<fake::JsonEvent>(json{{"n", 2}}));
  EXPECT_FALSE(f.channel->pop_until(std::chrono::steady_clock::now()));
}

TEST(EngineHost, a_replan_request_replaces_an_earlier_deadline) {
  WorkspaceFixture f({.core = true, .native = false});
  orchestrator::WorkspaceProbe probe(*f.workspace);
  probe.host().request_replan();
  auto first = *probe.model().replan_at();
  probe.host().request_replan();
  EXPECT_GE(*probe.model().replan_at(), first);
  EXPECT_LE(*probe.model().replan_at(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
}

TEST(Workspace, going_away_without_shut_down_answers_every_waiting_request) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  f.core->answer = [](auto const&, auto const&) { return std::optional<engine::Answer>(); };
  f.open("a.cpp", "int x;\n");
  f.workspace->route_client_request(f.request(1, "textDocument/references", "a.cpp", 0, 4));
  f.workspace->route_client_request(f.request(2, "textDocument/hover", "a.cpp", 0, 4));
  ASSERT_EQ(f.core->held(), 2u);
  f.workspace.reset();
  for (int id : {1, 2}) {
    auto replies = f.sink.replies_to(id);
    ASSERT_EQ(replies.size(), 1u) << id;
    EXPECT_EQ(replies[0]["error"]["code"], -32800);
  }
}

}  // namespace
