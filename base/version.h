// Version constants of the server and of the engine build it expects.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view VERSION = "0.25.0";
inline constexpr std::string_view CLANGD_VERSION = "23.1.0-marnel.13";

} // namespace base
