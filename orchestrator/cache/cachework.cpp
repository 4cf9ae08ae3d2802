// A workspace's cache work: the budget read from the settings, one cache
// task at a time on a thread of the workspace's workers with the requests
// made meanwhile merged into one follow-up, the results taken on the session
// thread, the editor's cache view, the sweeps and resets the user asks for,
// and the facts the cache prompts are made from.
//
// Nothing here walks or removes on the session thread: the first cache
// report is made by a report task like every later one, and a reset only
// renames what it clears into a folder that a thread of the session removes.
#include <algorithm>
#include <chrono>
#include <format>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "bundle/writer.h"
#include "orchestrator/cache/cachewalk.h"
#include "orchestrator/cache/cachework.h"
#include "orchestrator/documents/highlights.h"
#include "orchestrator/documents/tokenrequests.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/status/report.h"
#include "project/model.h"
#include "project/provider.h"
#include "zuvolibs/os/platform.h"

namespace orchestrator {

namespace {

// Oldest age at which the cache view is answered without asking for a new measure. A report
// exactly 30 seconds old still counts as fresh; an older one is still shown, but starts a report
// task behind the answer.
constexpr auto KEPT_REPORT_FRESH = std::chrono::seconds(30);
// How old the last report may grow before the timers measure again.
constexpr auto CACHE_CHECK_EVERY = std::chrono::seconds(60);

// Reads a count or a size so that the callers need no type checks: a missing member, a fraction or
// a text gives 0, and so does a negative number (-5 becomes 0, not a huge unsigned value). The
// unsigned test comes first because the JSON library calls unsigned numbers integers too, and a
// value above the signed 64-bit range must not pass through the signed read.
std::uint64_t unsigned_at(json const& value, std::string_view key) {
  json const* found = lsp::find(value, key);
  if (found == nullptr) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer())
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, found->get<std::int64_t>()));
  return 0;
}

