#include "listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A writer that makes and removes a tree of folders beside a file that
// stays: every listing taken meanwhile holds the file, and none fails.
TEST(Listing, takes_what_goes_while_it_is_listed_as_gone) {
  test::TempDir dir;
  fs::create_directories(dir.root() / "kept");
  std::ofstream(dir.root() / "kept" / "file") << "x";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      std::error_code ec;
      for (int k = 0; k < 20; ++k) {
        fs::create_directories(dir.root() / "churn" / std::to_string(k) / "in", ec);
        std::ofstream(dir.root() / "churn" / std::to_string(k) / "f") << "y";
      }
      fs::remove_all(dir.root() / "churn", ec);
    }
  });
  int listed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<fs::path> const files = test::files_below(dir.root());
    listed += std::ranges::count(files, dir.root() / "kept" / "file");
  }
  done = true;
  writer.join();
  EXPECT_EQ(listed, 3000);

  // A folder that is not there holds nothing; one that is a file is refused
  // as such by the plain listing and here counts as gone.
  EXPECT_TRUE(test::list_entries(dir.root() / "absent", true).empty());
  EXPECT_TRUE(test::list_entries(dir.root() / "kept" / "file").empty());
  auto const top = test::list_entries(dir.root());
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].path, dir.root() / "kept");
  EXPECT_EQ(top[0].type, fs::file_type::directory);
}

}  // namespace
