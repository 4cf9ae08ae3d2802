#include "orchestrator/tokens.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace orchestrator::tokens {

namespace {

// The protocol's standard names, then those C++ needs beyond them.
constexpr std::array<std::string_view, 28> BASE_TYPES = {
    "namespace", "type",     "class",   "enum",     "interface", "struct",   "typeParameter",
    "parameter", "variable", "property", "enumMember", "event",  "function", "method",
    "macro",     "keyword",  "modifier", "comment",  "string",    "number",   "regexp",
    "operator",  "decorator", "unknown", "concept",  "bracket",   "label",    "module",
};
constexpr std::array<std::string_view, 22> BASE_MODIFIERS = {
    "declaration",   "definition",    "readonly",      "static",       "deprecated",
    "abstract",      "async",         "modification",  "documentation", "defaultLibrary",
    "deduced",       "virtual",       "dependentName", "usedAsMutableReference",
    "usedAsMutablePointer", "constructorOrDestructor", "userDefined", "functionScope",
    "classScope",    "fileScope",     "globalScope",   "partition",
};

template <std::size_t N>
std::vector<std::string> names(std::array<std::string_view, N> const& base, json const* extra) {
  std::vector<std::string> out(base.begin(), base.end());
  if (extra != nullptr && extra->is_array()) {
    for (json const& name : *extra) {
      if (name.is_string() && !std::ranges::contains(out, name.get<std::string>())) out.push_back(name);
    }
  }
  return out;
}

struct Token {
  std::int64_t line, start, length, type, modifiers;
};

void decode(json const& result, std::vector<Token>& out) {
  json const* data = lsp::find(result, "data");
  if (data == nullptr || !data->is_array()) return;
  std::int64_t line = 0, start = 0;
  for (std::size_t i = 0; i + 5 <= data->size(); i += 5) {
    auto at = [&](std::size_t k) { return (*data)[i + k].is_number_integer() ? (*data)[i + k].get<std::int64_t>() : 0; };
    std::int64_t delta_line = at(0);
    line += delta_line;
    start = delta_line == 0 ? start + at(1) : at(1);
    out.push_back({line, start, at(2), at(3), at(4)});
  }
}

}  // namespace

Legend build_legend(json const& engine_capabilities) {
  json const* legend = lsp::find_path(engine_capabilities, {"semanticTokensProvider", "legend"});
  json const* types = legend == nullptr ? nullptr : lsp::find(*legend, "tokenTypes");
  json const* modifiers = legend == nullptr ? nullptr : lsp::find(*legend, "tokenModifiers");
  return Legend{names(BASE_TYPES, types), names(BASE_MODIFIERS, modifiers)};
}

json provider_capability(Legend const& legend, bool range) {
  return json{{"legend", {{"tokenTypes", legend.token_types}, {"tokenModifiers", legend.token_modifiers}}},
              {"full", {{"delta", true}}},
              {"range", range}};
}

json merge(json const& first, json const& second) {
  if (first.is_null() && second.is_null()) return nullptr;
  std::vector<Token> a, b;
  decode(first, a);
  decode(second, b);
  auto by_place = [](Token const& x, Token const& y) { return std::tie(x.line, x.start) < std::tie(y.line, y.start); };
  std::ranges::stable_sort(a, by_place);
  std::ranges::stable_sort(b, by_place);
  // Relative encoding needs one ordered list, not two lists back to back.
  std::vector<Token> all;
  all.reserve(a.size() + b.size());
  std::ranges::merge(a, b, std::back_inserter(all), by_place);
  json data = json::array();
  std::int64_t line = 0, start = 0;
  for (Token const& t : all) {
    std::int64_t delta_line = t.line - line;
    data.push_back(delta_line);
    data.push_back(delta_line == 0 ? t.start - start : t.start);
    data.push_back(t.length);
    data.push_back(t.type);
    data.push_back(t.modifiers);
    line = t.line;
    start = t.start;
  }
  return json{{"data", std::move(data)}};
}

}  // namespace orchestrator::tokens
