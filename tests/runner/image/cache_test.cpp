// The runner's cache folders and files. The runtime reads the environment
// once, so the cases that depend on it run in a child of this program (the
// CacheChild cases, which do nothing unless started as such a child) with
// exactly the environment they need; HOME is always a scratch folder, so no
// case writes into the user's own cache.
#include "runner/image/cache.h"

#include "core/sha256.h"
#include "runner/image/run.h"
#include "runner/image/sources.h"
#include "runner/linux/host.h"
#include "tests/runner/image/child.h"
#include "tests/runner/image/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using scratch_test::read_file;
using scratch_test::write_file;

struct Scratch : scratch_test::Scratch {
  Scratch() : scratch_test::Scratch("runner-cache") {}
};

std::string resolved(qrv_dir directory) {
  char buffer[2048];
  int64_t n = qrv_fs_resolved_name(directory, ".", 1, buffer, sizeof buffer);
  return n < 0 ? "?" : std::string(buffer, static_cast<size_t>(n));
}

qrv_dir open_dir(fs::path const& path) {
  uint64_t root = 0;
  char const* rest = nullptr;
  runner::CacheDir dir{};
  EXPECT_TRUE(runner::resolve_preopened_path(path.c_str(), &root, &rest));
  EXPECT_TRUE(runner::open_dir_path(root, rest, nullptr, 0, &dir)) << path;
  return dir.directory;
}

std::string child(std::string const& mode, std::vector<std::string> environment, std::string* errors = nullptr) {
  return child_test::run("CacheChild.answers", mode, std::move(environment), errors);
}

using child_test::answer;

TEST(CacheChild, answers) {
  char const* mode = std::getenv(child_test::MODE);
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the cache tests";
  std::string m = mode;
  // The loader's own checks of the folders and files it uses.
  runner::RunPlatform platform{};
  runner::linux_platform(&platform);
  runner::set_cache_guard(&platform.cache);
  if (m == "placed" || m == "placed-on-a-full-disk") {
    // No byte can be written to a file, as on a full disk; folders can
    // still be made. Standard error, a file too, goes through a pipe
    // meanwhile.
    bool const full = m == "placed-on-a-full-disk";
    rlimit held{};
    int errors[2] = {-1, -1}, kept_errors = -1;
    if (full) {
      ASSERT_EQ(pipe(errors), 0);
      kept_errors = dup(2);
      dup2(errors[1], 2);
      signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &held), 0);
      rlimit const none{0, held.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    runner::PlacementRecord record{};
    bool const placed = runner::placed_cache_dir(&record);
    if (full) {
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &held), 0);
      dup2(kept_errors, 2);
      close(errors[1]);
      char said[4096];
      for (ssize_t n; (n = read(errors[0], said, sizeof said)) > 0;) ASSERT_EQ(write(2, said, n), n);
      close(errors[0]);
    }
    answer(placed ? resolved(record.directory) : "none");
  } else if (m == "digests") {
    runner::CacheDir dir{};
    answer(runner::system_cache_dir("qvrun", "digests", &dir) ? resolved(dir.directory) : "none");
  } else if (m == "identity") {
    // The identity of the image at IMAGE_PATH, as a run of it finds it.
    auto state = std::make_unique<runner::RunnerState>();
    char const* path = std::getenv("IMAGE_PATH");
    std::snprintf(state->command_line_path, sizeof state->command_line_path, "%s", path);
    char message[256];
    ASSERT_TRUE(runner::read_image_file(path, &state->command_line_file, message, sizeof message)) << message;
    // Another file put in its place once it was read.
    if (char const* other = std::getenv("REPLACE_WITH"); other != nullptr) fs::rename(other, path);
    runner::PlacementRecord record{};
    bool known =
        runner::image_identity(state.get(), state->command_line_file.data, state->command_line_file.size, &record);
    char digits[65];
    runner::hex_digits(record.identity, 32, digits);
    answer(known ? digits : "none");
    runner::release_image_file(&state->command_line_file);
  }
}

