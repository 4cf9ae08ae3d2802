// The cache work a workspace prepares on the session thread and hands to a
// thread of the session: a sweep the user asked for, and the removal of
// what a cache reset set aside. Each value holds copies of everything the
// work needs, so the thread never touches the workspace; its result reaches
// the workspace as a swept_cache event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cache.h"

namespace orchestrator::cache {

// The budget from the texts of cache.maxBytes and cache.totalBytes: an
// empty text gives the default, one that does not parse is warned about and
// gives the default too.
Budget budget_from(std::string_view per_workspace, std::string_view total);

}  // namespace orchestrator::cache

namespace orchestrator {

struct SweepStart {
  bool run = false;
  bool dry_run = false;
  // The immediate answer when the sweep was not accepted.
  lsp::json answer = lsp::json::object();
  bool copies = true;
  bool instances = true;
  bool trash = true;
  bool stale_commands = false;
  bool budget = true;
  // Some engine of the workspace has a running process generation.
  bool engine_running = false;
  // Copies last written before this (file clock) may go.
  std::int64_t older_than = 0;
  std::string working_directory;
  std::string workspace_directory;
  std::string workspaces_directory;
  std::string token;
  cache::Budget limits;
  std::int64_t instance_grace = 0;
  cache::WallTime started{};
  // What the engines keep on disk; never null once the sweep runs.
  engine::DiskLayoutPointer disk = engine::nothing_on_disk();
  // Dates the report written at the end.
  base::Clock clock{};
};

// Runs on any thread and reads only `start`: {"origin": "command", "dryRun",
// "bytes", "files", "instances", "failed"} and, unless a dry run, "report".
lsp::json run_prepared_sweep(SweepStart const& start);

// What a reset set aside: folders moved away in one rename each, to be
// measured and removed off the session thread.
struct ResetStart {
  std::vector<std::string> aside;
};

// Removes what the reset set aside: {"origin": "reset", "bytes", "failed"}.
lsp::json run_reset(ResetStart const& start);

// The cache tasks of a workspace (workspace_cache.cpp). At most one cache
// task or prepared sweep runs at a time; requests made meanwhile merge into
// one follow-up that keeps the earliest cut-off asked for. The lock guards
// everything but `running`, which is atomic, and the test hook.
struct CacheTasks {
  std::mutex lock;
  std::atomic<bool> running{false};
  bool follow_up_pending = false;
  bool follow_up_report_only = true;
  std::int64_t follow_up_older_than = std::numeric_limits<std::int64_t>::max();
  // The report of the newest result that was not a dry run (the status's
  // cache part), and the one the editor's cache view answers from.
  lsp::json last_report;
  lsp::json kept_report;
  std::optional<std::chrono::steady_clock::time_point> kept_report_at;
  // The first report was asked for and is awaited.
  bool first_report_asked = false;
  struct Sweep {
    std::int64_t at = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t failed = 0;
  };
  std::optional<Sweep> last_sweep;
  // Starts the task's thread; replaced by tests to fail or to hold it.
  std::function<bool(std::function<void()>)> start_thread;
};

}  // namespace orchestrator
