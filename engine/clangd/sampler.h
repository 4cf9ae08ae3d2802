// Samples of the clangd process, and what the engine makes of them.
//
// CpuSampler reads clangd's CPU time on a thread of its own and reports the
// reading as an engine event; StallWatch decides when to read and judges
// the readings, telling a clangd that is stuck (answers nothing and uses no
// CPU) from one that is busy; WorkerThreads follows clangd's worker threads
// and finds one that keeps a core busy on a file clangd says it is not
// building. None of them reads a clock: the engine passes its steady time.
// Session thread only, apart from the reading thread itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/clangd/engineevents.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/process.h"
#include "engine/clangd/stuckwatch.h"
#include "zuvolibs/os/process.h"

namespace engine::clangd {

// One reading at a time: read() joins the previous thread before it starts
// the next, and the destructor joins the last.
class CpuSampler {
 public:
  using Sink = event::Sink;

  CpuSampler() = default;
  CpuSampler(CpuSampler const&) = delete;
  CpuSampler& operator=(CpuSampler const&) = delete;
  ~CpuSampler();

  // Posts `reading`, its seconds read, through `sink` from the reading
  // thread. False, and nothing started, without a reader.
  bool read(Process::CpuReader reader, Sink sink, event::Cpu reading);
  bool running() const { return running_; }
  // The "cpu" event arrived.
  void done() { running_ = false; }

 private:
  std::thread thread_;
  bool running_ = false;
};

// What the stall step asks for: nothing, the first reading of a window, or
// the reading at its end.
enum class StallSample : std::int32_t { none = 0, first = 1, end_of_watch = 2 };

struct StallJudgement {
  enum class Kind : std::int32_t { none = 0, busy = 1, stuck = 2 } kind = Kind::none;
  double unanswered_seconds = 0;
  double watched_seconds = 0;
  double cpu_seconds = 0;
};

// When the oldest unanswered request has waited `check_after` and clangd has
// answered nothing since it was sent, clangd's CPU time is read, and read
// again one window later: a clangd that used under 5 % of the window is
// stuck. `oldest` is the send time of the oldest pending editor request of
// the running clangd that the editor still waits for; `answered` when clangd
// last answered an editor request.
class StallWatch {
 public:
  StallWatch(std::chrono::milliseconds check_after, std::chrono::milliseconds window)
      : check_after_(check_after), stuck_(window) {}

  // The stall step of the timers; `live` is false while clangd is not ready
  // or has no process (the watch is then cleared).
  StallSample step(GuardTime now, bool live, bool reading, std::optional<GuardTime> oldest,
                   std::optional<GuardTime> answered);
  // When step() next has something to do, under the same conditions.
  std::optional<GuardTime> next_due(bool reading, std::optional<GuardTime> oldest,
                                    std::optional<GuardTime> answered) const;
  // Judges a reading as it arrives.
  StallJudgement judge(GuardTime now, bool end_of_watch, std::optional<double> seconds, std::optional<GuardTime> oldest,
                       std::optional<GuardTime> answered);
  // clangd answered a request, or stopped: no watch goes on.
  void clear() { stuck_.clear(); }
  bool watching() const { return stuck_.watching(); }
  // A stuck clangd at the restart cap asks for one restart per start.
  bool restart_asked() const { return restart_asked_; }
  void note_restart_asked() { restart_asked_ = true; }
  // A new clangd, or the user's restart.
  void started() { restart_asked_ = false; }

 private:
  bool unanswered_(std::optional<GuardTime> oldest, std::optional<GuardTime> answered) const;

  std::chrono::milliseconds check_after_;
  StuckWatch stuck_;
  std::optional<GuardTime> sampled_request_at_;
  bool restart_asked_ = false;
};

// A worker thread that keeps at least this share of a core busy is spinning.
inline constexpr double SPINNING_SHARE = 0.8;

struct OrphanSpin {
  std::string file;
  std::int64_t seconds = 0;
  bool operator==(OrphanSpin const&) const = default;
};

class WorkerThreads {
 public:
  struct Thread {
    double cpu_seconds = 0;
    std::optional<GuardTime> spinning_since;
    std::string file;
  };

  static constexpr std::chrono::seconds EVERY{10};
  static constexpr std::chrono::seconds SPIN_FOR{30};

  // A new sample of clangd's threads; only worker threads are kept.
  void sample(GuardTime now, std::vector<os::process::thread_info> const& threads);
  // The first thread (in id order) that has spun for SPIN_FOR on a file that
  // clangd's file status does not name: `working` (file -> names work now)
  // and `working_since` (file -> when its last status naming work came).
  std::optional<OrphanSpin> orphan(GuardTime now, std::map<std::string, bool> const& working,
                                   std::map<std::string, GuardTime> const& working_since) const;
  // Some worker thread was spinning at the last sample.
  bool spinning() const;
  void clear();
  bool empty() const { return threads_.empty(); }
  std::map<std::uint64_t, Thread> const& threads() const { return threads_; }

 private:
  std::map<std::uint64_t, Thread> threads_;
  std::optional<GuardTime> sampled_at_;
};

}  // namespace engine::clangd
