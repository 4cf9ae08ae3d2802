// The project model of a workspace and the road it comes by: loads of the
// producer (the build tool) and of the model scanned from sources on the
// workers, the cached model at start, adoption of a model that came back,
// when it is loaded again (reloads for build inputs and for changed module
// structure, deferred while the user types), the build inputs watched for it
// and their digests, the producer's timing and identity, the analysis target
// of a zuvo project, and the zuvo build program's failures and held changes.
//
// A part of the workspace that owns its state: the model in use and where it
// came from, the load generation, the load record (ModelLoadState) and its
// progress, the notices of the last load, the evidence a reload is decided
// on (one record per build input: its digest, a changed source's captured
// and confirmed structures; the watch registrations), and the deadlines of
// these: the first model's two minutes, the reload, the core engine's wait
// for the producer. It holds the analysis target's selection
// (TargetSelector) and the build programs' watch (BuildProgramWatch), parts
// with peers of their own, and acts on what they return: a load once a
// target is chosen, a description again once a build program's change is
// let go.
// It may call only its Peer below, which gives operations, never a sibling
// part: the workspace's identity, clock, cache folder, workers and settings,
// the editor, the open documents, the plan wanted (made again once a model
// is adopted, an event the workspace acts on: the road never reaches the
// plan), the kits, the engines (whether a core engine runs, a change of
// sources), the journal, and that its facts changed (the status reads them
// and the workspace tells it: the road never reaches the status either); and
// it rebuilds the module index and the file watch it is given from an
// adopted model.
// Session thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/native/index.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/model/buildprogramwatch.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/loadstate.h"
#include "orchestrator/model/targetselector.h"
#include "orchestrator/status/report.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "project/model.h"
#include "project/modelcache.h"
#include "project/provider.h"
#include "project/scan.h"
#include "spec/database.h"
#include "spec/kit.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

class ModelRoad {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Loader = std::function<project::ProjectModel(std::string const&, project::LoadOptions const&)>;

  // What a model that came, or the end of a wait for one, asks of the plan:
  // to be made again now, by `at`, or from scratch the next time it is
  // made. The road never reaches the plan itself: the workspace, which
  // owns both, acts on it.
  struct PlanWanted {
    enum class Kind { now, by, afresh };
    Kind kind = Kind::now;
    Time at{};
  };

  // What the workspace answers itself: what the model's move asks of the
  // plan, and what the status, which reads the road's facts, is to hear of
  // them: a change, the first model's arrival for the startup record, and
  // whether the session opened the status's gate.
  class WorkspaceAnswers {
   public:
    virtual void plan_wanted(PlanWanted wanted) = 0;
    virtual void facts_changed() = 0;
    virtual void first_model_taken(std::string const& origin) = 0;
    virtual bool status_gate_open() const = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the road may call: the workspace's answers, and the operations of
  // the parts beside it, which the adaptor below asks of each.
  class Peer : public JobsPeer, public WorkspaceAnswers {
   public:
    // The workspace (JobsPeer: its root and key, its clock, the workers and
    // channel its loads run and report on, the settings the loads take,
    // which a reload with new settings rewrites), and whether paths fold
    // case.
    virtual bool fold() const = 0;
    // The compiler the loads take; a reload with new settings chooses it
    // again.
    virtual std::string const& chosen_compiler() const = 0;
    virtual void choose_compiler(std::string compiler, bool kits_allowed) = 0;
    // The editor: its initialize params, messages to it, whether it watches
    // files, when it last typed in a file (by key).
    virtual lsp::json const& initialize_params() const = 0;
    virtual ClientSink& client() = 0;
    virtual bool editor_watches_files() const = 0;
    virtual std::optional<Time> last_typed(std::string const& key_of) const = 0;
    // The snapshots of requests.
    virtual void snapshot_moved() = 0;
    // The engines: whether a core engine runs, and a change of sources told
    // to all.
    virtual bool core_present() const = 0;
    virtual void sources_changed_everywhere() = 0;
    // The kits: read again and chosen for the target asked for, chosen
    // again for a new target, the kit chosen (null: none), and their looks
    // for kits and SDK installed meanwhile, with what the road is to do
    // after them.
    virtual void read_kits(std::string_view target) = 0;
    virtual void select_kit(std::string_view target) = 0;
    virtual spec::Kit const* chosen_kit() const = 0;
    virtual std::optional<Time> kits_deadline() const = 0;
    virtual Kits::Follow kit_timers(Time now, std::string_view target) = 0;
    // The journal.
    virtual void note_event(std::string_view kind, lsp::json detail) = 0;

