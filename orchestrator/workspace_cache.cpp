// A workspace's cache tasks: the budget read from the settings, one task at
// a time on a detached thread with the requests made meanwhile merged into
// one follow-up, the result handled on the session thread, the cache part of
// the status, and the facts the cache prompts are made from.
#include <chrono>
#include <format>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "bundle/writer.h"
#include "orchestrator/workspace_impl.h"
#include "project/model.h"
#include "project/provider.h"
#include "zuvolibs/os/platform.h"

namespace orchestrator {

namespace {

// Milliseconds since the Unix epoch by the system clock, the unit in which sweeps, reports and the
// age of a kept report are measured here.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads a count leniently: a missing key, a negative number, a fraction or a non-number all give
// 0. The unsigned case is tested first because the library also calls unsigned values integers,
// and reading one above the signed 64-bit maximum as signed would lose it.
std::uint64_t unsigned_at(json const& value, std::string_view key) {
  json const* found = lsp::find(value, key);
  if (found == nullptr) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, found->get<std::int64_t>()));
  return 0;
}


}  // namespace

namespace cache {

// Turns the two settings' texts into a budget. An empty text takes the built-in default silently;
// one that does not parse takes it too, but with a warning naming the setting, so a typing error
// never stops the cache tasks.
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

// Read from the settings on each call, so a changed limit applies from the next task or report on;
// a task already running keeps the budget it was given.
cache::Budget Workspace::Impl::cache_budget() const {
  return cache::budget_from(config::settings::cache_max_bytes(options.settings),
                            options.settings.string_value("cache.totalBytes"));
}

// Starts a full sweep, not just a report; file_time becomes the time handed to the sweep of module
// copies.
void Workspace::Impl::cache_sweep_due(std::int64_t file_time) { start_cache_task_("engine-start", file_time, false); }

// Starts a task or, while one runs, leaves a note for a single follow-up that handle_cache_swept
// starts. However many requests arrive meanwhile, one follow-up answers them.
void Workspace::Impl::start_cache_task_(std::string_view origin, std::int64_t task_start, bool report_only) {
  CacheTasks& tasks = *cache_tasks;
  {
    std::lock_guard<std::mutex> hold(tasks.lock);
    if (tasks.running.load()) {
      tasks.again = true;
      // The follow-up only reports if every merged request asked for no more: a report request
      // followed by a sweep request gives true && false, so it sweeps.
      tasks.pending_report_only = tasks.pending_report_only && report_only;
      return;
    }
    tasks.running.exchange(true);
  }
  // Settings are read here, on the calling thread, because the body must not touch the workspace's
  // options.
  cache::Budget const budget = cache_budget();
  std::int64_t const grace = options.settings.seconds_value("cache.instanceGrace");
  base::PathStyle const style = base::host_path_style();
  // Copies only: the task may outlive the workspace.
  auto body = [budget, grace, workspace_folder = workspace_folder, working = cache_directory_,
               key = std::string(base::file_name(workspace_folder)), token = lease_token, origin = std::string(origin),
               task_start, channel = channel, identity = this->key, report_only, style] {
    cache::Sweep sweep;
    std::int64_t const now = wall_ms();
    if (!report_only) {
      sweep += cache::sweep_instances(workspace_folder, now, grace, false);
      for (std::string const& context : cache::contexts_of(working))
        sweep += cache::sweep_copies(cache::modules_root(context), task_start, false);
      // The budget is enforced after the other two sweeps, so it judges the cache they leave
      // behind, and over the parent folder rather than this workspace's alone.
      sweep += cache::enforce_budget(base::parent_path(workspace_folder, style), budget, key, now);
    }
    json report;
    try {
      // Measured after the sweeps, so the report shows what remains. A failed measurement becomes
      // null, which handle_cache_swept ignores, keeping the previous report.
      report = cache::report(working, budget, now, token);
    } catch (std::exception const&) {
      report = nullptr;
    }
    // Sent even when nothing was removed or the report failed: handling this event is what clears
    // the running mark.
    Event event;
    event.kind = Event::Kind::swept_cache;
    event.root = identity;
    event.payload = {{"origin", origin},       {"reportOnly", report_only}, {"bytes", sweep.bytes},
                     {"files", sweep.files},   {"instances", sweep.instances}, {"failed", sweep.failed},
                     {"report", std::move(report)}};
    (void)channel->push(std::move(event));
  };
  bool started = false;
  if (tasks.start_thread) {
    started = tasks.start_thread(std::move(body));
  } else if (auto failure = workers_().start([body = std::move(body)](std::stop_token) { body(); })) {
    base::log::warning("cannot start the cache task's thread: {}", *failure);
  } else {
    started = true;
  }
  if (started) return;
  // No thread, no event: the mark is cleared here, or no task would ever
  // start again.
  std::lock_guard<std::mutex> hold(tasks.lock);
  tasks.running.exchange(false);
  base::log::warning("the cache task of {} ({}) did not start; the next request tries again", root, origin);
}

void Workspace::Impl::handle_cache_swept(json const& result) {
  CacheTasks& tasks = *cache_tasks;
  bool again = false;
  bool report_only = true;
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(tasks.lock);
    // Cleared before the follow-up is started below; otherwise that start would only be merged
    // into a task that has already ended.
    tasks.running.exchange(false);
    again = std::exchange(tasks.again, false);
    // Back to true, the neutral value for the && that merges later requests.
    report_only = std::exchange(tasks.pending_report_only, true);
    // A dry run still ends the task, but replaces neither the kept report nor the last sweep.
    bool const dry_run = lsp::find(result, "dryRun") != nullptr && lsp::find(result, "dryRun")->is_boolean() &&
                         lsp::find(result, "dryRun")->get<bool>();
    if (!dry_run) {
      if (json const* report = lsp::find(result, "report"); report != nullptr && report->is_object()) {
        tasks.last_report = *report;
        tasks.last_report_ms = wall_ms();
      }
      CacheTasks::Sweep sweep{wall_ms(), unsigned_at(result, "bytes"), unsigned_at(result, "files"),
                              unsigned_at(result, "failed")};
      // A task that removed nothing and failed at nothing, such as a report-only one, leaves the
      // previous last_sweep in place and writes no journal entry.
      if (sweep.freed_bytes != 0 || sweep.files != 0 || unsigned_at(result, "instances") != 0 || sweep.failed != 0) {
        tasks.last_sweep = sweep;
        changed = true;
      }
    }
  }
  if (changed) {
    journal.add("cache-swept", json{{"origin", lsp::string_at(result, "origin").value_or("")},
                                    {"bytes", unsigned_at(result, "bytes")},
                                    {"files", unsigned_at(result, "files")},
                                    {"instances", unsigned_at(result, "instances")},
                                    {"failed", unsigned_at(result, "failed")}});
  }
  update_status();
  // Called with the lock released, since start_cache_task_ takes the same non-recursive mutex.
  if (again) start_cache_task_("coalesced", base::file_time_now(), report_only);
}

