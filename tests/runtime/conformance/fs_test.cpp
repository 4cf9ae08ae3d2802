// Files and directories: open flags, information, listings, renames,
// removal, locks, times and read-only grants made by attenuation.
#include "tests/runtime/conformance/support.h"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

using namespace conformance;

namespace {

constexpr uint32_t BASIC_FIELDS = QRV_INFO_KIND | QRV_INFO_SIZE | QRV_INFO_MODIFIED | QRV_INFO_WRITABLE;
constexpr uint32_t ALL_FIELDS = BASIC_FIELDS | QRV_INFO_IDENTITY;

TEST(Files, open_flags_decide_creation_and_existence) {
  Scratch scratch;
  scratch.write("there", "abc");
  struct Case {
    char const* name;
    uint32_t flags;
    qrv_status expected;
  };
  Case const cases[] = {
      {"missing", QRV_OPEN_READ, QRV_ENOENT},
      {"missing", 0, QRV_ENOENT},
      {"missing", QRV_OPEN_TRUNCATE | QRV_OPEN_WRITE, QRV_ENOENT},
      {"there", 0, QRV_OK},
      {"there", QRV_OPEN_CREATE | QRV_OPEN_EXCLUSIVE, QRV_EEXIST},
      {"made", QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_EXCLUSIVE, QRV_OK},
      {"made2", QRV_OPEN_CREATE, QRV_OK},
      {"no-dir/file", QRV_OPEN_WRITE | QRV_OPEN_CREATE, QRV_ENOENT},
      {"a//b", QRV_OPEN_READ, QRV_EINVAL},
      {"../x", QRV_OPEN_READ, QRV_EINVAL},
      {"/x", QRV_OPEN_READ, QRV_EINVAL},
      {"x:y", QRV_OPEN_READ, QRV_EINVAL},
      {"", QRV_OPEN_READ, QRV_EINVAL},
  };
  for (Case const& c : cases) {
    qrv_file file = 0;
    std::string name = c.name;
    EXPECT_EQ(qrv_fs_open(scratch.dir(), name.data(), name.size(), c.flags, &file), c.expected)
        << name << " flags " << c.flags;
    if (c.expected == QRV_OK) qrv_fs_close_file(file);
  }
  scratch.mkdir("sub");
  qrv_file file = 0;
  EXPECT_NE(qrv_fs_open(scratch.dir(), "sub", 3, QRV_OPEN_READ, &file), QRV_OK) << "a directory is no file";
  EXPECT_EQ(scratch.read("there"), "abc");
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "there", 5, QRV_OPEN_WRITE | QRV_OPEN_TRUNCATE, &file), QRV_OK);
  qrv_fs_close_file(file);
  EXPECT_EQ(scratch.read("there"), "");
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "there", 5, QRV_OPEN_APPEND, &file), QRV_OK);
  // Every write of an append-only handle lands at the end, whatever its offset.
  EXPECT_EQ(qrv_fs_write_at(file, "12", 2, 0), 2);
  EXPECT_EQ(qrv_fs_write_at(file, "34", 2, 0), 2);
  qrv_fs_close_file(file);
  EXPECT_EQ(scratch.read("there"), "1234");
  // A stream of an append-only handle writes at the end too.
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "there", 5, QRV_OPEN_APPEND, &file), QRV_OK);
  EXPECT_EQ(qrv_stream_write(qrv_fs_stream(file), "56", 2), 2);
  qrv_fs_close_file(file);
  EXPECT_EQ(scratch.read("there"), "123456");
  EXPECT_EQ(qrv_fs_open(scratch.dir(), "there", 5, 0, nullptr), QRV_EINVAL);
}

