// The clangd engine's own class, shared by the sources that hold its
// methods by concern (engine.cpp keeps construction, the public face and
// what the request road asks of it; the others are named after what they
// do). Only the engine's sources include it: everyone else makes the engine
// through make_engine in engine.h.
#pragma once

#include "engine/clangd/engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <format>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/uri.h"
#include "base/version.h"
#include "base/workers.h"
#include "engine/clangd/appliedplan.h"
#include "engine/clangd/backoff.h"
#include "engine/clangd/builtmodules.h"
#include "engine/clangd/cachevolume.h"
#include "engine/clangd/clangdchild.h"
#include "engine/clangd/clangdchildadaptor.h"
#include "engine/clangd/clangdmessages.h"
#include "engine/clangd/clangdwatch.h"
#include "engine/clangd/crashreport.h"
#include "engine/clangd/database.h"
#include "engine/clangd/definition.h"
#include "engine/clangd/definitionfinder.h"
#include "engine/clangd/diagnosticsrelay.h"
#include "engine/clangd/diskwatch.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/documentsync.h"
#include "engine/clangd/doomedmodules.h"
#include "engine/clangd/doomrouter.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/entrytexts.h"
#include "engine/clangd/errors.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/exitwait.h"
#include "engine/clangd/fileidentity.h"
#include "engine/clangd/grantquestion.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/hazards.h"
#include "engine/clangd/heldfiles.h"
#include "engine/clangd/implementationindex.h"
#include "engine/clangd/implementations.h"
#include "engine/clangd/incidents.h"
#include "engine/clangd/ledger.h"
#include "engine/clangd/ledgerstore.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/locks.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/moduletrouble.h"
#include "engine/clangd/notices.h"
#include "engine/clangd/planapplier.h"
#include "engine/clangd/plandiff.h"
#include "engine/clangd/plannedunits.h"
#include "engine/clangd/plantables.h"
#include "engine/clangd/preparation.h"
#include "engine/clangd/preparer.h"
#include "engine/clangd/primer.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/recentedits.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/restartgate.h"
#include "engine/clangd/restarts.h"
#include "engine/clangd/sampler.h"
#include "engine/clangd/searches.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/settlement.h"
#include "engine/clangd/spill.h"
#include "engine/clangd/statusissues.h"
#include "engine/clangd/units.h"
#include "engine/clangd/unsafefiles.h"
#include "engine/clangd/watchdogs.h"
#include "engine/clangd/watches.h"
#include "engine/clangd/workarounds.h"
#include "engine/clangd/workstatus.h"
#include "normalize/plan.h"
#include "project/compdb.h"
#include "project/conditions.h"
#include "project/scan.h"
#include "project/sources.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/dirs.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

using Steady = std::chrono::steady_clock;
using SteadyTime = Steady::time_point;
inline constexpr SteadyTime NEVER = SteadyTime::max();

