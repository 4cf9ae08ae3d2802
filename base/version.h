// Version constants of the server, of the engine build it ships with and of
// the oldest build tool it works with, and the upstream LLVM version read
// back from an engine version text.
#pragma once

#include <string_view>

#include "base/project_version.h"

namespace base {

inline constexpr std::string_view VERSION = build::PROJECT_VERSION;
// The LLVM version, "-marnel." and the build number of the clangd the
// payload ships.
inline constexpr std::string_view CLANGD_VERSION = build::CLANGD_VERSION;
inline constexpr std::string_view MINIMUM_ZUVO_VERSION = "2026.9.15.1";

// "23.1.0" for "23.1.0-marnel.13"; any text of another shape comes back whole.
std::string_view llvm_base_version(std::string_view version);

// The host platform as release names spell it: "linux-x64", "win32-x64" or
// "darwin-x64".
std::string_view platform_name();

}  // namespace base
