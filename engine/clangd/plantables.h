// The module tables of the plan the engine applied: which file provides
// each module and with which command, what each module and unit imports,
// the module of each unit, the units of each module, when a module's unit
// last changed, and the modules the plan imports but has no unit for. They
// are remade from each plan and forgotten with the cache; the engine reads
// them to prepare modules, judge failures and find definitions.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/builtmodules.h"
#include "engine/clangd/definition.h"
#include "engine/clangd/guard.h"
#include "normalize/plan.h"

namespace engine::clangd {

struct PlanTables {
  std::map<std::string, std::string> module_sources;                 // module -> providing file
  std::map<std::string, std::string> module_commands;                // module -> argument text
  std::map<std::string, std::vector<std::string>> module_imports;    // module -> direct imports
  std::map<std::string, std::vector<std::string>> unit_imports;      // path key -> imports
  std::map<std::string, std::string> unit_modules;                   // path key -> its module
  std::map<std::string, std::string> interface_modules;              // path key of an interface unit -> its module
  std::map<std::string, std::vector<UnitOfModule>> units_by_module;  // module -> partitions and implementation units
  std::map<std::string, GuardTime> module_unit_changes;              // module -> when its providing file last changed
  std::set<std::string> missing_imports;    // imported, with no unit and no plan issue naming it
  std::set<std::string> inferred_commands;  // path keys of the units read with inferred commands

  // Remakes the tables from `plan` at `now`, with the providers and
  // commands already read from it; paths compare with case folded when
  // `folds`.
  void take(normalize::EnginePlan const& plan, std::map<std::string, std::string> sources,
            std::map<std::string, std::string> commands, bool folds, GuardTime now);
  void clear();
  // The files providing `module` and every module it imports, directly or
  // through others, nearest first.
  std::vector<std::string> closure_sources(std::string_view module) const;
  ModuleTables module_tables() const { return {&module_commands, &module_sources, &module_imports}; }
  // What the file of a path key imports, directly or not, as one digest: each
  // module's name with its interface unit's path, size and time. Empty when
  // the file imports nothing. It changes when a module of the closure is
  // edited, moves or joins it, never with the file's own text.
  std::string closure_identity(std::string_view key) const;
};

}  // namespace engine::clangd
