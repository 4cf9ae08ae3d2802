// The state behind a Workspace, shared by the files that implement it:
// lifecycle (workspace.cpp), timers (timers.cpp), and one folder per
// concern: documents/, routing/, model/, status/, cache/ and incidents/. A
// concern whose state stands alone is a part with an interface of its own
// (RecentFiles, RequestRecords, AutoBundles, ...), which Impl owns as a
// member; the rest is still Impl's own. A part that acts on the rest of the
// workspace is given a Peer, the interface of the operations it may call,
// answered by an adaptor declared beside the part (EngineHost, Diagnostics,
// ModelRoad with the TargetSelector and BuildProgramWatch it holds,
// TokenRequests, AwaitedAnswers, Prefetcher, IncidentWriter, Kits, Planning,
// WorkspaceStatus, CacheWork, ReviewRuns).
// The adaptor answers what every part asks alike from the workspace's basics
// (WorkspaceBasics, orchestrator/jobsadaptor.h), asks each sibling for its
// operation, and asks Impl only what Impl alone can answer: the part's
// WorkspaceAnswers, implemented below. No Peer hands out a sibling part, and
// the stores a part works on are given to its constructor. The plan reads
// the road, the status reads the cache work, the road, the plan and the
// kits, the road drives the kits and the token requests read the plan, never
// the other way: what the road wants of the plan, that the road's, the
// plan's or the cache work's facts changed what the status shows, and that a
// plan was made, come back to Impl, which acts on it; what the kits' looks
// and install ask of the road, and what the build-program watch's looks ask
// of the status, come back to their caller.
// The diagnostics read the road, the plan and the reviews: that a
// document's diagnostics changed comes back to Impl (publish_diagnostics).
//
// Impl is a struct whose members its sources and its parts all share: every
// name is plain, as in any struct. A trailing underscore is kept for what a
// class keeps private.
//
// Every member is read and written on the session thread only. Members are
// released in reverse declaration order; the destructor answers the jobs and
// destroys the engines first, while everything they may call is still there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/native/index.h"
#include "normalize/plan.h"
#include "normalize/plan_patch.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/cache/cachetasks.h"
#include "orchestrator/cache/cachework.h"
#include "orchestrator/cache/instance.h"
#include "orchestrator/documents/diagnostics.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/enginediagnostics.h"
#include "orchestrator/documents/highlights.h"
#include "orchestrator/documents/openpaths.h"
#include "orchestrator/documents/recentfiles.h"
#include "orchestrator/documents/tokenrequests.h"
#include "orchestrator/documents/tokens.h"
#include "orchestrator/documents/uris.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/documents/watchpolling.h"
#include "orchestrator/host.h"
#include "orchestrator/incidents/autobundles.h"
#include "orchestrator/incidents/incidentwriter.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/incidents/toolruns.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/loadstate.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/replanstate.h"
#include "orchestrator/review.h"
#include "orchestrator/routing/answer.h"
#include "orchestrator/routing/answering.h"
#include "orchestrator/routing/awaitedanswers.h"
#include "orchestrator/routing/completion.h"
#include "orchestrator/routing/dueanswers.h"
#include "orchestrator/routing/prefetcher.h"
#include "orchestrator/routing/readonlyfiles.h"
#include "orchestrator/routing/requestjobs.h"
#include "orchestrator/routing/requestrecords.h"
#include "orchestrator/routing/routing.h"
#include "orchestrator/routing/wordanswers.h"
#include "orchestrator/status/report.h"
#include "orchestrator/status/workspacestatus.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "project/model.h"
#include "project/modelcache.h"
#include "spec/kit.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using SteadyTime = std::chrono::steady_clock::time_point;

// The text "uri" of params.textDocument, or "".
std::string uri_of_params(json const& params);

