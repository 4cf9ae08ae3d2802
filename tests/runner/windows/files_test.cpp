// Tests of files and directories under directory handles: flags, names,
// positional transfers, locks, times, listings, information and renames.
#include "runner/windows/internal.h"
#include "tests/runner/windows/helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

using namespace testing_windows;

namespace {

qrv_file open_file(qrv_dir dir, const char* name, uint32_t flags, int32_t* status = nullptr) {
  qrv_file file = 0;
  int32_t s = qrv_fs_open(dir, name, std::strlen(name), flags, &file);
  if (status != nullptr) *status = s;
  return s == QRV_OK ? file : 0;
}

int32_t open_status(qrv_dir dir, const char* name, uint32_t flags) {
  int32_t status = 0;
  qrv_file f = open_file(dir, name, flags, &status);
  if (f != 0) qrv_fs_close_file(f);
  return status;
}

TEST(Open, FlagsAndDispositions) {
  TempDir temp;
  temp.write(L"there", "0123456789");
  temp.make_dir(L"folder");
  struct Case {
    const char* name;
    uint32_t flags;
    int32_t status;
  } cases[] = {
      {"there", 0, QRV_OK},
      {"there", QRV_OPEN_CREATE | QRV_OPEN_EXCLUSIVE, QRV_EEXIST},
      {"absent", QRV_OPEN_TRUNCATE, QRV_ENOENT},
      {"absent", QRV_OPEN_READ, QRV_ENOENT},
      {"new", QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_EXCLUSIVE, QRV_OK},
      {"folder", QRV_OPEN_READ, -1},  // a directory never opens as a file
      {"a//b", QRV_OPEN_READ, QRV_EINVAL},
      {"../x", QRV_OPEN_READ, QRV_EINVAL},
      {"/x", QRV_OPEN_READ, QRV_EINVAL},
      {"x:y", QRV_OPEN_READ, QRV_EINVAL},
      {"", QRV_OPEN_READ, QRV_EINVAL},
  };
  for (const Case& c : cases) {
    int32_t status = open_status(temp.handle(), c.name, c.flags);
    if (c.status < 0) {
      EXPECT_NE(status, QRV_OK) << c.name;
    } else {
      EXPECT_EQ(status, c.status) << c.name << " " << c.flags;
    }
  }
  qrv_file file = 0;
  EXPECT_EQ(qrv_fs_open(temp.handle(), "there", 5, 0, nullptr), QRV_EINVAL);
  EXPECT_EQ(qrv_fs_open(0, "there", 5, 0, &file), QRV_EINVAL);
  // Truncate empties, append writes at the end.
  qrv_file t = open_file(temp.handle(), "there", QRV_OPEN_WRITE | QRV_OPEN_TRUNCATE);
  ASSERT_NE(t, 0u);
  qrv_fs_close_file(t);
  EXPECT_EQ(temp.read(L"there"), "");
  temp.write(L"log", "ab");
  qrv_file a = open_file(temp.handle(), "log", QRV_OPEN_APPEND);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(qrv_stream_write(qrv_fs_stream(a), "cd", 2), 2);
  qrv_fs_close_file(a);
  EXPECT_EQ(temp.read(L"log"), "abcd");
}

TEST(Transfers, PositionalCallsLeaveThePositionAlone) {
  TempDir temp;
  temp.write(L"data", std::string(200, 'x'));
  qrv_file f = open_file(temp.handle(), "data", QRV_OPEN_READ | QRV_OPEN_WRITE);
  ASSERT_NE(f, 0u);
  uint64_t position = 0;
  ASSERT_EQ(qrv_fs_seek(f, 7, QRV_SEEK_SET, &position), QRV_OK);
  char buffer[16];
  EXPECT_EQ(qrv_fs_write_at(f, "0123456789", 10, 100), 10);
  EXPECT_EQ(qrv_fs_read_at(f, buffer, 10, 100), 10);
  EXPECT_EQ(std::memcmp(buffer, "0123456789", 10), 0);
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
  ASSERT_EQ(qrv_fs_set_modified(f, 0), QRV_OK);
  ASSERT_EQ(qrv_fs_file_info(f, 0, &info), QRV_OK);
  EXPECT_EQ(info.modified, 0u);
  ASSERT_EQ(qrv_fs_set_modified_at(temp.handle(), "data", 4, 1500000000ull * 1000000000ull), QRV_OK);
  ASSERT_EQ(qrv_fs_file_info(f, 0, &info), QRV_OK);
  EXPECT_EQ(info.modified, 1500000000ull * 1000000000ull);
  uint64_t total = 0, free_bytes = 0;
  EXPECT_EQ(qrv_fs_capacity(f, &total, &free_bytes), QRV_OK);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(qrv_fs_set_executable_at(temp.handle(), "data", 4, 1), QRV_ENOSYS);
  EXPECT_EQ(qrv_fs_set_executable_at(temp.handle(), "../data", 7, 1), QRV_EINVAL);
  qrv_fs_close_file(f);
  EXPECT_EQ(qrv_fs_read_at(f, buffer, 10, 0), -1);
  EXPECT_EQ(qrv_fs_stream(f), 0u);
}

TEST(Handles, AClosedFileStaysRefusedWhenItsValueIsReused) {
  TempDir temp;
  temp.write(L"one", "1");
  qrv_file first = open_file(temp.handle(), "one", QRV_OPEN_READ);
  ASSERT_NE(first, 0u);
  qrv_fs_close_file(first);
  // Windows hands out the lowest free value again.
  qrv_file second = open_file(temp.handle(), "one", QRV_OPEN_READ);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(second & 0xFFFFFFFF, first & 0xFFFFFFFF);
  EXPECT_NE(second, first);
  char c;
  EXPECT_EQ(qrv_fs_read_at(first, &c, 1, 0), -1);
  EXPECT_EQ(qrv_fs_read_at(second, &c, 1, 0), 1);
  qrv_fs_close_file(first);  // stale: ignored, second stays open
  EXPECT_EQ(qrv_fs_read_at(second, &c, 1, 0), 1);
  qrv_fs_close_file(second);
}

TEST(Locks, ConflictsWaitsAndRefusals) {
  TempDir temp;
  temp.write(L"lock", "0123456789");
  qrv_file one = open_file(temp.handle(), "lock", QRV_OPEN_READ | QRV_OPEN_WRITE);
  qrv_file two = open_file(temp.handle(), "lock", QRV_OPEN_READ | QRV_OPEN_WRITE);
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  EXPECT_EQ(qrv_fs_lock(one, 0, 4, 3), QRV_EINVAL);
  EXPECT_EQ(qrv_fs_lock(one, 0, 4, 0), QRV_EINVAL);
  ASSERT_EQ(qrv_fs_lock(one, 0, 4, QRV_LOCK_EXCLUSIVE), QRV_OK);
  EXPECT_EQ(qrv_fs_lock(two, 2, 4, QRV_LOCK_EXCLUSIVE), QRV_EAGAIN);
  std::thread release([&] {
    qrv_time_sleep(20000000);
    qrv_fs_unlock(one, 0, 4);
  });
  EXPECT_EQ(qrv_fs_lock(two, 2, 4, QRV_LOCK_EXCLUSIVE | QRV_LOCK_WAIT), QRV_OK);
  release.join();
  EXPECT_EQ(qrv_fs_unlock(two, 2, 4), QRV_OK);
  EXPECT_NE(qrv_fs_props(temp.handle()) & QRV_FS_LOCKS, 0u);
  qrv_fs_close_file(one);
  qrv_fs_close_file(two);
}

TEST(Directories, MakeRemoveAndRename) {
  TempDir temp;
  qrv_dir dir = temp.handle();
  ASSERT_EQ(qrv_fs_mkdir(dir, "d", 1), QRV_OK);
  EXPECT_EQ(qrv_fs_mkdir(dir, "d", 1), QRV_EEXIST);
  temp.write(L"d\\inner", "i");
  EXPECT_EQ(qrv_fs_remove(dir, "d", 1), QRV_ENOTEMPTY);
  EXPECT_EQ(qrv_fs_remove(dir, "d/inner", 7), QRV_OK);
  EXPECT_EQ(qrv_fs_remove(dir, "d", 1), QRV_OK);
  EXPECT_EQ(qrv_fs_remove(dir, "d", 1), QRV_ENOENT);
  temp.write(L"a", "A");
  temp.write(L"b", "B");
  EXPECT_EQ(qrv_fs_rename_flags(dir, "a", 1, dir, "b", 1, 1), QRV_EEXIST);
  EXPECT_EQ(qrv_fs_rename_flags(dir, "a", 1, dir, "b", 1, 2), QRV_EINVAL);
  EXPECT_EQ(qrv_fs_rename(dir, "a", 1, dir, "b", 1), QRV_OK);
  EXPECT_EQ(temp.read(L"b"), "A");
  EXPECT_EQ(qrv_fs_rename(dir, "b", 1, dir, "../c", 4), QRV_EINVAL);
  ASSERT_EQ(qrv_fs_mkdir(dir, "e", 1), QRV_OK);
  qrv_dir e = 0;
  ASSERT_EQ(qrv_fs_open_dir(dir, "e", 1, &e), QRV_OK);
  EXPECT_EQ(qrv_fs_rename_flags(dir, "b", 1, e, "moved", 5, 1), QRV_OK);
  EXPECT_EQ(temp.read(L"e\\moved"), "A");
  qrv_dir self = 0;
  ASSERT_EQ(qrv_fs_open_dir(e, ".", 1, &self), QRV_OK);
  qrv_fs_close_dir(self);
  EXPECT_EQ(qrv_fs_open_dir(e, "moved", 5, &self), QRV_ENOTDIR);
  qrv_fs_close_dir(e);
}

struct Listed {
  std::set<std::string> names;
  int32_t status = 0;
};

TEST(Listings, ListEveryEntryOnceAndEnd) {
  TempDir temp;
  temp.write(L"file", "12345");
  temp.make_dir(L"dir");
  std::string long_name(200, 'n');
  temp.write(std::wstring(long_name.begin(), long_name.end()), "");
  uint64_t listing = 0;
  ASSERT_EQ(qrv_fs_list_begin(temp.handle(), &listing), QRV_OK);
  std::set<std::string> names;
  for (int i = 0; i < 10; ++i) {
    char name[8];
    uint64_t length = 99;
    int32_t kind = -1;
    ASSERT_EQ(qrv_fs_list_next(temp.handle(), &listing, name, sizeof name, &length, &kind), QRV_OK);
    if (listing == 0) {
      EXPECT_EQ(length, 0u);
      break;
    }
    ASSERT_GT(length, 0u);
    std::string got(name, length < sizeof name ? length : sizeof name);
    if (length == 4 && got == "file") {
      EXPECT_EQ(kind, QRV_KIND_FILE);
    }
    if (length == 3 && got == "dir") {
      EXPECT_EQ(kind, QRV_KIND_DIRECTORY);
    }
    if (length == 200) got = "long";  // cut by the buffer, but its full length is told
    names.insert(got);
  }
  EXPECT_EQ(listing, 0u);
  EXPECT_EQ(names, (std::set<std::string>{"file", "dir", "long"}));
  char name[8];
  EXPECT_EQ(qrv_fs_list_next(temp.handle(), &listing, name, sizeof name, nullptr, nullptr), QRV_EINVAL);

  // With information, from another handle, and freed by closing the directory.
  ASSERT_EQ(qrv_fs_list_begin(temp.handle(), &listing), QRV_OK);
  qrv_dir other = 0;
  ASSERT_EQ(qrv_fs_open_dir(temp.handle(), "dir", 3, &other), QRV_OK);
  EXPECT_EQ(qrv_fs_list_next(other, &listing, name, sizeof name, nullptr, nullptr), QRV_EINVAL);
  qrv_file_info info{};
  info.size = sizeof info;
  uint64_t length = 0;
  ASSERT_EQ(qrv_fs_list_next_info(temp.handle(), &listing, name, sizeof name, &length,
                                  QRV_INFO_SIZE | QRV_INFO_IDENTITY, &info), QRV_OK);
  EXPECT_EQ(info.valid & (QRV_INFO_KIND | QRV_INFO_SIZE), unsigned{QRV_INFO_KIND | QRV_INFO_SIZE});
  EXPECT_EQ(info.valid & QRV_INFO_MODIFIED, 0u);
  info.size = 7;
  EXPECT_EQ(qrv_fs_list_next_info(temp.handle(), &listing, name, sizeof name, &length, 0, &info),
            QRV_EINVAL);
  uint64_t kept = listing;
  qrv_fs_close_dir(other);
  qrv_dir again = open_dir_path(temp.path());
  uint64_t second = 0;
  ASSERT_EQ(qrv_fs_list_begin(again, &second), QRV_OK);
  qrv_fs_close_dir(again);
  EXPECT_EQ(qrv_fs_list_next(again, &second, name, sizeof name, nullptr, nullptr), QRV_EINVAL);
  // The listing went with its directory: a new handle, which Windows may
  // give the same value, does not bring it back.
  qrv_dir reused = open_dir_path(temp.path());
  EXPECT_EQ(qrv_fs_list_next(reused, &second, name, sizeof name, nullptr, nullptr), QRV_EINVAL);
  qrv_fs_close_dir(reused);
  (void)kept;
}

TEST(Listings, EmptyDirectoryEndsAtOnce) {
  TempDir temp;
  uint64_t listing = 0;
  ASSERT_EQ(qrv_fs_list_begin(temp.handle(), &listing), QRV_OK);
  ASSERT_NE(listing, 0u);
  uint64_t length = 5;
  int32_t kind = 5;
  EXPECT_EQ(qrv_fs_list_next(temp.handle(), &listing, nullptr, 0, &length, &kind), QRV_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(listing, 0u);
}

TEST(Information, ByNameAndOfOpenFiles) {
  TempDir temp;
  temp.write(L"f", "hello");
  temp.make_dir(L"d");
  qrv_file_info info{};
  info.size = sizeof info;
  ASSERT_EQ(qrv_fs_info(temp.handle(), "missing", 7, 0, 0, &info), QRV_OK);
  EXPECT_EQ(info.valid, unsigned{QRV_INFO_KIND});
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_NONE});
  ASSERT_EQ(qrv_fs_info(temp.handle(), "missing/deeper", 14, 0, 0, &info), QRV_OK);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_NONE});
  ASSERT_EQ(qrv_fs_info(temp.handle(), "f", 1, 0, QRV_INFO_IDENTITY, &info), QRV_OK);
  EXPECT_EQ(info.valid & 15u, 15u);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_FILE});
  EXPECT_EQ(info.bytes, 5u);
  EXPECT_EQ(info.writable, 1u);
  EXPECT_EQ(info.size, sizeof info);
  ASSERT_EQ(qrv_fs_info(temp.handle(), "d", 1, 0, 0, &info), QRV_OK);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_DIRECTORY});
  // A record of 16 bytes receives size, valid and the byte count only.
  unsigned char bytes[56];
  std::memset(bytes, 0xEE, sizeof bytes);
  uint32_t sixteen = 16;
  std::memcpy(bytes, &sixteen, 4);
  ASSERT_EQ(qrv_fs_info(temp.handle(), "f", 1, 0, 0, reinterpret_cast<qrv_file_info*>(bytes)), QRV_OK);
  uint64_t size_bytes = 0;
  std::memcpy(&size_bytes, bytes + 8, 8);
  EXPECT_EQ(size_bytes, 5u);
  for (size_t i = 16; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0xEE);
  info.size = 7;
  EXPECT_EQ(qrv_fs_info(temp.handle(), "f", 1, 0, 0, &info), QRV_EINVAL);
  EXPECT_EQ(qrv_fs_info(temp.handle(), "../f", 4, 0, 0, &info), QRV_EINVAL);
  char path[4096];
  int64_t n = qrv_fs_resolved_name(temp.handle(), "f", 1, path, sizeof path);
  ASSERT_GT(n, 0);
  std::string resolved(path, static_cast<size_t>(n));
  EXPECT_EQ(resolved.substr(resolved.size() - 2), "\\f");
  EXPECT_EQ(qrv_fs_resolved_name(temp.handle(), "nope", 4, path, sizeof path), -9);
}

}  // namespace
