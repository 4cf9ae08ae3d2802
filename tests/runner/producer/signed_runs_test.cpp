// Images and archives signed by qvimage, run by the Linux test loader with
// the policy its main gives (nothing required, no key listed): a signature
// that is there must hold, so what was changed after signing never runs;
// one that held is remembered, so a second start of the same unchanged
// file verifies nothing.
#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using namespace archive_test;
namespace fs = std::filesystem;

std::string const IMAGES = MARNEL_TEST_IMAGES;

bool qvimage(Scratch const& scratch, std::string const& arguments) {
  return scratch.run(std::string(MARNEL_QVIMAGE) + " " + arguments);
}

uint64_t inode(fs::path const& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<fs::path> markers(Scratch const& scratch, std::string const& ending) {
  std::vector<fs::path> out;
  fs::path const folder = scratch.dir / "home/.cache/qvrun/admitted";
  if (fs::is_directory(folder))
    for (auto const& entry : fs::directory_iterator(folder)) {
      std::string const name = entry.path().filename().string();
      if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
        out.push_back(entry.path());
    }
  return out;
}

TEST(SignedRuns, an_image_changed_after_signing_does_not_run) {
  Scratch scratch;
  ASSERT_TRUE(scratch.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  ASSERT_TRUE(qvimage(scratch, "--format 1.1 --interfaces 0x1df --sign key.pem " + IMAGES + "/hello.so signed.qve"));
  std::string const image = read_file(scratch.dir / "signed.qve");
  Outcome const first = run(scratch, image, "a");
  EXPECT_EQ(first.status, 42) << first.err;
  EXPECT_EQ(first.out, "hello\na\nbye\n");
  std::vector<fs::path> const held = markers(scratch, "-s");
  ASSERT_EQ(held.size(), 1u);

  // The same file again: the marker vouches, nothing is verified (a
  // verification would write the marker anew).
  uint64_t const written = inode(held[0]);
  Outcome const second = run(scratch, "", "b");
  EXPECT_EQ(second.status, 42) << second.err;
  EXPECT_EQ(inode(held[0]), written);

  // Its text changed in place: the file's stamp changes, the signature is
  // verified again and does not hold.
  std::string changed = image;
  size_t const text = changed.find("hello");
  ASSERT_NE(text, std::string::npos);
  changed[text] = 'j';
  Outcome const refused = run(scratch, changed);
  EXPECT_EQ(refused.status, 127);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "a.qvk: a.qvk: its signature does not hold\n");
}

TEST(SignedRuns, an_archive_whose_manifest_or_signature_changed_does_not_run) {
  Scratch scratch;
  ASSERT_TRUE(scratch.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::string const json =
      "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":{\"x86_64\":{}},\"files\":{"
      "\"x86_64/hello.qve\":{\"sha256\":\"" +
      sha_hex(hello) + "\"}}}";
  write_file(scratch.dir / "qvk.json", json);
  ASSERT_TRUE(qvimage(scratch, "--sign key.pem --manifest qvk.json qvk.sig"));
  std::string const sig = read_file(scratch.dir / "qvk.sig");
  ASSERT_EQ(sig.size(), 96u);
  auto archive = [&](std::string const& manifest, std::string const& signature, std::string const& stored) {
    return make_zip(
        {{"qvk.json", manifest}, {"qvk.sig", signature, 0, 0, 0, stored}, {"x86_64/hello.qve", hello, 0, 0, 65536}});
  };

  Outcome const first = run(scratch, archive(json, sig, ""));
  EXPECT_EQ(first.status, 42) << first.err;
  static char const DIGITS[] = "0123456789abcdef";
  std::string sig_digits;
  for (unsigned char b : sig) (sig_digits += DIGITS[b >> 4]) += DIGITS[b & 15];
  fs::path const marker = scratch.dir / "home/.cache/qvrun/admitted" /
                          (sha_hex(json) + "-" + sha_hex("qvk.sig:" + sig_digits).substr(0, 16));
  ASSERT_TRUE(fs::exists(marker));
  uint64_t const written = inode(marker);
  Outcome const second = run(scratch, "");
  EXPECT_EQ(second.status, 42) << second.err;
  EXPECT_EQ(inode(marker), written);

  std::string edited = json;
  edited.insert(edited.size() - 1, " ");
  std::string flipped = sig;
  flipped[70] ^= 1;
  struct Row {
    char const* what;
    std::string archive;
  } const rows[] = {
      {"qvk.json edited", archive(edited, sig, "")},
      {"qvk.sig flipped in the archive", archive(json, sig, flipped)},
      {"another signature", archive(json, flipped, "")},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome const r = run(scratch, row.archive);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "a.qvk: a.qvk: the signature of its qvk.json does not hold\n");
  }
}

// Rewrites the file in place with one byte of its large image's table
// changed, far from both ends, and puts its modification time back: only
// its change time tells that it changed.
void change_table_keeping_time(fs::path const& path) {
  struct stat before{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::string bytes = read_file(path);
  size_t const table = bytes.find(std::string(1 << 20, '\x07'));
  ASSERT_NE(table, std::string::npos);
  size_t const at = table + (1 << 20);
  ASSERT_GT(at, size_t{65536});
  ASSERT_LT(at, bytes.size() - 65536);
  bytes[at] = 8;
  write_file(path, bytes);
  timespec const times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino, before.st_ino);
}

TEST(SignedRuns, a_change_that_puts_back_the_size_and_time_is_verified_again) {
  Scratch scratch;
  ASSERT_TRUE(scratch.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  ASSERT_TRUE(qvimage(scratch, "--format 1.1 --interfaces 0x1df --sign key.pem " + IMAGES + "/large.so signed.qve"));
  Outcome const first = run(scratch, read_file(scratch.dir / "signed.qve"));
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(markers(scratch, "-s").size(), 1u);
  change_table_keeping_time(scratch.dir / "a.qvk");
  Outcome const changed = run(scratch, "");
  EXPECT_EQ(changed.status, 127);
  EXPECT_EQ(changed.err, "a.qvk: a.qvk: its signature does not hold\n");
}

TEST(SignedRuns, an_archive_changed_with_its_size_and_time_put_back_is_checked_again) {
  Scratch scratch;
  ASSERT_TRUE(scratch.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  std::string const large = read_file(IMAGES + "/large.qve");
  std::string const member = "x86_64/large.qve";
  std::string const json = "{\"qvk\":1,\"entry\":\"large.qve\",\"architectures\":{\"x86_64\":{}},\"files\":{\"" +
                           member + "\":{\"sha256\":\"" + sha_hex(large) + "\"}}}";
  write_file(scratch.dir / "qvk.json", json);
  ASSERT_TRUE(qvimage(scratch, "--sign key.pem --manifest qvk.json qvk.sig"));
  std::string const sig = read_file(scratch.dir / "qvk.sig");
  Outcome const first = run(scratch, make_zip({{"qvk.json", json}, {"qvk.sig", sig}, {member, large, 0, 0, 65536}}));
  EXPECT_EQ(first.status, 0) << first.err;
  change_table_keeping_time(scratch.dir / "a.qvk");
  Outcome const changed = run(scratch, "");
  EXPECT_EQ(changed.status, 127);
  EXPECT_EQ(changed.err, "a.qvk: a.qvk: " + member + ": its content is not the one qvk.json states (sha256)\n");
}

}  // namespace
