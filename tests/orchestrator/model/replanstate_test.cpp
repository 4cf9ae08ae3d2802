// When a replan may patch the last plan, and with which open sources.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orchestrator/model/replanstate.h"
#include "project/scan.h"

namespace {

using orchestrator::ReplanState;
using Paths = std::vector<std::string>;

// The module index's scans, and the files the last plan names.
struct World {
  std::map<std::string, project::ScanResult> scans;
  std::vector<std::string> planned;

  void set(std::string const& path, std::string_view text) { scans[path] = project::scan_source(text, false); }
  // Null means the path was never scanned. Otherwise the pointer leads into the map, and a later
  // set() of the same path changes what it points at.
  project::ScanResult const* scan(std::string const& path) const {
    auto found = scans.find(path);
    return found == scans.end() ? nullptr : &found->second;
  }
  // Asks the state for a step with this world's scans and planned files as the lookups. The
  // default slice of 100 is far above the handful of files the tests open, so it limits nothing
  // unless a test passes its own.
  std::optional<ReplanState::Step> step(ReplanState const& state, ReplanState::Basis const& basis,
                                        std::vector<std::string_view> const& open, std::size_t slice = 100) const {
    return state.step(
        basis, open, [this](std::string const& path) { return scan(path); },
        [this](std::string const& path) { return std::ranges::find(planned, path) != planned.end(); }, slice);
  }
};

ReplanState::Basis basis() {
  ReplanState::Basis b;
  // Static so that its address is the same in each call: two results of basis() then name the same
  // database and compare as unchanged.
  static int database = 0;
  b.database = &database;
  b.context = "app";
  return b;
}

TEST(ReplanState, only_the_open_sources_that_came_or_went_make_a_step) {
  World world;
  ReplanState state;
  EXPECT_FALSE(world.step(state, basis(), {"/p/a.cpp"}));  // nothing planned yet

  state.planned(basis(), {"/p/a.cpp", "/p/b.cpp", "/p/d.cpp"});
  // Against the planned a, b and d, the open list a, c, d, e lacks b and brings c and e; a and d
  // are in both and appear on neither side.
  auto step = world.step(state, basis(), {"/p/a.cpp", "/p/c.cpp", "/p/d.cpp", "/p/e.cpp"});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->added, (Paths{"/p/c.cpp", "/p/e.cpp"}));
  EXPECT_EQ(step->removed, (Paths{"/p/b.cpp"}));
  EXPECT_FALSE(step->more);
  EXPECT_FALSE(step->structures_changed);

  // The state takes the step as done. The same open list then gives a step with nothing in it,
  // which is not the same as no step: an empty optional would mean planning from scratch.
  state.stepped(*step);
  step = world.step(state, basis(), {"/p/a.cpp", "/p/c.cpp", "/p/d.cpp", "/p/e.cpp"});
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->added.empty());
  EXPECT_TRUE(step->removed.empty());
}

TEST(ReplanState, opened_files_beyond_the_slice_wait_for_the_next_step) {
  World world;
  ReplanState state;
  state.planned(basis(), {});
  std::vector<std::string_view> const open{"/p/1.cpp", "/p/2.cpp", "/p/3.cpp", "/p/4.cpp", "/p/5.cpp"};
  Paths taken;
  for (int turn = 0; turn < 3; ++turn) {
    // Five files with a slice of 2 go out as 2, 2 and 1, and "more" is true for the first two
    // turns.
    auto step = world.step(state, basis(), open, 2);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->added.size(), turn < 2 ? 2u : 1u);
    EXPECT_EQ(step->more, turn < 2);
    taken.insert(taken.end(), step->added.begin(), step->added.end());
    // Without this the next turn would start from the same state and offer the first two files
    // again.
    state.stepped(*step);
  }
  EXPECT_EQ(taken, Paths(open.begin(), open.end()));
}

TEST(ReplanState, anything_but_the_open_sources_changing_plans_from_scratch) {
  World world;
  ReplanState state;
  state.planned(basis(), {"/p/a.cpp"});
  // Six copies of the planned basis, each altered below in one field, so a refusal can be traced
  // to that field.
  std::vector<ReplanState::Basis> changed(6, basis());
  static int other = 0;
  changed[0].database = &other;  // a new model: a file may have become described by the build
  changed[1].context = "tools";
  changed[2].failed_modules["m"] = "error";
  changed[3].recent_edits = true;
  changed[4].stubs_directory = "/s";
  changed[5].kit = spec::Kit{};
  // The open list is the planned one throughout, leaving the basis as the sole difference.
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_FALSE(world.step(state, changed[i], {"/p/a.cpp"})) << i;
  }
  // After forget() even the unchanged basis and open list give no step, as before the first plan.
  state.forget();
  EXPECT_FALSE(world.step(state, basis(), {"/p/a.cpp"}));
}

