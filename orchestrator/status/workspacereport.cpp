// The status report of one workspace: everything the server knows about it
// at this moment, built afresh at each call from what the workspace and its
// services hold. It changes nothing, starts nothing and never waits; the
// one read is startups.json.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/path.h"
#include "engine/payload.h"
#include "normalize/plan.h"
#include "orchestrator/workspaceimpl.h"
#include "project/provider.h"
#include "tools/toolenv.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace orchestrator {

namespace {

// Builds the report as one JSON object out of the workspace's parts. The recent tool runs are
// taken once and serve both the project's producer run and the list of tool runs; belongs and
// producer_purpose choose among them. Timings pass through values_of and percentile, which work on
// copies, so the request records keep their order. The sections are gathered in locals and moved
// into the object returned at the end, so a section must be complete before that point.
constexpr std::size_t TOOL_RUNS_EXAMINED = 50;
constexpr std::size_t TOOL_RUNS_WRITTEN = 20;
constexpr std::size_t SLOWEST_FILES = 10;
constexpr std::size_t REPORT_EVENTS = 300;

// The value at ⌊n·95/100⌋ (or ⌊n/2⌋) of the sorted window, truncated to
// whole milliseconds; 0 for an empty window.
std::int64_t percentile(std::vector<double> values, bool p95) {
  // Without this return, n - 1 would wrap round for an empty window and the index would point past
  // the end.
  if (values.empty()) return 0;
  std::ranges::sort(values);
  std::size_t const n = values.size();
  // With 10 values the p95 index is 950 / 100 = 9 and the median index is 5, the upper of the two
  // middle ones. Up to 20 values, p95 is simply the largest value; with 21 it is the second
  // largest, index 19.
  std::size_t const index = std::min(n - 1, p95 ? n * 95 / 100 : n / 2);
  // A latency of 0.9 ms becomes 0, so a 0 in the report does not prove that the window was empty.
  return static_cast<std::int64_t>(values[index]);
}

// Gives percentile a plain vector of its own to sort, whatever container the window is.
template <typename Window>
std::vector<double> values_of(Window const& window) {
  return {window.begin(), window.end()};
}

// Starts from an explicit array, so that an engine without issues shows [] and not null.
json issue_list(std::vector<engine::Issue> const& issues) {
  json out = json::array();
  for (auto const& issue : issues) out.push_back({{"code", issue.code}, {"message", issue.message}});
  return out;
}

// A run without a root counts for whichever workspace asks, so the same run can stand in several
// reports. Otherwise the root must equal the key exactly.
bool belongs(toolrun::Record const& run, std::string_view key) { return run.root.empty() || run.root == key; }

// "producer" must match as a whole, while "configure" is a prefix: a purpose that goes on after it
// matches too.
bool producer_purpose(std::string_view purpose) { return purpose == "producer" || purpose.starts_with("configure"); }

}  // namespace

