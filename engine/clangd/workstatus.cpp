#include "engine/clangd/workstatus.h"

#include <algorithm>

namespace engine::clangd {

std::string worker_file(std::string_view thread_name) {
  if (std::size_t const colon = thread_name.rfind(':'); colon != std::string_view::npos) {
    std::string_view const prefix = thread_name.substr(0, colon);
    if (std::string_view("ASTWorker").ends_with(prefix) || std::string_view("PreambleWorker").ends_with(prefix))
      return std::string(thread_name.substr(colon + 1));
    return "";
  }
  static constexpr std::string_view SOURCES[] = {".cpp", ".cppm", ".cc",   ".cxx", ".c++", ".ixx",
                                                 ".mpp", ".ccm",  ".cxxm", ".c",   ".h",   ".hpp"};
  if (thread_name.size() >= 15 &&
      std::ranges::any_of(SOURCES, [&](std::string_view suffix) { return thread_name.ends_with(suffix); }))
    return std::string(thread_name);
  return "";
}

bool engine_working(std::string_view status_text) {
  std::size_t start = 0;
  while (start <= status_text.size()) {
    std::size_t end = status_text.find(',', start);
    if (end == std::string_view::npos) end = status_text.size();
    std::string_view part = status_text.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty() && part != "idle" && !part.ends_with("queued") && !part.ends_with("(queued)")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace engine::clangd
