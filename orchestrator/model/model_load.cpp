// Loading the project model of a workspace: a producer load on a detached
// worker thread, its answer taken on the session thread, and what the
// session asks of it (online runs, reloads, new options, a new target).
#include <format>
#include <system_error>
#include <thread>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "orchestrator/model/project_model.h"
#include "orchestrator/workspace_impl.h"
#include "toolchain/probe.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

namespace {

using namespace std::chrono_literals;

// What a load thread is given: copies only, so the workspace may go while it
// runs.
struct LoadJob {
  // A share of the channel, so it still exists when the answer is pushed, even if the workspace
  // has gone.
  std::shared_ptr<EventChannel> channel;
  base::Clock clock;
  // Travels back in the event, so the answer can be matched to the load that was started.
  std::int32_t generation = 0;
  project::LoadOptions options;
  std::shared_ptr<spec::Kit const> kit;
  std::string root;
  // Empty means the load runs without a probe cache.
  std::string probe_cache;
  std::string key;
  // Used just for the failed model, which has to say what kind of project was found.
  project::SourceKind detected = project::SourceKind::inferred;
  bool inferred = false;
  // Replaces project::load_project when set.
  std::function<project::ProjectModel(std::string const&, project::LoadOptions const&)> loader;
};

constexpr std::size_t FAILURE_TEXT_LIMIT = 2000;

// The "model-load-failed" issue is the mark by which model_load_failed_() knows such a model, so
// the code must be the same in both places.
std::shared_ptr<project::ProjectModel> failed_model(std::string const& root, project::SourceKind detected,
                                                    std::string_view why) {
  auto model = std::make_shared<project::ProjectModel>();
  model->root = root;
  model->source = project::SourceKind::inferred;
  model->detected = detected;
  model->issues.push_back(
      {"model-load-failed",
       std::format("the project model could not be loaded: {}", capped_text(why, FAILURE_TEXT_LIMIT)),
       {}});
  return model;
}

// The payload tells the two kinds of load apart: {"origin": "inferred"} for a scan of the sources,
// null for a producer load.
void post_model(LoadJob const& job, std::shared_ptr<project::ProjectModel const> model) {
  Event event;
  event.kind = Event::Kind::loaded_model;
  event.payload = job.inferred ? json{{"origin", "inferred"}} : json(nullptr);
  event.generation = job.generation;
  event.model = std::move(model);
  event.root = job.key;
  event.time = job.clock.now();
  (void)job.channel->push(std::move(event));
}

// The session waits for an answer, so a load that throws still yields a model, one that carries
// the failure. Posting has a try block of its own because the function is noexcept.
void run_load(LoadJob job) noexcept {
  std::shared_ptr<project::ProjectModel const> result;
  try {
    // Declared outside the branch because job.options keeps a pointer to it until the load
    // returns. The kit pointer below is borrowed from the job in the same way.
    std::optional<toolchain::ProbeCache> probes;
    job.options.kit = job.kit.get();
    // A producer load gets the runner and the cache in any case, a scan only in a trusted
    // workspace.
    if (!job.inferred || job.options.trusted) {
      if (!job.probe_cache.empty()) probes.emplace(job.probe_cache);
      job.options.runner = toolchain::process_runner(20000);
      job.options.probe_cache = probes ? &*probes : nullptr;
    }
    auto model = std::make_shared<project::ProjectModel>(job.loader ? job.loader(job.root, job.options)
                                                                    : project::load_project(job.root, job.options));
    if (job.inferred)
      std::erase_if(model->issues, [](auto const& issue) { return issue.code == "untrusted-workspace"; });
    result = std::move(model);
  } catch (std::exception const& error) {
    result = failed_model(job.root, job.detected, error.what());
  } catch (...) {
    result = failed_model(job.root, job.detected, "an unknown error");
  }
  try {
    post_model(job, std::move(result));
  } catch (...) {
    // Nothing can be told any more; the retry of the session ends the wait.
  }
}

// Starts the thread; a thread that cannot start answers at once with a
// failed model, so the load still ends.
void start_load_thread(base::Workers& workers, LoadJob job) {
  // The job is copied into the lambda, so the failure branch below can still read it.
  auto failure = workers.start([job](std::stop_token stop) mutable {
    os::process::stop_scope scope(std::move(stop));
    run_load(std::move(job));
  });
  if (failure) {
    base::log::warning("the model load of {} could not start a thread: {}", job.root, *failure);
    post_model(job, failed_model(job.root, job.detected, std::format("no thread could be started ({})", *failure)));
  }
}

// The pointer leads into the model's own issue list and is good only while that model lives and is
// unchanged.
project::ModelIssue const* first_issue(project::ProjectModel const& model, std::string_view code) {
  for (auto const& issue : model.issues) {
    if (issue.code == code) return &issue;
  }
  return nullptr;
}

}  // namespace

