// The state behind a Workspace, shared by the files that implement it:
// lifecycle (workspace.cpp), the engine host (host.cpp), timers (timers.cpp),
// and one folder per concern: documents/, routing/, model/, status/, cache/
// and incidents/. A concern whose state stands alone is a part with an
// interface of its own (RecentFiles, RequestRecords, AutoBundles, ...),
// which Impl owns as a member; the rest is still Impl's own. A part that
// acts on the rest of the workspace (ModelRoad, Kits, Planning,
// TokenRequests) is given Impl and reaches what its header says it may call.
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
#include "orchestrator/cache/cache_folder.h"
#include "orchestrator/cache/cache_tasks.h"
#include "orchestrator/cache/instance.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/highlights.h"
#include "orchestrator/documents/open_paths.h"
#include "orchestrator/documents/recent_files.h"
#include "orchestrator/documents/token_requests.h"
#include "orchestrator/documents/tokens.h"
#include "orchestrator/documents/uris.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/incidents/auto_bundles.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/load_state.h"
#include "orchestrator/model/model_road.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/replan_state.h"
#include "orchestrator/routing/answer.h"
#include "orchestrator/routing/answering.h"
#include "orchestrator/routing/completion.h"
#include "orchestrator/routing/due_answers.h"
#include "orchestrator/routing/prefetch_pace.h"
#include "orchestrator/routing/request_jobs.h"
#include "orchestrator/routing/request_records.h"
#include "orchestrator/routing/routing.h"
#include "orchestrator/routing/word_answers.h"
#include "orchestrator/status/report.h"
#include "orchestrator/workspace.h"
#include "project/model.h"
#include "project/modelcache.h"
#include "spec/kit.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using SteadyTime = std::chrono::steady_clock::time_point;

// The text "uri" of params.textDocument, or "".
std::string uri_of_params(json const& params);

struct Workspace::Impl final : engine::Host {
  // One routed client request (routing/request_jobs.h).
  using Job = RequestJob;

  // A request whose reply was already given (from a kept answer, or as
  // cancelled) and whose core-engine answer is awaited, to be kept.
  struct Background {
    answering::Asked asked;
    std::optional<answering::Served> served;
    json request;
    SteadyTime started;
    SteadyTime kept_at;
    SteadyTime expires;
    // The open document's version when the check began (0: not open), and
    // whether the engine's answer is announced when it comes.
    std::int64_t version = 0;
    bool announce = false;
  };

  Impl(std::string root, std::string key, SessionOptions options, engine::PayloadPaths payload,
       bool payload_integrity_failed, bool kits_enabled, std::string compiler, std::shared_ptr<EventChannel> channel,
       ClientSink& sink);
  ~Impl() override;

  // engine::Host
  std::string const& root_directory() const override { return root; }
  std::string const& cache_directory() const override { return cache_folder.cache_directory(); }
  std::string const& shared_directory() const override { return cache_folder.shared_directory(); }
  json const& client_initialize_params() const override { return client_params; }
  std::function<void(json)> event_sink(std::string_view engine) override;
  void send_to_client(json const& message) override;
  std::string client_request_id(std::string_view engine, std::int32_t generation, json const& id) const override;
  void publish_engine_diagnostics(std::string_view engine, std::string const& uri, json diagnostics,
                                  std::optional<std::int64_t> version) override;
  void forget_engine_diagnostics(std::string_view engine) override;
  void engine_settled(std::string_view engine, json const& capabilities) override;
  void status_changed() override;
  void request_replan() override;
  void semantic_tokens_changed() override;
  // What the engines are shown of an open document.
  static engine::DocumentView view_of(Document const& document);
  std::vector<engine::DocumentView> documents() const override;
  std::optional<engine::DocumentView> document(std::string_view uri) const override;
  std::vector<engine::DocumentView> documents_at(std::string_view key) const override;
  bool has_document(std::string_view uri) const override;
  std::string engine_uri(std::string_view uri) const override;
  std::string client_uri(std::string_view uri) const override;
  bool client_view(json& value) const override;
  std::string path_of_uri(std::string_view uri) const override;
  std::vector<std::string> imports_of(std::string_view path) const override;
  void record_event(std::string_view kind, json detail) override;
  void cache_sweep_due(std::int64_t file_time) override;
  void record_incident(std::string_view kind, json detail, std::vector<engine::IncidentFile> files,
                       std::optional<std::int64_t> process_id) override;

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
  void route_to_engines_(std::uint64_t id);
  void ask_next(std::uint64_t id);
  void chain_answered(std::uint64_t id, std::string const& engine, engine::Answer answer);
  void merge_answer(std::uint64_t id, std::string const& engine, engine::Answer answer);
  void finish_job(std::uint64_t id, json result, std::optional<answer::Provenance> provenance);
  // A result already written as compact JSON text (result, then tail),
  // passed on unparsed.
  void finish_job_text_(std::uint64_t id, std::shared_ptr<std::string const> result, std::string_view tail);
  // The pieces one after the other are the result's compact text.
  void finish_job_text_(std::uint64_t id, std::string_view head, std::string_view body, std::string_view tail);
  void finish_job_with_error(std::uint64_t id, json error);
  void finish_job_cancelled(std::uint64_t id);
  std::optional<std::chrono::milliseconds> request_budget(Job const& job) const;
  void route_space_triggered(std::uint64_t id);
  void note_request(Job const& job, std::string_view outcome);
  engine::Reply reply_for(std::uint64_t id, engine::Engine const& engine, bool fan_out);
  // Every reply handed to an engine goes through later_: its answer waits in
  // answers_due until the outermost workspace operation of this turn has
  // returned.
  engine::Reply later_(engine::Reply reply);
  DueAnswers answers_due;
  bool status_due_ = false;

