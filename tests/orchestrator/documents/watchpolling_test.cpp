// The polling of a workspace's files: what changed since it started (a
// build file edited, a source added, one deleted) comes to the session
// channel as one didChangeWatchedFiles, and a second start polls nothing
// more.
#include "orchestrator/documents/watchpolling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/uri.h"
#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

struct FakePeer final : fake::PeerAt<WatchPolling::Peer> {
  std::string path(std::string const& name) const { return base::join_path(root, name, base::host_path_style()); }
  std::string uri(std::string const& name) const { return base::path_to_uri(path(name), base::host_path_style()); }
  void write(std::string const& name, std::string const& text) const { std::ofstream(path(name)) << text; }
};

TEST(WatchPolling, reports_what_changed_since_it_started_once_from_one_job) {
  FakePeer peer;
  WatchPolling polling{peer};
  peer.write("CMakeLists.txt", "project(a)\n");
  peer.write("gone.cpp", "int g;\n");
  polling.start();
  polling.start();
  EXPECT_TRUE(polling.polling());
  EXPECT_EQ(peer.pool.running(), 1u) << "a second start starts no second job";

  // The stamps it compares with were taken as it started: the new size
  // alone tells the change, whatever the file times say.
  peer.write("CMakeLists.txt", "project(a CXX)\n");
  peer.write("new.cpp", "int n;\n");
  std::filesystem::remove(peer.path("gone.cpp"));
  auto event = peer.channel->pop_until(std::chrono::steady_clock::now() + 4500ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Event::Kind::client_message);
  EXPECT_EQ(event->payload["method"], "workspace/didChangeWatchedFiles");
  std::set<std::pair<std::string, int>> changes;
  for (json const& change : event->payload["params"]["changes"]) changes.emplace(change["uri"], change["type"]);
  EXPECT_EQ(changes, (std::set<std::pair<std::string, int>>{
                         {peer.uri("CMakeLists.txt"), 2}, {peer.uri("new.cpp"), 1}, {peer.uri("gone.cpp"), 3}}));
  polling.stop();
}

}  // namespace
}  // namespace orchestrator