// The path holds nothing of the workspace, so workspaces with the same cache directory share one
// probe cache.
std::string Workspace::Impl::probe_cache_path() {
  base::PathStyle style = base::host_path_style();
  return base::join_path(base::join_path(base::cache_directory(), "toolchains", style), "probe.json", style);
}

// The settings that do not depend on the single load. start_model_load() adds what does: offline
// or online, the time limit and the progress callback.
project::LoadOptions Workspace::Impl::load_options_() const {
  project::LoadOptions o;
  o.trusted = options.trusted;
  o.cache_directory = cache_directory();
  o.database = options.database;
  o.compiler = compiler;
  o.zuvo_executable = options.zuvo;
  o.discover_compilers = options.discover_compilers;
  o.run_build_tools = options.build_tool != "off";
  o.progress_interval_ms = 5000;
  o.environment_wait_ms = 10000;
  o.owner = key;
  o.discovery = options.discovery_mode != "off";
  o.providers = options.discovery_providers;
  o.zuvo_target = options.zuvo_target;
  // An empty mode means no target was selected, and the loader's default stays.
  if (!target_selection.mode.empty()) o.target_selection = target_selection;
  return o;
}

// Starts a producer load unless one runs or the target is still undecided. The settings are copied
// into a job, and handle_model_loaded() takes the answer.
void Workspace::Impl::start_model_load() {
  // Several requests during one load set the same flag, so they end in a single reload.
  if (load_state.defer_to_running_load()) return;
  // begin() has not run yet, so no load counts as running while the selection is awaited.
  if (!refresh_target_selection()) {
    load_waits_for_selection = true;
    update_status();
    return;
  }
  // Taken after both early returns, so a pending reset is not used up by a call that starts
  // nothing.
  if (load_state.take_producer_reset()) remove_producer_states();
  ModelLoadState::Start const start = load_state.begin(options.build_tool == "online");
  remember_described_inputs(true);
  std::int32_t generation = ++load_generation;
  capture_source_structures();

  LoadJob job;
  job.options = load_options_();
  bool const online = start.online;
  if (start.online_run) journal.add("describe-online", json::object());
  job.options.offline = !online;
  job.options.producer_time_limit_ms = describe_limit_ms(options.producer_timeout, online, producer_ms);

  SteadyTime now = now_();
  // Zeroed so that a value of the previous load is not shown for this one; progress_step_() skips
  // zero.
  progress_cell->exchange(0);
  load_started_at = now;
  // The callback runs with the load, so it holds the cell itself and not this object.
  job.options.progress = [cell = progress_cell](std::int64_t ms) { cell->exchange(ms); };
  // The first look comes 200 ms after the first report is due: 5000 + 200 = 5200 ms from now.
  progress_check_at = now + std::chrono::milliseconds(job.options.progress_interval_ms) + 200ms;

  // A copy, so choosing another kit meanwhile does not change the one this load reads.
  if (kit) job.kit = std::make_shared<spec::Kit const>(*kit);
  job.channel = channel;
  job.clock = options.clock;
  job.generation = generation;
  job.root = root;
  job.key = key;
  job.detected = detected_kind;
  job.loader = loader;
  job.probe_cache = probe_cache_path();
  start_load_thread(workers_(), std::move(job));
  update_status();
}

