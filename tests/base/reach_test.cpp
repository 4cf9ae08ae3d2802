// What project input may open: the trees given, less the closed places.
#include "base/reach.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"

namespace {

// A system tree opens nothing kept in a closed place below it, a tree
// chosen for the project opens all below it, and a tree that is or holds a
// closed place opens nothing.
TEST(ProjectReach, system_trees_stop_at_closed_places_and_project_trees_do_not) {
  base_test::TempDir dir;
  std::string const top = std::filesystem::canonical(dir.path()).generic_string();
  std::string const home = top + "/sys/home/u";
  std::filesystem::create_directories(home + "/proj/inc");
  std::filesystem::create_directories(top + "/sys/include");
  os::env::detail::ScopedVariables variables{{"HOME", home}, {"TMPDIR", top + "/tmp"}};
  base::ProjectReach const reach({{top + "/sys", true}, {home + "/proj"}, {top + "/tmp/build"}, {top}});
  struct Case {
    std::string path;
    std::string why;  // empty: opened
  };
  std::string const outside =
      "it lies outside the project, its build trees, its compilers' folders, the package stores and the system's "
      "folders";
  Case const cases[] = {
      {top + "/sys/include", ""},
      {home + "/proj/inc", ""},
      {top + "/tmp/build/gen", ""},
      {home + "/.ssh", "it lies in the home directory " + home},
      {top + "/sys/home", "it holds the home directory " + home},
      {top + "/tmp", "it is the temporary folder " + top + "/tmp"},
      // The tree that holds the home and the temporary folder opens nothing.
      {top + "/other", outside},
  };
  for (Case const& c : cases) EXPECT_EQ(reach.refusal(c.path).value_or(""), c.why) << c.path;
  EXPECT_EQ(reach.tree_holding(home + "/proj/inc/a.rsp"), home + "/proj");
  EXPECT_EQ(reach.tree_holding(top + "/other/a.rsp"), "");
}

}  // namespace
