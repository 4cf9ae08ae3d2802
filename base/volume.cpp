#include "base/volume.h"

#include <system_error>

#include "zuvolibs/os/fs.h"

namespace base {

std::uint64_t available_bytes(std::filesystem::space_info const& space) {
  // The C++ library reports a volume with no block left as the largest
  // value, as it does an overflow: read as room, a full volume would look
  // emptier than any.
  return space.available == static_cast<std::uintmax_t>(-1) ? 0 : space.available;
}

std::optional<std::uint64_t> free_bytes(std::string const& folder) {
  std::error_code error;
  auto space = std::filesystem::space(os::fs::from_utf8(folder), error);
  if (error) return std::nullopt;
  return available_bytes(space);
}

}  // namespace base
