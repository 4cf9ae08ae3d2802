#include "engine/clangd/confinement.h"

namespace engine::clangd {

Confinement confinement(std::string_view setting, bool native, bool system_confines) {
  if (setting == "off") return {};
  if (setting == "on") return {true, false};
  // An image engine stays held by its runner alone unless asked for more.
  if (!native) return {};
  return system_confines ? Confinement{true, false} : Confinement{false, true};
}

}  // namespace engine::clangd