json Workspace::report() const {
  Impl const& impl = *impl_;
  // The code below relies on the order, oldest first and newest last.
  std::vector<toolrun::Record> const runs = toolrun::recent(TOOL_RUNS_EXAMINED);

  // Stays null as long as no model is there; readers must expect that before reading the fields
  // below.
  json project = nullptr;
  if (impl.model_road.model() != nullptr) {
    project::ProjectModel const& model = *impl.model_road.model();
    project = project_report(model);
    project["profile"] = impl.workspace_status.profile_json();
    project["staleReason"] = impl.model_road.stale_reason();
    project["origin"] = impl.model_road.model_origin();
    project["firstOrigin"] = impl.model_road.first_origin();
    project["detected"] = project::to_string(impl.model_road.detected_kind());
    project["buildTool"] = impl.options.build_tool;
    json producer_run = nullptr;
    // There is no break on purpose of the order: each later match replaces the earlier one, so the
    // newest producer run remains, or null when none matches.
    for (toolrun::Record const& run : runs)
      if (belongs(run, impl.key) && producer_purpose(run.purpose)) producer_run = toolrun::to_json(run);
    project["producerRun"] = std::move(producer_run);
    // Set only when there is a selection, so the key is absent otherwise, as are needsDownload and
    // cacheAwaitingProducer below.
    if (json selection = impl.model_road.target_selection_json(); selection.is_object())
      project["targetSelection"] = std::move(selection);
    if (!impl.model_road.needs_download().empty()) project["needsDownload"] = impl.model_road.needs_download();
    if (impl.model_road.pending_cached()) project["cacheAwaitingProducer"] = true;
  }

  toolenv::Environment const environment = toolenv::get(0);
  json tool_environment = {{"source", environment.source},
                           {"resolved", environment.resolved},
                           {"durationMs", environment.durationMs},
                           {"differing", environment.differing},
                           {"mode", toolenv::mode_name(toolenv::mode())}};
  if (!environment.reason.empty()) tool_environment["reason"] = environment.reason;

  // The newest runs first taken, then those of other workspaces left out:
  // fewer than twenty may remain although older ones of this one exist.
  json tool_runs = json::array();
  // The comparison guards the unsigned subtraction: with 12 runs, 12 - 20 would wrap and the loop
  // would write nothing. With 50 runs it starts at index 30.
  for (std::size_t i = runs.size() > TOOL_RUNS_WRITTEN ? runs.size() - TOOL_RUNS_WRITTEN : 0; i < runs.size(); ++i)
    if (belongs(runs[i], impl.key)) tool_runs.push_back(toolrun::to_json(runs[i]));

  json engines = json::array();
  for (auto const& engine : impl.engines) {
    engine::EngineStatus const status = engine->status();
    // An engine with nothing to add may give null, which is written as an empty object below.
    json details = engine->report();
    engines.push_back({{"name", status.engine},
                       {"version", status.version},
                       {"role", status.role},
                       {"state", status.state},
                       {"accepting", status.accepting},
                       {"prepared", status.prepared},
                       {"toPrepare", status.to_prepare},
                       {"issues", issue_list(status.issues)},
                       {"details", details.is_null() ? json::object() : std::move(details)}});
  }

  json requests = json::object();
  for (auto const& [method, stats] : impl.request_records.methods()) {
    json entry = {{"count", stats.count},
                  {"empty", stats.empty},
                  {"errors", stats.errors},
                  {"cancelled", stats.cancelled},
                  {"p50Ms", percentile(values_of(stats.latencies), false)},
                  {"p95Ms", percentile(values_of(stats.latencies), true)},
                  {"maxMs", static_cast<std::int64_t>(stats.max_ms)},
                  {"answeredBy", stats.answered_by},
                  {"lastAt", stats.last_at}};
    // The split keys appear only for methods that have such pairs; engineAnswered is the number of
    // pairs, not of requests.
    if (!stats.engine_split.empty()) {
      // The two halves are ranked separately, so their percentiles do not add up to that of a
      // request. For the pairs (10, 1) and (2, 5) the medians are 10 and 5, though the requests
      // took 11 and 7.
      std::vector<double> engine_ms, overhead_ms;
      for (auto const& [engine_part, overhead] : stats.engine_split) {
        engine_ms.push_back(engine_part);
        overhead_ms.push_back(overhead);
      }
      entry["engineAnswered"] = stats.engine_split.size();
      entry["engineP50Ms"] = percentile(engine_ms, false);
      entry["engineP95Ms"] = percentile(engine_ms, true);
      entry["overheadP50Ms"] = percentile(overhead_ms, false);
      entry["overheadP95Ms"] = percentile(overhead_ms, true);
    }
    requests[method] = std::move(entry);
  }

  // The sort key stands beside the JSON, so that sorting need not look into it.
  std::vector<std::pair<std::int64_t, json>> files;
  for (auto const& [path, stats] : impl.request_records.files()) {
    json methods = json::object();
    // A file without timed methods keeps 0 and sorts to the end.
    std::int64_t key = 0;
    for (auto const& [method, window] : stats.methods) {
      std::int64_t const p95 = percentile(values_of(window), true);
      methods[method] = {{"count", window.size()}, {"p95Ms", p95}};
      // The slowest method ranks the file: with p95 values of 40 and 900 the key is 900, so many
      // quick requests of one method cannot hide a slow other one.
      key = std::max(key, p95);
    }
    files.emplace_back(key, json{{"file", path},
                                 {"count", stats.count},
                                 {"maxMs", static_cast<std::int64_t>(stats.max_ms)},
                                 {"completionsWithoutCore", stats.completions_without_core},
                                 {"methods", std::move(methods)}});
  }
  // Files with equal keys keep the order in which the records gave them. The comparison must stay
  // strict, as sorting requires.
  std::ranges::stable_sort(files, [](auto const& a, auto const& b) { return a.first > b.first; });
  json slowest = json::array();
  // The entries are moved out, so files must not be read after this loop.
  for (std::size_t i = 0; i < files.size() && i < SLOWEST_FILES; ++i) slowest.push_back(std::move(files[i].second));

  base::PathStyle const style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  json startups = json::array();
  // A file that cannot be read, does not parse or holds something other than an array leaves the
  // list empty; the report is still made.
  if (auto text = os::fs::read(
          os::fs::from_utf8(base::join_path(impl.cache_folder.cache_directory(), "startups.json", style)))) {
    if (auto parsed = lsp::parse(*text); parsed && parsed->is_array()) startups = std::move(*parsed);
  }

  // Null when there is no plan; an empty plan then goes to plan_report below, so the section is
  // still built by the same function.
  normalize::EnginePlan const* plan = impl.planning.engine_plan();
  json completion = impl.completion_report();
  completion["spaceTrigger"] = {{"count", impl.space_trigger_checks},
                                {"passed", impl.space_trigger_passed},
                                {"maxMicros", impl.space_trigger_max_micros},
                                {"totalMicros", impl.space_trigger_total_micros}};
  // The state is computed for this call and may differ from the damped one the editor shows. The
  // answers section is null when the workspace has no such object.
  return json{{"root", impl.root},
              {"key", impl.key},
              {"about", impl.workspace_status.about_json()},
              {"startup", impl.workspace_status.startup_json()},
              {"startups", std::move(startups)},
              {"cacheDirectory", impl.cache_folder.cache_directory()},
              {"databaseDirectory", engine::engine_database_directory(impl.cache_folder.cache_directory())},
              {"trusted", impl.options.trusted},
              {"state", state_name(static_cast<State>(impl.workspace_status.compute_state()))},
              {"project", std::move(project)},
              {"toolEnvironment", std::move(tool_environment)},
              {"toolRuns", std::move(tool_runs)},
              {"plan", plan_report(plan != nullptr ? *plan : normalize::EnginePlan{})},
              {"engines", std::move(engines)},
              {"requests", std::move(requests)},
              {"answers", impl.answers ? impl.answers->report() : json(nullptr)},
              {"semanticTokens", impl.kept_tokens.report()},
              {"slowestFiles", std::move(slowest)},
              {"completion", std::move(completion)},
              {"documents", {{"changes", impl.changes_applied}, {"lastChangeAt", impl.last_change_at}}},
              {"eventTotals", impl.journal.totals()},
              {"events", impl.journal.recent(REPORT_EVENTS)}};
}

}  // namespace orchestrator
