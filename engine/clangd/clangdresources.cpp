#include "engine/clangd/clangdresources.h"

#include <algorithm>

namespace engine::clangd {

namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

}  // namespace

std::uint64_t engine_workers(std::uint64_t cpus, std::optional<std::uint64_t> memory,
                             std::optional<std::uint64_t> workers, std::string_view resources) {
  if (workers && *workers != 0) return std::min<std::uint64_t>(*workers, 64);
  if (resources == "economy") return 2;
  std::uint64_t n = 0;
  if (resources == "performance") {
    n = std::clamp<std::uint64_t>(cpus, 2, 64);
  } else {
    n = cpus <= 2 ? 2 : cpus <= 9 ? cpus - 1 : 8;
  }
  if (memory && *memory != 0) return std::min(n, std::max(*memory, 6 * GIB - 1) / (2 * GIB));
  return n;
}

std::uint64_t preparation_limit(std::uint64_t workers, bool waiting) {
  std::uint64_t const c = workers < 3 ? 1 : workers - 1;
  return waiting ? c : std::max<std::uint64_t>(c / 2, 1);
}

std::string preamble_storage(std::string_view setting, bool on_windows, std::optional<std::uint64_t> memory) {
  if (setting == "disk" || setting == "memory") return std::string(setting);
  if (on_windows && memory && *memory >= (std::uint64_t{1} << 34)) return "memory";
  return "";
}

std::optional<std::uint64_t> retained_asts(std::optional<std::uint64_t> memory) {
  if (!memory) return std::nullopt;
  std::uint64_t const m = *memory / GIB;
  if (m >= 31) return 12;
  if (m >= 15) return 8;
  return std::nullopt;
}

}  // namespace engine::clangd
