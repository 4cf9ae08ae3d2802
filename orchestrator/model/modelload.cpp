// Loading the project model of a workspace: a producer load on a detached
// worker thread, its answer taken on the session thread, and what the
// session asks of it (online runs, reloads, new options, a new target).
#include <format>
#include <system_error>
#include <thread>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "engine/engine.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/probeahead.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/timers.h"
#include "toolchain/probe.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using SteadyTime = ModelRoad::Time;

namespace {

using namespace std::chrono_literals;

// What a load thread is given: copies only, so the workspace may go while it
// runs.
struct LoadJob {
  // Shared ownership keeps the channel alive until the worker has pushed its answer, even if the
  // session has let go of its own reference by then.
  std::shared_ptr<EventChannel> channel;
  base::Clock clock;
  std::int32_t generation = 0;
  project::LoadOptions options;
  // Owns the kit for the whole load; run_load hands the loader a raw pointer into it.
  std::shared_ptr<spec::Kit const> kit;
  std::string root;
  // Empty means that the load probes without a cache.
  std::string probe_cache;
  // Goes out as the root of the event, whereas `root` above is the directory that is actually
  // read.
  std::string key;
  // Used when the load fails: the failed model still names the kind that was detected, although
  // its source is set to inferred.
  project::SourceKind detected = project::SourceKind::inferred;
  bool inferred = false;
  std::function<project::ProjectModel(std::string const&, project::LoadOptions const&)> loader;
};

constexpr std::size_t FAILURE_TEXT_LIMIT = 2000;

// Turns a failure into an ordinary model with one issue, so the session has a single path for
// answers. The code "model-load-failed" is what load_failed_ searches for, so the two must stay
// the same.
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

// Runs on the worker thread, or on the calling thread if no worker could start. The payload tells
// the two sorts of load apart: {"origin": "inferred"} for a source scan, null for a producer load.
// The generation is that of the load's start, not of the moment it ends.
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

// Nothing may escape from here, as the function is noexcept and an exception would end the
// process. An exception from the loader becomes a failed model, so the session still gets an
// answer to act on.
void run_load(LoadJob job) noexcept {
  std::shared_ptr<project::ProjectModel const> result;
  try {
    // Declared outside the branch because options.probe_cache points into it until the loader
    // returns.
    std::optional<toolchain::ProbeCache> probes;
    job.options.kit = job.kit.get();
    // A scan of an untrusted workspace gets no process runner from here. A producer load gets one
    // in either case, and options.trusted tells the loader how far it may go.
    if (!job.inferred || job.options.trusted) {
      if (!job.probe_cache.empty()) probes.emplace(job.probe_cache);
      job.options.runner = toolchain::process_runner(20000);
      job.options.probe_cache = probes ? &*probes : nullptr;
      job.options.share_probes = true;
    }
    auto model = std::make_shared<project::ProjectModel>(job.loader ? job.loader(job.root, job.options)
                                                                    : project::load_project(job.root, job.options));
    // The scan runs beside a producer load, whose own model keeps this issue; dropping it here
    // leaves the telling to that one.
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
  // The job is captured by copy because the failure branch below still needs its root, channel and
  // generation. The lambda is mutable so that the thread can move its own copy into run_load.
  auto failure = workers.start([job](std::stop_token stop) mutable {
    // Must be set up before run_load and outlive it, so that the worker's stop token is in force
    // for the whole load.
    os::process::stop_scope scope(std::move(stop));
    run_load(std::move(job));
  });
  if (failure) {
    base::log::warning("the model load of {} could not start a thread: {}", job.root, *failure);
    post_model(job, failed_model(job.root, job.detected, std::format("no thread could be started ({})", *failure)));
  }
}

// A load job of the workspace, for the load of `generation`: what every
// load is given, the kit in use included, before its options.
LoadJob new_load_job(ModelRoad::Peer& peer, std::int32_t generation, project::SourceKind detected,
                     ModelRoad::Loader loader) {
  LoadJob job;
  // The kit is copied, since peer.chosen_kit() lends a pointer into session state that may be read
  // or selected anew while the thread runs.
  if (spec::Kit const* kit = peer.chosen_kit()) job.kit = std::make_shared<spec::Kit const>(*kit);
  job.channel = peer.session_channel();
  job.clock = peer.clock();
  job.generation = generation;
  job.root = peer.workspace_root();
  job.key = peer.workspace_key();
  job.detected = detected;
  job.loader = std::move(loader);
  return job;
}

// The result points into model.issues, so it is valid while that model lives and its issues are
// unchanged. Null means that no issue has the code.
project::ModelIssue const* first_issue(project::ProjectModel const& model, std::string_view code) {
  for (auto const& issue : model.issues) {
    if (issue.code == code) return &issue;
  }
  return nullptr;
}

}  // namespace

// Gathers the options on the session thread, so the worker never has to read session state.
// start_load still adds what depends on the single run: offline or online, the time limit and the
// progress callback.
project::LoadOptions ModelRoad::load_options_() const {
  project::LoadOptions o;
  o.trusted = peer_.session_options().trusted;
  o.cache_directory = stores_.folder.cache_directory();
  o.database = peer_.session_options().database;
  o.compiler = peer_.chosen_compiler();
  o.zuvo_executable = peer_.session_options().zuvo;
  o.discover_compilers = peer_.session_options().discover_compilers;
  o.run_build_tools = peer_.session_options().build_tool != "off";
  o.progress_interval_ms = 5000;
  o.environment_wait_ms = 10000;
  o.owner = peer_.workspace_key();
  o.discovery = peer_.session_options().discovery_mode != "off";
  o.providers = peer_.session_options().discovery_providers;
  o.zuvo_target = peer_.session_options().zuvo_target;
  // Without a chosen mode the field keeps its default, so the loader can tell that no selection
  // was made.
  if (!targets_.selection().mode.empty()) o.target_selection = targets_.selection();
  return o;
}

// The order matters: a running load is not doubled, the target selection must be known before
// options are built from it, and producer states are removed before the new load is begun. An
// early return starts no thread and leaves the generation as it was.
void ModelRoad::start_load() {
  if (load_state_.defer_to_running_load()) return;
  if (!refresh_target_selection()) {
    // Remembers that a load is owed, since nothing has been started and no answer will arrive to
    // continue from.
    load_waits_for_selection_ = true;
    peer_.facts_changed();
    return;
  }
  if (load_state_.take_producer_reset()) remove_producer_states();
  ModelLoadState::Start const start = load_state_.begin(peer_.session_options().build_tool == "online");
  remember_described_inputs_(true);
  // A new number for each producer load; a scan started beside it takes the same number instead of
  // raising it.
  std::int32_t generation = ++load_generation_;
  // Taken before the thread starts, so it reflects the sources as they were when the load began.
  // loaded() confirms it once a model is about to be adopted.
  capture_source_structures_();

  LoadJob job = new_load_job(peer_, generation, detected_kind_, loader_);
  job.options = load_options_();
  bool const online = start.online;
  if (start.online_run) peer_.note_event("describe-online", json::object());
  job.options.offline = !online;
  // The limit takes account of how long the last successful producer run took, which loaded()
  // measures into producer_ms_.
  job.options.producer_time_limit_ms =
      describe_limit_ms(peer_.session_options().producer_timeout, online, producer_ms_);

  SteadyTime now = now_();
  // Clears what the previous load reported; progress_step_ ignores zero, so an old duration is not
  // shown for the new load.
  progress_cell_->exchange(0);
  load_started_at_ = now;
  // Captures the shared cell and not `this`, because the callback is called during the load on the
  // worker, which may outlive this object.
  job.options.progress = [cell = progress_cell_](std::int64_t ms) { cell->exchange(ms); };
  // The first look comes just after the first report can be there: with an interval of 5000 ms it
  // is 5200 ms after the start.
  progress_check_at_ = now + std::chrono::milliseconds(job.options.progress_interval_ms) + 200ms;

  job.probe_cache = probe_cache_file();
  start_load_thread(peer_.workers(), std::move(job));
  peer_.facts_changed();
}

// Gives the session something to plan from while the producer is still at work. The load state
// decides whether a scan may start; if it refuses, nothing else here happens.
void ModelRoad::start_inferred_load_() {
  if (!load_state_.start_inferred()) return;
  if (own_database_)
    base::log::info("no model for {} yet; planning from the project's own compile database until the producer answers",
                    peer_.workspace_root());
  else
    base::log::info("no model for {} yet; planning from scanned sources until the producer answers",
                    peer_.workspace_root());
  LoadJob job = new_load_job(peer_, load_generation_, detected_kind_, loader_);
  // Only the sources are read, beside a producer load that may wait for
  // the login shell. A trusted workspace's compilers are probed, as the
  // producer's own inference would: without a compiler or a kit the scan
  // would give clangd no command at all.
  job.options.scan_only = true;
  job.options.trusted = peer_.session_options().trusted;
  job.options.cache_directory = stores_.folder.cache_directory();
  job.options.compiler = peer_.chosen_compiler();
  // Both are needed: finding compilers is left out in an untrusted workspace even if the option
  // asks for it.
  job.options.discover_compilers = peer_.session_options().trusted && peer_.session_options().discover_compilers;
  job.options.discovery = peer_.session_options().discovery_mode != "off";
  job.options.providers = peer_.session_options().discovery_providers;
  if (peer_.session_options().trusted) job.probe_cache = probe_cache_file();
  // Makes post_model mark the answer as inferred, which is how it can be told from the producer's
  // answer of the same generation.
  job.inferred = true;
  start_load_thread(peer_.workers(), std::move(job));
}

// Looks again every two seconds while a load runs. Once it has ended the timer is not set again,
// so the chain stops by itself.
void ModelRoad::progress_step_(SteadyTime now) {
  if (!load_state_.model_loading()) return;
  std::int64_t value = progress_cell_->load();
  progress_check_at_ = now + 2s;
  if (value > 0) {
    progress_ms_ = value;
    peer_.facts_changed();
  }
}

// The answer of a load that failed outright: the model in use stays, and
// the load is tried again, later each time.
bool ModelRoad::load_failed_(project::ProjectModel const& loaded) {
  project::ModelIssue const* failure = first_issue(loaded, "model-load-failed");
  if (failure == nullptr) {
    load_state_.load_succeeded();
    return false;
  }
  SteadyTime now = now_();
  std::int64_t seconds = load_state_.load_failed();
  base::log::warning("model load failed ({}): {}; trying again in {} s", peer_.workspace_root(), failure->message,
                     seconds);
  reload_at_ = now + std::chrono::seconds(seconds);
  load_state_.reload_for_structure(false);
  // The coming reload reads the whole project again, so edits gathered for a structural reload are
  // covered by it.
  structure_edits_.clear();
  deferred_since_.reset();
  // True tells loaded() to stop and keep the model in use. If there is none, or the one in use is
  // itself a failed model, the result is false and the failed model goes on through loaded(), so
  // that its issue can be seen. The retry is set in both cases.
  if (model_ != nullptr && first_issue(*model_, "model-load-failed") == nullptr) {
    stale_reason_ = std::format("{}; the last model that loaded is kept and may be stale", failure->message);
    peer_.note_event("model-stale", json{{"reason", stale_reason_}});
    return true;
  }
  return false;
}

// Decides what becomes of a producer's answer: held, discarded for a newer target, put off,
// refused in favour of the model in use, or adopted. Each refusal returns early, so the code at
// the end runs for an accepted model. load_state_.finished() must come before any start_load,
// which would otherwise defer to the load that has just ended.
void ModelRoad::loaded(std::shared_ptr<project::ProjectModel const> loaded, bool producer) {
  if (!producer || loaded == nullptr) return;
  SteadyTime now = now_();
  load_state_.finished();
  bool target_unapplied = false;
  project::ModelIssue const* target_issue = nullptr;
  if (peer_.session_options().trusted && loaded->detected == project::SourceKind::zuvo) {
    if (!refresh_target_selection()) {
      // The selection cannot be settled now, so the answer cannot be checked against it. It is
      // held instead of thrown away, which would cost another producer run.
      held_model_ = loaded;
      load_state_.drop_reload_after_load();
      use_cached_at_.reset();
      progress_ms_.reset();
      peer_.facts_changed();
      return;
    }
    // The model was made for another target than the one now selected. Adopting it would show the
    // wrong configuration, so the load starts over; the pending reload is dropped because this new
    // load serves it as well.
    if (project::target_selection_key(loaded->target_selection) != targets_.key()) {
      load_state_.drop_reload_after_load();
      use_cached_at_.reset();
      progress_ms_.reset();
      load_started_at_.reset();
      base::log::info("discarding the zuvo model of {}: its analysis target was replaced while it ran",
                      peer_.workspace_root());
      start_load();
      return;
    }
    for (auto const& issue : loaded->issues) {
      if (issue.code.starts_with("zuvo-target-") && loaded->source != project::SourceKind::inferred) {
        target_issue = &issue;
        break;
      }
    }
    // One case is let through: "zuvo-target-unapplied" when there is no model, or just a scanned
    // one. A producer model for another target then still beats a scan. With a producer model in
    // use the same issue refuses the answer, and other "zuvo-target-" codes refuse it in either
    // case.
    target_unapplied = target_issue != nullptr && !(target_issue->code == "zuvo-target-unapplied" &&
                                                    (model_ == nullptr || model_origin_ == "inferred"));
  }
  if (target_unapplied) {
    stale_reason_ = std::format("the requested zuvo analysis target was not applied: {}; {}",
                                capped_text(target_issue->message, FAILURE_TEXT_LIMIT),
                                model_ != nullptr ? "the previous model remains in use"
                                                  : "sources are scanned until the target can be applied");
    // Taken before the steps below and acted on last, so a reload asked for during the run is
    // neither lost nor started twice.
    bool again = load_state_.take_reload_after_load();
    use_cached_at_.reset();
    progress_ms_.reset();
    load_started_at_.reset();
    // This answer brings no usable model, so holding the engine back any longer would gain
    // nothing.
    engine_wait_over_ = true;
    if (model_ != nullptr && model_origin_ == "inferred") peer_.plan_wanted({PlanWanted::Kind::by, now});
    if (model_ == nullptr) start_inferred_load_();
    peer_.note_event("model-stale", json{{"reason", stale_reason_}});
    if (again)
      start_load();
    else
      peer_.facts_changed();
    return;
  }

  use_cached_at_.reset();
  progress_ms_.reset();
  if (model_ != nullptr && model_origin_ == "inferred") peer_.plan_wanted({PlanWanted::Kind::by, now});
  if (load_started_at_) {
    // An answer that fell back to scanning says nothing about how long the producer needs, so it
    // must not change the time that later limits and waits are based on.
    if (loaded->source != project::SourceKind::inferred) {
      producer_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - *load_started_at_).count();
      write_producer_timing_(loaded->source, producer_ms_);
    }
    load_started_at_.reset();
  }
  if (engine_wait_at_ && !engine_wait_over_) {
    engine_wait_over_ = true;
    if (model_ != nullptr) peer_.plan_wanted({PlanWanted::Kind::by, now});
  }
  peer_.snapshot_moved();

