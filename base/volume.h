// The free room of a folder's volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace base {

// Free bytes on the volume of a folder; none when the system cannot tell.
std::optional<std::uint64_t> free_bytes(std::string const& folder);
// The bytes a volume's figures leave free; 0 for a volume with none left.
std::uint64_t available_bytes(std::filesystem::space_info const& space);

}  // namespace base
