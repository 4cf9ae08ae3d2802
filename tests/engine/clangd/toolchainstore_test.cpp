#include "engine/clangd/toolchainstore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/zuvolibs/os/temp_dir.h"

namespace engine::clangd {
namespace {

namespace fs = std::filesystem;

// Module files another user could have put in the store are never read: the
// store is used only as a folder of this user's own nobody else may write.
TEST(ToolchainModuleStore, is_used_only_as_a_private_folder_of_this_user) {
  enum class Shape { fresh, kept, link, file, open_to_all, group_of_others, another_users };
  struct Case {
    char const* name;
    Shape shape;
    bool used;
  };
  Case const cases[] = {
      {"a new store", Shape::fresh, true},
      {"one made before", Shape::kept, true},
      {"a link in its place", Shape::link, false},
      {"a file in its place", Shape::file, false},
      {"a folder every user may write", Shape::open_to_all, false},
      {"a folder another group may write", Shape::group_of_others, false},
      {"a folder of another user", Shape::another_users, false},
  };
  for (Case const& c : cases) {
    test::TempDir temp;
    fs::path store = temp.root() / "cache" / "toolchain-modules";
    fs::create_directories(temp.root() / "cache");
    switch (c.shape) {
      case Shape::fresh: break;
      case Shape::kept: fs::create_directory(store); break;
      case Shape::link:
        fs::create_directory(temp.root() / "elsewhere");
        fs::create_directory_symlink(temp.root() / "elsewhere", store);
        break;
      case Shape::file: std::ofstream(store) << "x"; break;
      case Shape::open_to_all:
        fs::create_directory(store);
        fs::permissions(store, fs::perms::all);
        break;
      case Shape::group_of_others:
        // A group this user is not in.
        fs::create_directory(store);
        fs::permissions(store, fs::perms::owner_all | fs::perms::group_all);
        if (::chown(store.c_str(), static_cast<uid_t>(-1), ::getegid() == 0 ? 12345 : 0) != 0) continue;
        break;
      case Shape::another_users:
        fs::create_directory(store);
        fs::permissions(store, fs::perms::owner_all);
        // Root can give it away; anyone else finds root's own folder.
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown(store.c_str(), 12345, 12345), 0);
        } else {
          store = "/";
        }
        break;
    }
    auto opened = open_toolchain_module_store(store.string());
    EXPECT_EQ(opened.has_value(), c.used) << c.name << ": " << (opened ? *opened : opened.error());
    if (opened) EXPECT_TRUE(fs::is_directory(store)) << c.name;
    if (c.shape == Shape::fresh) {
      EXPECT_EQ(fs::status(store).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << c.name;
    }
  }
  EXPECT_FALSE(open_toolchain_module_store("relative/store").has_value());
  EXPECT_FALSE(open_toolchain_module_store("").has_value());
}

// The project's own units never go to the store: a tree that holds the
// project, or lies within it, is not one of the store's.
TEST(ToolchainModuleStore, sources_leave_out_trees_of_the_project) {
  struct Case {
    char const* project;
    std::vector<std::string> sources;
  } const cases[] = {
      {"/home/u/p", {"/usr", "/opt", "/home/u/.zuvo/registry/data/drumals"}},
      {"/opt/acme/p", {"/usr", "/home/u/.zuvo/registry/data/drumals"}},
      {"/usr/local/src/p", {"/opt", "/home/u/.zuvo/registry/data/drumals"}},
      {"/home/u/.zuvo", {"/usr", "/opt"}},
      {"/opt", {"/usr", "/home/u/.zuvo/registry/data/drumals"}},
  };
  std::vector<std::string> const trees = {"/usr", "/opt/", "/home/u/.zuvo/registry/data/drumals", "relative", "/usr"};
  for (Case const& c : cases) EXPECT_EQ(toolchain_sources(trees, c.project), c.sources) << c.project;
}

}  // namespace
}  // namespace engine::clangd