TEST(CacheFolders, the_first_folder_that_opens_is_the_per_boot_folder) {
  Scratch s;
  std::string const root = s.path.string();
  std::string const home = "HOME=" + root + "/home";
  fs::create_directories(s.path / "home/.cache");
  fs::create_directories(s.path / "run");
  fs::create_directories(s.path / "xdg");
  write_file(s.path / "file", "x");
  fs::create_directories(s.path / "full");
  write_file(s.path / "full/thesis.sealing", "mine");
  std::string const too_long = "QVRUN_CACHE=" + root + "/" + std::string(1024 - root.size(), 'l');
  auto unused = [](std::string const& why) { return "qvrun: QVRUN_CACHE" + why + "; it is not used\n"; };
  struct Case {
    std::vector<std::string> environment;
    std::string folder;  // below the scratch folder; "none" for none
    std::string note;    // on standard error
  };
  Case const cases[] = {
      {{"QVRUN_CACHE=" + root + "/own", home}, "/own", ""},
      {{"QVRUN_CACHE=" + root + "/own/", home}, "/own", ""},
      // Only the folder itself is made, never the folders above it.
      {{"QVRUN_CACHE=" + root + "/absent/deep", home},
       "/home/.cache/qvrun/placed",
       unused("=" + root + "/absent/deep cannot be opened or made")},
      // A folder beneath no preopened directory falls through, twice; only
      // this program's own setting is said to be passed over.
      {{"QVRUN_CACHE=X:/elsewhere", "XDG_RUNTIME_DIR=" + root + "/run", home},
       "/run/qvrun",
       unused("=X:/elsewhere is beneath no directory this program was given")},
      {{"QVRUN_CACHE=X:/elsewhere", "XDG_RUNTIME_DIR=Y:/elsewhere", home},
       "/home/.cache/qvrun/placed",
       unused("=X:/elsewhere is beneath no directory this program was given")},
      // A folder of someone's files: the runner's own are not put there.
      {{"QVRUN_CACHE=" + root + "/full", home},
       "/home/.cache/qvrun/placed",
       unused("=" + root + "/full holds files this program did not make")},
      {{"QVRUN_CACHE=" + root + "/file/below", home},
       "/home/.cache/qvrun/placed",
       unused("=" + root + "/file/below cannot be opened or made")},
      {{too_long, home}, "/home/.cache/qvrun/placed", unused(" is longer than 1023 bytes")},
      // Paths taken from the current folder are no place for a cache; the
      // session's own variables are then ignored, as its conventions say.
      {{"QVRUN_CACHE=relative/dir", home}, "/home/.cache/qvrun/placed", unused("=relative/dir is not a full path")},
      {{"QVRUN_CACHE=C:relative", home}, "/home/.cache/qvrun/placed", unused("=C:relative is not a full path")},
      {{"XDG_RUNTIME_DIR=relative", "XDG_CACHE_HOME=relative", home}, "/home/.cache/qvrun/placed", ""},
      {{"HOME=relative"}, "none", ""},
      {{"QVRUN_CACHE=", "XDG_RUNTIME_DIR=Y:/elsewhere", home}, "/home/.cache/qvrun/placed", ""},
      {{"XDG_CACHE_HOME=" + root + "/xdg/", home}, "/xdg/qvrun/placed", ""},
      {{"XDG_CACHE_HOME=", home}, "/home/.cache/qvrun/placed", ""},
      // The system cache folder is the user's: it is not made.
      {{"HOME=" + root + "/nohome"}, "none", ""},
      {{}, "none", ""},
  };
  for (Case const& c : cases) {
    std::string expected = c.folder == "none" ? "none" : root + c.folder;
    std::string errors;
    EXPECT_EQ(child("placed", c.environment, &errors), expected + "\n") << c.environment[0];
    EXPECT_EQ(errors, c.note) << c.environment[0];
  }
  EXPECT_EQ(child("digests", {home}), root + "/home/.cache/qvrun/digests\n");
  EXPECT_FALSE(fs::exists(s.path / "full" / runner::OWN_FOLDER_MARKER));
  EXPECT_FALSE(fs::exists(s.path / "absent"));
  EXPECT_FALSE(fs::exists(s.path / "nohome"));
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists("C:relative"));
  // What the runner made is its user's alone.
  for (char const* made : {"own", "run/qvrun", "home/.cache/qvrun", "home/.cache/qvrun/placed", "xdg/qvrun"})
    EXPECT_EQ(fs::status(s.path / made).permissions(), fs::perms::owner_all) << made;
}

