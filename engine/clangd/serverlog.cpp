#include "engine/clangd/serverlog.h"

#include <array>
#include <format>
#include <limits>
#include <utility>

#include "base/log.h"

namespace engine::clangd {

namespace {

constexpr std::array<std::string_view, 12> TELLING_PREFIXES = {
    "Built prerequisite modules for file",
    "Building first preamble for",
    "Rebuilding invalidated preamble",
    "Built preamble of size",
    "Built module ",
    "Rebuilding module ",
    "Prerequisites of ",
    "Preamble of ",
    "Completion in ",
    "Failed to build",
    "Module memos: ",
    "Module inputs: ",
};

bool has_severity(std::string_view line) {
  return line.size() >= 2 && line[1] == '[' && std::string_view("EIVD").find(line[0]) != std::string_view::npos;
}

std::string_view message_of(std::string_view line) {
  std::size_t const at = line.find("] ");
  return at == std::string_view::npos ? line : line.substr(at + 2);
}

std::uint64_t bound(bool verbose, std::uint64_t lines) {
  return verbose ? std::numeric_limits<std::uint64_t>::max() : lines;
}

}  // namespace

bool telling_message(std::string_view message) {
  for (std::string_view prefix : TELLING_PREFIXES)
    if (message.starts_with(prefix)) return true;
  return false;
}

ServerLog::ServerLog(std::string root, bool verbose, base::Clock clock)
    : root_(std::move(root)),
      verbose_(verbose),
      clock_(std::move(clock)),
      plain_(bound(verbose, PLAIN_LINES), WINDOW_MS),
      loud_(bound(verbose, LOUD_LINES), WINDOW_MS) {}

// clangd echoes a build's compile command on the two lines without a
// severity that follow "ASTWorker building file ... with command".
bool ServerLog::command_echo_(std::string_view line, bool whole) {
  if (has_severity(line)) {
    command_lines_left_ = 0;
    std::string_view const message = message_of(line);
    if (parse_ast_build(line) && (message.ends_with("with command") || message.ends_with("with command ")))
      command_lines_left_ = 2;
    return false;
  }
  if (whole || command_lines_left_ == 0) return false;
  --command_lines_left_;
  return true;
}

std::uint64_t ServerLog::pass_on(std::string_view line, bool important) {
  bool const whole = important || parse_module_failure(line).has_value();
  bool const echo = command_echo_(line, whole);
  base::log::Level const level = clangd_log_level(line);
  bool const error = level == base::log::Level::warning;
  auto write = [&](base::log::Level at) {
    if (base::log::enabled(at)) base::log::write(at, std::format("clangd ({}): {}", root_, line));
  };
  if (whole) {
    write(error ? base::log::Level::warning : base::log::Level::info);
    return 0;
  }
  bool const telling = has_severity(line) && telling_message(message_of(line));
  if (echo || (level == base::log::Level::debug && !telling)) {
    write(base::log::Level::debug);
    return 0;
  }
  std::pair<bool, std::uint64_t> admitted;
  {
    std::lock_guard guard(lock_);
    admitted = (telling || error ? loud_ : plain_).admit(clock_.now());
  }
  auto const [passed, left_out] = admitted;
  if (left_out > 0) base::log::info("clangd ({}): {} more lines left out of this log", root_, left_out);
  if (passed) write(error ? base::log::Level::warning : base::log::Level::info);
  return left_out;
}

}  // namespace engine::clangd