  // Both texts describe the latest answer alone. If an answer holds several issues of one code,
  // the last one stays.
  needs_download_.clear();
  install_failed_.clear();
  bool was_online = load_state_.take_online_run();
  for (auto const& issue : loaded->issues) {
    if (issue.code == "producer-needs-download") needs_download_ = capped_text(issue.message, FAILURE_TEXT_LIMIT);
    if (issue.code == "producer-install-failed") install_failed_ = capped_text(issue.message, FAILURE_TEXT_LIMIT);
  }
  if (was_online) note_online_run_(*loaded);
  load_state_.note_needs_download(!needs_download_.empty(), now);

  // Comes before the other checks: a database caught half written could otherwise pass for a
  // failed load or a fallback, and would be tried again far later than in a second.
  if (wait_for_file_being_written_(*loaded)) return;
  if (load_failed_(*loaded)) {
    keep_model_in_use_(now);
    return;
  }

  if (model_ != nullptr) {
    // The producer was detected but the answer is just a scan, while the model in use came from
    // that same producer. For example, with zuvo detected, a zuvo model in use and an inferred
    // answer, the zuvo model stays and the next try is 300 seconds away.
    bool const fall_back = loaded->detected != project::SourceKind::inferred &&
                           loaded->source == project::SourceKind::inferred &&
                           model_->source != project::SourceKind::inferred && model_->source == loaded->detected;
    if (fall_back) {
      std::string detail = loaded->issues.empty()
                               ? std::string()
                               : std::format(" ({})", capped_text(loaded->issues.front().message, FAILURE_TEXT_LIMIT));
      stale_reason_ =
          std::format("{} could not describe the project again{}; the last model that loaded is kept and may be stale",
                      project::to_string(model_->source), detail);
      for (auto const& issue : loaded->issues)
        base::log::warning("model reload failed ({}): [{}] {}", peer_.workspace_root(), issue.code,
                           capped_text(issue.message, FAILURE_TEXT_LIMIT));
      peer_.note_event("model-stale", json{{"reason", stale_reason_}});
      reload_at_ = now + 300s;
      load_state_.reload_for_structure(true);
      keep_model_in_use_(now);
      return;
    }
    // A higher tier means a less complete description. With tier 1 in use, an offered tier 2 is
    // refused and tried again in 300 seconds, while an equal or lower tier goes on to the next
    // check.
    if (loaded->detected == model_->detected && loaded->tier > model_->tier) {
      stale_reason_ = std::format(
          "{} now describes the project less completely (L{} instead of L{}); the last model is kept and may be stale",
          project::to_string(loaded->source), loaded->tier, model_->tier);
      base::log::warning("model reload ({}): {}", peer_.workspace_root(), stale_reason_);
      peer_.note_event("model-kept",
                       json{{"reason", stale_reason_}, {"kept", model_->tier}, {"offered", loaded->tier}});
      reload_at_ = now + 300s;
      load_state_.reload_for_structure(true);
      keep_model_in_use_(now);
      return;
    }
    programs_.failed(*loaded);
    project::ModelIssue const* failed = first_issue(*loaded, "build-program-failed");
    // The older description wins over a failing build program if it has no such failure itself and
    // is not partial. Otherwise keeping it would gain nothing, and the new answer is taken with
    // its issue. No retry time is set here, unlike in the two cases above.
    if (model_->source == loaded->source && failed != nullptr &&
        first_issue(*model_, "build-program-failed") == nullptr &&
        first_issue(*model_, "producer-partial") == nullptr) {
      build_failure_notice_ = std::format("{} does not compile; the project keeps the description it had at {}",
                                          failed->location.empty() ? std::string("a build program") : failed->location,
                                          described_at_.empty() ? std::string("start") : described_at_);
      base::log::warning("model reload ({}): {}", peer_.workspace_root(), build_failure_notice_);
      peer_.note_event("model-kept", json{{"reason", build_failure_notice_}, {"why", "build-program-failed"}});
      keep_model_in_use_(now);
      return;
    }
  } else {
    programs_.failed(*loaded);
  }
  // Cleared here and not earlier, because the refusals above leave their notice standing until a
  // model is really taken.
  build_failure_notice_.clear();
  stale_reason_.clear();
  // Must come before the adoption, which moves `loaded` away.
  confirm_source_structures_(*loaded);
  adopt_model(std::move(loaded), "producer");
}

