// What every ended request leaves behind: counts by outcome and by who
// answered, per-method records (latency rings, the engine's share of the
// time, errors), a bounded per-file table, the time to the first completion
// the core engine gave, and whether the request was slow enough for the
// journal.
//
// A part of the workspace that owns these records; used on the session
// thread only. The status report and the health line read them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "lsp/jsonrpc.h"
#include "lsp/methods.h"

namespace orchestrator {

// One request as it ended: what was asked, of which file, who answered, and
// when it started, was written to an engine and was answered by one.
struct EndedRequest {
  using Time = std::chrono::steady_clock::time_point;
  std::string_view method;
  std::string_view path;
  std::string_view answered_by;
  Time started;
  std::optional<Time> asked_at;
  std::optional<Time> answered_at;
  // The method's row; read from the name when not given.
  lsp::MethodTraits const* traits = nullptr;
};

class RequestRecords {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::size_t METHOD_RING = 256;
  static constexpr std::size_t FILE_RING = 64;
  static constexpr std::size_t MOST_FILES = 500;

  struct MethodStats {
    std::uint64_t count = 0;
    std::uint64_t empty = 0;
    std::uint64_t errors = 0;
    std::uint64_t cancelled = 0;
    double max_ms = 0;
    std::deque<double> latencies;
    std::deque<std::pair<double, double>> engine_split;
    std::map<std::string, std::uint64_t, std::less<>> answered_by;
    std::string last_at;
  };
  struct FileStats {
    std::uint64_t count = 0;
    std::uint64_t completions_without_core = 0;
    double max_ms = 0;
    std::map<std::string, std::deque<double>, std::less<>> methods;
  };

  // began: when the workspace began, for the time to the first completion;
  // the clock's wall time dates each method's last request.
  explicit RequestRecords(Time began, base::Clock clock = {}) : began_(began), clock_(std::move(clock)) {}

  // Records one ended request with its outcome ("result", "empty", "error",
  // "cancelled"); core_engine names the core engine ("" without one). Gives
  // the journal's "slow-request" detail when the request took 2 s or more
  // (a completion) or 5 s or more (anything else), else null.
  lsp::json note(EndedRequest const& request, std::string_view outcome, Time now, std::string_view core_engine);

  std::map<std::string, MethodStats, std::less<>> const& methods() const { return methods_; }
  std::map<std::string, FileStats, std::less<>> const& files() const { return files_; }
  // Replies by outcome, and by who answered ("clangd", "marnel", "merged", ...).
  std::map<std::string, std::uint64_t, std::less<>> const& outcomes() const { return outcomes_; }
  std::map<std::string, std::uint64_t, std::less<>> const& answered_by() const { return answered_by_; }
  std::optional<double> first_completion_seconds() const { return first_completion_seconds_; }
  // Every request recorded so far.
  std::uint64_t total() const;
  // The health line's part: completion, hover and definition, each with its
  // count, p50 and p95 of the latency ring and the core engine's share
  // ("completion 3 p50 40 ms p95 90 ms, 100% by the core engine"), joined
  // by a middle dot; "" when none of them was timed.
  std::string timed_summary(std::string_view core_engine) const;

 private:
  Time began_;
  base::Clock clock_;
  std::map<std::string, MethodStats, std::less<>> methods_;
  std::map<std::string, FileStats, std::less<>> files_;
  std::map<std::string, std::uint64_t, std::less<>> outcomes_;
  std::map<std::string, std::uint64_t, std::less<>> answered_by_;
  std::optional<double> first_completion_seconds_;
};

}  // namespace orchestrator
