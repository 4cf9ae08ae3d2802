// Running the Linux test loader on the test images from a test: its
// status and both outputs, in a folder and with extra variables.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qvload_run {

inline std::string const IMAGES = MARNEL_TEST_IMAGES;

inline std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(std::string const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The variables that choose the runner's caches and placement: a run sees
// only those the test gives, and no home, so that nothing is kept in the
// user's cache.
inline bool cache_variable(std::string_view entry) {
  for (std::string_view name : {"QVRUN_PATH=", "QVRUN_CACHE=", "QVRUN_PLACE=", "QVRUN_PREFETCH=", "HOME=",
                                "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="})
    if (entry.substr(0, name.size()) == name) return true;
  return false;
}

// Runs the program with the arguments (the first is the program);
// standard error goes to a file so that neither pipe can fill while the
// other is read.
inline Outcome run_program(std::vector<std::string> arguments, std::string const& directory = {},
                           std::vector<std::string> extra_environment = {}) {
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
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!cache_variable(*e)) env.push_back(*e);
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
  return r;
}

// Runs qvload with the arguments.
inline Outcome run(std::vector<std::string> arguments, std::string const& directory = {},
                   std::vector<std::string> extra_environment = {}) {
  arguments.insert(arguments.begin(), MARNEL_QVLOAD);
  return run_program(std::move(arguments), directory, std::move(extra_environment));
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "qvload-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  // A maker a run started in the background may still write here; what
  // it leaves after the last attempt stays in the temporary folder.
  ~TempFolder() {
    std::error_code ignored;
    for (int attempt = 0; attempt < 5 && std::filesystem::exists(path_, ignored); ++attempt)
      std::filesystem::remove_all(path_, ignored);
  }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qvload_run
