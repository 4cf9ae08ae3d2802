// The test images run by the Linux test loader: arguments, exit statuses,
// needed images, and every refusal of the damaged-image table with its
// exact text and status 127.
#include "tests/runner/archive/zips.h"
#include "tests/runner/image/damaged.h"
#include "tests/runner/image/qvload_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qvload_run;

TEST(LinuxLoader, runs_an_image_with_its_arguments_initialisers_and_finalisers) {
  Outcome r = run({IMAGES + "/hello.qve", "a", "b c"});
  EXPECT_EQ(r.out, "hello\na\nb c\nbye\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 42);
  // The same image placed at its sealed base from its prepared copies.
  Outcome placed = run({IMAGES + "/placed.qve", "x"});
  EXPECT_EQ(placed.out, "hello\nx\nbye\n");
  EXPECT_EQ(placed.status, 42);
}

// An image with a placement note goes to its base of this boot, with its
// writable segments prepared once for the boot and kept in the cache.
TEST(LinuxLoader, places_an_image_at_its_base_of_this_boot) {
  TempFolder cache;
  std::vector<std::string> const environment = {"QVRUN_CACHE=" + cache.path(), "QRV_RESOURCES=performance"};
  auto files = [&] {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(cache.path())) {
      std::string name = entry.path().filename().string();
      // "<32 digits>-<16 digits>": the stem of this image's files.
      names.push_back(name.size() > 49 && name[32] == '-' ? "<stem>" + name.substr(49) : name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> const kept = {".qvrun-cache", "<stem>.qvseg", "<stem>.qvseg.digest", "boot", "boot.digest"};
  for (char const* argument : {"first", "second"}) {
    Outcome r = run({IMAGES + "/placed.qve", argument}, {}, environment);
    EXPECT_EQ(r.out, std::string("hello\n") + argument + "\nbye\n") << r.err;
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(files(), kept);
  }
  // A copy overwritten in part is made again, never loaded as it is.
  std::string copy;
  for (auto const& entry : std::filesystem::directory_iterator(cache.path()))
    if (entry.path().extension() == ".qvseg") copy = entry.path().string();
  std::string bytes = read_file(copy);
  ASSERT_GT(bytes.size(), 280u);
  for (size_t at = bytes.size() / 2; at < bytes.size(); ++at) bytes[at] = static_cast<char>(0xFF);
  write_file(copy, bytes);
  Outcome overwritten = run({IMAGES + "/placed.qve", "third"}, {}, environment);
  EXPECT_EQ(overwritten.out, "hello\nthird\nbye\n") << overwritten.err;
  EXPECT_EQ(overwritten.status, 42);
  EXPECT_TRUE(read_file(copy) != bytes) << "the copy was not made again";
  // QVRUN_PLACE=sealed: the sealed base, and nothing written.
  TempFolder untouched;
  Outcome sealed = run({IMAGES + "/placed.qve"}, {}, {"QVRUN_CACHE=" + untouched.path(), "QVRUN_PLACE=sealed"});
  EXPECT_EQ(sealed.status, 42);
  EXPECT_TRUE(std::filesystem::is_empty(untouched.path()));
}

TEST(LinuxLoader, exits_with_the_entry_result) {
  EXPECT_EQ(run({IMAGES + "/status.qve", "0"}).status, 0);
  EXPECT_EQ(run({IMAGES + "/status.qve", "7"}).status, 7);
  // Linux keeps the low eight bits of a status.
  EXPECT_EQ(run({IMAGES + "/status.qve", "300"}).status, 300 % 256);
}

TEST(LinuxLoader, usage_and_files_it_cannot_have) {
  Outcome usage = run({});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, std::string("usage: ") + MARNEL_QVLOAD + " <image|qvk> [arguments...]\n");
  Outcome missing = run({"missing.qve"}, IMAGES);
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, "missing.qve: missing.qve cannot be opened\n");
  Outcome entry = run({"no_entry.qve"}, IMAGES);
  EXPECT_EQ(entry.status, 127);
  EXPECT_EQ(entry.err, "no_entry.qve: no_entry.qve: the image has no entry\n");
}

TEST(LinuxLoader, binds_a_needed_image_and_refuses_a_missing_one) {
  Outcome r = run({"uses_greet.qve"}, IMAGES);
  EXPECT_EQ(r.out, "greetings from greet.qvso\n");
  EXPECT_EQ(r.status, 7);
  TempFolder alone;
  std::string path = alone.path() + "/uses_greet.qve";
  write_file(path, read_file(IMAGES + "/uses_greet.qve"));
  Outcome missing = run({path});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, path + ": " + path + ": the image needs 'greet.qvso', which is not found\n");
  // Along QVRUN_PATH: entries split at ':', empty ones skipped, each
  // tried with x86_64/ and then as it is.
  Outcome along = run({path}, {}, {"QVRUN_PATH=/nowhere::" + IMAGES});
  EXPECT_EQ(along.out, "greetings from greet.qvso\n");
  EXPECT_EQ(along.status, 7);
  // Found in the search directory's lib folder, the needed image is
  // admitted: one that admission refuses gives admission's text.
  std::filesystem::create_directory(alone.path() + "/lib");
  std::string greet = read_file(IMAGES + "/greet.qvso");
  greet[1] = 'X';
  write_file(alone.path() + "/lib/greet.qvso", greet);
  Outcome refused = run({path});
  EXPECT_EQ(refused.status, 127);
  EXPECT_EQ(refused.err, path + ": " + path + ": greet.qvso: not ELF: an image is ELF (SPEC 12.2)\n");
}

