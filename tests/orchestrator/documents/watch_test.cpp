// Watched files: which names are build files, the bounded snapshot, the
// polling thread end to end, and what a batch of changes sets off.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/uri.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using namespace std::chrono_literals;

void write(std::string const& path, std::string const& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(Watch, build_files_are_known_names_and_cmake_modules) {
  std::vector<std::pair<std::string, bool>> cases = {
      {"CMakeLists.txt", true},
      {"cmakelists.txt", false},
      {"zuvo.toml", true},
      {"meson.build", true},
      {"compile_commands.json", true},
      {".cmake", true},
      {"Find.cmake", true},
      {"cmake", false},
      {"a.cpp", false},
      {"x.cmake.in", false},
  };
  for (auto const& [name, build] : cases) EXPECT_EQ(orchestrator::is_build_file(name), build) << name;
}

TEST(Watch, the_snapshot_skips_output_folders_and_stops_at_its_bounds) {
  WorkspaceFixture f({.core = false, .native = false});
  write(f.path("CMakeLists.txt"), "x");
  write(f.path("src/a.cpp"), "x");
  write(f.path("notes.txt"), "x");
  write(f.path("build/CMakeLists.txt"), "x");
  write(f.path(".git/CMakeLists.txt"), "x");
  write(f.path("d1/d2/d3/deep.cpp"), "x");
  std::vector<std::string> const none;
  auto covered = orchestrator::watched_files_snapshot_of(f.root, none, false);
  EXPECT_TRUE(covered.complete);
  std::vector<std::string> paths;
  for (auto const& [path, stamp] : covered.stamps) paths.push_back(path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{f.path("CMakeLists.txt"), f.path("d1/d2/d3/deep.cpp"), f.path("src/a.cpp")}));

  // A glob-free watch entry is watched even inside a skipped folder.
  std::vector<std::string> named{"build/CMakeLists.txt"};
  EXPECT_TRUE(
      orchestrator::watched_files_snapshot_of(f.root, named, false).stamps.contains(f.path("build/CMakeLists.txt")));

  auto few = orchestrator::watched_files_snapshot_of(f.root, none, true, {.files = 2});
  EXPECT_FALSE(few.complete);
  EXPECT_EQ(few.stamps.size(), 2u);
  auto shallow = orchestrator::watched_files_snapshot_of(f.root, none, false, {.depth = 2});
  EXPECT_FALSE(shallow.complete);
  EXPECT_FALSE(shallow.stamps.contains(f.path("d1/d2/d3/deep.cpp")));
}

TEST(Watch, polling_reports_a_touched_build_file_once_and_nothing_under_build_or_git) {
  WorkspaceFixture f({.core = false, .native = false});
  write(f.path("CMakeLists.txt"), "project(a)\n");
  write(f.path("build/CMakeLists.txt"), "x\n");
  write(f.path(".git/CMakeLists.txt"), "x\n");
  // The stamps polling compares with are taken before start returns; the
  // new text's size alone tells the change, whatever the file times say.
  f.workspace->start(json::object(), false, true, {});
  write(f.path("CMakeLists.txt"), "project(a CXX)\n");
  write(f.path("build/CMakeLists.txt"), "changed\n");
  write(f.path(".git/CMakeLists.txt"), "changed\n");
  auto event = f.next_event(orchestrator::Event::Kind::client_message, 4500ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, orchestrator::Event::Kind::client_message);
  EXPECT_EQ(event->payload["method"], "workspace/didChangeWatchedFiles");
  json expected =
      json::array({{{"uri", base::path_to_uri(f.path("CMakeLists.txt"), base::host_path_style())}, {"type", 2}}});
  EXPECT_EQ(event->payload["params"]["changes"], expected);
  f.workspace->shut_down();
}

TEST(Watch, polling_follows_the_watch_entries_the_model_gives) {
  WorkspaceFixture f({.core = false, .native = false});
  write(f.path("extra/a.txt"), "1\n");
  write(f.path("build/gen.txt"), "1\n");
  f.workspace->start(json::object(), false, true, {});
  auto& shared = orchestrator::WorkspaceProbe(*f.workspace).watch_patterns();
  {
    std::lock_guard guard(shared.lock);
    shared.patterns = {"extra/*.txt", "build/gen.txt"};
    shared.baseline[f.path("build/gen.txt")] = base::file_stamp(f.path("build/gen.txt"));
    ++shared.generation;
  }
  // The glob-free entry is compared with its stamp at adoption, whenever the
  // thread began.
  write(f.path("build/gen.txt"), "22\n");
  write(f.path("extra/b.md"), "not watched\n");
  auto uri = [&](std::string const& name) { return base::path_to_uri(f.path(name), base::host_path_style()); };
  auto event = f.next_event(orchestrator::Event::Kind::client_message, 4500ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["params"]["changes"], json::array({{{"uri", uri("build/gen.txt")}, {"type", 2}}}));
  // A file the glob names is reported from the next pass on.
  write(f.path("extra/a.txt"), "22\n");
  event = f.next_event(orchestrator::Event::Kind::client_message, 4500ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["params"]["changes"], json::array({{{"uri", uri("extra/a.txt")}, {"type", 2}}}));
  f.workspace->shut_down();
}

TEST(Watch, a_batch_forwards_file_changes_and_schedules_one_reload) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  orchestrator::WorkspaceProbe probe(*f.workspace);
  auto before = f.workspace->snapshot_generation();
  f.workspace->handle_watched_files(json::array());
  EXPECT_EQ(f.workspace->snapshot_generation(), before + 1);
  EXPECT_TRUE(f.core->notifications.empty());

  write(f.path("b.cpp"), "export module b;\n");
  json changes = json::array({{{"uri", f.uri("CMakeLists.txt")}, {"type", 2}},
                              {{"uri", "untitled:1"}, {"type", 2}},
                              {{"uri", f.uri("b.cpp")}, {"type", 1}}});
  f.workspace->handle_watched_files(changes);
  EXPECT_TRUE(probe.model().reload_at());
  EXPECT_FALSE(probe.model().replan_at());
  ASSERT_EQ(f.core->notifications.size(), 1u);
  EXPECT_EQ(f.core->notifications[0]["params"]["changes"], json::array({changes[0], changes[2]}));
}

}  // namespace
