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
  for (char c : base::file_name(root)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.';
    name.push_back(plain ? c : '_');
  }
  if (name.empty() || name == "." || name == "..") name = "root";
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : base::path_key(root, base::host_folds_case())) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return std::format("{}-{:016x}", name, hash);
}

}  // namespace project
