#include "engine/clangd/units.h"

#include <format>

#include "base/path.h"

namespace engine::clangd {

std::optional<std::string> unit_to_make_room(BackgroundUnits const& units, WaitedOn const& waited_on) {
  std::optional<std::string> oldest;
  UnitTime oldest_use{};
  for (auto const& [key, unit] : units) {
    if (!unit.built || (waited_on && waited_on(key))) continue;
    if (!oldest || unit.used_at < oldest_use) {
      oldest = key;
      oldest_use = unit.used_at;
    }
  }
  return oldest;
}

UnitWatch watch_background_units(BackgroundUnits const& units, UnitTime now, WaitedOn const& waited_on) {
  UnitWatch watch;
  for (auto const& [key, unit] : units) {
    if (!unit.built && unit.opened_at + UNIT_BUILDS_WITHIN <= now) {
      watch.stuck.push_back(key);
      watch.close.push_back(key);
      if (unit.for_index) watch.index_unit_stuck = true;
    } else if (unit.built && unit.used_at + BUILT_UNIT_KEPT_FOR <= now && !(waited_on && waited_on(key))) {
      watch.close.push_back(key);
    }
  }
  return watch;
}

std::optional<UnitTime> next_unit_due(BackgroundUnits const& units, WaitedOn const& waited_on) {
  std::optional<UnitTime> next;
  for (auto const& [key, unit] : units) {
    if (unit.built && waited_on && waited_on(key)) continue;
    UnitTime const due = unit.built ? unit.used_at + BUILT_UNIT_KEPT_FOR : unit.opened_at + UNIT_BUILDS_WITHIN;
    if (!next || due < *next) next = due;
  }
  return next;
}

std::string unreadable_reason(nlohmann::json const& diagnostics) {
  if (!diagnostics.is_array()) return {};
  for (nlohmann::json const& d : diagnostics) {
    if (!d.is_object()) continue;
    auto severity = d.find("severity");
    if (severity == d.end() || !severity->is_number_integer() || severity->get<std::int64_t>() != 1) continue;
    std::string const message = d.contains("message") && d["message"].is_string() ? d["message"].get<std::string>() : "";
    auto code = d.find("code");
    bool const missing = code != d.end() && code->is_string() &&
                         (code->get<std::string>() == "pp_file_not_found" || code->get<std::string>() == "module_not_found");
    if (missing || message.find("file not found") != std::string::npos) return message;
  }
  return {};
}

std::optional<Issue> unreadable_issue(std::map<std::string, std::string> const& unreadable, std::string_view first_path) {
  if (unreadable.empty()) return std::nullopt;
  std::size_t const count = unreadable.size();
  std::string_view const path = first_path.empty() ? std::string_view(unreadable.begin()->first) : first_path;
  return Issue{"implementation-unreadable",
               std::format("{} implementation {} cannot be read ({}: {}); definitions in {} are not reached by "
                           "go-to-definition",
                           count, count == 1 ? "unit" : "units", base::file_name(path), unreadable.begin()->second,
                           count == 1 ? "it" : "them"),
               "marnel.showLogs", "code"};
}

}  // namespace engine::clangd