// Runs beside a producer load without marking a load as running, so it neither blocks one nor is
// deferred by one.
void Workspace::Impl::start_inferred_load() {
  if (!load_state.start_inferred()) return;
  base::log::info("no model for {} yet; planning from scanned sources until the producer answers", root);
  LoadJob job;
  // Only the sources are read, beside a producer load that may wait for
  // the login shell. A trusted workspace's compilers are probed, as the
  // producer's own inference would: without a compiler or a kit the scan
  // would give clangd no command at all.
  job.options.scan_only = true;
  job.options.trusted = options.trusted;
  job.options.cache_directory = cache_directory();
  job.options.compiler = compiler;
  job.options.discover_compilers = options.trusted && options.discover_compilers;
  if (options.trusted) job.probe_cache = probe_cache_path();
  if (kit) job.kit = std::make_shared<spec::Kit const>(*kit);
  job.channel = channel;
  job.clock = options.clock;
  // The number is not raised, because that would make a producer load under way look outdated.
  job.generation = load_generation;
  job.root = root;
  job.key = key;
  job.detected = detected_kind;
  job.inferred = true;
  job.loader = loader;
  start_load_thread(workers_(), std::move(job));
}

// Polls every 2 s while a load runs. Once it has ended no new check is set, and the polling stops.
void Workspace::Impl::progress_step_(SteadyTime now) {
  if (!load_state.model_loading()) return;
  std::int64_t value = progress_cell->load();
  progress_check_at = now + 2s;
  if (value > 0) {
    progress_ms = value;
    update_status();
  }
}

// The answer of a load that failed outright: the model in use stays, and
// the load is tried again, later each time.
bool Workspace::Impl::model_load_failed_(project::ProjectModel const& loaded) {
  project::ModelIssue const* failure = first_issue(loaded, "model-load-failed");
  // The issue, not a missing model, marks the failure. Any other answer resets the count of
  // failures, so the next one starts again from the shortest wait.
  if (failure == nullptr) {
    load_state.load_succeeded();
    return false;
  }
  SteadyTime now = now_();
  std::int64_t seconds = load_state.load_failed();
  base::log::warning("model load failed ({}): {}; trying again in {} s", root, failure->message, seconds);
  reload_at = now + std::chrono::seconds(seconds);
  // The coming reload reads everything, so the collected structure edits have nothing left to ask
  // for.
  load_state.reload_for_structure(false);
  structure_edits.clear();
  deferred_since.reset();
  // True only if a properly loaded model is in use and can be kept. With none, or with one that is
  // itself a failed model, the result is false and the caller goes on to adopt the new failed
  // model, so its issue is seen.
  if (model != nullptr && first_issue(*model, "model-load-failed") == nullptr) {
    stale_reason = std::format("{}; the last model that loaded is kept and may be stale", failure->message);
    journal.add("model-stale", json{{"reason", stale_reason}});
    return true;
  }
  return false;
}

