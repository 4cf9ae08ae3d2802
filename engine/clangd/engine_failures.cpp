#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// What clangd was doing, for whoever looks into it later; one incident of
// a kind a minute.
void ClangdEngine::incident(std::string const& kind, json detail, std::vector<std::string> const& files,
                            bool with_pid) {
  SteadyTime const now = now_();
  if (auto last = incident_times_.find(kind);
      last != incident_times_.end() && now - last->second < std::chrono::seconds(60))
    return;
  incident_times_[kind] = now;
  json listed = json::array();
  json const commands = database_commands_();
  for (std::string const& file : files) {
    json entry = {{"file", file}};
    std::string const key = key_of(file);
    if (auto command = commands.find(key); command != commands.end()) entry["command"] = *command;
    if (Aside const* aside = aside_.find(key)) entry["setAsideOnDisk"] = aside->from_disk;
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != key) continue;
      entry["version"] = doc.version;
      auto disk = os::fs::read(os::fs::from_utf8(file));
      entry["excerpts"] = incident_excerpts(doc.text, disk ? std::optional<std::string_view>(*disk) : std::nullopt);
      if (Document const* record = documents_.find(doc.uri); record != nullptr && !record->state_history.empty()) {
        json states = json::array();
        for (auto const& [at, state] : record->state_history) states.push_back({{"at", at}, {"state", state}});
        entry["clangdStates"] = std::move(states);
      }
    }
    listed.push_back(std::move(entry));
  }
  json members = json::array();
  for (std::string const& member : quarantine_.members()) members.push_back(member);
  detail["files"] = std::move(listed);
  detail["generation"] = lifecycle_.generation();
  detail["clangdVersion"] = options_.version;
  detail["restartBudget"] = restart_budget_json(restarts_.restart_gate(), now);
  detail["filesSetAside"] = std::move(members);
  detail["lastExit"] = exits_.last_exit();
  detail["restarts"] = restarts_.history_json();
  detail["startBudget"] = start_budget_json(child_.start_budget(), child_.slots_per_start(), lifecycle_.paused());
  detail["lastPlanDiff"] = plan_.last_diff();
  std::optional<std::int64_t> pid;
  if (with_pid)
    if (auto id = child_.pid()) pid = static_cast<std::int64_t>(*id);
  host_->record_incident(kind, std::move(detail), {{"clangd.log", child_.log().text()}}, pid);
}

// The published engine database's entries by the path key of their file;
// read again for each incident, which is rare.
json ClangdEngine::database_commands_() const {
  json out = json::object();
  json const entries = json::parse(database_.text(), nullptr, false);
  if (!entries.is_array()) return out;
  for (json const& entry : entries) {
    auto file = lsp::string_at(entry, "file");
    if (!file) continue;
    std::string const path =
        base::join_path(lsp::string_at(entry, "directory").value_or(""), *file, base::host_path_style());
    out[key_of(path)] = entry;
  }
  return out;
}

// A lock left by a clangd that is gone would keep this one waiting for
// ever; anything else it waits for is left alone.
void ClangdEngine::handle_module_lock_wait_(std::string const& path) {
  LockJudgement judged = remove_stale_module_lock(path, module_lock_directory(database_directory_), child_.pid());
  // clangd waits for locks all the time while it builds modules: only a
  // stale one is worth a line at the default level.
  if (judged.outcome != LockJudgement::Outcome::removed) {
    base::log::debug("clangd waits for the module lock {} ({}): {}", path, host_->root_directory(),
                     to_string(judged.outcome));
    return;
  }
  base::log::warning(
      "clangd ({}) was waiting for module lock {}, held by {}; it was not held by this clangd and "
      "was removed",
      host_->root_directory(), path,
      judged.owner ? std::format("process {}", *judged.owner) : std::string("an unknown process"));
  host_->record_event("module-lock-stale",
                      {{"lock", path}, {"owner", judged.owner ? json(*judged.owner) : json(nullptr)}});
}

// -- What the module failures ask of the engine --
bool ClangdEngine::kept_from_clangd(std::string const& path) const {
  return excluded(path) || aside_.quarantined(path) || held_files_.contains(key_of(path)) || doomed(path);
}

bool ClangdEngine::unit_read(SteadyTime planned_at, SteadyTime now) const {
  return !unit_unread(planned_at, document_sync_.files_opened(), document_sync_.first_opened_at(), now);
}

void ClangdEngine::become_incompatible(std::string const& line) {
  base::log::error("clangd cannot run on this system ({}): {}", host_->root_directory(), line);
  lifecycle_.become_incompatible();
  restarts_.clear();
  // The end may have been noticed before the line that explains it: it is
  // not a crash, so it is not settled as one.
  exits_.drop();
  issues_.remove("engine-crashed");
  std::optional<std::string> option = rejected_option(line);
  std::string message = option
                            ? std::format(
                                  "clangd {} does not accept the option {} and exits at once; it is not started again. "
                                  "Check the engine arguments (MARNEL_ENGINE_ARGUMENTS) and the engine settings",
                                  options_.version.empty() ? "?" : options_.version, *option)
                            : std::format(
                                  "the bundled clangd cannot run on this system ({}); only module-level features are "
                                  "available. Supported systems are listed in the install guide",
                                  line);
  issues_.add({"engine-incompatible", std::move(message), "marnel.showLogs", "environment"});
  host_->record_event("engine-incompatible", {{"line", line}});
  road_.decline_waiting();
  host_->engine_settled("clangd", json::object());
  host_->status_changed();
}

}  // namespace engine::clangd
