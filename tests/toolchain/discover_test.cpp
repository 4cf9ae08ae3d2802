// Compiler discovery on PATH and in the package stores.
#include "toolchain/discover.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/toolchain/support.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/platform.h"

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
  for (auto const& candidate : found) paths.push_back(candidate.path);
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

TEST(Discover, versioned_names_on_path_follow_the_plain_ones_newest_first) {
  // Debian installs a second compiler under its versioned name only.
  toolchain_test::TempDir dir;
  std::string first = dir.mkdir("first");
  std::string second = dir.mkdir("second");
  for (std::string name : {"c++", "clang++", "clang++-9", "clang++-22", "clang++-10", "g++-12", "g++-14", "g++-13.2",
                           "clang++-x", "clang++-", "g++-12.", "clang++-22-old", "clang-22"}) {
    dir.write("first/" + name, "#!/bin/sh\n");
  }
  // The program the plain name already is, under its versioned name.
  std::filesystem::create_symlink(first + "/clang++", first + "/clang++-15");
  dir.write("second/clang++-22", "#!/bin/sh\n");  // the first on PATH is the one
  dir.write("second/clang++-17", "#!/bin/sh\n");
  dir.mkdir("second/g++-30");  // a folder is no compiler
  os::env::detail::ScopedVariables variables{{"PATH", first + ":relative:" + second}, {"HOME", dir.str() + "/home"}};
  std::vector<std::string> paths;
  for (auto const& candidate : toolchain::discover_compilers({})) {
    EXPECT_EQ(candidate.source, "PATH");
    paths.push_back(candidate.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{first + "/c++", first + "/clang++", first + "/clang++-22",
                                             second + "/clang++-17", first + "/clang++-10", first + "/clang++-9",
                                             first + "/g++-14", first + "/g++-13.2", first + "/g++-12"}));
}

// On Windows vswhere is asked for the latest installation: the cl.exe of
// each of its MSVC tools versions is a candidate, the highest version first,
// then its clang-cl; a vswhere that fails gives none. Under the stand-in
// Windows host a POSIX absolute path is no absolute path, so vswhere's fixed
// path and the installation it names are relative: the test runs inside its
// folder.
TEST(Discover, visual_studio_compilers_from_vswhere_on_windows) {
  toolchain_test::TempDir dir;
  dir.write("C:/Program Files (x86)/Microsoft Visual Studio/Installer/vswhere.exe", "");
  std::string const tools = "vs/VC/Tools/MSVC/";
  for (std::string version : {"14.38.33130", "14.40.33807"}) dir.write(tools + version + "/bin/Hostx64/x64/cl.exe", "");
  dir.write(tools + "14.39.33519/bin/Hostx86/x86/cl.exe", "");  // no 64-bit compiler
  dir.write("vs/VC/Tools/Llvm/x64/bin/clang-cl.exe", "");
  dir.mkdir("empty");
  os::env::detail::ScopedVariables variables{{"PATH", dir.str() + "/empty"}, {"USERPROFILE", dir.str() + "/empty"}};
  std::filesystem::path const before = std::filesystem::current_path();
  std::filesystem::current_path(dir.root());
  os::detail::HostOverride windows(os::platform::windows);
  std::vector<std::vector<std::string>> runs;
  int code = 0;
  toolchain::ProcessRunner runner = [&](std::span<std::string const> words) {
    runs.emplace_back(words.begin(), words.end());
    os::process::bounded_output out;
    out.status.code = code;
    out.output = "  vs\r\n";
    return std::expected<os::process::bounded_output, base::Error>(out);
  };
  auto found = toolchain::discover_compilers(runner);
  code = 1;
  auto const failed = toolchain::discover_compilers(runner);
  std::filesystem::current_path(before);
  std::vector<std::string> paths;
  for (auto const& candidate : found) {
    EXPECT_EQ(candidate.source, "visual-studio") << candidate.path;
    paths.push_back(candidate.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{tools + "14.40.33807/bin/Hostx64/x64/cl.exe",
                                             tools + "14.38.33130/bin/Hostx64/x64/cl.exe",
                                             "vs/VC/Tools/Llvm/x64/bin/clang-cl.exe"}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].family, spec::Family::msvc);
  EXPECT_EQ(found[2].family, spec::Family::clang_cl);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{
                "C:/Program Files (x86)/Microsoft Visual Studio/Installer/vswhere.exe", "-latest", "-products", "*",
                "-requires", "Microsoft.VisualStudio.Component.VC.Tools.x86.x64", "-property", "installationPath"}));
  EXPECT_TRUE(failed.empty());
}

// On macOS the compilers in /usr/bin count only with the developer tools
// installed; one elsewhere on PATH always does.
TEST(Discover, macos_takes_usr_bin_only_with_the_developer_tools) {
  if (!std::filesystem::is_regular_file("/usr/bin/c++")) GTEST_SKIP() << "no /usr/bin/c++ on this machine";
  toolchain_test::TempDir dir;
  std::string const own = dir.write("bin/clang++", "#!/bin/sh\n");
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  dir.mkdir("home");
  dir.mkdir("developer");
  os::detail::HostOverride mac(os::platform::macos);
  auto paths = [&](std::optional<std::string> developer) {
    os::env::detail::ScopedVariables variables{{"PATH", dir.str() + "/bin:/usr/bin"},
                                               {"HOME", dir.str() + "/home"},
                                               {"DEVELOPER_DIR", developer.value_or("")}};
    std::vector<std::string> out;
    for (auto const& candidate : toolchain::discover_compilers({})) out.push_back(candidate.path);
    return out;
  };
  std::vector<std::string> const without = paths(dir.str() + "/absent");
  EXPECT_TRUE(std::ranges::contains(without, own));
  EXPECT_FALSE(std::ranges::contains(without, "/usr/bin/c++"));
  std::vector<std::string> const with = paths(dir.str() + "/developer");
  EXPECT_TRUE(std::ranges::contains(with, own));
  EXPECT_TRUE(std::ranges::contains(with, "/usr/bin/c++"));
}

}  // namespace