   protected:
    ~Peer() = default;
  };

  // The parts the road holds are given what they may call beside it; the
  // module index and the file watch are what an adopted model rebuilds.
  ModelRoad(Peer& peer, TargetSelector::Peer& targets, BuildProgramWatch::Peer& programs, WorkspaceStores const& stores,
            engine::native::index::ModuleIndex& modules, WatchPatterns& watched)
      : peer_(peer),
        stores_(stores),
        modules_(modules),
        watched_(watched),
        targets_(targets),
        programs_(programs, stores) {}

  // -- Loading (modelload.cpp).
  // The workspace starts: the kits are read, the cached model adopted, the
  // first load started, and the first model awaited for two minutes.
  void start();
  void start_load();
  // A load came back on the session thread (null: it failed).
  void loaded(std::shared_ptr<project::ProjectModel const> model, bool producer);
  // The model in use was scanned from sources while the producer's is awaited.
  bool provisional() const;
  bool describe_online();
  void reload_build_description();
  void reload_with_options(SessionOptions const& new_options, std::string new_compiler, bool kits_allowed);
  void set_zuvo_target(std::string const& target);
  // The cache was reset: the next load forgets the producers' states first.
  void reset_producer_states() { load_state_.reset_producer_states(); }
  void timers(Time now);
  std::optional<Time> deadline() const;
  // The first model did not come in two minutes: true once.
  bool first_model_overdue(Time now);
  // The core engine's wait for the producer ended now: true once, when the
  // model is still the one scanned from sources and is to be planned.
  bool engine_wait_ends(Time now);
  // Whether the core engine waits for the producer's model before it takes
  // a plan; starts the wait.
  bool holds_core_engine(Time now);

  // -- Adoption (adoption.cpp).
  void adopt_cached_model();
  void adopt_model(std::shared_ptr<project::ProjectModel const> model, std::string const& origin);
  // The module metadata reader every plan and index build shares.
  spec::MetadataReader const& metadata_reader();

  // -- Reloads and the build inputs (reload.cpp).
  void schedule_reload(bool for_structure, std::vector<std::string> const& edited);
  void defer_reload_while_typing(Time now);
  void schedule_input_reload(Time at);
  std::optional<Time> const& reload_at() const { return reload_at_; }
  // Whether the file at `path` is as its digest says; takes the new digest.
  bool input_unchanged(std::string const& path);
  // A watched input was deleted: its digest goes.
  void input_deleted(std::string const& key_of);
  // Whether the module structure of the saved `text` of `path` differs from
  // what the model knows (confirmed by a load, captured before it, or read
  // in the model). `planned` is the structure the plan was made from for a
  // unit the model gives no module lines (null: none), which the caller
  // asks of the plan.
  bool saved_structure_changed(std::string const& key_of, std::string_view path, std::string const& text,
                               std::string const* planned) const;
  void note_changed_source(std::string const& path);
  void source_deleted(std::string const& key_of);
  void register_model_watch();
  void remove_producer_states();
  // Whether the structure edits wait for a reload of `key_of`.
  bool structure_edit_of(std::string const& key_of) const { return structure_edits_.contains(key_of); }

  // -- The analysis target (TargetSelector; the road's side in reload.cpp).
  // Whether the selection is up to date; false while one runs.
  bool refresh_target_selection();
  // Its input changed: chosen again; true when it settled on another target.
  bool choose_target_again();
  void target_selected(std::int32_t generation, lsp::json const& payload, project::TargetSelection const& selection);
  lsp::json target_selection_json() const { return targets_.describe(model_.get()); }

  // -- The build programs (BuildProgramWatch; the road's side in reload.cpp).
  using ProducerDiagnostics = BuildProgramWatch::ProducerDiagnostics;
  void note_build_program_changed(std::string const& path) {
    if (programs_.changed(path)) peer_.facts_changed();
  }
  // The core engine spoke about the open document at `path`: a held change
  // of the build program there is looked at again.
  void core_engine_spoke_about(std::string const& path) { programs_.core_spoke_about(path); }
  void build_program_closed(std::string const& path) { programs_.closed(path); }
  void check_build_program();
  // The held change is applied: the engines are told and the project is
  // described again.
  void apply_build_program(std::string_view why);