// Works in stages: settle the analysis target, clear the waiting state, note downloads, then
// decide whether the model in use is kept or replaced. Each early return must deal with a reload
// owed after this load, either by dropping it or by starting it.
void Workspace::Impl::handle_model_loaded(std::shared_ptr<project::ProjectModel const> loaded, bool producer) {
  if (!producer || loaded == nullptr) return;
  SteadyTime now = now_();
  // Must come before any start_model_load() below, which would otherwise take this load for a
  // running one and merely defer.
  load_state.finished();
  bool target_unapplied = false;
  project::ModelIssue const* target_issue = nullptr;
  if (options.trusted && loaded->detected == project::SourceKind::zuvo) {
    if (!refresh_target_selection()) {
      // The answer is set aside until the target is known, since it cannot yet be compared with
      // the selection.
      held_model = loaded;
      load_state.drop_reload_after_load();
      use_cached_at.reset();
      progress_ms.reset();
      update_status();
      return;
    }
    // The model describes a target that is no longer the selected one. The owed reload is dropped
    // because the load started here already covers it.
    if (project::target_selection_key(loaded->target_selection) != project::target_selection_key(target_selection)) {
      load_state.drop_reload_after_load();
      use_cached_at.reset();
      progress_ms.reset();
      load_started_at.reset();
      base::log::info("discarding the zuvo model of {}: its analysis target was replaced while it ran", root);
      start_model_load();
      return;
    }
    for (auto const& issue : loaded->issues) {
      if (issue.code.starts_with("zuvo-target-") && loaded->source != project::SourceKind::inferred) {
        target_issue = &issue;
        break;
      }
    }
    // With no model, or a scanned one, "zuvo-target-unapplied" is let through, as the new model is
    // still better than that. Other zuvo-target- issues block the model even then.
    target_unapplied = target_issue != nullptr && !(target_issue->code == "zuvo-target-unapplied" &&
                                                    (model == nullptr || model_origin == "inferred"));
  }
  if (target_unapplied) {
    stale_reason = std::format(
        "the requested zuvo analysis target was not applied: {}; {}",
        capped_text(target_issue->message, FAILURE_TEXT_LIMIT),
        model != nullptr ? "the previous model remains in use" : "sources are scanned until the target can be applied");
    // The flag is taken here because this path does not reach keep_model_in_use_() or the
    // adoption.
    bool again = load_state.take_reload_after_load();
    use_cached_at.reset();
    progress_ms.reset();
    load_started_at.reset();
    engine_wait_over = true;
    if (model != nullptr && model_origin == "inferred") replan_at = now;
    if (model == nullptr) start_inferred_load();
    journal.add("model-stale", json{{"reason", stale_reason}});
    if (again)
      start_model_load();
    else
      update_status();
    return;
  }

  use_cached_at.reset();
  progress_ms.reset();
  if (model != nullptr && model_origin == "inferred") replan_at = now;
  if (load_started_at) {
    // A fall-back to scanned sources is not timed: producer_ms feeds the time limit of later loads
    // and must reflect the producer itself.
    if (loaded->source != project::SourceKind::inferred) {
      producer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *load_started_at).count();
      write_producer_timing(loaded->source, producer_ms);
    }
    load_started_at.reset();
  }
  if (engine_wait_at && !engine_wait_over) {
    engine_wait_over = true;
    if (model != nullptr) replan_at = now;
  }
  ++snapshot_generation;

  // Both texts are rebuilt from this answer alone, so a solved problem disappears. If several
  // issues share a code, the last one counts.
  needs_download.clear();
  install_failed.clear();
  // Read before anything below can start a load, since begin() overwrites the flag.
  bool was_online = load_state.take_online_run();
  for (auto const& issue : loaded->issues) {
    if (issue.code == "producer-needs-download") needs_download = capped_text(issue.message, FAILURE_TEXT_LIMIT);
    if (issue.code == "producer-install-failed") install_failed = capped_text(issue.message, FAILURE_TEXT_LIMIT);
  }
  if (was_online) note_online_run(*loaded);
  load_state.note_needs_download(!needs_download.empty(), now);

  // Goes before the failure and fall-back checks, so a database caught half written leads to
  // another read in a second and not to a stale notice.
  if (wait_for_file_being_written(*loaded)) return;
  if (model_load_failed_(*loaded)) {
    keep_model_in_use_(now);
    return;
  }

  if (model != nullptr) {
    // The producer was found but only a scan came back, while the model in use came from that
    // producer. With zuvo detected, an inferred answer and a zuvo model in use, the old model
    // stays; if that one was inferred too, the new one is taken.
    bool const fall_back = loaded->detected != project::SourceKind::inferred &&
                           loaded->source == project::SourceKind::inferred &&
                           model->source != project::SourceKind::inferred && model->source == loaded->detected;
    if (fall_back) {
      std::string detail = loaded->issues.empty()
                               ? std::string()
                               : std::format(" ({})", capped_text(loaded->issues.front().message, FAILURE_TEXT_LIMIT));
      stale_reason =
          std::format("{} could not describe the project again{}; the last model that loaded is kept and may be stale",
                      project::to_string(model->source), detail);
      for (auto const& issue : loaded->issues)
        base::log::warning("model reload failed ({}): [{}] {}", root, issue.code,
                           capped_text(issue.message, FAILURE_TEXT_LIMIT));
      journal.add("model-stale", json{{"reason", stale_reason}});
      reload_at = now + 300s;
      // Marked as a structure reload so that a later structure change need not wait behind these
      // 300 s.
      load_state.reload_for_structure(true);
      keep_model_in_use_(now);
      return;
    }
    // A higher tier is less complete: an offered L2 does not replace an L1, while an equal or
    // lower tier goes on to the next check.
    if (loaded->detected == model->detected && loaded->tier > model->tier) {
      stale_reason = std::format(
          "{} now describes the project less completely (L{} instead of L{}); the last model is kept and may be stale",
          project::to_string(loaded->source), loaded->tier, model->tier);
      base::log::warning("model reload ({}): {}", root, stale_reason);
      journal.add("model-kept", json{{"reason", stale_reason}, {"kept", model->tier}, {"offered", loaded->tier}});
      reload_at = now + 300s;
      load_state.reload_for_structure(true);
      keep_model_in_use_(now);
      return;
    }
    note_build_program_failures(*loaded);
    project::ModelIssue const* failed = first_issue(*loaded, "build-program-failed");
    // The old model is kept only if it is free of this failure and not partial. Otherwise it has
    // no advantage, and the new one is adopted.
    if (model->source == loaded->source && failed != nullptr &&
        first_issue(*model, "build-program-failed") == nullptr && first_issue(*model, "producer-partial") == nullptr) {
      build_failure_notice = std::format("{} does not compile; the project keeps the description it had at {}",
                                         failed->location.empty() ? std::string("a build program") : failed->location,
                                         described_at.empty() ? std::string("start") : described_at);
      base::log::warning("model reload ({}): {}", root, build_failure_notice);
      journal.add("model-kept", json{{"reason", build_failure_notice}, {"why", "build-program-failed"}});
      keep_model_in_use_(now);
      return;
    }
  } else {
    note_build_program_failures(*loaded);
  }
  // Only a model about to be adopted gets here, so the notices about a kept model no longer hold.
  build_failure_notice.clear();
  stale_reason.clear();
  // Must precede the next line, which moves the model away.
  confirm_source_structures(*loaded);
  adopt_model(std::move(loaded), "producer");
}

