// Per-boot placement: the bases a boot value gives, when a "boot" file is
// of this boot, the prefetch mode, and a run that places an image at its
// base of this boot and keeps the prepared copy for the next run. The
// cases that depend on the environment run in a child (child.h).
#include "runner/image/placement.h"

#include "runner/image/run.h"
#include "runner/linux/host.h"
#include "tests/runner/image/child.h"
#include "tests/runner/image/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string const IMAGES = MARNEL_TEST_IMAGES;

using scratch_test::read_file;
using scratch_test::write_file;

struct Scratch : scratch_test::Scratch {
  Scratch() : scratch_test::Scratch("runner-placement") {}
};

TEST(BootPlacement, bases_of_a_boot_value) {
  struct Case {
    uint64_t value;
    uint8_t identity[2];
    uint64_t base;
  } const cases[] = {
      {0, {0xAB, 0xCD}, 0x100000000000 + (uint64_t{0xDAB} << 32)},
      {0, {0xFF, 0x0F}, 0x100000000000},  // 0xFFF << 32 wraps to 0
      {0x10000, {0, 0}, 0x100000010000},
      {uint64_t{0xFFFFFFF} << 16,
       {0xFF, 0xFF},
       0x100000000000 + ((uint64_t{0xFFF} << 32) + (uint64_t{0xFFFFFFF} << 16)) % 0xFFF00000000},
  };
  for (Case const& c : cases) {
    uint8_t identity[32] = {c.identity[0], c.identity[1]};
    uint64_t base = runner::boot_base(c.value, identity);
    EXPECT_EQ(base, c.base) << c.value;
    EXPECT_EQ(base % 65536, 0u);
    EXPECT_GE(base, runner::PLACEMENT_WINDOW);
    EXPECT_LT(base, runner::PLACEMENT_WINDOW + runner::PLACEMENT_SPAN);
  }
  runner::PlacementRecord record{};
  record.identity[0] = 0xAB;
  record.identity[15] = 0x01;
  record.base = 0x100000010000;
  runner::placement_stem(&record);
  EXPECT_STREQ(record.stem, "ab000000000000000000000000000001-0000100000010000");
}

TEST(BootPlacement, a_boot_file_of_this_boot) {
  uint64_t const boot = uint64_t{1700000000} * 1000000000;
  struct Case {
    std::string file;
    bool kept;
    uint64_t value;
  } const cases[] = {
      {"65536 " + std::to_string(boot - 1500000000) + "\n", true, 65536},
      {"65536 " + std::to_string(boot + 1500000000) + "\n", true, 65536},
      {"65536 " + std::to_string(boot - 2500000000) + "\n", false, 0},
      {"65537 " + std::to_string(boot) + "\n", false, 0},
      {std::to_string(uint64_t{1} << 44) + " " + std::to_string(boot) + "\n", false, 0},
      {"0 " + std::to_string(boot) + "\n", true, 0},
      {"65536\n", false, 0},  // no boot time: 0, far from this one
      {"x 1", false, 0},
  };
  for (Case const& c : cases) {
    uint64_t value = 12345;
    EXPECT_EQ(runner::boot_value_of(c.file.c_str(), boot, &value), c.kept) << c.file;
    if (c.kept) EXPECT_EQ(value, c.value) << c.file;
  }
}

