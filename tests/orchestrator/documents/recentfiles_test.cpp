// The recent files of a workspace: which paths are kept and in what order,
// what is read back, and a write that fails.
#include "orchestrator/documents/recentfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/path.h"
#include "lsp/jsonrpc.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/fs.h"

namespace {

using json = lsp::json;
using orchestrator::RecentFiles;

struct Folder {
  test::TempDir dir;
  std::string root;
  std::string cache;
  Folder() {
    std::filesystem::create_directories(dir.path("root"));
    std::filesystem::create_directories(dir.path("cache"));
    root = base::canonical_path(dir.path("root"));
    cache = base::canonical_path(dir.path("cache"));
  }
  std::string path(std::string const& name) const { return root + "/" + name; }
  std::string file() const { return cache + "/recent-files.json"; }
};

std::string read_text(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  return text ? *text : std::string("<missing>");
}

TEST(RecentFiles, keep_five_sources_most_recent_first) {
  Folder f;
  RecentFiles recent(f.root, false);
  auto const now = std::chrono::steady_clock::now();
  for (auto name : {"1.cpp", "2.cc", "3.cppm", "4.ixx", "5.cxx", "6.cpp"}) recent.note(f.path(name));
  recent.note(f.path("4.ixx"));
  recent.note("/elsewhere/x.cpp");
  recent.note(f.path("x.hpp"));
  EXPECT_EQ(recent.list(), (std::vector<std::string>{f.path("4.ixx"), f.path("6.cpp"), f.path("5.cxx"),
                                                     f.path("3.cppm"), f.path("2.cc")}));
  EXPECT_EQ(recent.save_due(now), now);
  recent.save(f.cache, true, now);
  EXPECT_FALSE(recent.dirty());
  EXPECT_EQ(recent.save_due(now), std::nullopt);
  recent.note(f.path("4.ixx"));  // already first: nothing to write
  EXPECT_FALSE(recent.dirty());
  recent.forget(f.path("nowhere.cpp"));
  EXPECT_FALSE(recent.dirty());
  recent.forget(f.path("6.cpp"));
  EXPECT_TRUE(recent.dirty());
  EXPECT_EQ(recent.save_due(now), now + RecentFiles::SAVE_INTERVAL);

  // Reading keeps the existing files within the root, in file order.
  for (auto name : {"b.cpp", "d.cpp"}) std::ofstream(f.path(name)) << "";
  std::ofstream(f.file()) << lsp::dump(
      json::array({f.path("gone.cpp"), 7, f.path("b.cpp"), "/elsewhere/c.cpp", f.path("d.cpp")}));
  EXPECT_EQ(recent.read(f.cache), (std::vector<std::string>{f.path("b.cpp"), f.path("d.cpp")}));
  std::ofstream(f.file()) << "{\"not\": \"a list\"}";
  EXPECT_TRUE(recent.read(f.cache).empty());
  EXPECT_EQ(recent.list().size(), 2u);
}

TEST(RecentFiles, a_failed_write_is_logged_once_and_retried) {
  Folder f;
  RecentFiles recent(f.root, false);
  auto const now = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  base::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  std::filesystem::create_directories(f.file() + "/in-the-way");  // a folder where the file goes

  recent.note(f.path("a.cpp"));
  recent.save(f.cache, true, now);
  recent.note(f.path("b.cpp"));
  recent.save(f.cache, false, now + RecentFiles::SAVE_INTERVAL);
  EXPECT_TRUE(recent.dirty());
  auto failures =
      std::ranges::count_if(lines, [](auto const& l) { return l.find("recent files") != std::string::npos; });
  EXPECT_EQ(failures, 1);

  std::filesystem::remove_all(f.file());
  recent.save(f.cache, false, now + RecentFiles::SAVE_INTERVAL + std::chrono::seconds(1));
  EXPECT_EQ(read_text(f.file()), "<missing>");  // within the interval of the failed attempt
  recent.save(f.cache, true, now + RecentFiles::SAVE_INTERVAL + std::chrono::seconds(1));
  base::log::set_sink(nullptr);
  EXPECT_EQ(read_text(f.file()), lsp::dump(json::array({f.path("b.cpp"), f.path("a.cpp")})));
  EXPECT_FALSE(recent.dirty());
}

}  // namespace