// For the paths that adopt nothing: a reload asked for during the load is started here, or it
// would stay owed until some later load ended.
void Workspace::Impl::keep_model_in_use_(SteadyTime /*now*/) {
  if (load_state.take_reload_after_load()) start_model_load();
  update_status();
}

// True means the answer is put aside and a reload is due in a second, so the caller must stop.
// False lets the normal handling go on.
bool Workspace::Impl::wait_for_file_being_written(project::ProjectModel const& loaded) {
  project::ModelIssue const* invalid = nullptr;
  for (auto const& issue : loaded.issues) {
    if (issue.code == "compdb-invalid" || issue.code == "database-invalid") {
      invalid = &issue;
      break;
    }
  }
  if (invalid == nullptr) {
    load_state.database_valid();
    return false;
  }
  // Without a model in use there is nothing to work with meanwhile, so the answer is taken as it
  // is.
  if (model == nullptr) return false;
  base::PathStyle style = base::host_path_style();
  std::vector<std::string> candidates;
  // The issue need not name its file in a usable way, so the absolute .json paths watched by
  // either model are candidates too.
  for (auto const* watched : {&loaded.watch, &model->watch}) {
    for (std::string const& entry : *watched) {
      if (base::is_absolute_path(entry, style) && entry.size() >= 5 && entry.ends_with(".json"))
        candidates.push_back(entry);
    }
  }
  constexpr std::string_view PHRASE = " is not valid JSON";
  // The phrase is 18 characters long, and the text before it is taken as the path: "/p/db.json is
  // not valid JSON" gives /p/db.json. This depends on the exact wording of the message.
  if (auto at = invalid->message.find(PHRASE); invalid->message.size() >= 18 && at != std::string::npos)
    candidates.push_back(invalid->message.substr(0, at));
  std::int64_t file_now = base::file_time_now();
  bool recent = false;
  for (std::string const& candidate : candidates) {
    auto stamp = base::file_stamp(candidate);
    // A stamp ahead of the present gives a negative difference and counts as recent too.
    if (stamp && file_now - stamp->modified < 10'000'000'000) {
      recent = true;
      break;
    }
  }
  // Called also when no file is recent, because that resets the count. After five reads in a row
  // it returns nothing, and the invalid database is handled like any other answer.
  std::optional<std::int32_t> const attempt = load_state.reread(recent);
  if (!attempt) return false;
  base::log::info("a database of {} is invalid and was written a moment ago; reading it again in a second ({} of 5)",
                  root, *attempt);
  journal.add("model-reread", json{{"attempt", *attempt}});
  // The read in a second also serves a reload that was asked for meanwhile.
  load_state.drop_reload_after_load();
  reload_at = now_() + 1s;
  load_state.reload_for_structure(false);
  update_status();
  return true;
}

