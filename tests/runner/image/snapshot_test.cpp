// The snapshots' bound: the least recently used are removed, each with a
// note, until the new one fits.
#include "runner/image/snapshot.h"

#include "runner/image/sources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string pattern = fs::temp_directory_path() / "snapshot-room-XXXXXX";
    path = mkdtemp(pattern.data());
    uint64_t root = 0;
    char const* rest = nullptr;
    EXPECT_TRUE(runner::resolve_preopened_path(path.c_str(), &root, &rest));
    EXPECT_EQ(qrv_fs_open_dir(root, rest, std::strlen(rest), &handle), QRV_OK);
  }
  ~Folder() {
    qrv_fs_close_dir(handle);
    fs::remove_all(path);
  }
  // A sparse file of size bytes, modified age_hours ago.
  void snapshot(std::string const& stem, uint64_t size, int age_hours) const {
    fs::path file = fs::path(path) / (stem + ".qvsnap");
    std::ofstream(file).close();
    fs::resize_file(file, size);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
  }
  bool has(std::string const& name) const { return fs::exists(fs::path(path) / name); }
  std::string note(std::string const& stem) const {
    std::ifstream in(fs::path(path) / (stem + ".sealing"));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string path;
  qrv_dir handle = 0;
};

constexpr uint64_t MiB = 1 << 20;

// A stem as the runner names its per-boot files, told apart by its last
// digit.
std::string stem(char last) { return std::string(32, 'a') + "-" + std::string(15, '0') + last; }
char const* const REMOVED = "removed: the least recently used, beyond the snapshots' bound\n";

TEST(SnapshotBound, TheLeastRecentlyUsedGoUntilTheNewOneFits) {
  Folder folder;
  std::string const old = stem('1'), older = stem('2'), young = stem('3');
  folder.snapshot(old, 200 * MiB, 3);
  folder.snapshot(older, 200 * MiB, 5);
  folder.snapshot(young, 200 * MiB, 1);
  // Files the runner did not name so are never its to remove.
  folder.snapshot("someones", 200 * MiB, 9);
  // The temporary of a making that was killed goes, its writer gone.
  std::string const killed = "." + stem('4') + ".qvsnap.0011223344556677.tmp";
  std::ofstream(fs::path(folder.path) / killed) << "part";
  fs::last_write_time(fs::path(folder.path) / killed, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  std::ofstream(fs::path(folder.path) / "boot") << "65536 1\n";
  runner::snapshot_make_room(folder.handle, 200 * MiB, runner::SNAPSHOT_BOUND);
  EXPECT_FALSE(folder.has(older + ".qvsnap"));
  EXPECT_FALSE(folder.has(old + ".qvsnap"));
  EXPECT_TRUE(folder.has(young + ".qvsnap"));
  EXPECT_TRUE(folder.has("someones.qvsnap"));
  EXPECT_FALSE(folder.has(killed));
  EXPECT_EQ(folder.note(older), REMOVED);
  EXPECT_EQ(folder.note(old), REMOVED);
  EXPECT_TRUE(folder.has("boot"));
  EXPECT_FALSE(folder.has(young + ".sealing"));
}

TEST(SnapshotBound, NothingGoesWhileTheNewOneFits) {
  Folder folder;
  folder.snapshot(stem('a'), 200 * MiB, 3);
  folder.snapshot(stem('b'), 200 * MiB, 2);
  runner::snapshot_make_room(folder.handle, 112 * MiB, runner::SNAPSHOT_BOUND);
  EXPECT_TRUE(folder.has(stem('a') + ".qvsnap"));
  EXPECT_TRUE(folder.has(stem('b') + ".qvsnap"));
  // The performance class's bound holds four of them and a fifth.
  folder.snapshot(stem('c'), 200 * MiB, 1);
  runner::snapshot_make_room(folder.handle, 600 * MiB, runner::SNAPSHOT_BOUND_PERFORMANCE);
  EXPECT_TRUE(folder.has(stem('a') + ".qvsnap"));
}

}  // namespace
