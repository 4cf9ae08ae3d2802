// The lexical path rules: normalisation, joining, parents, names,
// containment and keys, in both spellings. No host or file system is asked.
#include "core/path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using core::PathStyle;
constexpr PathStyle POSIX = PathStyle::posix;
constexpr PathStyle WIN = PathStyle::windows;

struct StyledCase {
  std::string_view input;
  PathStyle style;
  std::string_view expected;
};

TEST(Path, normalizes) {
  StyledCase const cases[] = {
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
  for (auto const& c : cases) EXPECT_EQ(core::normalize_path(c.input, c.style), c.expected) << c.input;
}

TEST(Path, absolute_by_style) {
  struct Case {
    std::string_view path;
    PathStyle style;
    bool absolute;
  };
  Case const cases[] = {
      {"D:", WIN, false},     {"D:x", WIN, false},   {"D:/x", WIN, true},  {"D:\\x", WIN, true},
      {"/x", WIN, true},      {"\\x", WIN, true},    {"//s/x", WIN, true}, {"", WIN, false},
      {"D:/x", POSIX, false}, {"\\x", POSIX, false}, {"/x", POSIX, true},  {"", POSIX, false},
  };
  for (auto const& c : cases) EXPECT_EQ(core::is_absolute_path(c.path, c.style), c.absolute) << c.path;
}

TEST(Path, joins_and_takes_parents) {
  EXPECT_EQ(core::join_path("a", "b", POSIX), "a/b");
  EXPECT_EQ(core::join_path("a", "/b", POSIX), "/b");
  EXPECT_EQ(core::join_path("E:/a", "D:/b", WIN), "D:/b");
  EXPECT_EQ(core::join_path("E:/a", "D:x", WIN), "E:/a/D:x");
  EXPECT_EQ(core::join_path("", "b", POSIX), "b");
  EXPECT_EQ(core::join_path("a", "", POSIX), "a");
  EXPECT_EQ(core::join_path("", "", POSIX), ".");

  StyledCase const parents[] = {
      {"a/b", POSIX, "a"}, {"a", POSIX, "."},     {"/a", POSIX, "/"},
      {"/", POSIX, "/"},   {"D:/", WIN, "D:/"},   {"D:/a", WIN, "D:/"},
      {"D:a", WIN, "."},   {"D:", WIN, "."},      {"//server/share/x", WIN, "//server/share/"},
      {"..", POSIX, "."},  {"../a", POSIX, ".."},
  };
  for (auto const& c : parents) EXPECT_EQ(core::parent_path(c.input, c.style), c.expected) << c.input;
}

TEST(Path, names_and_extensions) {
  EXPECT_EQ(core::file_name("a/b\\c"), "c");
  EXPECT_EQ(core::file_name("a/"), "");
  EXPECT_EQ(core::file_name("abc"), "abc");
  EXPECT_EQ(core::extension("a.b/c"), "");
  EXPECT_EQ(core::extension(".gitignore"), "");
  EXPECT_EQ(core::extension("x.CPPM"), ".CPPM");
  EXPECT_EQ(core::extension("a.tar.gz"), ".gz");
  EXPECT_EQ(core::extension("a."), ".");
}

TEST(Path, containment_keys_and_sameness) {
  EXPECT_TRUE(core::is_within("/a/b", "/a", false));
  EXPECT_FALSE(core::is_within("/ab", "/a", false));
  EXPECT_TRUE(core::is_within("/a", "/a", false));
  EXPECT_TRUE(core::is_within("/x", "", false));
  EXPECT_TRUE(core::is_within("/x", ".", false));
  EXPECT_TRUE(core::is_within("/a/b", "/", false));
  EXPECT_FALSE(core::is_within("/A/b", "/a", false));
  EXPECT_TRUE(core::is_within("/A/b", "/a", true));
  EXPECT_EQ(core::path_key("D:/Src/A.CPP", true), "d:/src/a.cpp");
  EXPECT_EQ(core::path_key("D:/\xC3\x89", true), "d:/\xC3\x89");
  EXPECT_EQ(core::path_key("D:/Src", false), "D:/Src");
  EXPECT_TRUE(core::same_path("D:/a", "d:/A", true));
  EXPECT_FALSE(core::same_path("D:/a", "d:/A", false));
}

}  // namespace
