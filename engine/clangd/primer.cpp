/*
 * Drives the modules of a plan through four states, using one table of modules and one of states,
 * both keyed by name. Control runs in a loop: set_modules loads the table, want marks a module
 * with its imports, start_ready hands out what is unblocked, and finish reports a module done so
 * that the next start_ready can release its importers. abandon and stalled_cycle serve the case
 * where imports form a circle and that loop cannot go on. The running and pending counts mirror
 * the state table, so code that changes a state must adjust them too. Heights are a cache that is
 * refilled on demand after being cleared.
 */
#include "engine/clangd/primer.h"

#include <algorithm>
#include <set>

namespace engine::clangd {

// Where a name occurs twice the first entry wins, in both tables. A module that was being prepared
// falls back to not wanted, so a finish that arrives for it afterwards is ignored.
void Primer::set_modules(std::vector<PrimeModule> modules) {
  std::map<std::string, State, std::less<>> states;
  for (PrimeModule const& m : modules) {
    if (states.contains(m.name)) continue;
    auto old = states_.find(m.name);
    states.emplace(m.name,
                   old != states_.end() && old->second == State::prepared ? State::prepared : State::not_wanted);
  }
  modules_.clear();
  for (PrimeModule& m : modules) {
    std::string name = m.name;
    modules_.try_emplace(std::move(name), std::move(m));
  }
  states_ = std::move(states);
  // No wanted or preparing state was carried over, so both counts must restart at zero.
  running_count_ = 0;
  pending_count_ = 0;
  heights_.clear();
}

bool Primer::same_modules(std::span<PrimeModule const> modules) const {
  if (modules.size() != modules_.size()) return false;
  for (PrimeModule const& m : modules) {
    auto it = modules_.find(m.name);
    if (it == modules_.end() || it->second.imports != m.imports || it->second.prime_path != m.prime_path) return false;
  }
  return true;
}

// Names the plan lacks are skipped. If a imports b and c, and both import d, wanting a returns 4:
// d is pushed twice but counted once.
std::uint64_t Primer::want(std::span<std::string const> names) {
  std::vector<std::string> stack(names.begin(), names.end());
  std::uint64_t count = 0;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    auto module = modules_.find(name);
    if (module == modules_.end()) continue;
    State& state = states_.try_emplace(name, State::not_wanted).first->second;
    if (state != State::not_wanted) continue;
    // Marked before its imports are pushed, so that an import cycle meets a state other than not
    // wanted and the walk ends.
    state = State::wanted;
    heights_.clear();
    ++count;
    ++pending_count_;
    for (std::string const& import : module->second.imports) stack.push_back(import);
  }
  return count;
}

// Heights are the longest chain of importers above each module. The walk is
// iterative, and an importer already on the walk's path (an import cycle)
// adds nothing, so a cycle of any length ends it.
void Primer::fill_heights_() const {
  // The import edges reversed, among modules that are not in state not wanted. With a importing b
  // and b importing c, the heights come out as a 0, b 1, c 2.
  std::map<std::string, std::vector<std::string>, std::less<>> importers;
  for (auto const& [name, state] : states_) {
    if (state == State::not_wanted) continue;
    auto module = modules_.find(name);
    if (module == modules_.end()) continue;
    for (std::string const& import : module->second.imports) importers[import].push_back(name);
  }
  static std::vector<std::string> const NONE;
  auto importers_of = [&](std::string const& name) -> std::vector<std::string> const& {
    auto it = importers.find(name);
    return it == importers.end() ? NONE : it->second;
  };
  std::set<std::string, std::less<>> on_path;
  std::map<std::string, std::uint64_t, std::less<>> best;
  for (auto const& [start, state] : states_) {
    if (state == State::not_wanted || heights_.contains(start)) continue;
    std::vector<std::pair<std::string, std::size_t>> stack{{start, 0}};
    on_path.insert(start);
    best[start] = 0;
    while (!stack.empty()) {
      std::string const name = stack.back().first;
      std::size_t const index = stack.back().second;
      std::vector<std::string> const& list = importers_of(name);
      if (index < list.size()) {
        // Advanced before any descent, so that the walk resumes at the next importer when it
        // returns to this module.
        ++stack.back().second;
        std::string const& importer = list[index];
        if (auto known = heights_.find(importer); known != heights_.end()) {
          best[name] = std::max(best[name], known->second + 1);
        } else if (!on_path.contains(importer)) {
          on_path.insert(importer);
          best[importer] = 0;
          stack.emplace_back(importer, 0);
        }
        continue;
      }
      std::uint64_t const height = best[name];
      heights_.try_emplace(name, height);
      on_path.erase(name);
      stack.pop_back();
      if (!stack.empty()) {
        std::uint64_t& parent = best[stack.back().first];
        parent = std::max(parent, height + 1);
      }
    }
  }
}

