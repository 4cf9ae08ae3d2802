#include "engine/clangd/clangdchild.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <format>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "engine/clangd/clangdresources.h"
#include "engine/clangd/crashreport.h"
#include "engine/clangd/fileidentity.h"
#include "engine/clangd/locks.h"
#include "engine/clangd/moduletrouble.h"
#include "engine/clangd/serverlog.h"
#include "engine/clangd/sharedcache.h"
#include "engine/clangd/tempfolder.h"
#include "engine/clangd/toolchainstore.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

using json = nlohmann::json;

namespace {

std::string names_of(std::vector<std::string> const& files) {
  std::string names;
  for (std::string const& file : files) names += std::format("{}{}", names.empty() ? "" : ", ", base::file_name(file));
  return names;
}

// A word of a command line as a shell reads it back: quoted only when it
// holds more than letters, digits and the marks paths and options use.
std::string shell_word(std::string const& word) {
  bool const windows = os::host() == os::platform::windows;
  std::string_view const marks = windows ? "_@%+=:,./-\\" : "_@%+=:,./-";
  bool const plain = !word.empty() && std::ranges::all_of(word, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || marks.find(c) != std::string_view::npos;
  });
  if (plain) return word;
  if (windows) return std::format("\"{}\"", word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

json* object_member(json& value, std::string_view key) {
  auto it = value.find(std::string(key));
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

ClangdChild::ClangdChild(Peer& peer, Options const& options, EngineState& state, Parts parts)
    : peer_(peer),
      options_(options),
      state_(state),
      restarts_(parts.restarts),
      exits_(parts.exits),
      crash_ledger_(parts.crash_ledger),
      log_ring_(std::make_shared<LogRing>(4000, 4194304)) {}

void ClangdChild::attach(Host& host, event::Sink sink, std::string database_directory) {
  host_ = &host;
  event_sink_ = std::move(sink);
  database_directory_ = std::move(database_directory);
}

void ClangdChild::payload_checked() {
  if (!std::exchange(start_waits_for_payload_, false)) return;
  // What the check still costs a start: the time clangd was ready to start
  // but waited for the answer.
  auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - payload_wait_began_).count();
  base::log::info("clangd's start waited {} ms for the payload's integrity check ({})", waited,
                  host_->root_directory());
  start();
}

void ClangdChild::shut_down() {
  if (process_) {
    std::int64_t wait_ms = 2000;
    if (process_->running()) {
      if (exit_watch_) exit_watch_->exit_sent();
      if (send(lsp::make_notification("exit", nullptr))) wait_ms = wait_for_exit_(wait_ms);
    }
    process_->stop(wait_ms);
  }
  // Shutting down: the owner's loop is over, so this join holds up no
  // request.
  reaper_.finish();
}

void ClangdChild::stop() {
  if (!process_) return;
  send_exit();
  process_->stop(500);
  process_.reset();
}

void ClangdChild::give_up(Issue issue) {
  state_.issues.add(std::move(issue));
  state_.lifecycle.stop_serving();
  settle_without_clangd_();
}

void ClangdChild::settle_without_clangd_() {
  peer_.decline_waiting();
  host_->engine_settled("clangd", json::object());
  host_->status_changed();
}

bool ClangdChild::payload_corrupt() const {
  return options_.payload_corrupt ||
         (options_.payload_check && options_.payload_check->state == PayloadCheck::State::corrupt);
}

bool ClangdChild::payload_pending() const {
  return !options_.payload_corrupt && options_.payload_check &&
         options_.payload_check->state == PayloadCheck::State::pending;
}

void ClangdChild::start() {
  // Nothing of a payload not yet found sound runs; the check's answer
  // starts clangd (payload_checked).
  if (payload_pending()) {
    if (!std::exchange(start_waits_for_payload_, true)) payload_wait_began_ = now_();
    return;
  }
  start_waits_for_payload_ = false;
  grants_.clear();
  load_failure_.clear();
  peer_.clangd_starting();
  if (payload_corrupt()) {
    std::string const problem = options_.payload_check ? options_.payload_check->problem : std::string();
    give_up({"payload-corrupt",
             std::format("the extension's payload is corrupt or was modified{}; reinstall the extension",
                         problem.empty() ? std::string() : std::format(" ({})", problem)),
             "marnel.showLogs", "environment"});
    return;
  }
  if (options_.clangd.empty() || !is_regular_file(options_.clangd)) {
    give_up({"engine-missing", "clangd was not found; only module-level features are available", "marnel.showLogs",
             "environment"});
    return;
  }
  if (std::uint64_t n = clear_module_locks(database_directory_); n > 0) {
    base::log::info("removed {} module locks an earlier clangd left in {} ({})", n,
                    module_lock_directory(database_directory_), host_->root_directory());
    host_->record_event("module-locks-cleared", {{"count", n}});
  }
  if (!peer_.start_on_plan()) {
    state_.lifecycle.stop_serving();
    settle_without_clangd_();
    return;
  }
  peer_.move_stale_builds_aside();
  state_.lifecycle.started(base::file_time_now());
  host_->cache_sweep_due(state_.lifecycle.started_at());

  ProcessConfig config;
  config.clangd = options_.clangd;
  config.runner = options_.runner;
  config.version = options_.version;
  config.database_directory = peer_.clangd_database_directory();
  config.root = host_->root_directory();
  config.verbose_log = options_.verbose_log;
  config.workers = engine_workers(os::usable_processors(), total_memory_bytes(), options_.workers, options_.resources);
  config.resources = options_.resources;
  // Confinement is never dropped silently: a system that cannot confine
  // clangd refuses the start below.
  config.confine = options_.confine;
  config.fallback_style =
      format_fallback_style(options_.fallback_style, options_.declares_zuvo_style,
                            is_regular_file(base::join_path(config.root, "zuvo.toml", base::host_path_style())));
  if (base::to_lower_ascii(options_.fallback_style) == "zuvo" && !options_.declares_zuvo_style)
    state_.issues.add({"format-style-unavailable", "the selected engine does not declare the zuvo formatting style",
                       "marnel.showLogs", "environment"});
  config.modules = peer_.modules_support();
  if (options_.limit_results != 0) config.limit_results = options_.limit_results;
  config.pch_storage =
      preamble_storage(options_.pch_storage, os::host() == os::platform::windows, total_memory_bytes());
  auto has = [&](std::string_view feature) {
    return std::ranges::find(options_.features, feature) != options_.features.end();
  };
  // Workers under a user-space translator run under it too, where their
  // confinement and limits do not hold: such a server builds in clangd.
  if (!options_.features.empty()) config.sandboxed = !toolrun::sandbox().empty();
  if (!options_.features.empty() && has("owned-module-cache")) config.cache_payload_mib = options_.cache_payload_mib;
  if (has("managed-input-roots")) config.managed_input_roots = managed_package_stores();
  // An image under the runner keeps its module files in its own context.
  if (has("toolchain-module-store") && options_.runner.empty()) toolchain_module_store_(config);
  config.module_build_workers = has("module-build-workers");
  if (has("persistent-module-memos")) {
    // A confined clangd writes its memos in its own context: the workspace's
    // cache folder holds what marnel reads back, and is not its to write.
    auto const style = base::host_path_style();
    config.memo_directory = held_to_grants(options_) && !database_directory_.empty()
                                ? base::join_path(base::parent_path(database_directory_, style), "memos", style)
                                : base::join_path(host_->cache_directory(), "clangd-memos", style);
    if (!held_to_grants(options_))
      seed_module_memos(config.memo_directory,
                        base::join_path(host_->shared_directory(), "clangd-memos", base::host_path_style()));
  }
  if (has("retained-asts-option")) config.retained_asts = retained_asts(total_memory_bytes());
  if (has("module-input-recheck")) config.input_recheck = 10;
  if (has("interactive-actions")) config.interactive_actions = 2;
  config.extra_arguments = options_.extra_arguments;
  if (auto extra = os::env::get("MARNEL_ENGINE_ARGUMENTS")) {
    for (std::string& word : split_arguments(*extra)) config.extra_arguments.push_back(std::move(word));
  }
  grant_directories_(config);
  process_config_ = config;
  if (!process_) process_ = options_.process_factory ? options_.process_factory() : make_clangd_process();
  // The runner never recycles a slot of its grant table: every read-only
  // grant of every start spends one.
  start_budget_.set_capacity(grants_.empty() || options_.runner.empty() ? 0 : 64);
  start_budget_.started(read_only_grants(grants_));

  json granted = json::array();
  for (Grant const& g : grants_)
    granted.push_back({{"path", g.path}, {"writable", g.writable}, {"unchanging", g.unchanging}});
  host_->record_event("engine-start", {{"engine", "clangd"},
                                       {"generation", state_.lifecycle.generation()},
                                       {"arguments", clangd_arguments(config)},
                                       {"resources", config.resources},
                                       {"grants", std::move(granted)}});
  if (!grants_.empty())
    base::log::info("clangd ({}) is given {} directories (marnel.grants: `all` gives it the runner's own)", config.root,
                    grants_.size());
  log_ring_->add(
      std::format("--- clangd {} started (generation {}) ---", options_.version, state_.lifecycle.generation()));

  std::int32_t const generation = state_.lifecycle.generation();
  auto sink = event_sink_;
  std::string const root = host_->root_directory();
  auto server_log = std::make_shared<ServerLog>(root, options_.verbose_log, options_.clock);
  auto on_message = [sink, generation](json message, std::string result_text) {
    sink(event::Message{generation, std::move(message), std::move(result_text)});
  };
  auto on_closed = [sink, generation] { sink(event::Closed{generation}); };
  auto on_ended = [sink, generation](std::optional<os::process::exit_status> status) {
    sink(event::Ended{generation, status});
  };
  exit_watch_ = std::make_shared<ExitWatch>(memo_file_of(clangd_arguments(config)));
  auto on_line = [sink, generation, server_log, ring = log_ring_, times = build_times_, exit = exit_watch_,
                  report = std::make_shared<CrashReport>(), fault = std::make_shared<RunnerFault>(),
                  scans = std::make_shared<ScanFailureReader>()](std::string line) {
    ring->add(line);
    exit->read(line);
    times->add(line);
    if (auto runner = fault->read(line))
      sink(event::RunnerFault{generation, std::move(runner->exception), std::move(runner->stack)});
    CrashReport::Read crash = report->read(line);
    if (auto rebuild = parse_module_rebuild(line)) sink(event::Rebuild{generation, std::move(*rebuild)});
    if (auto identity = parse_file_identity(line)) sink(event::FileIdentity{generation, std::string(*identity)});
    if (auto used = parse_owned_cache_probe(line)) sink(event::OwnedCacheProbe{generation, *used});
    if (auto kept = parse_kept_module_read(line)) sink(event::KeptModuleRead{generation, std::move(*kept)});
    ScanFailureReader::Read const scan = scans->read(line);
    if (scan.failure) sink(event::ScanFailed{generation, *scan.failure});
    if (crash.crash) sink(event::CrashContextRead{generation, std::move(*crash.crash)});
    if (line.find("No space left on device") != std::string::npos)
      sink(event::DiskFull{generation,
                           std::string(base::whole_characters(std::string_view(base::trim(line)).substr(0, 512)))});
    if (rejected_option(line) || loader_failure(line)) {
      sink(event::LoadFailure{generation, std::string(base::trim(line))});
    } else if (auto failure = parse_module_failure(line)) {
      sink(event::ModuleFailed{generation, std::move(*failure)});
    } else if (auto lock = parse_module_lock_wait(line)) {
      sink(event::ModuleLockWait{generation, std::move(*lock)});
    } else if (auto build = parse_ast_build(line)) {
      sink(event::AstBuilt{generation, std::move(*build)});
    } else if (auto module = parse_module_built(line)) {
      sink(event::ModuleBuilt{generation, std::move(*module)});
    } else if (module_work_line(line)) {
      sink(event::ModuleWork{generation});
    }
    if (std::uint64_t const left_out = server_log->pass_on(line, scan.important || crash.important))
      sink(event::LogLeftOut{generation, left_out});
  };
  auto started =
      process_->start(config, std::move(on_message), std::move(on_closed), std::move(on_line), std::move(on_ended));
  if (!started) {
    start_failed_(started.error().message);
    return;
  }
  base::log::info("clangd started for {} (generation {})", root, generation);
  state_.lifecycle.serving();
  json params = host_->client_initialize_params();
  if (!params.is_object()) params = json::object();
  params["initializationOptions"] = {{"clangdFileStatus", true}};
  params["processId"] = nullptr;
  if (json* capabilities = object_member(params, "capabilities")) {
    capabilities->erase("offsetEncoding");
    if (json* general = object_member(*capabilities, "general")) general->erase("positionEncodings");
  }
  std::int64_t const id = peer_.own_initialize(now_() + std::chrono::seconds(60));
  (void)send(lsp::make_request(id, "initialize", std::move(params)));
}

// Under the runner or held by the system, unless given everything, clangd
// reaches only the directories granted here.
void ClangdChild::grant_directories_(ProcessConfig& config) {
  if (!held_to_grants(options_)) return;
  // A plan held for this start was applied above, which kept its directories.
  // Its temporary folder and its runner's cache are its own, in its cache
  // context: the shared temporary folder and the runner's caches, which
  // programs outside the sandbox trust, are not granted.
  auto const style = base::host_path_style();
  std::string const context =
      database_directory_.empty() ? std::string() : base::parent_path(database_directory_, style);
  std::string temp;
  std::string runner_cache;
  if (!context.empty()) {
    temp = context_temp_folder(context);
    runner_cache = base::join_path(context, "runner", style);
    for (std::string const& folder : {temp, runner_cache, config.memo_directory})
      if (!folder.empty())
        if (auto made = os::fs::make_private_directories(os::fs::from_utf8(folder)); !made)
          base::log::warning("cannot make {}: {}", folder, made.error().message());
    config.temp_directory = temp;
    // The runner makes the per-boot folder itself, and its other caches
    // below the system cache folder it is given.
    config.environment.push_back({"QVRUN_CACHE", base::join_path(runner_cache, "placed", style)});
    config.environment.push_back(
        {os::host() == os::platform::windows ? "LOCALAPPDATA" : "XDG_CACHE_HOME", runner_cache});
  }
  StartGrantPlaces places;
  places.root = config.root;
  places.context_directory = database_directory_;
  places.memo_directory = config.memo_directory;
  places.temp_directory = temp;
  places.runner_cache = runner_cache;
  places.clangd = options_.clangd;
  places.payload = options_.payload;
  places.runner = options_.runner;
  places.plan = peer_.planned_directories();
  places.setting = options_.user_grants;
  places.toolchain_module_store = config.toolchain_module_root;
  // Checked at every start: the workspace folder's clangd may have put
  // something else in its place since. Not granted, it is out of this
  // clangd's reach: the link to it goes, and clangd keeps its own from now.
  if (!shared_module_cache_.empty()) {
    if (auto grantable = keep_share_grantable(database_directory_, shared_module_cache_); grantable) {
      places.shared_module_cache = shared_module_cache_;
    } else {
      base::log::warning("clangd keeps module files of its own, not granted the shared module cache: {}",
                         grantable.error());
      shared_module_cache_.clear();
    }
  }
  grants_ = engine_grants(start_grant_inputs(places));
  // Looked at above, it must still be itself when the start grants it.
  for (Grant& grant : grants_)
    for (std::string const* judged : {&places.shared_module_cache, &places.toolchain_module_store})
      if (!judged->empty() &&
          base::same_path(grant.path, base::normalize_path(*judged, base::host_path_style()), base::host_folds_case()))
        grant.no_link = true;
  config.grants = grants_;
}

// Judged at every start, as the shared module cache is: another program of
// the user's may have put something else in its place since.
void ClangdChild::toolchain_module_store_(ProcessConfig& config) {
  if (options_.toolchain_module_store.empty()) return;
  auto store = open_toolchain_module_store(options_.toolchain_module_store);
  if (!store) {
    base::log::warning("the toolchain's modules are kept with each project: {}", store.error());
    return;
  }
  config.toolchain_module_root = *store;
  config.toolchain_sources = toolchain_sources(toolchain_trees(), config.root);
  config.toolchain_cache_mib = options_.toolchain_modules_mib;
}

void ClangdChild::start_failed_(std::string const& message) {
  state_.lifecycle.stop_serving();
  bool table_spent = false;
  std::string text;
  Issue issue;
  if (options_.confine && message.contains("cannot hold a program to its grants")) {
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
    table_spent = message.size() >= 13 && message.starts_with("granting ") && message.contains("out of memory");
    if (table_spent) {
      std::uint64_t const starts = start_budget_.starts();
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
  state_.issues.remove(issue.code);
  state_.issues.add(std::move(issue));
  settle_without_clangd_();
}

// The machine's clock, not the engine's: this sleeps while a real process
// ends, and a test's clock, standing still, would never end the wait.
std::int64_t ClangdChild::wait_for_exit_(std::int64_t bound_ms) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (process_->running() && !(exit_watch_ && exit_watch_->nothing_left())) {
    auto const now = std::chrono::steady_clock::now();
    if (now >= end) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(5)));
  }
  if (process_->running()) return 0;
  auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return std::max<std::int64_t>(left.count(), 0);
}

std::expected<void, base::Error> ClangdChild::send(json message) {
  if (!process_) return base::fail("engine-not-running", "clangd is not running");
  auto sent = process_->send(std::move(message));
  // Writes to a clangd that has ended fail quietly: its close tells.
  if (!sent && process_->running())
    base::log::warning("cannot write to clangd ({}): {}", host_->root_directory(), sent.error().message);
  return sent;
}

// clangd ends its loop in order on "exit", also before it has answered
// initialize: input closed without one is a transport error in its log,
// which a command that ends early would show its user.
void ClangdChild::send_exit() {
  if (process_ && process_->running()) (void)send(lsp::make_notification("exit", nullptr));
}

// A recovery restart at the restart gate's earliest time.
void ClangdChild::schedule_restart(std::string_view reason) {
  Time const now = now_();
  if (state_.lifecycle.unavailable() && restarts_.crash_pending()) return;
  Time const earliest = restarts_.restart_gate().earliest(now, RestartCause::recovery);
  if (restarts_.restart_gate().at_cap(now, RestartCause::recovery))
    note_backoff_(reason, RestartCause::recovery, earliest);
  if (restarts_.scheduled_by(earliest)) return;
  set_restart(earliest, reason, RestartCause::recovery, "engine-restart-scheduled", now);
}

// A restart at once when the gate allows it, else at its earliest time.
void ClangdChild::request_restart(std::string_view reason, RestartCause cause) {
  // A plan applied while clangd starts is already in its command line; one
  // left stopped on a full volume takes the plan when it starts again.
  if (state_.plan.applying_at_start() || peer_.left_stopped_for_room()) return;
  Time const now = now_();
  if (cause != RestartCause::user && state_.lifecycle.unavailable() && restarts_.crash_pending()) return;
  Time const earliest = restarts_.restart_gate().earliest(now, cause);
  if (earliest <= now) {
    restart(reason, cause);
    return;
  }
  if (restarts_.restart_gate().at_cap(now, cause)) note_backoff_(reason, cause, earliest);
  if (restarts_.scheduled_by(earliest)) return;
  set_restart(earliest, reason, cause, "engine-restart-deferred", now);
}

void ClangdChild::note_backoff_(std::string_view reason, RestartCause cause, Time earliest) {
  Time const now = now_();
  auto const delay = earliest - now;
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(delay).count() + 1;
  std::size_t const recent = restarts_.restart_gate().recent(now, cause);
  std::string message = std::format(
      "clangd was restarted {} times in the last {} minutes ({}); the next restart waits about {} minute{}. Restart "
      "clangd to try now",
      recent, 10, cause == RestartCause::plan ? "the engine database kept changing" : "clangd kept stopping", minutes,
      delay < std::chrono::seconds(60) ? "" : "s");
  bool const first = !state_.issues.has("engine-restart-capped");
  state_.issues.replace({"engine-restart-capped", std::move(message), "marnel.restartClangd", "engine"});
  if (!first) return;
  base::log::warning("restarting clangd ({}) only in {} s: already {} restarts in the last {} minutes ({})",
                     host_->root_directory(), seconds, recent, 10, reason);
  json detail = {{"reason", reason}, {"cause", to_string(cause)}, {"seconds", seconds}};
  host_->record_event("engine-restart-capped", detail);
  peer_.record_incident_without_process("restart-backoff", detail, {});
  host_->status_changed();
}

// Grant-table slots a start spends: those of the current grants, or of the
// last configuration's when a failed start left none.
std::uint64_t ClangdChild::slots_per_start() const {
  return read_only_grants(grants_.empty() ? process_config_.grants : grants_);
}

// The runner's table of granted directories lasts the session: its last
// starts are kept for the user.
bool ClangdChild::withhold_restart_(std::string_view reason, RestartCause cause) {
  std::uint64_t const per_start = slots_per_start();
  if (start_budget_.automatic(per_start)) return false;
  std::uint64_t const left = start_budget_.left(per_start).value_or(0);
  restarts_.cancel();
  std::string const plural = left == 1 ? " is" : "s are";
  std::string const root = host_->root_directory();
  if (!state_.lifecycle.ended() && process_ && process_->running()) {
    base::log::warning("clangd ({}) is not restarted ({}): {} start{} left this session, kept for the person", root,
                       reason, left, plural);
    host_->record_event("engine-restart-withheld",
                        {{"startsLeft", left}, {"reason", reason}, {"cause", to_string(cause)}});
    state_.issues.replace({"engine-restart-withheld",
                           std::format("clangd was not restarted ({}): {} start{} left this session before the server "
                                       "must be restarted. Restart clangd to use one, or Restart Server to have them "
                                       "all back",
                                       reason, left, plural),
                           "marnel.restartClangd", "engine"});
  } else {
    if (state_.lifecycle.pause()) {
      peer_.decline_waiting();
      host_->engine_settled("clangd", json::object());
      base::log::warning(
          "clangd ({}) is paused: it was started {} times this session and {} start{} left before "
          "the server must be restarted; not restarting it for: {}",
          root, start_budget_.starts(), left, plural, reason);
      host_->record_event(
          "engine-paused",
          {{"starts", start_budget_.starts()}, {"startsLeft", left}, {"reason", reason}, {"cause", to_string(cause)}});
    }
    state_.issues.remove("engine-crash-loop");
    state_.issues.replace({"engine-paused",
                           std::format("clangd is paused: it was started {} times this session and {} start{} left "
                                       "before the server must be restarted. marnel's own engine answers meanwhile. "
                                       "Restart clangd to use one, or Restart Server to have them all back",
                                       start_budget_.starts(), left, plural),
                           "marnel.restartClangd", "engine"});
  }
  host_->status_changed();
  return true;
}

// The old clangd is stopped on a thread of its own, which owns it; the
// next one starts when that thread reports it reaped.
void ClangdChild::restart(std::string_view reason, RestartCause cause) {
  if (state_.lifecycle.incompatible()) return;
  // An exit of a clangd whose end is still being read waits for it: once
  // clangd is stopped below, the reaper's stop has read it all.
  if (!process_) settle_exit();
  if (cause != RestartCause::user && withhold_restart_(reason, cause)) return;
  Time const now = now_();
  base::log::info("restarting clangd ({}): {} ({})", host_->root_directory(), reason,
                  cause == RestartCause::user ? std::string_view("not counted against clangd") : to_string(cause));
  restarts_.started(now, utc_text(options_.clock.wall_now()), reason, cause);
  host_->record_event("engine-restart", {{"reason", reason}, {"cause", to_string(cause)}});
  state_.issues.remove("engine-restart-capped");
  peer_.restarting();
  peer_.session_ended();
  (void)state_.lifecycle.notice_end();
  if (!process_) {
    // One being stopped starts the next when it is reaped.
    if (!state_.lifecycle.reaping()) start();
    return;
  }
  send_exit();
  state_.lifecycle.reap();
  exits_.leave_to_reaper();
  // The job owns the process; std::function needs a copyable callable.
  auto doomed = std::shared_ptr<Process>(std::move(process_));
  auto failure = reaper_.post([doomed, sink = event_sink_](std::stop_token) mutable {
    doomed->stop(500);
    std::optional<os::process::exit_status> const status = doomed->exit_status();
    doomed.reset();
    sink(event::Reaped{status});
  });
  if (failure) {
    base::log::warning("clangd is stopped in the foreground: no thread could be started ({})", *failure);
    doomed->stop(500);
    settle_exit(doomed->exit_status());
    doomed.reset();
    state_.lifecycle.stop_reaping();
    start();
  }
}

// The clangd that ended: what it was asked and building, kept for the
// settlement, and when it may start again.
void ClangdChild::closed() {
  if (!state_.lifecycle.notice_end()) return;
  state_.lifecycle.forget_recovery();
  bool const was_initialized = state_.lifecycle.initialized();
  Time const now = now_();
  PendingExit exit;
  exit.generation = state_.lifecycle.generation();
  exit.noticed_at = now;
  for (RequestRoad::Unanswered const& request : peer_.unanswered_requests()) {
    if (!request.path.empty()) exit.candidates.insert(request.path);
    exit.unanswered.push_back(request.method);
  }
  for (DocumentView const& doc : host_->documents())
    if (!doc.path.empty() && peer_.edited_recently(doc.path, now)) exit.candidates.insert(doc.path);
  exit.in_flight = peer_.take_builds_in_flight();
  peer_.session_ended();
  host_->forget_engine_diagnostics("clangd");
  if (!was_initialized && !load_failure_.empty()) {
    peer_.become_incompatible(load_failure_);
    return;
  }
  if (peer_.volume_full()) {
    peer_.stop_on_full_volume(now);
    return;
  }
  std::optional<os::process::exit_status> status = process_ ? process_->exit_status() : std::nullopt;
  // The runtime reports an end by a signal as abnormal, with 128 + the signal.
  if (status) exit.condition = exit_condition(status->code, status->abnormal, exit_host());
  std::string const how = exit.condition ? exit.condition->text() : std::string("exit status unknown");
  base::log::warning("clangd exited unexpectedly ({})", host_->root_directory());
  base::log::info("clangd ({}) ended: {}{}", host_->root_directory(), how,
                  was_initialized ? "" : ", before it answered initialize");
  exits_.noticed(std::move(exit), now);
  if (!was_initialized) {
    std::uint32_t const early = exits_.early_exit();
    // What waited for this start is answered without it now.
    peer_.decline_waiting();
    if (early >= 2) host_->engine_settled("clangd", json::object());
  }
  state_.issues.add({"engine-crashed", "clangd exited unexpectedly", "marnel.exportDiagnosticBundle", "engine"});
  ExitBackoff::Next const next = exits_.backoff().exited(now, restarts_.restart_gate());
  restarts_.schedule(next.restart_at, restarts_.reason(), RestartCause::crash);
  if (next.crash_loop) {
    // A clangd that keeps ending is left alone for minutes; meanwhile
    // everything that waited for it is answered without it.
    state_.lifecycle.stop_serving();
    peer_.decline_waiting();
    host_->engine_settled("clangd", json::object());
    restarts_.set_reason("clangd kept crashing");
    state_.issues.replace(
        {"engine-crash-loop", crash_loop_message(next.exits, next.minutes), "marnel.restartClangd", "engine"});
    base::log::warning("clangd ({}) exited {} times in five minutes: starting it again in {} minute(s)",
                       host_->root_directory(), next.exits, next.minutes);
    host_->record_event("engine-crash-loop",
                        {{"exits", static_cast<std::uint64_t>(next.exits)}, {"restartInMinutes", next.minutes}});
  } else {
    restarts_.set_reason("recovering from an exit");
  }
  withhold_restart_(restarts_.reason(), RestartCause::crash);
  host_->status_changed();
}

void ClangdChild::ended(std::int32_t generation, std::optional<os::process::exit_status> status) {
  if (exits_.awaits(generation)) settle_exit(status);
}

// The exit is accounted for: its record, the files suspected of it (set
// aside at once when the evidence is conclusive, at a second exit within
// ten minutes otherwise) and the crash ledger.
void ClangdChild::settle_exit(std::optional<os::process::exit_status> reaped) {
  std::optional<PendingExit> taken = exits_.take();
  if (!taken) return;
  PendingExit exit = std::move(*taken);
  Time const now = now_();
  std::optional<ExitCondition> condition = exit.condition;
  if (!condition && !reaped && process_) reaped = process_->exit_status();
  if (!condition && reaped) condition = exit_condition(reaped->code, reaped->abnormal, exit_host());
  bool const abnormal = condition && condition->kind != 0;
  // A fault after clangd took kept module files as they were is counted
  // against those files, not against the sources it was working on.
  std::vector<std::string> const kept_aside =
      condition && condition->kind == 1 ? set_kept_modules_aside_() : std::vector<std::string>();
  exits_.forget_kept_reads();
  std::optional<std::string> named;
  CrashContext const crash = [&] {
    CrashContext const* context = exits_.crash_context_of(exit.generation);
    return context ? *context : CrashContext{};
  }();
  std::string const& reported = crash.file;
  if (!reported.empty()) {
    std::string file = base::canonical_path(reported);
    if (file.empty()) file = reported;
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && base::same_path(doc.path, file, folds())) file = doc.path;
    named = file;
  }
  ExitCondition const known = condition.value_or(ExitCondition{});
  ExitSuspects const suspects = exit_suspects(known, named, exit.in_flight,
                                              std::vector<std::string>(exit.candidates.begin(), exit.candidates.end()));
  std::vector<std::string> sorted = suspects.files;
  std::ranges::sort(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  json record = {
      {"at", utc_text(options_.clock.wall_now())},
      {"exitCode", condition ? json(condition->code) : json(nullptr)},
      {"exitCondition", abnormal ? json(condition->text()) : json(nullptr)},
      {"endedByEnvironment", abnormal},
      {"endedFromOutside", condition && condition->kind == 2},
      {"crashFile", named ? json(reported) : json(nullptr)},
      {"crashAction", named ? json(crash.action) : json(nullptr)},
      {"exception", crash.exception.empty() ? json(nullptr) : json(crash.exception)},
      {"stack", crash.stack},
      {"clangd", {{"version", options_.version}, {"sha256", crash_ledger_.executable_identity().value_or("")}}},
      {"unansweredRequests", exit.unanswered},
      {"buildsInFlight", exit.in_flight},
      {"suspectRule", to_string(suspects.rule)},
      {"suspects", sorted}};
  if (!sorted.empty())
    record["reproduce"] = {
        {"file", sorted.front()}, {"command", reproduce_command_(sorted.front())}, {"directory", process_config_.root}};
  exits_.settled(record);
  host_->record_event("engine-exit", {{"recentExits", exits_.backoff().recent()},
                                      {"suspects", sorted},
                                      {"exitCode", record["exitCode"]},
                                      {"exitCondition", record["exitCondition"]},
                                      {"suspectRule", record["suspectRule"]},
                                      {"crashFile", record["crashFile"]},
                                      {"crashAction", record["crashAction"]},
                                      {"exception", record["exception"]}});
  std::string const root = host_->root_directory();
  std::string while_text;
  if (suspects.rule == ExitSuspects::Rule::in_flight)
    while_text = suspects.files.size() == 1 ? std::format(" while building {}", suspects.files.front())
                                            : std::format(" while building {} files", suspects.files.size());
  if (named) {
    base::log::warning("clangd crashed while building {} ({}; {}{}{})", reported, root, crash.action,
                       crash.exception.empty() ? std::string() : std::format(", exception {}", crash.exception),
                       abnormal ? std::format("; ended by {}", condition->text()) : std::string());
    state_.issues.remove("engine-crashed");
    state_.issues.add(
        {"engine-crashed",
         std::format("clangd crashed while building {}; it was restarted without it", base::file_name(*named)),
         "marnel.exportDiagnosticBundle", "engine"});
  } else if (abnormal) {
    base::log::warning("clangd ended by {}{} ({})", condition->text(), while_text, root);
    state_.issues.remove("engine-crashed");
    std::string message =
        suspects.conclusive ? std::format(
                                  "clangd ended by {} while building {}; that file is answered by marnel's own engine "
                                  "meanwhile",
                                  condition->text(), base::file_name(suspects.files.front()))
                            : std::format("clangd ended by {}{}", condition->text(),
                                          suspects.rule == ExitSuspects::Rule::in_flight
                                              ? std::format(" while building {} files", suspects.files.size())
                                              : std::string());
    state_.issues.add({"engine-crashed", std::move(message), "marnel.exportDiagnosticBundle", "engine"});
  } else if (condition) {
    base::log::warning("clangd exited with {}{} ({})", condition->code, while_text, root);
  }
  // An end by a fault or from outside is an incident whether or not a
  // file is to blame; clangd is gone, so there are no threads to sample.
  if (condition && (condition->kind == 1 || condition->kind == 2))
    peer_.record_incident_without_process("engine-crash", record, sorted);

  std::erase_if(exit_strikes_, [&](auto const& strike) { return now - strike.second > std::chrono::seconds(600); });
  bool ledger_changed = false;
  for (std::string const& file : kept_aside.empty() ? suspects.files : std::vector<std::string>()) {
    std::string const key = key_of(file);
    bool const on_disk = peer_.unsafe_on_disk(key);
    if (!on_disk && !suspects.conclusive && !exit_strikes_.contains(key)) {
      exit_strikes_[key] = now;
      base::log::info(
          "clangd exited while working on {} ({}); it stays with clangd, and a second exit within {} "
          "minutes sets it aside",
          file, root, 10);
      host_->record_event("exit-strike", {{"file", file}});
      continue;
    }
    exit_strikes_.erase(key);
    std::string const why = named ? std::format("clangd crashed while building it ({})", crash.action)
                            : suspects.rule == ExitSuspects::Rule::in_flight && abnormal
                                ? std::format("clangd ended by {} while building it", condition->text())
                                : std::string("clangd exited while working on it");
    peer_.set_aside_after_exit(file, why, on_disk,
                               abnormal ? json{{"exitCondition", condition->text()}} : json::object());
    if (on_disk || suspects.rule == ExitSuspects::Rule::guessed) continue;
    std::string const text = abnormal ? condition->text() : named ? "crash" : "exit";
    auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock.wall_now());
    if (crash_ledger_.exited(key, file, text, crash_ledger_.content_identity(key, file), wall)) ledger_changed = true;
  }
  if (ledger_changed) {
    crash_ledger_.write();
    crash_ledger_.schedule_check();
    peer_.aside_changed();
  }
  host_->status_changed();
}