  std::shared_ptr<project::ProjectModel const> const& model() const { return model_; }
  std::int32_t load_generation() const { return load_generation_; }
  ModelLoadState const& load_state() const { return load_state_; }
  std::optional<std::int64_t> const& progress_ms() const { return progress_ms_; }
  std::string const& needs_download() const { return needs_download_; }
  std::string const& install_failed() const { return install_failed_; }
  std::string const& stale_reason() const { return stale_reason_; }
  std::string const& build_failure_notice() const { return build_failure_notice_; }
  project::SourceKind detected_kind() const { return detected_kind_; }
  std::string const& producer_path() const { return producer_path_; }
  std::string const& producer_version() const { return producer_version_; }
  std::optional<project::CachedModel> const& pending_cached() const { return pending_cached_; }
  std::string const& model_origin() const { return model_origin_; }
  std::string const& first_origin() const { return first_origin_; }
  project::TargetSelection const& target_selection() const { return targets_.selection(); }
  std::map<std::string, ProducerDiagnostics, std::less<>> const& build_program_diagnostics() const {
    return programs_.diagnostics();
  }
  std::string const& changed_build_program() const { return programs_.changed_program(); }
  std::string const& build_program_notice() const { return programs_.notice(); }
  // The status's facts of the model and its loads, the build programs and
  // the target; the status file's record of the producer (null: none).
  void status_facts(StatusFacts& facts) const;
  lsp::json producer_record() const;

 private:
  // Tests see and set the deadlines and the loader through the probe.
  friend class WorkspaceProbe;

  bool structure_differs_(std::string_view path, project::ScanResult const& scan, std::string const* planned) const;
  bool load_failed_(project::ProjectModel const& model);
  bool wait_for_file_being_written_(project::ProjectModel const& model);
  project::LoadOptions load_options_() const;
  // Takes the running load's progress from the cell its thread writes, and
  // looks again two seconds later.
  void progress_step_(Time now);
  void keep_model_in_use_(Time now);
  void use_what_there_is_();
  void start_inferred_load_();
  std::string describe_model_(project::ProjectModel const& model) const;
  void note_online_run_(project::ProjectModel const& model);
  void save_model_cache_() const;
  void rebuild_module_index_(project::ProjectModel const& model);
  std::vector<std::string> described_files_() const;
  void remember_described_inputs_(bool recheck);
  void capture_source_structures_();
  void confirm_source_structures_(project::ProjectModel const& model);
  std::string producer_file_identity_() const;
  std::int64_t read_producer_timing_(project::SourceKind kind) const;
  void write_producer_timing_(project::SourceKind kind, std::int64_t ms) const;
  void note_model_source_(std::string origin);
  std::vector<project::BuildSystemProvider const*> allowed_providers_() const;

  Time now_() const { return peer_.clock().now(); }

  Peer& peer_;
  WorkspaceStores const& stores_;
  engine::native::index::ModuleIndex& modules_;
  WatchPatterns& watched_;

  // The model in use, and its loads.
  std::shared_ptr<project::ProjectModel const> model_;
  std::int32_t load_generation_ = 0;
  std::optional<Time> model_wait_at_;
  std::optional<Time> reload_at_;
  std::optional<Time> engine_wait_at_;
  bool engine_wait_over_ = false;
  std::int64_t producer_ms_ = 0;
  // The project loader of the load threads; tests put their own in place.
  Loader loader_;
  // Whether a load runs, what follows it, and whether it runs online.
  ModelLoadState load_state_;
  std::optional<Time> load_started_at_;
  std::shared_ptr<std::atomic<std::int64_t>> progress_cell_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<std::int64_t> progress_ms_;
  std::optional<Time> progress_check_at_;
  std::string needs_download_;
  std::string install_failed_;
  std::string stale_reason_;
  std::string build_failure_notice_;

