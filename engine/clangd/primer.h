// The module primer: which modules of the engine plan are to be prepared, and
// in which order.
//
// The clangd engine prepares a module by opening its importer unit in clangd;
// the Primer only decides. It holds the plan's modules with their direct
// imports, remembers which are wanted, being prepared or prepared, and hands
// out the modules whose imports are all prepared, those with the longest
// chain of importers above them first, never more at a time than its limit.
// It does no input or output and knows nothing of clangd; whether a module is
// already built elsewhere is asked of the predicate given to start_ready.
//
// A plain value owned by the engine and used on the session thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::clangd {

struct PrimeModule {
  std::string name;                  // a partition is "module:partition"
  std::vector<std::string> imports;  // direct imports, in the plan's order
  std::string prime_path;            // the importer unit; empty when the plan has none

  bool operator==(PrimeModule const&) const = default;
};

class Primer {
 public:
  enum class State : std::int32_t { not_wanted = 0, wanted = 1, preparing = 2, prepared = 3 };

  // Prepared modules the new table still has stay prepared; every wish is
  // forgotten.
  void set_modules(std::vector<PrimeModule> modules);
  // The same modules, imports and importer units, in any order.
  bool same_modules(std::span<PrimeModule const> modules) const;
  // Marks the modules and everything they import as wanted; how many went
  // from not wanted to wanted.
  std::uint64_t want(std::span<std::string const> names);
  // The next modules to prepare, each now being prepared. The pointers stay
  // valid until the next set_modules. Without `start`, only the modules
  // already done settle and none is handed out.
  std::vector<PrimeModule const*> start_ready(std::function<bool(PrimeModule const&)> const& already_done,
                                              bool start = true);
  void finish(std::string_view name);
  // Known modules not yet prepared count as prepared from now on.
  void abandon(std::span<std::string const> names);
  void reset();

  State state(std::string_view name) const;
  // A module is wanted or being prepared.
  bool busy() const;
  // (prepared, prepared + wanted + being prepared).
  std::pair<std::uint64_t, std::uint64_t> progress() const;
  std::uint64_t running() const { return running_count_; }
  void set_limit(std::uint64_t n) { limit_ = n == 0 ? 1 : n; }
  std::uint64_t limit() const { return limit_; }
  PrimeModule const* find(std::string_view name) const;
  std::map<std::string, PrimeModule, std::less<>> const& modules() const { return modules_; }
  // The wanted modules that wait for one another in a circle, so nothing
  // can ever hand them out; empty when none does.
  std::vector<std::string> stalled_cycle() const;

 private:
  std::uint64_t height_(std::string_view name) const;
  void fill_heights_() const;

  std::map<std::string, PrimeModule, std::less<>> modules_;
  std::map<std::string, State, std::less<>> states_;
  std::uint64_t limit_ = 4;
  std::uint64_t running_count_ = 0;
  // Wanted or being prepared, kept as states change: the engine asks on
  // every turn.
  std::uint64_t pending_count_ = 0;
  mutable std::map<std::string, std::uint64_t, std::less<>> heights_;
};

}  // namespace engine::clangd
