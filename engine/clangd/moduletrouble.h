// Module trouble that clangd tells of only in its log, beside builds that
// fail: module builds that did not get their lock and are asked again, scans
// of a file's module declarations that failed (gathered over several lines),
// and module files clangd rebuilt, with their reasons. Pure pieces; the
// engine keeps the state and says what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/clangd/guard.h"
#include "engine/engine.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

// A module build that could not open its lock is asked for again this many
// times, this far apart, before it counts as a failure.
inline constexpr std::int32_t LOCK_RETRIES = 3;
inline constexpr std::chrono::milliseconds LOCK_RETRY_DELAY{500};

struct LockRetry {
  std::int32_t count = 0;             // times clangd was asked again
  std::optional<GuardTime> retry_at;  // when to ask again; empty when nothing is pending
};

using LockRetries = std::map<std::string, LockRetry>;  // by path key of the importing file

// A lock failure of the importer: arms its retry (a pending one keeps its
// time) and gives the count asked so far, or nothing once the retries are
// spent and the failure is to be taken like any other.
std::optional<std::int32_t> arm_lock_retry(LockRetries& retries, std::string const& key, GuardTime now);

// The retries due at `now`, in key order: each loses its time and counts one
// more ask; the result holds the keys with their new counts.
std::vector<std::pair<std::string, std::int32_t>> take_due_lock_retries(LockRetries& retries, GuardTime now);

// The earliest pending retry.
std::optional<GuardTime> next_lock_retry(LockRetries const& retries);

// A scan of a file for its module declarations and imports that failed.
struct ScanFailure {
  std::string file;
  std::string reason;
  bool driver = false;  // the compiler driver itself failed; the error names no file
  bool operator==(ScanFailure const&) const = default;
};

// Reads clangd's log lines one by one for scan failures. clangd writes the
// failure on one line and the compiler's error on the lines after it, so a
// failure is complete only with the next line that has a severity prefix.
// One reader per clangd start: nothing carries over from one to the next.
class ScanFailureReader {
 public:
  struct Read {
    std::optional<ScanFailure> failure;  // complete with this line
    bool important = false;              // the line belongs to a scan failure
  };
  Read read(std::string_view line);

 private:
  std::optional<ScanFailure> pending_;
  bool reason_from_error_ = false;
};

// "Rebuilding module <m>: <reason>".
struct ModuleRebuild {
  std::string module;
  std::string reason;
  bool operator==(ModuleRebuild const&) const = default;
};
std::optional<ModuleRebuild> parse_module_rebuild(std::string_view line);

// A kept module file clangd takes as it is, without building it again:
// "Reusing persistent module <m> from <file>" or "Module file <file> is up to
// date via the validation cache". Its path, as clangd wrote it.
std::optional<std::string> parse_kept_module_read(std::string_view line);

// "no-bmi", "command", "input", "invalid" or "other".
std::string_view rebuild_kind(std::string_view reason);

// Rebuilds by kind, and the last 30 of them, oldest first.
class RebuildTally {
 public:
  static constexpr std::size_t RECENT = 30;
  void add(std::string module, std::string reason);
  std::map<std::string, std::uint64_t> const& counts() const { return counts_; }
  std::deque<std::pair<std::string, std::string>> const& recent() const { return recent_; }
  // The report's "rebuilds": the counts by reason and the recent ones.
  json report() const;

 private:
  std::map<std::string, std::uint64_t> counts_;
  std::deque<std::pair<std::string, std::string>> recent_;
};

// What the engine keeps of scan failures: a summary for the report and the
// failures that matter, by path key of the file, with its stamp then.
struct ScanRecords {
  std::uint64_t count = 0;
  std::vector<std::string> files;  // the first five distinct files
  std::string first_file;
  std::string first_reason;  // empty while no failure has been taken
  std::map<std::string, std::pair<std::string, std::optional<os::fs::stamp>>> taken;
};

// Whether a scan failure matters: the standard library's unit, a missing
// file, a driver that refused the command, or a file outside the workspace
// that the engine database lists. Other failures of workspace files are the
// user's syntax errors, which clangd's own diagnostics show.
bool scan_failure_taken(ScanFailure const& failure, std::string_view std_module, bool outside_workspace,
                        bool in_database);

// The Issue shown for the first failure taken.
Issue scan_failure_issue(ScanFailure const& failure, std::string_view std_module);

}  // namespace engine::clangd
