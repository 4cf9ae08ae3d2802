/*
 * Judges a text in two passes: first for module names that sanitize_module_names would change,
 * then import by import against the context's tables. The first hazard found is returned as the
 * reason. Nothing is kept between calls, so the answer holds only for the `now` it was given.
 */
#include "engine/clangd/hazards.h"

#include <algorithm>
#include <format>

#include "base/text.h"
#include "engine/clangd/workarounds.h"
#include "project/scan.h"

namespace engine::clangd {

// A missing first_opened_at counts as opened before the plan. With a unit planned at 100 s and a
// file first opened at 90 s, the unit is unread until 106 s, when the last comparison fails.
bool unit_unread(GuardTime planned, bool files_opened, std::optional<GuardTime> first_opened_at, GuardTime now) {
  return files_opened && (!first_opened_at || *first_opened_at < planned) && now < planned + UNIT_READ_GRACE;
}

std::optional<std::string> disk_hazard(std::string_view text, GuardTime now, HazardContext const& context) {
  if (context.dot_names && sanitize_module_names(text).changed()) {
    // Only a line that is a hazard by itself is named; a change that needs
    // several lines together is left to the next test.
    for (std::string_view line : base::split_lines(text))
      if (sanitize_module_names(line).changed())
        return std::format("it has `{}`, a module name ending in '.', which clangd 23.1 spins on (UP-01)",
                           base::trim(line));
  }
  if (!context.unit_stand_ins || !context.database_published) return std::nullopt;
  for (std::string const& name : project::required_names(project::scan_source(text, false, context.macros))) {
    if (name == "std" || name == "std.compat") continue;
    if (context.unprovided_imports != nullptr && context.unprovided_imports->contains(name)) continue;
    // For a pending file, an import listed in its database entry is not enough; the unit's planned
    // time decides.
    if (!context.pending && context.file_imports != nullptr &&
        std::ranges::find(*context.file_imports, name) != context.file_imports->end())
      continue;
    auto planned = context.unit_planned_at != nullptr ? context.unit_planned_at->find(name)
                                                      : decltype(context.unit_planned_at->end()){};
    // A null table ends in the missing-unit answer below, as an empty one would.
    if (context.unit_planned_at != nullptr && planned != context.unit_planned_at->end()) {
      if (unit_unread(planned->second, context.files_opened, context.first_opened_at, now))
        return std::format("it imports {}, whose unit clangd has not read from the engine database yet (UP-02)", name);
      continue;
    }
    return std::format("it imports {}, which the engine database has no unit for yet (UP-02)", name);
  }
  return std::nullopt;
}

}  // namespace engine::clangd
