// The engines' host alone, given a fake of what it may call: an engine's
// event comes back through the session channel named for the engine and
// the workspace, from any thread and after the host is gone; the engines
// see the open documents, those showing one file, and a file's imports.
#include "orchestrator/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

struct HostPeer final : fake::WorkspacePlace, EngineHost::Peer {
  std::string const& workspace_root() const override { return root; }
  std::string const& workspace_key() const override { return key; }
  base::Clock const& clock() const override { return time; }
  std::shared_ptr<EventChannel> const& session_channel() const override { return channel; }
  json const& initialize_params() const override { return params; }
  ClientSink& client() override { return sink; }
  void publish_engine_diagnostics(std::string_view, std::string const&, json, std::optional<std::int64_t>) override {}
  void forget_engine_diagnostics(std::string_view) override {}
  void core_settled(std::string_view, json const&) override {}
  void engine_status_moved() override {}
  void replan_soon() override {}
  void engine_tokens_moved() override {}
  void note_event(std::string_view, json) override {}
  void sweep_cache_for(std::int64_t) override {}
  void record_incident(std::string_view, json, std::vector<engine::IncidentFile>,
                       std::optional<std::int64_t>) override {}

  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
  json params = json::object();
  fake::RecordingSink sink;
};

TEST(EngineHostAlone, an_engines_event_comes_back_named_for_it_from_any_thread_after_the_host_is_gone) {
  HostPeer peer;
  engine::EventSink sink;
  {
    EngineHost host{peer, peer.stores};
    sink = host.event_sink("clangd");
  }
  peer.manual.advance(5s);
  std::thread poster([&] { sink(std::make_unique<fake::JsonEvent>(json{{"n", 1}})); });
  poster.join();
  std::optional<Event> event = peer.channel->pop();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Event::Kind::engine_event);
  EXPECT_EQ(event->root, "w");
  EXPECT_EQ(event->source, "clangd");
  EXPECT_EQ(event->time, peer.time.now());
  ASSERT_NE(event->engine_event, nullptr);
  EXPECT_EQ(static_cast<fake::JsonEvent const&>(*event->engine_event).value, json({{"n", 1}}));
}

TEST(EngineHostAlone, the_engines_see_the_open_documents_those_of_a_file_and_its_imports) {
  HostPeer peer;
  EngineHost host{peer, peer.stores};
  peer.documents.open("file:///w/a.cpp", "/w/a.cpp", "cpp", 3, "import b;\n");
  peer.documents.open("file:///w/link/a.cpp", "/w/a.cpp", "cpp", 1, "import b;\n");
  peer.documents.open("file:///w/c.cpp", "/w/c.cpp", "cpp", 7, "int c;\n");
  peer.open_paths.opened("file:///w/a.cpp", "/w/a.cpp");
  peer.open_paths.opened("file:///w/link/a.cpp", "/w/a.cpp");
  peer.open_paths.opened("file:///w/c.cpp", "/w/c.cpp");
  peer.index.update("/w/a.cpp", "export module a;\nimport b;\nimport c;\n");

  EXPECT_EQ(host.documents().size(), 3u);
  std::optional<engine::DocumentView> shown = host.document("file:///w/c.cpp");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->path, "/w/c.cpp");
  EXPECT_EQ(shown->version, 7);
  EXPECT_EQ(shown->text, "int c;\n");
  EXPECT_FALSE(host.document("file:///w/d.cpp"));
  EXPECT_FALSE(host.has_document("file:///w/d.cpp"));

  std::vector<engine::DocumentView> of_a = host.documents_at("/w/a.cpp");
  ASSERT_EQ(of_a.size(), 2u) << "both spellings of the one file";
  EXPECT_TRUE(host.documents_at("/w/none.cpp").empty());

  std::vector<std::string> imports = host.imports_of("/w/a.cpp");
  std::ranges::sort(imports);
  EXPECT_EQ(imports, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(host.imports_of("/w/c.cpp").empty()) << "not in the index";
}

}  // namespace
}  // namespace orchestrator