// The child: answers what one run of the sequence's placement steps gives
// for the image at IMAGE_PATH, and loads it from the prepared copy.
TEST(PlacementChild, answers) {
  char const* mode = std::getenv(child_test::MODE);
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the placement tests";
  std::string m = mode;
  if (m == "prefetch") {
    child_test::answer(std::to_string(runner::prefetch_mode()));
    return;
  }
  auto state = std::make_unique<runner::RunnerState>();
  // The runner ends its process with these held; a test must give them back.
  struct Release {
    runner::RunnerState* state;
    ~Release() { runner::release_image_files(state); }
  } const release{state.get()};
  runner::RunPlatform platform{};
  runner::linux_platform(&platform);
  runner::set_cache_guard(&platform.cache);
  platform.decision = [](char const* name, char const* text, uint64_t) {
    child_test::answer(std::string(name) + ": " + text);
  };
  state->platform = &platform;
  char const* path = std::getenv("IMAGE_PATH");
  std::snprintf(state->command_line_path, sizeof state->command_line_path, "%s", path);
  char message[256];
  ASSERT_TRUE(runner::read_image_file(path, &state->command_line_file, message, sizeof message)) << message;
  runner::ImageFile const& file = state->command_line_file;
  runner::PlacementRecord record{};
  if (!runner::boot_placement(state.get(), file.data, file.size, &record)) {
    child_test::answer("no base");
    return;
  }
  child_test::answer(record.stem);
  ASSERT_TRUE(runner::placement_segments(state.get(), file.data, file.size, &record));
  // A sanitizer's runtime may hold the base in this process; the load is
  // then not tried, and the parent skips what depends on it.
  runner::ImageSummary summary{};
  char facts[runner::LOADER_MESSAGE];
  ASSERT_EQ(runner::image_facts(file.data, file.size, &summary, facts), 0) << facts;
  uint64_t const extent = (summary.extent + 0xFFFF) & ~uint64_t{0xFFFF};
  void* probe = platform.host.reserve_at(record.base, extent, nullptr);
  if (probe == nullptr) {
    child_test::answer("the base is held");
    return;
  }
  platform.host.release(probe, extent, nullptr);
  runner::MappedImage* image = nullptr;
  char text[runner::LOADER_MESSAGE];
  int status = runner::load_prepared(file.data, file.size, "placed", &platform.host, state->prepared_file.data,
                                     state->prepared_file.size, &image, text);
  if (status != 0) {
    child_test::answer(std::string("not loaded: ") + text);
    return;
  }
  child_test::answer(runner::image_base(image) == record.base ? "at the base" : "elsewhere");
  auto const* addresses = reinterpret_cast<uint64_t const*>(runner::image_symbol(image, "addresses"));
  child_test::answer(addresses[0] >= record.base && addresses[0] < record.base + image->size ? "relocated"
                                                                                             : "not relocated");
  runner::unload_image(image);
}

