// What a change review asks of git: the repository that holds a directory,
// the files changed against a revision (renames found, untracked files that
// are not ignored included), and a file's text at a revision.
//
// Each call runs git once or twice as a child process, bounded to 60
// seconds, on the caller's thread. Revisions reach git after
// --end-of-options, so a revision that starts with "-" is never read as an
// option. Errors carry git's own message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace project::git {

enum class ChangeKind : std::int32_t { added = 0, modified = 1, removed = 2, renamed = 3, untracked = 4 };

std::string_view to_string(ChangeKind kind);

struct Change {
  ChangeKind kind = ChangeKind::modified;
  std::string path;           // absolute, normalised
  std::string previous_path;  // a rename's or copy's old path; empty otherwise

  friend bool operator==(const Change&, const Change&) = default;
};

inline constexpr std::chrono::seconds GIT_TIME_LIMIT{60};

// The top-level directory of the repository that holds the directory.
// Errors: "not-a-repository", "git-not-found", "git-timeout".
std::expected<std::string, base::Error> repository_root(std::string_view directory);
// Tracked changes against the revision and untracked files, those inside
// the directory only, ordered by path. Adds the error "git-failed".
std::expected<std::vector<Change>, base::Error> changes_since(std::string_view directory, std::string_view base);
// The file's text at the revision; no text when git cannot show it there
// (the path does not exist at that revision). Adds "outside-repository".
std::expected<std::optional<std::string>, base::Error> show(std::string_view root, std::string_view revision,
                                                            std::string_view path);

}  // namespace project::git
