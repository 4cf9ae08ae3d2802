// The incidents, recorded alone with a fake peer and a manual clock: one of
// a kind a minute; each file with its command from the engine database,
// whether it is set aside for its text on disk and what clangd last said of
// it; clangd's process only when asked for.
#include "engine/clangd/incidents.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

struct FakePeer final : Incidents::Peer {
  std::optional<bool> set_aside_from_disk(std::string const& key) const override {
    return key == aside ? std::optional<bool>(true) : std::nullopt;
  }
  std::optional<std::uint64_t> clangd_pid() const override {
    ++pids_asked;
    return 42;
  }
  std::string clangd_log() const override { return "the log"; }
  json clangd_start_budget() const override { return {{"starts", 1}}; }

  std::string aside;
  mutable int pids_asked = 0;
};

struct IncidentsRig {
  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  Quarantine quarantine;
  Restarts restarts;
  ExitSettlement exits;
  PublishedDatabase database;
  Incidents incidents{peer, state, {quarantine, restarts, exits, database}, "22.1.8", clock.clock()};
};

TEST(Incidents, one_of_a_kind_a_minute_with_what_is_known_of_each_file) {
  IncidentsRig rig;
  rig.incidents.start(rig.host);
  DocumentView const& a = rig.host.open("a.cpp", "int a;\n");
  std::string const b = base::join_path(rig.host.root_directory(), "b.cpp", base::host_path_style());
  rig.database.written_as(
      json::array({{{"directory", rig.host.root_directory()}, {"file", "b.cpp"}, {"arguments", {"c++", "b.cpp"}}}})
          .dump(),
      {b});
  rig.peer.aside = b;
  rig.state.documents.opened(a.uri, 1, 0, rig.clock.now());
  rig.state.documents.at(a.uri).state_history.push_back({"12:00:00", "building AST"});

  rig.incidents.record("engine-stuck", {{"why", "first"}}, {a.path, b}, false);
  rig.incidents.record("engine-stuck", {{"why", "again"}}, {a.path}, false);  // within the minute
  rig.incidents.record("engine-spin", {}, {}, true);
  ASSERT_EQ(rig.host.incidents.size(), 2u);
  EXPECT_EQ(rig.peer.pids_asked, 1);
  json const& first = rig.host.incidents[0]["detail"];
  EXPECT_EQ(first["why"], "first");
  EXPECT_EQ(first["clangdVersion"], "22.1.8");
  EXPECT_EQ(first["startBudget"], (json{{"starts", 1}}));
  ASSERT_EQ(first["files"].size(), 2u);
  EXPECT_EQ(first["files"][0]["clangdStates"][0]["state"], "building AST");
  EXPECT_FALSE(first["files"][0].contains("setAsideOnDisk"));
  EXPECT_EQ(first["files"][1]["setAsideOnDisk"], true);
  EXPECT_EQ(first["files"][1]["command"]["file"], "b.cpp");

  rig.clock.advance(Incidents::SPACING);
  rig.incidents.record("engine-stuck", {{"why", "a minute on"}}, {}, false);
  ASSERT_EQ(rig.host.incidents.size(), 3u);
  EXPECT_EQ(rig.host.incidents[2]["detail"]["why"], "a minute on");
}

}  // namespace
}  // namespace engine::clangd