// Shared end of the refusals: a reload asked for while the load ran would otherwise be forgotten,
// as no adoption follows to take it up.
void ModelRoad::keep_model_in_use_(SteadyTime /*now*/) {
  if (load_state_.take_reload_after_load()) start_load();
  peer_.facts_changed();
}

// Tells a database that is being written at this moment from one that is really broken. True means
// that a second reading is due and this answer is to be ignored.
bool ModelRoad::wait_for_file_being_written_(project::ProjectModel const& loaded) {
  project::ModelIssue const* invalid = nullptr;
  for (auto const& issue : loaded.issues) {
    if (issue.code == "compdb-invalid" || issue.code == "database-invalid") {
      invalid = &issue;
      break;
    }
  }
  if (invalid == nullptr) {
    load_state_.database_valid();
    return false;
  }
  // With no model to go on serving, even an answer with an invalid database is better than
  // waiting.
  if (model_ == nullptr) return false;
  base::PathStyle style = base::host_path_style();
  std::vector<std::string> candidates;
  // Both watch lists are searched, since the failed answer may name fewer files than the model in
  // use.
  for (auto const* watched : {&loaded.watch, &model_->watch}) {
    for (std::string const& entry : *watched) {
      if (base::is_absolute_path(entry, style) && entry.size() >= 5 && entry.ends_with(".json"))
        candidates.push_back(entry);
    }
  }
  constexpr std::string_view PHRASE = " is not valid JSON";
  // The issue's text may name a file that neither list has: "/w/compile_commands.json is not valid
  // JSON" yields "/w/compile_commands.json". The phrase is 18 characters long, hence the length
  // test.
  if (auto at = invalid->message.find(PHRASE); invalid->message.size() >= 18 && at != std::string::npos)
    candidates.push_back(invalid->message.substr(0, at));
  std::int64_t file_now = base::file_time_now();
  bool recent = false;
  for (std::string const& candidate : candidates) {
    auto stamp = base::file_stamp(candidate);
    // A file without a stamp is passed over. A stamp later than the present gives a negative
    // difference and counts as recent.
    if (stamp && file_now - stamp->modified < 10'000'000'000) {
      recent = true;
      break;
    }
  }
  // No number means no further reading is granted, and the answer is then treated like any other.
  std::optional<std::int32_t> const attempt = load_state_.reread(recent);
  if (!attempt) return false;
  base::log::info("a database of {} is invalid and was written a moment ago; reading it again in a second ({} of 5)",
                  peer_.workspace_root(), *attempt);
  peer_.note_event("model-reread", json{{"attempt", *attempt}});
  load_state_.drop_reload_after_load();
  reload_at_ = now_() + 1s;
  load_state_.reload_for_structure(false);
  peer_.facts_changed();
  return true;
}