// The engine the workspace sees. It owns the parts listed first among its
// members (the engine state: its lifecycle, the document records, held
// files, the plan and its tables, the planned units, the doomed modules and
// the status issues; then the restarts, exit
// settlement, unsafe files, watches, the preparation's state, the background
// units, the plan's module tables, the request road, the definition finder,
// the status issues, the module failures, the cache volume, the preparer and
// the implementation index; then the crash ledger, the recent edits, the
// incidents, the files set aside, the
// watch over texts on disk, the diagnostics relay, the document sync, the
// doom routing, the plan's application, the reading of
// clangd's messages, the watches' steps and, last, the clangd child, which
// owns the process), and does what they decide: it tells the host and moves
// the state from one part to the next. The parts that act call back only
// through their Peer interfaces. What a Peer asks of a sibling part is
// answered by the adaptor beside that part (`ClangdWatchAdaptor` and its
// neighbours, each given the siblings it reaches here); the engine itself
// answers only what is its own (the link every part shares, the background
// units, a start and an end of clangd), privately, through the
// `EngineAnswers` each Peer sets apart.
class ClangdEngine final : public Engine,
                           private ClangdLink,
                           private RequestRoad::Peer,
                           private DefinitionFinder::EngineAnswers,
                           private ModuleFailures::EngineAnswers,
                           private ImplementationIndex::EngineAnswers,
                           private Preparer::EngineAnswers,
                           private DocumentSync::EngineAnswers,
                           private DiagnosticsRelay::EngineAnswers,
                           private ClangdChild::EngineAnswers,
                           private PlanApplier::EngineAnswers,
                           private ClangdMessages::EngineAnswers {
 public:
  explicit ClangdEngine(Options options);

  ~ClangdEngine() override;

  std::string_view id() const override;
  std::span<MethodCapability const> methods() const override;
  EngineTraits traits() const override;

  EngineStatus status() const override;

  void start(Host& host) override;

  void shut_down() override;

  void configure_plan(normalize::PlanInput& input) const override;

  void apply(normalize::EnginePlan const* plan) override;

  void document(DocumentEvent const& event) override;

  void notify(json const& message) override;

  void sources_changed() override;

  void warm(std::span<std::string const> paths) override;

  bool claims(RequestView const& request) const override;

  void request(RequestView const& view, json const& message, Reply reply) override;

  void cancel(json const& id) override;

  void detach(json const& id) override;

  void client_response(std::int32_t generation, json const& id, json const& response) override;

  void handle_event(EngineEvent& event) override;

  std::optional<TimePoint> next_deadline() const override;

  void handle_timers() override;

  json report() const override;

  bool restart_on_request() override;

  bool clear_cache_on_request(std::string_view aside) override;

  std::int64_t generation_started_at() const override;

  void payload_checked() override;

  bool version_known(std::string const& version) override;

  bool busy_with(std::string_view path) const override;

 private:
  SteadyTime now_() const;
  // What every part asks alike of the engine, answered once for all.
  ClangdLink& link_() { return *this; }
  // The engine's version and the workarounds in force for it, in the log.
  void log_version_() const;
  // The folders the editor's answers granted for the workspace join the
  // user's grants (enginegrants.cpp).
  void load_granted_folders_();
  void add_user_grants_(std::vector<std::string> const& folders);
  // True when the response answers the grant question.
  bool grant_answered_(json const& id, json const& response);

  bool formats_aside_(lsp::MethodTraits const& method, std::string_view path) const;

  void format_aside_(RequestView const& view, json const& message, Reply reply, SteadyTime deadline);

  void note_module_built_(std::string const& module);

  void note_ast_build_(std::string file, std::int64_t version);

  void start_waiting_for_plan_();

  json to_engine_(json message) const;

  void sweep_overdue_(SteadyTime now);

  // ---- What every part asks alike: a message sent, a file kept out ----
  std::expected<void, base::Error> send(json message) override;
  bool excluded(std::string_view path) const override;

  // ---- What the request road asks of the engine ----
  Reply reply_for(json const& request, Reply reply, SteadyTime deadline) override;
  void answered(std::string const& uri, bool ok) override;
  void own_answered(lsp::MethodTraits const& method, json const& message) override;
  bool reopen_dropped(std::string const& uri, SteadyTime sent_at) override;
  void overdue(PendingRequest const& pending, std::string const& path, SteadyTime now) override;
  TimeoutVerdict charge(PendingRequest const& pending, std::string const& path, SteadyTime now) override;

  // ---- What the other parts ask the engine itself; the rest of their
  // Peers is answered by an adaptor beside each part, from the part that
  // owns the operation ----
  // A background unit opened and closed (the document sync, the
  // implementation index, the definition finder).
  bool open_in_background(std::string const& path, std::string const& module, SteadyTime now, bool for_index) override;
  void close_background(std::string const& key) override;
  // The document sync and the diagnostics relay.
  bool doomed(std::string_view path) const override;
  // The module failures.
  bool kept_from_clangd(std::string const& path) const override;
  bool unit_read(SteadyTime planned_at, SteadyTime now) const override;
  // The preparer.
  void check_failed_importers() override;
  // The diagnostics relay.
  project::ScanResult scan_with_command(std::string_view text, std::string const& key) const override;
  bool background_diagnostics(std::string const& uri, json const& params) override;
  // The reading of clangd's messages.
  void settle_disk_builds(SteadyTime now) override;
  // The plan's application.
  void accept_traffic_if_ready() override;
  void grants_refused(std::vector<std::string> const& folders) override;
  std::vector<std::string> forget_provisional() override;
  // The clangd child.
  void clangd_starting() override;
  void session_ended() override;
  void become_incompatible(std::string const& line) override;

  // ---- Exits, restarts and files set aside ----

  void confirm_recovery_(SteadyTime now);

  void hand_back_on_request_();

  void rebuild_importers_of_deleted_(json const& message);

  void background_units_step_(SteadyTime now);

  void handle_module_lock_wait_(std::string const& path);

  // The records of module verdicts, kept by the doomed-modules part.
  using UnresolvedModule = engine::clangd::UnresolvedModule;
  using DoomRoot = engine::clangd::DoomRoot;
  using DoomedFile = engine::clangd::DoomedFile;

  Options options_;
  bool version_pending_ = options_.version_pending;
  EngineTraits traits_;

  // ---- The parts: each owns its state, and every acting part has a test
  // of its own ----
  EngineState state_;         // what most parts share, handed whole to the parts that act on it
  Restarts restarts_;         // the next restart, its gate and the history of restarts
  ExitSettlement exits_;      // the exit being settled, the back-off after exits, the last exit
  UnsafeFiles unsafe_files_;  // path key -> a file kept from clangd for its text on disk
  Watches watches_{std::chrono::milliseconds(options_.stuck_check_after_ms),
                   std::chrono::milliseconds(options_.stuck_window_ms)};  // the watches over a running clangd
  Preparation preparation_;             // module preparation: the primer and its documents
  BackgroundUnitSet background_units_;  // path key -> a file open in clangd without the editor
  PublishedDatabase database_;          // the engine database published: its files, commands and left-out files
  RequestRoad road_{*this,         state_.documents, state_.held_files, watches_.spin_watch(), state_.lifecycle,
                    options_.clock};  // requests sent, queued, answered
  // definition requests held while the units that define their answer are built
  DefinitionFinderAdaptor definitions_peer_{*this, road_};
  DefinitionFinder definitions_{definitions_peer_, state_, background_units_, options_.clock};
  // what clangd could not build, scan or lock, and what was made of it
  ModuleFailuresAdaptor failures_peer_{link_(), *this, applier_, doom_};
  ModuleFailures failures_{failures_peer_, state_, database_, watches_, options_.clock};
  // the trash, and clangd's module files while the cache volume is full
  CacheVolume volume_{child_, restarts_, exits_, state_.lifecycle, state_.issues, options_.clock};
  // module preparation through importer units, and the built-module records
  PreparerAdaptor preparer_peer_{link_(), *this, child_, doom_, failures_};
  Preparer preparer_{preparer_peer_,
                     {std::chrono::milliseconds(options_.preparation_stall_ms),
                      traits_.parallel_preparation && series_22(options_.version) && !changed_engine(options_.version),
                      std::ranges::find(options_.features, "owned-module-cache") != options_.features.end()},
                     state_,
                     {preparation_, database_, background_units_},
                     options_.clock};
  // implementation units opened in clangd for its index, one at a time
  ImplementationIndexAdaptor index_peer_{*this, document_sync_, road_, definitions_};
  ImplementationIndex index_{index_peer_,
                             {options_.prime_implementations && traits_.foreground_implementations,
                              std::chrono::milliseconds(options_.implementation_retry_ms),
                              std::chrono::milliseconds(options_.implementation_quiet_ms)},
                             state_,
                             {background_units_, database_, preparation_},
                             options_.clock};

  // ---- What the facade still keeps itself ----
  // the editor's question whether clangd may read folders it is refused
  GrantQuestion grant_question_;
  std::int64_t grant_questions_ = 0;
  std::vector<MethodCapability> methods_;
  Host* host_ = nullptr;
  event::Sink event_sink_;
  std::string database_directory_;
  std::optional<SteadyTime> sources_changed_at_;
  std::uint64_t formatted_aside_ = 0;
  Quarantine quarantine_;
  LedgerStore crash_ledger_{quarantine_, state_.plan_tables,
                            options_.clock};  // the crash ledger on disk and its verdicts
  RecentEdits recent_;                        // when each file was last touched, and the last edit
  // what clangd was doing when something went wrong, one of a kind a minute
  IncidentsAdaptor incidents_peer_{child_, aside_, state_.lifecycle};
  Incidents incidents_{
      incidents_peer_, state_, {quarantine_, restarts_, exits_, database_}, options_.version, options_.clock};
  // the record of each file set aside and the restarts waiting for its edits
  SetAsideAdaptor aside_peer_{link_(), document_sync_, child_, recent_, incidents_};
  SetAsideFiles aside_{aside_peer_, state_, {quarantine_, crash_ledger_, unsafe_files_}, options_.clock};
  // clangd's diagnostics, rewritten where they mislead, on their way to the editor
  DiagnosticsRelayAdaptor diagnostics_peer_{*this, applier_, builds_in_flight_, definitions_, aside_, failures_};
  DiagnosticsRelay diagnostics_{diagnostics_peer_,
                                {traits_.failed_module_fallback, traits_.view_const_drop,
                                 traits_.directive_diagnostic_move, traits_.buffer_import_notes},
                                state_,
                                watches_,
                                options_.clock};
  // the editor's documents as clangd is given them, and the files warmed for it
  DocumentSyncAdaptor document_sync_peer_{link_(), *this, diagnostics_, road_, preparer_, aside_};
  DocumentSync document_sync_{document_sync_peer_,
                              {traits_.dot_name_rewrite, options_.diagnostics_while_typing},
                              state_,
                              {background_units_, watches_, database_, quarantine_},
                              options_.clock};
  // watched files' texts judged before they reach clangd
  DiskWatchAdaptor disk_watch_peer_{link_(), document_sync_, aside_, incidents_};
  DiskWatch disk_watch_{disk_watch_peer_,
                        {traits_.dot_name_rewrite, traits_.own_import_stand_ins},
                        state_,
                        unsafe_files_,
                        options_.clock};
  RebuildTally rebuilds_;
  std::uint64_t log_lines_left_out_ = 0;  // clangd's lines the server log left out, over every generation
  std::string file_identity_;             // clangd's latest word on its cache files' identity; empty before any
  bool owned_cache_refused_ = false;      // clangd's probe refused the owned module cache on this platform
  BuildsInFlight builds_in_flight_;
  // the files of doomed modules routed away from clangd, and back
  DoomRouterAdaptor doom_peer_{link_(), applier_, preparer_, document_sync_, failures_};
  DoomRouter doom_{
      doom_peer_, traits_.failed_module_fallback, state_, {preparation_, quarantine_, recent_}, options_.clock};
  // the plan applied to clangd: the engine database, and what the plan changes
  PlanApplierAdaptor applier_peer_{
      link_(), *this, {child_, document_sync_, preparer_, doom_, failures_, index_, aside_}};
  PlanApplier applier_{applier_peer_, traits_, options_.clangd, state_, {database_, preparation_, quarantine_},
                       options_.clock};
  // what clangd sends besides its answers, on its way
  ClangdMessagesAdaptor messages_peer_{*this, road_, preparer_, diagnostics_, builds_in_flight_};
  ClangdMessages messages_{messages_peer_, state_, {background_units_, watches_}, options_.clock};
  // the steps of the watches over a running clangd, and when it last answered
  ClangdWatchAdaptor watch_peer_{child_, aside_, road_, failures_, incidents_};
  ClangdWatch watch_{
      watch_peer_, state_, {watches_, restarts_, quarantine_, background_units_, preparation_}, options_.clock};
  ClangdChildAdaptor child_peer_{
      *this, {applier_, failures_, road_, volume_, builds_in_flight_, unsafe_files_, recent_, aside_, incidents_}};
  // Declared last: destroyed first, so no callback of a live clangd
  // outlives the state it would post about.
  ClangdChild child_{child_peer_, options_, state_, {restarts_, exits_, crash_ledger_}};
};

}  // namespace engine::clangd
