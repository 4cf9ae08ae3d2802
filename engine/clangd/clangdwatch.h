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
// stuckwatch.h, sampler.h and watchdogs.h. It may call: the incidents, the Host (documents,
// events, the root), the watches, the clangd child (its
// process's CPU and threads, a restart, a spin reclaimed), the files set
// aside and the status issues; it reads the lifecycle, the request road, the
// restarts, the quarantine, the document records, the module failures and
// the background units. Session thread; a CPU reading runs on a thread of
// its own and comes back through the event sink.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clangd/clangdchild.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/engineevents.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/incidents.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/restarts.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/statusissues.h"
#include "engine/clangd/units.h"
#include "engine/clangd/watches.h"
#include "engine/engine.h"

namespace engine::clangd {

class ClangdWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Parts {
    Watches& watches;
    ClangdChild& child;
    SetAsideFiles& aside;
    StatusIssues& issues;
    Lifecycle const& lifecycle;
    RequestRoad const& road;
    Restarts const& restarts;
    Quarantine const& quarantine;
    Documents const& documents;
    ModuleFailures const& failures;
    BackgroundUnitSet const& background_units;
    Incidents& incidents;
  };

  ClangdWatch(Parts parts, base::Clock clock);

  void start(Host& host, event::Sink sink);

  // clangd answered at `now`; `ok`: with a result.
  void heard(Time now, bool ok);
  std::optional<Time> last_heard() const { return last_heard_; }

  // The stall watch takes a CPU reading when one is due.
  void stall_step(Time now);
  // A CPU reading came back (none when it could not be taken).
  void cpu_read(bool end_of_watch, std::optional<double> seconds);
  // Files the editor waits on that clangd builds past their budget.
  void spin_step(Time now);
  // The look at editor files without diagnostics, when it is due.
  void files_check_step(Time now);
  // clangd's worker threads, when a sample is due.
  void thread_sample_step(Time now);

  template <typename Earliest>
  void deadlines(Earliest&& earliest) const {
    if (auto at = watches_.files_check_at(); at && documents_.any_awaiting()) earliest(*at);
    if (!lifecycle_.ready()) return;
    if (auto due = watches_.spin_watch().next_due()) earliest(*due);
    if (child_.has_process())
      if (auto due = watches_.stall().next_due(watches_.cpu().running(), road_.oldest_unanswered(), last_heard_))
        earliest(*due);
    if (auto at = watches_.next_thread_sample(); at && samples_threads_()) earliest(*at);
  }

 private:
  // Worker threads are sampled only while clangd has work in view, a
  // thread was seen spinning, or a file was let go of lately: an idle
  // engine keeps no timer.
  bool samples_threads_() const;
  void read_cpu_(bool end_of_watch);

  Watches& watches_;
  ClangdChild& child_;
  SetAsideFiles& aside_;
  StatusIssues& issues_;
  Lifecycle const& lifecycle_;
  RequestRoad const& road_;
  Restarts const& restarts_;
  Quarantine const& quarantine_;
  Documents const& documents_;
  ModuleFailures const& failures_;
  BackgroundUnitSet const& background_units_;
  Incidents& incidents_;
  base::Clock clock_;
  Host* host_ = nullptr;
  event::Sink event_sink_;
  std::optional<Time> last_heard_;
};

}  // namespace engine::clangd
