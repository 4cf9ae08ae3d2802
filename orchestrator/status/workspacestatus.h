// The status of a workspace: the facts it is made of, gathered afresh for
// every update from the engines, the model, the plan, the kits and the lease,
// handed to the reporter that damps and publishes them (to the editor, the
// status file and the journal); the about and profile records, the startup
// record, the health line every ten minutes, and the state as a number.
//
// A part of the workspace that owns its state: the reporter (the shown state,
// its damping, the startup record, the health line's time), the gate the
// session opens before anything is shown, whether the editor takes status
// notifications, the root URI the editor named, an engine's change waiting
// for the end of the operation it came in, and the request count the last
// health line saw. It may call only its Peer below, which gives operations,
// never a sibling part: the engines' status, the facts of the model, the plan
// and the kits, the profile, whether a plan is going out (nothing is shown
// meanwhile), the payload, the cache folder and the cache work's
// fragment, the request records, the automatic bundles, the editor's
// initialize parameters and the start's time, whether the workspace is
// going, the options, the clock, the sink and a step after the operation;
// and it writes to the journal it is given.
// Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "engine/payload.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/incidents/autobundles.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/routing/requestrecords.h"
#include "orchestrator/status/report.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"

namespace orchestrator {

class WorkspaceStatus {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the workspace answers itself: the automatic bundles asked for.
  class WorkspaceAnswers {
   public:
    virtual void request_auto_bundles() = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the status may call: the workspace's answers, and the operations
  // of the parts beside it, which the adaptor below asks of each.
  class Peer : public WorkspaceAnswers {
   public:
    // The workspace: its root and key, its clock, its settings, whether it
    // is going; the editor: messages to it and its initialize params; the
    // engines (the core engine among them, null when none runs). The
    // adaptor below answers these from the workspace's basics.
    virtual std::string const& workspace_root() const = 0;
    virtual std::string const& workspace_key() const = 0;
    virtual base::Clock const& clock() const = 0;
    virtual SessionOptions& session_options() = 0;
    virtual bool closing_down() const = 0;
    // When it started, whether it was shut down, the payload and whether it
    // failed its check.
    virtual std::string const& started_text() const = 0;
    virtual bool shut_down_already() const = 0;
    virtual engine::PayloadPaths const& engine_payload() const = 0;
    virtual bool payload_failed() const = 0;
    virtual ClientSink& client() = 0;
    virtual lsp::json const& initialize_params() const = 0;
    virtual std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const = 0;
    virtual engine::Engine* core() const = 0;
    // The profile of the project (none before a model came), and whether a
    // plan is going out to the engines, which holds the status until the
    // plan says its facts changed.
    virtual std::optional<ProfileFacts> project_profile() const = 0;
    virtual bool plan_going_out() const = 0;
    // The cache work's fragment; a step taken once the outermost operation
    // has returned; the facts of the model and its loads, the plan and the
    // kits; the status file's record of the producer (null: none).
    virtual lsp::json cache_fragment() const = 0;
    virtual void after_operation(std::function<void()> step) = 0;
    virtual void project_facts(StatusFacts& facts) const = 0;
    virtual lsp::json producer_record() const = 0;

   protected:
    ~Peer() = default;
  };

  // The journal is where the reporter writes what it shows.
  WorkspaceStatus(Peer& peer, WorkspaceStores const& stores, Journal& journal)
      : peer_(peer), stores_(stores), journal_(journal) {}

  // The session opens the gate once the editor may hear of the workspace;
  // false when it was open already.
  bool allow();
  bool allowed() const { return allowed_; }
  void set_to_client(bool to_client) { to_client_ = to_client; }
  void set_root_uri(std::string uri) { root_uri_ = std::move(uri); }

  // Gathers the facts and hands them to the reporter; nothing before the
  // gate opens, while a plan is going out, or once the workspace goes.
  void update();
  // An engine's change, taken once the operation it came in has returned;
  // several come as one.
  void changed();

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
  // The first model of this start came now, from `origin`.
  void note_startup_model(std::string const& origin);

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

  Peer& peer_;
  WorkspaceStores const& stores_;
  Journal& journal_;
  StatusReporter reporter_;
  bool allowed_ = false;
  bool to_client_ = false;
  std::string root_uri_;
  bool due_ = false;
  // The sum of the request outcomes when the last health line was considered.
  std::uint64_t health_total_ = 0;
};

class CacheWork;
class DueAnswers;
class Kits;
class ModelRoad;
class Planning;

// The status's Peer in the workspace: each operation asked of the part
// that owns it (the cache work, the answers due, the model's road, the
// plan, the kits), and what the workspace answers itself.
class WorkspaceStatusAdaptor final : public WorkspaceStatus::Peer {
 public:
  struct Parts {
    CacheWork const& cache_work;
    DueAnswers& answers_due;
    ModelRoad const& road;
    Planning const& planning;
    Kits const& kits;
  };

  WorkspaceStatusAdaptor(WorkspaceBasics const& basics, WorkspaceStatus::WorkspaceAnswers& workspace, Parts parts)
      : basics_(basics), workspace_(workspace), parts_(parts) {}

  std::string const& workspace_root() const override { return basics_.root; }
  std::string const& workspace_key() const override { return basics_.key; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  SessionOptions& session_options() override { return basics_.options; }
  std::string const& started_text() const override { return basics_.started_at; }
  bool closing_down() const override { return basics_.closing; }
  bool shut_down_already() const override { return basics_.shut; }
  engine::PayloadPaths const& engine_payload() const override { return basics_.payload; }
  bool payload_failed() const override { return basics_.payload_failed; }
  ClientSink& client() override { return basics_.client; }
  lsp::json const& initialize_params() const override { return basics_.initialize_params; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return basics_.engines; }
  engine::Engine* core() const override { return basics_.core; }
  void request_auto_bundles() override { workspace_.request_auto_bundles(); }

  std::optional<ProfileFacts> project_profile() const override;
  bool plan_going_out() const override;
  lsp::json cache_fragment() const override;
  void after_operation(std::function<void()> step) override;
  void project_facts(StatusFacts& facts) const override;
  lsp::json producer_record() const override;

 private:
  WorkspaceBasics const& basics_;
  WorkspaceStatus::WorkspaceAnswers& workspace_;
  Parts parts_;
};

}  // namespace orchestrator