std::vector<std::string> files_in(fs::path const& folder) {
  std::vector<std::string> out;
  for (auto const& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(std::string const& text) {
  std::vector<std::string> out;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// The load answers of a placing run: at its base with its writable
// segments relocated. A run whose base this process holds (a sanitizer's
// runtime keeps its shadow there) says so, and the test is skipped.
#define EXPECT_PLACED(answers)                                                                             \
  do {                                                                                                     \
    ASSERT_GE((answers).size(), 3u);                                                                       \
    if ((answers)[2] == "the base is held") GTEST_SKIP() << "this build's runtime holds the boot's bases"; \
    EXPECT_EQ(std::vector<std::string>((answers).begin() + 2, (answers).end()),                            \
              (std::vector<std::string>{"at the base", "relocated"}));                                     \
  } while (0)

fs::perms mode_of(fs::path const& path) { return fs::status(path).permissions(); }

TEST(BootPlacement, a_boot_places_an_image_and_keeps_its_copy) {
  Scratch s;
  fs::path const cache = s.path / "cache";
  // The performance class writes the copy whatever the free space.
  std::vector<std::string> environment = {"QVRUN_CACHE=" + cache.string(), "HOME=" + s.path.string(),
                                          "IMAGE_PATH=" + IMAGES + "/placed.qve", "QRV_RESOURCES=performance"};
  auto place = [&](std::string* errors = nullptr) {
    return lines(child_test::run("PlacementChild.answers", "place", environment, errors));
  };
  std::vector<std::string> first = place();
  ASSERT_GE(first.size(), 2u);
  std::string const stem = first[0];
  EXPECT_EQ(first[1], "placement: prepared for this boot");
  EXPECT_PLACED(first);
  EXPECT_EQ(files_in(cache), sorted({".qvrun-cache", "boot", "boot.digest", stem + ".qvseg", stem + ".qvseg.digest"}));
  // The folder and its files are the user's alone.
  EXPECT_EQ(mode_of(cache), fs::perms::owner_all);
  for (std::string const& name : files_in(cache))
    EXPECT_EQ(mode_of(cache / name), fs::perms::owner_read | fs::perms::owner_write) << name;
  std::string const boot = read_file(cache / "boot");

  // The next run of the boot: the same base, the copy used as it is.
  std::vector<std::string> second = place();
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0], stem);
  EXPECT_EQ(second[1], "placement: the boot's prepared copy");
  EXPECT_PLACED(second);
  EXPECT_EQ(read_file(cache / "boot"), boot);

  // A copy overwritten in part, or one that other users can write, is made
  // again, never loaded as it is.
  std::string overwritten = read_file(cache / (stem + ".qvseg"));
  for (size_t at = overwritten.size() / 2; at < overwritten.size(); ++at) overwritten[at] = static_cast<char>(0xFF);
  write_file(cache / (stem + ".qvseg"), overwritten);
  std::vector<std::string> remade = place();
  ASSERT_GE(remade.size(), 2u);
  EXPECT_EQ(remade[1], "placement: prepared for this boot");
  EXPECT_PLACED(remade);
  fs::permissions(cache / (stem + ".qvseg"), fs::perms::others_write, fs::perm_options::add);
  std::string errors;
  std::vector<std::string> open = place(&errors);
  ASSERT_GE(open.size(), 2u);
  EXPECT_EQ(open[1], "placement: prepared for this boot");
  EXPECT_EQ(errors,
            "qvrun: " + (cache / (stem + ".qvseg")).string() + " can be written by other users; it is not used\n");
  EXPECT_EQ(mode_of(cache / (stem + ".qvseg")), fs::perms::owner_read | fs::perms::owner_write);

  // A "boot" file whose value was changed is not taken: a new value is
  // drawn, and the previous boot's files go.
  uint8_t identity[32] = {};
  for (int i = 0; i < 2; ++i) identity[i] = static_cast<uint8_t>(std::stoi(stem.substr(2 * i, 2), nullptr, 16));
  runner::PlacementRecord chosen{};
  std::copy(identity, identity + 32, chosen.identity);
  chosen.base = runner::boot_base(65536, identity);
  runner::placement_stem(&chosen);
  write_file(cache / "boot", "65536" + boot.substr(boot.find(' ')));
  std::vector<std::string> redrawn = place();
  ASSERT_GE(redrawn.size(), 2u);
  EXPECT_NE(redrawn[0].substr(32), std::string(chosen.stem).substr(32));
  EXPECT_EQ(redrawn[1], "placement: prepared for this boot");
  EXPECT_EQ(files_in(cache),
            sorted({".qvrun-cache", "boot", "boot.digest", redrawn[0] + ".qvseg", redrawn[0] + ".qvseg.digest"}));

  // A "boot" file of another boot: a new value, and the previous boot's
  // copies, snapshots, notes, digests, stamps and unfinished writes go; other
  // files stay, whatever their endings.
  write_file(cache / "boot", "65536 1\n");
  std::string const old = std::string(32, '0') + "-" + std::string(16, '0');
  std::vector<std::string> const others = {"kept.txt",           "old.qvsnap",
                                           "thesis.sealing",     "report.qvseg",
                                           "release.iso.digest", "cmake_check_build.stamp",
                                           "old.qvsnap.tmp",     ".backup-0011223344556677.tmp"};
  for (std::string const& name : others) write_file(cache / name, "x");
  for (std::string const& name :
       {old + ".qvsnap", old + ".qvsnap.stamp", old + ".sealing", "." + old + ".qvseg.0011223344556677.tmp"})
    write_file(cache / name, "x");
  timespec const long_ago[2] = {{1, 0}, {1, 0}};
  for (std::string const& name :
       {"." + old + ".qvseg.0011223344556677.tmp", std::string(".backup-0011223344556677.tmp")})
    ASSERT_EQ(utimensat(AT_FDCWD, (cache / name).c_str(), long_ago, 0), 0);
  std::vector<std::string> third = place();
  ASSERT_GE(third.size(), 2u);
  EXPECT_NE(third[0], redrawn[0]);
  EXPECT_EQ(third[1], "placement: prepared for this boot");
  std::vector<std::string> expected = others;
  for (char const* name : {".qvrun-cache", "boot", "boot.digest"}) expected.push_back(name);
  expected.push_back(third[0] + ".qvseg");
  expected.push_back(third[0] + ".qvseg.digest");
  EXPECT_EQ(files_in(cache), sorted(expected));
  EXPECT_NE(read_file(cache / "boot"), "65536 1\n");

  // A copy for another identity under the stem's name is not used.
  std::string damaged = read_file(cache / (third[0] + ".qvseg"));
  damaged[40] ^= 1;  // the image digest
  write_file(cache / (third[0] + ".qvseg"), damaged);
  std::vector<std::string> fourth = place();
  ASSERT_GE(fourth.size(), 2u);
  EXPECT_EQ(fourth[1], "placement: prepared for this boot");

  // The economy class keeps the copy in memory: nothing is written.
  for (char const* suffix : {".qvseg", ".qvseg.digest"}) fs::remove(cache / (third[0] + suffix));
  environment.back() = "QRV_RESOURCES=economy";
  std::vector<std::string> economy = place();
  ASSERT_GE(economy.size(), 2u);
  EXPECT_EQ(economy[1], "placement: computed for this start");
  EXPECT_PLACED(economy);
  expected.resize(expected.size() - 2);
  EXPECT_EQ(files_in(cache), sorted(expected));
}

// A folder QVRUN_CACHE names that holds files the runner did not make is
// someone's own: nothing in it is read, removed or written, and the next
// folder is the per-boot folder.
TEST(BootPlacement, a_folder_of_someone_elses_files_is_left_as_it_is) {
  Scratch s;
  fs::path const mine = s.path / "mine";
  fs::create_directories(mine);
  fs::create_directories(s.path / ".cache");
  std::vector<std::string> const names = {
      "release.iso.digest",          "cmake_check_build.stamp", "thesis.sealing", "old.qvsnap", "report.qvseg", "boot",
      ".backup-0011223344556677.tmp"};
  for (std::string const& name : names) write_file(mine / name, "theirs");
  timespec const long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (mine / ".backup-0011223344556677.tmp").c_str(), long_ago, 0), 0);
  std::vector<std::string> const environment = {"QVRUN_CACHE=" + mine.string(), "HOME=" + s.path.string(),
                                                "IMAGE_PATH=" + IMAGES + "/placed.qve", "QRV_RESOURCES=performance"};
  std::string errors;
  std::vector<std::string> placed = lines(child_test::run("PlacementChild.answers", "place", environment, &errors));
  ASSERT_GE(placed.size(), 2u);
  EXPECT_EQ(placed[1], "placement: prepared for this boot");
  EXPECT_EQ(errors, "qvrun: QVRUN_CACHE=" + mine.string() + " holds files this program did not make; it is not used\n");
  EXPECT_EQ(files_in(mine), sorted(names));
  for (std::string const& name : names) EXPECT_EQ(read_file(mine / name), "theirs") << name;
  EXPECT_TRUE(fs::exists(s.path / ".cache/qvrun/placed/boot"));
}