// A scanned model counts as provisional only while a load runs that may replace it: a producer was
// detected, the workspace is trusted and build tools are on.
bool Workspace::Impl::model_is_provisional() const {
  return model_origin == "inferred" && load_state.model_loading() && detected_kind != project::SourceKind::inferred &&
         options.trusted && options.build_tool != "off";
}

bool Workspace::Impl::describe_online() {
  // The request is recorded before the load starts, because begin() reads it there. If a load is
  // already running, the request waits for the reload that follows.
  if (!load_state.ask_online(!needs_download.empty())) return false;
  base::log::info("fetching what the build description of {} needs, as asked", root);
  start_model_load();
  update_status();
  return true;
}

void Workspace::Impl::reload_build_description() {
  if (needs_download.empty() && stale_reason.empty()) return;
  SteadyTime now = now_();
  // Asked last, so a call with nothing to reload does not use up the one reload allowed in 30 s.
  if (!load_state.manual_reload_allowed(now)) return;
  base::log::info("reading the build description of {} again", root);
  start_model_load();
}

// Replaces whatever reload was scheduled. With the structure mark off, a structure change waits
// for this reload and does not replace it.
void Workspace::Impl::set_build_input_reload_(SteadyTime at) {
  reload_at = at;
  load_state.reload_for_structure(false);
  structure_edits.clear();
  deferred_since.reset();
}

// Takes over only the options named here; the others, such as trusted, keep their values. The kits
// are read and chosen before the reload because the load copies the chosen kit. Each call moves
// the reload to 1.5 s from now, so a burst of changes ends in one load.
void Workspace::Impl::reload_with_options(SessionOptions const& given, std::string new_compiler, bool kits_allowed) {
  options.build_tool = given.build_tool;
  options.build_program_apply = given.build_program_apply;
  options.discover_compilers = given.discover_compilers;
  options.database = given.database;
  options.zuvo = given.zuvo;
  options.producer_timeout = given.producer_timeout;
  options.discovery_mode = given.discovery_mode;
  options.discovery_providers = given.discovery_providers;
  options.zuvo_target = given.zuvo_target;
  options.ask_before_download = given.ask_before_download;
  compiler = std::move(new_compiler);
  kits_enabled = kits_allowed;
  read_kits();
  select_kit();
  set_build_input_reload_(now_() + 1500ms);
}

