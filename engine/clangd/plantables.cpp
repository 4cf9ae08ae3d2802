#include "engine/clangd/plantables.h"

#include <deque>
#include <format>

#include "base/path.h"
#include "base/sha256.h"

namespace engine::clangd {

void PlanTables::take(normalize::EnginePlan const& plan, std::map<std::string, std::string> sources,
                      std::map<std::string, std::string> commands, bool folds, GuardTime now) {
  auto key_of = [&](std::string_view path) { return base::path_key(path, folds); };
  for (auto const& [module, file] : sources) {
    auto old = module_sources.find(module);
    if (old == module_sources.end() || !base::same_path(old->second, file, folds)) module_unit_changes[module] = now;
  }
  std::erase_if(module_unit_changes, [&](auto const& e) { return !sources.contains(e.first); });
  module_sources = std::move(sources);
  std::set<std::string> named_by_issues;
  for (normalize::PlanIssue const& issue : plan.issues)
    if (!issue.module.empty()) named_by_issues.insert(issue.module);
  missing_imports.clear();
  for (normalize::EngineEntry const& entry : plan.entries)
    for (std::string const& import : entry.required_modules)
      if (!module_sources.contains(import) && !named_by_issues.contains(import)) missing_imports.insert(import);
  module_commands = std::move(commands);
  inferred_commands.clear();
  for (std::string const& file : plan.inferred_commands) inferred_commands.insert(key_of(file));
  units_by_module.clear();
  interface_modules.clear();
  for (normalize::EngineEntry const& entry : plan.entries) {
    if (entry.module.empty()) continue;
    if (!entry.provides.empty()) interface_modules.try_emplace(key_of(entry.file), entry.module);
    if (entry.provides != entry.module) units_by_module[entry.module].push_back({entry.file, !entry.provides.empty()});
  }
  module_imports.clear();
  for (normalize::PlannedModule const& m : plan.modules) module_imports.try_emplace(m.name, m.required_modules);
  unit_imports.clear();
  unit_modules.clear();
  for (normalize::EngineEntry const& entry : plan.entries) {
    std::string const key = key_of(entry.file);
    if (!entry.required_modules.empty()) unit_imports[key] = entry.required_modules;
    if (!entry.module.empty()) unit_modules[key] = entry.module;
  }
}

void PlanTables::clear() {
  module_sources.clear();
  module_commands.clear();
  module_imports.clear();
  unit_imports.clear();
  unit_modules.clear();
  interface_modules.clear();
  units_by_module.clear();
  module_unit_changes.clear();
  missing_imports.clear();
  inferred_commands.clear();
}

std::vector<std::string> PlanTables::closure_sources(std::string_view module) const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen{std::string(module)};
  std::deque<std::string> queue{std::string(module)};
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (auto source = module_sources.find(name); source != module_sources.end()) out.push_back(source->second);
    if (auto imports = module_imports.find(name); imports != module_imports.end())
      for (std::string const& import : imports->second)
        if (seen.insert(import).second) queue.push_back(import);
  }
  return out;
}

std::string PlanTables::closure_identity(std::string_view key) const {
  auto imports = unit_imports.find(std::string(key));
  if (imports == unit_imports.end()) return {};
  std::set<std::string> seen;
  std::vector<std::string> stack = imports->second;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(name).second) continue;
    if (auto next = module_imports.find(name); next != module_imports.end())
      stack.insert(stack.end(), next->second.begin(), next->second.end());
  }
  std::string text;
  for (std::string const& name : seen) {
    text += name + "=";
    if (auto unit = module_sources.find(name); unit != module_sources.end()) {
      os::fs::stamp const stamp = base::file_stamp(unit->second).value_or(os::fs::stamp{});
      text += std::format("{}@{}:{}", unit->second, stamp.size, stamp.modified);
    }
    text += ";";
  }
  return text.empty() ? std::string() : base::sha256_hex(text);
}

}  // namespace engine::clangd
