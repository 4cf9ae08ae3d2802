// The MCP server on the process's standard input and output, with a
// headless kernel of its own: what `marnel mcp` runs when it serves alone.
//
// Two threads. The reader (owned, joined before the kernel goes) only reads
// standard input, cuts it into lines, parses them and posts them to the
// kernel's external queue; it holds back while too many lines wait there,
// so a client that writes faster than the tools answer is slowed instead of
// filling memory. The calling thread owns the kernel and the session,
// takes one message at a time, runs the calls as the kernel's jobs and is
// the only writer of standard output. When the input ends, every line read
// before it is still answered, the calls still running included; then
// run_server returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ai/mcp/lines.h"
#include "ai/model/settings.h"
#include "orchestrator/kernel/kernel.h"

namespace ai::mcp {

using json = lsp::json;

struct ServerOptions {
  orchestrator::KernelOptions kernel;
  std::int64_t tool_timeout_seconds = 120;
  ai::model::ModelSettings model;
};

// Lines read and not yet handled, at most; and their bytes.
inline constexpr std::size_t MOST_QUEUED_LINES = 256;
inline constexpr std::size_t MOST_QUEUED_BYTES = std::size_t{256} << 20;

// The member that marks a line which did not parse (or was too long) in
// the queue, holding its first bytes; beside it, for a line longer than
// the limit, the limit.
inline constexpr std::string_view PARSE_ERROR_MARKER = "marnel-parse-error";
inline constexpr std::string_view TOO_LONG_MARKER = "marnel-too-long";

// What a reader posts for a line: its JSON, or the marker of a line that is
// not JSON or is longer than the limit.
json read_line(Line const& line);
// Whether a posted message is such a marker, and the error owed for it
// (id null: no id can be read from the line).
bool is_unreadable(json const& message);
json unreadable_answer(json const& marker);

int run_server(ServerOptions const& options);

}  // namespace ai::mcp
