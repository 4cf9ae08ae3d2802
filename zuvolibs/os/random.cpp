// Random hexadecimal texts (being filled in).
#include "zuvolibs/os/random.h"

namespace os::random {

std::expected<std::string, os::error> hex(std::uint64_t n) {
  return std::string(2 * n, '0');
}

} // namespace os::random
