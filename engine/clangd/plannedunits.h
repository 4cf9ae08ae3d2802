// What the engine knows of each unit of its database: the module a file
// belongs to, what it imports, the macros its command sets (a scan of its
// text reads only the branches its build compiles), which files are
// interface units, the
// implementation units of each module, when each module's unit (or its
// stand-in) first reached the database, and the imports no unit will come
// for. A plan tells it; before any plan has, a scan of the database's files
// does. The index queue, the disk hazards and the module failures read it.
// Every operation takes the time from its caller. Session thread only.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/guard.h"
#include "normalize/plan.h"
#include "project/conditions.h"
#include "project/scan.h"

namespace engine::clangd {

class PlannedUnits {
 public:
  using KeyOf = std::function<std::string(std::string_view)>;

  // The units of `plan` at `now`, by the path keys `key_of` gives; a module
  // whose unit an earlier plan had keeps the time it first came.
  void take(normalize::EnginePlan const& plan, KeyOf const& key_of, GuardTime now);
  // The units a scan of the database's files found (`scans`, one for each
  // of `paths`, made with `macros`, the macros of each one's command);
  // false, changing nothing, once a plan has told.
  bool take_scan(std::vector<std::string> const& paths, std::vector<project::ScanResult> const& scans,
                 std::vector<project::MacroEnvironment> macros, KeyOf const& key_of);
  bool from_plan() const { return from_plan_; }
  // A plan's units were taken since the cache was last forgotten.
  bool published() const { return published_; }

  std::string const* module_of(std::string const& key) const;
  std::vector<std::string> const* imports_of(std::string const& key) const;
  // The macros of the file's command; none when no command is known.
  project::MacroEnvironment const* macros_of(std::string const& key) const;
  bool is_interface(std::string const& key) const { return interface_units_.contains(key); }
  // Module -> its implementation units (paths as planned).
  std::map<std::string, std::vector<std::string>> const& implementation_units() const { return implementation_units_; }
  // Module -> when its unit first reached the database.
  std::map<std::string, GuardTime, std::less<>> const& planned_at() const { return planned_at_; }
  std::set<std::string, std::less<>> const& unprovided() const { return unprovided_; }

  // What plans told goes with the cache; the modules of files stay until
  // the next plan or scan.
  void forget();

 private:
  bool from_plan_ = false;
  bool published_ = false;
  std::map<std::string, std::vector<std::string>> imports_;  // path key -> imports
  std::map<std::string, project::MacroEnvironment> macros_;  // path key -> its command's macros
  std::map<std::string, std::string> module_of_file_;        // path key -> module
  std::set<std::string> interface_units_;                    // path keys
  std::map<std::string, std::vector<std::string>> implementation_units_;
  std::map<std::string, GuardTime, std::less<>> planned_at_;
  std::set<std::string, std::less<>> unprovided_;
};

}  // namespace engine::clangd