// In the runner's own folder, a "boot" it did not write (no digest of it
// beside it) is not replaced, and nothing of the boot is cleared: that run
// places nothing.
TEST(BootPlacement, a_boot_file_the_runner_did_not_write_is_left_as_it_is) {
  Scratch s;
  fs::path const cache = s.path / "cache";
  std::vector<std::string> const environment = {"QVRUN_CACHE=" + cache.string(), "HOME=" + s.path.string(),
                                                "IMAGE_PATH=" + IMAGES + "/placed.qve", "QRV_RESOURCES=performance"};
  std::vector<std::string> first = lines(child_test::run("PlacementChild.answers", "place", environment));
  ASSERT_GE(first.size(), 2u);
  std::string const stem = first[0];
  fs::remove(cache / "boot.digest");
  write_file(cache / "boot", "theirs");
  std::string errors;
  EXPECT_EQ(child_test::run("PlacementChild.answers", "place", environment, &errors), "no base\n");
  EXPECT_EQ(errors, "qvrun: " + (cache / "boot").string() + " was not written by this program; it is not used\n");
  EXPECT_EQ(read_file(cache / "boot"), "theirs");
  EXPECT_EQ(files_in(cache), sorted({".qvrun-cache", "boot", stem + ".qvseg", stem + ".qvseg.digest"}));
}

TEST(BootPlacement, no_base_of_this_boot) {
  Scratch s;
  std::string const cache = "QVRUN_CACHE=" + (s.path / "cache").string();
  struct Case {
    char const* what;
    std::vector<std::string> environment;
  } const cases[] = {
      {"no placement note", {cache, "IMAGE_PATH=" + IMAGES + "/hello.qve"}},
      {"QVRUN_PLACE=sealed", {cache, "QVRUN_PLACE=sealed", "IMAGE_PATH=" + IMAGES + "/placed.qve"}},
      {"QVRUN_PLACE=0", {cache, "QVRUN_PLACE=0", "IMAGE_PATH=" + IMAGES + "/placed.qve"}},
      {"no cache folder", {"IMAGE_PATH=" + IMAGES + "/placed.qve"}},
  };
  for (Case const& c : cases)
    EXPECT_EQ(child_test::run("PlacementChild.answers", "place", c.environment), "no base\n") << c.what;
}

TEST(Prefetch, the_variable_or_the_resource_class) {
  struct Case {
    std::vector<std::string> environment;
    std::string mode;
  } const cases[] = {
      {{"QVRUN_PREFETCH=0", "QRV_RESOURCES=performance"}, "0"},
      {{"QVRUN_PREFETCH=touch"}, "1"},
      {{"QVRUN_PREFETCH=all", "QRV_RESOURCES=economy"}, "2"},
      // Compared exactly: the class decides.
      {{"QVRUN_PREFETCH=Touch", "QRV_RESOURCES=performance"}, "2"},
      {{"QVRUN_PREFETCH=touched", "QRV_RESOURCES=economy"}, "0"},
      {{"QRV_RESOURCES=performance"}, "2"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(child_test::run("PlacementChild.answers", "prefetch", c.environment), c.mode + "\n") << c.environment[0];
}

}  // namespace
