// What clangd sends besides its answers, routed alone with a fake peer:
// answers to the request road, clangd's own requests to the editor under
// the workspace's id, an importer unit's diagnostics to the preparer and
// the others to the relay, a message to show as a log message, side
// documents nowhere; a file status moves the document records, the builds
// in flight and a build from the text on disk.
#include "engine/clangd/clangdmessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lsp/jsonrpc.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Time = ClangdMessages::Time;

struct FakePeer final : ClangdMessages::Peer {
  void settle_disk_builds(Time) override { ++disk_builds_settled; }
  void answer(json& message, std::string) override { answered.push_back(message["id"]); }
  bool prepared(std::string const& uri, json const*, bool) override { return uri == importer; }
  void relay_diagnostics(json const&, json const& params) override { relayed.push_back(params["uri"]); }
  void close_kept_units() override { ++kept_closed; }
  void build_ended(std::string const& key) override { ended.push_back(key); }

  std::string importer;
  int disk_builds_settled = 0, kept_closed = 0;
  std::vector<json> answered, relayed;
  std::vector<std::string> ended;
};

struct MessagesRig {
  MessagesRig() {
    messages.start(host);
    state.lifecycle.started(0);
  }
  void says(json message) { messages.take(message, ""); }
  void file_status(std::string const& uri, std::string const& status) {
    says(lsp::make_notification("textDocument/clangd.fileStatus", {{"uri", uri}, {"state", status}}));
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  BackgroundUnitSet background;
  Watches watches{3s, 5s};
  ClangdMessages messages{peer, state, {background, watches}, clock.clock()};
};

TEST(ClangdMessages, each_kind_of_message_goes_where_it_belongs) {
  MessagesRig rig;
  DocumentView const& doc = rig.host.open("a.cpp", "int a;\n");
  rig.peer.importer = "file:///prime/m.cpp";
  rig.says({{"jsonrpc", "2.0"}, {"id", 7}, {"result", nullptr}});
  EXPECT_EQ(rig.peer.answered, std::vector<json>{7});

  rig.says(lsp::make_request(3, "workspace/configuration", json::object()));
  ASSERT_EQ(rig.host.to_client.size(), 1u);
  EXPECT_EQ(rig.host.to_client[0]["id"], std::format("clangd:{}:3", rig.state.lifecycle.generation()));

  rig.says(lsp::make_notification("textDocument/publishDiagnostics",
                                  {{"uri", rig.peer.importer}, {"diagnostics", json::array()}}));
  rig.says(
      lsp::make_notification("textDocument/publishDiagnostics", {{"uri", doc.uri}, {"diagnostics", json::array()}}));
  EXPECT_EQ(rig.peer.relayed, std::vector<json>{doc.uri});
  EXPECT_EQ(rig.peer.kept_closed, 1);

  rig.says(lsp::make_notification("window/showMessage", {{"type", 1}, {"message", "hello"}}));
  ASSERT_EQ(rig.host.to_client.size(), 2u);
  EXPECT_EQ(rig.host.to_client[1]["method"], "window/logMessage");

  std::size_t const before = rig.host.to_client.size();
  rig.says(
      lsp::make_notification("$/progress", {{"token", "backgroundIndexProgress"}, {"value", {{"kind", "begin"}}}}));
  EXPECT_TRUE(rig.messages.background_indexing());
  rig.says(lsp::make_notification("$/progress", {{"token", "backgroundIndexProgress"}, {"value", {{"kind", "end"}}}}));
  EXPECT_FALSE(rig.messages.background_indexing());
  EXPECT_EQ(rig.host.to_client.size(), before + 2);  // and passed on
}

TEST(ClangdMessages, a_file_status_moves_the_records_and_ends_a_build_when_idle) {
  MessagesRig rig;
  DocumentView const& doc = rig.host.open("a.cpp", "int a;\n");
  rig.file_status(doc.uri, "building AST");
  EXPECT_EQ(rig.state.documents.state(doc.uri), "building AST");
  EXPECT_TRUE(rig.peer.ended.empty());

  rig.state.documents.set_disk_build(doc.uri, DiskBuild{doc.path, rig.clock.now() + 20s});
  rig.file_status(doc.uri, "idle");
  EXPECT_EQ(rig.peer.ended, std::vector<std::string>{doc.path});
  EXPECT_EQ(rig.peer.disk_builds_settled, 1);

  // A file the editor does not hold: its background unit's state.
  std::string const unit = base::join_path(rig.host.root_directory(), "u.cpp", base::host_path_style());
  rig.background.opened(unit).name = unit;
  rig.file_status(base::path_to_uri(unit, base::host_path_style()), "parsing includes");
  EXPECT_EQ(rig.background.find(unit)->state, "parsing includes");
}

}  // namespace
}  // namespace engine::clangd
