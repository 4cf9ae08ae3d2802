// Splitting command strings into words and expanding response files, as a
// POSIX shell or the Windows command line would.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace project {

enum class CommandSyntax : std::uint8_t { posix = 0, windows = 1 };

// One entry of a compile_commands.json.
struct CompileCommand {
  std::string directory;
  std::string file;  // absolute
  std::string output;
  std::vector<std::string> arguments;  // compiler first

  friend bool operator==(CompileCommand const&, CompileCommand const&) = default;
};

inline constexpr std::size_t RESPONSE_FILE_BYTES = 64u << 20;
inline constexpr std::size_t RESPONSE_FILE_WORDS = 1u << 20;

// Never fails: an unclosed quote lasts to the end of the text.
std::vector<std::string> split_command(std::string_view text, CommandSyntax syntax);
// A response file that was not read, and why ("it lies outside the project
// and its build trees", "it cannot be read (...)").
struct RefusedResponseFile {
  std::string path;  // resolved, links followed, where it could be
  std::string why;
  std::string what = "the response file";  // or "the configuration file", "the configuration folder"

  friend bool operator==(RefusedResponseFile const&, RefusedResponseFile const&) = default;
};

// Every "@file" argument replaced by the words of the file (relative names
// below `directory`), at most eight levels deep. A file that names itself
// several times would grow the list exponentially within those levels, so
// the expansion also stops once it has read RESPONSE_FILE_BYTES of response
// files or produced RESPONSE_FILE_WORDS words.
//
// A compile command is written by whoever wrote the repository: a response
// file is read only when its path, links resolved, lies below one of
// `folders` (the project's root, its build trees and what the user grants)
// and in no place project input never opens (base/reach.h), and it is read
// through a handle on that folder. Every response file not read, whatever
// kept it (where it lies, the depth, the budget, an error), stays as
// written and is appended to `refused` when given: the compiler would read
// it itself. The configuration files and folders of the expanded command
// (--config, --config=, --config-system-dir, --config-user-dir) are judged
// the same way, and a file must be readable.
std::vector<std::string> expand_response_files(std::span<std::string const> arguments, std::string_view directory,
                                               CommandSyntax syntax, std::span<std::string const> folders,
                                               std::vector<RefusedResponseFile>* refused = nullptr);

// Windows rules on a Windows host, POSIX rules elsewhere.
CommandSyntax host_command_syntax();

// The entries of a parsed compilation database, in order; entries without a
// directory, a file or any word are dropped. "compdb-invalid" when the value
// is not an array.
std::expected<std::vector<CompileCommand>, base::Error> parse_compile_commands(nlohmann::json const& json,
                                                                               CommandSyntax syntax);
// Reads and parses the file with the host's syntax: "read-file" when it
// cannot be read, "compdb-invalid" when it is not JSON or not an array.
std::expected<std::vector<CompileCommand>, base::Error> read_compile_commands(std::string_view path);

}  // namespace project