// Strict about the type: 1 or "true" does not set a flag, so a request with a badly typed "dryRun"
// is taken as one without it.
bool flag_at(json const& value, std::string_view key) {
  json const* found = lsp::find(value, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

// Returns a copy that does not depend on `value`. With the empty object as the fallback, the view
// and the status can read members of a report that lacks this part and get zeros.
json object_or_empty(json const& value, std::string_view key) {
  json const* found = lsp::find(value, key);
  return found != nullptr && found->is_object() ? *found : json::object();
}

// The same guard for lists: "largest" and "contexts" reach the view as arrays even when the kept
// report is empty.
json array_or_empty(json const& value, std::string_view key) {
  json const* found = lsp::find(value, key);
  return found != nullptr && found->is_array() ? *found : json::array();
}

// A measure that throws must not stop its caller: on the task's thread the event pushed afterwards
// is what gets the running mark cleared. The fallback is an empty object and not null, because
// null in the kept report means that no first report has come yet, and the view would go on
// waiting.
json report_or_empty(engine::DiskLayout const& disk, std::string const& working, cache::Budget const& limits,
                     std::string const& token, base::Clock const& clock) {
  try {
    return cache::report(disk, working, limits, clock.wall_now(), token);
  } catch (std::exception const&) {
    return json::object();
  }
}

}  // namespace

namespace cache {

// Each setting falls back on its own: with "4G" and "lots" the first is taken, while the second
// keeps its default and is named in a warning. An empty text means not set and falls back without
// a warning.
Budget budget_from(std::string_view per_workspace, std::string_view total) {
  Budget budget;
  auto read = [](std::string_view text, std::string_view key, std::uint64_t fallback) {
    if (text.empty()) return fallback;
    if (auto bytes = parse_bytes(text)) return *bytes;
    base::log::warning("setting {} \"{}\" does not parse (4G, 512M, 100K, bytes or unlimited); keeping the default",
                       key, text);
    return fallback;
  };
  budget.per_workspace = read(per_workspace, "cache.maxBytes", Budget{}.per_workspace);
  budget.total = read(total, "cache.totalBytes", Budget{}.total);
  return budget;
}

}  // namespace cache

// Runs the steps chosen by prepare_sweep, from the values in `start` alone, so it can work off the
// session thread. Call it only for a start whose `run` is set; the refused start returns before
// its folders, limits and clock are filled in. The result belongs in swept, which clears the
// running mark that prepare_sweep took.
lsp::json run_prepared_sweep(SweepStart const& start) {
  engine::DiskLayout const& disk = *start.disk;
  cache::Sweep sweep;
  if (start.copies) {
    for (std::string const& context : cache::contexts_of(start.working_directory))
      sweep += cache::sweep_copies(disk, disk.module_cache(context), start.older_than, start.dry_run);
  }
  if (start.instances) {
    // Taken field by field: bytes and failures are added and the instance count is set, so a file
    // count from the instance sweep does not show in "files". The background task merges its
    // instance sweep the same way.
    cache::Sweep instances =
        cache::sweep_instances(disk, start.workspace_directory, start.started, start.instance_grace, start.dry_run);
    sweep.bytes += instances.bytes;
    sweep.failed += instances.failed;
    sweep.instances = instances.instances;
    sweep += cache::sweep_abandoned_folders(disk, start.working_directory, start.dry_run);
  }
  if (start.trash) sweep += cache::sweep_trash(start.working_directory, start.dry_run);
  // A running engine may be reading any of its builds, and so may the
  // engines of the other instances that share the module cache.
  if (start.stale_commands && !start.engine_running &&
      !cache::others_open(start.workspace_directory, start.working_directory, start.started)) {
    sweep += cache::sweep_stale_builds(disk, start.working_directory, start.dry_run);
  }
  // The budget step has no trial form here, so the figures of a dry run leave out whatever the
  // budget would remove.
  if (start.budget && !start.dry_run) {
    sweep += cache::enforce_budget(disk, start.workspaces_directory, start.limits,
                                   base::file_name(start.workspace_directory), start.started);
  }
  json result = {{"origin", "command"},  {"dryRun", start.dry_run},      {"bytes", sweep.bytes},
                 {"files", sweep.files}, {"instances", sweep.instances}, {"failed", sweep.failed}};
  // A dry run has changed nothing and brings no report; swept in turn leaves the kept report as it
  // was for such a result.
  if (!start.dry_run)
    result["report"] = report_or_empty(disk, start.working_directory, start.limits, start.token, start.clock);
  return result;
}

// Deletes the folders that reset filled or found left over, so the bytes freed can include those
// of earlier resets that were cut short. The "reset" origin makes swept treat the result apart
// from the cache tasks.
lsp::json run_reset(ResetStart const& start) {
  cache::Removed freed;
  for (std::string const& folder : start.aside) {
    cache::Removed removed = cache::remove_tree(folder);
    freed.bytes += removed.bytes;
    freed.failed += removed.failed;
  }
  return {{"origin", "reset"}, {"bytes", freed.bytes}, {"failed", freed.failed}};
}

// Reads the settings at the call, so a changed limit holds from the next task or sweep; one
// already running keeps the limits it was given.
cache::Budget CacheWork::budget() const {
  return cache::budget_from(config::settings::cache_max_bytes(peer_.session_options().settings),
                            peer_.session_options().settings.string_value("cache.totalBytes"));
}

void CacheWork::check(Time now) {
  {
    // The lock is let go before start_task, which takes the same non-recursive mutex and would
    // block forever otherwise. Without a report time, as at the beginning or after a reset, the
    // measure is asked for at once.
    CacheTasks& tasks = *tasks_;
    std::lock_guard<std::mutex> hold(tasks.lock);
    if (tasks.running.load() || (tasks.kept_report_at && now - *tasks.kept_report_at < CACHE_CHECK_EVERY)) return;
  }
  start_task("tick", base::file_time_now(), true);
}

// A start time of 0 or less means there is no generation to protect and is skipped, or it would
// pull the cutoff down to 0. Asked for 900 with engines at 0, 700 and 800, the result is 700.
std::int64_t CacheWork::engine_cutoff_(std::int64_t older_than) const {
  for (auto const& engine : peer_.all_engines())
    if (std::int64_t started = engine->generation_started_at(); started > 0) older_than = std::min(older_than, started);
  return older_than;
}

// Takes the running mark and hands a self-contained body to a thread. The mark stays set after
// that thread is done, until its event has been handled by swept on the session thread; requests
// in between are merged.
bool CacheWork::start_task(std::string_view origin, std::int64_t older_than, bool report_only) {
  CacheTasks& tasks = *tasks_;
  {
    std::lock_guard<std::mutex> hold(tasks.lock);
    // One follow-up stands for all requests merged here: it measures only if all of them did, and
    // uses the earliest cutoff. A report at 700 followed by a sweep at 500 becomes one sweep at
    // 500. True is returned because the request will be served, though later.
    if (tasks.running.exchange(true)) {
      tasks.follow_up_pending = true;
      tasks.follow_up_report_only = tasks.follow_up_report_only && report_only;
      tasks.follow_up_older_than = std::min(tasks.follow_up_older_than, older_than);
      return true;
    }
  }
  // Copies only: the task may outlive the workspace.
  auto body = [limits = budget(), grace = peer_.session_options().settings.seconds_value("cache.instanceGrace"),
               workspace_directory = stores_.folder.workspace_folder(), working = stores_.folder.cache_directory(),
               own_key = std::string(base::file_name(stores_.folder.workspace_folder())),
               token = stores_.folder.lease_token(), origin = std::string(origin),
               older_than = engine_cutoff_(older_than), channel = peer_.session_channel(),
               root_key = peer_.workspace_key(), report_only, disk = disk_, clock = peer_.clock()] {
    // One reading of the time serves the instance sweep and the budget, so both judge leases and
    // ages by the same moment. The report reads the clock again, since the sweeps may have taken
    // long.
    auto const now = clock.wall_now();
    cache::Sweep sweep;
    // Leftovers go first and the budget last, so the budget is applied to what remains after the
    // ordinary sweeps. A report-only task skips all of this and sends zero counts.
    if (!report_only) {
      cache::Sweep instances = cache::sweep_instances(*disk, workspace_directory, now, grace, false);
      sweep.bytes += instances.bytes;
      sweep.failed += instances.failed;
      sweep.instances = instances.instances;
      sweep += cache::sweep_abandoned_folders(*disk, working, false);
      for (std::string const& context : cache::contexts_of(working))
        sweep += cache::sweep_copies(*disk, disk->module_cache(context), older_than, false);
      std::string const workspaces = base::parent_path(workspace_directory, base::host_path_style());
      sweep += cache::enforce_budget(*disk, workspaces, limits, own_key, now);
    }
    // The payload has the members swept reads from a command's result too, so one method can take
    // both. This event is the way the session thread learns that the mark may be cleared.
    Event event;
    event.kind = Event::Kind::swept_cache;
    event.root = root_key;
    event.payload = {{"origin", origin},
                     {"reportOnly", report_only},
                     {"bytes", sweep.bytes},
                     {"files", sweep.files},
                     {"instances", sweep.instances},
                     {"failed", sweep.failed},
                     {"report", report_or_empty(*disk, working, limits, token, clock)}};
    event.time = clock.now();
    (void)channel->push(std::move(event));
  };
  bool started = false;
  // A starter set in the record replaces the workers, and its false counts like a failed thread
  // start. The body is moved into whichever branch runs and cannot be used again afterwards.
  if (tasks.start_thread) {
    started = tasks.start_thread(std::move(body));
  } else if (auto failure = peer_.workers().start([body = std::move(body)](std::stop_token) { body(); })) {
    base::log::warning("cannot start the cache task's thread: {}", *failure);
  } else {
    started = true;
  }
  if (started) return true;
  // No thread, no event: the mark is cleared here, or no task would ever
  // start again.
  std::lock_guard<std::mutex> hold(tasks.lock);
  tasks.running.exchange(false);
  base::log::warning("the cache task of {} ({}) did not start; the next request tries again", peer_.workspace_root(),
                     origin);
  return false;
}

// The one place where results are taken in. A task's or a sweep's result clears the running mark,
// keeps the new report and starts the merged follow-up; a reset's is only logged and noted. Counts
// that are missing read as 0, which is what lets sweep_not_run send almost nothing.
bool CacheWork::swept(json const& result) {
  CacheTasks& tasks = *tasks_;
  std::string const origin = lsp::string_at(result, "origin").value_or("");
  std::uint64_t const bytes = unsigned_at(result, "bytes"), files = unsigned_at(result, "files"),
                      instances = unsigned_at(result, "instances"), failed = unsigned_at(result, "failed");
  if (origin == "reset") {
    // A reset runs beside the cache tasks and leaves their mark alone.
    base::log::info("the cache of {} was reset on request ({} bytes freed)", peer_.workspace_root(), bytes);
    peer_.note_event("cache-reset", json{{"bytes", bytes}});
    return true;
  }
  // Both cases still clear the mark and release the follow-up below, but bring no report: the kept
  // one, its time and the last sweep stay, nothing goes to the journal, and the caller is told
  // that the status need not change.
  bool const dry_run = flag_at(result, "dryRun") || flag_at(result, "notRun");
  std::optional<std::pair<bool, std::int64_t>> follow_up;
  {
    std::lock_guard<std::mutex> hold(tasks.lock);
    tasks.running.exchange(false);
    // Taking the follow-up also puts its fields back to the neutral values for merging: true for
    // the "and" and the largest number for the minimum. Left as they were, an old cutoff or an old
    // sweep request would leak into the next merge.
    if (std::exchange(tasks.follow_up_pending, false)) {
      follow_up.emplace(std::exchange(tasks.follow_up_report_only, true),
                        std::exchange(tasks.follow_up_older_than, std::numeric_limits<std::int64_t>::max()));
    }
    if (!dry_run) {
      // The report time is set even when the report came back empty after a failed measure, so the
      // next try waits for the usual age and does not follow at once.
      tasks.last_report = object_or_empty(result, "report");
      tasks.kept_report = tasks.last_report;
      tasks.kept_report_at = peer_.clock().now();
      // A plain measure has four zeros and must not wipe the figures of the last real sweep. A
      // sweep that freed nothing but failed somewhere is still recorded.
      if (bytes != 0 || files != 0 || instances != 0 || failed != 0)
        tasks.last_sweep = CacheTasks::Sweep{cache::millis_of(peer_.clock().wall_now()), bytes, files, failed};
    }
  }
  // Measures without a sweep are noted too, with zero counts; the origin tells what asked for
  // them.
  if (!dry_run) {
    peer_.note_event(
        "cache-swept",
        json{{"bytes", bytes}, {"files", files}, {"instances", instances}, {"failed", failed}, {"origin", origin}});
  }
  // Started after the lock is released, since start_task locks again, and after the mark is
  // cleared, or the follow-up would merge into itself. The cutoff is capped at the present and
  // then lowered once more by the engines running now.
  if (follow_up) {
    auto const [report_only, older_than] = *follow_up;
    start_task("coalesced", std::min(older_than, base::file_time_now()), report_only);
  }
  return !dry_run;
}

json CacheWork::fragment() const {
  CacheTasks& tasks = *tasks_;
  std::lock_guard<std::mutex> hold(tasks.lock);
  // A folder nothing can be written to is no healthy cache, whatever its
  // size: the state says so and why.
  std::string const unwritable = stores_.folder.cache_unwritable();
  // Three cases: a report that is there is used; with none and a writable folder the null goes
  // through and the status gets no cache part; with none and an unwritable folder an empty object
  // takes its place, so the error below is still told.
  json const& report = tasks.last_report.is_object() || unwritable.empty() ? tasks.last_report : json::object();
  if (!report.is_object()) return nullptr;
  constexpr std::uint64_t STEP = 100'000'000;
  std::uint64_t const bytes = unsigned_at(report, "bytes");
  // Rounded up to whole steps: 250,000,001 bytes become 300,000,000, exactly 200,000,000 stay, and
  // 1 byte becomes 100,000,000. Small changes in size therefore mostly leave the fragment the
  // same. Working from quotient and remainder avoids adding to `bytes` first, which could
  // overflow.
  std::uint64_t const rounded = bytes == 0 ? 0 : (bytes / STEP + (bytes % STEP != 0 ? 1 : 0)) * STEP;
  json const limits = object_or_empty(report, "limits");
  json const instances = object_or_empty(report, "instances");
  json fragment = {
      {"bytes", rounded},
      {"limitBytes", unsigned_at(limits, "perWorkspace")},
      {"state", lsp::string_at(report, "level").value_or("ok")},
      {"copies", object_or_empty(report, "copies")},
      {"instances", {{"count", unsigned_at(instances, "count")}, {"bytes", unsigned_at(instances, "bytes")}}},
  };
  // Replaces the level taken from the report, since this state outranks a size within the limits.
  if (!unwritable.empty()) {
    fragment["state"] = "unwritable";
    fragment["error"] = unwritable;
  }
  if (tasks.last_sweep)
    fragment["lastSweep"] = {{"at", tasks.last_sweep->at},
                             {"freedBytes", tasks.last_sweep->freed_bytes},
                             {"files", tasks.last_sweep->files}};
  return fragment;
}

// Answers from the kept report and does not wait for a measure. The first call starts one and
// returns null, calls made before its result return null without starting another, and later calls
// get the kept figures, with a refresh behind them when those are old.
json CacheWork::report(std::int32_t state, json profile) {
  CacheTasks& tasks = *tasks_;
  json kept;
  bool refresh = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(tasks.lock);
    bool const fresh = tasks.kept_report_at && peer_.clock().now() - *tasks.kept_report_at <= KEPT_REPORT_FRESH;
    if (tasks.kept_report.is_null()) {
      // The exchange makes just one caller the first; without it, each poll of the view would
      // merge another follow-up into the first measure.
      first = !std::exchange(tasks.first_report_asked, true);
    } else {
      refresh = !fresh;
      kept = tasks.kept_report;
    }
  }
  if (first && !start_task("report", base::file_time_now(), true)) {
    // Without a thread there is no report to wait for: the view answers
    // with an empty one, and the next request asks again.
    std::lock_guard<std::mutex> hold(tasks.lock);
    // An empty object has no report time beside it, so the next request finds it stale and tries a
    // task again through the refresh path.
    tasks.kept_report = json::object();
    tasks.first_report_asked = false;
    kept = tasks.kept_report;
  }
  if (kept.is_null()) return nullptr;
  // Only asks for the new measure; this answer still shows the old figures and a later request
  // sees the new ones.
  if (refresh) start_task("report", base::file_time_now(), true);

  json engines_list = json::array();
  for (auto const& engine : peer_.all_engines()) {
    engine::EngineStatus const status = engine->status();
    engines_list.push_back(
        {{"name", status.engine}, {"version", status.version}, {"role", status.role}, {"state", status.state}});
  }
  json project = {
      {"name", base::file_name(peer_.workspace_root())},
      {"source",
       peer_.current_model() != nullptr ? std::string(project::to_string(peer_.current_model()->source)) : "inferred"}};
  // Before a model came the project has neither level nor tier, and its source reads "inferred".
  if (peer_.current_model() != nullptr) {
    project["level"] = peer_.current_model()->level;
    project["tier"] = peer_.current_model()->tier;
  }
  normalize::EnginePlan const* planned = peer_.engine_plan();
  std::string const log_file = base::log::file_path();
  json const facts = prompt_facts();
  json answer = {
      {"state", state_name(static_cast<State>(state))},
      {"project", std::move(project)},
      {"plan",
       {{"units", planned != nullptr ? planned->entries.size() : 0},
        {"modules", planned != nullptr ? planned->modules.size() : 0}}},
      {"engines", std::move(engines_list)},
      {"profile", std::move(profile)},
      {"bytes", unsigned_at(kept, "bytes")},
      {"canonical", object_or_empty(kept, "canonical")},
      {"copies", object_or_empty(kept, "copies")},
      {"trash", object_or_empty(kept, "trash")},
      {"instances", object_or_empty(kept, "instances")},
      {"limits", object_or_empty(kept, "limits")},
      {"largest", array_or_empty(kept, "largest")},
      {"contexts", array_or_empty(kept, "contexts")},
      {"paths",
       {{"cacheRoot", stores_.folder.workspace_folder()},
        {"logDirectory", log_file.empty() ? std::string() : base::parent_path(log_file, base::host_path_style())},
        {"bundlesDirectory", bundle::default_directory()}}},
      {"cli", {{"cacheQuery", "marnel cache --format json"}, {"sweep", "marnel cache --prune --dry-run"}}},
      {"prompts", {{"agent", cache::agent_prompt(facts)}, {"issue", cache::issue_prompt(facts)}}},
  };
  if (peer_.core() != nullptr) {
    engine::EngineStatus const status = peer_.core()->status();
    // Without a total there is nothing to show a share of, so the member is left out and not sent
    // as 0 of 0.
    if (status.progress_total != 0)
      answer["progress"] = {{"done", status.progress_done}, {"total", status.progress_total}};
  }
  {
    // Locked a second time because the first hold had to end before start_task could be called.
    std::lock_guard<std::mutex> hold(tasks.lock);
    if (tasks.last_sweep)
      answer["lastSweep"] = {{"at", tasks.last_sweep->at},
                             {"freedBytes", tasks.last_sweep->freed_bytes},
                             {"files", tasks.last_sweep->files},
                             {"failed", tasks.last_sweep->failed}};
  }
  return answer;
}

