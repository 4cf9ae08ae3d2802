/*
 * Builds a JSON snapshot of the clangd engine's state for logs and tools, covering lifecycle,
 * restarts, crashes, requests, module preparation and build costs. All its methods are const and
 * only read the engine's members. The main method first collects lists into locals, then moves
 * them into one large object. Three helpers each fill a single nested key of that object, while
 * the implementation index helper returns keys that are merged into the top level.
 */
#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// Some values are reported under two keys: road_.queued_count() is both deferredRequests and
// queuedRequests, and the restart history is both restarts and restartHistory. A change to one of
// a pair has to be made to the other, or the report contradicts itself.
json ClangdEngine::report() const {
  json workarounds = json::array();
  for (Workaround const& row : clangd::workarounds()) {
    // A workaround is listed only while this clangd version needs it and no verified feature
    // already fixes it. One that was disabled in the options still appears, with turnedOff set to
    // true.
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
  // Each entry is paired with its sort weight, preamble plus module seconds before rounding. Times
  // of 1.234 and 0.5 weigh 1.734 but are shown as 1.23 and 0.5, so rounding can't change the
  // order.
  std::vector<std::pair<double, json>> weighed;
  for (auto const& [file, t] : build_times_->times())
    weighed.emplace_back(t.preamble_seconds + t.module_seconds,
                         json{{"file", file},
                              {"preambles", t.preambles},
                              {"preambleSeconds", hundredths(t.preamble_seconds)},
                              {"preambleMaxSeconds", hundredths(t.preamble_max_seconds)},
                              {"moduleBuilds", t.module_builds},
                              {"moduleSeconds", hundredths(t.module_seconds)},
                              {"moduleMaxSeconds", hundredths(t.module_max_seconds)},
                              {"asts", t.asts}});
  // The comparison has to stay strict, as sorting requires; files of equal weight keep the order
  // of times().
  std::ranges::stable_sort(weighed, [](auto const& a, auto const& b) { return a.first > b.first; });
  json build_times = json::array();
  // With 300 files the first 20 are reported, with 5 all of them. The entries are moved out, so
  // weighed must not be read after this loop.
  for (std::size_t i = 0; i < weighed.size() && i < 20; ++i) build_times.push_back(std::move(weighed[i].second));
  // Taken once, so that state, notices and issues in the report all come from the same moment.
  EngineStatus const now = status();
  auto listed = [](std::vector<Issue> const& list) {
    json out = json::array();
    for (Issue const& issue : list)
      out.push_back({{"code", issue.code}, {"message", issue.message}, {"category", issue.category}});
    return out;
  };
  // Works on any map whose entries are pairs, and drops the values. Starting from json::array()
  // makes an empty map come out as [] and not as null.
  auto keys = [](auto const& map) {
    json out = json::array();
    for (auto const& entry : map) out.push_back(entry.first);
    return out;
  };
  std::size_t const held_requests = held_files_.request_count();
  json set_aside = json::array();
  for (std::string const& key : quarantine_.members()) set_aside.push_back(key);
  json routed = json::array();
  // These entries name the modules but give no reason; plan_report_ lists the same files with it.
  for (auto const& [file, doomed] : doomed_.files())
    routed.push_back({{"file", file}, {"rootModule", doomed.root_module}, {"viaModule", doomed.via_module}});
  json doomed_modules = json::object();
  for (auto const& [module, root] : doomed_.roots())
    doomed_modules[module] = {{"reason", root.reason}, {"provider", root.provider}};
  json unsafe = json::array();
  for (auto const& [key, hazard] : unsafe_files_.disk_hazards())
    unsafe.push_back({{"file", hazard.path}, {"why", hazard.reason}});
  json in_flight = json::array();
  for (std::string const& file : builds_in_flight_.files()) in_flight.push_back(file);
  // Kept in a local because it is read twice below. The contains check matters: indexing a missing
  // key of a mutable json would insert null, where readers get an empty object instead.
  json ledger = ledger_.to_json();
  // A braced list becomes an object only when each element is a pair starting with a string. That
  // is why a nested object with one key needs double braces, as in backgroundIndex; with single
  // braces it would be an array of two values.
  json out = {
      {"executable", options_.clangd},
      {"arguments", clangd_arguments(process_config_)},
      {"generation", lifecycle_.generation()},
      {"handshakeDone", lifecycle_.initialized()},
      {"accepting", lifecycle_.ready()},
      {"unavailable", lifecycle_.unavailable()},
      {"recentExits", exits_.backoff().recent()},
      {"restarts", restarts_.history_json()},
      {"rebuilds", rebuilds_json_()},
      {"restartScheduled", restarts_.at().has_value()},
      {"filesSetAside", std::move(set_aside)},
      {"filesWaitingForDatabase", held_files_.keys()},
      {"fileStates", documents_.states()},
      {"backgroundIndex", {{"active", background_indexing_}}},
      {"definitionSearches", definitions_.size()},
      {"unresolvedModules",
       [&] {
         // This local hides the outer object of the same name, which is still being constructed
         // and must not be touched from here.
         json out = json::object();
         for (auto const& [module, record] : doomed_.unresolved())
           out[module] = {{"reason", record.reason}, {"provider", record.provider}};
         return out;
       }()},
      {"modulesThatDidNotCompile", keys(compile_failed_at_)},
      {"doomedModules", std::move(doomed_modules)},
      {"filesRoutedToOwnEngine", std::move(routed)},
      {"stdFromSemanticKit", std_from_kit_},
      {"preparation", preparation_report_()},
      {"pendingRequests", road_.sent_count()},
      {"deferredRequests", road_.queued_count()},
      {"heldRequests", held_requests},
      {"filesAwaitingDiagnostics", documents_.awaiting_count()},
      {"logLinesLeftOut", log_ring_->left_out()},
      {"databaseDirectory", database_directory_},
      {"workarounds", std::move(workarounds)},
      {"lastExit", exits_.last_exit()},
      {"buildsInFlight", std::move(in_flight)},
      {"crashLedger", ledger.contains("files") ? ledger["files"] : json::object()},
      {"startBudget", start_budget_json(start_budget_, slots_per_start_(), lifecycle_.paused())},
      {"fileIdentity", file_identity_.empty() ? json(nullptr) : json(file_identity_)},
      {"scanFailures",
       {{"count", scan_records_.count}, {"files", scan_records_.files}, {"firstReason", scan_records_.first_reason}}},
      {"restartBudget", restart_budget_json(restarts_.restart_gate(), now_())},
      {"filesUnsafeOnDisk", std::move(unsafe)},
      {"lastPlanDiff", plan_.last_diff()},
      {"stdFollows", plan_.std_follows()},
      {"formattedAside", formatted_aside_},
      {"logRingLines", log_ring_->size()},
      {"buildTimes", std::move(build_times)},
      // Beyond the report proper: the snapshot the status is made
      // from and the plan, which the logs and tools read here.
      {"state", now.state},
      {"notices", listed(now.notices)},
      {"version", options_.version},
      {"issues", listed(now.issues)},
      {"heldFiles", held_files_.size()},
      {"queuedRequests", road_.queued_count()},
      {"restartHistory", restarts_.history_json()},
      {"backgroundIndexing", background_indexing_},
      {"plan", plan_report_()}};
  // The merge overwrites: a key returned by the helper that also exists above would silently
  // replace the value there.
  out.update(implementation_index_report_());
  return out;
}

json ClangdEngine::rebuilds_json_() const {
  json by_reason = json::object();
  for (auto const& [kind, count] : rebuilds_.counts()) by_reason[kind] = count;
  json recent = json::array();
  for (auto const& [module, why] : rebuilds_.recent()) recent.push_back({{"module", module}, {"why", why}});
  return {{"byReason", std::move(by_reason)}, {"recent", std::move(recent)}};
}

json ClangdEngine::implementation_index_report_() const {
  bool const on = options_.prime_implementations && traits_.foreground_implementations;
  json units = json::array();
  std::size_t running = 0;
  for (auto const& [key, unit] : background_units_) {
    // Units running ahead of the editor are left out of the names but can still be counted as
    // running, so running may exceed the length of backgroundUnits.
    if (!unit.ahead_of_editor) units.push_back(unit.name);
    if (unit.for_index && !unit.built) ++running;
  }
  // With the index off, sweepComplete is true, so a reader waiting for it doesn't wait forever.
  // With it on, the sweep must have happened and the queue be empty; the running count plays no
  // part.
  return {{"backgroundUnits", std::move(units)},
          {"implementationIndex",
           {{"built", implementation_queue_.built_count()},
            {"queued", implementation_queue_.size()},
            {"unreadable", background_units_.unreadable().size()},
            {"on", on},
            {"running", running},
            {"sweepComplete", !on || (implementation_queue_.swept() && implementation_queue_.empty())},
            {"sweepScheduled", on && implementation_queue_.sweep_at().has_value()}}}};
}

json ClangdEngine::preparation_report_() const {
  auto [done, wanted] = preparation_.primer().progress();
  SteadyTime const now = now_();
  base::PathStyle const style = base::host_path_style();
  json units = json::array();
  for (auto const& [key, module] : preparation_.prime_documents()) {
    json unit = {{"module", module}};
    // Only the deadline is stored, so the elapsed time is worked back from it. If PRIME_DEADLINE
    // were 120 s, a deadline at 220 s read at 130 s would give 130 + 120 - 220 = 30. A module
    // without a deadline gets no seconds key.
    if (auto deadline = preparation_.deadlines().find(module); deadline != preparation_.deadlines().end())
      unit["seconds"] =
          std::chrono::duration_cast<std::chrono::seconds>(now + Preparation::PRIME_DEADLINE - deadline->second)
              .count();
    if (auto source = plan_tables_.module_sources.find(module); source != plan_tables_.module_sources.end()) {
      // Documents are looked up by URI, hence the conversion from a path. An empty fileStatus
      // means the source is known but has no document state; a missing one means the plan has no
      // source for the module.
      unit["fileStatus"] = documents_.state(base::path_to_uri(source->second, style)).value_or("");
    }
    units.push_back(std::move(unit));
  }
  // A configured count of 0 is treated as 2 when working out the limit, while the workers key
  // below still reports the raw 0.
  std::uint64_t const workers = process_config_.workers == 0 ? 2 : process_config_.workers;
  return {{"done", done},
          {"wanted", wanted},
          {"running", preparation_.primer().running()},
          {"runningUnits", std::move(units)},
          {"limit", preparation_limit(workers, waiting_on_preparation_())},
          {"workers", process_config_.workers},
          {"completedModuleBuilds", preparation_.completed_builds()},
          {"lastCompletedModule", preparation_.last_built()},
          {"secondsSinceModuleBuild",
           preparation_.last_built_at()
               ? json(std::chrono::duration_cast<std::chrono::seconds>(now - *preparation_.last_built_at()).count())
               : json(nullptr)}};
}

json ClangdEngine::plan_report_() const {
  json roots = json::object();
  for (auto const& [module, root] : doomed_.roots())
    roots[module] = {{"reason", root.reason}, {"provider", root.provider}};
  json files = json::object();
  for (auto const& [file, doomed] : doomed_.files())
    files[file] = {{"reason", doomed.reason}, {"rootModule", doomed.root_module}, {"viaModule", doomed.via_module}};
  // The same progress pair that preparation_report_ gives as done and wanted, so the two sections
  // agree within one report.
  auto [prepared, wanted] = preparation_.primer().progress();
  return {{"lastPlanDiff", plan_.last_diff()},
          {"stdFollows", plan_.std_follows()},
          {"doomRoots", std::move(roots)},
          {"doomedFiles", std::move(files)},
          {"modulesPrepared", prepared},
          {"modulesToPrepare", wanted},
          {"preparing",
           [&] {
             json names = json::array();
             for (auto const& [key, module] : preparation_.prime_documents()) names.push_back(module);
             return names;
           }()},
          {"modulesSupport", modules_support_}};
}

}  // namespace engine::clangd