TEST(Files, positional_calls_leave_the_position_alone) {
  Scratch scratch;
  scratch.write("data", std::string(200, 'x'));
  qrv_file f = 0;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "data", 4, QRV_OPEN_READ | QRV_OPEN_WRITE, &f), QRV_OK);
  uint64_t position = 0;
  ASSERT_EQ(qrv_fs_seek(f, 7, QRV_SEEK_SET, &position), QRV_OK);
  char buffer[16];
  EXPECT_EQ(qrv_fs_write_at(f, "0123456789", 10, 100), 10);
  EXPECT_EQ(qrv_fs_read_at(f, buffer, 10, 100), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  ASSERT_EQ(qrv_fs_seek(f, 0, QRV_SEEK_CUR, &position), QRV_OK);
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(qrv_fs_read_at(f, buffer, 10, 200), 0);
  EXPECT_EQ(qrv_fs_read_at(f, buffer, 10, 5000), 0);
  ASSERT_EQ(qrv_fs_seek(f, -1, QRV_SEEK_END, &position), QRV_OK);
  EXPECT_EQ(position, 199u);
  EXPECT_EQ(qrv_fs_seek(f, -1, QRV_SEEK_SET, &position), QRV_EINVAL);
  ASSERT_EQ(qrv_fs_truncate(f, 50), QRV_OK);
  qrv_file_info info{};
  info.size = sizeof info;
  ASSERT_EQ(qrv_fs_file_info(f, 0, &info), QRV_OK);
  EXPECT_EQ(info.bytes, 50u);
  uint64_t total = 0, free_bytes = 0;
  EXPECT_EQ(qrv_fs_capacity(f, &total, &free_bytes), QRV_OK);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(qrv_fs_set_executable_at(scratch.dir(), "../data", 7, 1), QRV_EINVAL);
  qrv_fs_close_file(f);
  EXPECT_EQ(qrv_fs_read_at(f, buffer, 10, 0), -QRV_EINVAL);
  EXPECT_EQ(qrv_fs_stream(f), 0u);
}

TEST(Files, a_handle_does_only_what_it_was_opened_for) {
  Scratch scratch;
  scratch.write("f", "abc");
  qrv_file reader = 0, writer = 0;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "f", 1, QRV_OPEN_READ, &reader), QRV_OK);
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "f", 1, QRV_OPEN_WRITE, &writer), QRV_OK);
  char buffer[4];
  EXPECT_EQ(qrv_fs_write_at(reader, "x", 1, 0), -QRV_EACCES);
  qrv_status truncated = qrv_fs_truncate(reader, 1);
  EXPECT_NE(truncated, QRV_OK);
  // Wine turns the refused end-of-file change into an invalid parameter.
  if (!on_windows()) {
    EXPECT_EQ(truncated, QRV_EACCES);
  }
  EXPECT_EQ(qrv_fs_read_at(writer, buffer, sizeof buffer, 0), -QRV_EACCES);
  qrv_status flushed = qrv_stream_flush(qrv_fs_stream(reader));
  if (flushed != QRV_ENOSYS) {
    EXPECT_EQ(qrv_stream_write(qrv_fs_stream(reader), "x", 1), -QRV_EACCES);
    EXPECT_EQ(qrv_stream_read(qrv_fs_stream(writer), buffer, sizeof buffer), -QRV_EACCES);
  }
  qrv_fs_close_file(reader);
  qrv_fs_close_file(writer);
  EXPECT_EQ(scratch.read("f"), "abc");
}

