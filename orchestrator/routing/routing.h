// Which engines take part in one request, in which order, how long a request
// may wait for them, and how the answers of several engines become one reply;
// also the capabilities the server announces from its compiler engine's.
//
// Pure functions over engine pointers, request views and JSON values: they
// hold no state and run on the session thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace orchestrator {

using json = lsp::json;

// At most one of the two is non-empty; both are empty when no engine takes
// part.
struct Selection {
  // Asked one after another: primaries by priority, then fallbacks.
  std::vector<engine::Engine*> chain;
  // Asked together, their answers merged.
  std::vector<engine::Engine*> merged;
  // Some engine's methods() cover the method, whether or not one claims the
  // request now: a method no engine covers is one the server does not know.
  bool covered = false;
};

// The engines whose methods() cover the request's method (exactly, else by
// the first "*") and whose claims() accept it, stable-sorted by priority,
// higher first. Null pointers are skipped.
Selection select_engines(std::span<engine::Engine* const> engines, engine::RequestView const& request);

// How long a request of this method may wait for engines; none for methods
// without a budget. Method names compare exactly; the method table holds the
// budgets.
std::optional<std::chrono::milliseconds> answer_budget(std::string_view method);

// Joins the results of a fan-out. The native engine ("marnel") is kept
// apart; the others' arrays are concatenated in arrival order.
json merge_results(lsp::Method method, std::span<std::pair<std::string, json> const> answers);
json merge_results(std::string_view method, std::span<std::pair<std::string, json> const> answers);
json merge_document_symbols(json const& others, json const& native);
json merge_workspace_symbols(json const& others, json const& native);

// Leaves a list of locations with each URI and range once, in first-seen
// order, and any other value as it is; true when it dropped some.
bool drop_repeated_locations(json& locations);

// A second-list diagnostic hides a first-list one at the same range; with a
// label, the first list's sources become "<source> · <label>".
json merge_diagnostics(json const& first, json const& second, std::string_view label);

inline constexpr std::string_view SERVER_COMMANDS[] = {
    "marnel.review.run",     "marnel.review.clear", "marnel.reloadBuildDescription", "marnel.applyBuildProgram",
    "marnel.describeOnline", "marnel.installKit",   "marnel.restartEngine",          "marnel.exportBundle",
    "marnel.resetCache",     "marnel.sweepCache",
};

// The server's capabilities from the compiler engine's (any value).
json merge_capabilities(json const& engine_capabilities);

// Whether capabilities."experimental"."cxxModules"[feature] is true.
bool client_supports(json const& client_capabilities, std::string_view feature);

}  // namespace orchestrator
