// How many rows of the settings registry have each property, as the
// registry, reference and program tests expect them.
#pragma once

#include <cstddef>

namespace config_test {

inline constexpr std::size_t SETTING_COUNT = 50;
// Rows with a command-line spelling.
inline constexpr int SPELLED_ON_THE_COMMAND_LINE = 34;
// Rows an editor may set.
inline constexpr int CLIENT_SETTABLE = 31;

}  // namespace config_test
