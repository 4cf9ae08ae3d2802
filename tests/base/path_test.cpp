// Path normalisation, joining, containment and the file-system helpers.
#include "base/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "test_support.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/platform.h"

namespace {

using base::PathStyle;
constexpr PathStyle POSIX = PathStyle::posix;
constexpr PathStyle WIN = PathStyle::windows;

struct StyledCase {
  std::string_view input;
  PathStyle style;
  std::string_view expected;
};

TEST(Path, normalizes) {
  const StyledCase cases[] = {
      {"", POSIX, "."},
      {"./a//b/.", POSIX, "a/b"},
      {"/../a", POSIX, "/a"},
      {"../a/../../b", POSIX, "../../b"},
      {"a/..", POSIX, "."},
      {"/a/", POSIX, "/a"},
      {"a\\b", POSIX, "a\\b"},
      {"//a", POSIX, "/a"},
      {"/", POSIX, "/"},
      {"d:/x/../y", WIN, "D:/y"},
      {"d:\\x\\..\\y", WIN, "D:/y"},
      {"D:", WIN, "D:"},
      {"d:", WIN, "D:"},
      {"D:x\\y", WIN, "D:x/y"},
      {"D:/..", WIN, "D:/"},
      {"D:..", WIN, "D:"},
      {"//server/share/x/..", WIN, "//server/share/"},
      {"\\\\server\\share\\x\\..", WIN, "//server/share/"},
      {"//server/share", WIN, "//server/share"},
      {"//server", WIN, "//server"},
      {"\\a\\b", WIN, "/a/b"},
      {"1:/a", WIN, "1:/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::normalize_path(c.input, c.style), c.expected) << c.input;
}

TEST(Path, absolute_by_style) {
  struct Case {
    std::string_view path;
    PathStyle style;
    bool absolute;
  };
  const Case cases[] = {
      {"D:", WIN, false},   {"D:x", WIN, false},  {"D:/x", WIN, true},  {"D:\\x", WIN, true},
      {"/x", WIN, true},    {"\\x", WIN, true},   {"//s/x", WIN, true}, {"", WIN, false},
      {"D:/x", POSIX, false}, {"\\x", POSIX, false}, {"/x", POSIX, true}, {"", POSIX, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::is_absolute_path(c.path, c.style), c.absolute) << c.path;
}

TEST(Path, joins_and_takes_parents) {
  EXPECT_EQ(base::join_path("a", "b", POSIX), "a/b");
  EXPECT_EQ(base::join_path("a", "/b", POSIX), "/b");
  EXPECT_EQ(base::join_path("E:/a", "D:/b", WIN), "D:/b");
  EXPECT_EQ(base::join_path("E:/a", "D:x", WIN), "E:/a/D:x");
  EXPECT_EQ(base::join_path("", "b", POSIX), "b");
  EXPECT_EQ(base::join_path("a", "", POSIX), "a");
  EXPECT_EQ(base::join_path("", "", POSIX), ".");

  const StyledCase parents[] = {
      {"a/b", POSIX, "a"},         {"a", POSIX, "."},       {"/a", POSIX, "/"},
      {"/", POSIX, "/"},           {"D:/", WIN, "D:/"},     {"D:/a", WIN, "D:/"},
      {"D:a", WIN, "."},           {"D:", WIN, "."},        {"//server/share/x", WIN, "//server/share/"},
      {"..", POSIX, "."},          {"../a", POSIX, ".."},
  };
  for (const auto& c : parents)
    EXPECT_EQ(base::parent_path(c.input, c.style), c.expected) << c.input;
}

TEST(Path, names_and_extensions) {
  EXPECT_EQ(base::file_name("a/b\\c"), "c");
  EXPECT_EQ(base::file_name("a/"), "");
  EXPECT_EQ(base::file_name("abc"), "abc");
  EXPECT_EQ(base::extension("a.b/c"), "");
  EXPECT_EQ(base::extension(".gitignore"), "");
  EXPECT_EQ(base::extension("x.CPPM"), ".CPPM");
  EXPECT_EQ(base::extension("a.tar.gz"), ".gz");
  EXPECT_EQ(base::extension("a."), ".");
}

TEST(Path, relative_follows_the_hosts_case_rule) {
  struct Case {
    std::string_view path;
    std::string_view base;
    PathStyle style;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/a/b/c", "/a", POSIX, "b/c"},    {"/a", "/a", POSIX, "."},
      {"/ab", "/a", POSIX, std::nullopt}, {"/a/b", "/", POSIX, "a/b"},
      {"D:/a/b", "D:/", WIN, "a/b"},     {"x/y", ".", POSIX, "x/y"},
      {"/a", "/a/b", POSIX, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::relative_path(c.path, c.base, c.style), c.expected) << c.path;

  EXPECT_EQ(base::relative_path("/A/b", "/a", POSIX), std::nullopt);
  os::detail::HostOverride windows(os::platform::windows);
  EXPECT_EQ(base::relative_path("/A/b", "/a", POSIX), "b");
  EXPECT_EQ(base::relative_path("d:/SRC/Main.cpp", "D:/src", WIN), "Main.cpp");
}

TEST(Path, containment_keys_and_sameness) {
  EXPECT_TRUE(base::is_within("/a/b", "/a", false));
  EXPECT_FALSE(base::is_within("/ab", "/a", false));
  EXPECT_TRUE(base::is_within("/a", "/a", false));
  EXPECT_TRUE(base::is_within("/x", "", false));
  EXPECT_TRUE(base::is_within("/x", ".", false));
  EXPECT_TRUE(base::is_within("/a/b", "/", false));
  EXPECT_FALSE(base::is_within("/A/b", "/a", false));
  EXPECT_TRUE(base::is_within("/A/b", "/a", true));
  EXPECT_EQ(base::path_key("D:/Src/A.CPP", true), "d:/src/a.cpp");
  EXPECT_EQ(base::path_key("D:/\xC3\x89", true), "d:/\xC3\x89");
  EXPECT_EQ(base::path_key("D:/Src", false), "D:/Src");
  EXPECT_TRUE(base::same_path("D:/a", "d:/A", true));
  EXPECT_FALSE(base::same_path("D:/a", "d:/A", false));
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(Path, children_lists_everything_sorted) {
  base_test::TempDir dir;
  touch(dir.path() / "b");
  touch(dir.path() / ".hidden");
  std::filesystem::create_directory(dir.path() / "a");
  std::string root = base::normalize_path(dir.str(), POSIX);
  EXPECT_EQ(base::children(root),
            (std::vector<std::string>{root + "/.hidden", root + "/a", root + "/b"}));
  EXPECT_TRUE(base::children(root + "/missing").empty());
}

TEST(Path, files_under_skips_hidden_named_and_linked_directories) {
  base_test::TempDir dir;
  const auto& d = dir.path();
  for (auto sub : {"src", "src/deep", ".git", "build", "Build", "elsewhere"})
    std::filesystem::create_directories(d / sub);
  touch(d / "src/x.CPP");
  touch(d / "src/deep/y.cpp");
  touch(d / "src/z.h");
  touch(d / ".git/hidden.cpp");
  touch(d / "build/skipped.cpp");
  touch(d / "Build/kept.cpp");
  touch(d / "elsewhere/linked.cpp");
  touch(d / ".clang-format");
  std::filesystem::create_directory_symlink(d / "elsewhere", d / "src/link");
  std::filesystem::create_symlink(d / "src/z.h", d / "src/file-link.cpp");

  std::string root = base::normalize_path(dir.str(), POSIX);
  std::string_view exts[] = {".cpp"};
  std::string_view skipped[] = {"build", "elsewhere"};
  EXPECT_EQ(base::files_under(root, exts, skipped),
            (std::vector<std::string>{root + "/Build/kept.cpp", root + "/src/deep/y.cpp",
                                      root + "/src/file-link.cpp", root + "/src/x.CPP"}));

  auto all = base::files_under(root, {}, skipped);
  EXPECT_NE(std::ranges::find(all, root + "/.clang-format"), all.end());
  EXPECT_NE(std::ranges::find(all, root + "/src/z.h"), all.end());
  EXPECT_TRUE(base::files_under(root + "/missing", exts, {}).empty());
}

TEST(Path, current_and_canonical_are_normalised) {
  std::string here = base::current_directory();
  EXPECT_TRUE(base::is_absolute_path(here, POSIX));
  EXPECT_EQ(here, base::normalize_path(here, POSIX));
  EXPECT_EQ(base::canonical_path(""), "");
  base_test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  std::string real = base::canonical_path(dir.str() + "/real");
  EXPECT_EQ(base::canonical_path(dir.str() + "/link/./"), real);
  EXPECT_EQ(base::canonical_path(dir.str() + "/real/missing/../x"), real + "/x");
}

TEST(Path, file_stamp_and_clock) {
  base_test::TempDir dir;
  std::string file = dir.str() + "/f.txt";
  EXPECT_EQ(base::file_stamp(file), std::nullopt);
  std::ofstream(file) << "hello";
  auto stamp = base::file_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);

}

// The probe path is fixed on first use in a process, so each case runs in a
// child process of its own.
TEST(Path, clock_probe_lives_in_the_users_cache_directory) {
  base_test::TempDir dir;
  EXPECT_EXIT(
      {
        os::env::detail::set_for_testing("MARNEL_CACHE_DIR", dir.str() + "/cache");
        std::int64_t first = base::file_time_now();
        std::int64_t second = base::file_time_now();
        auto probe = base::file_stamp(dir.str() + "/cache/.marnel-clock");
        bool ok = first > 0 && second >= first && probe && probe->modified == second;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Path, clock_is_zero_when_the_probe_cannot_be_written) {
  base_test::TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_EXIT(
      {
        os::env::detail::set_for_testing("MARNEL_CACHE_DIR", dir.str() + "/plain/cache");
        std::exit(base::file_time_now() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
