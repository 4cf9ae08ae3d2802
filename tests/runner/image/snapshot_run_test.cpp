// Snapshots through the Linux test loader: one made and then restored, one
// declined for a changed variable, the refusals with their notes and status
// 3, the making in the background, and QVRUN_SNAPSHOT=start.
#include "tests/runner/image/qvload_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qvload_run;

std::string const SNAP = IMAGES + "/snap.qve";

// The one file of the folder whose name ends with suffix, or "".
std::string file_ending(std::string const& folder, std::string const& suffix) {
  std::string found;
  for (auto const& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      EXPECT_EQ(found, "") << "two files end with " << suffix;
      found = entry.path().string();
    }
  }
  return found;
}

std::string note_of(std::string const& folder) {
  std::string path = file_ending(folder, ".sealing");
  return path.empty() ? "<no note>" : read_file(path);
}

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> const& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Whether a snapshot can be made in this build at all: a boot's bases lie
// where ThreadSanitizer keeps its shadow, so there none is free.
bool boot_bases_free() {
  static int const free = [] {
    TempFolder cache;
    Outcome made = run({SNAP}, {}, {"QVRUN_CACHE=" + cache.path(), "QVRUN_SNAPSHOT=make"});
    return made.status == 0 ? 1 : note_of(cache.path()) == "refused: the prepared copy's base is not free\n" ? 0 : 1;
  }();
  return free != 0;
}

#define SKIP_WITHOUT_BOOT_BASES() \
  if (!boot_bases_free()) GTEST_SKIP() << "this build's runtime holds the boot's bases"

TEST(LinuxLoaderSnapshot, a_made_snapshot_is_restored_until_a_value_it_read_changes) {
  SKIP_WITHOUT_BOOT_BASES();
  TempFolder cache;
  std::vector<std::string> const env = {"QVRUN_CACHE=" + cache.path(), "SNAP_GREETING=hi"};
  Outcome made = run({SNAP}, {}, with(env, {"QVRUN_SNAPSHOT=make"}));
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(note_of(cache.path()), "made\n");
  ASSERT_NE(file_ending(cache.path(), ".qvsnap"), "");

  Outcome restored = run({SNAP, "twice"}, {}, env);
  EXPECT_EQ(restored.out, "restored\nhi\ntwice\n");
  EXPECT_EQ(restored.status, 7);

  Outcome changed = run({SNAP}, {}, {"QVRUN_CACHE=" + cache.path(), "SNAP_GREETING=changed"});
  EXPECT_EQ(changed.out, "initialised\nchanged\n");
  EXPECT_EQ(changed.status, 7);
  // QVRUN_SNAPSHOT=0 neither uses nor makes one.
  Outcome unused = run({SNAP}, {}, with(env, {"QVRUN_SNAPSHOT=0"}));
  EXPECT_EQ(unused.out, "initialised\nhi\n");
}

TEST(LinuxLoaderSnapshot, refusals_are_noted_beside_the_snapshot_and_end_with_3) {
  SKIP_WITHOUT_BOOT_BASES();
  struct Case {
    char const* way;
    std::string note;  // the note's start
  };
  std::vector<Case> const cases = {
      {"open", "refused: an initialiser asked for qrv_fs_open, which is the start's own\n"},
      {"keep", "refused: an initialiser kept the address of a binding, 0x"},
      {"large", "refused: the snapshot is larger than the snapshots' bound\n"},
  };
  for (Case const& c : cases) {
    TempFolder cache;
    Outcome r =
        run({SNAP}, {}, {"QVRUN_CACHE=" + cache.path(), "QVRUN_SNAPSHOT=make", std::string("SNAP_WAY=") + c.way});
    EXPECT_EQ(r.status, 3) << c.way << ": " << r.err;
    EXPECT_EQ(note_of(cache.path()).substr(0, c.note.size()), c.note) << c.way;
    EXPECT_EQ(file_ending(cache.path(), ".qvsnap"), "") << c.way;
    // Whoever asked hears the same reason.
    std::string const said = "qvrun: no snapshot is made: " + c.note.substr(std::string("refused: ").size());
    EXPECT_EQ(r.err.substr(0, said.size()), said) << c.way;
  }
}

