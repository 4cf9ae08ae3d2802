// The modules the engine gave up on for now, and the files that follow
// them. A root is a module that did not compile; the doomed modules are the
// roots and every module that imports one; the doomed files are the units
// of doomed modules and the files that import one, routed to marnel's own
// engine while clangd could not build them (a root's own providing file
// stays with clangd, which reports why it failed). Beside them, the modules
// clangd found no unit for, which the next plan leaves out. Each verdict
// keeps what it was judged on (providers, commands, file stamps) and is
// forgotten once that changes; a root is judged again only once its inputs
// have been quiet for QUIET. The engine tells clangd, the editor and the
// host; this part only keeps the verdicts. Session thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/guard.h"
#include "engine/clangd/plantables.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

// The module and every module that imports it, directly or through others.
std::set<std::string> doomed_modules(std::map<std::string, std::vector<std::string>> const& imports,
                                     std::string_view module);

struct UnresolvedModule {
  std::string reason;
  std::string provider;
  std::optional<os::fs::stamp> stamp;
  std::string command;
  std::string model_origin;
};

struct DoomRoot {
  std::string reason;
  std::string provider;
  std::string command;
  std::string model_origin;
  std::map<std::string, std::optional<os::fs::stamp>> inputs;
  // The provider was read with a command inferred from the sources, not
  // the one the project builds it with.
  bool inferred_command = false;
  // It failed under flags the project may not use, not on its text alone.
  bool outside_the_code() const { return inferred_command || model_origin == "inferred"; }
};

struct DoomedFile {
  std::string root_module;
  std::string via_module;
  std::string reason;
  bool operator==(DoomedFile const&) const = default;
};

// Two stamps of one file differ: it appeared, went, or changed size or time.
bool stamps_differ(std::optional<os::fs::stamp> const& a, std::optional<os::fs::stamp> const& b);

class DoomedModules {
 public:
  // A root is judged again once its inputs have not been touched for this long.
  static constexpr std::chrono::seconds QUIET{3};
  using StampOf = std::function<std::optional<os::fs::stamp>(std::string const&)>;
  using TouchedAt = std::function<std::optional<GuardTime>(std::string const&)>;
  using IsGenerated = std::function<bool(std::string const&)>;

  // -- Modules clangd found no unit for.
  std::map<std::string, UnresolvedModule> const& unresolved() const { return unresolved_; }
  bool is_unresolved(std::string const& module) const { return unresolved_.contains(module); }
  void add_unresolved(std::string const& module, UnresolvedModule record) {
    unresolved_.emplace(module, std::move(record));
  }
  // The unresolved modules whose provider, its stamp or its command changed
  // under `tables`, forgotten; a generated provider counts only its stamp.
  std::vector<std::string> forget_changed_unresolved(PlanTables const& tables, IsGenerated const& generated,
                                                     StampOf const& stamp_of, bool folds);

  // -- Modules that did not compile, and what follows them.
  std::map<std::string, DoomRoot> const& roots() const { return roots_; }
  // The status category of the doom: "code" while every root failed on the
  // project's own commands, "project" once one failed under inferred ones.
  std::string category() const;
  bool is_root(std::string const& module) const { return roots_.contains(module); }
  void add_root(std::string const& module, DoomRoot root) { roots_.emplace(module, std::move(root)); }
  std::set<std::string> const& modules() const { return modules_; }
  bool doomed(std::string const& module) const { return modules_.contains(module); }
  std::map<std::string, DoomedFile> const& files() const { return files_; }
  DoomedFile const* file(std::string const& key) const;

  // Spreads the roots over the modules importing them under `tables`: the
  // doomed modules become those, and the files they would route away are
  // returned by path key (compared with case folded when `folds`).
  std::map<std::string, DoomedFile> spread(PlanTables const& tables, bool folds);
  struct Routed {
    std::vector<std::string> newly;        // routed away now, or for another module or reason
    std::vector<std::string> handed_back;  // routed away before, not any more
  };
  // `next` become the doomed files.
  Routed route(std::map<std::string, DoomedFile> next);

  // When the roots are to be judged again; none while nothing waits.
  std::optional<GuardTime> retry_at() const { return retry_at_; }
  // The roots' inputs have not been touched (`touched`, by file) for QUIET
  // at `now`; when they have, the next judgement waits for the quiet.
  bool quiet(GuardTime now, TouchedAt const& touched);
  // The roots whose import closure under `tables`, the stamps of its
  // sources, the provider or its command changed, forgotten.
  std::vector<std::string> forget_changed_roots(PlanTables const& tables, StampOf const& stamp_of, bool folds);

  // Drops the verdicts taken under the provisional model; how many.
  std::size_t drop_inferred();
  void clear();

  // The issue's text: how many modules cannot be prepared and which failed
  // first; empty when none.
  std::string issue_message() const;
  // Why module `name` is missing: its own failure or that of one it imports.
  std::string module_message(std::string const& name, PlanTables const& tables) const;

 private:
  std::map<std::string, UnresolvedModule> unresolved_;
  std::map<std::string, DoomRoot> roots_;
  std::set<std::string> modules_;
  std::map<std::string, DoomedFile> files_;
  std::optional<GuardTime> retry_at_;
};

}  // namespace engine::clangd
