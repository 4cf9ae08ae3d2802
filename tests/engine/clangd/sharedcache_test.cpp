#include "engine/clangd/sharedcache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/zuvolibs/os/temp_dir.h"

namespace engine::clangd {
namespace {

namespace fs = std::filesystem;

// An instance's database folder links its module cache to the workspace
// folder's; what stands in the link's place decides.
TEST(SharedModuleCache, links_an_instance_to_the_workspace_cache) {
  enum class Before { nothing, our_link, other_link, folder, file };
  struct Case {
    char const* name;
    Before before;
    bool linked;  // the link is there afterwards
  };
  Case const cases[] = {
      {"a new instance", Before::nothing, true},
      {"a link made before", Before::our_link, true},
      {"a link to another folder", Before::other_link, true},
      {"a cache of its own", Before::folder, false},
      {"a file in the way", Before::file, false},
  };
  for (Case const& c : cases) {
    test::TempDir temp;
    fs::path const shared = temp.root() / "ws" / "contexts" / "x" / "cdb";
    fs::path const mine = temp.root() / "ws" / "instances" / "t" / "contexts" / "x" / "cdb";
    fs::create_directories(mine);
    fs::create_directories(temp.root() / "elsewhere");
    switch (c.before) {
      case Before::nothing: break;
      case Before::our_link:
        fs::create_directories(shared / ".cache");
        fs::create_directory_symlink(shared / ".cache", mine / ".cache");
        break;
      case Before::other_link: fs::create_directory_symlink(temp.root() / "elsewhere", mine / ".cache"); break;
      case Before::folder: fs::create_directories(mine / ".cache" / "clangd"); break;
      case Before::file: std::ofstream(mine / ".cache") << "x"; break;
    }
    auto result = share_module_cache(mine.string(), shared.string());
    EXPECT_EQ(result.has_value(), c.linked) << c.name;
    if (c.linked) {
      EXPECT_TRUE(*result) << c.name;
      EXPECT_TRUE(fs::is_symlink(mine / ".cache")) << c.name;
      EXPECT_EQ(fs::read_symlink(mine / ".cache"), shared / ".cache") << c.name;
      // What one instance writes through its link, the workspace's cache holds.
      fs::create_directories(mine / ".cache" / "clangd" / "modules");
      EXPECT_TRUE(fs::is_directory(shared / ".cache" / "clangd" / "modules")) << c.name;
      EXPECT_TRUE(fs::exists(temp.root() / "elsewhere")) << c.name;
    } else {
      EXPECT_FALSE(fs::is_symlink(mine / ".cache")) << c.name;
    }
  }
}

// A confined clangd is granted the shared cache by its name, where the
// workspace folder's clangd may write beside it: only a folder of the
// user's own that no link leads to and no other user may write is shared,
// and a link of an earlier start to any other goes.
TEST(SharedModuleCache, a_confined_instance_shares_only_a_cache_it_may_be_granted) {
  enum class Shape { folder, link_in_its_place, link_above, open_to_all };
  struct Case {
    char const* name;
    Shape shape;
    bool linked;
  };
  Case const cases[] = {
      {"a private folder", Shape::folder, true},
      {"a link in the cache's place", Shape::link_in_its_place, false},
      {"a link to the database folder", Shape::link_above, false},
      {"a folder every user may write", Shape::open_to_all, false},
  };
  for (Case const& c : cases) {
    test::TempDir temp;
    fs::path const home = temp.root() / "home";
    fs::path shared = temp.root() / "ws" / "contexts" / "x" / "cdb";
    fs::path const mine = temp.root() / "ws" / "instances" / "t" / "contexts" / "x" / "cdb";
    fs::create_directories(mine);
    fs::create_directories(home);
    fs::create_directories(shared);
    switch (c.shape) {
      case Shape::folder: break;
      case Shape::link_in_its_place: fs::create_directory_symlink(home, shared / ".cache"); break;
      case Shape::link_above:
        fs::create_directories(home / ".cache");
        fs::create_directory_symlink(home, temp.root() / "ws" / "contexts" / "x" / "linked");
        shared = temp.root() / "ws" / "contexts" / "x" / "linked";
        break;
      case Shape::open_to_all:
        fs::create_directories(shared / ".cache");
        fs::permissions(shared / ".cache", fs::perms::all);
        break;
    }
    // A link an earlier start made.
    fs::create_directory_symlink(shared / ".cache", mine / ".cache");
    auto result = share_module_cache(mine.string(), shared.string(), true);
    EXPECT_EQ(result.has_value(), c.linked) << c.name;
    EXPECT_EQ(grantable_module_cache((shared / ".cache").string()).has_value(), c.linked) << c.name;
    EXPECT_EQ(fs::is_symlink(mine / ".cache"), c.linked) << c.name;
    EXPECT_TRUE(fs::is_directory(home)) << c.name;
    // Unconfined, nothing is granted: the link is made whatever leads there.
    EXPECT_TRUE(share_module_cache(mine.string(), shared.string())) << c.name;
  }
}

TEST(SharedModuleCache, the_workspace_folder_keeps_its_own) {
  test::TempDir temp;
  fs::path const cdb = temp.root() / "contexts" / "x" / "cdb";
  fs::create_directories(cdb);
  auto result = share_module_cache(cdb.string(), (temp.root() / "contexts" / "x" / "." / "cdb").string());
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(cdb / ".cache"));
}

// A module cache root as clangd lays it out: what its own rules govern is
// told from the kept module files anyone may set aside.
TEST(SharedModuleCache, tells_what_the_cache_governs_from_kept_module_files) {
  test::TempDir temp;
  fs::path const root = temp.root() / "cdb" / ".cache" / "clangd" / "modules";
  fs::path const unit = root / "m.cppm-0123456789abcdef" / "fedcba9876543210";
  fs::path const generation = root / ".owned-payload-v1" / "generation-0-1";
  fs::create_directories(unit);
  fs::create_directories(generation);
  fs::create_directories(root / ".workers-v1" / "unit-a1b2c3");
  fs::create_directories(root / "x.owned-payload-v1.old");
  fs::create_directory_symlink(generation, temp.root() / "elsewhere");
  for (fs::path const& file : {unit / "m.pcm", unit / "m-20261228-184900-000001.-a1b2c3.pcm",
                               unit / "m-20261228-184900-000001.-a1b2c3.pcm.lease", generation / "payload.pcm"})
    std::ofstream(file) << "x";
  struct Case {
    char const* name;
    fs::path file;
    bool governed;
  };
  Case const cases[] = {
      {"a kept module file", unit / "m.pcm", false},
      {"a reader's copy beside its lease", unit / "m-20261228-184900-000001.-a1b2c3.pcm", true},
      {"a published payload of the owned cache", generation / "payload.pcm", true},
      {"a worker unit's output", root / ".workers-v1" / "unit-a1b2c3" / "staged.pcm", true},
      {"a folder only named like the owned cache", root / "x.owned-payload-v1.old" / "m.pcm", false},
      {"a link into the owned cache", temp.root() / "elsewhere" / "payload.pcm", true},
  };
  for (Case const& c : cases) EXPECT_EQ(governed_by_module_cache(c.file.string()), c.governed) << c.name;
}

}  // namespace
}  // namespace engine::clangd
