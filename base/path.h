// Path arithmetic in POSIX and Windows spelling.
//
// Every path in the server is UTF-8 text in one normalised form: forward
// slashes, no "." or ".." segments, no doubled or trailing separators, the
// root kept whole. The lexical functions take the spelling rules as a
// PathStyle and never consult the host; comparisons and keys take a bool that
// folds ASCII case, which callers set exactly on hosts whose file systems
// ignore case. The functions at the end touch the file system through the OS
// library and answer in the host's spelling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuvolibs/os/fs.h"

namespace base {

enum class PathStyle : std::uint8_t { posix = 0, windows = 1 };

// The style of the host the process runs on.
PathStyle host_path_style();
// True on hosts whose file names ignore case (macOS, Windows).
bool host_folds_case();

bool is_absolute_path(std::string_view path, PathStyle style);
// Purely lexical; never empty ("." for nothing at all).
std::string normalize_path(std::string_view path, PathStyle style);

// The lexical core of every normalisation: keeps the first `root` bytes of a
// "/"-separated text as they are and drops empty and "." components and the
// ".." that follow a name (a ".." above a relative start stays); "." when
// nothing is left.
std::string collapse_dot_components(std::string_view text, std::size_t root);
// An absolute right-hand side is taken alone.
std::string join_path(std::string_view base, std::string_view path, PathStyle style);
// A root is its own parent; a path without a slash has parent ".".
std::string parent_path(std::string_view path, PathStyle style);
// After the last slash or backslash, whatever the style.
std::string_view file_name(std::string_view path);
// Dot included; empty for names without one or starting with their only dot.
std::string_view extension(std::string_view path);
// The path below base, "." for base itself; case folds on case-blind hosts.
std::optional<std::string> relative_path(std::string_view path, std::string_view base,
                                         PathStyle style);
// Both arguments are expected normalised; a path is within itself.
bool is_within(std::string_view path, std::string_view directory, bool fold);
std::string path_key(std::string_view path, bool fold);
bool same_path(std::string_view a, std::string_view b, bool fold);

// A file-system path as normalised text in the host's style.
std::string spelled(const std::filesystem::path& path);
// Every entry of the directory, joined to it and sorted; empty when unreadable.
std::vector<std::string> children(std::string_view directory);
// Regular files below root with one of the extensions (any when empty),
// skipping hidden directories, the named ones and linked directories.
std::vector<std::string> files_under(std::string_view root,
                                     std::span<const std::string_view> extensions,
                                     std::span<const std::string_view> skipped);
// Empty when the current directory cannot be read.
std::string current_directory();
// Empty for an empty argument.
std::string canonical_path(std::string_view path);
std::optional<os::fs::stamp> file_stamp(std::string_view path);
// Now on the clock that file stamps use, in nanoseconds; 0 when unavailable.
std::int64_t file_time_now();

} // namespace base
