// Whether a workspace's cache folder can hold what the server keeps there,
// and the private folder a session uses instead when it cannot.
//
// A folder that cannot be written (a read-only cache, a full file system, a
// file where a folder must be) would otherwise fail every write on its own,
// one by one and in silence: clangd without its compile database answers
// nothing. The workspace checks its folder once, says why it cannot use it,
// and keeps the session's files in a fresh private folder under the system's
// temporary folder, removed when the workspace ends.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orchestrator {

// Less free room than this cannot hold a compile database and the module
// files clangd builds: the folder counts as full.
inline constexpr std::uint64_t CACHE_FOLDER_MIN_FREE = std::uint64_t{16} << 20;

// Makes the folder when missing and writes, then removes, a small file in
// it; "cache-folder-unusable" with the failing step's error otherwise.
std::expected<void, base::Error> check_cache_folder(std::string_view directory,
                                                    std::uint64_t min_free = CACHE_FOLDER_MIN_FREE);

// The system's own words for why nothing can be written in the folder (a
// read-only file system, a file in the way), from a probe through the
// standard library, whose errors the runtime does not fold into "permission
// denied"; `fallback` when the probe succeeds.
std::string write_failure_words(std::string_view directory, std::string fallback);

// A new folder open to this user alone under the system's temporary folder,
// named after the workspace key; never one that existed before.
std::expected<std::string, base::Error> make_session_folder(std::string_view key);

}  // namespace orchestrator
