#include "engine/clangd/incidents.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "engine/clangd/clangdchild.h"
#include "engine/clangd/notices.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

using json = nlohmann::json;

Incidents::Incidents(Parts parts, std::string clangd_version, base::Clock clock)
    : documents_(parts.documents),
      aside_(parts.aside),
      quarantine_(parts.quarantine),
      lifecycle_(parts.lifecycle),
      restarts_(parts.restarts),
      exits_(parts.exits),
      plan_(parts.plan),
      database_(parts.database),
      child_(parts.child),
      clangd_version_(std::move(clangd_version)),
      clock_(std::move(clock)) {}

void Incidents::record(std::string const& kind, json detail, std::vector<std::string> const& files, bool with_pid) {
  Time const now = clock_.now();
  if (auto last = recorded_at_.find(kind); last != recorded_at_.end() && now - last->second < SPACING) return;
  recorded_at_[kind] = now;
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
  detail["clangdVersion"] = clangd_version_;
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
json Incidents::database_commands_() const {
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

}  // namespace engine::clangd
