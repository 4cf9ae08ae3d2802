// Environment, arguments and program lookup (being filled in).
#include "zuvolibs/os/env.h"

namespace os::env {

std::optional<std::string> get(std::string_view) { return std::nullopt; }
std::vector<std::string> variables() { return {}; }
std::vector<change> assignments(std::span<const std::string>) { return {}; }
std::vector<std::string> arguments() { return {}; }
std::optional<std::filesystem::path> image() { return std::nullopt; }
std::optional<std::filesystem::path> loader() { return std::nullopt; }
std::vector<std::string> self_command() { return {}; }
char list_separator() { return ':'; }
std::vector<std::filesystem::path> split_list(std::string_view) { return {}; }
std::string join_list(std::span<const std::filesystem::path>) { return {}; }
std::optional<std::filesystem::path> find_executable(std::string_view, std::string_view) {
  return std::nullopt;
}
std::optional<std::filesystem::path> find_executable(std::string_view) { return std::nullopt; }

} // namespace os::env
