// Windows-only tests of files: handle values the system reuses, and the
// executable mark that Windows files do not carry. The rest of the files'
// behaviour is in the conformance suite, which runs here too.
#include "runner/windows/internal.h"
#include "tests/runner/windows/helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

using namespace testing_windows;

namespace {

qrv_file open_file(qrv_dir dir, char const* name, uint32_t flags, int32_t* status = nullptr) {
  qrv_file file = 0;
  int32_t s = qrv_fs_open(dir, name, std::strlen(name), flags, &file);
  if (status != nullptr) *status = s;
  return s == QRV_OK ? file : 0;
}

TEST(Handles, a_closed_file_stays_refused_when_its_value_is_reused) {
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
  EXPECT_EQ(qrv_fs_read_at(first, &c, 1, 0), -QRV_EINVAL);
  EXPECT_EQ(qrv_fs_read_at(second, &c, 1, 0), 1);
  qrv_fs_close_file(first);  // stale: ignored, second stays open
  EXPECT_EQ(qrv_fs_read_at(second, &c, 1, 0), 1);
  qrv_fs_close_file(second);
}

TEST(Files, the_executable_mark_is_not_supported) {
  TempDir temp;
  temp.write(L"data", "x");
  EXPECT_EQ(qrv_fs_set_executable_at(temp.handle(), "data", 4, 1), QRV_ENOSYS);
  EXPECT_EQ(qrv_fs_set_executable_at(temp.handle(), "../data", 7, 1), QRV_EINVAL);
}

// Under Wine each drive is a volume of its own, and the C: drive's folder lies
// inside the tree of Z:, the whole Unix tree: a file reached from a Z: folder
// through it is on C: and must give C:'s identity, as a mounted volume would
// on Windows.
TEST(Files, a_file_on_another_volume_inside_a_folders_tree_gives_that_volumes_identity) {
  using UnixName = char*(CDECL*)(wchar_t const*);
  auto unix_name =
      reinterpret_cast<UnixName>(runner::windows::win_optional_entry(L"kernel32.dll", "wine_get_unix_file_name"));
  if (unix_name == nullptr) GTEST_SKIP() << "no second volume inside a folder's tree to be had here";
  TempDir temp;  // on C:, in the prefix's folder
  if (temp.path().rfind(L"C:", 0) != 0) GTEST_SKIP() << "the temporary folder is not on C:";
  temp.write(L"f", "x");
  char* unix_path = unix_name(temp.path_of(L"f").c_str());
  ASSERT_NE(unix_path, nullptr);
  std::string rest(unix_path + 1);  // beneath "/", which is Z:
  HeapFree(GetProcessHeap(), 0, unix_path);
  // Wine names it through the prefix's drive link "dosdevices/c:", which no
  // relative name may hold; the link leads to the prefix's "drive_c".
  auto link = rest.find("/dosdevices/c:/");
  if (link != std::string::npos) rest.replace(link, 15, "/drive_c/");
  qrv_dir z = open_dir_path(L"Z:\\");
  if (z == 0) GTEST_SKIP() << "no Z: drive";
  auto identity = [](qrv_dir dir, std::string const& name) {
    qrv_file_info info{};
    info.size = sizeof info;
    EXPECT_EQ(qrv_fs_info(dir, name.data(), name.size(), 0, 63, &info), QRV_OK) << name;
    EXPECT_EQ(info.kind, unsigned{QRV_KIND_FILE});
    EXPECT_NE(info.valid & QRV_INFO_IDENTITY, 0u);
    return std::pair{info.volume, info.index};
  };
  // Through Z: first, so that only Z:'s volume is known when the handle of
  // the file opened through it is described.
  auto const through_z = identity(z, rest);
  EXPECT_EQ(identity(z, rest), through_z);
  qrv_file file = open_file(z, rest.c_str(), QRV_OPEN_READ);
  ASSERT_NE(file, 0u);
  qrv_file_info by_handle{};
  by_handle.size = sizeof by_handle;
  ASSERT_EQ(qrv_fs_file_info(file, 63, &by_handle), QRV_OK);
  qrv_fs_close_file(file);
  EXPECT_NE(by_handle.valid & QRV_INFO_IDENTITY, 0u);

  qrv_dir c = open_dir_path(temp.path());
  ASSERT_NE(c, 0u);
  auto const on_c = identity(c, "f");
  qrv_fs_close_dir(c);
  EXPECT_EQ(through_z, on_c);
  EXPECT_EQ(std::pair(by_handle.volume, by_handle.index), on_c);
  qrv_file_info root{};
  root.size = sizeof root;
  ASSERT_EQ(qrv_fs_info(z, ".", 1, 0, 63, &root), QRV_OK);
  EXPECT_NE(root.volume, on_c.first);
  qrv_fs_close_dir(z);
}

}  // namespace