TEST(Files, information_describes_kind_size_time_and_identity) {
  Scratch scratch;
  scratch.write("f", "12345");
  scratch.mkdir("d");
  qrv_file_info info{};
  info.size = sizeof info;
  ASSERT_EQ(qrv_fs_info(scratch.dir(), "missing", 7, 0, ALL_FIELDS, &info), QRV_OK);
  EXPECT_EQ(info.valid, unsigned{QRV_INFO_KIND});
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_NONE});
  ASSERT_EQ(qrv_fs_info(scratch.dir(), "missing/deeper", 14, 0, ALL_FIELDS, &info), QRV_OK);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_NONE});
  ASSERT_EQ(qrv_fs_info(scratch.dir(), "d", 1, 0, ALL_FIELDS, &info), QRV_OK);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_DIRECTORY});
  ASSERT_EQ(qrv_fs_info(scratch.dir(), "f", 1, 0, ALL_FIELDS, &info), QRV_OK);
  EXPECT_EQ(info.size, sizeof info);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_FILE});
  EXPECT_EQ(info.bytes, 5u);
  EXPECT_EQ(info.valid & BASIC_FIELDS, BASIC_FIELDS);
  EXPECT_EQ(info.writable, 1u);

  qrv_file file = 0;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "f", 1, QRV_OPEN_READ | QRV_OPEN_WRITE, &file), QRV_OK);
  qrv_file_info by_handle{};
  by_handle.size = sizeof by_handle;
  ASSERT_EQ(qrv_fs_file_info(file, 0, &by_handle), QRV_OK);
  EXPECT_EQ(by_handle.bytes, 5u);
  if ((info.valid & QRV_INFO_IDENTITY) != 0 && (by_handle.valid & QRV_INFO_IDENTITY) != 0) {
    EXPECT_EQ(info.volume, by_handle.volume);
    EXPECT_EQ(info.index, by_handle.index);
  }
  EXPECT_EQ(qrv_fs_truncate(file, 2), QRV_OK);
  EXPECT_EQ(qrv_fs_set_modified(file, 0), QRV_OK);
  ASSERT_EQ(qrv_fs_file_info(file, 0, &by_handle), QRV_OK);
  EXPECT_EQ(by_handle.bytes, 2u);
  EXPECT_EQ(by_handle.modified, 0u);
  qrv_fs_close_file(file);
  uint64_t const when = UINT64_C(1700000000) * 1000000000u;
  EXPECT_EQ(qrv_fs_set_modified_at(scratch.dir(), "f", 1, when), QRV_OK);
  ASSERT_EQ(qrv_fs_info(scratch.dir(), "f", 1, 0, ALL_FIELDS | QRV_INFO_CHANGED, &info), QRV_OK);
  EXPECT_EQ(info.modified, when);
  // The change time follows every change and is never put back with the
  // modification time; a record made before it was added is not told of it.
  ASSERT_NE(info.valid & QRV_INFO_CHANGED, 0u);
  EXPECT_GT(info.changed, when);
  qrv_file_info listed{};
  listed.size = sizeof listed;
  uint64_t listing = 0;
  ASSERT_EQ(qrv_fs_list_begin(scratch.dir(), &listing), QRV_OK);
  char name[16];
  uint64_t length = 0;
  while (listing != 0) {
    qrv_file_info entry{};
    entry.size = sizeof entry;
    ASSERT_EQ(qrv_fs_list_next_info(scratch.dir(), &listing, name, sizeof name, &length, QRV_INFO_CHANGED, &entry),
              QRV_OK);
    if (listing != 0 && length == 1 && name[0] == 'f') listed = entry;
  }
  EXPECT_NE(listed.valid & QRV_INFO_CHANGED, 0u);
  EXPECT_EQ(listed.changed, info.changed);
  qrv_file_info older{};
  older.size = offsetof(qrv_file_info, changed);
  ASSERT_EQ(qrv_fs_info(scratch.dir(), "f", 1, 0, ALL_FIELDS | QRV_INFO_CHANGED, &older), QRV_OK);
  EXPECT_EQ(older.valid & QRV_INFO_CHANGED, 0u);
  uint64_t total = 0, free_bytes = 0;
  EXPECT_EQ(qrv_fs_capacity(scratch.dir(), &total, &free_bytes), QRV_OK);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_bytes, total);
  info.size = 7;
  EXPECT_EQ(qrv_fs_info(scratch.dir(), "f", 1, 0, 0, &info), QRV_EINVAL);
  EXPECT_EQ(qrv_fs_info(scratch.dir(), "../f", 4, 0, 0, &info), QRV_EINVAL);
  char path[4096];
  int64_t n = qrv_fs_resolved_name(scratch.dir(), "f", 1, path, sizeof path);
  ASSERT_GT(n, 2);
  std::string resolved(path, static_cast<size_t>(n));
  EXPECT_TRUE(resolved.ends_with(on_windows() ? "\\f" : "/f")) << resolved;
  EXPECT_EQ(qrv_fs_resolved_name(scratch.dir(), "nope", 4, path, sizeof path), -QRV_ENOENT);
}

