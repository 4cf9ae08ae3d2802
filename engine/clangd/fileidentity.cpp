#include "engine/clangd/fileidentity.h"

namespace engine::clangd {

namespace {

// clangd begins the sentence with it: "Module cache <root>: owned, ...".
bool cache_line(std::string_view line) {
  return line.find("module cache") != std::string_view::npos || line.find("Module cache") != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> parse_file_identity(std::string_view line) {
  if (line.find("an open file is not the node its name refers to") != std::string_view::npos) return "split";
  if (cache_line(line) && line.find("owned, ") != std::string_view::npos) return "consistent";
  return std::nullopt;
}

std::optional<bool> parse_owned_cache_probe(std::string_view line) {
  if (!cache_line(line)) return std::nullopt;
  if (line.find("the owned cache is not used here") != std::string_view::npos) return false;
  if (line.find("owned, ") != std::string_view::npos) return true;
  return std::nullopt;
}

}  // namespace engine::clangd
