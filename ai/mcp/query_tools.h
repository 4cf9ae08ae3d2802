// The tools that only read code: symbols, references and calls, outlines,
// modules, build contexts and diagnostics, each one code query through the
// call's view. Their rows in the catalogue name these functions.
#pragma once

#include "ai/mcp/tool.h"

namespace ai::mcp {

json symbol_properties();
ToolResult run_symbol(const ToolCall& call);
json references_properties();
ToolResult run_references(const ToolCall& call);
json outline_properties();
ToolResult run_outline(const ToolCall& call);
json module_properties();
ToolResult run_module(const ToolCall& call);
json build_context_properties();
ToolResult run_build_context(const ToolCall& call);
json diagnostics_properties();
ToolResult run_diagnostics(const ToolCall& call);

}  // namespace ai::mcp