// The identity names the object, not the way to it: one file reached by
// name from two directories, by its open handle and listed all say the same,
// and two files differ. A directory's "." is the directory.
TEST(Files, the_identity_is_the_same_through_every_name_and_differs_between_files) {
  Scratch scratch;
  scratch.mkdir("d");
  scratch.write("d/f", "1");
  scratch.write("g", "2");
  qrv_dir d = 0;
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "d", 1, &d), QRV_OK);
  auto identity = [](qrv_dir dir, std::string const& name) {
    qrv_file_info info{};
    info.size = sizeof info;
    EXPECT_EQ(qrv_fs_info(dir, name.data(), name.size(), 0, ALL_FIELDS, &info), QRV_OK) << name;
    EXPECT_NE(info.valid & QRV_INFO_IDENTITY, 0u) << name;
    return std::pair{info.volume, info.index};
  };
  auto const f = identity(scratch.dir(), "d/f");
  EXPECT_EQ(identity(d, "f"), f);
  EXPECT_EQ(identity(d, "."), identity(scratch.dir(), "d"));
  EXPECT_NE(identity(scratch.dir(), "g"), f);
  EXPECT_EQ(identity(scratch.dir(), "g").first, f.first);

  qrv_file file = 0;
  ASSERT_EQ(qrv_fs_open(d, "f", 1, QRV_OPEN_READ, &file), QRV_OK);
  qrv_file_info by_handle{};
  by_handle.size = sizeof by_handle;
  ASSERT_EQ(qrv_fs_file_info(file, ALL_FIELDS, &by_handle), QRV_OK);
  qrv_fs_close_file(file);
  EXPECT_NE(by_handle.valid & QRV_INFO_IDENTITY, 0u);
  EXPECT_EQ(std::pair(by_handle.volume, by_handle.index), f);

  uint64_t listing = 0;
  ASSERT_EQ(qrv_fs_list_begin(d, &listing), QRV_OK);
  char name[16];
  uint64_t length = 0;
  qrv_file_info listed{};
  listed.size = sizeof listed;
  ASSERT_EQ(qrv_fs_list_next_info(d, &listing, name, sizeof name, &length, ALL_FIELDS, &listed), QRV_OK);
  ASSERT_EQ(std::string(name, length), "f");
  if ((listed.valid & QRV_INFO_IDENTITY) != 0) EXPECT_EQ(std::pair(listed.volume, listed.index), f);
  while (listing != 0) qrv_fs_list_next(d, &listing, name, sizeof name, &length, nullptr);
  qrv_fs_close_dir(d);
}

TEST(Directories, a_listing_yields_each_name_once_and_then_ends) {
  Scratch scratch;
  scratch.write("a", "");
  scratch.write("b", "");
  scratch.mkdir("c");
  qrv_dir other = 0;
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "c", 1, &other), QRV_OK);
  uint64_t listing = 0;
  ASSERT_EQ(qrv_fs_list_begin(scratch.dir(), &listing), QRV_OK);
  ASSERT_NE(listing, 0u);
  char buffer[64];
  uint64_t length = 0;
  int32_t kind = 0;
  EXPECT_EQ(qrv_fs_list_next(other, &listing, buffer, sizeof buffer, &length, &kind), QRV_EINVAL)
      << "a listing belongs to the directory it was made from";
  std::vector<std::pair<std::string, int32_t>> seen;
  while (true) {
    ASSERT_EQ(qrv_fs_list_next(scratch.dir(), &listing, buffer, sizeof buffer, &length, &kind), QRV_OK);
    if (listing == 0) break;
    seen.emplace_back(std::string(buffer, length), kind);
    ASSERT_LT(seen.size(), 10u);
  }
  EXPECT_EQ(length, 0u);
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::string, int32_t>> expected = {
      {"a", QRV_KIND_FILE}, {"b", QRV_KIND_FILE}, {"c", QRV_KIND_DIRECTORY}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(qrv_fs_list_next(scratch.dir(), &listing, buffer, sizeof buffer, &length, &kind), QRV_EINVAL);

  // Closing a directory frees its listings.
  uint64_t unfinished = 0;
  ASSERT_EQ(qrv_fs_list_begin(other, &unfinished), QRV_OK);
  qrv_fs_close_dir(other);
  EXPECT_EQ(qrv_fs_list_next(other, &unfinished, buffer, sizeof buffer, &length, &kind), QRV_EINVAL);
  // A new handle, which the system may give the same value, does not bring
  // the listing back.
  qrv_dir reused = 0;
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "c", 1, &reused), QRV_OK);
  EXPECT_EQ(qrv_fs_list_next(reused, &unfinished, buffer, sizeof buffer, &length, &kind), QRV_EINVAL);
  qrv_fs_close_dir(reused);
}

