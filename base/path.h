// Paths of the host: its spelling rules, and the few helpers that list,
// resolve and stamp files through the OS library.
//
// The lexical rules themselves (normalize_path, join_path, is_within and the
// rest) live in the dependency-free core that the OS library shares, and
// come with this header. The functions declared here ask the host: they
// answer normalised text in the host's spelling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/path.h"
#include "zuvolibs/os/fs.h"

namespace base {

// The lexical rules keep their base:: names.
using namespace core;

// The style of the host the process runs on.
PathStyle host_path_style();
// True on hosts whose file names ignore case (macOS, Windows).
bool host_folds_case();

// The path below base, "." for base itself; case folds on case-blind hosts.
std::optional<std::string> relative_path(std::string_view path, std::string_view base, PathStyle style);

// A file-system path as normalised text in the host's style.
std::string spelled(std::filesystem::path const& path);
// Every entry of the directory, joined to it and sorted; empty when unreadable.
std::vector<std::string> children(std::string_view directory);
// Regular files below root with one of the extensions (any when empty),
// skipping hidden directories, the named ones and linked directories.
std::vector<std::string> files_under(std::string_view root, std::span<std::string_view const> extensions,
                                     std::span<std::string_view const> skipped);
// Empty when the current directory cannot be read.
std::string current_directory();
// Empty for an empty argument.
std::string canonical_path(std::string_view path);
std::optional<os::fs::stamp> file_stamp(std::string_view path);
// Whether the path names a regular file, or a directory (links followed);
// false when that cannot be asked.
bool is_file(std::string_view path);
bool is_directory(std::string_view path);
// Now on the clock that file stamps use, in nanoseconds; 0 when unavailable.
std::int64_t file_time_now();

}  // namespace base