json Workspace::Impl::cache_fragment_() const {
  CacheTasks& tasks = *cache_tasks;
  // Held to the end because report refers into the shared task state and is not a copy.
  std::lock_guard<std::mutex> hold(tasks.lock);
  json const& report = tasks.last_report;
  if (!report.is_object()) return nullptr;
  constexpr std::uint64_t STEP = 100'000'000;
  std::uint64_t const bytes = unsigned_at(report, "bytes");
  // Rounds up to the next full step, so small changes in size do not change the status: 1 byte
  // gives 100,000,000, 250,000,000 gives 300,000,000, and an exact 300,000,000 stays.
  std::uint64_t const rounded = bytes == 0 ? 0 : (bytes / STEP + (bytes % STEP != 0 ? 1 : 0)) * STEP;
  json const* limits = lsp::find(report, "limits");
  json const* instances = lsp::find(report, "instances");
  json const* copies = lsp::find(report, "copies");
  json fragment = {
      {"bytes", rounded},
      {"limitBytes", limits != nullptr ? unsigned_at(*limits, "perWorkspace") : 0},
      {"state", lsp::string_at(report, "level").value_or("ok")},
      {"copies", copies != nullptr ? *copies : json::object()},
      {"instances",
       {{"count", instances != nullptr ? unsigned_at(*instances, "count") : 0},
        {"bytes", instances != nullptr ? unsigned_at(*instances, "bytes") : 0}}},
  };
  if (tasks.last_sweep)
    fragment["lastSweep"] = {{"at", tasks.last_sweep->at},
                             {"freedBytes", tasks.last_sweep->freed_bytes},
                             {"files", tasks.last_sweep->files}};
  return fragment;
}

// Answers from the kept report, even an old one, and refreshes it in the background. With none
// kept, it measures on the calling thread and does not store the result.
json Workspace::Impl::cache_report_() {
  constexpr std::int64_t FRESH_MS = 30000;
  json kept;
  std::int64_t kept_at = 0;
  {
    // Copied under the lock and released at once, as starting a task below locks it again.
    std::lock_guard<std::mutex> hold(cache_tasks->lock);
    kept = cache_tasks->last_report;
    kept_at = cache_tasks->last_report_ms;
  }
  json report;
  if (kept.is_object()) {
    report = kept;
    if (wall_ms() - kept_at > FRESH_MS) start_cache_task_("report", base::file_time_now(), true);
  } else {
    report = cache::report(cache_directory_, cache_budget(), wall_ms(), lease_token);
  }
  // Added to the local copy, so the facts are gathered anew for each answer and never kept with
  // the report.
  report["facts"] = cache_prompt_facts_();
  return report;
}

json Workspace::Impl::cache_prompt_facts_() const {
  // Indexed by the number of os::host(), so the order must follow that enumeration; a number past
  // the end gives "unknown".
  static constexpr std::string_view OS_NAMES[] = {"linux", "macos", "windows", "quarvel", "emscripten"};
  auto const host = static_cast<std::size_t>(os::host());
  base::PathStyle const style = base::host_path_style();
  std::string const log_file = base::log::file_path();
  json facts = {
      {"version", std::string(base::VERSION)},
      {"root", root},
      {"cacheRoot", workspace_folder},
      {"os", host < std::size(OS_NAMES) ? OS_NAMES[host] : "unknown"},
      {"arch", "x64"},
      {"logDirectory", log_file.empty() ? std::string() : base::parent_path(log_file, style)},
      {"bundlesDirectory", bundle::default_directory()},
  };
  // Without initialize params both editor keys are absent; with params but no clientInfo they are
  // empty strings.
  if (client_params.is_object()) {
    json const* info = lsp::find(client_params, "clientInfo");
    facts["editor"] = info != nullptr ? lsp::string_at(*info, "name").value_or("") : "";
    facts["editorVersion"] = info != nullptr ? lsp::string_at(*info, "version").value_or("") : "";
  }
  // The key is left out while no model is loaded.
  if (model != nullptr) facts["buildSystem"] = std::string(project::to_string(model->source));
  json listed = json::array();
  for (auto const& engine : engines) {
    engine::EngineStatus const status = engine->status();
    listed.push_back({{"name", status.engine}, {"version", status.version}});
  }
  facts["engines"] = std::move(listed);
  return facts;
}

}  // namespace orchestrator