  // Adoption and the model cache.
  std::string last_description_;
  std::string described_at_;
  project::SourceKind detected_kind_ = project::SourceKind::inferred;
  std::string detected_file_;
  // The root holds a compile database of the project's own build beside the
  // build description: it is read at once, while the build tool runs.
  bool own_database_ = false;
  std::string producer_path_;
  std::string producer_version_;
  std::string producer_identity_;
  std::optional<Time> identity_check_at_;
  std::optional<Time> use_cached_at_;
  std::optional<project::CachedModel> pending_cached_;
  std::string pending_cached_reason_;
  std::set<std::string, std::less<>> zuvo_core_sources_;
  std::string model_origin_;
  std::string first_origin_;
  spec::MetadataReader module_metadata_reader_;

  // Reload scheduling and build-input watching.
  std::set<std::string, std::less<>> structure_edits_;
  std::optional<Time> deferred_since_;
  // What the road knows of one file a reload is decided on, by path key:
  // a build input's digest, and a changed source's path with the module
  // structure captured before a load and the one the load confirmed. A
  // record with none of these goes.
  struct BuildInput {
    struct Seen {
      std::string text;
      // The stamp it was taken under: a file whose stamp did not move is
      // not read again.
      os::fs::stamp stamp;
    };
    std::optional<Seen> digest;
    std::string changed_path;
    std::optional<Seen> captured;
    std::optional<std::string> confirmed;
    bool empty() const { return !digest && changed_path.empty() && !captured && !confirmed; }
  };
  using BuildInputs = std::map<std::string, BuildInput, std::less<>>;
  // Erases the record at `it` when it holds nothing.
  void drop_if_empty_(BuildInputs::iterator it);
  BuildInputs inputs_;
  std::string load_producer_identity_;
  std::int32_t confirmed_generation_ = 0;
  std::string confirmed_producer_identity_;
  std::int32_t watch_registration_ = 0;

  // The analysis target, and what waits for its selection.
  TargetSelector targets_;
  bool load_waits_for_selection_ = false;
  std::shared_ptr<project::ProjectModel const> held_model_;

  // The build programs' diagnostics and held change.
  BuildProgramWatch programs_;
};

class Journal;

// The road's Peer in the workspace: each operation asked of the part that
// owns it (the kits, the journal), the workspace's basics, and what the
// workspace answers itself, the plan wanted and the status told among it.
class ModelRoadAdaptor final : public JobsAdaptor<ModelRoad::Peer> {
 public:
  using Time = ModelRoad::Time;

  struct Parts {
    Kits& kits;
    Journal& journal;
  };

  ModelRoadAdaptor(WorkspaceBasics const& basics, ModelRoad::WorkspaceAnswers& workspace, Parts parts)
      : JobsAdaptor(basics), workspace_(workspace), parts_(parts) {}

  bool fold() const override { return basics_.fold; }
  std::string const& chosen_compiler() const override { return basics_.compiler; }
  void choose_compiler(std::string compiler, bool kits_allowed) override {
    basics_.compiler = std::move(compiler);
    basics_.kits_enabled = kits_allowed;
  }
  lsp::json const& initialize_params() const override { return basics_.initialize_params; }
  bool editor_watches_files() const override { return basics_.editor_watches_files; }
  ClientSink& client() override { return basics_.client; }
  std::optional<Time> last_typed(std::string const& key_of) const override {
    auto it = basics_.typed_at.find(key_of);
    return it == basics_.typed_at.end() ? std::nullopt : std::optional<Time>(it->second);
  }
  void snapshot_moved() override { ++basics_.snapshot_generation; }
  void plan_wanted(ModelRoad::PlanWanted wanted) override { workspace_.plan_wanted(wanted); }
  void facts_changed() override { workspace_.facts_changed(); }
  void first_model_taken(std::string const& origin) override { workspace_.first_model_taken(origin); }
  bool status_gate_open() const override { return workspace_.status_gate_open(); }
  bool core_present() const override { return basics_.core != nullptr; }
  void sources_changed_everywhere() override;

  void read_kits(std::string_view target) override;
  void select_kit(std::string_view target) override;
  spec::Kit const* chosen_kit() const override;
  std::optional<Time> kits_deadline() const override;
  Kits::Follow kit_timers(Time now, std::string_view target) override;
  void note_event(std::string_view kind, lsp::json detail) override;

 private:
  ModelRoad::WorkspaceAnswers& workspace_;
  Parts parts_;
};

}  // namespace orchestrator
