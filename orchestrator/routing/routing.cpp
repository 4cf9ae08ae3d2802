/*
 * Turns the engines' method tables into a plan for asking them, and several engines' JSON answers
 * into one reply. select_engines yields either a chain or a merged list. For a fan-out,
 * merge_results sets the "marnel" answer apart from the others and hands both sides to the merge
 * that fits the method. The location, diagnostics and capability helpers work on their own, each
 * on the values passed in.
 */
#include "orchestrator/routing/routing.h"

#include <algorithm>
#include <format>
#include <set>

#include "orchestrator/documents/tokens.h"

namespace orchestrator {

namespace {

// An engine that covers and claims the request, with the role and priority of the capability entry
// that matched it, so that ordering needs no second lookup.
struct Candidate {
  engine::Engine* engine;
  engine::Role role;
  std::int32_t priority;
};

// An exact entry wins wherever it stands; otherwise the first "*".
engine::MethodCapability const* capability_for(std::span<engine::MethodCapability const> methods,
                                               engine::RequestView const& request) {
  engine::MethodCapability const* any = nullptr;
  for (auto const& capability : methods) {
    if (capability.names(*request.traits, request.method)) return &capability;
    // The wildcard is only remembered, since an exact entry may still follow: with "*" first and
    // the request's own method second, the second entry's role and priority count.
    if (any == nullptr && capability.every) any = &capability;
  }
  return any;
}

// Makes value[key] an object (or array) when it is anything else.
json& ensure(json& value, char const* key, json::value_t type) {
  // operator[] inserts null for an absent key, so a missing member and one of the wrong type are
  // both replaced below. The value itself must be an object or null.
  json& member = value[key];
  if (member.type() != type) member = json(type);
  return member;
}

}  // namespace

Selection select_engines(std::span<engine::Engine* const> engines, engine::RequestView const& request) {
  std::vector<Candidate> candidates;
  Selection selection;
  for (engine::Engine* engine : engines) {
    if (engine == nullptr) continue;
    auto const* capability = capability_for(engine->methods(), request);
    if (capability == nullptr) continue;
    // Has to come before the claims() check, or a method whose engines all decline at the moment
    // would look unknown.
    selection.covered = true;
    if (!engine->claims(request)) continue;
    candidates.push_back({engine, capability->role, capability->priority});
  }
  // Stability keeps the caller's order among equals: priorities 5, 10, 5 come out as the second
  // engine, the first, then the third.
  std::ranges::stable_sort(candidates, std::greater<>{}, &Candidate::priority);
  // One claimant with the merge role turns the whole request into a fan-out: primaries and
  // fallbacks join it too, and chain stays empty.
  if (std::ranges::any_of(candidates, [](Candidate const& c) { return c.role == engine::Role::merge; })) {
    for (auto const& c : candidates) selection.merged.push_back(c.engine);
    return selection;
  }
  // Role outranks priority here: a fallback of priority 100 is still asked after a primary of
  // priority 1.
  for (auto role : {engine::Role::primary, engine::Role::fallback}) {
    for (auto const& c : candidates) {
      if (c.role == role) selection.chain.push_back(c.engine);
    }
  }
  return selection;
}

std::optional<std::chrono::milliseconds> answer_budget(std::string_view method) {
  return lsp::traits_of(method).answer_budget;
}

json merge_results(lsp::Method method, std::span<std::pair<std::string, json> const> answers) {
  json combined;
  json native;
  // The first non-null answer from the others is taken whole, and later ones are added only while
  // both sides are arrays: [a], null, [b] gives [a, b], but [a] followed by an object stays [a].
  for (auto const& [engine, result] : answers) {
    if (engine == "marnel") {
      native = result;
    } else if (combined.is_null()) {
      combined = result;
    } else if (combined.is_array() && result.is_array()) {
      combined.insert(combined.end(), result.begin(), result.end());
    }
  }
  // Makes both symbol requests reply with [] rather than null when nobody had an answer. The token
  // merge gets the plain value, null included.
  auto native_or_empty = [&] { return native.is_null() ? json::array() : native; };
  switch (method) {
    case lsp::Method::workspace_symbol: return merge_workspace_symbols(combined, native_or_empty());
    case lsp::Method::document_symbol: return merge_document_symbols(combined, native_or_empty());
    case lsp::Method::semantic_tokens_full:
    case lsp::Method::semantic_tokens_range: return tokens::merge(combined, native);
    // The native answer counts here only when the others gave nothing but null; an empty array
    // from them is an answer and wins.
    default: return combined.is_null() ? native : combined;
  }
}

json merge_results(std::string_view method, std::span<std::pair<std::string, json> const> answers) {
  return merge_results(lsp::traits_of(method).id, answers);
}

bool drop_repeated_locations(json& locations) {
  if (!locations.is_array()) return false;
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<bool> repeated;
  repeated.reserve(locations.size());
  for (json const& location : locations) {
    json const* uri = location.is_object() ? lsp::find(location, "uri") : nullptr;
    json const* range = location.is_object() ? lsp::find(location, "range") : nullptr;
    // Only an entry with both a URI and a range can be a repeat; anything else in the list is
    // kept.
    repeated.push_back(uri != nullptr && range != nullptr && !seen.emplace(lsp::dump(*uri), lsp::dump(*range)).second);
  }
  if (std::ranges::find(repeated, true) == repeated.end()) return false;
  json kept = json::array();
  // Entries may be moved out because the old list is replaced right after; the flags were all
  // worked out before the first move.
  for (std::size_t i = 0; i < repeated.size(); ++i)
    if (!repeated[i]) kept.push_back(std::move(locations[i]));
  locations = std::move(kept);
  return true;
}

json merge_workspace_symbols(json const& others, json const& native) {
  json out = native.is_array() ? native : json::array();
  if (others.is_array()) out.insert(out.end(), others.begin(), others.end());
  return out;
}

json merge_document_symbols(json const& others, json const& native) {
  // Without native symbols the others' value passes through unchanged, except that null becomes
  // [].
  if (!native.is_array() || native.empty()) return others.is_null() ? json::array() : others;
  if (!others.is_array() || others.empty()) return native;
  // The flat SymbolInformation form cannot be mixed with the native engine's
  // hierarchical symbols.
  if (others.front().is_object() && others.front().contains("location")) return others;
  json out = native;
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

json merge_diagnostics(json const& first, json const& second, std::string_view label) {
  json out = json::array();
  // Holds the second list's ranges only, so two diagnostics of the first list at one range both
  // stay unless the second list has that range too. A missing range compares as null.
  std::vector<std::string> ranges;
  if (second.is_array()) {
    for (json const& diagnostic : second) {
      out.push_back(diagnostic);
      json const* range = lsp::find(diagnostic, "range");
      ranges.push_back(lsp::dump(range == nullptr ? json() : *range));
    }
  }
  if (first.is_array()) {
    for (json const& diagnostic : first) {
      json const* range = lsp::find(diagnostic, "range");
      if (std::ranges::contains(ranges, lsp::dump(range == nullptr ? json() : *range))) continue;
      json copy = diagnostic;
      if (!label.empty() && copy.is_object()) {
        std::string source = lsp::string_at(copy, "source").value_or("clangd");
        copy["source"] = std::format("{} \u00b7 {}", source, label);
      }
      out.push_back(std::move(copy));
    }
  }
  return out;
}

json merge_capabilities(json const& engine_capabilities) {
  json out = engine_capabilities.is_object() ? engine_capabilities : json::object();
  // Presence decides, not the value: whatever the engine announced under the key is kept, even
  // false.
  auto set_absent = [&](char const* key, json value) {
    if (!out.contains(key)) out[key] = std::move(value);
  };
  set_absent("definitionProvider", true);
  set_absent("hoverProvider", true);
  set_absent("documentSymbolProvider", true);
  set_absent("workspaceSymbolProvider", true);
  set_absent("completionProvider", json{{"triggerCharacters", json::array({".", ":"})}});
  // Unlike the defaults above, this replaces the engine's own entry; the legend is built from the
  // capabilities as they came in.
  out["semanticTokensProvider"] = tokens::provider_capability(tokens::build_legend(engine_capabilities), true);
  ensure(out, "experimental", json::value_t::object)["cxxModules"] = json{{"version", 1}, {"databaseSpec", ">=0.2 <1"}};
  ensure(out, "workspace", json::value_t::object)["workspaceFolders"] =
      json{{"supported", true}, {"changeNotifications", true}};
  json& commands =
      ensure(ensure(out, "executeCommandProvider", json::value_t::object), "commands", json::value_t::array);
  // The engine's own commands stay in front, and one it already lists is not added twice.
  for (std::string_view command : SERVER_COMMANDS) {
    if (std::ranges::find(commands, json(command)) == commands.end()) commands.push_back(command);
  }
  return out;
}

bool client_supports(json const& client_capabilities, std::string_view feature) {
  json const* value = lsp::find_path(client_capabilities, {"experimental", "cxxModules", feature});
  // The type is checked first because get<bool>() throws on anything else; a 1 or "true" therefore
  // counts as not supported.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace orchestrator