struct Workspace::Impl final : EngineHost::WorkspaceAnswers,
                               ModelRoad::WorkspaceAnswers,
                               BuildProgramWatch::WorkspaceAnswers,
                               TokenRequests::WorkspaceAnswers,
                               Prefetcher::WorkspaceAnswers,
                               ReviewRuns::WorkspaceAnswers,
                               AwaitedAnswers::WorkspaceAnswers,
                               Planning::WorkspaceAnswers,
                               WorkspaceStatus::WorkspaceAnswers,
                               CacheWork::WorkspaceAnswers {
  // One routed client request (routing/requestjobs.h).
  using Job = RequestJob;

  Impl(std::string root, std::string key, SessionOptions options, engine::PayloadPaths payload,
       bool payload_integrity_failed, bool kits_enabled, std::string compiler, std::shared_ptr<EventChannel> channel,
       ClientSink& sink);
  ~Impl();

  // Lifecycle.
  void start(json params, bool client_supports_status, bool poll_watched_files,
             std::function<void(json)> on_capabilities);
  void shut_down();
  void cancel(json const& id);
  // Ends every job with an error reply; used when the workspace goes away.
  void answer_every_job();

  // Request jobs.
  void route_client_request(json const& request, lsp::MethodTraits const& method);
  // Engine selection and the chain or fan-out that follows it.
  void route_to_engines(std::uint64_t id);
  void ask_next(std::uint64_t id);
  void chain_answered(std::uint64_t id, std::string const& engine, engine::Answer answer);
  void merge_answer(std::uint64_t id, std::string const& engine, engine::Answer answer);
  void finish_job(std::uint64_t id, json result, std::optional<answer::Provenance> provenance) override;
  // A result already written as compact JSON text (result, then tail),
  // passed on unparsed.
  void finish_job_text(std::uint64_t id, std::shared_ptr<std::string const> result, std::string_view tail) override;
  // The pieces one after the other are the result's compact text.
  void finish_job_text(std::uint64_t id, std::string_view head, std::string_view body, std::string_view tail);
  void finish_job_with_error(std::uint64_t id, json error) override;
  void finish_job_cancelled(std::uint64_t id) override;
  std::optional<std::chrono::milliseconds> request_budget(Job const& job) const override;
  void route_space_triggered(std::uint64_t id);
  void note_request(Job const& job, std::string_view outcome);
  engine::Reply reply_for(std::uint64_t id, engine::Engine const& engine, bool fan_out);
  // Every reply handed to an engine goes through later: its answer waits in
  // answers_due until the outermost workspace operation of this turn has
  // returned.
  engine::Reply later(engine::Reply reply) override;
  DueAnswers answers_due;

  // Read-only files (the part read_only below): edits of them are refused,
  // and a rename is first checked against where its symbol is defined and
  // declared.
  bool refuse_edit(std::uint64_t id);
  void preflight_rename(std::uint64_t id, bool retry, std::optional<os::fs::stamp> stamp);

  // Request notes.
  json explain_if_preparing(Job const& job, json result) const;
  void note_formatting(lsp::MethodTraits const& method, std::string const& path, engine::RequestView const& view);

  // The answer layer's part of the road.
  bool answered_from_word(std::uint64_t id, std::string const& uri, base::Position position);
  void note_core_completion(std::string const& path, SteadyTime started) override;
  void note_word_answer(Job const& job, json const& result);
  void keep_answer(Job const& job, json const& result);
  void answer_without_core(std::uint64_t id);
  // Builds the job's question and looks it up; true when the job was served.
  bool ask_answer_cache(std::uint64_t id, std::string const& uri, bool open);
  // Shortens the job's deadline to the wait for a kept answer.
  void arm_kept_wait(Job& job);
  bool serve_kept(std::uint64_t id);
  // Whether finish_job leaves a result, not null, as it is for any method.
  bool finish_adds_nothing(Job const& job) const;
  // Whether an engine's result, not null, can go out as the engine wrote it:
  // finish_job would change nothing in it.
  bool finish_keeps(Job const& job) const;
  // Whether a kept completion can go out as text: finish_job would change
  // nothing in it.
  bool kept_text_fits(Job const& job) const;
  std::int64_t kept_answer_wait(Job const& job) const;
  std::string answer_fingerprint(std::string const& path, std::string const& text) const override;
  // The last fingerprint made: a file importing many modules is asked about
  // again and again while nothing it depends on changes.
  struct FingerprintMemo {
    std::uint64_t generation = 0;
    std::string path;
    std::string base;
    std::string text;
    std::string fingerprint;
  };
  mutable std::optional<FingerprintMemo> fingerprint_memo;
  bool core_out_of_service() const override;
  // Awaited answers, asks ahead and token checks past their time, and the
  // throttled save of answers.
  std::optional<SteadyTime> answer_deadline() const;
  void answer_timers(SteadyTime now);

  // Open documents.
  void did_open(json const& params);
  void did_change(json const& message, json const& params);
  void did_close(json const& message, json const& params);
  void did_save(json const& message, json const& params);
  void document_event(engine::DocumentChange change, Document const& document, json const* message,
                      engine::DocumentView const* extra = nullptr);
  // Scans an edited open document for the module index unless its last edit
  // kept every module line as it was; says whether it kept them.
  bool rescan_edited(Document const& document);
  // A part whose diagnostics changed tells the workspace, and the
  // diagnostics part (below) makes them again.
  void publish_diagnostics(std::string const& uri, bool force) override { diagnostics.publish(uri, force); }

  // The module index and the native engine over it.
  void make_native_engine(EngineFactories& factories);
  void index_update(std::string const& path, std::string_view text);
  // Keyword and template items for a completion at the position.
  void native_items(Job& job, base::Position position);

  // Timers.
  std::optional<SteadyTime> next_deadline() const;
  void handle_timers();
  void renew_lease(SteadyTime now);

  // Identity and configuration.
  std::string root;
  std::string key;
  SessionOptions options;
  // Every deadline, age and time stamp of the workspace, its parts and its
  // engines is read here (options.clock); a job off the session thread
  // takes a copy.
  SteadyTime steady_now() const { return options.clock.now(); }
  std::chrono::system_clock::time_point wall_now() const { return options.clock.wall_now(); }
  std::shared_ptr<EventChannel> channel;
  ClientSink& sink;
  std::string compiler;
  bool kits_enabled = true;
  bool fold_case = false;

  // Cache folder and lease.
  CacheFolder cache_folder;

  engine::PayloadPaths payload;
  bool payload_integrity_failed = false;

  // Documents.
  DocumentStore documents;
  OpenPaths open_paths{root, fold_case};
  RecentFiles recent_files{root, fold_case};
  UriMap uris;
  engine::native::index::ModuleIndex module_index;

  // Watched files: whether the editor watches them itself, else their
  // polling.
  bool client_watches_files = true;
  WatchPollingAdaptor watch_polling_peer{basics};
  WatchPolling watch_polling{watch_polling_peer};

  // The client.
  json client_params;
  std::string started_at;
  std::function<void(json)> on_capabilities;

  // Engines: the native engine first.
  std::vector<EnginePointer> engines;
  engine::Engine* core_engine = nullptr;
  engine::Engine* native_engine = nullptr;
  json engine_capabilities;
  bool capabilities_sent = false;
  tokens::Legend legend;
  // How many type and modifier names the editor was told of; the legend
  // may grow after that, the editor's does not.
  std::size_t announced_types = 0;
  std::size_t announced_modifiers = 0;

  bool tokens_refresh_supported = false;

  // What the engines said of the open documents' diagnostics.
  EngineDiagnostics engine_diagnostics{core_engine};

  // Journal and request statistics.
  Journal journal{options.clock};
  std::map<std::string, completion::EnginePace, std::less<>> engine_pace;
  std::uint64_t space_trigger_checks = 0;
  std::uint64_t space_trigger_passed = 0;
  std::uint64_t space_trigger_max_micros = 0;
  std::uint64_t space_trigger_total_micros = 0;
  std::uint64_t words_without_core = 0;
  std::uint64_t changes_applied = 0;
  std::string last_change_at;

  // Jobs.
  bool client_vscode_like = false;
  bool client_snippets = false;
  RequestJobs jobs;
  bool refilter = true;
  std::unordered_map<std::string, std::uint64_t> core_asks;
  ReadOnlyFiles read_only{uris, fold_case};

  std::int64_t snapshot_generation = 0;
  std::map<std::string, SteadyTime, std::less<>> typed_at;

  // Request records, per method and per file.
  RequestRecords request_records{steady_now(), options.clock};
  std::map<std::string, std::string, std::less<>> not_formatted;

  // What a batch of watched files' changes sets off (documents/watch.cpp).
  void handle_watched_files(json const& changes);

  // What every part's adaptor answers alike.
  WorkspaceBasics basics{root,
                         key,
                         fold_case,
                         options,
                         options.workers != nullptr ? *options.workers : own_workers,
                         channel,
                         sink,
                         client_params,
                         engines,
                         core_engine,
                         closing,
                         shut,
                         started_at,
                         client_watches_files,
                         typed_at,
                         snapshot_generation,
                         compiler,
                         kits_enabled,
                         payload,
                         payload_integrity_failed};

  // Review runs.
  ReviewRunsAdaptor reviews_peer{basics, *this, host};
  ReviewRuns reviews{reviews_peer};

  // Tool runs, kept in the journal.
  ToolRuns tool_runs{journal};

  // Kept answers: the layer, and the core-engine answers awaited for
  // requests already answered.
  std::optional<answering::Layer> answers;
  // Where the layer keeps this workspace's answers between sessions.
  std::string answers_folder() const override;
  // Completion answers reused while a word is typed; the awaited answers
  // keep late ones there.
  WordAnswers word_answers;
  // What the parts read of the workspace's stores and never change.
  WorkspaceStores stores{cache_folder, documents,          open_paths,      uris,
                         module_index, engine_diagnostics, request_records, auto_bundles};
  AwaitedAnswersAdaptor awaited_peer{basics, *this, prefetcher};
  AwaitedAnswers awaited{awaited_peer, stores, jobs, word_answers};
  bool answers_enabled() const override { return answers && answers->enabled(); }
  void count_background(std::string const& outcome) override {
    if (answers) answers->count_background(outcome);
  }
  void keep_core_answer(answering::Asked const& asked, json const& answer,
                        std::optional<answering::Served> const& served, std::int64_t took) override;

  // The incidents the engines report, each written with the workspace's
  // picture.
  IncidentWriterAdaptor incidents_peer{basics, model_road, planning};
  IncidentWriter incidents{incidents_peer, stores, journal};

  // Automatic bundles (workspaceincidents.cpp): the session's request, the
  // codes asked for once, and the bundles written for them.
  AutoBundles auto_bundles;
  void request_auto_bundles() override;
  void note_auto_bundle(std::string const& code, std::string const& path);

  // The cache tasks, the cache view, sweeps and resets.
  CacheWorkAdaptor cache_work_peer{basics, *this, {model_road, planning, token_requests, kept_tokens, journal}};
  CacheWork cache_work{cache_work_peer, stores};
  void forget_kept_answers() override {
    if (answers) answers->forget_all();
  }

  // The status and what it is made of.
  WorkspaceStatusAdaptor workspace_status_peer{basics, *this, {cache_work, answers_due, model_road, planning, kits}};
  WorkspaceStatus workspace_status{workspace_status_peer, stores, journal};

  // Completion answers reused while a word is typed.
  std::uint64_t keywords_without_engine = 0;
  std::uint64_t templates_without_engine = 0;
  std::uint64_t from_word = 0;
  void note_word_answer_at(std::string const& uri, std::string const& text, base::Position position,
                           json const& answer);
  json completion_report() const;

  // Requests of the workspace's own to the core engine: receiver types, so
  // member answers serve every receiver of a type, and completions asked
  // ahead of the user while the engine is idle.
  PrefetcherAdaptor prefetcher_peer{basics, *this, workspace_status};
  Prefetcher prefetcher{prefetcher_peer, stores, answers};

  // What the engines are given as their host, and what it may call.
  EngineHostAdaptor host_peer{basics, *this, {workspace_status, planning, journal, cache_work, diagnostics, incidents}};
  EngineHost host{host_peer, stores};
  // The open documents' diagnostics, made of the engines' word and what the
  // model, the plan, the build programs and the review say.
  DiagnosticsAdaptor diagnostics_peer{basics, {model_road, planning, reviews, workspace_status}};
  Diagnostics diagnostics{diagnostics_peer, stores, engine_diagnostics};
  // workspace.cpp
  void core_settled(std::string_view engine, json const& capabilities) override;
  void engine_tokens_moved() override;

  // Kept semantic tokens: moved with edits, read from and written to the
  // workspace's token files, and the token requests built on them.
  highlights::Store kept_tokens;
  TokenRequestsAdaptor token_requests_peer{basics, *this, planning, workspace_status};
  TokenRequests token_requests{token_requests_peer, stores, kept_tokens, jobs};
  // What the token requests may call that the peers above do not give.
  bool editor_refreshes_tokens() const override { return tokens_refresh_supported; }
  tokens::Legend const& token_legend() const override { return legend; }
  std::size_t told_token_types() const override {
    return capabilities_sent ? announced_types : legend.token_types.size();
  }
  std::size_t told_token_modifiers() const override {
    return capabilities_sent ? announced_modifiers : legend.token_modifiers.size();
  }

  // ---- Project integration: the model and the road it comes by, the kits
  // and the plan, each a part of its own (model/), and what the documents and
  // the status take from them. ----
  ModelRoadAdaptor model_road_peer{basics, *this, {kits, journal}};
  TargetSelectorAdaptor target_selector_peer{basics};
  BuildProgramWatchAdaptor build_program_watch_peer{basics, *this, planning, journal};
  ModelRoad model_road{model_road_peer, target_selector_peer, build_program_watch_peer,
                       stores,          module_index,         watch_polling.patterns()};
  // The road's wish of the plan, which the road cannot reach, and what the
  // status hears of the road and the plan, whose facts it reads.
  void plan_wanted(ModelRoad::PlanWanted wanted) override;
  void facts_changed() override { workspace_status.update(); }
  void first_model_taken(std::string const& origin) override { workspace_status.note_startup_model(origin); }
  bool status_gate_open() const override { return workspace_status.allowed(); }
  KitsAdaptor kits_peer{basics, journal};
  Kits kits{kits_peer};
  PlanningAdaptor planning_peer{basics, *this, {journal, model_road, kits}};
  Planning planning{planning_peer, stores};
  // A plan made: the token files its keys name are read.
  void plan_made() override { token_requests.read_kept_after_plan(); }
  // A change of the plan's arguments: no kept answer or token is settled.
  void unsettle_kept_answers() override {
    if (answers) answers->everything_changed();
    kept_tokens.unsettle_all();
  }

  // An opened or edited document whose module structure the plan does not
  // know asks for a replan, or, with a model scanned from sources, a reload.
  void note_structure_change(std::string const& path, bool typing, bool opened);

  bool shut = false;
  // Set while the destructor runs: callbacks then find nothing to do.
  bool closing = false;

  // Asks on a worker whether the cache directory is on a Dev Drive; the
  // answer comes back as a probed_dev_drive event.
  void probe_dev_drive();
  // Last, so it goes first: its jobs are asked to stop and joined before any
  // other member is destroyed.
  base::Workers own_workers;
};

}  // namespace orchestrator
