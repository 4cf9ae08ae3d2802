// Whole-file reads and writes, atomic replacement, stamps, identities and
// canonical paths, on a private temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "temp_dir.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace {

class Files : public ::testing::Test {
 protected:
  test::TempDir temp;
  std::filesystem::path at(std::string const& relative) { return os::fs::from_utf8(temp.path(relative)); }
  void put(std::string const& relative, std::string const& text) { std::ofstream(temp.path(relative)) << text; }
  std::string content(std::string const& relative) {
    std::ifstream in(temp.path(relative));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto const& e : std::filesystem::directory_iterator(temp.root())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Files, reads_whole_and_bounded) {
  put("empty", "");
  put("ten", "0123456789");
  std::string big(200000, 'b');
  put("big", big);
  EXPECT_EQ(os::fs::read(at("empty")), "");
  EXPECT_EQ(os::fs::read(at("big")), big);
  EXPECT_EQ(os::fs::read(at("ten"), 10), "0123456789");
  EXPECT_EQ(os::fs::read(at("empty"), 0), "");
  EXPECT_EQ(os::fs::read(at("big"), 200000), big);
  EXPECT_EQ(os::fs::read(at("big"), UINT64_MAX), big);

  auto over = os::fs::read(at("ten"), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().condition, os::condition::too_large);
  EXPECT_EQ(over.error().code, 0);
  EXPECT_EQ(over.error().what, "reading " + temp.path("ten") + " (more than 9 bytes)");
  EXPECT_EQ(os::fs::read(at("big"), 65536).error().condition, os::condition::too_large);
}

// A file below a folder is read through a handle on the folder: a link or
// ".." that leads out of it, whenever it was put there, is not followed; a
// relative link that stays inside is.
TEST_F(Files, reads_beneath_a_folder_and_never_out_of_it) {
  std::filesystem::create_directories(temp.path("project/inside"));
  std::filesystem::create_directories(temp.path("secrets"));
  put("project/inside/a.rsp", "-DA");
  put("secrets/key", "secret");
  std::filesystem::create_directory_symlink(temp.path("secrets"), temp.path("project/out"));
  std::filesystem::create_directory_symlink("inside", temp.path("project/in"));
  std::filesystem::create_symlink(temp.path("secrets/key"), temp.path("project/key.rsp"));
  auto const folder = at("project");
  EXPECT_EQ(os::fs::read_beneath(folder, "inside/a.rsp", 100), "-DA");
  EXPECT_EQ(os::fs::read_beneath(folder, "in/a.rsp", 100), "-DA");
  for (std::string_view escape : {"out/key", "key.rsp", "../secrets/key", "inside/../../secrets/key", "/etc/hostname"})
    EXPECT_FALSE(os::fs::read_beneath(folder, escape, 100)) << escape;
  EXPECT_EQ(os::fs::read_beneath(folder, "inside/a.rsp", 2).error().condition, os::condition::too_large);
}

TEST_F(Files, reads_in_bounded_blocks_in_order) {
  std::string big;
  for (int i = 0; i < 200001; ++i) big += static_cast<char>('a' + i % 26);
  put("big", big);
  put("empty", "");
  for (std::uint64_t block : {std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{65536}, std::uint64_t{1} << 20}) {
    std::string joined;
    std::size_t calls = 0;
    std::size_t largest = 0;
    ASSERT_TRUE(os::fs::read_blocks(at("big"), block, [&](std::string_view bytes) {
      joined += bytes;
      largest = std::max(largest, bytes.size());
      ++calls;
    })) << block;
    EXPECT_EQ(joined, big) << block;
    EXPECT_LE(largest, block) << block;
    EXPECT_GE(calls, (big.size() + block - 1) / block) << block;
  }
  bool called = false;
  EXPECT_TRUE(os::fs::read_blocks(at("empty"), 64, [&](std::string_view) { called = true; }));
  EXPECT_FALSE(called);
  auto missing = os::fs::read_blocks(at("missing"), 64, [&](std::string_view) { called = true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().condition, os::condition::not_found);
  EXPECT_EQ(missing.error().what, "reading " + temp.path("missing"));
  EXPECT_FALSE(called);
}

TEST_F(Files, read_failures_carry_the_runtime_condition) {
  auto missing = os::fs::read(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().condition, os::condition::not_found);
  EXPECT_EQ(missing.error().what, "reading " + temp.path("missing"));
  std::filesystem::create_directory(temp.path("dir"));
  auto directory = os::fs::read(at("dir"));
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().condition, 0);
  EXPECT_EQ(directory.error().what, "reading " + temp.path("dir"));
}

TEST_F(Files, write_creates_and_truncates) {
  ASSERT_TRUE(os::fs::write(at("f"), "a long first content"));
  ASSERT_TRUE(os::fs::write(at("f"), "short"));
  EXPECT_EQ(content("f"), "short");
  ASSERT_TRUE(os::fs::write(at("f"), ""));
  EXPECT_EQ(content("f"), "");
  auto failed = os::fs::write(at("no/such/f"), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().condition, os::condition::not_found);
  EXPECT_EQ(failed.error().what, "writing " + temp.path("no/such/f"));
}

TEST_F(Files, write_atomic_replaces_and_leaves_no_temporary) {
  // Whether or not the bytes are flushed first, readers see the whole old
  // or the whole new content under the name.
  for (auto kept : {os::fs::durability::flushed, os::fs::durability::unflushed}) {
    SCOPED_TRACE(kept == os::fs::durability::flushed ? "flushed" : "unflushed");
    put("status.json", "old");
    ASSERT_TRUE(os::fs::write_atomic(at("status.json"), "new", kept));
    EXPECT_EQ(content("status.json"), "new");
    ASSERT_TRUE(os::fs::write_atomic(at("fresh"), std::string(100000, 'z'), kept));
    EXPECT_EQ(content("fresh").size(), 100000u);
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "status.json"}));

    auto failed = os::fs::write_atomic(at("no/such/f"), "x", kept);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what, "writing " + temp.path("no/such/f"));
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "status.json"}));
  }
}

