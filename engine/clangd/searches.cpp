#include "engine/clangd/searches.h"

#include <algorithm>

namespace engine::clangd {

template <typename Leaves>
std::vector<DefinitionSearch> DefinitionSearches::take_(Leaves const& leaves) {
  std::vector<DefinitionSearch> taken, kept;
  for (DefinitionSearch& search : searches_) (leaves(search) ? taken : kept).push_back(std::move(search));
  searches_ = std::move(kept);
  return taken;
}

std::vector<DefinitionSearch> DefinitionSearches::built(std::string_view key) {
  return take_([&](DefinitionSearch& search) {
    if (auto it = search.waiting_on.find(key); it != search.waiting_on.end()) search.waiting_on.erase(it);
    return search.waiting_on.empty();
  });
}

std::vector<DefinitionSearch> DefinitionSearches::due(Time now) {
  return take_([&](DefinitionSearch const& search) { return search.wait_until <= now; });
}

std::vector<DefinitionSearch> DefinitionSearches::take_all() {
  std::vector<DefinitionSearch> all = std::move(searches_);
  searches_.clear();
  return all;
}

bool DefinitionSearches::waits_on(std::string_view key) const {
  return std::ranges::any_of(searches_, [&](DefinitionSearch const& s) { return s.waiting_on.contains(key); });
}

std::optional<DefinitionSearches::Time> DefinitionSearches::next_due() const {
  std::optional<Time> next;
  for (DefinitionSearch const& search : searches_)
    if (!next || search.wait_until < *next) next = search.wait_until;
  return next;
}

}  // namespace engine::clangd
