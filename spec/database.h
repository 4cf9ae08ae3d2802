// The module roles of units in the build database.
#pragma once

#include <cstdint>
#include <string_view>

namespace spec {

enum class Role : std::int32_t {
  module_interface = 0,
  module_partition_interface = 1,
  module_partition_implementation = 2,
  module_implementation = 3,
  non_module = 4,
  unknown = 5,
  header_unit = 6,
};

// "module-interface" and so on; "unknown" past header-unit.
std::string_view to_string(Role role);

} // namespace spec
