#include "project/sources.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <format>

#include "base/path.h"
#include "base/text.h"

namespace project {

bool is_cxx_source_name(std::string_view path) {
  static constexpr std::array<std::string_view, 12> EXTENSIONS = {
      ".cpp", ".cc", ".cxx", ".c++", ".cppm", ".ccm", ".cxxm", ".c++m", ".ixx", ".mpp", ".mxx", ".cp",
  };
  std::string extension = base::to_lower_ascii(base::extension(path));
  return std::ranges::contains(EXTENSIONS, std::string_view(extension));
}

std::string workspace_key(std::string_view root) {
  std::string name;
  for (char c : base::file_name(base::normalize_path(root, base::host_path_style()))) {
    name.push_back(base::is_identifier_char(c) || c == '-' || c == '.' ? c : '_');
  }
  if (name.empty()) name = "root";
  // Not the usual FNV offset basis: keys must match the ones existing
  // cache folders were made with.
  std::uint64_t hash = 0x14650fb0739d0383ULL;
  std::string normal = base::normalize_path(root, base::host_path_style());
  for (unsigned char c : base::path_key(normal, base::host_folds_case())) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return std::format("{}-{:016x}", name, hash);
}

}  // namespace project
