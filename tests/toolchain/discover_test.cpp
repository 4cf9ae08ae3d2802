// Compiler discovery on PATH and in the package stores.
#include "toolchain/discover.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/toolchain/support.h"
#include "zuvolibs/os/env.h"

namespace {

TEST(Discover, path_first_then_stores_in_descending_text_order) {
  toolchain_test::TempDir dir;
  std::string gxx = dir.write("bin/g++", "#!/bin/sh\n");
  std::filesystem::permissions(gxx, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(gxx, dir.str() + "/bin/c++");
  std::string store = ".zuvo/registry/data/drumals/zelk-x-llvm/";
  for (std::string version : {"9.0.0", "17.0.1", "19.1.0"}) {
    std::string compiler = dir.write("home/" + store + version + "/bin/clang++", "");
    std::filesystem::permissions(compiler, std::filesystem::perms::owner_all);
  }
  dir.mkdir("home/" + store + "20.0.0/bin");  // no compiler in it
  os::env::detail::ScopedVariables variables{{"PATH", dir.str() + "/bin"}, {"HOME", dir.str() + "/home"}};
  auto found = toolchain::discover_compilers({});
  std::vector<std::string> paths;
  for (const auto& candidate : found) paths.push_back(candidate.path);
  std::string home = dir.str() + "/home/" + store;
  EXPECT_EQ(paths, (std::vector<std::string>{dir.str() + "/bin/c++", gxx, home + "9.0.0/bin/clang++",
                                             home + "19.1.0/bin/clang++", home + "17.0.1/bin/clang++"}));
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].source, "PATH");
  EXPECT_EQ(found[0].family, spec::Family::gcc);
  EXPECT_EQ(found[2].source, "zuvo");
  EXPECT_EQ(found[2].family, spec::Family::clang);
  EXPECT_FALSE(toolchain::macos_developer_tools_present());
}

} // namespace
