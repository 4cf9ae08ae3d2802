#include "orchestrator/model/replanstate.h"

#include <algorithm>
#include <iterator>
#include <ranges>

#include "normalize/plan_patch.h"

namespace orchestrator {

namespace {

// What the planner reads of a scan: the module it provides, its role, the
// module it belongs to and what it imports.
std::string planning_view(project::ScanResult const& scan) {
  std::string text = project::provided_name(scan);
  text += '|';
  text += spec::to_string(project::role_of(scan));
  text += '|';
  if (scan.declaration) text += scan.declaration->name;
  for (std::string const& name : project::required_names(scan)) {
    text += '|';
    text += name;
  }
  return text;
}

std::optional<std::string> view_of(project::ScanResult const* scan) {
  if (scan == nullptr) return std::nullopt;
  return planning_view(*scan);
}

// No scan reads as no module declaration and no imports.
bool plain_view(std::optional<std::string> const& view) {
  static std::string const plain = planning_view(project::ScanResult{});
  return !view || *view == plain;
}

bool contains(std::vector<std::string> const& sorted, std::string const& path) {
  return std::ranges::binary_search(sorted, path);
}

}  // namespace

ReplanState::Basis ReplanState::basis_of(normalize::PlanInput const& input) {
  Basis basis;
  basis.database = input.database;
  basis.toolchains = input.toolchains;
  basis.context = input.context;
  if (input.kit != nullptr) basis.kit = *input.kit;
  basis.engine_directory = input.engine_directory;
  basis.project_folders = input.project_folders;
  basis.macos_sdk = input.macos_sdk;
  basis.model_source = input.model_source;
  basis.prime_directory = input.prime_directory;
  basis.hints_directory = input.hints_directory;
  basis.stubs_directory = input.stubs_directory;
  basis.failed_modules = input.failed_modules;
  basis.stand_ins = input.stand_ins;
  basis.stand_ins_everywhere = input.stand_ins_everywhere;
  basis.no_aligned_allocation = input.no_aligned_allocation;
  basis.kit_fallback = input.kit_fallback;
  basis.recent_edits = !input.saved_files.empty();
  return basis;
}

void ReplanState::scan_changing(std::string const& path, project::ScanResult const* before) {
  // The first change since the last plan holds what that plan saw.
  changes_.try_emplace(path, Change{view_of(before), false});
}

void ReplanState::saved(std::string const& path) {
  auto [change, fresh] = changes_.try_emplace(path);
  if (fresh) change->second.before = std::nullopt;
  change->second.saved = true;
}

std::optional<ReplanState::Step> ReplanState::step(Basis const& basis, std::span<std::string_view const> open_sources,
                                                   ScanOf const& scan_of, Planned const& planned,
                                                   std::size_t slice) const {
  if (!basis_ || *basis_ != basis || basis.recent_edits) return std::nullopt;
  Step step;
  // Both lists are sorted: one walk finds what came and what went.
  for (std::size_t i = 0, j = 0; i < open_sources.size() || j < open_sources_.size();) {
    if (j == open_sources_.size() || (i < open_sources.size() && open_sources[i] < open_sources_[j])) {
      step.added.emplace_back(open_sources[i++]);
    } else if (i == open_sources.size() || open_sources_[j] < open_sources[i]) {
      step.removed.push_back(open_sources_[j++]);
    } else {
      ++i;
      ++j;
    }
  }

  for (auto const& [path, change] : changes_) {
    project::ScanResult const* now = scan_of(path);
    std::optional<std::string> const after = view_of(now);
    bool const moved = change.before != after;
    if (!moved && !change.saved) continue;
    // A plain file coming, going or changing says nothing of other files'
    // modules; any other change may.
    if (moved && !(plain_view(change.before) && plain_view(after))) step.structures_changed = true;
    if (contains(step.added, path)) {
      // A unit of the database opened: its own scan is the planner's.
      if (planned(path)) return std::nullopt;
    } else if (contains(step.removed, path)) {
      // The planner says whether its entry can go alone.
    } else if (std::ranges::binary_search(open_sources, std::string_view(path))) {
      // A kept open source stays as it was only while it stays plain.
      if (moved || (now != nullptr && !normalize::plain_scan(*now))) return std::nullopt;
    } else if (planned(path)) {
      return std::nullopt;
    }
  }

  if (step.added.size() > slice) {
    step.added.resize(slice);
    step.more = true;
  }
  return step;
}

std::vector<std::string> ReplanState::changed_files() const {
  std::vector<std::string> files;
  files.reserve(changes_.size());
  for (auto const& [path, change] : changes_) files.push_back(path);
  return files;
}

void ReplanState::planned(Basis basis, std::vector<std::string> open_sources) {
  basis_ = std::move(basis);
  open_sources_ = std::move(open_sources);
  changes_.clear();
}

void ReplanState::stepped(Step const& step) {
  std::erase_if(open_sources_, [&](std::string const& path) { return contains(step.removed, path); });
  std::size_t const kept = open_sources_.size();
  open_sources_.insert(open_sources_.end(), step.added.begin(), step.added.end());
  std::inplace_merge(open_sources_.begin(), open_sources_.begin() + static_cast<std::ptrdiff_t>(kept),
                     open_sources_.end());
  changes_.clear();
}

void keep_first_sources(std::set<std::string, std::less<>>& kept, std::size_t before, std::span<std::string const> now,
                        std::span<std::string const> added, std::span<std::string const> removed, std::size_t bound) {
  // When some of `before` were not kept, an added source belongs among the
  // kept ones only when it sorts before the last of them; the next of `now`
  // then fill what was removed.
  std::optional<std::string> last;
  if (before > kept.size() && !kept.empty()) last = *kept.rbegin();
  for (std::string const& path : removed) kept.erase(path);
  for (std::string const& path : added) {
    if (!last || path < *last) kept.insert(path);
  }
  while (kept.size() > bound) kept.erase(std::prev(kept.end()));
  if (kept.size() >= bound || kept.size() >= now.size()) return;
  auto next = kept.empty() ? now.begin() : std::ranges::upper_bound(now, *kept.rbegin());
  for (; next != now.end() && kept.size() < bound; ++next) kept.insert(kept.end(), *next);
}

void ReplanState::forget() {
  basis_.reset();
  open_sources_.clear();
  changes_.clear();
}

}  // namespace orchestrator
