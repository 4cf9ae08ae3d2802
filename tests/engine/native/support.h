// Helpers shared by the native engine's tests: fixtures, a temporary folder,
// whole-file reads and finding a compiler on PATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/text.h"

namespace native_test {

inline std::string fixture(std::string_view relative) {
  return std::string(MARNEL_FIXTURES) + "/" + std::string(relative);
}

inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Empty when the program is not on PATH.
inline std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (std::string_view dir : base::split(path, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

class TempDir {
public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("marnel-native-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path_.generic_string(); }

private:
  std::filesystem::path path_;
};

} // namespace native_test
