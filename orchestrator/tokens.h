// The semantic-token legend the server announces and the joining of two
// engines' token answers.
//
// The legend starts from the server's own token types and modifiers and
// takes in those the compiler engine names; an answer is LSP's relative
// "data" form.
#pragma once

#include <string>
#include <vector>

#include "lsp/jsonrpc.h"

namespace orchestrator::tokens {

using json = lsp::json;

struct Legend {
  std::vector<std::string> token_types;
  std::vector<std::string> token_modifiers;
};

// The base types and modifiers, then the engine's
// "semanticTokensProvider"."legend" names not yet among them.
Legend build_legend(json const& engine_capabilities);

json provider_capability(Legend const& legend, bool range);

// Null when both are null; else one result with the tokens of both, ordered
// by line and start and encoded again.
json merge(json const& first, json const& second);

}  // namespace orchestrator::tokens