// True while a scanned model stands in for a producer that is expected to answer. If the producer
// may not run, or none was detected, the scan is not provisional and nothing should wait for it.
bool ModelRoad::provisional() const {
  return model_origin_ == "inferred" && load_state_.model_loading() &&
         detected_kind_ != project::SourceKind::inferred && peer_.session_options().trusted &&
         peer_.session_options().build_tool != "off";
}

bool ModelRoad::describe_online() {
  if (!load_state_.ask_online(!needs_download_.empty())) return false;
  base::log::info("fetching what the build description of {} needs, as asked", peer_.workspace_root());
  start_load();
  peer_.facts_changed();
  return true;
}

void ModelRoad::reload_build_description() {
  // A reload by hand has a purpose only after a refused download or a stale model; otherwise it
  // does not even count against the limit on manual reloads.
  if (needs_download_.empty() && stale_reason_.empty()) return;
  SteadyTime now = now_();
  if (!load_state_.manual_reload_allowed(now)) return;
  base::log::info("reading the build description of {} again", peer_.workspace_root());
  start_load();
}

// There is one reload time, and a later call replaces it. Two changes at 0 s and 1 s, each asking
// for 1500 ms, therefore lead to one load at 2.5 s.
void ModelRoad::schedule_input_reload(SteadyTime at) {
  reload_at_ = at;
  load_state_.reload_for_structure(false);
  structure_edits_.clear();
  deferred_since_.reset();
}

