/*
 * Works out which modules and files a failed module takes down with it, and when such a verdict no
 * longer holds. Callers add the roots and the unresolved modules; spread derives modules_ from the
 * roots and returns the files, and route compares those with files_ and stores them. The forget
 * methods and drop_inferred erase verdicts only, so modules_ and files_ keep their old content
 * until spread and route run again. Plan tables, file stamps and touch times come in as arguments.
 */
#include "engine/clangd/doomedmodules.h"

#include <algorithm>
#include <deque>
#include <format>
#include <utility>

#include "base/path.h"

namespace engine::clangd {

// Turns the import lists round into importer lists, then walks them breadth first. With b
// importing a and c importing b, asking for a gives a, b and c. A module nobody imports, or one
// the lists do not know, gives just itself.
std::set<std::string> doomed_modules(std::map<std::string, std::vector<std::string>> const& imports,
                                     std::string_view module) {
  std::map<std::string, std::vector<std::string>, std::less<>> importers;
  for (auto const& [name, imported] : imports)
    for (auto const& m : imported) importers[m].push_back(name);
  std::set<std::string> doomed = {std::string(module)};
  std::deque<std::string> queue = {std::string(module)};
  while (!queue.empty()) {
    std::string const name = std::move(queue.front());
    queue.pop_front();
    auto it = importers.find(name);
    if (it == importers.end()) continue;
    for (auto const& importer : it->second)
      if (doomed.insert(importer).second) queue.push_back(importer);
  }
  return doomed;
}

// Two missing stamps count as equal: a file that was absent and still is has not changed.
bool stamps_differ(std::optional<os::fs::stamp> const& a, std::optional<os::fs::stamp> const& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && (a->size != b->size || a->modified != b->modified);
}

std::vector<std::string> DoomedModules::forget_changed_unresolved(PlanTables const& tables,
                                                                  IsGenerated const& generated, StampOf const& stamp_of,
                                                                  bool folds) {
  std::vector<std::string> retry;
  for (auto const& [module, record] : unresolved_) {
    auto source = tables.module_sources.find(module);
    std::string provider = source == tables.module_sources.end() ? std::string() : source->second;
    bool again = false;
    // The question is put to the provider the tables name now, but the stamp compared is that of
    // the provider on record. Neither a new path nor a new command brings a retry here.
    if (!provider.empty() && generated(provider)) {
      again = !record.provider.empty() && stamps_differ(record.stamp, stamp_of(record.provider));
    } else if (!base::same_path(provider, record.provider, folds)) {
      again = true;
    } else if (!provider.empty()) {
      auto command = tables.module_commands.find(module);
      again = stamps_differ(record.stamp, stamp_of(provider)) ||
              (command == tables.module_commands.end() ? std::string() : command->second) != record.command;
    }
    if (again) retry.push_back(module);
  }
  // Erased after the loop, since erasing an entry while the range loop stands on it would
  // invalidate its iterator.
  for (std::string const& module : retry) unresolved_.erase(module);
  return retry;
}

DoomedFile const* DoomedModules::file(std::string const& key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

// Replaces modules_ but leaves files_ alone, so that route can still compare the old files with
// the returned ones.
std::map<std::string, DoomedFile> DoomedModules::spread(PlanTables const& tables, bool folds) {
  std::set<std::string> doomed;
  std::map<std::string, std::string> root_of;
  for (auto const& [root, record] : roots_)
    for (std::string const& m : doomed_modules(tables.module_imports, root)) {
      doomed.insert(m);
      // The first root in name order keeps the module: when c imports both roots a and b, c is put
      // down to a. A root that imports an earlier root is put down to that one as well.
      root_of.try_emplace(m, root);
    }
  modules_ = doomed;
  std::map<std::string, DoomedFile> next;
  // The first reason given to a file stays. Units are assigned before imports, so a file's own
  // doomed module wins over one it imports. Both callers check that the module is doomed, and each
  // doomed module has an entry in root_of, so the lookups cannot throw.
  auto assign = [&](std::string const& file, std::string const& via) {
    std::string const& root = root_of.at(via);
    next.try_emplace(file, DoomedFile{root, via, roots_.at(root).reason});
  };
  for (auto const& [file, module] : tables.unit_modules) {
    if (!doomed.contains(module)) continue;
    if (roots_.contains(module)) {
      auto source = tables.module_sources.find(module);
      // Spares only the file that provides the root; other units of the same module are still
      // assigned. The import loop below can still route this file if it imports another doomed
      // module.
      if (source != tables.module_sources.end() && base::path_key(source->second, folds) == file) continue;
    }
    assign(file, module);
  }
  for (auto const& [file, imports] : tables.unit_imports)
    for (std::string const& import : imports)
      if (doomed.contains(import)) {
        assign(file, import);
        break;
      }
  return next;
}

// The comparison has to come before files_ is replaced. A file already routed is listed again when
// its module or reason changed, so its message can be renewed. An empty `next` hands back every
// file.
DoomedModules::Routed DoomedModules::route(std::map<std::string, DoomedFile> next) {
  Routed routed;
  for (auto const& [file, doomed] : next) {
    auto old = files_.find(file);
    if (old == files_.end() || old->second.via_module != doomed.via_module || old->second.reason != doomed.reason)
      routed.newly.push_back(file);
  }
  for (auto const& [file, doomed] : files_)
    if (!next.contains(file)) routed.handed_back.push_back(file);
  files_ = std::move(next);
  return routed;
}

// Takes the latest touch over the inputs of all roots, so one busy file delays them all. With a
// touch at 10 s, a call at 12 s sets the retry to 13 s and returns false, and a call at 13 s
// returns true. With no roots or no known touch it is quiet at once.
bool DoomedModules::quiet(GuardTime now, TouchedAt const& touched) {
  retry_at_.reset();
  std::optional<GuardTime> latest;
  for (auto const& [module, root] : roots_)
    for (auto const& [file, stamp] : root.inputs)
      if (std::optional<GuardTime> at = touched(file)) latest = latest ? std::max(*latest, *at) : *at;
  if (latest && now < *latest + QUIET) {
    retry_at_ = *latest + QUIET;
    return false;
  }
  return true;
}

std::vector<std::string> DoomedModules::forget_changed_roots(PlanTables const& tables, StampOf const& stamp_of,
                                                             bool folds) {
  std::vector<std::string> changed;
  for (auto const& [module, root] : roots_) {
    std::vector<std::string> const sources = tables.closure_sources(module);
    // The size alone would miss a swap: from a and b to a and c the count stays 2, and only the
    // lookup of c shows the change.
    bool differs = sources.size() != root.inputs.size() ||
                   std::ranges::any_of(sources, [&](std::string const& f) { return !root.inputs.contains(f); });
    for (auto const& [file, stamp] : root.inputs)
      if (!differs && stamps_differ(stamp, stamp_of(file))) differs = true;
    auto source = tables.module_sources.find(module);
    std::string const provider = source == tables.module_sources.end() ? std::string() : source->second;
    if (!differs && !base::same_path(provider, root.provider, folds)) differs = true;
    if (!differs && !provider.empty()) {
      auto command = tables.module_commands.find(module);
      if ((command == tables.module_commands.end() ? std::string() : command->second) != root.command) differs = true;
    }
    if (differs) changed.push_back(module);
  }
  for (std::string const& module : changed) roots_.erase(module);
  return changed;
}

// Goes by model_origin alone; a root with only inferred_command set stays.
std::size_t DoomedModules::drop_inferred() {
  std::size_t verdicts = std::erase_if(unresolved_, [](auto const& e) { return e.second.model_origin == "inferred"; });
  verdicts += std::erase_if(roots_, [](auto const& e) { return e.second.model_origin == "inferred"; });
  return verdicts;
}

void DoomedModules::clear() {
  unresolved_.clear();
  roots_.clear();
  modules_.clear();
  files_.clear();
  retry_at_.reset();
}

// One such root is enough for "project"; with no roots the answer is "code".
std::string DoomedModules::category() const {
  return std::ranges::any_of(roots_, [](auto const& e) { return e.second.outside_the_code(); }) ? "project" : "code";
}

std::string DoomedModules::issue_message() const {
  // The roots can already be erased while modules_ still has its old content, and the line below
  // needs a first root to read.
  if (modules_.empty() || roots_.empty()) return {};
  // The root named is the first in name order. The count includes the roots themselves, so one
  // root with two importers reads as 3 modules.
  auto const& [root, record] = *roots_.begin();
  return std::format("{} module{} cannot be prepared because {} failed: {}", modules_.size(),
                     modules_.size() == 1 ? "" : "s", root, record.reason);
}

std::string DoomedModules::module_message(std::string const& name, PlanTables const& tables) const {
  for (auto const& [root, record] : roots_) {
    if (root == name) return std::format("module {} did not compile: {}", name, record.reason);
    // Follows the imports in `tables`, not modules_. Roots are tried in name order, so a root that
    // imports an earlier root is explained by the earlier one, the same choice spread makes.
    if (doomed_modules(tables.module_imports, root).contains(name))
      return std::format("module {} cannot be built because {} did not compile: {}", name, root, record.reason);
  }
  return std::format("module {} did not compile", name);
}

}  // namespace engine::clangd
