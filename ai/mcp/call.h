// Runs one tool of the catalogue for a session: checks the known arguments'
// types, clears the view's provenance, decides whether the engines' answers
// must come from the compiler itself, and runs the tool's row. Keeps nothing
// between calls; runs in the call's job on the thread that owns the kernel,
// whose waits give that thread back to the other calls.
#pragma once

#include <string_view>

#include "ai/mcp/tool.h"

namespace ai::mcp {

ToolResult call_tool(ai::query::View& view, std::string_view name, json const& arguments, ai::query::Deadline deadline,
                     ToolContext const& context);

}  // namespace ai::mcp
