// Review runs: the server started again as a child with the review command,
// its findings shown as diagnostics with a one-line summary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"

namespace orchestrator {

struct SessionOptions;

// Most bytes a review child may write; past it the run fails.
inline constexpr std::uint64_t REVIEW_OUTPUT_LIMIT = 64ull << 20;

// A revision name the editor may pass as the review's base: not empty, no
// leading "-" (it would read as an option), no white space or control
// characters.
bool is_revision_name(std::string_view text);

// The child's arguments after the server's own command: "review", "--format",
// "lsp", "--root" and the root, then the options that differ from the
// defaults. The base must already be checked.
std::vector<std::string> review_arguments(std::string_view root, std::string_view base, SessionOptions const& options);

// The summary line of a finished review's output object.
std::string review_summary(lsp::json const& result);

}  // namespace orchestrator
