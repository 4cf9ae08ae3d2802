// Path spelling and locating paths beneath preopened directories, on the
// Linux rules and, through the host override, the Windows rules.
#include <gtest/gtest.h>

#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace {

using os::platform;

std::filesystem::path P(char const* s) { return os::fs::from_utf8(s); }

TEST(PathSpelling, generic_normalises_per_host) {
  struct Case {
    platform host;
    char const* in;
    char const* out;
  };
  Case const cases[] = {
      {platform::linux, "a/./b/../../..", ".."},
      {platform::linux, "/a/../../b", "/b"},
      {platform::linux, "", "."},
      {platform::linux, "a//b/", "a/b"},
      {platform::linux, "a\\b", "a\\b"},
      {platform::linux, "../../x", "../../x"},
      {platform::windows, "D:\\x\\..\\y", "D:/y"},
      {platform::windows, "\\\\server\\share\\a\\..\\b", "//server/share/b"},
      {platform::windows, "D:a\\b", "D:a/b"},
      {platform::windows, "D:/..", "D:/"},
      {platform::windows, "\\x\\.\\y", "/x/y"},
      // One normal form with base::normalize_path: the drive letter in upper case.
      {platform::windows, "d:\\x", "D:/x"},
      {platform::linux, "d:/x", "d:/x"},
  };
  for (Case const& c : cases) {
    os::detail::HostOverride host(c.host);
    EXPECT_EQ(os::fs::generic(P(c.in)), c.out) << c.in;
  }
  os::detail::HostOverride windows(platform::windows);
  EXPECT_EQ(os::fs::native(P("D:/a/b")), "D:\\a\\b");
}

TEST(PathSpelling, root_length) {
  struct Case {
    char const* text;
    bool windows;
    std::size_t length;
  };
  Case const cases[] = {
      {"/x", false, 1}, {"x", false, 0},       {"D:/x", false, 0},        {"D:/x", true, 3},           {"D:", true, 2},
      {"D:x", true, 2}, {"//server", true, 8}, {"//srv/share", true, 11}, {"//srv/share/a", true, 12}, {"/x", true, 1},
      {"x/y", true, 0}, {"/", true, 1},
  };
  for (Case const& c : cases) EXPECT_EQ(core::root_length(c.text, c.windows), c.length) << c.text;
}

TEST(PathSpelling, names_a_place) {
  struct Case {
    platform host;
    char const* text;
    bool place;
  };
  Case const cases[] = {
      {platform::linux, "clang++", false},   {platform::linux, "./clang++", true}, {platform::linux, "D:clang", false},
      {platform::linux, "a\\b", false},      {platform::windows, "D:clang", true}, {platform::windows, "a\\b", true},
      {platform::windows, "clang++", false},
  };
  for (Case const& c : cases) {
    os::detail::HostOverride host(c.host);
    EXPECT_EQ(os::fs::names_a_place(c.text), c.place) << c.text;
  }
}

TEST(PathSpelling, absolute_keeps_absolute_paths_and_prefixes_the_current_directory) {
  std::string cwd = std::filesystem::current_path().native();
  if (cwd != "/" && cwd.back() == '/') cwd.pop_back();
  std::string joined = cwd == "/" ? "/x/y" : cwd + "/x/y";
  EXPECT_EQ(os::fs::absolute(P("/x")).native(), "/x");
  EXPECT_EQ(os::fs::absolute(P("x/y")).native(), joined);
  // Not normalised.
  EXPECT_EQ(os::fs::absolute(P("a/../b")).native(), (cwd == "/" ? "/" : cwd + "/") + "a/../b");

  os::detail::HostOverride windows(platform::windows);
  EXPECT_EQ(os::fs::absolute(P("D:/x")).native(), "D:/x");
  EXPECT_EQ(os::fs::absolute(P("//s/h")).native(), "//s/h");
  EXPECT_EQ(os::fs::absolute(P("D:\\x")).native(), "D:\\x");
}