// A QVRUN_CACHE folder is the runner's by the marker it wrote there for
// that folder: a marker of other words, one copied from another of its
// folders, or one another user could have written makes a folder of
// someone's files; an empty folder that cannot be marked says so.
TEST(CacheFolders, a_folder_is_the_runners_by_the_marker_it_wrote_for_it) {
  Scratch s;
  std::string const root = s.path.string();
  std::string const home = "HOME=" + root + "/home";
  fs::create_directories(s.path / "home/.cache");
  EXPECT_EQ(child("placed", {"QVRUN_CACHE=" + root + "/own", home}), root + "/own\n");
  std::string const marker = read_file(s.path / "own" / runner::OWN_FOLDER_MARKER);
  auto marked = [&](char const* folder, std::string const& content) {
    fs::create_directories(s.path / folder);
    write_file(s.path / folder / runner::OWN_FOLDER_MARKER, content);
    fs::permissions(s.path / folder / runner::OWN_FOLDER_MARKER, fs::perms::owner_read | fs::perms::owner_write);
  };
  marked("written", "a cache folder of qvrun\n");
  marked("copied", marker);
  marked("open", marker);
  fs::permissions(s.path / "open" / runner::OWN_FOLDER_MARKER, fs::perms::group_write, fs::perm_options::add);
  fs::create_directories(s.path / "empty");
  auto unused = [&](std::string const& folder, std::string const& why) {
    return "qvrun: QVRUN_CACHE=" + root + folder + " " + why + "; it is not used\n";
  };
  std::string const foreign = "holds files this program did not make";
  struct Case {
    std::string mode;
    std::string folder;
    std::string used;  // below the scratch folder
    std::string note;
  };
  Case const cases[] = {
      {"placed", "/own", "/own", ""},
      {"placed", "/written", "/home/.cache/qvrun/placed", unused("/written", foreign)},
      {"placed", "/copied", "/home/.cache/qvrun/placed", unused("/copied", foreign)},
      {"placed", "/open", "/home/.cache/qvrun/placed",
       "qvrun: " + root + "/open/" + runner::OWN_FOLDER_MARKER + " can be written by other users; it is not used\n" +
           unused("/open", foreign)},
      {"placed-on-a-full-disk", "/empty", "/home/.cache/qvrun/placed",
       unused("/empty", "cannot be marked as this program's: its marker cannot be written")},
  };
  for (Case const& c : cases) {
    std::string errors;
    EXPECT_EQ(child(c.mode, {"QVRUN_CACHE=" + root + c.folder, home}, &errors), root + c.used + "\n") << c.folder;
    EXPECT_EQ(errors, c.note) << c.folder;
  }
  // Nothing of theirs was replaced, and nothing was left in the empty one.
  EXPECT_EQ(read_file(s.path / "written" / runner::OWN_FOLDER_MARKER), "a cache folder of qvrun\n");
  EXPECT_EQ(read_file(s.path / "copied" / runner::OWN_FOLDER_MARKER), marker);
  EXPECT_TRUE(fs::is_empty(s.path / "empty"));
  EXPECT_EQ(read_file(s.path / "own" / runner::OWN_FOLDER_MARKER), marker);
}

// A folder another user owns or can write may hold what that user put
// there: it is not used, with a word, and the next folder is taken.
TEST(CacheFolders, a_folder_another_user_could_write_is_not_used) {
  Scratch s;
  std::string const root = s.path.string();
  std::string const home = "HOME=" + root + "/home";
  fs::create_directories(s.path / "home/.cache");
  fs::create_directories(s.path / "open");
  fs::permissions(s.path / "open", fs::perms::all);
  fs::create_directories(s.path / "group");
  fs::permissions(s.path / "group", fs::perms::group_write, fs::perm_options::add);
  fs::create_directories(s.path / "run/qvrun");
  fs::permissions(s.path / "run/qvrun", fs::perms::all);
  bool const can_give = geteuid() == 0;
  if (can_give) {
    fs::create_directories(s.path / "theirs");
    EXPECT_EQ(chown((s.path / "theirs").c_str(), 65534, 65534), 0);
  }
  auto unused = [&](std::string const& folder, std::string const& why) {
    return "qvrun: " + root + folder + " " + why + "; it is not used\n";
  };
  struct Case {
    std::vector<std::string> environment;
    std::string note;
  };
  std::vector<Case> cases = {
      {{"QVRUN_CACHE=" + root + "/open", home}, unused("/open", "can be written by other users")},
      {{"QVRUN_CACHE=" + root + "/group", home}, unused("/group", "can be written by other users")},
      {{"XDG_RUNTIME_DIR=" + root + "/run", home}, unused("/run/qvrun", "can be written by other users")},
  };
  if (can_give)
    cases.push_back({{"QVRUN_CACHE=" + root + "/theirs", home}, unused("/theirs", "belongs to another user")});
  for (Case const& c : cases) {
    std::string errors;
    EXPECT_EQ(child("placed", c.environment, &errors), root + "/home/.cache/qvrun/placed\n") << c.environment[0];
    EXPECT_EQ(errors, c.note) << c.environment[0];
  }
  // The system cache folder's own qvrun folder: no cache at all.
  fs::permissions(s.path / "home/.cache/qvrun", fs::perms::others_write, fs::perm_options::add);
  std::string errors;
  EXPECT_EQ(child("digests", {home}, &errors), "none\n");
  EXPECT_EQ(errors, unused("/home/.cache/qvrun", "can be written by other users"));
}

