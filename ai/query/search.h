// The reference search that the references and calls queries share, and the
// JSON of how far it reached. Private to the symbols module.
#pragma once

#include <string>
#include <string_view>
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
Result<std::pair<std::vector<Reference>, SearchScope>> references_of(View& view, Symbol const& symbol,
                                                                     bool include_declaration, Deadline deadline);
json to_json(SearchScope const& scope);
// Whether a unit's text can hold a definition of `name`: the name is one of
// its identifiers (a macro's body counts), or the text reaches code the
// lexer cannot follow (an included file, a pasted token), or the name is no
// plain identifier (an operator, a destructor).
bool may_define(std::string_view text, std::string_view name);
// An object member, or `fallback` when the value is no object or lacks it.
json const& member_or(json const& value, std::string_view key, json const& fallback);

inline json const EMPTY_OBJECT = json::object();
inline json const EMPTY_ARRAY = json::array();

}  // namespace ai::query::detail
