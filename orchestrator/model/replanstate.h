// What a replan keeps of the last one, so that the next can tell whether
// only the open sources changed, and by how much.
//
// The workspace replans whenever a file the plan does not know is opened;
// opened by the thousand (a session restore, an agent), planning the whole
// project each time froze the server. With the last plan's input (but for
// its open sources) and the files whose module scan changed since, a replan
// that only adds or drops open sources becomes a step: which sources join and
// which leave, at most a slice of them at a time, so that no single turn of
// the session thread grows with the number of files opened at once. Whether
// the step can be taken into the plan is the planner's to say
// (normalize::OpenSourcePatcher); when it cannot, or anything else changed,
// the replan plans from scratch and this record starts again from it.
//
// Session thread only, like the rest of the workspace's state.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "normalize/plan.h"
#include "project/scan.h"
#include "spec/kit.h"

namespace orchestrator {

class ReplanState {
 public:
  // The planner input but for its open sources and its readers.
  struct Basis {
    void const* database = nullptr;
    void const* toolchains = nullptr;
    std::string context;
    std::optional<spec::Kit> kit;
    std::string engine_directory;
    std::vector<std::string> project_folders;
    std::string macos_sdk;
    std::string model_source;
    std::string prime_directory;
    std::string hints_directory;
    std::string stubs_directory;
    std::map<std::string, std::string> failed_modules;
    bool stand_ins = false;
    bool stand_ins_everywhere = false;
    bool no_aligned_allocation = false;
    bool kit_fallback = false;
    // Documents edited a moment ago: their saved imports go to the planner.
    bool recent_edits = false;

    friend bool operator==(Basis const&, Basis const&) = default;
  };
  static Basis basis_of(normalize::PlanInput const& input);

  struct Step {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    // Opened sources beyond the slice wait for the next step.
    bool more = false;
    // A file's module structure changed: what the module index says of
    // every document may have changed with it.
    bool structures_changed = false;
  };
  using ScanOf = std::function<project::ScanResult const*(std::string const& path)>;
  using Planned = std::function<bool(std::string const& path)>;

  // The module index's scan of `path` is about to change; `before` is the
  // scan it had (null: none).
  void scan_changing(std::string const& path, project::ScanResult const* before);
  // The saved text of `path` changed; the planner reads saved texts too.
  void saved(std::string const& path);

  // What the replan with `basis` and `open_sources` (sorted, without
  // duplicates) changes against the last plan; nothing when it must plan
  // from scratch. `scan_of` gives the index's scans now, `planned` whether
  // the last plan names a file (an entry, left out or shadowed).
  std::optional<Step> step(Basis const& basis, std::span<std::string_view const> open_sources, ScanOf const& scan_of,
                           Planned const& planned, std::size_t slice) const;

  // The files whose scan changed since the last plan or step.
  std::vector<std::string> changed_files() const;
  // After a plan from scratch.
  void planned(Basis basis, std::vector<std::string> open_sources);
  // After a step was taken into the plan.
  void stepped(Step const& step);
  // The next replan plans from scratch.
  void forget();

 private:
  struct Change {
    std::optional<std::string> before;  // the planner's view of the scan it had; none: no scan
    bool saved = false;
  };
  std::optional<Basis> basis_;
  std::vector<std::string> open_sources_;
  std::map<std::string, Change, std::less<>> changes_;
};

// The sources carried from plan to plan are the first `bound` of the plan's
// open sources (sorted). After a patch took `removed` out of the plan's
// `before` open sources and put `added` in, giving `now`, brings `kept` from
// the first of `before` to the first of `now` at the cost of the change.
void keep_first_sources(std::set<std::string, std::less<>>& kept, std::size_t before, std::span<std::string const> now,
                        std::span<std::string const> added, std::span<std::string const> removed, std::size_t bound);

}  // namespace orchestrator
