// A clangd that ended, on its way to being accounted for. The exit waits
// for clangd's last words (the file its crash report names, the kept module
// files it said it read), which its log can still carry after its output
// has closed: it is settled (its record, its suspects and the crash ledger)
// once the output and the log were read to their end and the process was
// reaped, or END_WAIT after the close at the latest. The spacing of
// restarts after exits, the starts that ended before clangd answered, and
// the record of the last exit are kept here too. The engine gathers the
// exit and settles it. Every operation takes the time from its caller.
// Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clangd/backoff.h"
#include "engine/clangd/crashreport.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/guard.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

// What the end of one clangd leaves for its settlement, once its exit
// status and the last lines of its log have arrived.
struct PendingExit {
  std::int32_t generation = 0;
  GuardTime noticed_at{};
  std::set<std::string> candidates;  // files of unanswered requests and of recent edits
  std::vector<std::string> unanswered;
  std::vector<std::string> in_flight;
  std::optional<ExitCondition> condition;
};

class ExitSettlement {
 public:
  // A program clangd started may hold its log open after it has ended, and
  // on a busy machine the end of the log and the status can take a while:
  // the exit is settled with what has arrived this long after the close.
  static constexpr std::chrono::seconds END_WAIT{5};

  // clangd's output closed at `now`; the exit is settled when its end has
  // been read, END_WAIT later at the latest.
  void noticed(PendingExit exit, GuardTime now);
  std::optional<GuardTime> settle_at() const { return settle_at_; }
  bool due(GuardTime now) const { return settle_at_ && *settle_at_ <= now; }
  // The exit of that clangd waits to be settled; the end of its log may
  // still come after a restart was asked for.
  bool awaits(std::int32_t generation) const { return pending_ && pending_->generation == generation; }
  // The exit to settle now, none when none waits.
  std::optional<PendingExit> take();
  // The exit waiting is not settled (clangd stopped for a full volume).
  void drop();
  // The exit waiting is settled when the reaper has stopped its clangd.
  void leave_to_reaper() { settle_at_.reset(); }
  PendingExit const* pending() const { return pending_ ? &*pending_ : nullptr; }

  // A start that ended before clangd answered initialize; the count of them
  // in a row. An answered initialize ends the row.
  std::uint32_t early_exit() { return ++early_exits_; }
  void initialized() { early_exits_ = 0; }
  std::uint32_t early_exits() const { return early_exits_; }

  // What the crash report of a clangd said, by its generation; the four
  // newest are kept, so that a late report still finds its exit.
  void crash_context(std::int32_t generation, CrashContext context);
  // The runner's fault report fills in what clangd's own did not say: a
  // report that names a file keeps its exception and stack.
  void runner_fault(std::int32_t generation, std::string exception, std::vector<std::string> stack);
  CrashContext const* crash_context_of(std::int32_t generation) const;
  // Kept module files the running clangd said it took as they were, each
  // with its stamp then (none when it could not be read), so that a file a
  // peer built again since is told from the one clangd read.
  void kept_read(std::string path, std::optional<os::fs::stamp> stamp) {
    kept_reads_.insert_or_assign(std::move(path), stamp);
  }
  std::map<std::string, std::optional<os::fs::stamp>> const& kept_reads() const { return kept_reads_; }
  void forget_kept_reads() { kept_reads_.clear(); }

  ExitBackoff& backoff() { return backoff_; }
  ExitBackoff const& backoff() const { return backoff_; }
  nlohmann::json const& last_exit() const { return last_exit_; }
  void settled(nlohmann::json record) { last_exit_ = std::move(record); }

 private:
  std::optional<PendingExit> pending_;
  std::optional<GuardTime> settle_at_;
  std::uint32_t early_exits_ = 0;
  std::map<std::int32_t, CrashContext> crash_contexts_;
  std::map<std::string, std::optional<os::fs::stamp>> kept_reads_;
  ExitBackoff backoff_;
  nlohmann::json last_exit_ = nullptr;
};

}  // namespace engine::clangd