// Takes the same running mark as the background tasks, so the two never sweep side by side.
// Whoever gets a start with `run` set owes a result to swept, or a call to sweep_not_run when the
// work could not be started; otherwise the mark stays and later requests only pile up in the
// follow-up.
SweepStart CacheWork::prepare_sweep(json const& parameters) {
  SweepStart start;
  start.dry_run = flag_at(parameters, "dryRun");
  json const* categories = lsp::find(parameters, "categories");
  if (tasks_->running.exchange(true)) {
    // A refused request is answered as a success with zero counts and is not queued, unlike one
    // that comes through start_task.
    start.answer = {{"ok", true},
                    {"alreadyRunning", true},
                    {"dryRun", start.dry_run},
                    {"freedBytes", 0},
                    {"files", 0},
                    {"instances", 0},
                    {"roots", 1}};
    return start;
  }
  start.run = true;
  // A named list decides all five steps: ["trash"] turns the other four off, and names not known
  // here or entries that are no text choose nothing. With a missing or empty list, the defaults of
  // SweepStart stand.
  if (categories != nullptr && categories->is_array() && !categories->empty()) {
    auto named = [&](std::string_view name) {
      return std::ranges::any_of(*categories,
                                 [&](json const& c) { return c.is_string() && c.get<std::string>() == name; });
    };
    start.copies = named("copies");
    start.instances = named("instances");
    start.trash = named("trash");
    start.stale_commands = named("staleCommands");
    start.budget = named("budget");
  }
  start.older_than = base::file_time_now();
  // The same cutoff as engine_cutoff_, written out here because the loop must also record that an
  // engine runs, which keeps the sweep from the stale builds.
  for (auto const& engine : peer_.all_engines()) {
    if (std::int64_t started = engine->generation_started_at(); started > 0) {
      start.engine_running = true;
      start.older_than = std::min(start.older_than, started);
    }
  }
  start.working_directory = stores_.folder.cache_directory();
  start.workspace_directory = stores_.folder.workspace_folder();
  start.workspaces_directory = base::join_path(base::cache_directory(), "workspaces", base::host_path_style());
  start.token = stores_.folder.lease_token();
  start.limits = budget();
  start.instance_grace = peer_.session_options().settings.seconds_value("cache.instanceGrace");
  start.started = peer_.clock().wall_now();
  start.disk = disk_;
  start.clock = peer_.clock();
  return start;
}

