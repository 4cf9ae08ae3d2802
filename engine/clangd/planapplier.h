// The application of a plan to clangd. A plan is written as the engine
// database clangd reads (its synthetic units beside it, only where their
// text changed), compared with the one in force (units that left, units
// compiled with other arguments, directories a confined clangd was not
// granted, modules support on or off), and then either followed by the
// running clangd or held for a restart. What the plan changes is carried
// into the other parts: files that came into or left its exclusions, files
// handed back for a new command, the module preparation, the plan's tables,
// the implementation index and the doomed modules. Without a plan, clangd
// gets the project's own compilation database.
//
// It owns what each plan entry was written as and what it names for the
// grants, the directories the plan names, whether clangd runs with its
// modules support and the verdict kept on disk for the next session, the
// stand-ins already reported, and the folders of the synthetic units. It
// may call: the Peer below (what the other acting parts do for it: send,
// excluded files, traffic, the clangd child's grants and restarts, the
// document sync, the preparer, the doom routing, the implementation index,
// the files set aside, the restart gate and the module failures), the Host,
// the engine state, the engine database, the preparation and the
// quarantine. Session thread only.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/database.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/entrytexts.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/preparation.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/restartgate.h"
#include "engine/engine.h"
#include "normalize/plan.h"
#include "project/conditions.h"

namespace engine::clangd {

class PlanApplier {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // The plan is applied: clangd takes traffic once it is ready for it.
    virtual void accept_traffic_if_ready() = 0;
    // The folders the plan names that a confined clangd is refused, so the
    // editor may be asked to grant them.
    virtual void grants_refused(std::vector<std::string> const& folders) = 0;
    // The provisional model was replaced: its files set aside go back (the
    // files returned) and its restarts start over.
    virtual std::vector<std::string> forget_provisional() = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public ClangdLink, public EngineAnswers {
   public:
    // -- The clangd child.
    // The directories this start was granted, and whether clangd is
    // confined to them.
    virtual std::vector<Grant> const& granted() const = 0;
    virtual bool confined_to_grants() const = 0;
    // A restart the plan needs: at once, or once clangd has the documents
    // it waits on (a plan restart).
    virtual void request_restart(std::string_view reason, RestartCause cause) = 0;
    virtual void schedule_plan_restart(std::string const& reason) = 0;

    // -- The documents as clangd is given them.
    virtual void open_or_hold(DocumentView const& view, bool returning, Time now) = 0;
    virtual void open_held_files(Time now) = 0;

    // -- Module preparation and the doomed modules.
    virtual void prepare_modules() = 0;
    virtual void close_importer_unit(std::string const& uri, std::string const& key) = 0;
    // records: the built-module records go too.
    virtual void forget_module_caches(bool records) = 0;
    // The doomed modules judged again under the plan: true when what
    // doomed them changed, so the next plan is asked for.
    virtual bool doom_anew() = 0;
    // The standard library is read from the kit, and the failures that
    // decided it are forgotten with the plan.
    virtual bool std_from_kit() const = 0;
    virtual void forget_module_failures() = 0;

    // -- The implementation index.
    virtual void scan_database(std::vector<std::string> paths, std::vector<project::MacroEnvironment> macros) = 0;
    virtual void index_plan(normalize::EnginePlan const& plan, Time now) = 0;

    // -- The files set aside and the restarts.
    virtual void model_origin_changed(std::string origin) = 0;
    // False for a file kept from clangd whatever its command.
    virtual bool give_back_for_command(std::string const& key) = 0;
    virtual void aside_changed() = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    PublishedDatabase& database;
    Preparation& preparation;
    Quarantine const& quarantine;
  };

  // Where the engine keeps what it writes for clangd, in its context.
  struct Folders {
    std::string database;  // the engine database
    std::string prime;     // importer units
    std::string hints;     // module hints
    std::string stubs;     // stand-in units
  };

  // clangd: the program, whose folder planning is told; empty without one.
  PlanApplier(Peer& peer, EngineTraits const& traits, std::string const& clangd, EngineState& state, Parts parts,
              base::Clock clock);

  // The host and the folders are known once the engine starts; the verdict
  // on modules support an earlier session kept is read.
  void start(Host& host, Folders folders);
  // What besides the workspace root and the plan's own folders a confined
  // clangd may be granted from the plan's commands.
  void grant_from(std::string payload, std::vector<Grant> setting);

  // The engine's part of planning.
  void configure(normalize::PlanInput& input) const;
  // A plan arrived while one is in force, or the first.
  void apply(normalize::EnginePlan const& plan);
  // A clangd is about to start: the plan held for it is applied and the
  // engine database published; false when the database could not be
  // written.
  bool start_on_plan();
  // No model to plan from: clangd gets the compile_commands.json at the root.
  void publish_project_database();
  // What plans and module preparation learnt goes with the cache: the next
  // plan is applied as if it were the first, and modules are judged anew.
  void forget();