// On Windows a path that starts at a separator lies on the current drive or
// share, never below the current directory.
TEST(PathSpelling, a_path_from_a_separator_takes_the_current_directorys_root_on_windows) {
  struct Case {
    platform host;
    char const* current;
    char const* path;
    char const* absolute;
  };
  Case const cases[] = {
      {platform::windows, "Z:/w/proj", "/home/u/.config", "Z:/home/u/.config"},
      {platform::windows, "Z:\\w\\proj\\", "\\Users\\u", "Z:\\Users\\u"},
      {platform::windows, "C:/", "/x", "C:/x"},
      {platform::windows, "//srv/share/proj", "/x/y", "//srv/share/x/y"},
      {platform::windows, "/w/proj", "/x", "/x"},
      {platform::windows, "Z:/w/proj", "x/y", "Z:/w/proj/x/y"},
      {platform::linux, "/w/proj", "x", "/w/proj/x"},
  };
  for (Case const& c : cases) {
    os::detail::HostOverride host(c.host);
    EXPECT_EQ(os::fs::detail::absolute_against(c.current, P(c.path)).native(), c.absolute)
        << c.current << " " << c.path;
  }
}

// Fake rows: locate never opens the handles.
class Locate : public ::testing::Test {
 protected:
  void use(std::vector<std::pair<std::uint64_t, std::string>> rows) {
    os::fs::detail::set_preopens_for_testing(std::move(rows));
  }
  void TearDown() override { os::fs::detail::set_preopens_for_testing(std::nullopt); }

  static std::string where(char const* path) {
    auto at = os::fs::locate(P(path));
    if (!at) return "none";
    return std::to_string(at->directory) + " " + at->preopen + " " + at->relative;
  }
};

TEST_F(Locate, longest_matching_name_at_a_component_boundary_wins) {
  use({{1, "/w"}, {2, "/w/sub"}, {3, "/w/"}, {0, "/w/sub/refused"}, {4, ""}});
  struct Case {
    char const* path;
    char const* answer;
  };
  Case const cases[] = {
      {"/w/sub/f", "2 /w/sub f"}, {"/w/subway", "1 /w subway"},
      {"/w", "1 /w ."},           {"/w/", "1 /w ."},
      {"/w/.", "1 /w ."},         {"/w/sub/refused/x", "2 /w/sub refused/x"},
      {"/w/../etc/x", "none"},    {"/W/x", "none"},
      {"/w//a/./b/", "1 /w a/b"}, {"/elsewhere", "none"},
  };
  for (Case const& c : cases) EXPECT_EQ(where(c.path), c.answer) << c.path;
}

TEST_F(Locate, root_row_holds_every_absolute_path) {
  use({{7, "/"}, {8, "/opt"}});
  EXPECT_EQ(where("/etc/x"), "7 / etc/x");
  EXPECT_EQ(where("/"), "7 / .");
  EXPECT_EQ(where("/opt/a"), "8 /opt a");
}

TEST_F(Locate, windows_names_fold_case_and_long_path_prefixes_are_undone) {
  os::detail::HostOverride windows(platform::windows);
  use({{1, "D:\\"}, {2, "D:\\Work"}, {3, "//srv/share"}});
  struct Case {
    char const* path;
    char const* answer;
  };
  Case const cases[] = {
      {"d:\\work\\a.txt", "2 D:\\Work a.txt"},
      {"\\\\?\\D:\\Work\\a.txt", "2 D:\\Work a.txt"},
      {"D:\\other", "1 D:\\ other"},
      {"//?/UNC/srv/share/x", "3 //srv/share x"},
      {"\\\\SRV\\Share\\y\\..\\z", "3 //srv/share z"},
  };
  for (Case const& c : cases) EXPECT_EQ(where(c.path), c.answer) << c.path;
}

TEST_F(Locate, failures_name_the_verb_and_path) {
  use({{1, "/w"}});
  auto read = os::fs::read(P("/elsewhere/f"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().condition, os::condition::not_found);
  EXPECT_EQ(read.error().code, 0);
  EXPECT_EQ(read.error().message(), "reading /elsewhere/f: beneath no directory this program was given: not found");
  auto written = os::fs::write_atomic(P("/elsewhere/f"), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().what, "writing /elsewhere/f: beneath no directory this program was given");
  auto stamp = os::fs::stamp_of(P("/elsewhere/f"));
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().what, "asking about /elsewhere/f: beneath no directory this program was given");

  // On Windows the texts spell the path with forward slashes; elsewhere a
  // back slash is an ordinary character and stays.
  EXPECT_EQ(os::fs::read(P("/elsewhere\\f")).error().what,
            "reading /elsewhere\\f: beneath no directory this program was given");
  os::detail::HostOverride windows(platform::windows);
  EXPECT_EQ(os::fs::read(P("E:\\x\\f")).error().what, "reading E:/x/f: beneath no directory this program was given");
  EXPECT_EQ(os::fs::identity_of(P("E:\\x")).error().what,
            "asking about E:/x: beneath no directory this program was given");
}

}  // namespace
