// The reference search that the references and calls queries share, and the
// JSON of how far it reached. Private to the symbols module.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ai/query/symbols.h"

namespace ai::query::detail {

struct Reference {
  std::string path;  // absolute
  json range;        // as the engine sent it
  spec::Location location;
  std::string module;
};

// Sorted by module, file, line and column, without repeats.
Result<std::pair<std::vector<Reference>, SearchScope>> references_of(View& view, const Symbol& symbol,
                                                                      bool include_declaration, Deadline deadline);
json to_json(const SearchScope& scope);
// An object member, or `fallback` when the value is no object or lacks it.
const json& member_or(const json& value, std::string_view key, const json& fallback);

inline const json EMPTY_OBJECT = json::object();
inline const json EMPTY_ARRAY = json::array();

}  // namespace ai::query::detail
