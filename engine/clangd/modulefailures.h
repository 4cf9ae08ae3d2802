// Module failures: what clangd's log says it could not build, scan or lock,
// and what the engine makes of it. A build that did not get its module lock
// is asked for again; one that names no module is kept for its importer's
// diagnostics; a module clangd found no unit for is recorded for the next
// plan, with the modules whose units it could not scan; a standard library
// module that does not build sends the project to the semantic kit's.
//
// It owns the failures seen since the plan was applied: the lock retries,
// the failures kept by importer, the modules that did not compile and the
// ones already reported, the textual imports seen once, the scan failures
// and whether the standard library comes from the kit. It may call: the
// Peer below (send to clangd, the engine's own files, which files clangd
// may see, whether clangd has read a unit, and the doom a failed compile
// sets off), the Host (documents, events, a new plan, the status), the
// watches (files that may now never get diagnostics are looked at soon) and
// the engine state (unresolved records added to the doomed modules, the
// status issues; the plan's tables, the planned units, the applied plan, the
// document records and the lifecycle read); it reads the engine database.
// Session thread only.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/moduletrouble.h"
#include "engine/clangd/process.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/watches.h"
#include "engine/engine.h"

namespace engine::clangd {

class ModuleFailures {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // clangd keeps an import textual for a moment after a plan gives the
  // module a unit: only a repeat this much later counts.
  static constexpr std::chrono::milliseconds TEXTUAL_IMPORT_GRACE{500};

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // The file is kept from clangd: excluded, set aside, held or doomed.
    virtual bool kept_from_clangd(std::string const& path) const = 0;
    // Whether clangd has read a unit planned at `planned_at` by `now`.
    virtual bool unit_read(Time planned_at, Time now) const = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public ClangdLink, public EngineAnswers {
   public:
    // A file the engine wrote itself (stubs, importer units).
    virtual bool generated(std::string_view path) const = 0;
    // A module of the project did not compile: it is doomed.
    virtual void record_doom_root(std::string const& module, std::string const& reason) = 0;

   protected:
    ~Peer() = default;
  };

  ModuleFailures(Peer& peer, EngineState& state, PublishedDatabase const& database, Watches& watches, base::Clock clock)
      : peer_(peer), state_(state), database_(database), watches_(watches), clock_(std::move(clock)) {}

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // -- What clangd's log told.
  // A module failure as the process read it (module, reason, source,
  // importer).
  void handle(ModuleFailure f);
  // A failed scan of a file for its modules: counted, and kept and shown
  // when it is more than the user's own syntax error.
  void note_scan_failure(ScanFailure const& failure);
  // The module that failed: after "Failed to compile", the module of the
  // source that did not compile.
  std::string failed_module_of(ModuleFailure const& f) const;

  // -- Lock retries.
  // Asks clangd again for the builds whose lock retry is due at `now`.
  void retry_locks(Time now);
  // When the next lock retry is due, while clangd takes traffic.
  std::optional<Time> next_lock_retry() const;

  // -- Forgetting.
  // The sources changed: locks, unplaced failures and failed compiles may
  // all be different now.
  void sources_changed();
  // A new clangd starts with no lock retries.
  void clear_lock_retries() { lock_retries_.clear(); }
  // A changed module is tried again.
  void forget_module(std::string const& module);
  // A new plan: everything but the scan failures.
  void forget_plan();
  void forget_scan_failures();

  // -- What the diagnostics, the plan and the reports read.
  // The reason a module `importer_key` imports could not be built, when
  // clangd named no module.
  // The importers whose prerequisites failed for a reason that names no
  // module (a worker ended at its deadline, a module file not there yet),
  // with the reasons, handed over and forgotten: once their modules are
  // prepared they are checked again.
  std::map<std::string, std::string> take_unplaced() { return std::exchange(unplaced_failures_, {}); }
  std::string const* unplaced_reason(std::string const& importer_key) const;
  std::map<std::string, Time> const& compile_failed_at() const { return compile_failed_at_; }
  bool compile_failed(std::string const& module) const { return compile_failed_at_.contains(module); }
  bool std_from_kit() const { return std_from_kit_; }
  ScanRecords const& scan_records() const { return scan_records_; }

 private:
  std::string module_of_unit_(std::string_view file) const;
  std::optional<FailureContext> failure_context_(ModuleFailure const& f, FailureKind kind, Time now);
  void fall_back_to_kit_(ModuleFailure const& f);
  void record_unresolved_(ModuleFailure const& f);

  Peer& peer_;
  EngineState& state_;
  PublishedDatabase const& database_;
  Watches& watches_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::map<std::string, std::string> unplaced_failures_;  // importer key -> reason
  LockRetries lock_retries_;
  std::map<std::string, Time> textual_import_seen_;
  ScanRecords scan_records_;
  // module clangd named -> the module that did not compile, when one did
  std::map<std::string, std::string> reported_failures_;
  std::map<std::string, Time> compile_failed_at_;
  bool std_from_kit_ = false;
};

class DoomRouter;
class PlanApplier;

// The failures' Peer in the engine: the plan's application says which
// files it wrote, the doom routing takes a module that did not compile,
// and the engine answers the rest itself.
class ModuleFailuresAdaptor final : public ModuleFailures::Peer {
 public:
  using Time = ModuleFailures::Time;

  ModuleFailuresAdaptor(ClangdLink& link, ModuleFailures::EngineAnswers& engine, PlanApplier const& applier,
                        DoomRouter& doom)
      : link_(link), engine_(engine), applier_(applier), doom_(doom) {}

  std::expected<void, base::Error> send(nlohmann::json message) override { return link_.send(std::move(message)); }
  bool excluded(std::string_view path) const override { return link_.excluded(path); }
  bool kept_from_clangd(std::string const& path) const override { return engine_.kept_from_clangd(path); }
  bool unit_read(Time planned_at, Time now) const override { return engine_.unit_read(planned_at, now); }
  bool generated(std::string_view path) const override;
  void record_doom_root(std::string const& module, std::string const& reason) override;

 private:
  ClangdLink& link_;
  ModuleFailures::EngineAnswers& engine_;
  PlanApplier const& applier_;
  DoomRouter& doom_;
};

}  // namespace engine::clangd
