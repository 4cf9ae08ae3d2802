// What the clangd engine tells about its recovery, built from its recovery
// state: the Issues that explain files kept away from clangd, the budget
// reports that incidents and the engine report embed, and the excerpts that
// show how the editor's text of a file differs from the disk's. Pure
// functions; the engine calls them on the session thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clangd/exits.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/ledger.h"
#include "engine/clangd/restartgate.h"
#include "engine/engine.h"

namespace engine::clangd {

// At most `bytes` bytes of the text, never ending inside a UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, std::size_t bytes);

// The lines that differ between the editor and the disk, and equal lines
// with a module name ending in '.', at most 8, each cut to 200 bytes;
// {"disk": "unreadable"} without a disk text.
nlohmann::json incident_excerpts(std::string_view editor, std::optional<std::string_view> disk);

// A file kept from clangd because of its text on disk: its path and why.
struct DiskHazardNote {
  std::string path;
  std::string reason;
};

// "file-unsafe-on-disk" per hazard, then "file-ended-engine" for files the
// crash ledger holds, then "file-quarantined" for the rest; `members` are the
// quarantine's path keys in order.
std::vector<Issue> quarantine_issues(std::vector<std::string> const& members,
                                     std::map<std::string, DiskHazardNote, std::less<>> const& hazards,
                                     CrashLedger const& ledger);
// True for the codes quarantine_issues owns.
bool quarantine_issue(std::string_view code);
// Codes the timers clear once clangd works again, and those a restart the
// user asks for clears.
bool timer_issue(std::string_view code);
bool restart_issue(std::string_view code);

nlohmann::json restart_budget_json(RestartGate const& gate, GuardTime now);
nlohmann::json start_budget_json(StartBudget const& budget, std::uint64_t read_only_grants, bool paused);

}  // namespace engine::clangd
