// The steps of the watches over a running clangd: a clangd that leaves a
// request unanswered and uses no CPU is stuck, not busy; a file the editor
// waits on that clangd keeps building past its budget will not be finished;
// editor files clangd publishes nothing for while it finishes nothing keep
// it busy without progress; a worker thread that keeps a core busy on a file
// clangd let go of spins on its own. Each asks the clangd child for a
// restart or sets a file aside; none restarts clangd behind the restart
// gate's back, except a spin that would otherwise never end.
//
// It owns when clangd last answered; the watches' state and timers are the
// `Watches` part's, and the judgements the policies' of spinwatch.h,
// stuckwatch.h, sampler.h and watchdogs.h. It may call: the Peer below (the
// clangd child's process, CPU, threads, a restart and a spin reclaimed; a
// file set aside; what the request road has sent; the module failures'
// failed compiles; an incident), the Host (documents, events, the root),
// the engine state and the watches; it reads the restarts, the quarantine
// and the background units. Session thread; a CPU reading runs on a thread
// of its own and comes back through the event sink.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clangd/engineevents.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/preparation.h"
#include "engine/clangd/process.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/restarts.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/units.h"
#include "engine/clangd/watches.h"
#include "engine/engine.h"

namespace engine::clangd {

class ClangdWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  class Peer {
   public:
    // -- The clangd child.
    virtual bool clangd_running() const = 0;
    // Empty without a process.
    virtual Process::CpuReader clangd_cpu_reader() const = 0;
    virtual std::optional<std::uint64_t> clangd_pid() const = 0;
    virtual void request_restart(std::string_view reason, RestartCause cause) = 0;
    // A file set aside that clangd still builds: only a restart stops it.
    virtual void reclaim_spin(std::string const& file) = 0;

    // -- The files set aside.
    virtual void set_file_aside(std::string const& file, std::string const& why, Reclaim reclaim,
                                bool for_failed_module, std::optional<std::uint64_t> content_hash) = 0;
    virtual void note_spin(std::string const& key, std::uint64_t text_hash) = 0;

    // -- The request road, the module failures and the incidents.
    virtual bool requests_sent() const = 0;
    virtual std::optional<Time> oldest_unanswered() const = 0;
    // The files of the editor's requests sent, sorted, each once.
    virtual std::vector<std::string> unanswered_files() const = 0;
    virtual std::map<std::string, Time> const& compile_failed_at() const = 0;
    virtual void record_incident(std::string const& kind, nlohmann::json detail,
                                 std::vector<std::string> const& files) = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    Watches& watches;
    Restarts const& restarts;
    Quarantine const& quarantine;
    BackgroundUnitSet const& background_units;
    Preparation& preparation;
  };

  ClangdWatch(Peer& peer, EngineState& state, Parts parts, base::Clock clock);

  void start(Host& host, event::Sink sink);

  // clangd answered at `now`; `ok`: with a result.
  void heard(Time now, bool ok);
  std::optional<Time> last_heard() const { return last_heard_; }

  // The stall watch takes a CPU reading when one is due.
  void stall_step(Time now);
  // A CPU reading came back (none when it could not be taken).
  void cpu_read(bool end_of_watch, std::optional<double> seconds);
  // While modules are prepared, clangd's CPU is read when a reading is due.
  void preparation_cpu_step(Time now);
  // That reading came back.
  void preparation_cpu_read(std::optional<double> seconds);
  // Files the editor waits on that clangd builds past their budget.
  void spin_step(Time now);
  // The look at editor files without diagnostics, when it is due.
  void files_check_step(Time now);
  // clangd's worker threads, when a sample is due.
  void thread_sample_step(Time now);

  template <typename Earliest>
  void deadlines(Earliest&& earliest) const {
    if (auto at = watches_.files_check_at(); at && state_.documents.any_awaiting()) earliest(*at);
    if (!state_.lifecycle.ready()) return;
    if (auto due = watches_.spin_watch().next_due()) earliest(*due);
    if (peer_.clangd_running())
      if (auto due = watches_.stall().next_due(watches_.cpu().running(), peer_.oldest_unanswered(), last_heard_))
        earliest(*due);
    if (auto at = watches_.next_thread_sample(); at && samples_threads_()) earliest(*at);
    if (auto due = preparation_.cpu_read_due(); due && !watches_.cpu().running()) earliest(*due);
  }

 private:
  // Worker threads are sampled only while clangd has work in view, a
  // thread was seen spinning, or a file was let go of lately: an idle
  // engine keeps no timer.
  bool samples_threads_() const;
  void read_cpu_(bool end_of_watch);

  Peer& peer_;
  EngineState& state_;
  Watches& watches_;
  Restarts const& restarts_;
  Quarantine const& quarantine_;
  BackgroundUnitSet const& background_units_;
  Preparation& preparation_;
  base::Clock clock_;
  Host* host_ = nullptr;
  event::Sink event_sink_;
  std::optional<Time> last_heard_;
};

class ClangdChild;
class Incidents;
class ModuleFailures;
class RequestRoad;

// The watch's Peer in the engine: each operation asked of the part that
// owns it, so the siblings the watch reaches are the ones named here.
class ClangdWatchAdaptor final : public ClangdWatch::Peer {
 public:
  using Time = ClangdWatch::Time;

  ClangdWatchAdaptor(ClangdChild& child, SetAsideFiles& aside, RequestRoad const& road, ModuleFailures const& failures,
                     Incidents& incidents)
      : child_(child), aside_(aside), road_(road), failures_(failures), incidents_(incidents) {}

  bool clangd_running() const override;
  Process::CpuReader clangd_cpu_reader() const override;
  std::optional<std::uint64_t> clangd_pid() const override;
  void request_restart(std::string_view reason, RestartCause cause) override;
  void reclaim_spin(std::string const& file) override;
  void set_file_aside(std::string const& file, std::string const& why, Reclaim reclaim, bool for_failed_module,
                      std::optional<std::uint64_t> content_hash) override;
  void note_spin(std::string const& key, std::uint64_t text_hash) override;
  bool requests_sent() const override;
  std::optional<Time> oldest_unanswered() const override;
  std::vector<std::string> unanswered_files() const override;
  std::map<std::string, Time> const& compile_failed_at() const override;
  void record_incident(std::string const& kind, nlohmann::json detail, std::vector<std::string> const& files) override;

 private:
  ClangdChild& child_;
  SetAsideFiles& aside_;
  RequestRoad const& road_;
  ModuleFailures const& failures_;
  Incidents& incidents_;
};

}  // namespace engine::clangd
