// The engine's watches over a running clangd, and what they go by: the
// stall watch with its CPU sampler, the spin watch, the sampling of
// clangd's worker threads, which files clangd's status names as being
// worked on, the look at files without diagnostics, and the times anything
// last went forward. The policies themselves are in spinwatch.h,
// stuckwatch.h, sampler.h and watchdogs.h; this part owns their state and timers, so that a new clangd
// starts every watch afresh at once. Every operation takes the time from
// its caller. Session thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/clangd/guard.h"
#include "engine/clangd/sampler.h"
#include "engine/clangd/spinwatch.h"

namespace engine::clangd {

class Watches {
 public:
  // How long after a file was let go of clangd's worker threads stay watched.
  static constexpr std::chrono::seconds LET_GO_WATCH{60};

  Watches(std::chrono::milliseconds stuck_check_after, std::chrono::milliseconds stuck_window)
      : stall_(stuck_check_after, stuck_window) {}

  StallWatch& stall() { return stall_; }
  StallWatch const& stall() const { return stall_; }
  CpuSampler& cpu() { return cpu_; }
  CpuSampler const& cpu() const { return cpu_; }
  SpinWatch& spin_watch() { return spins_; }
  SpinWatch const& spin_watch() const { return spins_; }
  WorkerThreads& worker_threads() { return threads_; }
  WorkerThreads const& worker_threads() const { return threads_; }

  // A clangd starts: every watch begins again.
  void started();
  // It accepts traffic: worker threads are sampled from a clean slate.
  void traffic_opened(GuardTime now);

  // clangd's file status of `path` names work, or none.
  void note_working(std::string const& path, bool working, GuardTime now);
  bool any_working() const { return working_count_ != 0; }
  void let_go(GuardTime now) { let_go_at_ = now; }
  void diagnostics(GuardTime now) { last_diagnostics_at_ = now; }
  void result(GuardTime now) { last_result_at_ = now; }
  // The times anything went forward, with the last background build's.
  std::vector<std::optional<GuardTime>> progress(std::optional<GuardTime> background_build) const;

  // The look at files without diagnostics, at `at` or sooner.
  void arm_files_check(GuardTime at);
  std::optional<GuardTime> files_check_at() const { return files_check_at_; }
  // Whether the look is due at `now`; once due it is disarmed.
  bool take_files_check(GuardTime now);

  // Threads are sampled while clangd has work in view (`work_in_view`), a
  // thread was seen spinning, a file's status names work, or a file was let
  // go of lately: an idle engine keeps no timer.
  bool samples_threads(bool work_in_view) const;
  std::optional<GuardTime> next_thread_sample() const { return next_thread_sample_at_; }
  // Whether a sample is due at `now`; the next one is then set.
  bool take_thread_sample(GuardTime now);
  // A worker thread spinning on a file clangd does not say it builds.
  std::optional<OrphanSpin> orphan(GuardTime now) const;

  // Each watch restarts a given clangd (`generation`) once at most: true the
  // first time it is asked for that clangd.
  bool first_progress_restart(std::int32_t generation);
  bool orphan_restart_asked(std::int32_t generation) const { return orphan_restart_generation_ == generation; }
  void note_orphan_restart(std::int32_t generation) { orphan_restart_generation_ = generation; }

 private:
  StallWatch stall_;
  CpuSampler cpu_;
  SpinWatch spins_;
  WorkerThreads threads_;
  std::optional<GuardTime> next_thread_sample_at_, files_check_at_, traffic_opened_at_, last_diagnostics_at_,
      last_result_at_, let_go_at_;
  std::int32_t progress_restart_generation_ = -1;
  std::int32_t orphan_restart_generation_ = -1;
  std::map<std::string, bool> working_;             // path -> clangd's status names work
  std::size_t working_count_ = 0;                   // of the paths whose status names work
  std::map<std::string, GuardTime> working_since_;  // path -> its last status naming work
};

}  // namespace engine::clangd
