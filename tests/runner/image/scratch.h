// A scratch folder of a test's own under /tmp, removed with everything in
// it, and whole-file reads and writes of its files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace scratch_test {

inline std::string read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(std::filesystem::path const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Scratch {
  std::filesystem::path path;
  // prefix names the folder after its test, so a left one can be traced.
  explicit Scratch(std::string const& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    path = mkdtemp(name.data());
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  Scratch(Scratch const&) = delete;
  Scratch& operator=(Scratch const&) = delete;
};

}  // namespace scratch_test