  // Read-only files: edits of them are refused, and a rename is first checked
  // against where its symbol is defined and declared.
  bool refuse_edit(std::uint64_t id);
  json read_only_error(std::string_view path) const;
  std::optional<std::string> read_only_target(json const& result) const;
  void preflight_rename(std::uint64_t id, bool retry, std::optional<os::fs::stamp> stamp);
  void fail_rename_ownership(std::uint64_t id, std::string_view reason);

  // Request notes.
  json explain_if_preparing(Job const& job, json result) const;
  void note_formatting_(lsp::MethodTraits const& method, std::string const& path, engine::RequestView const& view);

  // The answer layer's part of the road.
  bool answered_from_word(std::uint64_t id, std::string const& uri, base::Position position);
  bool answered_late(std::uint64_t id, std::string const& uri, base::Position position);
  bool cancel_into_background(json const& client_id);
  void late_completion_answered(std::uint64_t id, engine::Answer const& answer);
  bool completion_ready_supported_() const;
  void background_answered(std::uint64_t id, engine::Answer const& answer);
  void note_core_completion(std::string const& path, SteadyTime started);
  void note_word_answer(Job const& job, json const& result);
  void keep_answer(Job const& job, json const& result);
  void answer_without_core(std::uint64_t id);
  // Builds the job's question and looks it up; true when the job was served.
  bool ask_answer_cache_(std::uint64_t id, std::string const& uri, bool open);
  // Shortens the job's deadline to the wait for a kept answer.
  void arm_kept_wait_(Job& job);
  bool serve_kept(std::uint64_t id);
  // Whether finish_job leaves a result, not null, as it is for any method.
  bool finish_adds_nothing_(Job const& job) const;
  // Whether an engine's result, not null, can go out as the engine wrote it:
  // finish_job would change nothing in it.
  bool finish_keeps_(Job const& job) const;
  // Whether a kept completion can go out as text: finish_job would change
  // nothing in it.
  bool kept_text_fits_(Job const& job) const;
  std::int64_t kept_answer_wait(Job const& job) const;
  void keep_in_background(std::uint64_t id, answering::Asked const& asked, std::optional<answering::Served> served,
                          json const& request);
  // Ends a background check: out of backgrounds, and out of background_of
  // when that still names it. None when there is no check under the id.
  std::optional<Background> take_background_(std::uint64_t id);
  std::string answer_fingerprint(std::string const& path, std::string const& text) const;
  // The last fingerprint made: a file importing many modules is asked about
  // again and again while nothing it depends on changes.
  struct FingerprintMemo {
    std::uint64_t generation = 0;
    std::string path;
    std::string base;
    std::string text;
    std::string fingerprint;
  };
  mutable std::optional<FingerprintMemo> fingerprint_memo_;
  bool core_out_of_service_() const;
  // Background checks past their time, and the throttled save of answers.
  std::optional<SteadyTime> answer_deadline_() const;
  void answer_timers_(SteadyTime now);

