// The engine plan of a workspace and its making: the planner's input from the
// model, the kit, the context and the open documents; the plan patched with
// opened sources or made afresh; what is derived from it (the planned paths,
// each file's arguments, the module structures it was made from); and its
// hand-over to every engine.
//
// A part of the workspace that owns its state: the plan, the build context
// chosen, the open sources carried from plan to plan, the planned paths and
// arguments, the record that lets a replan patch the plan (ReplanState with
// the planner's patcher), the module structures planned, the next replan's
// time and the notes logged once. It may call only its Peer below, which
// gives operations, never a sibling part: the model in use and its origin,
// the kit, the module index, the open documents and paths, the core
// engine's wait, the engines (to apply the plan), the kept answers and
// tokens (which a change of arguments unsettles), the journal, the
// diagnostics, and the editor for the context request's reply. It never
// reaches the status: the status reads the plan's facts, its profile and
// whether a plan is going out, and the plan says its facts changed, on which
// the workspace tells the status. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "engine/native/index.h"
#include "lsp/jsonrpc.h"
#include "normalize/plan.h"
#include "normalize/plan_patch.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/openpaths.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/model/replanstate.h"
#include "orchestrator/status/report.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "project/model.h"
#include "project/scan.h"
#include "spec/database.h"
#include "spec/kit.h"

namespace orchestrator {

class Planning {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the workspace answers itself: the open documents' diagnostics,
  // the kept answers and tokens a change of arguments unsettles, a plan
  // made, on which the workspace has the token files read that the plan's
  // keys name (the plan never reaches the token requests, which read its
  // arguments), and a plan handed out, on which the workspace tells the
  // status, which reads the plan's facts.
  class WorkspaceAnswers {
   public:
    virtual void publish_diagnostics(std::string const& uri, bool force) = 0;
    virtual void unsettle_kept_answers() = 0;
    virtual void plan_made() = 0;
    virtual void facts_changed() = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the plan may call: the workspace's answers, and the operations of
  // the parts beside it, which the adaptor below asks of each.
  class Peer : public WorkspaceAnswers {
   public:
    // The workspace: its root, its clock, whether paths fold case, the
    // editor (the context request's reply), the engines a plan goes to (the
    // core engine among them, null when none runs).
    virtual std::string const& workspace_root() const = 0;
    virtual base::Clock const& clock() const = 0;
    virtual bool fold() const = 0;
    virtual ClientSink& client() = 0;
    virtual std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const = 0;
    virtual engine::Engine* core() const = 0;
    // When each file was last typed in (by key); the snapshots of requests.
    virtual std::map<std::string, Time, std::less<>> const& typed_times() const = 0;
    virtual void snapshot_moved() = 0;
    // The journal.
    virtual void note_event(std::string_view kind, lsp::json detail) = 0;
    // What a plan is made from: the model in use (null before one came),
    // where it came from and whether it was scanned from sources while the
    // producer's is awaited, the module metadata reader every plan shares,
    // the kit chosen (null: none) and its macOS SDK.
    virtual project::ProjectModel const* current_model() const = 0;
    virtual std::string const& model_origin() const = 0;
    virtual bool model_provisional() const = 0;
    virtual spec::MetadataReader const& metadata_reader() = 0;
    virtual spec::Kit const* chosen_kit() const = 0;
    virtual std::string const& macos_sdk() const = 0;
    // Whether the core engine waits for the producer's model before it
    // takes a plan; starts the wait.
    virtual bool holds_core_engine(Time now) = 0;

   protected:
    ~Peer() = default;
  };

  Planning(Peer& peer, WorkspaceStores const& stores) : peer_(peer), stores_(stores) {}

  // Plans the project again for the model, the context and the open
  // documents, patching the last plan where only open sources changed, and
  // hands the plan to the engines.
  void replan();
  // The next replan plans from scratch; replan_from_scratch replans so now.
  void forget_last_plan() { replan_state_.forget(); }
  void replan_from_scratch();

  // The next replan is at `at`; replan_by keeps an earlier one.
  void schedule_replan(Time at) { replan_at_ = at; }
  void replan_by(Time at);
  // True once when the replan is due.
  bool replan_due(Time now);
  std::optional<Time> const& replan_at() const { return replan_at_; }

  // The module index's scan of `path` is about to change (`before`: the scan
  // it had), or its saved text changed: the next replan knows what to patch.
  void scan_changing(std::string const& path, project::ScanResult const* before) {
    replan_state_.scan_changing(path, before);
  }
  void saved(std::string const& path) { replan_state_.saved(path); }

