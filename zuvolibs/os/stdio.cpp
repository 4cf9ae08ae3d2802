// The standard streams (being filled in).
#include "zuvolibs/os/stdio.h"

namespace os::stdio {

std::expected<std::string, os::error> read_input(std::uint64_t) { return std::string(); }
std::expected<void, os::error> write_output(std::string_view) { return {}; }
std::expected<void, os::error> write_error(std::string_view) { return {}; }

} // namespace os::stdio