TEST(CacheFiles, atomic_replacement_and_small_reads) {
  Scratch s;
  qrv_dir dir = open_dir(s.path);
  ASSERT_TRUE(runner::write_file_atomic(dir, "boot", "first", 5));
  ASSERT_TRUE(runner::write_file_atomic(dir, "boot", "second\n", 7));
  char buffer[5];
  EXPECT_EQ(runner::read_small_file(dir, "boot", buffer, sizeof buffer), 4);  // cut, with its NUL
  EXPECT_STREQ(buffer, "seco");
  char whole[64];
  EXPECT_EQ(runner::read_small_file(dir, "boot", whole, sizeof whole), 7);
  EXPECT_EQ(runner::read_small_file(dir, "absent", whole, sizeof whole), -1);

  // A rename that fails (the target is a folder that is not empty) keeps
  // the target and leaves no temporary file.
  fs::create_directories(s.path / "taken" / "inside");
  EXPECT_FALSE(runner::write_file_atomic(dir, "taken", "x", 1));
  EXPECT_TRUE(fs::is_directory(s.path / "taken" / "inside"));
  std::vector<std::string> names;
  for (auto const& entry : fs::directory_iterator(s.path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"boot", "taken"}));
  qrv_fs_close_dir(dir);

  uint8_t const random[8] = {0, 1, 2, 3, 0xa4, 0xb5, 0xc6, 0xff};
  char temporary[256];
  runner::temporary_name("x.qvseg", random, temporary, sizeof temporary);
  EXPECT_STREQ(temporary, ".x.qvseg.00010203a4b5c6ff.tmp");
  runner::temporary_name(std::string(300, 'n').c_str(), random, temporary, sizeof temporary);
  EXPECT_EQ(std::string(temporary).size(), 255u);

  runner::PlacementRecord record{};
  std::snprintf(record.stem, sizeof record.stem, "%s", std::string(60, 's').c_str());
  char name[runner::CACHE_NAME];
  runner::cache_file_name(&record, ".qvsnap", name);
  EXPECT_EQ(std::string(name), std::string(60, 's') + ".qvsnap");
  runner::cache_file_name(&record, std::string(50, 'x').c_str(), name);
  EXPECT_EQ(std::string(name).size(), 95u);
}

TEST(CacheFolders, walks_the_path_and_creates_only_the_names) {
  Scratch s;
  qrv_dir base = open_dir(s.path);
  char const* names[] = {"qvrun", "", "placed"};
  runner::CacheDir dir{};
  // The path is the user's: it is not made.
  EXPECT_FALSE(runner::open_dir_path(base, "a//b\\c/", names, 3, &dir));
  EXPECT_FALSE(fs::exists(s.path / "a"));
  fs::create_directories(s.path / "a/b/c");
  ASSERT_TRUE(runner::open_dir_path(base, "a//b\\c/", names, 3, &dir));
  EXPECT_TRUE(dir.owned);
  EXPECT_EQ(resolved(dir.directory), (s.path / "a/b/c/qvrun/placed").string());
  runner::close_cache_dir(&dir);
  // Folders that exist now: the same folder.
  ASSERT_TRUE(runner::open_dir_path(base, "a/b/c", names, 3, &dir));
  EXPECT_TRUE(dir.owned);
  EXPECT_EQ(resolved(dir.directory), (s.path / "a/b/c/qvrun/placed").string());
  runner::close_cache_dir(&dir);
  // Nothing to walk: the base itself, not owned.
  ASSERT_TRUE(runner::open_dir_path(base, "", nullptr, 0, &dir));
  EXPECT_FALSE(dir.owned);
  EXPECT_EQ(dir.directory, base);
  // A file in the way.
  write_file(s.path / "file", "x");
  EXPECT_FALSE(runner::open_dir_path(base, "file/below", nullptr, 0, &dir));
  qrv_fs_close_dir(base);
}

