// A project copied from a fixture, with a private home, cache and temporary
// folder for every program the commands start, and the built program run on
// it; for the tests of the commands that run through the real program.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/process.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// A project copied from a fixture, with a private home, cache and
// temporary folder for every program the commands start.
class Project {
 public:
  explicit Project(char const* fixture) {
    root_ = dir_.path() / "project";
    fs::copy(fs::path(MARNEL_FIXTURES) / fixture, root_, fs::copy_options::recursive);
    for (char const* sub : {"home", "cache", "tmp"}) fs::create_directories(dir_.path() / sub);
  }

  fs::path const& root() const { return root_; }
  fs::path path(std::string_view name) const { return dir_.path() / name; }

  Ran run(std::string const& program, std::vector<std::string> arguments, fs::path const& directory = {},
          std::vector<os::env::change> environment = {}) const {
    os::process::spawn_options options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.working_directory = directory.empty() ? root_ : directory;
    options.environment = {{"HOME", (dir_.path() / "home").string()},
                           {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                           {"TMPDIR", (dir_.path() / "tmp").string()},
                           {"MARNEL_CACHE_DIR", (dir_.path() / "cache" / "marnel").string()}};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    if (!search_path.empty()) options.environment.emplace_back("PATH", search_path);
    os::process::bounds limits;
    limits.time_limit = std::chrono::milliseconds(600000);
    auto result = os::process::run(options, limits, "");
    if (!result) return {-1, "", result.error().message()};
    return {result->status.abnormal ? -1 : result->status.code, result->output, result->error};
  }

  Ran marnel(std::vector<std::string> arguments, fs::path const& directory = {},
             std::vector<os::env::change> environment = {}) const {
    return run(MARNEL_PROGRAM, std::move(arguments), directory, std::move(environment));
  }

  // A command over a headless workspace, given two minutes for its engines,
  // which a loaded machine may need.
  Ran in_session(std::vector<std::string> arguments) const {
    for (char const* option : {"--timeout", "120"}) arguments.emplace_back(option);
    return marnel(std::move(arguments));
  }

  // The PATH of the programs run; empty: this process's own.
  std::string search_path;

  void write_database(char const* fixture) const {
    Ran made = run((fs::path(MARNEL_FIXTURES) / fixture / "make-compile-commands").string(), {root_.string()});
    ASSERT_EQ(made.code, 0) << made.err;
  }

 private:
  base_test::TempDir dir_;
  fs::path root_;
};

inline bool has_real_toolchain() {
  return os::env::find_executable("clang++-22") && os::env::find_executable("clangd-22") &&
         fs::exists("/usr/lib/llvm-22/lib/libc++.modules.json");
}

inline bool has_clangd_22() {
  return os::env::find_executable("clang++-22").has_value() && os::env::find_executable("clangd-22").has_value();
}

inline std::string clangd_22() { return os::env::find_executable("clangd-22")->string(); }

// The last line of a text that ends with a line break.
inline std::string last_line(std::string const& text) {
  if (text.empty()) return {};
  auto start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

}  // namespace