  // The build contexts the editor may choose and the current one, and the
  // editor's choice (answered through the sink).
  lsp::json contexts() const;
  void set_context(lsp::json const& id, std::string_view name);

  // The plan the workspace holds; none before one was made.
  normalize::EnginePlan const* engine_plan() const;
  // The model never came: the engines serve without a plan from now on.
  void serve_without_plan() { planned_once_ = true; }
  // Whether the saved text of `path` declares the module structure the plan
  // was made from, and the plan names every module it imports.
  bool saved_structure_is_planned(std::string_view path) const;

  normalize::EnginePlan const& plan() const { return plan_; }
  std::string const& context() const { return context_; }
  std::set<std::string, std::less<>> const& open_sources() const { return open_sources_; }
  std::set<std::string, std::less<>> const& planned_paths() const { return planned_paths_; }
  std::unordered_map<std::string, std::string> const& file_arguments() const { return file_arguments_; }
  std::map<std::string, std::string, std::less<>> const& planned_structures() const { return planned_structures_; }
  std::uint64_t plans_patched() const { return plans_patched_; }
  bool planned_once() const { return planned_once_; }
  // The status's facts of the plan: its issues and the sources it shadows.
  void status_facts(StatusFacts& facts) const;
  // The profile of the project, which the status and the contexts offered
  // show: the model's, the standard the plan reads module units with, and
  // the kit's (none before a model came).
  std::optional<ProfileFacts> profile() const;
  // Whether a plan is going out to the engines: what they tell meanwhile
  // reaches the status once it is out, when the plan says its facts
  // changed, so the status never shows a plan half handed out.
  bool handing_out() const { return handing_out_; }

 private:
  Peer& peer_;
  WorkspaceStores const& stores_;
  normalize::EnginePlan plan_;
  std::string context_;
  // The first of the plan's open sources, carried to the next plan.
  std::set<std::string, std::less<>> open_sources_;
  // Path keys of the files the plan names: entries, left out or shadowed.
  std::set<std::string, std::less<>> planned_paths_;
  // Each planned file's arguments by path key.
  std::unordered_map<std::string, std::string> file_arguments_;
  // What lets a replan that only adds or drops plain open sources patch the
  // plan instead of making it again.
  ReplanState replan_state_;
  normalize::OpenSourcePatcher plan_patcher_;
  std::uint64_t plans_patched_ = 0;
  std::vector<std::string> noted_standards_;
  bool standard_assumed_noted_ = false;
  std::optional<Time> replan_at_;
  bool planned_once_ = false;
  bool handing_out_ = false;
  // The module structure of each file by path key, as the plan was made.
  std::map<std::string, std::string, std::less<>> planned_structures_;
};

class Journal;
class Kits;
class ModelRoad;

// The plan's Peer in the workspace: each operation asked of the part that
// owns it (the journal, the model's road, the kits), the workspace's basics,
// and what the workspace answers itself.
class PlanningAdaptor final : public Planning::Peer {
 public:
  using Time = Planning::Time;

  struct Parts {
    Journal& journal;
    ModelRoad& road;
    Kits const& kits;
  };

  PlanningAdaptor(WorkspaceBasics const& basics, Planning::WorkspaceAnswers& workspace, Parts parts)
      : basics_(basics), workspace_(workspace), parts_(parts) {}

  std::string const& workspace_root() const override { return basics_.root; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  bool fold() const override { return basics_.fold; }
  ClientSink& client() override { return basics_.client; }
  std::map<std::string, Time, std::less<>> const& typed_times() const override { return basics_.typed_at; }
  void publish_diagnostics(std::string const& uri, bool force) override { workspace_.publish_diagnostics(uri, force); }
  void snapshot_moved() override { ++basics_.snapshot_generation; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return basics_.engines; }
  engine::Engine* core() const override { return basics_.core; }
  void unsettle_kept_answers() override { workspace_.unsettle_kept_answers(); }
  void plan_made() override { workspace_.plan_made(); }
  void facts_changed() override { workspace_.facts_changed(); }

  void note_event(std::string_view kind, lsp::json detail) override;
  project::ProjectModel const* current_model() const override;
  std::string const& model_origin() const override;
  bool model_provisional() const override;
  spec::MetadataReader const& metadata_reader() override;
  spec::Kit const* chosen_kit() const override;
  std::string const& macos_sdk() const override;
  bool holds_core_engine(Time now) override;

 private:
  WorkspaceBasics const& basics_;
  Planning::WorkspaceAnswers& workspace_;
  Parts parts_;
};

}  // namespace orchestrator