TEST(Directories, a_listing_tells_the_full_length_of_a_cut_name_and_information) {
  Scratch scratch;
  std::string const long_name(200, 'n');
  scratch.write(long_name, "12345");
  uint64_t listing = 0;
  ASSERT_EQ(qrv_fs_list_begin(scratch.dir(), &listing), QRV_OK);
  char name[8];
  uint64_t length = 0;
  int32_t kind = -1;
  ASSERT_EQ(qrv_fs_list_next(scratch.dir(), &listing, name, sizeof name, &length, &kind), QRV_OK);
  ASSERT_NE(listing, 0u);
  EXPECT_EQ(length, long_name.size());
  EXPECT_EQ(std::string(name, sizeof name), long_name.substr(0, sizeof name));
  EXPECT_EQ(kind, QRV_KIND_FILE);
  EXPECT_EQ(qrv_fs_list_next(scratch.dir(), &listing, name, sizeof name, &length, &kind), QRV_OK);
  EXPECT_EQ(listing, 0u);

  ASSERT_EQ(qrv_fs_list_begin(scratch.dir(), &listing), QRV_OK);
  qrv_file_info info{};
  info.size = 7;
  EXPECT_EQ(qrv_fs_list_next_info(scratch.dir(), &listing, name, sizeof name, &length, 0, &info), QRV_EINVAL);
  info.size = sizeof info;
  ASSERT_EQ(qrv_fs_list_next_info(scratch.dir(), &listing, name, sizeof name, &length,
                                  QRV_INFO_SIZE | QRV_INFO_IDENTITY, &info),
            QRV_OK);
  EXPECT_EQ(info.valid & (QRV_INFO_KIND | QRV_INFO_SIZE), unsigned{QRV_INFO_KIND | QRV_INFO_SIZE});
  EXPECT_EQ(info.bytes, 5u);
  EXPECT_EQ(info.valid & QRV_INFO_MODIFIED, 0u);

  scratch.mkdir("empty");
  qrv_dir empty = 0;
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "empty", 5, &empty), QRV_OK);
  ASSERT_EQ(qrv_fs_list_begin(empty, &listing), QRV_OK);
  ASSERT_NE(listing, 0u);
  length = 5;
  kind = 5;
  EXPECT_EQ(qrv_fs_list_next(empty, &listing, nullptr, 0, &length, &kind), QRV_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(listing, 0u);
  qrv_fs_close_dir(empty);
}

