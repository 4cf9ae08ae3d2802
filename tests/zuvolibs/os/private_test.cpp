// Private folders and files, tree removal and the exclusive file lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"
#include "zuvolibs/os/fs.h"

namespace {

// Only the nine permission bits are kept, so the file type and the set-id bits cannot disturb a
// comparison. A path that cannot be read gives 0, which differs from each mode expected below, so
// a missing folder fails the check.
unsigned mode_of(std::string const& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(PrivateFiles, made_folders_are_the_owners_alone_and_existing_ones_stay_as_they_are) {
  test::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  // One call has to make a, b and c, so the checks cover an in-between folder as well as the last
  // one. The folder above them was opened to 0755 first and must still have that mode afterwards:
  // only folders made by the call are narrowed to 0700.
  ASSERT_TRUE(os::fs::make_private_directories(os::fs::from_utf8(temp.path("a/b/c"))));
  EXPECT_EQ(mode_of(temp.path("a")), 0700u);
  EXPECT_EQ(mode_of(temp.path("a/b/c")), 0700u);
  EXPECT_EQ(mode_of(temp.path()), 0755u);
  // Again, over what exists: no error.
  EXPECT_TRUE(os::fs::make_private_directories(os::fs::from_utf8(temp.path("a/b/c"))));

  std::ofstream(temp.path("file")) << "x";
  auto over_file = os::fs::make_private_directories(os::fs::from_utf8(temp.path("file/d")));
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().condition, static_cast<int>(os::condition::not_directory));
}

TEST(PrivateFiles, atomic_private_write_replaces_whole_with_owner_only_access) {
  test::TempDir temp;
  std::ofstream(temp.path("f")) << "old";
  // The mode is set back to 0644 in each round, so both durabilities have to narrow it to 0600
  // themselves. In the second round the text is already "new", and the mode alone shows that a
  // write took place.
  for (auto kept : {os::fs::durability::flushed, os::fs::durability::unflushed}) {
    ::chmod(temp.path("f").c_str(), 0644);
    ASSERT_TRUE(os::fs::write_atomic_private(os::fs::from_utf8(temp.path("f")), "new", kept));
    EXPECT_EQ(os::fs::read(os::fs::from_utf8(temp.path("f"))), "new");
    EXPECT_EQ(mode_of(temp.path("f")), 0600u);
  }
  EXPECT_FALSE(os::fs::write_atomic_private(os::fs::from_utf8(temp.path("missing/f")), "x"));
}

TEST(PrivateFiles, owner_of_another_user_is_told) {
  test::TempDir temp;
  EXPECT_EQ(os::fs::owned_by_another_user(os::fs::from_utf8(temp.path())), false);
  EXPECT_EQ(os::fs::owned_by_another_user(os::fs::from_utf8(temp.path("missing"))), std::nullopt);
  // The skip ends the test here, after the two answers that need no special rights: false for a
  // folder of one's own, and nullopt, not false, for a missing path.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  std::filesystem::create_directory(temp.path("theirs"));
  ASSERT_EQ(::chown(temp.path("theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(os::fs::owned_by_another_user(os::fs::from_utf8(temp.path("theirs"))), true);
}

TEST(PrivateFiles, removes_trees_without_following_links) {
  test::TempDir temp;
  std::filesystem::create_directories(temp.path("tree/sub"));
  std::filesystem::create_directories(temp.path("outside"));
  std::ofstream(temp.path("tree/sub/f")) << "x";
  std::ofstream(temp.path("outside/keep")) << "x";
  // The link inside the tree leads to a folder beside it. A removal that walked through the link
  // would delete outside/keep, so the link itself has to go while its target stays.
  std::filesystem::create_directory_symlink(temp.path("outside"), temp.path("tree/link"));
  ASSERT_TRUE(os::fs::remove_tree(os::fs::from_utf8(temp.path("tree"))));
  EXPECT_FALSE(std::filesystem::exists(temp.path("tree")));
  EXPECT_TRUE(std::filesystem::exists(temp.path("outside/keep")));
  EXPECT_TRUE(os::fs::remove_tree(os::fs::from_utf8(temp.path("tree"))));

  // A missing name is an error for remove, although remove_tree just accepted the same missing
  // path as done.
  auto missing = os::fs::remove(os::fs::from_utf8(temp.path("tree")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().condition, static_cast<int>(os::condition::not_found));
  EXPECT_TRUE(os::fs::remove(os::fs::from_utf8(temp.path("outside/keep"))));
}

TEST(PrivateFiles, renames_folders_and_replaces_files) {
  test::TempDir temp;
  std::filesystem::create_directories(temp.path("a/sub"));
  std::ofstream(temp.path("f")) << "new";
  std::ofstream(temp.path("g")) << "old";
  ASSERT_TRUE(os::fs::rename(os::fs::from_utf8(temp.path("a")), os::fs::from_utf8(temp.path("a.trash-1"))));
  EXPECT_TRUE(std::filesystem::exists(temp.path("a.trash-1/sub")));
  ASSERT_TRUE(os::fs::rename(os::fs::from_utf8(temp.path("f")), os::fs::from_utf8(temp.path("g"))));
  EXPECT_EQ(os::fs::read(os::fs::from_utf8(temp.path("g"))), "new");
  auto missing = os::fs::rename(os::fs::from_utf8(temp.path("f")), os::fs::from_utf8(temp.path("h")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().condition, static_cast<int>(os::condition::not_found));
}

TEST(ExclusiveLock, one_holder_at_a_time_until_released) {
  test::TempDir temp;
  auto path = os::fs::from_utf8(temp.path("lock"));
  auto first = os::fs::exclusive_lock::try_take(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  auto second = os::fs::exclusive_lock::try_take(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().condition, static_cast<int>(os::condition::would_block));

  // The move hands the hold over without a gap: first no longer holds, yet a new try is still
  // refused until moved is released.
  os::fs::exclusive_lock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(os::fs::exclusive_lock::try_take(path));
  moved.release();
  EXPECT_TRUE(os::fs::exclusive_lock::try_take(path));
  EXPECT_FALSE(os::fs::exclusive_lock::try_take(os::fs::from_utf8(temp.path("missing/lock"))));
}

}  // namespace