// Copies just the options that may change in a running session; trust is not among them. The new
// target is stored before the kits are read, because they are chosen by the target selection.
void ModelRoad::reload_with_options(SessionOptions const& given, std::string new_compiler, bool kits_allowed) {
  peer_.session_options().build_tool = given.build_tool;
  peer_.session_options().build_program_apply = given.build_program_apply;
  peer_.session_options().discover_compilers = given.discover_compilers;
  peer_.session_options().database = given.database;
  peer_.session_options().zuvo = given.zuvo;
  peer_.session_options().producer_timeout = given.producer_timeout;
  peer_.session_options().discovery_mode = given.discovery_mode;
  peer_.session_options().discovery_providers = given.discovery_providers;
  peer_.session_options().zuvo_target = given.zuvo_target;
  peer_.session_options().ask_before_download = given.ask_before_download;
  peer_.choose_compiler(std::move(new_compiler), kits_allowed);
  peer_.read_kits(target_selection().requested_target);
  schedule_input_reload(now_() + 1500ms);
}

void ModelRoad::set_zuvo_target(std::string const& target) {
  if (target == peer_.session_options().zuvo_target) return;
  peer_.session_options().zuvo_target = target;
  // For other project kinds the target is stored but has no bearing on the model in use, so no
  // reload is spent on it.
  if (detected_kind_ == project::SourceKind::zuvo) schedule_input_reload(now_() + 1500ms);
}