TEST(Directories, making_removing_and_renaming_names) {
  Scratch scratch;
  qrv_dir dir = scratch.dir();
  EXPECT_EQ(qrv_fs_mkdir(dir, "d", 1), QRV_OK);
  EXPECT_EQ(qrv_fs_mkdir(dir, "d", 1), QRV_EEXIST);
  scratch.write("d/f", "inside");
  EXPECT_EQ(qrv_fs_remove(dir, "d", 1), QRV_ENOTEMPTY);
  EXPECT_EQ(qrv_fs_remove(dir, "missing", 7), QRV_ENOENT);

  scratch.write("x", "new");
  scratch.write("y", "old");
  EXPECT_EQ(qrv_fs_rename_flags(dir, "x", 1, dir, "y", 1, QRV_RENAME_NOREPLACE), QRV_EEXIST);
  EXPECT_EQ(qrv_fs_rename_flags(dir, "x", 1, dir, "y", 1, QRV_RENAME_NOREPLACE + 1), QRV_EINVAL)
      << "an unknown rename flag";
  EXPECT_EQ(scratch.read("y"), "old");
  EXPECT_EQ(qrv_fs_rename(dir, "x", 1, dir, "y", 1), QRV_OK);
  EXPECT_EQ(scratch.read("y"), "new");
  EXPECT_EQ(scratch.read("x"), "<missing>");
  qrv_dir sub = 0;
  ASSERT_EQ(qrv_fs_open_dir(dir, "d", 1, &sub), QRV_OK);
  EXPECT_EQ(qrv_fs_rename_flags(dir, "y", 1, sub, "moved", 5, QRV_RENAME_NOREPLACE), QRV_OK);
  EXPECT_EQ(scratch.read("d/moved"), "new");
  qrv_fs_close_dir(sub);
  EXPECT_EQ(qrv_fs_remove(dir, "d/f", 3), QRV_OK);
  EXPECT_EQ(qrv_fs_remove(dir, "d/moved", 7), QRV_OK);
  EXPECT_EQ(qrv_fs_remove(dir, "d", 1), QRV_OK);
  EXPECT_EQ(qrv_fs_remove(dir, "d", 1), QRV_ENOENT);
  EXPECT_EQ(qrv_fs_rename(dir, "x", 1, dir, "../c", 4), QRV_EINVAL);
  qrv_dir self = 0;
  ASSERT_EQ(qrv_fs_open_dir(dir, ".", 1, &self), QRV_OK);
  qrv_fs_close_dir(self);
  scratch.write("plain", "p");
  EXPECT_EQ(qrv_fs_open_dir(dir, "plain", 5, &self), QRV_ENOTDIR);
}

TEST(Files, byte_range_locks_conflict_between_handles) {
  Scratch scratch;
  scratch.write("f", "0123456789");
  qrv_file one = 0, two = 0;
  uint32_t const rw = QRV_OPEN_READ | QRV_OPEN_WRITE;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "f", 1, rw, &one), QRV_OK);
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "f", 1, rw, &two), QRV_OK);
  EXPECT_EQ(qrv_fs_lock(one, 0, 4, QRV_LOCK_SHARED | QRV_LOCK_EXCLUSIVE), QRV_EINVAL);
  EXPECT_EQ(qrv_fs_lock(one, 0, 4, 0), QRV_EINVAL);
  ASSERT_EQ(qrv_fs_lock(one, 0, 4, QRV_LOCK_EXCLUSIVE), QRV_OK);
  EXPECT_EQ(qrv_fs_lock(two, 0, 4, QRV_LOCK_EXCLUSIVE), QRV_EAGAIN);
  EXPECT_EQ(qrv_fs_lock(two, 4, 4, QRV_LOCK_EXCLUSIVE), QRV_OK) << "another range is free";
  EXPECT_EQ(qrv_fs_unlock(one, 0, 4), QRV_OK);
  EXPECT_EQ(qrv_fs_lock(two, 0, 4, QRV_LOCK_EXCLUSIVE | QRV_LOCK_WAIT), QRV_OK);
  EXPECT_NE(qrv_fs_props(scratch.dir()) & QRV_FS_LOCKS, 0u);
  // A waiting lock is granted once the holder lets go.
  EXPECT_EQ(qrv_fs_unlock(two, 0, 4), QRV_OK);
  EXPECT_EQ(qrv_fs_unlock(two, 4, 4), QRV_OK);
  ASSERT_EQ(qrv_fs_lock(one, 0, 4, QRV_LOCK_EXCLUSIVE), QRV_OK);
  std::thread release([one] {
    qrv_time_sleep(20000000);
    qrv_fs_unlock(one, 0, 4);
  });
  EXPECT_EQ(qrv_fs_lock(two, 2, 4, QRV_LOCK_EXCLUSIVE | QRV_LOCK_WAIT), QRV_OK);
  release.join();
  EXPECT_EQ(qrv_fs_unlock(two, 2, 4), QRV_OK);
  qrv_fs_close_file(one);
  qrv_fs_close_file(two);
}

