// What probing a compiler driver found out about it.
//
// The record starts with the fields of a build database's toolchain entry, so
// probed facts stand wherever such an entry is wanted, and adds what only a
// probe can tell: installation directories, the Apple flag and the MSVC tool
// and SDK locations. Readers such as the argument translations take it by
// constant reference and never change it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "spec/database.h"

namespace toolchain {

struct MsvcEnvironment {
  std::string tools_directory;
  std::string tools_version;
  std::string sdk_root;
  std::string sdk_version;

  friend bool operator==(const MsvcEnvironment&, const MsvcEnvironment&) = default;
};

struct ToolchainFacts : spec::Toolchain {
  std::string gcc_install_directory;  // directory of GCC's libgcc, not for MinGW
  std::string mingw_root;             // for targets that name "mingw"
  std::string resource_directory;     // Clang's, normalised
  bool apple_clang = false;
  std::optional<MsvcEnvironment> msvc;
  std::string ms_compatibility_version;
  // Messages of failed queries, in order; for the final error only.
  std::vector<std::string> failures;

  friend bool operator==(const ToolchainFacts&, const ToolchainFacts&) = default;
};

} // namespace toolchain
