// A private temporary folder and small file helpers for the toolchain and
// project tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace toolchain_test {

class TempDir {
public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("marnel-project-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path_.generic_string(); }
  // Writes a file below the folder, making its parents; returns its path.
  std::string write(const std::string& relative, const std::string& text = "x") const {
    auto path = path_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.generic_string();
  }
  std::string mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path_ / relative);
    return (path_ / relative).generic_string();
  }

private:
  std::filesystem::path path_;
};

} // namespace toolchain_test
