// Cases that depend on the environment run in a child of the test program,
// since the runtime reads the environment once: a parent case starts the
// program again on one child case, with exactly the environment given and
// the mode in MARNEL_TEST_CHILD; the child case does nothing unless that
// variable is set, and prints its answers as "answer: " lines. What the
// child writes to standard error is kept for a caller that asks for it.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace child_test {

inline constexpr char const* MODE = "MARNEL_TEST_CHILD";

inline std::string run(std::string const& test, std::string const& mode, std::vector<std::string> environment,
                       std::string* errors = nullptr) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  environment.push_back(std::string(MODE) + "=" + mode);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // A file, not a pipe: it is read once the child has ended.
  int err = errors != nullptr ? memfd_create("child-errors", MFD_CLOEXEC) : -1;
  if (errors != nullptr) EXPECT_GE(err, 0);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << "\n" << text;
  if (errors != nullptr) {
    errors->clear();
    for (off_t at = 0; err >= 0;) {
      ssize_t n = pread(err, buffer, sizeof buffer, at);
      if (n <= 0) break;
      errors->append(buffer, static_cast<size_t>(n));
      at += n;
    }
    if (err >= 0) close(err);
  }
  // Only the lines the case printed, not GoogleTest's own.
  std::string answer;
  for (size_t at = 0; (at = text.find("answer: ", at)) != std::string::npos;) {
    size_t end = text.find('\n', at);
    answer += text.substr(at + 8, end - at - 8) + "\n";
    at = end;
  }
  return answer;
}

inline void answer(std::string const& text) {
  std::printf("answer: %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace child_test