TEST(Grants, a_read_only_handle_refuses_every_change) {
  Scratch scratch;
  scratch.write("f", "abc");
  scratch.mkdir("d");
  EXPECT_NE(qrv_fs_props(scratch.dir()) & QRV_FS_ATTENUATE, 0u);
  qrv_attenuation request{};
  request.size = 16;
  request.rights = QRV_RIGHT_READ_ONLY;
  qrv_dir ro = 0;
  ASSERT_EQ(qrv_fs_dir_attenuate(scratch.dir(), &request, &ro), QRV_OK);
  EXPECT_NE(qrv_fs_props(ro) & QRV_FS_RIGHT_READ_ONLY, 0u);
  EXPECT_EQ(qrv_fs_props(scratch.dir()) & QRV_FS_RIGHT_READ_ONLY, 0u) << "the source stays as it was";
  qrv_file file = 0;
  for (uint32_t flags : {uint32_t{QRV_OPEN_WRITE}, uint32_t{QRV_OPEN_APPEND}, uint32_t{QRV_OPEN_CREATE},
                         uint32_t{QRV_OPEN_TRUNCATE}, uint32_t{QRV_OPEN_READ | QRV_OPEN_WRITE}}) {
    EXPECT_EQ(qrv_fs_open(ro, "f", 1, flags, &file), QRV_EACCES) << flags;
  }
  EXPECT_EQ(qrv_fs_mkdir(ro, "m", 1), QRV_EACCES);
  EXPECT_EQ(qrv_fs_remove(ro, "f", 1), QRV_EACCES);
  EXPECT_EQ(qrv_fs_rename(ro, "f", 1, ro, "g", 1), QRV_EACCES);
  EXPECT_EQ(qrv_fs_rename(scratch.dir(), "f", 1, ro, "g", 1), QRV_EACCES);
  EXPECT_EQ(qrv_fs_set_modified_at(ro, "f", 1, 0), QRV_EACCES);
  EXPECT_EQ(qrv_fs_set_executable_at(ro, "f", 1, 1), QRV_EACCES);
  ASSERT_EQ(qrv_fs_open(ro, "f", 1, QRV_OPEN_READ, &file), QRV_OK);
  // The one handle a read-only grant gives changes neither the file nor its
  // metadata.
  qrv_file_info before{};
  before.size = sizeof before;
  ASSERT_EQ(qrv_fs_file_info(file, QRV_INFO_SIZE | QRV_INFO_MODIFIED, &before), QRV_OK);
  uint64_t const elsewhen = before.modified > UINT64_C(86400000000000) ? before.modified - UINT64_C(86400000000000)
                                                                       : before.modified + UINT64_C(86400000000000);
  EXPECT_EQ(qrv_fs_set_modified(file, elsewhen), QRV_EACCES);
  EXPECT_EQ(qrv_fs_truncate(file, 1), QRV_EACCES);
  EXPECT_EQ(qrv_fs_write_at(file, "x", 1, 0), -QRV_EACCES);
  qrv_file_info after{};
  after.size = sizeof after;
  ASSERT_EQ(qrv_fs_file_info(file, QRV_INFO_SIZE | QRV_INFO_MODIFIED, &after), QRV_OK);
  EXPECT_EQ(after.modified, before.modified);
  EXPECT_EQ(after.bytes, 3u);
  qrv_fs_close_file(file);
  qrv_dir below = 0;
  ASSERT_EQ(qrv_fs_open_dir(ro, "d", 1, &below), QRV_OK);
  EXPECT_EQ(qrv_fs_mkdir(below, "m", 1), QRV_EACCES) << "a directory opened beneath is read-only too";
  scratch.write("d/g", "more");
  EXPECT_EQ(qrv_fs_open(below, "g", 1, QRV_OPEN_WRITE, &file), QRV_EACCES);
  ASSERT_EQ(qrv_fs_open(below, "g", 1, QRV_OPEN_READ, &file), QRV_OK);
  qrv_fs_close_file(file);
  qrv_fs_close_dir(below);
  qrv_fs_close_dir(ro);
  EXPECT_EQ(qrv_fs_open(ro, "f", 1, QRV_OPEN_READ, &file), QRV_EINVAL) << "closed";
  EXPECT_EQ(scratch.read("f"), "abc");
}

