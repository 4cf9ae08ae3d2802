#include "spec/database.h"

#include <array>

namespace spec {

std::string_view to_string(Role role) {
  static constexpr std::array<std::string_view, 7> NAMES = {
      "module-interface", "module-partition-interface", "module-partition-implementation",
      "module-implementation", "non-module", "unknown", "header-unit"};
  auto i = static_cast<std::size_t>(role);
  return i < NAMES.size() ? NAMES[i] : "unknown";
}

} // namespace spec
