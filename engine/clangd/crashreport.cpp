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

}  // namespace engine::clangd