  // Open documents.
  void did_open(json const& params);
  void did_change(json const& message, json const& params);
  void did_close(json const& message, json const& params);
  void did_save(json const& message, json const& params);
  void document_event(engine::DocumentChange change, Document const& document, json const* message,
                      engine::DocumentView const* extra = nullptr);
  // Scans an edited open document for the module index unless its last edit
  // kept every module line as it was; says whether it kept them.
  bool rescan_edited_(Document const& document);
  void publish_diagnostics(std::string const& uri, bool force);

  // The module index and the native engine over it.
  void make_native_engine_(EngineFactories& factories);
  void index_update_(std::string const& path, std::string_view text);
  // Keyword and template items for a completion at the position.
  void native_items_(Job& job, base::Position position);

  // Timers.
  std::optional<SteadyTime> next_deadline() const;
  void handle_timers();
  void renew_lease_(SteadyTime now);

  // Status: the facts the status is made of, gathered afresh for every
  // update from the engines, the model, the kit and the lease.
  void update_status();
  // Writes the status file {"schema", "status", "pid", "zuvo"} of a
  // published status.
  void state_status_file_(json const& status);
  StatusFacts status_facts_() const;
  AboutFacts about_facts_() const;
  void say_health_();
  // The startup record of the current start, with the core engine's build
  // and restart counts of this moment.
  json startup_json_() const;
  static std::string seconds_text_(std::optional<double> value);
  // The workspace's State as a number (starting 0 ... error 5), computed
  // afresh, without the damping of the shown state.
  std::int32_t compute_state() const;
  json profile_json_() const;
  json about_json_() const;

  bool fold() const { return fold_case; }

  // Identity and configuration.
  std::string root;
  std::string key;
  SessionOptions options;
  // Every deadline, age and time stamp of the workspace, its parts and its
  // engines is read here (options.clock); a job off the session thread
  // takes a copy.
  SteadyTime now_() const { return options.clock.now(); }
  std::chrono::system_clock::time_point wall_now_() const { return options.clock.wall_now(); }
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
  DocumentStore documents_;
  OpenPaths open_paths{root, fold_case};
  RecentFiles recent_files{root, fold_case};
  UriMap uris;
  engine::native::index::ModuleIndex module_index;

  // Watched files.
  std::shared_ptr<WatchPatterns> watch_patterns = std::make_shared<WatchPatterns>();
  bool client_watches_files = true;

  // Client and status.
  json client_params;
  std::string started_at;
  std::string client_uri_;
  bool client_supports_status = false;
  bool status_allowed = false;
  std::function<void(json)> on_capabilities;
  StatusReporter reporter;
  // The sum of the request outcomes when the last health line was considered.
  std::uint64_t health_total = 0;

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

  // Diagnostics.
  std::map<std::string, std::map<std::string, json>, std::less<>> engine_diagnostics;
  std::map<std::string, std::string, std::less<>> published_diagnostics;
  std::map<std::string, std::int64_t, std::less<>> core_diagnostics_versions;
  std::map<std::string, json, std::less<>> review_diagnostics;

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
  std::set<std::string, std::less<>> read_only_files;

  std::int64_t snapshot_generation = 0;
  std::map<std::string, SteadyTime, std::less<>> typed_at;

  // Request records, per method and per file.
  RequestRecords request_records{now_(), options.clock};
  std::map<std::string, std::string, std::less<>> not_formatted;

  std::optional<SteadyTime> status_update_at;

  // Watched files: the snapshot taken at construction, for the polling thread.
  std::map<std::string, os::fs::stamp> watched_files;
  bool polling = false;
  void start_watch_polling();
  void handle_watched_files(json const& changes);

  // Review runs.
  std::shared_ptr<os::process::process> review_process;
  // REVIEW_OUTPUT_LIMIT unless a test sets a smaller one.
  std::optional<std::uint64_t> review_output_limit;
  bool start_review(json const& arguments);
  void handle_review_finished(json const& payload);
  void clear_review();

  // Tool runs: the environment text last noted.
  std::string tool_environment_noted;
  void handle_tool_run(json const& record);

  // Kept answers: the layer, and the core-engine answers awaited for
  // requests already answered (at most two).
  std::optional<answering::Layer> answers;
  // Where the layer keeps this workspace's answers between sessions.
  std::string answers_folder_() const;
  std::map<std::uint64_t, Background> backgrounds;
  std::unordered_map<std::string, std::uint64_t> background_of;

