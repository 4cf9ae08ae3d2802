// The provider registry. Providers join it as they are built; until then a
// root is described by the loader's own inference.
#include "project/providers.h"

#include <array>

namespace project {

std::span<const BuildSystemProvider* const> registered_providers() {
  static const std::array<const BuildSystemProvider*, 0> provider_pointers{};
  return provider_pointers;
}

} // namespace project
