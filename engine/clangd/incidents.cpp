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

Incidents::Incidents(Peer& peer, EngineState const& state, Parts parts, std::string clangd_version, base::Clock clock)
    : peer_(peer),
      state_(state),
      quarantine_(parts.quarantine),
      restarts_(parts.restarts),
      exits_(parts.exits),
      database_(parts.database),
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
    if (std::optional<bool> from_disk = peer_.set_aside_from_disk(key)) entry["setAsideOnDisk"] = *from_disk;
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != key) continue;
      entry["version"] = doc.version;
      auto disk = os::fs::read(os::fs::from_utf8(file));
      entry["excerpts"] = incident_excerpts(doc.text, disk ? std::optional<std::string_view>(*disk) : std::nullopt);
      if (Document const* record = state_.documents.find(doc.uri);
          record != nullptr && !record->state_history.empty()) {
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
  detail["generation"] = state_.lifecycle.generation();
  detail["clangdVersion"] = clangd_version_;
  detail["restartBudget"] = restart_budget_json(restarts_.restart_gate(), now);
  detail["filesSetAside"] = std::move(members);
  detail["lastExit"] = exits_.last_exit();
  detail["restarts"] = restarts_.history_json();
  detail["startBudget"] = peer_.clangd_start_budget();
  detail["lastPlanDiff"] = state_.plan.last_diff();
  std::optional<std::int64_t> pid;
  if (with_pid)
    if (auto id = peer_.clangd_pid()) pid = static_cast<std::int64_t>(*id);
  host_->record_incident(kind, std::move(detail), {{"clangd.log", peer_.clangd_log()}}, pid);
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

std::optional<bool> IncidentsAdaptor::set_aside_from_disk(std::string const& key) const {
  Aside const* aside = aside_.find(key);
  return aside ? std::optional<bool>(aside->from_disk) : std::nullopt;
}

std::optional<std::uint64_t> IncidentsAdaptor::clangd_pid() const { return child_.pid(); }

std::string IncidentsAdaptor::clangd_log() const { return child_.log().text(); }

json IncidentsAdaptor::clangd_start_budget() const {
  return start_budget_json(child_.start_budget(), child_.slots_per_start(), lifecycle_.paused());
}

}  // namespace engine::clangd