TEST_F(Files, write_atomic_passes_over_a_leftover_temporary_and_never_uses_one_fixed_name) {
  using bytes = std::array<std::uint8_t, 8>;
  put("t", "old");
  put("t.tmp-0101010101010101", "leftover");
  int calls = 0;
  os::fs::detail::set_temporary_bytes_for_testing([&]() -> std::optional<bytes> {
    ++calls;
    if (calls == 1) return bytes{1, 1, 1, 1, 1, 1, 1, 1};  // the leftover's name
    return std::nullopt;                                   // then a failing generator
  });
  auto wrote = os::fs::write_atomic(at("t"), "new");
  auto again = os::fs::write_atomic(at("t"), "newer");
  os::fs::detail::set_temporary_bytes_for_testing(nullptr);
  ASSERT_TRUE(wrote) << wrote.error().message();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(content("t"), "newer");
  EXPECT_EQ(content("t.tmp-0101010101010101"), "leftover");
  EXPECT_EQ(names(), (std::vector<std::string>{"t", "t.tmp-0101010101010101"}));
}

TEST_F(Files, stamps_and_identities) {
  put("f", "12345");
  std::filesystem::create_directory(temp.path("d"));
  auto s = os::fs::stamp_of(at("f"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 5u);
  EXPECT_GT(s->modified, 0);
  EXPECT_TRUE(os::fs::stamp_of(at("d")));
  put("f", "123456");
  EXPECT_NE(os::fs::stamp_of(at("f")).value(), *s);

  auto missing = os::fs::stamp_of(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().condition, os::condition::not_found);
  EXPECT_EQ(missing.error().message(), "asking about " + temp.path("missing") + ": not found");

  std::filesystem::create_hard_link(temp.path("f"), temp.path("g"));
  auto f = os::fs::identity_of(at("f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(os::fs::identity_of(at("g")).value(), *f);
  EXPECT_EQ(os::fs::identity_of(at("d/../f")).value(), *f);
  EXPECT_NE(os::fs::identity_of(at("d")).value(), *f);
}

TEST_F(Files, canonical_resolves_links_and_normalises) {
  std::filesystem::create_directories(temp.path("real/sub"));
  std::filesystem::create_directory_symlink(temp.path("real"), temp.path("link"));
  EXPECT_EQ(os::fs::canonical(at("link/sub")).native(), temp.path("real/sub"));
  EXPECT_EQ(os::fs::canonical(at("real/sub/../missing/x/..")).native(), temp.path("real/missing"));
  EXPECT_EQ(os::fs::canonical(at("link/nothing/here")).native(), temp.path("real/nothing/here"));
}

TEST_F(Files, canonical_on_windows_expands_only_short_names) {
  // Under the Windows rules "//" + the folder is a UNC path that the real
  // file system still reads as the folder. A component with "~" is replaced
  // by the entry of its directory that is the same file; others stay.
  std::filesystem::create_directories(temp.path("Program Files/App"));
  std::filesystem::create_directory_symlink("Program Files", temp.path("PROGRA~1"));
  auto unc = [&](std::string const& relative) { return "/" + temp.path(relative); };
  os::detail::HostOverride windows(os::platform::windows);
  struct Case {
    std::string in;
    std::string out;
  };
  Case const cases[] = {
      {unc("PROGRA~1/App"), unc("Program Files/App")},
      {unc("PROGRA~1\\..\\x"), unc("x")},
      {unc("NOSUCH~1/x"), unc("NOSUCH~1/x")},
      {unc("Program Files/./App"), unc("Program Files/App")},
  };
  for (Case const& c : cases) EXPECT_EQ(os::fs::canonical(os::fs::from_utf8(c.in)).native(), c.out) << c.in;
}

TEST_F(Files, directories_are_listed_made_and_names_moved) {
  put("file", "x");
  std::filesystem::create_directory(temp.path("dir"));
  std::filesystem::create_symlink(temp.path("dir"), temp.path("to-dir"));
  std::filesystem::create_symlink(temp.path("file"), temp.path("to-file"));
  std::filesystem::create_symlink(temp.path("gone"), temp.path("dangling"));
  auto listed = os::fs::list(at("."));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  using os::fs::kind;
  std::map<std::string, std::pair<kind, kind>> seen;
  for (auto const& e : *listed) seen[e.name] = {e.type, e.target};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<kind, kind>>{{"dangling", {kind::link, kind::none}},
                                                                {"dir", {kind::directory, kind::directory}},
                                                                {"file", {kind::file, kind::file}},
                                                                {"to-dir", {kind::link, kind::directory}},
                                                                {"to-file", {kind::link, kind::file}}}));
  EXPECT_EQ(os::fs::list(at("missing")).error().condition, os::condition::not_found);

  ASSERT_TRUE(os::fs::create_directories(at("a/b/c")));
  ASSERT_TRUE(os::fs::create_directories(at("a/b")));  // already there
  EXPECT_TRUE(std::filesystem::is_directory(temp.path("a/b/c")));
  EXPECT_EQ(os::fs::create_directories(at("file/sub")).error().condition, os::condition::not_directory);

  ASSERT_TRUE(os::fs::append(at("a/log"), "one\n"));
  ASSERT_TRUE(os::fs::append(at("a/log"), "two\n"));
  EXPECT_EQ(content("a/log"), "one\ntwo\n");
  ASSERT_TRUE(os::fs::rename(at("a/log"), at("a/b/log")));
  EXPECT_EQ(content("a/b/log"), "one\ntwo\n");
  ASSERT_TRUE(os::fs::remove(at("a/b/log")));
  EXPECT_FALSE(std::filesystem::exists(temp.path("a/b/log")));
  EXPECT_EQ(os::fs::remove(at("a/b/log")).error().condition, os::condition::not_found);
}

}  // namespace