TEST(ReplanState, a_scan_that_changed_decides_by_whose_file_it_is) {
  // The last plan holds the open /p/open.cpp and the database's /p/unit.cpp;
  // each row changes one file's scan (or saves it) before the replan.
  struct Row {
    std::string name;
    std::string path;
    std::string before;  // the scan the plan saw; "-": none
    std::string after;
    bool saved = false;
    std::vector<std::string_view> open{"/p/open.cpp"};
    // Whether a step is expected at all; false means the state must ask for a plan from scratch.
    bool steps = true;
    bool structures_changed = false;
  };
  // Rows are best read in pairs. The same edit of /p/open.cpp into a module refuses a step while
  // the file is open, but not once it is closed, since it then leaves the plan. Saving the open
  // file still steps, saving the database's unit does not. The unit may change its body, but not
  // its imports.
  std::vector<Row> const rows = {
      {"typing in a plain open file", "/p/open.cpp", "int a;\n", "int b;\n"},
      {"an open file becoming a module unit",
       "/p/open.cpp",
       "int a;\n",
       "export module m;\n",
       false,
       {"/p/open.cpp"},
       false,
       true},
      {"a plain open file saved", "/p/open.cpp", "int a;\n", "int a;\n", true},
      {"a unit of the database importing another module",
       "/p/unit.cpp",
       "import m;\n",
       "import n;\n",
       false,
       {"/p/open.cpp"},
       false,
       true},
      {"a unit of the database saved", "/p/unit.cpp", "int a;\n", "int a;\n", true, {"/p/open.cpp"}, false},
      {"a unit of the database edited with its imports kept", "/p/unit.cpp", "import m;\nint a;\n",
       "import m;\nint b;\n"},
      {"a file the plan does not name",
       "/p/loose.cpp",
       "-",
       "export module loose;\n",
       false,
       {"/p/open.cpp"},
       true,
       true},
      {"a plain file opened", "/p/new.cpp", "-", "int n;\n", false, {"/p/new.cpp", "/p/open.cpp"}},
      {"a module unit opened",
       "/p/new.cppm",
       "-",
       "export module n;\n",
       false,
       {"/p/new.cppm", "/p/open.cpp"},
       true,
       true},
      {"a unit of the database opened with other imports",
       "/p/unit.cpp",
       "import m;\n",
       "import n;\n",
       false,
       {"/p/open.cpp", "/p/unit.cpp"},
       false,
       true},
      {"a closed file whose saved text is a module",
       "/p/open.cpp",
       "int a;\n",
       "export module m;\n",
       false,
       {},
       true,
       true},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    // The plan names both files, but just /p/open.cpp is handed to planned() as an open source;
    // that is what makes /p/unit.cpp the database's.
    world.planned = {"/p/open.cpp", "/p/unit.cpp"};
    if (row.before != "-") world.set(row.path, row.before);
    ReplanState state;
    state.planned(basis(), {"/p/open.cpp"});
    // Must come before set(): the scan is passed by pointer, and set() overwrites that same
    // object, so afterwards the old scan could no longer be compared. For a "-" row the pointer is
    // null.
    state.scan_changing(row.path, world.scan(row.path));
    world.set(row.path, row.after);
    if (row.saved) state.saved(row.path);
    auto step = world.step(state, basis(), row.open);
    EXPECT_EQ(step.has_value(), row.steps);
    // A refused step has no flag to compare.
    if (step) EXPECT_EQ(step->structures_changed, row.structures_changed);
    // The path is listed whether or not a step was possible, and once even in the rows that both
    // change and save it.
    EXPECT_EQ(state.changed_files(), (Paths{row.path}));
  }
}

// The kept sources after any patch are the first of the plan's, as if they
// were taken again from the whole list: additions before, among and after
// the kept ones, removals of kept and of unkept ones, lists shorter and
// longer than the bound.
TEST(KeepFirstSources, AfterEveryPatchTheyAreTheFirstOfThePlansSources) {
  std::size_t const bound = 8;
  // The expected answer, taken afresh from the sorted list: its first eight paths, or the whole
  // list when it is shorter.
  auto first = [&](std::vector<std::string> const& all) {
    std::set<std::string, std::less<>> kept;
    for (std::string const& path : all) {
      if (kept.size() == bound) break;
      kept.insert(path);
    }
    return kept;
  };
  // A fixed seed, so a failing turn comes back the same on the next run.
  std::mt19937 random(36);
  std::vector<std::string> sources;
  std::set<std::string, std::less<>> kept;
  for (int turn = 0; turn < 300; ++turn) {
    SCOPED_TRACE(turn);
    std::vector<std::string> added, removed;
    for (int i = 0; i < 40; ++i) {
      // The numbers run from 10 to 49, two digits each, so the paths sort as text in the order of
      // their numbers. Forty draws from forty paths also repeat some.
      std::string path = "/p/" + std::to_string(random() % 40 + 10);
      // Looked up in the list as it was before the turn, so a path cannot end up both added and
      // removed.
      bool const present = std::ranges::binary_search(sources, path);
      if (present && random() % 2 == 0) removed.push_back(path);
      if (!present && random() % 3 == 0) added.push_back(path);
    }
    std::ranges::sort(added);
    // unique() drops only neighbours that are equal, hence the sort before it; a path drawn twice
    // would otherwise be added twice.
    added.erase(std::unique(added.begin(), added.end()), added.end());
    std::ranges::sort(removed);
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    std::size_t const before = sources.size();
    std::vector<std::string> now;
    // Both lists must be sorted for this. The additions are then appended at the end, which breaks
    // the order, so the result is sorted again.
    std::ranges::set_difference(sources, removed, std::back_inserter(now));
    now.insert(now.end(), added.begin(), added.end());
    std::ranges::sort(now);
    // The kept set is patched in place and carried from turn to turn. With ten sources and eight
    // kept, removing one kept path leaves seven, and the next path in the new list has to move in.
    orchestrator::keep_first_sources(kept, before, now, added, removed, bound);
    sources = now;
    ASSERT_EQ(kept, first(sources));
  }
}

}  // namespace
