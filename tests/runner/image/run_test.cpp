// The test images run by the Linux test loader: arguments, exit statuses,
// needed images, and every refusal of the damaged-image table with its
// exact text and status 127.
#include "tests/runner/image/damaged.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string const IMAGES = MARNEL_TEST_IMAGES;

std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(std::string const& path, std::string const& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The variables that choose the runner's caches and placement: a run sees
// only those the test gives, and a home of its own.
bool cache_variable(std::string_view entry) {
  for (std::string_view name : {"QVRUN_PATH=", "QVRUN_CACHE=", "QVRUN_PLACE=", "QVRUN_PREFETCH=", "HOME=",
                                "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="})
    if (entry.substr(0, name.size()) == name) return true;
  return false;
}

// Runs qvload with the arguments; standard error goes to a file so that
// neither pipe can fill while the other is read.
Outcome run(std::vector<std::string> arguments, std::string const& directory = {},
            std::vector<std::string> extra_environment = {}) {
  arguments.insert(arguments.begin(), MARNEL_QVLOAD);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  std::string err_path = std::filesystem::temp_directory_path() / ("qvload-err-" + std::to_string(getpid()));
  int err = open(err_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::string home_pattern = std::filesystem::temp_directory_path() / "qvload-home-XXXXXX";
  std::string home = "HOME=" + std::string(mkdtemp(home_pattern.data()));
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!cache_variable(*e)) env.push_back(*e);
  env.push_back(home.data());
  for (auto& e : extra_environment) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err);
  Outcome r;
  r.out = drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  r.err = read_file(err_path);
  std::filesystem::remove(err_path);
  std::filesystem::remove_all(home.substr(5));
  return r;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "qvload-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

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
    for (auto const& entry : std::filesystem::directory_iterator(cache.path()))
      names.push_back(entry.path().extension() == ".qvseg" ? "<stem>.qvseg" : entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (char const* argument : {"first", "second"}) {
    Outcome r = run({IMAGES + "/placed.qve", argument}, {}, environment);
    EXPECT_EQ(r.out, std::string("hello\n") + argument + "\nbye\n") << r.err;
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(files(), (std::vector<std::string>{"<stem>.qvseg", "boot"}));
  }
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