// The command that checks the file as the clangd that crashed saw it: under
// its runner, with its compile commands and its module options, since a
// file of a modules project does not build without them.
std::string ClangdChild::reproduce_command_(std::string const& file) const {
  std::vector<std::string> words;
  if (!process_config_.runner.empty()) words.push_back(process_config_.runner);
  words.push_back(process_config_.clangd.empty() ? options_.clangd : process_config_.clangd);
  words.push_back("--check=" + file);
  for (std::string const& argument : clangd_arguments(process_config_))
    if (argument == "--experimental-modules-support" || argument.starts_with("--compile-commands-dir=") ||
        argument.starts_with("--modules-builder-") || argument.starts_with("--pch-storage=") ||
        argument.starts_with("--managed-input-root="))
      words.push_back(argument);
  std::string command;
  for (std::string const& word : words) {
    if (!command.empty()) command += ' ';
    command += shell_word(word);
  }
  return command;
}

// A module file damaged where its size and time do not show it makes
// clangd crash as it reads the file, on every start. The kept module files
// clangd took as they were are moved aside after such an end (those within
// its module caches only), so that the next start builds them again. The
// module cache is shared with other clangds: what its own rules govern
// (owned payloads, worker units, readers' leased copies) stays for them,
// and its checks before each reuse answer for its damage.
std::vector<std::string> ClangdChild::set_kept_modules_aside_() {
  auto style = base::host_path_style();
  std::string const root = host_->root_directory();
  std::string const project_cache = base::join_path(root, ".cache/clangd/modules", style);
  std::string const trash = base::join_path(base::parent_path(database_directory_, style), "trash", style);
  auto const now =
      std::chrono::duration_cast<std::chrono::microseconds>(options_.clock.wall_now().time_since_epoch()).count();
  std::string const batch = base::join_path(trash, std::format("{}", now), style);
  std::vector<std::string> moved;
  std::vector<std::string> governed;
  std::vector<std::string> rebuilt;
  for (auto const& [kept, read_as] : exits_.kept_reads()) {
    std::string const file = base::normalize_path(kept, style);
    bool const ours =
        base::is_within(file, database_directory_, folds()) || base::is_within(file, project_cache, folds());
    if (!ours || !file.ends_with(".pcm") || !is_regular_file(file)) continue;
    if (governed_by_module_cache(file)) {
      governed.push_back(file);
      continue;
    }
    // Built again since clangd read it (by a peer sharing the cache): not
    // the file clangd met, and moving it would only cost the peer its build.
    if (read_as && base::file_stamp(file) != read_as) {
      rebuilt.push_back(file);
      continue;
    }
    std::error_code error;
    std::filesystem::create_directories(os::fs::from_utf8(batch), error);
    std::string const target = base::join_path(batch, std::format("{}-{}", moved.size(), base::file_name(file)), style);
    std::filesystem::rename(os::fs::from_utf8(file), os::fs::from_utf8(target), error);
    // Another file system than the trash's: the file only goes.
    if (error) (void)os::fs::remove(os::fs::from_utf8(file));
    if (!is_regular_file(file)) moved.push_back(file);
  }
  if (!governed.empty())
    base::log::info(
        "clangd ({}) ended by a fault after it took {} module file{} its shared cache governs ({}); {} left to that "
        "cache's own checks and cleaning",
        root, governed.size(), governed.size() == 1 ? "" : "s", names_of(governed),
        governed.size() == 1 ? "it is" : "they are");
  if (!rebuilt.empty())
    base::log::info(
        "clangd ({}) ended by a fault after it took {} kept module file{} that {} built again since ({}); "
        "{} left in place",
        root, rebuilt.size(), rebuilt.size() == 1 ? "" : "s", rebuilt.size() == 1 ? "was" : "were", names_of(rebuilt),
        rebuilt.size() == 1 ? "it is" : "they are");
  if (moved.empty()) return moved;
  base::log::warning(
      "clangd ({}) ended by a fault after it took {} kept module file{} as {} ({}); {} set aside and built again", root,
      moved.size(), moved.size() == 1 ? "" : "s", moved.size() == 1 ? "it was" : "they were", names_of(moved),
      moved.size() == 1 ? "it is" : "they are");
  host_->record_event("kept-modules-set-aside", {{"files", moved}});
  return moved;
}

