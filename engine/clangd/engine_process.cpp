/*
 * Starts clangd and brings it to the point where editor traffic flows. start_process_ clears what
 * belonged to the last run, publishes a held plan, builds the ProcessConfig, launches the process
 * and sends initialize; once traffic may open, accept_traffic_if_ready_ opens the documents and
 * then lets the waiting requests through. A start can be put off until the payload check answers.
 * The process callbacks turn output into json events stamped with the generation and pass them to
 * event_sink_. A start that fails declines the waiting requests and settles the engine with empty
 * capabilities, so nothing waits for a clangd that will not come.
 */
#include "engine/clangd/clangd_engine.h"
#include "engine/clangd/sharedcache.h"

namespace engine::clangd {

// The host is told last, when the issue is listed and the lifecycle no longer serves, so it reads
// the final state.
void ClangdEngine::give_up(Issue issue) {
  issues_.add(std::move(issue));
  lifecycle_.stop_serving();
  road_.decline_waiting();
  host_->engine_settled("clangd", json::object());
  host_->status_changed();
}

// The first plan arrived while clangd waited for it: clangd starts on it,
// or, told there is none, on the project's own database.
void ClangdEngine::start_waiting_for_plan_() {
  // Asked before the start, because start_process_ changes plan_ through starting() and may
  // release what it holds.
  bool const none = plan_.arrived_empty();
  start_process_();
  if (none) apply(nullptr);
}

// Corruption can be known from the options at once or come later from the shared check; either is
// enough.
bool ClangdEngine::payload_corrupt_() const {
  return options_.payload_corrupt || (options_.payload_check && *options_.payload_check == PayloadCheck::corrupt);
}

// Without a payload_check there is nothing to wait for, and a payload already known to be corrupt
// does not wait either: start_process_ goes on and gives up with the issue.
bool ClangdEngine::payload_pending_() const {
  return !options_.payload_corrupt && options_.payload_check && *options_.payload_check == PayloadCheck::pending;
}

// Does nothing while the check is still pending. A start due for the plan goes first; it clears
// start_waits_for_payload_ on its way, and the return keeps clangd from being started twice.
void ClangdEngine::payload_checked() {
  if (payload_pending_()) return;
  if (plan_.start_due()) {
    start_waiting_for_plan_();
    return;
  }
  // The exchange clears the flag before starting, so a second call finds nothing to do.
  if (std::exchange(start_waits_for_payload_, false)) start_process_();
}

// The order matters: per-run state is cleared before any check that can end the start, the held
// plan is on disk before the launch, and the grants are worked out once the rest of the config is
// known.
void ClangdEngine::start_process_() {
  // Nothing of a payload not yet found sound runs; the check's answer
  // starts clangd (payload_checked).
  if (payload_pending_()) {
    // Nothing has been cleared yet at this point, so a start that is put off leaves the state as
    // it was.
    start_waits_for_payload_ = true;
    return;
  }
  start_waits_for_payload_ = false;
  plan_.starting();
  volume_.clangd_starting(now_());
  // grant_directories_ returns without touching grants_ when no grants are needed, so the list of
  // an earlier start would otherwise be counted and reported as this one's.
  grants_.clear();
  watches_started_();
  failures_.clear_lock_retries();
  background_units_.clear();
  index_.clear();
  builds_in_flight_.clear();
  files_opened_ = false;
  first_opened_at_.reset();
  documents_.forget_builds();
  lifecycle_.drop_session();
  load_failure_.clear();
  documents_.forget_what_clangd_held();
  if (payload_corrupt_()) {
    give_up({"payload-corrupt", "the extension's payload is corrupt or was modified; reinstall the extension",
             "marnel.showLogs", "environment"});
    return;
  }
  if (options_.clangd.empty() || !is_regular_file(options_.clangd)) {
    give_up({"engine-missing", "clangd was not found; only module-level features are available", "marnel.showLogs",
             "environment"});
    return;
  }
  // Done before the launch, so that the new clangd does not come upon the locks of an earlier one.
  if (std::uint64_t n = clear_module_locks(database_directory_); n > 0) {
    base::log::info("removed {} module locks an earlier clangd left in {} ({})", n,
                    module_lock_directory(database_directory_), host_->root_directory());
    host_->record_event("module-locks-cleared", {{"count", n}});
  }
  if (plan_.held()) {
    // A copy, because plan_.release() below lets go of the held plan while apply_plan_ still needs
    // it.
    normalize::EnginePlan plan = *plan_.held();
    // A database that cannot be published ends the start as give_up does, but no issue is added
    // here. The plan has not been released, so it is still held afterwards.
    if (!publish_database_(plan, entry_texts_.take(plan, folds()))) {
      lifecycle_.stop_serving();
      road_.decline_waiting();
      host_->engine_settled("clangd", json::object());
      host_->status_changed();
      return;
    }
    plan_.release();
    database_.no_documents();
    // The clangd about to start follows this plan, so nothing it decides
    // restarts it.
    plan_.set_applying_at_start(true);
    apply_plan_(plan);
    plan_.set_applying_at_start(false);
  }
  database_.clangd_started();
  volume_.move_stale_builds_aside();
  lifecycle_.started(base::file_time_now());
  host_->cache_sweep_due(lifecycle_.started_at());

  ProcessConfig config;
  config.clangd = options_.clangd;
  config.runner = options_.runner;
  config.version = options_.version;
  config.database_directory = volume_.clangd_database_directory();
  config.root = host_->root_directory();
  config.verbose_log = options_.verbose_log;
  // hardware_concurrency may return 0 when the count is unknown; the max turns that into one.
  config.workers = engine_workers(std::max(1u, std::thread::hardware_concurrency()), total_memory_bytes(),
                                  options_.workers, options_.resources);
  config.resources = options_.resources;
  // Confinement is never dropped silently: a system that cannot confine
  // clangd refuses the start below.
  config.confine = options_.confine;
  config.fallback_style =
      format_fallback_style(options_.fallback_style, options_.declares_zuvo_style,
                            is_regular_file(base::join_path(config.root, "zuvo.toml", base::host_path_style())));
  // Compared in lower case, so any spelling of the name by case counts. The issue only informs:
  // the start goes on.
  if (base::to_lower_ascii(options_.fallback_style) == "zuvo" && !options_.declares_zuvo_style)
    issues_.add({"format-style-unavailable", "the selected engine does not declare the zuvo formatting style",
                 "marnel.showLogs", "environment"});
  // Off in one case only: the traits say modules are supported on demand and modules_support_ is
  // not set. A clangd without that trait gets true whatever modules_support_ says.
  config.modules = !traits_.modules_support_on_demand || modules_support_;
  // Zero means no choice was made and leaves the default of ProcessConfig in place.
  if (options_.limit_results != 0) config.limit_results = options_.limit_results;
  config.pch_storage =
      preamble_storage(options_.pch_storage, os::host() == os::platform::windows, total_memory_bytes());
  // Options that belong to a feature are set only when the engine lists it, since clangd ends at
  // once on an argument it does not know.
  auto has = [&](std::string_view feature) {
    return std::ranges::find(options_.features, feature) != options_.features.end();
  };
  // Workers under a user-space translator run under it too, where their
  // confinement and limits do not hold: such a server builds in clangd.
  if (!options_.features.empty()) config.sandboxed = !toolrun::sandbox().empty();
  if (!options_.features.empty() && has("owned-module-cache")) config.cache_payload_mib = options_.cache_payload_mib;
  if (has("managed-input-roots")) config.managed_input_roots = managed_package_stores();
  config.module_build_workers = has("module-build-workers");
  if (has("persistent-module-memos")) {
    // The directory is set with or without a runner, but it is seeded from the shared one only
    // without.
    config.memo_directory = base::join_path(host_->cache_directory(), "clangd-memos", base::host_path_style());
    if (options_.runner.empty())
      seed_module_memos(config.memo_directory,
                        base::join_path(host_->shared_directory(), "clangd-memos", base::host_path_style()));
  }
  if (has("module-input-recheck")) config.input_recheck = 10;
  if (has("interactive-actions")) config.interactive_actions = 2;
  config.extra_arguments = options_.extra_arguments;
  // Words from the environment are appended after the configured extra arguments and keep their
  // order.
  if (auto extra = os::env::get("MARNEL_ENGINE_ARGUMENTS")) {
    for (std::string& word : split_arguments(*extra)) config.extra_arguments.push_back(std::move(word));
  }
  grant_directories_(config);
  // Copied only now, so the kept config includes the grants just added.
  process_config_ = config;
  // The process object is made at the first start and used again by later ones.
  if (!process_) process_ = options_.process_factory ? options_.process_factory() : make_clangd_process();
  // The runner never recycles a slot of its grant table: every read-only
  // grant of every start spends one.
  start_budget_.set_capacity(grants_.empty() ? 0 : 64);
  // Counted before the launch, so a start that fails has spent its slots too. With 6 read-only
  // grants a start, ten starts use 60 of the 64 slots and an eleventh no longer fits.
  start_budget_.started(read_only_grants(grants_));

  json granted = json::array();
  for (Grant const& g : grants_)
    granted.push_back({{"path", g.path}, {"writable", g.writable}, {"unchanging", g.unchanging}});
  host_->record_event("engine-start", {{"engine", "clangd"},
                                       {"generation", lifecycle_.generation()},
                                       {"arguments", clangd_arguments(config)},
                                       {"resources", config.resources},
                                       {"grants", std::move(granted)}});
  if (!grants_.empty())
    base::log::info("clangd ({}) is given {} directories (marnel.grants: `all` gives it the runner's own)", config.root,
                    grants_.size());
  log_ring_->add(std::format("--- clangd {} started (generation {}) ---", options_.version, lifecycle_.generation()));

  // Read after lifecycle_.started and copied into each callback, so an event that arrives late
  // from an earlier process can be told from those of this one.
  std::int32_t const generation = lifecycle_.generation();
  // The callbacks outlive this function, so they hold copies and shared pointers and do not
  // capture this. What they find reaches the engine as events, apart from the log ring, build
  // times and exit watch, which they share with it.
  auto sink = event_sink_;
  auto limits = std::make_shared<StderrLimits>(options_.verbose_log, options_.clock);
  std::string const root = host_->root_directory();
  auto on_message = [sink, generation](json message, std::string result_text) {
    json event = {{"kind", "message"}, {"generation", generation}, {"message", std::move(message)}};
    if (!result_text.empty()) event["resultText"] = std::move(result_text);
    sink(std::move(event));
  };
  auto on_closed = [sink, generation] { sink({{"kind", "closed"}, {"generation", generation}}); };
  // A new watch for each start, made before on_line captures it; wait_for_exit_ later asks the
  // same object whether anything is left to wait for.
  exit_watch_ = std::make_shared<ExitWatch>(memo_file_of(clangd_arguments(config)));
  // The readers made in the capture list live as long as the callback, so report and scans can
  // carry what they saw from one line to the next, and each start begins with fresh ones.
  auto on_line = [sink, generation, limits, root, ring = log_ring_, times = build_times_, exit = exit_watch_,
                  report = std::make_shared<SignalReport>(),
                  scans = std::make_shared<ScanFailureReader>()](std::string line) {
    ring->add(line);
    exit->read(line);
    times->add(line);
    if (auto rebuild = parse_module_rebuild(line))
      sink({{"kind", "module-rebuild"},
            {"generation", generation},
            {"module", rebuild->module},
            {"reason", rebuild->reason}});
    if (auto identity = parse_file_identity(line))
      sink({{"kind", "file-identity"}, {"generation", generation}, {"identity", std::string(*identity)}});
    if (auto kept = parse_kept_module_read(line))
      sink({{"kind", "kept-module-read"}, {"generation", generation}, {"path", *kept}});
    // Kept until the end of the callback: its important flag also goes to the limits that decide
    // on passing the line on.
    ScanFailureReader::Read const scan = scans->read(line);
    if (scan.failure)
      sink({{"kind", "scan-failed"},
            {"generation", generation},
            {"file", scan.failure->file},
            {"reason", scan.failure->reason},
            {"driver", scan.failure->driver}});
    if (auto file = report->read(line)) sink({{"kind", "crash-context"}, {"generation", generation}, {"file", *file}});
    // The cut at 512 bytes can fall inside a UTF-8 character, and json text must be whole UTF-8,
    // hence whole_characters around the cut.
    if (line.find("No space left on device") != std::string::npos)
      sink({{"kind", "disk-full"},
            {"generation", generation},
            {"line", std::string(base::whole_characters(std::string_view(base::trim(line)).substr(0, 512)))}});
    // From here the first match wins, so a line raises at most one of these five events. The
    // checks above are independent and may each have sent their own for the same line.
    if (rejected_option(line) || loader_failure(line)) {
      sink({{"kind", "load-failure"}, {"generation", generation}, {"line", std::string(base::trim(line))}});
    } else if (auto failure = parse_module_failure(line)) {
      sink({{"kind", "module-failed"},
            {"generation", generation},
            {"failure",
             {{"module", failure->module},
              {"reason", failure->reason},
              {"source", failure->source},
              {"importer", failure->importer}}}});
    } else if (auto lock = parse_module_lock_wait(line)) {
      sink({{"kind", "module-lock-wait"}, {"generation", generation}, {"path", *lock}});
    } else if (auto build = parse_ast_build(line)) {
      sink({{"kind", "ast-build"}, {"generation", generation}, {"file", build->file}, {"version", build->version}});
    } else if (auto module = parse_module_built(line)) {
      sink({{"kind", "module-built"}, {"generation", generation}, {"module", *module}});
    }
    // Comes last, so a line held back by the limits has still been seen by every reader above.
    limits->pass_on(root, line, scan.important);
  };
  auto started = process_->start(config, std::move(on_message), std::move(on_closed), std::move(on_line));
  if (!started) {
    start_failed_(started.error().message);
    return;
  }
  base::log::info("clangd started for {} (generation {})", root, generation);
  lifecycle_.serving();
  json params = host_->client_initialize_params();
  if (!params.is_object()) params = json::object();
  // Replaces whatever initializationOptions the client sent. clangdFileStatus makes clangd report
  // the state of each file, which note_file_status_ depends on.
  params["initializationOptions"] = {{"clangdFileStatus", true}};
  params["processId"] = nullptr;
  if (json* capabilities = find_object_(params, "capabilities")) {
    // With neither encoding list offered, clangd keeps to the protocol's default for positions,
    // UTF-16.
    capabilities->erase("offsetEncoding");
    if (json* general = find_object_(*capabilities, "general")) general->erase("positionEncodings");
  }
  // The request is registered before it is sent, so the answer finds its entry; the deadline is 60
  // seconds from now.
  std::int64_t const id = road_.own(lsp::Method::initialize, now_() + std::chrono::seconds(60));
  (void)send_(lsp::make_request(id, "initialize", std::move(params)));
}

// Under the runner, unless given everything, clangd reaches only the
// directories granted here.
void ClangdEngine::grant_directories_(ProcessConfig& config) {
  if (options_.runner.empty() || options_.grants_all) return;
  // A plan held for this start was applied above, which kept its directories.
  StartGrantPlaces places;
  places.root = config.root;
  places.cache_directory = host_->cache_directory();
  places.context_directory = database_directory_;
  places.clangd = options_.clangd;
  places.payload = options_.payload;
  places.runner = options_.runner;
  places.plan = planned_directories_;
  places.setting = options_.user_grants;
  grants_ = engine_grants(start_grant_inputs(places));
  config.grants = grants_;
}

std::optional<std::string> ClangdEngine::find_program_(std::string_view name) { return toolrun::find_program(name); }

// Gives null when the key is missing or its value is not an object. The pointer leads into value
// itself, so edits through it change the message, and it is good only while that member stays in
// place.
json* ClangdEngine::find_object_(json& value, std::string_view key) {
  auto it = value.find(std::string(key));
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

// Picks the first case that fits: confinement was asked for, the system does not support this kind
// of start, or any other error. With confine set, every failure is reported as the first, with the
// message in brackets.
void ClangdEngine::start_failed_(std::string const& message) {
  lifecycle_.stop_serving();
  bool table_spent = false;
  std::string text;
  Issue issue;
  if (options_.confine) {
    // Asked to run confined, clangd runs confined or not at all.
    text = std::format(
        "clangd was not started: marnel.engine.confine asks for it to be confined to its directories and this "
        "system cannot do that ({}); only module-level features are available",
        message);
    issue = {"engine-confinement-unavailable", text, "marnel.showLogs", "environment"};
  } else if (message.size() > 14 && message.ends_with(": not supported")) {
    text = std::format(
        "clangd could not be started: {}. This system refused to start a program the way marnel starts one (as "
        "PRoot does without support for execveat); only module-level features are available",
        message);
    issue = {"engine-start-failed", text, "marnel.showLogs", "environment"};
  } else {
    text = std::format("clangd could not be started: {}", message);
    // Running out of memory while granting is taken as the grant table being spent. The issue then
    // offers a restart of the server in place of the logs.
    table_spent = message.size() >= 13 && message.starts_with("granting ") && message.contains("out of memory");
    if (table_spent) {
      std::uint64_t const starts = start_budget_.starts();
      // grants_ still holds the list of the start that just failed, so the number named is that
      // start's.
      text += std::format(
          ". This is not memory: the sandbox keeps a small table of granted directories that is never recycled, "
          "and this session's {} engine start{} spent it ({} read-only grants each). Restart Server restores it, "
          "and `marnel.grants: [\"all\"]` does without the sandbox",
          starts, starts == 1 ? "" : "s", read_only_grants(grants_));
    }
    issue = {"engine-start-failed", text, table_spent ? "marnel.restartServer" : "marnel.showLogs", "environment"};
  }
  base::log::warning("{} ({})", text, host_->root_directory());
  host_->record_event("engine-start-failed",
                      {{"why", text}, {"starts", start_budget_.starts()}, {"tableSpent", table_spent}});
  // Removed first, so a repeated failure leaves one issue with the latest text. The code is read
  // before issue is moved from.
  issues_.remove(issue.code);
  issues_.add(std::move(issue));
  road_.decline_waiting();
  host_->engine_settled("clangd", json::object());
  host_->status_changed();
}

// The machine's clock, not the engine's: this sleeps while a real process
// ends, and a test's clock, standing still, would never end the wait.
std::int64_t ClangdEngine::wait_for_exit_(std::int64_t bound_ms) {
  // Returns how many milliseconds of the bound are left: with a bound of 2000 and an exit after
  // 300, about 1700. Zero means the time ran out, or that the watch saw nothing left to wait for
  // while the process still runs. process_ must be set.
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (process_->running() && !(exit_watch_ && exit_watch_->nothing_left())) {
    auto const now = std::chrono::steady_clock::now();
    if (now >= end) return 0;
    // Sleeps 5 ms at a time, or less near the end: with 3 ms left it sleeps 3, so the bound is not
    // overrun by a full step.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(5)));
  }
  if (process_->running()) return 0;
  // Time passes between the last look and this line, so the difference can drop below zero; the
  // max keeps it at zero.
  auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return std::max<std::int64_t>(left.count(), 0);
}

// Before the first start there is no process_ and the caller gets an error. A didClose is told to
// the watches before it goes out.
std::expected<void, base::Error> ClangdEngine::send_(json message) {
  if (!process_) return base::fail("engine-not-running", "clangd is not running");
  if (lsp::traits_of_message(message).id == lsp::Method::did_close) watches_.let_go(now_());
  return process_->send(std::move(message));
}

// clangd ends its loop in order on "exit", also before it has answered
// initialize: input closed without one is a transport error in its log,
// which a command that ends early would show its user.
void ClangdEngine::send_exit_() {
  if (process_ && process_->running()) (void)send_(lsp::make_notification("exit", nullptr));
}

// Works on its own copy and rewrites just params.textDocument.uri; a message without it comes back
// unchanged.
json ClangdEngine::to_engine_(json message) const {
  if (json* params = find_object_(message, "params")) {
    if (json* document = find_object_(*params, "textDocument")) {
      if (auto it = document->find("uri"); it != document->end() && it->is_string())
        *it = host_->engine_uri(it->get<std::string>());
    }
  }
  return message;
}

// Does nothing until the lifecycle allows it, which also depends on whether a plan has been
// applied, so an answered initialize alone may not be enough.
void ClangdEngine::accept_traffic_if_ready_() {
  if (!lifecycle_.may_open(plan_.applied())) return;
  lifecycle_.open();
  SteadyTime const now = now_();
  traffic_opened_(now);
  // Documents first, so that what waited for them finds them open.
  for (DocumentView const& view : host_->documents())
    if (!documents_.is_open(view.uri) && !aside_.quarantined(view.path)) open_or_hold(view, true, now);
  road_.open_traffic();
  warm_now(now);
  // Every document is queued, also one held or set aside above; the single pump afterwards works
  // from the full queue.
  for (DocumentView const& view : host_->documents()) index_.queue_for(view.path);
  index_.pump(now);
  preparer_.prepare_all();
  host_->status_changed();
}

}  // namespace engine::clangd
