// The last few C++ sources the editor worked on, kept across runs in the
// workspace's cache folder so that the core engine can open them before the
// editor asks for anything.
//
// A part of the workspace that owns its list; used on the session thread
// only. Writes are throttled: at most one every SAVE_INTERVAL unless forced
// (at shut-down), and a failed write is logged once until one succeeds.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace orchestrator {

class RecentFiles {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::size_t LIMIT = 5;
  static constexpr auto SAVE_INTERVAL = std::chrono::seconds(15);

  // root: only C++ sources within it are kept; fold: paths compare without
  // case.
  RecentFiles(std::string root, bool fold);

  // The editor worked on path: it moves to the front.
  void note(std::string const& path);
  void forget(std::string const& path);
  // Writes the list to `folder` when it changed and the interval passed (or
  // when forced).
  void save(std::string const& folder, bool force, Time now);
  // Reads the list `folder` holds, keeping the existing files within the
  // root, and takes it as the current list.
  std::vector<std::string> read(std::string const& folder);

  // The list, most recent first; changed since the last successful write.
  std::vector<std::string> list() const { return {files_.begin(), files_.end()}; }
  bool dirty() const { return dirty_; }
  // When the next throttled write is due; none when nothing changed.
  std::optional<Time> save_due(Time now) const;

 private:
  std::string root_;
  bool fold_ = false;
  std::deque<std::string> files_;
  bool dirty_ = false;
  std::optional<Time> saved_at_;
  bool failure_logged_ = false;
};

}  // namespace orchestrator
