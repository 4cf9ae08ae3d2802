// Texts on disk that would stall clangd. clangd reads a file from disk for
// its index and for the files that import it, whatever the editor holds, so
// a file whose disk text names a module ending in '.' (UP-01) or imports a
// module the engine database has no unit for yet (UP-02) is kept from it
// until that changes. A pure judgement; the engine holds the state.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/guard.h"
#include "project/conditions.h"

namespace engine::clangd {

struct HazardContext {
  bool dot_names = false;       // the workaround for module names ending in '.' is on
  bool unit_stand_ins = false;  // stand-in units for unresolved imports, of the file's own imports too
  bool database_published = false;
  bool files_opened = false;  // this clangd has been given a file
  std::optional<GuardTime> first_opened_at;
  bool pending = false;  // the file was found unsafe for a missing unit before
  std::map<std::string, GuardTime, std::less<>> const* unit_planned_at = nullptr;  // module -> when its unit came
  std::set<std::string, std::less<>> const* unprovided_imports = nullptr;          // no unit will ever come
  std::vector<std::string> const* file_imports = nullptr;  // what the database entry of the file imports
  // The macros of the file's command: an import on a branch its build skips is none.
  project::MacroEnvironment const* macros = nullptr;
};

// How long clangd needs to read a unit the database was just given.
inline constexpr std::chrono::seconds UNIT_READ_GRACE{6};

// Whether clangd may not have read yet a unit the plan gave at `planned`: a
// clangd that was given files before then reads the new database only after
// a while. A clangd given no file yet reads it when the first one comes.
bool unit_unread(GuardTime planned, bool files_opened, std::optional<GuardTime> first_opened_at, GuardTime now);

// Why the text would stall clangd now, or nothing when it is safe.
std::optional<std::string> disk_hazard(std::string_view text, GuardTime now, HazardContext const& context);

}  // namespace engine::clangd