void Workspace::Impl::set_zuvo_target(std::string const& target) {
  if (target == options.zuvo_target) return;
  // Stored for other project kinds as well, so it applies if a later load uses it, but only a zuvo
  // project is reloaded for it.
  options.zuvo_target = target;
  if (detected_kind == project::SourceKind::zuvo) set_build_input_reload_(now_() + 1500ms);
}

std::optional<SteadyTime> Workspace::Impl::model_deadline_() const {
  std::optional<SteadyTime> next;
  for (auto const* deadline : {&progress_check_at, &load_state.download_retry_at(), &use_cached_at, &identity_check_at,
                               &selection_retry_deadline, &input_watch_deadline, &kit_lookup_deadline,
                               &sdk_probe_deadline, &build_program_check}) {
    // An unset deadline is skipped, so the result is empty when none is set.
    if (*deadline && (!next || **deadline < *next)) next = *deadline;
  }
  return next;
}

// Each deadline is cleared before its action runs, so the action may set the next one. If several
// of them start a load in the same round, the later requests are deferred behind the first.
void Workspace::Impl::model_timers_(SteadyTime now) {
  auto due = [now](std::optional<SteadyTime>& deadline) {
    if (!deadline || *deadline > now) return false;
    deadline.reset();
    return true;
  };
  if (due(reload_at)) {
    structure_edits.clear();
    deferred_since.reset();
    start_model_load();
  }
  if (due(selection_retry_deadline)) start_model_load();
  if (load_state.download_retry_due(now)) {
    base::log::info("asking {} again, offline, whether it can describe {} now", project::to_string(detected_kind),
                    root);
    start_model_load();
  }
  if (due(progress_check_at)) progress_step_(now);
  if (due(use_cached_at)) use_what_there_is();
  if (due(identity_check_at)) {
    if (options.trusted && options.build_tool != "off" && model != nullptr &&
        model->source == project::SourceKind::zuvo) {
      // Set again only under these conditions, so the check lapses once the model in use is not a
      // zuvo one.
      identity_check_at = now + 30s;
      std::string identity = producer_file_identity();
      if (identity != producer_identity) {
        // Stored before the reload is scheduled, so one change of the executable asks for one
        // reload.
        producer_identity = std::move(identity);
        base::log::info("the zuvo executable of {} changed; describing the project again", root);
        schedule_reload(false, {});
      }
    }
  }
  if (due(input_watch_deadline)) {
    // Set again whatever the test below says, so the watch goes on if the target becomes "auto"
    // later.
    input_watch_deadline = now + 30s;
    if (options.trusted && options.zuvo_target == "auto" && !selection_input.empty() &&
        target_input_signature() != selection_input)
      (void)refresh_target_selection();
  }
  if (due(kit_lookup_deadline)) look_for_kits();
  // due() comes first and clears the deadline, so the probing ends by itself when the kit no
  // longer needs an SDK or one is known.
  if (due(sdk_probe_deadline) && kit && spec::requires_macos_sdk(*kit) && macos_sdk_path.empty()) {
    macos_sdk_path = engine::macos_sdk_path();
    if (!macos_sdk_path.empty()) {
      base::log::info("the macOS SDK appeared at {}; re-probing and refreshing the model ({})", macos_sdk_path, root);
      start_model_load();
    } else {
      sdk_probe_deadline = now + 30s;
    }
  }
  if (due(build_program_check)) check_build_program();
}

}  // namespace orchestrator