std::uint64_t Primer::height_(std::string_view name) const {
  // Empty means not computed. Moving from wanted to preparing or prepared leaves heights valid,
  // since all three states count in them; leaving or entering not wanted does not.
  if (heights_.empty()) fill_heights_();
  auto it = heights_.find(name);
  return it == heights_.end() ? 0 : it->second;
}

std::vector<PrimeModule const*> Primer::start_ready(std::function<bool(PrimeModule const&)> const& already_done,
                                                    bool start) {
  std::vector<std::pair<std::uint64_t, PrimeModule const*>> candidates;
  // Repeats until a pass settles nothing, because a settled module can unblock an importer whose
  // name sorts earlier. If a imports b and both are already built, the first pass settles b and
  // the second a.
  for (;;) {
    candidates.clear();
    bool settled = false;
    for (auto& [name, state] : states_) {
      if (state != State::wanted) continue;
      auto module = modules_.find(name);
      if (module == modules_.end()) continue;
      PrimeModule const& m = module->second;
      bool blocked = std::ranges::any_of(m.imports, [&](std::string const& import) {
        auto it = states_.find(import);
        // An import without a state entry lies outside the plan and does not block.
        return it != states_.end() && it->second != State::prepared;
      });
      if (blocked) continue;
      if (m.prime_path.empty() || (already_done && already_done(m))) {
        state = State::prepared;
        --pending_count_;
        settled = true;
        continue;
      }
      candidates.emplace_back(height_(name), &m);
    }
    if (!settled) break;
  }
  if (!start) return {};
  // Modules of equal height stay in name order, the order of the state table.
  std::ranges::stable_sort(candidates, [](auto const& a, auto const& b) { return a.first > b.first; });
  std::vector<PrimeModule const*> out;
  for (auto const& [height, m] : candidates) {
    // Modules handed out by earlier calls count too: with a limit of 4 and 3 running, one more
    // goes out and the rest stay wanted.
    if (running_count_ >= limit_) break;
    states_[m->name] = State::preparing;
    ++running_count_;
    out.push_back(m);
  }
  return out;
}

void Primer::finish(std::string_view name) {
  auto it = states_.find(name);
  // A repeated or late finish must change nothing, or the unsigned counts would wrap below zero.
  if (it == states_.end() || it->second != State::preparing) return;
  it->second = State::prepared;
  --running_count_;
  --pending_count_;
}

// Also covers modules nobody wants yet: a later want then passes over them and does not walk their
// imports.
void Primer::abandon(std::span<std::string const> names) {
  for (std::string const& name : names) {
    if (!modules_.contains(name)) continue;
    State& state = states_.try_emplace(name, State::not_wanted).first->second;
    if (state == State::prepared) continue;
    if (state == State::preparing) --running_count_;
    if (state != State::not_wanted) --pending_count_;
    state = State::prepared;
  }
  heights_.clear();
}

// Unlike set_modules this forgets prepared modules as well, while the module table and the limit
// stay.
void Primer::reset() {
  for (auto& [name, state] : states_) state = State::not_wanted;
  running_count_ = 0;
  pending_count_ = 0;
  heights_.clear();
}

Primer::State Primer::state(std::string_view name) const {
  auto it = states_.find(name);
  return it == states_.end() ? State::not_wanted : it->second;
}

bool Primer::busy() const { return pending_count_ != 0; }

std::pair<std::uint64_t, std::uint64_t> Primer::progress() const {
  std::uint64_t prepared = 0, known = 0;
  for (auto const& [name, state] : states_) {
    if (state == State::prepared) ++prepared;
    if (state != State::not_wanted) ++known;
  }
  return {prepared, known};
}

PrimeModule const* Primer::find(std::string_view name) const {
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : &it->second;
}

std::vector<std::string> Primer::stalled_cycle() const {
  // While something is being prepared, a wanted module may simply be waiting for it, so no circle
  // is reported.
  if (running_count_ != 0) return {};
  // A wanted module waits only for wanted imports (want marks a module's
  // imports with it), so with nothing being prepared, following the first
  // import each one waits for must come round to a module seen before.
  auto waits_for = [&](std::string const& name) -> std::string const* {
    PrimeModule const* m = find(name);
    if (m == nullptr) return nullptr;
    for (std::string const& import : m->imports)
      if (state(import) == State::wanted) return &import;
    return nullptr;
  };
  for (auto const& [start, state] : states_) {
    if (state != State::wanted) continue;
    std::vector<std::string> path;
    std::map<std::string, std::size_t, std::less<>> index;
    std::string const* at = &start;
    while (at != nullptr) {
      // The path is cut at the first visit, which drops modules that merely lead into the circle.
      // If a imports b, and b and c import each other, the path a, b, c meets b again at index 1
      // and yields b, c.
      if (auto seen = index.find(*at); seen != index.end())
        return {path.begin() + static_cast<std::ptrdiff_t>(seen->second), path.end()};
      index.emplace(*at, path.size());
      path.push_back(*at);
      at = waits_for(path.back());
    }
  }
  return {};
}

}  // namespace engine::clangd