  // The file is one the engine writes itself (an importer or stand-in unit).
  bool generated(std::string_view path) const;
  // clangd is started with its modules support.
  bool modules_support() const { return !traits_.modules_support_on_demand || modules_support_; }
  // The directories the plan names, which a confined clangd is granted.
  std::vector<std::string> const& planned_directories() const { return planned_directories_; }
  // The plan's part of the engine's report.
  nlohmann::json report() const;

 private:
  struct PlanMaps {
    std::set<std::string> excluded;
    std::map<std::string, std::string> module_sources;   // module -> providing file
    std::map<std::string, std::string> module_commands;  // module -> argument text
    std::map<std::string, std::string> unit_commands;    // path key -> argument text
    std::set<std::string> providers;                     // path keys
    std::set<std::string> imported;
  };

  std::string modules_verdict_path_() const;
  PlanMaps plan_maps_(normalize::EnginePlan const& plan, std::vector<EntryText const*> const& texts) const;
  static bool uses_modules_(normalize::EnginePlan const& plan);
  void drop_provisional_learning_();
  // The "grant-refused" issue of a confined clangd: the plan's directories
  // that project input may not grant, and what asked for them.
  void note_refused_grants_(std::vector<LeftOutFolder> const& refused);
  void note_plan_diff_(PlanMaps const& maps, std::vector<std::string> const& units_left,
                       std::vector<std::string> const& other_arguments, normalize::EnginePlan const& plan);
  static void write_unit_(std::string const& directory, std::string const& path, std::string const& text);
  static void remove_unnamed_units_(std::string const& directory, std::set<std::string> const& named);
  // texts: what entry_texts_ gave for the plan, still valid.
  bool publish_database_(normalize::EnginePlan const& plan, std::vector<EntryText const*> const& texts);
  void plan_bookkeeping_(bool restart, Time now, std::vector<std::string> const& changed, PlanMaps maps,
                         normalize::EnginePlan const& plan);

  Peer& peer_;
  EngineTraits const& traits_;
  EngineState& state_;
  PublishedDatabase& database_;
  Preparation& preparation_;
  Quarantine const& quarantine_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::string engine_directory_;
  std::string database_directory_, prime_directory_, hints_directory_, stubs_directory_;
  EntryTexts entry_texts_;              // what each plan entry was written as, kept by file
  EntryDirectories entry_directories_;  // what each plan entry names for the grants, kept by file
  bool modules_support_ = true;
  std::string modules_verdict_;
  std::set<std::string> reported_stand_ins_;
  std::vector<std::string> planned_directories_;
  ReachPlaces reach_;  // the root is the host's
};

class ClangdChild;
class DocumentSync;
class DoomRouter;
class ImplementationIndex;
class ModuleFailures;
class Preparer;
class SetAsideFiles;

// The plan's application's Peer in the engine: each operation asked of the
// part that owns it (the clangd child, the document sync, the preparer,
// the doom routing, the module failures, the implementation index, the
// files set aside), and what the engine answers itself.
class PlanApplierAdaptor final : public PlanApplier::Peer {
 public:
  using Time = PlanApplier::Time;

  struct Parts {
    ClangdChild& child;
    DocumentSync& sync;
    Preparer& preparer;
    DoomRouter& doom;
    ModuleFailures& failures;
    ImplementationIndex& index;
    SetAsideFiles& aside;
  };

  PlanApplierAdaptor(ClangdLink& link, PlanApplier::EngineAnswers& engine, Parts parts)
      : link_(link), engine_(engine), parts_(parts) {}

  std::expected<void, base::Error> send(nlohmann::json message) override { return link_.send(std::move(message)); }
  bool excluded(std::string_view path) const override { return link_.excluded(path); }
  void accept_traffic_if_ready() override { engine_.accept_traffic_if_ready(); }
  void grants_refused(std::vector<std::string> const& folders) override { engine_.grants_refused(folders); }
  std::vector<std::string> forget_provisional() override { return engine_.forget_provisional(); }

  std::vector<Grant> const& granted() const override;
  bool confined_to_grants() const override;
  void request_restart(std::string_view reason, RestartCause cause) override;
  void schedule_plan_restart(std::string const& reason) override;
  void open_or_hold(DocumentView const& view, bool returning, Time now) override;
  void open_held_files(Time now) override;
  void prepare_modules() override;
  void close_importer_unit(std::string const& uri, std::string const& key) override;
  void forget_module_caches(bool records) override;
  bool doom_anew() override;
  bool std_from_kit() const override;
  void forget_module_failures() override;
  void scan_database(std::vector<std::string> paths, std::vector<project::MacroEnvironment> macros) override;
  void index_plan(normalize::EnginePlan const& plan, Time now) override;
  void model_origin_changed(std::string origin) override;
  bool give_back_for_command(std::string const& key) override;
  void aside_changed() override;

 private:
  ClangdLink& link_;
  PlanApplier::EngineAnswers& engine_;
  Parts parts_;
};

}  // namespace engine::clangd
