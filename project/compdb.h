// Splitting command strings into words and expanding response files, as a
// POSIX shell or the Windows command line would.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace project {

enum class CommandSyntax : std::uint8_t { posix = 0, windows = 1 };

// One entry of a compile_commands.json.
struct CompileCommand {
  std::string directory;
  std::string file;  // absolute
  std::string output;
  std::vector<std::string> arguments;  // compiler first

  friend bool operator==(const CompileCommand&, const CompileCommand&) = default;
};

// Never fails: an unclosed quote lasts to the end of the text.
std::vector<std::string> split_command(std::string_view text, CommandSyntax syntax);
// Every "@file" argument replaced by the words of the file (relative names
// below `directory`), at most eight levels deep; an unreadable file leaves
// the argument as it is.
std::vector<std::string> expand_response_files(std::span<const std::string> arguments,
                                               std::string_view directory, CommandSyntax syntax);

// The entries of a compile_commands.json file.
std::expected<std::vector<CompileCommand>, base::Error> read_compile_commands(std::string_view path);

} // namespace project