// An image without a placement note has no base of this boot, so there is
// no note to read: the reason is said on standard error alone.
TEST(LinuxLoaderSnapshot, a_making_refused_before_a_base_says_why) {
  TempFolder cache;
  Outcome r = run({IMAGES + "/hello.qve"}, {}, {"QVRUN_CACHE=" + cache.path(), "QVRUN_SNAPSHOT=make"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qvrun: no snapshot is made: the image is not placed at a base of this boot\n");
  EXPECT_EQ(file_ending(cache.path(), ".sealing"), "");
}

TEST(LinuxLoaderSnapshot, a_run_without_one_has_it_made_in_the_background) {
  SKIP_WITHOUT_BOOT_BASES();
  TempFolder cache;
  std::vector<std::string> const env = {"QVRUN_CACHE=" + cache.path(), "SNAP_GREETING=later"};
  Outcome first = run({SNAP}, {}, env);
  EXPECT_EQ(first.out, "initialised\nlater\n");
  EXPECT_EQ(first.status, 7);
  // The maker runs on after the first run ended; its note, empty while the
  // making is claimed, says how it ended (the bound only guards against a
  // hang).
  auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (std::string note = note_of(cache.path());
       (note.empty() || note == "<no note>") && std::chrono::steady_clock::now() < guard; note = note_of(cache.path()))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(note_of(cache.path()), "made\n");
  EXPECT_EQ(run({SNAP}, {}, env).out, "restored\nlater\n");
}

TEST(LinuxLoaderSnapshot, start_ends_at_once_before_the_image_is_read) {
  TempFolder cache;
  Outcome r = run({cache.path() + "/missing.qve"}, {}, {"QVRUN_CACHE=" + cache.path(), "QVRUN_SNAPSHOT=start"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only the exact word counts.
  for (char const* other : {"starts", "START"}) {
    Outcome o = run({cache.path() + "/missing.qve"}, {}, {std::string("QVRUN_SNAPSHOT=") + other});
    EXPECT_EQ(o.status, 127) << other;
  }
}

TEST(LinuxLoaderSnapshot, a_copy_whose_facts_or_places_differ_is_declined) {
  SKIP_WITHOUT_BOOT_BASES();
  // Offsets in the file: the facts hash, and the offsets of the restart
  // function and of the record from the image's base.
  struct Case {
    char const* what;
    size_t offset;
  };
  std::vector<Case> const cases = {{"facts hash", 72}, {"restart function", 108}, {"record", 116}};
  for (Case const& c : cases) {
    TempFolder cache;
    std::vector<std::string> const env = {"QVRUN_CACHE=" + cache.path(), "SNAP_GREETING=hi"};
    ASSERT_EQ(run({SNAP}, {}, with(env, {"QVRUN_SNAPSHOT=make"})).status, 0) << c.what;
    std::string path = file_ending(cache.path(), ".qvsnap");
    std::string copy = read_file(path);
    ASSERT_GT(copy.size(), c.offset) << c.what;
    copy[c.offset] = static_cast<char>(copy[c.offset] ^ 0x10);
    write_file(path, copy);
    Outcome r = run({SNAP}, {}, env);
    EXPECT_EQ(r.out, "initialised\nhi\n") << c.what;
    EXPECT_EQ(r.status, 7) << c.what;
  }
}

}  // namespace

namespace {

// Waits for the maker a run started in the background to write its note
// (the bound only guards against a hang).
std::string made_note(std::string const& folder) {
  auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::string note = note_of(folder);
  for (; (note.empty() || note == "<no note>") && std::chrono::steady_clock::now() < guard; note = note_of(folder))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return note;
}

TEST(LinuxLoaderSnapshot, a_snapshot_changed_after_it_was_made_is_made_again) {
  SKIP_WITHOUT_BOOT_BASES();
  TempFolder cache;
  std::string const folder = cache.path() + "/own";
  std::vector<std::string> const env = {"QVRUN_CACHE=" + folder, "SNAP_GREETING=as-it-was-made"};
  ASSERT_EQ(run({SNAP}, {}, with(env, {"QVRUN_SNAPSHOT=make"})).status, 0);
  // What the runner made is its user's alone: the snapshot holds the
  // values of environment variables.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  for (auto const& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.status().permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << entry.path();
  std::string const path = file_ending(folder, ".qvsnap");
  std::string copy = read_file(path);
  size_t at = copy.find("as-it-was-made");
  ASSERT_NE(at, std::string::npos);
  copy.replace(at, 14, "put-in-later!!");
  write_file(path, copy);

  Outcome changed = run({SNAP}, {}, env);
  EXPECT_EQ(changed.out, "initialised\nas-it-was-made\n") << changed.err;
  EXPECT_EQ(changed.status, 7);
  ASSERT_EQ(made_note(folder), "made\n");
  EXPECT_EQ(run({SNAP}, {}, env).out, "restored\nas-it-was-made\n");

  // A snapshot other users can write, or in a folder they can write, is not
  // used; a word says so.
  std::filesystem::permissions(file_ending(folder, ".qvsnap"), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  Outcome open = run({SNAP}, {}, env);
  EXPECT_EQ(open.out, "initialised\nas-it-was-made\n");
  EXPECT_EQ(open.status, 7);
  EXPECT_EQ(open.err, "qvrun: " + file_ending(folder, ".qvsnap") + " can be written by other users; it is not used\n");
  std::filesystem::permissions(file_ending(folder, ".qvsnap"), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  Outcome open_folder = run({SNAP}, {}, env);
  EXPECT_EQ(open_folder.out, "initialised\nas-it-was-made\n");
  EXPECT_EQ(open_folder.err, "qvrun: " + folder + " can be written by other users; it is not used\n");
  if (geteuid() == 0) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ASSERT_EQ(chown(file_ending(folder, ".qvsnap").c_str(), 65534, 65534), 0);
    Outcome theirs = run({SNAP}, {}, env);
    EXPECT_EQ(theirs.out, "initialised\nas-it-was-made\n");
    EXPECT_EQ(theirs.err, "qvrun: " + file_ending(folder, ".qvsnap") + " belongs to another user; it is not used\n");
  }
}

}  // namespace

namespace {

// Sets a file's modification time to the given second after 1970.
void set_modified(std::string const& path, time_t second) {
  timespec const times[2] = {{second, 0}, {second, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LinuxLoaderSnapshot, a_stamped_snapshot_is_read_in_full_again_once_it_changes) {
  SKIP_WITHOUT_BOOT_BASES();
  TempFolder cache;
  std::vector<std::string> const env = {"QVRUN_CACHE=" + cache.path(), "SNAP_GREETING=as-it-was-made"};
  // Stamped once it is old enough that a write could not keep its time.
  auto make_stamped = [&] {
    std::string const path = file_ending(cache.path(), ".qvsnap");
    set_modified(path, 1000000000);
    EXPECT_EQ(run({SNAP}, {}, env).out, "restored\nas-it-was-made\n");
    EXPECT_NE(file_ending(cache.path(), ".qvsnap.stamp"), "");
    EXPECT_EQ(run({SNAP}, {}, env).out, "restored\nas-it-was-made\n") << "by its stamp";
    return path;
  };
  auto changed = [](std::string bytes) {
    size_t at = bytes.find("as-it-was-made");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at, 14, "put-in-later!!");
    return bytes;
  };
  ASSERT_EQ(run({SNAP}, {}, with(env, {"QVRUN_SNAPSHOT=make"})).status, 0);

  // Rewritten in place: its time moves on.
  std::string path = make_stamped();
  write_file(path, changed(read_file(path)));
  Outcome rewritten = run({SNAP}, {}, env);
  EXPECT_EQ(rewritten.out, "initialised\nas-it-was-made\n") << rewritten.err;
  EXPECT_EQ(rewritten.status, 7);
  ASSERT_EQ(made_note(cache.path()), "made\n");

  // Replaced by another file given the stamped time: another index.
  path = make_stamped();
  std::string const other = cache.path() + "/other";
  write_file(other, changed(read_file(path)));
  set_modified(other, 1000000000);
  std::filesystem::rename(other, path);
  Outcome replaced = run({SNAP}, {}, env);
  EXPECT_EQ(replaced.out, "initialised\nas-it-was-made\n") << replaced.err;
  EXPECT_EQ(replaced.status, 7);
  ASSERT_EQ(made_note(cache.path()), "made\n");
}

TEST(LinuxLoaderSnapshot, an_image_changed_after_its_snapshot_was_made_starts_without_it) {
  SKIP_WITHOUT_BOOT_BASES();
  TempFolder folder;
  std::string const image = folder.path() + "/snap.qve";
  std::filesystem::create_directory(folder.path() + "/cache");
  std::filesystem::create_directory(folder.path() + "/user");
  std::string bytes = read_file(SNAP);
  write_file(image, bytes);
  set_modified(image, 1000000000);
  // The user's cache remembers the image's digest under its metadata.
  std::vector<std::string> const env = {"QVRUN_CACHE=" + folder.path() + "/cache",
                                        "XDG_CACHE_HOME=" + folder.path() + "/user", "SNAP_GREETING=hi"};
  ASSERT_EQ(run({image}, {}, with(env, {"QVRUN_SNAPSHOT=make"})).status, 0);
  ASSERT_EQ(run({image}, {}, env).out, "restored\nhi\n");

  // The same size, another text, another time: a run from the old
  // snapshot would say it in capitals.
  size_t at = bytes.find("restored\n");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 8, "RESTORED");
  write_file(image, bytes);
  set_modified(image, 1000000100);
  Outcome r = run({image}, {}, with(env, {"QVRUN_SNAPSHOT=0"}));
  EXPECT_EQ(r.out, "initialised\nhi\n") << r.err;
  EXPECT_EQ(r.status, 7);
}

}  // namespace
