#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

json ClangdEngine::report() const {
  json workarounds = json::array();
  for (Workaround const& row : clangd::workarounds()) {
    if (!needs(row, options_.version) || fixed_by_verified_features(row.id, options_.features)) continue;
    workarounds.push_back({{"id", row.id},
                           {"title", row.title},
                           {"upstream", row.upstream},
                           {"removeWhen", row.remove_when},
                           {"premise", row.premise},
                           {"turnedOff", std::ranges::find(options_.disabled_workarounds, row.id) !=
                                             options_.disabled_workarounds.end()}});
  }
  // The files that cost clangd most, largest first: the report stays
  // small however many files clangd built.
  auto hundredths = [](double seconds) { return std::round(seconds * 100.0) / 100.0; };
  std::vector<std::pair<double, json>> weighed;
  for (auto const& [file, t] : child_.build_times().times())
    weighed.emplace_back(t.preamble_seconds + t.module_seconds,
                         json{{"file", file},
                              {"preambles", t.preambles},
                              {"preambleSeconds", hundredths(t.preamble_seconds)},
                              {"preambleMaxSeconds", hundredths(t.preamble_max_seconds)},
                              {"moduleBuilds", t.module_builds},
                              {"moduleSeconds", hundredths(t.module_seconds)},
                              {"moduleMaxSeconds", hundredths(t.module_max_seconds)},
                              {"asts", t.asts}});
  std::ranges::stable_sort(weighed, [](auto const& a, auto const& b) { return a.first > b.first; });
  json build_times = json::array();
  for (std::size_t i = 0; i < weighed.size() && i < 20; ++i) build_times.push_back(std::move(weighed[i].second));
  EngineStatus const now = status();
  auto listed = [](std::vector<Issue> const& list) {
    json out = json::array();
    for (Issue const& issue : list)
      out.push_back({{"code", issue.code}, {"message", issue.message}, {"category", issue.category}});
    return out;
  };
  auto keys = [](auto const& map) {
    json out = json::array();
    for (auto const& entry : map) out.push_back(entry.first);
    return out;
  };
  std::size_t const held_requests = state_.held_files.request_count();
  json set_aside = json::array();
  for (std::string const& key : quarantine_.members()) set_aside.push_back(key);
  json routed = json::array();
  for (auto const& [file, doomed] : state_.doomed.files())
    routed.push_back({{"file", file}, {"rootModule", doomed.root_module}, {"viaModule", doomed.via_module}});
  json doomed_modules = json::object();
  for (auto const& [module, root] : state_.doomed.roots())
    doomed_modules[module] = {{"reason", root.reason}, {"provider", root.provider}};
  json unsafe = json::array();
  for (auto const& [key, hazard] : unsafe_files_.disk_hazards())
    unsafe.push_back({{"file", hazard.path}, {"why", hazard.reason}});
  json in_flight = json::array();
  for (std::string const& file : builds_in_flight_.files()) in_flight.push_back(file);
  json ledger = crash_ledger_.ledger().to_json();
  json out = {
      {"executable", options_.clangd},
      {"arguments", clangd_arguments(child_.config())},
      {"generation", state_.lifecycle.generation()},
      {"handshakeDone", state_.lifecycle.initialized()},
      {"accepting", state_.lifecycle.ready()},
      {"unavailable", state_.lifecycle.unavailable()},
      {"recentExits", exits_.backoff().recent()},
      {"restarts", restarts_.history_json()},
      {"rebuilds", rebuilds_.report()},
      {"restartScheduled", restarts_.at().has_value()},
      {"filesSetAside", std::move(set_aside)},
      {"filesWaitingForDatabase", state_.held_files.keys()},
      {"fileStates", state_.documents.states()},
      {"backgroundIndex", {{"active", messages_.background_indexing()}}},
      {"definitionSearches", definitions_.size()},
      {"unresolvedModules",
       [&] {
         json out = json::object();
         for (auto const& [module, record] : state_.doomed.unresolved())
           out[module] = {{"reason", record.reason}, {"provider", record.provider}};
         return out;
       }()},
      {"modulesThatDidNotCompile", keys(failures_.compile_failed_at())},
      {"doomedModules", std::move(doomed_modules)},
      {"filesRoutedToOwnEngine", std::move(routed)},
      {"stdFromSemanticKit", failures_.std_from_kit()},
      {"preparation", preparer_.report()},
      {"pendingRequests", road_.sent_count()},
      {"deferredRequests", road_.queued_count()},
      {"heldRequests", held_requests},
      {"filesAwaitingDiagnostics", state_.documents.awaiting_count()},
      {"logLinesLeftOut", log_lines_left_out_},
      {"databaseDirectory", database_directory_},
      {"workarounds", std::move(workarounds)},
      {"lastExit", exits_.last_exit()},
      {"buildsInFlight", std::move(in_flight)},
      {"crashLedger", ledger.contains("files") ? ledger["files"] : json::object()},
      {"startBudget", start_budget_json(child_.start_budget(), child_.slots_per_start(), state_.lifecycle.paused())},
      {"fileIdentity", file_identity_.empty() ? json(nullptr) : json(file_identity_)},
      {"scanFailures",
       {{"count", failures_.scan_records().count},
        {"files", failures_.scan_records().files},
        {"firstReason", failures_.scan_records().first_reason}}},
      {"restartBudget", restart_budget_json(restarts_.restart_gate(), now_())},
      {"filesUnsafeOnDisk", std::move(unsafe)},
      {"lastPlanDiff", state_.plan.last_diff()},
      {"stdFollows", state_.plan.std_follows()},
      {"formattedAside", formatted_aside_},
      {"logRingLines", child_.log().size()},
      {"buildTimes", std::move(build_times)},
      // Beyond the report proper: the snapshot the status is made
      // from and the plan, which the logs and tools read here.
      {"state", now.state},
      {"notices", listed(now.notices)},
      {"version", options_.version},
      {"issues", listed(now.issues)},
      {"heldFiles", state_.held_files.size()},
      {"queuedRequests", road_.queued_count()},
      {"restartHistory", restarts_.history_json()},
      {"backgroundIndexing", messages_.background_indexing()},
      {"plan", applier_.report()}};
  out.update(index_.report());
  return out;
}

}  // namespace engine::clangd