void ClangdChild::set_restart(Time at, std::string_view reason, RestartCause cause, std::string_view event, Time now) {
  restarts_.schedule(at, reason, cause);
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(at - now).count();
  host_->record_event(event, {{"reason", reason}, {"cause", to_string(cause)}, {"seconds", seconds}});
  base::log::info("restarting clangd ({}) in {} s: {}", host_->root_directory(), seconds, reason);
}

void ClangdChild::schedule_plan_restart(std::string const& reason) {
  if (state_.plan.applying_at_start() || peer_.left_stopped_for_room()) return;
  Time const now = now_();
  Time const at = std::max(now + std::chrono::seconds(2), restarts_.restart_gate().earliest(now, RestartCause::plan));
  if (restarts_.scheduled_by(at)) return;
  set_restart(at, reason, RestartCause::plan, "engine-restart-scheduled", now);
}

// A clangd that will not finish a file it was told to let go of is
// restarted, past the restart cap when need be.
void ClangdChild::reclaim_spin(std::string const& file) {
  if (!state_.lifecycle.ready()) return;
  Time const now = now_();
  if (restarts_.restart_gate().at_cap(now, RestartCause::recovery)) {
    base::log::warning(
        "restarting clangd ({}) past the restart cap: it cannot be left spinning on {}, which stays with marnel's "
        "engine",
        host_->root_directory(), base::file_name(file));
    host_->record_event("engine-restart-past-cap", {{"file", file}});
  }
  std::string const reason = std::format("clangd would not finish {}", base::file_name(file));
  if (peer_.last_edit_at() && now - *peer_.last_edit_at() < std::chrono::seconds(3)) {
    // The user is typing: the restart comes with the next pause.
    set_restart(now, reason, RestartCause::recovery, "engine-restart-scheduled", now);
    return;
  }
  restart(reason, RestartCause::recovery);
}

}  // namespace engine::clangd