// A payload linked into the runner sees the whole argument vector, is the
// runner as far as its image path goes, finds what it needs from the
// runner's folder and, refused, is named by the payload's name.
TEST(LinuxLoader, runs_a_payload_linked_into_the_runner) {
  std::string const runner = MARNEL_QVLOAD_EMBEDDED;
  auto payload = [](std::string const& path, std::string const& name) {
    return std::vector<std::string>{"MARNEL_TEST_PAYLOAD=" + path, "MARNEL_TEST_PAYLOAD_NAME=" + name};
  };
  Outcome who = run_program({runner, "x"}, {}, payload(IMAGES + "/whoami.qve", "whoami.qve"));
  EXPECT_EQ(who.out, std::filesystem::canonical(runner).string() + "\n" + runner + "\nx\n");
  EXPECT_EQ(who.err, "");
  EXPECT_EQ(who.status, 5);
  // Run from a folder without greet.qvso, under a name without a folder:
  // only the runner's own folder has it.
  TempFolder elsewhere;
  Outcome needs = run_program({runner}, elsewhere.path(), payload(IMAGES + "/uses_greet.qve", "uses_greet.qve"));
  EXPECT_EQ(needs.out, "greetings from greet.qvso\n");
  EXPECT_EQ(needs.status, 7);
  std::string const junk = elsewhere.path() + "/junk";
  write_file(junk, "not an image at all");
  Outcome refused = run_program({runner, "x"}, {}, payload(junk, "junk.qve"));
  EXPECT_EQ(refused.status, 127);
  EXPECT_EQ(refused.err.rfind("junk.qve: ", 0), 0u) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// An archive linked into the runner runs the member its payload's name
// names, under its architecture's folder or at the root, without a
// qvk.json to name one, and the member is the runner as far as its image
// path goes.
TEST(LinuxLoader, runs_an_archive_linked_into_the_runner) {
  std::string const runner = MARNEL_QVLOAD_EMBEDDED;
  std::string const whoami = read_file(IMAGES + "/whoami.qve");
  TempFolder folder;
  struct Case {
    char const* label;
    std::string bytes;
    int status;
  };
  Case const cases[] = {
      {"under x86_64/", archive_test::make_zip({{"x86_64/whoami.qve", whoami, 0, 0, 65536}}), 5},
      {"at the root", archive_test::make_zip({{"whoami.qve", whoami, 0, 0, 65536}}), 5},
      {"another member", archive_test::make_zip({{"x86_64/other.qve", whoami, 0, 0, 65536}}), 127},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    std::string const path = folder.path() + "/payload.qvk";
    write_file(path, c.bytes);
    Outcome r = run_program({runner, "x"}, {}, {"MARNEL_TEST_PAYLOAD=" + path, "MARNEL_TEST_PAYLOAD_NAME=whoami.qve"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 5) {
      EXPECT_EQ(r.out, std::filesystem::canonical(runner).string() + "\n" + runner + "\nx\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("whoami.qve: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("no member whoami.qve"), std::string::npos) << r.err;
    }
  }
}

TEST(LinuxLoader, refuses_every_damaged_image_with_its_text) {
  TempFolder folder;
  auto table = test_images::damaged_images(read_file(IMAGES + "/hello.qve"), read_file(IMAGES + "/placed.qve"));
  for (auto const& d : table) {
    std::string name = "damaged.qve";
    write_file(folder.path() + "/" + name, d.bytes);
    Outcome r = run({name}, folder.path());
    EXPECT_EQ(r.status, 127) << d.label;
    EXPECT_EQ(r.err, name + ": " + name + d.after_name + "\n") << d.label;
    EXPECT_EQ(r.out, "") << d.label;
  }
}

}  // namespace
