// Reading clangd's own outputs.
#include "engine/clangd/process.h"

#include "base/text.h"

namespace engine::clangd {

std::string parse_clangd_version(std::string_view text) {
  constexpr std::string_view PHRASE = "clangd version ";
  for (std::string_view line : base::split_lines(text)) {
    std::size_t at = line.find(PHRASE);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + PHRASE.size());
    return std::string(rest.substr(0, rest.find_first_of(" \t\r")));
  }
  return {};
}

} // namespace engine::clangd
