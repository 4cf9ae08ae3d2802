// The implementation index, driven alone with a fake peer and a manual
// clock: the units that define what an open file uses are opened first,
// one at a time and only once the editor is quiet; the sweep over every
// unit waits while clangd is busy with the editor; a build that cannot read
// what a unit needs is told in the status until a later build reads it.
#include "engine/clangd/implementationindex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/path.h"
#include "tests/engine/clangd/engine_entry.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Time = ImplementationIndex::Time;
using test::entry;

// Opens a unit as the engine does: a background unit for the index.
struct FakePeer final : ImplementationIndex::Peer {
  explicit FakePeer(BackgroundUnitSet& background) : background(background) {}
  bool open_in_background(std::string const& path, std::string const&, Time now, bool for_index) override {
    opened.emplace_back(base::file_name(path));
    BackgroundUnit& unit = background.opened(path);
    unit.name = path;
    unit.opened_at = now;
    unit.for_index = for_index;
    return true;
  }
  void warm_now(Time) override {}
  bool requests_sent() const override { return busy; }
  bool definitions_held() const override { return false; }

  BackgroundUnitSet& background;
  bool busy = false;
  std::vector<std::string> opened;
};

struct IndexRig {
  IndexRig() {
    std::set<std::string> files;
    for (std::string const name : {"m.cppm", "m1.cpp", "m2.cpp", "n.cppm", "n1.cpp", "main.cpp"}) {
      std::ofstream(path(name)) << "\n";
      files.insert(path(name));
    }
    database.written_as("[]", files);
    plan.entries = {entry(path("m.cppm"), "m", "m"),       entry(path("m1.cpp"), "", "m", {"m"}),
                    entry(path("m2.cpp"), "", "m", {"m"}), entry(path("n.cppm"), "n", "n"),
                    entry(path("n1.cpp"), "", "n", {"n"}), entry(path("main.cpp"), "", "", {"m"})};
    plan.modules = {{"m", {}, ""}, {"n", {}, ""}};
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
    index.start(host, [](event::Value) {});
    host.open("main.cpp", "import m;\n");
  }
  std::string path(std::string const& name) const {
    return base::join_path(host.root_directory(), name, base::host_path_style());
  }
  // clangd built the unit the index opened last.
  void built_last(json diagnostics = json::array()) {
    std::string const key = path(peer.opened.back());
    background.built(key, clock.now());
    index.built(key, *background.find(key), diagnostics);
  }

  base::ManualClock clock;
  FakeHost host;
  EngineState state;
  BackgroundUnitSet background;
  PublishedDatabase database;
  Preparation preparation;
  FakePeer peer{background};
  normalize::EnginePlan plan;
  ImplementationIndex index{peer, {true, 15s, 10s}, state, {background, database, preparation}, clock.clock()};
};

TEST(ImplementationIndex, units_an_open_file_uses_go_first_one_at_a_time_when_the_editor_is_quiet) {
  IndexRig rig;
  rig.index.take_plan(rig.plan, rig.clock.now());
  EXPECT_EQ(rig.peer.opened, std::vector<std::string>{"m2.cpp"});
  rig.index.pump(rig.clock.now());
  EXPECT_EQ(rig.peer.opened.size(), 1u);  // the first is still building

  rig.built_last();
  rig.index.note_activity(rig.clock.now());
  rig.index.pump(rig.clock.now());
  EXPECT_EQ(rig.peer.opened.size(), 1u);  // the editor is busy
  std::optional<Time> quiet;
  rig.index.deadlines([&](Time at) { quiet = quiet ? std::min(*quiet, at) : at; }, rig.clock.now());
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, rig.clock.now() + 10s);
  rig.clock.advance_to(*quiet);
  rig.index.step(rig.clock.now());
  EXPECT_EQ(rig.peer.opened, (std::vector<std::string>{"m2.cpp", "m1.cpp"}));
}

// What the editor's files use came first; the sweep over the others waits
// while clangd answers the editor, and builds each unit once.
TEST(ImplementationIndex, the_sweep_waits_while_clangd_is_busy_and_builds_the_rest_once) {
  IndexRig rig;
  rig.index.take_plan(rig.plan, rig.clock.now());
  rig.built_last();
  rig.index.pump(rig.clock.now());
  rig.built_last();
  ASSERT_EQ(rig.peer.opened.size(), 2u);
  rig.index.pump(rig.clock.now());  // the queue is empty: the sweep is armed
  rig.peer.busy = true;
  rig.clock.advance(15s);
  rig.index.step(rig.clock.now());
  EXPECT_EQ(rig.peer.opened.size(), 2u);
  EXPECT_EQ(rig.index.report()["implementationIndex"]["sweepScheduled"], true);

  rig.peer.busy = false;
  rig.clock.advance(15s);
  rig.index.step(rig.clock.now());
  EXPECT_EQ(rig.peer.opened.back(), "n1.cpp");
  rig.built_last();
  rig.index.step(rig.clock.now());
  EXPECT_EQ(rig.peer.opened.size(), 3u);
  EXPECT_EQ(rig.index.report()["implementationIndex"]["sweepComplete"], true);
  EXPECT_EQ(rig.index.report()["implementationIndex"]["built"], 3);
}

TEST(ImplementationIndex, a_unit_that_cannot_read_what_it_needs_is_told_until_a_build_reads_it) {
  IndexRig rig;
  rig.index.take_plan(rig.plan, rig.clock.now());
  json const missing = json::array(
      {{{"severity", 1},
        {"message", "'gone.h' file not found"},
        {"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}}}});
  rig.built_last(missing);
  EXPECT_TRUE(rig.state.issues.has("implementation-unreadable"));
  EXPECT_EQ(rig.index.report()["implementationIndex"]["unreadable"], 1);
  rig.built_last();
  EXPECT_FALSE(rig.state.issues.has("implementation-unreadable"));
}

}  // namespace
}  // namespace engine::clangd