// Gives back the mark taken by prepare_sweep when its sweep could not be run. Going through swept
// also starts a follow-up that was merged in the meantime.
void CacheWork::sweep_not_run() { swept({{"origin", "command"}, {"notRun", true}}); }

// Works by renames, so the session thread does not wait for the removal; run_reset deletes the
// returned folders later. It does not look at the running mark. The order matters: files are set
// aside first, then the memory made from them is forgotten, and only then are the plan, clangd and
// the load started again.
ResetStart CacheWork::reset() {
  ResetStart reset;
  base::PathStyle const style = base::host_path_style();
  auto const micros =
      std::chrono::duration_cast<std::chrono::microseconds>(peer_.clock().wall_now().time_since_epoch()).count();
  // One folder per reset in the working directory: a rename into it is no
  // copy, and what a reset cut short (the process ended first) is found
  // there by the next one.
  std::string const aside = base::join_path(stores_.folder.cache_directory(),
                                            std::format("reset-{}-{}", stores_.folder.lease_token(), micros), style);
  // Listed before the new folder is made, or that one would be found here and added twice.
  for (std::string const& entry : base::children(stores_.folder.cache_directory())) {
    std::string_view const name = base::file_name(entry);
    if (name.starts_with("reset-") && cache::is_folder(entry)) reset.aside.push_back(entry);
  }
  (void)os::fs::make_private_directories(os::fs::from_utf8(aside));
  reset.aside.push_back(aside);
  auto move_aside = [&](std::string const& path) {
    // A missing path is normal and passes without a warning. A link counts as present even when
    // its target is gone, and the rename moves the link itself. When a rename fails, the reset
    // goes on and that item stays in place.
    if (!cache::exists_no_follow(path)) return;
    if (auto moved = os::fs::rename(os::fs::from_utf8(path),
                                    os::fs::from_utf8(base::join_path(aside, base::file_name(path), style)));
        !moved)
      base::log::warning("the reset could not set {} aside: {}", path, moved.error().message());
  };
  for (auto& engine : peer_.all_engines()) (void)engine->clear_cache_on_request(aside);
  // The kept answers and tokens go from memory too, or the next save would
  // write them back and the next request be answered from them.
  move_aside(peer_.token_folder());
  peer_.forget_kept_tokens();
  move_aside(peer_.answers_folder());
  peer_.forget_kept_answers();
  for (std::string const& entry : base::children(stores_.folder.cache_directory())) {
    std::string_view const name = base::file_name(entry);
    // The two patterns may share a dot, so plain "model.json" matches as well as "model.x.json".
    if (name.size() >= 6 && name.starts_with("model.") && name.ends_with(".json")) move_aside(entry);
  }
  peer_.reset_producer_states();
  {
    std::lock_guard<std::mutex> hold(tasks_->lock);
    // Only the time is dropped: the view can go on showing the old figures, while its next request
    // or the next timer check measures again.
    tasks_->kept_report_at.reset();
  }
  // A plan can be made again at once only from a model already held; the load started below runs
  // in either case.
  if (peer_.current_model() != nullptr) peer_.replan();
  // Clearing its cache leaves clangd stopped; the user still expects one
  // running, with or without a model to plan from.
  if (peer_.core() != nullptr) peer_.core()->restart_on_request();
  peer_.start_load();
  return reset;
}