void ModelRoad::start() {
  load_state_.restart();
  peer_.read_kits(target_selection().requested_target);
  // Before the load, so that a cached model can serve at once and the test of model_ below skips
  // the scan when there is one.
  adopt_cached_model();
  start_load();
  // The project's own database serves from the first plan: waiting for the
  // configure first would show what commands guessed from the sources give
  // (a macro the build defines missing, another standard) until it ends.
  if (model_ == nullptr && own_database_) start_inferred_load_();
  model_wait_at_ = now_() + std::chrono::seconds(120);
}

bool ModelRoad::first_model_overdue(SteadyTime now) { return take_due(model_wait_at_, now); }

// The first call that holds the engine sets the end of the wait, and later calls do not extend it.
// If the wait is 8000 ms and the first call comes at 2 s, it ends at 10 s however often this is
// asked.
bool ModelRoad::holds_core_engine(SteadyTime now) {
  bool hold = peer_.core_present() && !engine_wait_over_ && provisional();
  if (hold && !engine_wait_at_) {
    std::int64_t wait = producer_wait_ms(producer_ms_);
    engine_wait_at_ = now + std::chrono::milliseconds(wait);
    std::string detected(project::to_string(detected_kind_));
    base::log::info("clangd waits for {} to describe {} (at most {} ms more); marnel's own engine answers meanwhile",
                    detected, peer_.workspace_root(), wait);
    peer_.note_event("engine-waits-for-producer", json{{"detected", detected}});
  }
  return hold;
}

