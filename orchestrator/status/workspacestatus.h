// The status of a workspace: the facts it is made of, gathered afresh for
// every update from the engines, the model, the plan, the kits and the lease,
// handed to the reporter that damps and publishes them (to the editor, the
// status file and the journal); the about and profile records, the startup
// record, the health line every ten minutes, and the state as a number.
//
// A part of the workspace that owns its state: the reporter (the shown state,
// its damping, the startup record, the health line's time), the gate the
// session opens before anything is shown, whether the editor takes status
// notifications, the root URI the editor named, the hold a replan puts on
// the status while it hands the plan out, an engine's change waiting for the
// end of the operation it came in, and the request count the last health
// line saw. It may call, through the workspace: the engines' status, the
// model road, the plan, the kits, the payload, the cache folder and the cache
// work's fragment, the request records, the automatic bundles, the editor's
// initialize parameters and the start's time, whether the workspace is
// going, the options, the clock, the journal, the sink and the due answers.
// Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lsp/jsonrpc.h"
#include "orchestrator/status/report.h"
#include "orchestrator/workspace.h"

namespace orchestrator {

class WorkspaceStatus {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit WorkspaceStatus(Workspace::Impl& ws) : ws_(ws) {}

  // The session opens the gate once the editor may hear of the workspace;
  // false when it was open already.
  bool allow();
  bool allowed() const { return allowed_; }
  void set_to_client(bool to_client) { to_client_ = to_client; }
  void set_root_uri(std::string uri) { root_uri_ = std::move(uri); }

  // Gathers the facts and hands them to the reporter; nothing before the
  // gate opens, while a replan holds the status, or once the workspace goes.
  void update();
  // An engine's change, taken once the operation it came in has returned;
  // several come as one.
  void changed();
  // Holds the status while a replan hands the plan out; gives the hold
  // before, to be put back.
  bool hold(bool held) { return std::exchange(held_, held); }

  StatusFacts facts() const;
  // The workspace's State as a number (starting 0 ... error 5), computed
  // afresh, without the damping of the shown state.
  std::int32_t compute_state() const;
  lsp::json about_json() const;
  lsp::json profile_json() const;
  // The startup record of the current start, with the core engine's build
  // and restart counts of this moment.
  lsp::json startup_json() const;
  StatusReporter& reporter() { return reporter_; }
  Startup& startup() { return reporter_.startup(); }

  // The reporter's damping deadline and the health line's time, and the
  // steps when they pass.
  std::optional<Time> deadline() const;
  void health_if_due(Time now);
  void damping_if_due(Time now);

 private:
  AboutFacts about_facts_() const;
  // The status facts of the model, the plan, the kit and the target.
  void project_facts_(StatusFacts& facts) const;
  // Writes the status file {"schema", "status", "pid", "zuvo"} of a
  // published status.
  void write_file_(lsp::json const& status);
  void say_health_();

  Workspace::Impl& ws_;
  StatusReporter reporter_;
  bool allowed_ = false;
  bool to_client_ = false;
  std::string root_uri_;
  bool held_ = false;
  bool due_ = false;
  // The sum of the request outcomes when the last health line was considered.
  std::uint64_t health_total_ = 0;
};

}  // namespace orchestrator