TEST(Grants, malformed_attenuation_requests_are_refused) {
  Scratch scratch;
  qrv_file read_only_journal = 0, writable_journal = 0;
  scratch.write("journal", "");
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "journal", 7, QRV_OPEN_READ, &read_only_journal), QRV_OK);
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "journal", 7, QRV_OPEN_WRITE, &writable_journal), QRV_OK);
  struct Case {
    uint32_t size;
    uint64_t rights;
    qrv_file journal;
  };
  Case const cases[] = {{15, 0, 0},
                        {16, 8, 0},
                        {16, QRV_RIGHT_JOURNALLED, 0},
                        {16, QRV_RIGHT_JOURNALLED, writable_journal},
                        {24, QRV_RIGHT_JOURNALLED, 0},
                        {24, QRV_RIGHT_JOURNALLED, read_only_journal}};
  for (Case const& c : cases) {
    qrv_attenuation request{};
    request.size = c.size;
    request.rights = c.rights;
    request.journal = c.journal;
    qrv_dir out = 0;
    EXPECT_EQ(qrv_fs_dir_attenuate(scratch.dir(), &request, &out), QRV_EINVAL) << c.size << " " << c.rights;
  }
  qrv_dir out = 0;
  EXPECT_EQ(qrv_fs_dir_attenuate(scratch.dir(), nullptr, &out), QRV_EINVAL);
  qrv_attenuation plain{};
  plain.size = 16;
  EXPECT_EQ(qrv_fs_dir_attenuate(0, &plain, &out), QRV_EINVAL);
  EXPECT_EQ(qrv_fs_dir_attenuate(scratch.dir(), &plain, nullptr), QRV_EINVAL);
  qrv_fs_close_file(read_only_journal);
  qrv_fs_close_file(writable_journal);
}

TEST(Grants, a_journalled_handle_records_each_access_once) {
  Scratch scratch;
  scratch.mkdir("tree");
  scratch.write("tree/a.h", "x");
  qrv_file journal = 0;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "journal", 7, QRV_OPEN_WRITE | QRV_OPEN_CREATE, &journal), QRV_OK);
  qrv_dir tree = 0;
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "tree", 4, &tree), QRV_OK);
  qrv_attenuation request{};
  request.size = 24;
  request.rights = QRV_RIGHT_JOURNALLED;
  request.journal = journal;
  qrv_dir recorded = 0;
  ASSERT_EQ(qrv_fs_dir_attenuate(tree, &request, &recorded), QRV_OK);
  qrv_fs_close_dir(tree);
  qrv_fs_close_file(journal);
  for (int i = 0; i < 2; ++i) {
    qrv_file file = 0;
    ASSERT_EQ(qrv_fs_open(recorded, "a.h", 3, QRV_OPEN_READ, &file), QRV_OK);
    qrv_fs_close_file(file);
  }
  qrv_file file = 0;
  EXPECT_EQ(qrv_fs_open(recorded, "b.h", 3, QRV_OPEN_READ, &file), QRV_ENOENT);
  EXPECT_EQ(qrv_fs_mkdir(recorded, "sub", 3), QRV_OK);
  qrv_fs_close_dir(recorded);  // the last handle of the tree writes its records out
  EXPECT_EQ(scratch.read("journal"), std::string("ra.h\0ab.h\0wsub\0", 15));
}

}  // namespace
