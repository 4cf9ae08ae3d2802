#include "engine/clangd/crashreport.h"

#include <charconv>

#include "base/text.h"

namespace engine::clangd {

std::optional<std::string> SignalReport::read(std::string_view line) {
  std::string_view const t = base::trim(line);
  if (t.starts_with("Signalled during AST worker action: ") || t.starts_with("Signalled while building preamble")) {
    in_report_ = true;
    named_ = false;
    return std::nullopt;
  }
  if (in_report_ && line.starts_with("  ")) {
    if (!named_ && t.starts_with("Filename: ")) {
      named_ = true;
      std::string file(base::trim(t.substr(10)));
      if (!file.empty()) return file;
    }
    return std::nullopt;
  }
  in_report_ = false;
  return std::nullopt;
}

std::optional<AstBuild> parse_ast_build(std::string_view line) {
  constexpr std::string_view LEAD = "ASTWorker building file ";
  std::size_t const at = line.find(LEAD);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view const m = line.substr(at);
  std::size_t const mark = m.rfind(" version ");
  if (mark == std::string_view::npos || mark < LEAD.size()) return std::nullopt;
  std::string_view number = m.substr(mark + 9);
  number = number.substr(0, number.find(' '));
  AstBuild build;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), build.version);
  if (error != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  build.file = std::string(m.substr(LEAD.size(), mark - LEAD.size()));
  if (build.file.empty()) return std::nullopt;
  return build;
}

}  // namespace engine::clangd