// True at most once for a wait, when the engine should start with the scanned model. The wait is
// also closed if there is no such model, but then the caller is told nothing.
bool ModelRoad::engine_wait_ends(SteadyTime now) {
  if (!engine_wait_at_ || engine_wait_over_ || *engine_wait_at_ > now) return false;
  engine_wait_over_ = true;
  if (model_ == nullptr || model_origin_ != "inferred") return false;
  base::log::info(
      "{} has not described {} yet; clangd starts with the model scanned from its sources, and the build tool's "
      "replaces it when it comes",
      project::to_string(detected_kind_), peer_.workspace_root());
  peer_.note_event("engine-wait-over", json{{"milliseconds", engine_wait_ms(producer_ms_)}});
  return true;
}

void ModelRoad::status_facts(StatusFacts& facts) const {
  facts.has_model = model_ != nullptr;
  facts.model_loading = load_state_.model_loading();
  facts.serving_without_model = load_state_.serving_without_model();
  facts.stale_reason = stale_reason_;
  facts.needs_download = needs_download_;
  facts.needs_download_offline = load_state_.needs_download_offline();
  facts.install_failed = install_failed_;
  facts.online_run = load_state_.online_run();
  // A compile database is read, not produced: no build tool is asked.
  facts.producer_known =
      detected_kind_ != project::SourceKind::inferred && detected_kind_ != project::SourceKind::compile_commands;
  // A producer counts as slow once it has reported a duration, which takes at least one progress
  // interval; quick loads never show it.
  if (load_state_.model_loading() && progress_ms_ && *progress_ms_ > 0)
    facts.slow_producer = SlowProducer{std::string(project::to_string(detected_kind_)), *progress_ms_};
  if (model_ != nullptr) {
    project::ProjectModel const& m = *model_;
    facts.source_kind = std::string(project::to_string(m.source));
    facts.level = m.level;
    facts.tier = m.tier;
    facts.model_uses_kit = m.uses_kit;
    for (auto const& issue : m.issues) facts.model_issues.push_back({issue.code, capped_text(issue.message, 2000)});
    for (auto const& notice : m.notices)
      facts.model_notices.push_back({notice.code, capped_text(notice.message, 2000)});
  }
  facts.build_program_failed = build_failure_notice_;
  facts.build_program_held = build_program_notice();
  facts.target_selection = target_selection_json();
  facts.online_run_record = load_state_.last_online_run();
}

json ModelRoad::producer_record() const {
  if (model_ == nullptr || model_->source != project::SourceKind::zuvo) return nullptr;
  return json{{"version", producer_version_}, {"program", producer_path_}};
}