// Sets a file's modification time, in seconds since 1970.
void age(fs::path const& path, int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CacheFolders, a_sweep_keeps_a_folder_within_its_bounds) {
  Scratch s;
  // The runner's cache files begin with 32 hexadecimal digits.
  std::string const h(32, 'c');
  struct File {
    std::string name;
    int64_t modified;
    uint64_t size;
  };
  File const files[] = {
      {"." + h + "-old.0011223344556677.tmp", 100, 10},    // an interrupted write long ago
      {"." + h + "-young.0011223344556677.tmp", 900, 10},  // past its quiet time, and not locked
      {"." + h + "-held.0011223344556677.tmp", 100, 10},   // its writer is still there
      {h + "-oldest", 200, 30},
      {h + "-middle", 300, 30},
      {h + "-newest", 400, 30},
      {h + "-kept", 50, 30},
      // Not the runner's own names: never touched.
      {"theirs", 10, 3000},
      {".backup-0011223344556677.tmp", 10, 10},
  };
  for (File const& f : files) {
    write_file(s.path / f.name, std::string(f.size, 'x'));
    age(s.path / f.name, f.modified);
  }
  // A writer holds a lock on its temporary while it writes.
  int const held = open((s.path / files[2].name).c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
  fs::create_directory(s.path / "folder");
  auto names = [&] {
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(s.path)) {
      std::string name = entry.path().filename();
      out.push_back(name.find(h) != std::string::npos ? name.replace(name.find(h), h.size(), "<h>") : name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  qrv_dir dir = open_dir(s.path);
  uint64_t const cutoff = uint64_t{500} * 1000000000;
  std::vector<std::string> left = {".<h>-held.0011223344556677.tmp",
                                   ".backup-0011223344556677.tmp",
                                   "<h>-kept",
                                   "<h>-middle",
                                   "<h>-newest",
                                   "<h>-oldest",
                                   "folder",
                                   "theirs"};
  // Within its bounds: only the temporaries whose writers are gone go.
  runner::sweep_cache_dir(dir, {4, 0, cutoff, nullptr});
  EXPECT_EQ(names(), left);
  // Three files at most: the oldest goes, but never the one to keep.
  runner::sweep_cache_dir(dir, {3, 0, cutoff, (h + "-kept").c_str()});
  left.erase(std::find(left.begin(), left.end(), "<h>-oldest"));
  EXPECT_EQ(names(), left);
  // 60 bytes at most.
  runner::sweep_cache_dir(dir, {0, 60, cutoff, nullptr});
  left.erase(std::find(left.begin(), left.end(), "<h>-kept"));
  EXPECT_EQ(names(), left);
  // Its writer gone, the held one goes too.
  close(held);
  runner::sweep_cache_dir(dir, {0, 60, cutoff, nullptr});
  left.erase(left.begin());
  EXPECT_EQ(names(), left);
  qrv_fs_close_dir(dir);
}

std::string sha256_hex(std::string const& bytes) {
  uint8_t digest[32];
  core::sha256_digest(bytes.data(), bytes.size(), digest);
  char digits[65];
  runner::hex_digits(digest, 32, digits);
  return digits;
}

// Sets the file's modification time, so a rewrite can keep it.
void set_modified(fs::path const& path, timespec when) {
  timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ImageIdentity, remembered_per_path_until_the_file_changes) {
  Scratch s;
  fs::path image = s.path / "app.qve";
  std::string bytes(200000, 'a');
  write_file(image, bytes);
  timespec const when{1700000000, 123456789};
  set_modified(image, when);
  fs::create_directory(s.path / ".cache");
  std::vector<std::string> environment = {"HOME=" + s.path.string(), "IMAGE_PATH=" + image.string()};
  EXPECT_EQ(child("identity", environment), sha256_hex(bytes) + "\n");

  // The digests file is named by the path and holds the key and the digest.
  fs::path folder = s.path / ".cache/qvrun/digests";
  std::vector<fs::path> files;
  for (auto const& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), sha256_hex(image.string()).substr(0, 32));
  std::string held = read_file(files[0]);
  ASSERT_GT(held.size(), 64u);
  EXPECT_EQ(held.substr(held.size() - 64), sha256_hex(bytes));
  EXPECT_NE(held.find(" 200000 1700000000123456789 "), std::string::npos) << held;

  // While the key matches, the identity comes from the file.
  std::string const planted(64, 'e');
  write_file(files[0], held.substr(0, held.size() - 64) + planted);
  EXPECT_EQ(child("identity", environment), planted + "\n");

  // A rewrite in place that keeps the size and the modification time but
  // changes an end of the file is still seen.
  bytes[0] = 'b';
  write_file(image, bytes);
  set_modified(image, when);
  EXPECT_EQ(child("identity", environment), sha256_hex(bytes) + "\n");

  // So is one in its middle that keeps both ends, the size and the time:
  // its change time moved on.
  std::string key = read_file(files[0]);
  key.resize(key.size() - 64);
  write_file(files[0], key + planted);
  EXPECT_EQ(child("identity", environment), planted + "\n");
  bytes[100000] = 'm';
  write_file(image, bytes);
  set_modified(image, when);
  EXPECT_EQ(child("identity", environment), sha256_hex(bytes) + "\n");

  // So is a new modification time alone; the file is rewritten each time.
  key = read_file(files[0]);
  key.resize(key.size() - 64);
  write_file(files[0], key + planted);
  EXPECT_EQ(child("identity", environment), planted + "\n");
  set_modified(image, {1700000001, 0});
  EXPECT_EQ(child("identity", environment), sha256_hex(bytes) + "\n");
  EXPECT_EQ(read_file(files[0]).substr(key.size()), sha256_hex(bytes));

  // Digits that are not lower-case hexadecimal are not trusted.
  std::string now = read_file(files[0]);
  write_file(files[0], now.substr(0, now.size() - 64) + std::string(64, 'E'));
  EXPECT_EQ(child("identity", environment), sha256_hex(bytes) + "\n");

  // The identity is that of the bytes held, even when the path has come to
  // name a file whose digest is remembered: here b, which differs from the
  // file read only in its middle, is renamed over it after the read.
  std::string b = bytes;
  b[100000] = 'z';
  write_file(image, b);
  EXPECT_EQ(child("identity", environment), sha256_hex(b) + "\n");
  fs::rename(image, s.path / "b.qve");
  write_file(image, bytes);
  environment.push_back("REPLACE_WITH=" + (s.path / "b.qve").string());
  EXPECT_EQ(child("identity", environment), sha256_hex(bytes) + "\n");

  // Bytes that are not the command line's file have no identity here.
  auto state = std::make_unique<runner::RunnerState>();
  runner::PlacementRecord record{};
  uint8_t other[4] = {};
  EXPECT_FALSE(runner::image_identity(state.get(), other, sizeof other, &record));
}

// A prepared copy is read in full once; its stamp then vouches for it
// until the file changes, even by a write that puts back its size and
// modification time and leaves both its ends as they were.
TEST(CheckedFiles, a_change_in_the_middle_with_the_time_put_back_is_seen) {
  Scratch s;
  qrv_dir dir = open_dir(s.path);
  std::string bytes(300000, 'a');
  ASSERT_TRUE(runner::write_checked_file(dir, "copy.qvsnap", bytes.data(), bytes.size()));
  timespec const when{1700000000, 0};
  set_modified(s.path / "copy.qvsnap", when);
  auto check = [&] {
    std::string const held = read_file(s.path / "copy.qvsnap");
    qrv_file file = 0;
    EXPECT_EQ(qrv_fs_open(dir, "copy.qvsnap", 11, QRV_OPEN_READ, &file), QRV_OK);
    bool const same =
        runner::checked_file(dir, "copy.qvsnap", file, reinterpret_cast<uint8_t const*>(held.data()), held.size());
    qrv_fs_close_file(file);
    return same;
  };
  EXPECT_TRUE(check());
  ASSERT_TRUE(fs::exists(s.path / "copy.qvsnap.stamp"));
  EXPECT_TRUE(check()) << "by its stamp";
  bytes[150000] = 'b';
  write_file(s.path / "copy.qvsnap", bytes);
  set_modified(s.path / "copy.qvsnap", when);
  EXPECT_FALSE(check());
  qrv_fs_close_dir(dir);
}

}  // namespace
