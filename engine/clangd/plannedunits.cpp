#include "engine/clangd/plannedunits.h"

#include <utility>

namespace engine::clangd {

void PlannedUnits::take(normalize::EnginePlan const& plan, KeyOf const& key_of, GuardTime now) {
  from_plan_ = true;
  implementation_units_.clear();
  module_of_file_.clear();
  interface_units_.clear();
  imports_.clear();
  macros_.clear();
  for (normalize::EngineEntry const& entry : plan.entries) {
    std::string const key = key_of(entry.file);
    macros_[key] = project::macros_of_command(entry.arguments);
    if (!entry.required_modules.empty()) imports_[key] = entry.required_modules;
    if (entry.module.empty()) continue;
    module_of_file_[key] = entry.module;
    if (!entry.provides.empty())
      interface_units_.insert(key);
    else
      implementation_units_[entry.module].push_back(entry.file);
  }
  // When each module's unit (or stand-in) first reached the database.
  std::map<std::string, GuardTime, std::less<>> planned;
  auto plan_unit = [&](std::string const& module) {
    auto had = planned_at_.find(module);
    planned.try_emplace(module, had == planned_at_.end() ? now : had->second);
  };
  for (normalize::PlannedModule const& m : plan.modules) plan_unit(m.name);
  for (std::string const& module : plan.stand_ins) plan_unit(module);
  planned_at_ = std::move(planned);
  unprovided_.clear();
  for (auto const& [key, imports] : imports_)
    for (std::string const& name : imports)
      if (!planned_at_.contains(name)) unprovided_.insert(name);
  published_ = true;
}

bool PlannedUnits::take_scan(std::vector<std::string> const& paths, std::vector<project::ScanResult> const& scans,
                             std::vector<project::MacroEnvironment> macros, KeyOf const& key_of) {
  if (from_plan_) return false;
  implementation_units_.clear();
  module_of_file_.clear();
  interface_units_.clear();
  imports_.clear();
  macros_.clear();
  for (std::size_t i = 0; i < paths.size() && i < scans.size(); ++i) {
    project::ScanResult const& result = scans[i];
    std::string const key = key_of(paths[i]);
    if (i < macros.size()) macros_[key] = std::move(macros[i]);
    imports_[key] = project::required_names(result);
    if (!result.declaration || result.declaration->name.empty()) continue;
    module_of_file_[key] = result.declaration->name;
    if (result.declaration->exported)
      interface_units_.insert(key);
    else if (result.declaration->partition.empty())
      implementation_units_[result.declaration->name].push_back(paths[i]);
  }
  return true;
}

std::string const* PlannedUnits::module_of(std::string const& key) const {
  auto it = module_of_file_.find(key);
  return it == module_of_file_.end() ? nullptr : &it->second;
}

std::vector<std::string> const* PlannedUnits::imports_of(std::string const& key) const {
  auto it = imports_.find(key);
  return it == imports_.end() ? nullptr : &it->second;
}

project::MacroEnvironment const* PlannedUnits::macros_of(std::string const& key) const {
  auto it = macros_.find(key);
  return it == macros_.end() ? nullptr : &it->second;
}

void PlannedUnits::forget() {
  published_ = false;
  planned_at_.clear();
  unprovided_.clear();
  imports_.clear();
}

}  // namespace engine::clangd