// Facts for both prompts, gathered afresh for each call. What the editor did not tell about
// itself, or a model not there yet, becomes an empty text, so no member is missing.
json CacheWork::prompt_facts() const {
  static constexpr std::string_view OS_NAMES[] = {"linux", "macos", "windows", "quarvel", "emscripten"};
  // The host's number is used as an index, so the names above must keep the order of that
  // enumeration; a number past the end reads "unknown".
  auto const host = static_cast<std::size_t>(os::host());
  std::string const log_file = base::log::file_path();
  json const* info = lsp::find(peer_.initialize_params(), "clientInfo");
  auto client = [&](std::string_view member) {
    return info != nullptr && info->is_object() ? lsp::string_at(*info, member).value_or("") : std::string();
  };
  json facts = {
      {"version", std::string(base::VERSION)},
      {"root", peer_.workspace_root()},
      {"cacheRoot", stores_.folder.workspace_folder()},
      {"os", host < std::size(OS_NAMES) ? OS_NAMES[host] : "unknown"},
      {"arch", "x64"},
      {"logDirectory", log_file.empty() ? std::string() : base::parent_path(log_file, base::host_path_style())},
      {"bundlesDirectory", bundle::default_directory()},
      {"editor", client("name")},
      {"editorVersion", client("version")},
      {"buildSystem", peer_.current_model() != nullptr ? std::string(project::to_string(peer_.current_model()->source))
                                                       : std::string()},
  };
  json listed = json::array();
  for (auto const& engine : peer_.all_engines()) {
    engine::EngineStatus const status = engine->status();
    listed.push_back({{"name", status.engine}, {"version", status.version}});
  }
  facts["engines"] = std::move(listed);
  return facts;
}

// A borrowed pointer, null before a model came. Look it up again after a load and do not store it.
project::ProjectModel const* CacheWorkAdaptor::current_model() const { return parts_.road.model().get(); }

void CacheWorkAdaptor::reset_producer_states() { parts_.road.reset_producer_states(); }

void CacheWorkAdaptor::start_load() { parts_.road.start_load(); }

normalize::EnginePlan const* CacheWorkAdaptor::engine_plan() const { return parts_.planning.engine_plan(); }

void CacheWorkAdaptor::replan() { parts_.planning.replan(); }

std::string CacheWorkAdaptor::token_folder() const { return parts_.tokens.folder(); }

// The folder comes from the token requests but the tokens in memory belong to the highlight store,
// so a reset has to call both.
void CacheWorkAdaptor::forget_kept_tokens() { parts_.kept_tokens.forget_tokens(); }

void CacheWorkAdaptor::note_event(std::string_view kind, lsp::json detail) {
  parts_.journal.add(kind, std::move(detail));
}

}  // namespace orchestrator