std::optional<SteadyTime> ModelRoad::deadline() const {
  std::optional<SteadyTime> next;
  std::optional<SteadyTime> const kits_due = peer_.kits_deadline();
  // engine_wait_at_ stays set after the wait is over. Without this mask its past time would remain
  // the earliest deadline and the caller would wake without pause.
  std::optional<SteadyTime> const engine_wait = engine_wait_over_ ? std::nullopt : engine_wait_at_;
  std::optional<SteadyTime> const selection_due = targets_.deadline();
  // The earliest of the set times wins: a reload in 1.5 s goes before a progress check in 5.2 s. A
  // new timer must be added here as well as handled, or nothing will wake the session for it.
  for (auto const* deadline :
       {&reload_at_, &engine_wait, &model_wait_at_, &progress_check_at_, &load_state_.download_retry_at(),
        &use_cached_at_, &identity_check_at_, &selection_due, &kits_due, &programs_.check_at()}) {
    if (*deadline && (!next || **deadline < *next)) next = *deadline;
  }
  return next;
}

// Several steps may ask for a load in one pass; the first check in start_load makes the later ones
// defer to the one already running.
void ModelRoad::timers(SteadyTime now) {
  // The deadline is cleared before its step runs, so the step can set it again, as progress_step_
  // does.
  auto due = [now](std::optional<SteadyTime>& deadline) {
    if (!deadline || *deadline > now) return false;
    deadline.reset();
    return true;
  };
  if (due(reload_at_)) {
    structure_edits_.clear();
    deferred_since_.reset();
    start_load();
  }
  if (targets_.retry_due(now)) start_load();
  if (load_state_.download_retry_due(now)) {
    base::log::info("asking {} again, offline, whether it can describe {} now", project::to_string(detected_kind_),
                    peer_.workspace_root());
    start_load();
  }
  if (due(progress_check_at_)) progress_step_(now);
  if (due(use_cached_at_)) use_what_there_is_();
  // Sets itself again every 30 seconds as long as a trusted session uses a zuvo model and build
  // tools are allowed. If that no longer holds, the check lapses.
  if (due(identity_check_at_)) {
    if (peer_.session_options().trusted && peer_.session_options().build_tool != "off" && model_ != nullptr &&
        model_->source == project::SourceKind::zuvo) {
      identity_check_at_ = now + 30s;
      std::string identity = producer_file_identity_();
      if (identity != producer_identity_) {
        // Stored before the reload is scheduled, so one change of the executable asks for one new
        // description and not for another at each check.
        producer_identity_ = std::move(identity);
        base::log::info("the zuvo executable of {} changed; describing the project again", peer_.workspace_root());
        schedule_reload(false, {});
      }
    }
  }
  if (targets_.inputs_moved(now)) (void)refresh_target_selection();
  Kits::Follow const kits = peer_.kit_timers(now, target_selection().requested_target);
  if (kits.reload_at) {
    schedule_input_reload(*kits.reload_at);
    peer_.facts_changed();
  }
  if (kits.load) start_load();
  if (programs_.check_due(now)) check_build_program();
}

void ModelRoadAdaptor::sources_changed_everywhere() {
  for (auto const& engine : basics_.engines) engine->sources_changed();
}

void ModelRoadAdaptor::read_kits(std::string_view target) {
  // Read first, so that the selection is made among the kits as they are now.
  parts_.kits.read();
  parts_.kits.select(target);
}

void ModelRoadAdaptor::select_kit(std::string_view target) { parts_.kits.select(target); }

// Lends a pointer into the kits' own state, or null if none is chosen. It must not be kept across
// a new reading or selection.
spec::Kit const* ModelRoadAdaptor::chosen_kit() const { return parts_.kits.kit() ? &*parts_.kits.kit() : nullptr; }

std::optional<ModelRoad::Time> ModelRoadAdaptor::kits_deadline() const { return parts_.kits.deadline(); }

Kits::Follow ModelRoadAdaptor::kit_timers(Time now, std::string_view target) { return parts_.kits.timers(now, target); }

void ModelRoadAdaptor::note_event(std::string_view kind, lsp::json detail) {
  parts_.journal.add(kind, std::move(detail));
}

}  // namespace orchestrator