  // Incidents (workspace_incidents.cpp): the document of one incident, and
  // the sampling turn its writer threads share.
  json incident_document_(std::string_view kind, json detail) const;
  std::shared_ptr<std::mutex> incident_sampling = std::make_shared<std::mutex>();

  // Automatic bundles (workspace_incidents.cpp): the session's request, the
  // codes asked for once, and the bundles written for them.
  AutoBundles auto_bundles;
  void request_auto_bundles();
  void note_auto_bundle(std::string const& code, std::string const& path);

  std::shared_ptr<CacheTasks> cache_tasks = std::make_shared<CacheTasks>();
  // What the engines keep on disk, as the cache tasks measure and sweep it.
  engine::DiskLayoutPointer engine_disk = engine::nothing_on_disk();
  cache::Budget cache_budget() const;
  // The earlier of `older_than` and the start of every running engine
  // generation: a sweep never takes a copy a running engine made.
  std::int64_t engine_cutoff_(std::int64_t older_than) const;
  // True when the task started or was merged into the follow-up.
  bool start_cache_task_(std::string_view origin, std::int64_t older_than, bool report_only);
  // Measures the cache again once the last report is a minute old, so that
  // a cache filled during a session shows in the status then.
  void check_cache_(SteadyTime now);
  void handle_cache_swept(json const& payload);
  json cache_fragment_() const;
  // The answer of the editor's cache view; null while the first report is
  // being made.
  json cache_report_();
  SweepStart prepare_sweep_(json const& parameters);
  void sweep_not_run_();
  ResetStart reset_cache_();
  json cache_prompt_facts_() const;

  // Completion answers reused while a word is typed, and the core-engine
  // completions still awaited after their job was answered without them.
  WordAnswers word_answers;
  struct LateCompletion {
    std::string uri;
    std::string path;
    completion::WordKey key;
    json request;
    SteadyTime started;
    SteadyTime expires;
    std::vector<std::uint64_t> waiting;
  };
  std::map<std::uint64_t, LateCompletion> late_completions;
  std::uint64_t keywords_without_engine = 0;
  std::uint64_t templates_without_engine = 0;
  std::uint64_t late_arrived = 0;
  std::uint64_t late_served = 0;
  std::uint64_t from_word = 0;
  void note_word_answer_at(std::string const& uri, std::string const& text, base::Position position,
                           json const& answer);
  // Late completions past their time.
  void late_timers_(SteadyTime now);
  json completion_report_() const;

  // Requests of the workspace's own to the core engine: receiver types, so
  // member answers serve every receiver of a type, and completions asked
  // ahead of the user while the engine is idle.
  std::uint64_t internal_requests = 0;
  std::uint64_t receiver_requests = 0;
  // Where and when the user last asked, and the pace of asking ahead.
  PrefetchPace prefetch;
  void ask_core_internally(std::string const& method, json params, std::string const& path, std::string const& text,
                           std::function<void(std::optional<json>)> callback);
  void learn_receiver_type(answering::Asked const& asked);
  void receiver_type_answered_(answering::Asked const& asked, std::optional<json> const& result);
  void prefetch_timers_(SteadyTime now);
  void prefetch_due(SteadyTime now);

  // Kept semantic tokens: moved with edits, read from and written to the
  // workspace's token files, and the token requests built on them.
  highlights::Store kept_tokens;
  TokenRequests token_requests{*this};

  // ---- Project integration: the model and the road it comes by, the kits
  // and the plan, each a part of its own (model/), and what the documents and
  // the status take from them. ----
  ModelRoad model_road{*this};
  Kits kits{*this};
  Planning planning{*this};

  // An opened or edited document whose module structure the plan does not
  // know asks for a replan, or, with a model scanned from sources, a reload.
  void note_structure_change_(std::string const& path, bool typing, bool opened);
  // Set while a replan hands the plan out: the status waits for its end.
  bool status_held = false;
  // The status facts of the model, the plan, the kit and the target.
  void project_status_facts_(StatusFacts& facts) const;
  // The diagnostics of the plan and of build programs for a file.
  std::optional<json> configuration_diagnostic(std::string_view path) const;

  bool shut = false;
  // Set while the destructor runs: callbacks then find nothing to do.
  bool closing = false;

  // Where background jobs run: the session's threads, else own_workers_.
  base::Workers& workers_();
  void stop_watch_polling();
  // Last, so it goes first: its jobs are asked to stop and joined before any
  // other member is destroyed.
  base::Workers own_workers_;
};

}  // namespace orchestrator
