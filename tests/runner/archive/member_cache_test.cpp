// What runs of an archive keep for later runs: compressed members expanded
// once into the cache and mapped from there, and the markers of members
// already checked, which spare a later run of the same archive file its
// hashing and miss as soon as the file changes.
#include "runner/archive/member_cache.h"

#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <string>
#include <vector>

namespace {

using namespace archive_test;
namespace fs = std::filesystem;

std::string const IMAGES = MARNEL_TEST_IMAGES;

std::string manifest_for(std::string const& member, std::string const& digest) {
  return "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":{\"x86_64\":{}},\"files\":{\"" + member +
         "\":{\"sha256\":\"" + digest + "\"}}}";
}

std::vector<fs::path> files_in(fs::path const& folder) {
  std::vector<fs::path> out;
  if (fs::is_directory(folder))
    for (auto const& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

uint64_t inode(fs::path const& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The stamp a marker must hold for the archive file as it is now.
std::string stamp_of(fs::path const& archive) {
  struct stat st{};
  EXPECT_EQ(stat(archive.c_str(), &st), 0);
  std::string bytes = read_file(archive);
  std::string ends = bytes.size() <= 65536 ? bytes : bytes.substr(0, 65536);
  if (bytes.size() > 65536) ends += bytes.substr(bytes.size() - std::min<size_t>(65536, bytes.size() - 65536));
  uint64_t modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
  uint64_t changed = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + st.st_ctim.tv_nsec;
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(modified) + " " + std::to_string(changed) + " " + sha_hex(ends).substr(0, 16) + "\n";
}

TEST(ExpandedMembers, expanded_once_then_mapped_from_the_cache) {
  Scratch scratch;
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::string const member = "x86_64/hello.qve";
  std::string const json = manifest_for(member, sha_hex(hello));
  std::string const archive = make_zip({{"qvk.json", json}, {member, hello, 0, 8, 0, deflate_stored(hello)}});
  Outcome const first = run(scratch, archive, "a");
  EXPECT_EQ(first.out, "hello\na\nbye\n") << first.err;
  EXPECT_EQ(first.status, 42);

  fs::path const cache = scratch.dir / "home/.cache/qvrun";
  fs::path const expanded =
      cache / "expanded" / (sha_hex(json).substr(0, 32) + "-" + sha_hex(member).substr(0, 32) + ".qve");
  ASSERT_EQ(files_in(cache / "expanded"), std::vector<fs::path>{expanded});
  EXPECT_EQ(read_file(expanded), hello);
  fs::path const marker = cache / "admitted" / (sha_hex(json) + "-" + sha_hex(member).substr(0, 16));
  ASSERT_EQ(files_in(cache / "admitted"), std::vector<fs::path>{marker});
  // It vouches for the archive file and for the expanded file as written.
  EXPECT_EQ(read_file(marker), stamp_of(scratch.dir / "a.qvk") + stamp_of(expanded));

  // The same archive file again: mapped from the cache, not written anew.
  uint64_t const written = inode(expanded);
  Outcome const second = run(scratch, "", "b");
  EXPECT_EQ(second.out, "hello\nb\nbye\n") << second.err;
  EXPECT_EQ(inode(expanded), written);

  // A cached file of another size is expanded again.
  write_file(expanded, "short");
  Outcome const third = run(scratch, "");
  EXPECT_EQ(third.out, "hello\nbye\n") << third.err;
  EXPECT_EQ(read_file(expanded), hello);

  // So is one changed in place with its size and time put back.
  struct stat before{};
  ASSERT_EQ(stat(expanded.c_str(), &before), 0);
  std::string patched = hello;
  patched[patched.find("hello")] = 'j';
  write_file(expanded, patched);
  timespec const times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, expanded.c_str(), times, 0), 0);
  Outcome const fourth = run(scratch, "");
  EXPECT_EQ(fourth.out, "hello\nbye\n") << fourth.err;
  EXPECT_TRUE(read_file(expanded) == hello) << "expanded again";

  // A new modification time of the archive makes the marker miss: the
  // member is expanded and checked again, and the marker rewritten.
  uint64_t const earlier = inode(expanded);
  fs::last_write_time(scratch.dir / "a.qvk", fs::last_write_time(scratch.dir / "a.qvk") + std::chrono::seconds(5));
  Outcome const touched = run(scratch, "");
  EXPECT_EQ(touched.out, "hello\nbye\n") << touched.err;
  EXPECT_NE(inode(expanded), earlier);
  EXPECT_EQ(read_file(marker), stamp_of(scratch.dir / "a.qvk") + stamp_of(expanded));
}

TEST(ExpandedMembers, refusals) {
  Scratch scratch;
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::string const member = "x86_64/hello.qve";
  std::string const compressed = deflate_stored(hello);
  struct Row {
    char const* what;
    std::string archive;
    std::string environment;
    std::string text;
  } const rows[] = {
      {"no cache folder",
       make_zip({{"qvk.json", manifest_for(member, sha_hex(hello))}, {member, hello, 0, 8, 0, compressed}}),
       "HOME=", "a compressed member is expanded into the user's cache, which cannot be had"},
      {"no manifest", make_zip({{member, hello, 0, 8, 0, compressed}}), "",
       "no entry is named, and it has no qvk.json that names one"},
      {"another digest",
       make_zip({{"qvk.json", manifest_for(member, std::string(64, 'a'))}, {member, hello, 0, 8, 0, compressed}}), "",
       member + ": its content is not the one qvk.json states (sha256)"},
      // More than its compressed bytes can give: refused before a buffer
      // is taken for it.
      {"a stated size beyond its bytes",
       make_zip({{"qvk.json", manifest_for(member, sha_hex(hello))},
                 {member, std::string(4 << 20, 'x'), 0, 8, 0, deflate_stored("x")}}),
       "", member + ": its compressed bytes do not expand to its size"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome const r = run(scratch, row.archive, "", row.environment);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "a.qvk: a.qvk: " + row.text + "\n");
    // A failed expansion leaves no file behind.
    EXPECT_TRUE(files_in(scratch.dir / "home/.cache/qvrun/expanded").empty());
  }
}

// Members stated far larger than the memory a run should take, their
// DEFLATE streams really that large (4 GiB of zeros is 4 MiB of stream):
// a refusal that needs no expansion comes before any, and one that needs
// it streams into the cache with a window's memory. The loader runs under
// an address-space cap below the members' sizes, which a buffer for the
// whole member would pass; a sanitizer's shadow memory needs more than
// any such cap, so there the cases run only for their texts.
TEST(ExpandedMembers, large_members_are_refused_without_a_buffer_of_their_size) {
  Scratch scratch;
  std::string const member = "x86_64/hello.qve";
  uint64_t const four = uint64_t{4} << 30, large = uint64_t{320} << 20;
  std::string const other = manifest_for("x86_64/other.qve", sha_hex("x"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::string const cap = "";
#else
  std::string const cap = "ulimit -v 262144;";
#endif
  struct Row {
    char const* what;
    std::string archive;
    std::string text;
  } const rows[] = {
      {"4 GiB, no digest stated", make_zip({{"qvk.json", other}, {member, "", 0, 8, 0, deflate_zeros(four), four}}),
       member + ": qvk.json states no digest for it"},
      {"4 GiB, a stream beyond it",
       make_zip({{"qvk.json", other}, {member, "", 0, 8, 0, deflate_zeros(four + 1), four}}),
       member + ": qvk.json states no digest for it"},
      {"320 MiB, another digest",
       make_zip({{"qvk.json", manifest_for(member, sha_hex("x"))}, {member, "", 0, 8, 0, deflate_zeros(large), large}}),
       member + ": its content is not the one qvk.json states (sha256)"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome const r = run(scratch, row.archive, "", "", cap);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "a.qvk: a.qvk: " + row.text + "\n");
    // Nothing is left behind, not even the temporary file.
    EXPECT_TRUE(files_in(scratch.dir / "home/.cache/qvrun/expanded").empty());
  }
  // Nor is anything written before the digest refuses it: under a cap of
  // 1 MiB on what the run may write, the refusal is the digest's.
  Outcome const capped = run(scratch, rows[2].archive, "", "", cap + "ulimit -f 2048;");
  EXPECT_EQ(capped.status, 127);
  EXPECT_EQ(capped.err, "a.qvk: a.qvk: " + rows[2].text + "\n");
  EXPECT_TRUE(files_in(scratch.dir / "home/.cache/qvrun/expanded").empty());
}

// A run killed while it wrote an expanded member leaves its temporary
// file; the next run removes it once its writer is gone (a writer holds a
// lock on it), however young it is.
TEST(ExpandedMembers, a_temporary_whose_writer_is_gone_goes_at_the_next_run) {
  Scratch scratch;
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::string const member = "x86_64/hello.qve";
  std::string const json = manifest_for(member, sha_hex(hello));
  fs::path const folder = scratch.dir / "home/.cache/qvrun/expanded";
  fs::create_directories(folder);
  std::string const name = sha_hex(json).substr(0, 32) + "-" + sha_hex(member).substr(0, 32) + ".qve";
  fs::path const gone = folder / ("." + name + ".0011223344556677.tmp");
  fs::path const held = folder / ("." + name + ".8899aabbccddeeff.tmp");
  fs::path const theirs = folder / ".notes.0011223344556677.tmp";
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec const minute_ago[2] = {{now.tv_sec - 60, 0}, {now.tv_sec - 60, 0}};
  for (fs::path const& path : {gone, held, theirs}) {
    write_file(path, std::string(2 << 20, 'x'));
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), minute_ago, 0), 0);
  }
  int const writer = open(held.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &lock), 0);
  std::string const archive = make_zip({{"qvk.json", json}, {member, hello, 0, 8, 0, deflate_stored(hello)}});
  Outcome const r = run(scratch, archive, "a");
  EXPECT_EQ(r.status, 42) << r.err;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(folder / name));
  close(writer);
}

TEST(AdmittedMarkers, a_marker_that_matches_spares_the_check) {
  Scratch scratch;
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::string const member = "x86_64/hello.qve";
  std::string const json = manifest_for(member, std::string(64, '0'));
  Outcome const refused = run(scratch, make_zip({{"qvk.json", json}, {member, hello, 0, 0, 65536}}));
  EXPECT_EQ(refused.err, "a.qvk: a.qvk: " + member + ": its content is not the one qvk.json states (sha256)\n");
  fs::path const marker =
      scratch.dir / "home/.cache/qvrun/admitted" / (sha_hex(json) + "-" + sha_hex(member).substr(0, 16));
  EXPECT_FALSE(fs::exists(marker));

  // A marker for this very file vouches for the member: nothing is hashed.
  write_file(marker, stamp_of(scratch.dir / "a.qvk"));
  Outcome const vouched = run(scratch, "");
  EXPECT_EQ(vouched.status, 42) << vouched.err;
  // The stamp of another file, or of this one before it changed, does not.
  std::string other = stamp_of(scratch.dir / "a.qvk");
  other[other.size() - 2] ^= 1;
  write_file(marker, other);
  EXPECT_EQ(run(scratch, "").status, 127);
}

}  // namespace
