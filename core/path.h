// Lexical path arithmetic in POSIX and Windows spelling.
//
// Every path in the server is UTF-8 text in one normalised form: forward
// slashes, no "." or ".." segments, no doubled or trailing separators, the
// root kept whole, a drive letter in upper case. normalize_path makes that
// form for the base library and the OS library alike. The functions here
// never consult the host or the file system: the spelling rules come in as
// a PathStyle, and comparisons and keys take a bool that folds ASCII case,
// which callers set exactly on hosts whose file systems ignore case.
//
// This file belongs to the dependency-free core beneath both libraries;
// includers above the OS library reach it as "base/path.h", by its base:: names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

enum class PathStyle : std::uint8_t { posix = 0, windows = 1 };

bool is_absolute_path(std::string_view path, PathStyle style);
// Purely lexical; never empty ("." for nothing at all).
std::string normalize_path(std::string_view path, PathStyle style);
// An absolute right-hand side is taken alone.
std::string join_path(std::string_view base, std::string_view path, PathStyle style);
// A root is its own parent; a path without a slash has parent ".".
std::string parent_path(std::string_view path, PathStyle style);
// After the last slash or backslash, whatever the style.
std::string_view file_name(std::string_view path);
// Dot included; empty for names without one or starting with their only dot.
std::string_view extension(std::string_view path);
// Both arguments are expected normalised; a path is within itself.
bool is_within(std::string_view path, std::string_view directory, bool fold);
std::string path_key(std::string_view path, bool fold);
bool same_path(std::string_view a, std::string_view b, bool fold);
// Length of the root prefix of a text whose separators are already "/":
// "/", and with the Windows rules also "D:/", "D:" and "//srv/share/".
std::size_t root_length(std::string_view s, bool windows);

}  // namespace core
