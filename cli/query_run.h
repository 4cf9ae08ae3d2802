// The runner of the commands that answer one code question over a headless
// workspace (`query` and its children, `diagnostics`, `verify`, `impact`,
// `review`), and the small readers and option sets they share.
//
// run_in_session checks the format, starts the kernel on the workspace root,
// gives the command's query function a query view and one deadline, shuts the
// kernel down, adds the provenance of the engines' answers, prints the answer
// (JSON, the command's text form, or a failure) and returns the exit code:
// 0, the command's own code for an answer, 1 for a "not-found" or
// "ambiguous" failure, 2 for any other failure or a usage error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/query/symbols.h"
#include "ai/query/view.h"
#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

using QueryFunction = std::function<ai::query::Result<ai::query::json>(ai::query::View&, ai::query::Deadline)>;
using TextPrinter = std::function<void(ai::query::json const&)>;
using ExitCodeFunction = std::function<int(ai::query::json const&)>;
// A failure in the command's own shape for a format ("sarif", "markdown"),
// printed and written as an answer would be; no value leaves the failure to
// the run's own printing.
using FailureAnswer = std::function<std::optional<ai::query::json>(ai::query::Failure const&, std::string_view format)>;

struct QueryCommand {
  cmdline::detail::ParsedArgs const& args;
  // The file the command is about; it only helps find the workspace root.
  std::string hint;
  QueryFunction query;
  TextPrinter print_text;
  // Empty: an answer exits with 0.
  ExitCodeFunction exit_code;
  // Empty: every failure is printed the run's way.
  FailureAnswer failure_answer = {};
};

int run_in_session(QueryCommand const& command);
// 1 for a "not-found" or "ambiguous" failure, 2 for any other.
int failure_exit(ai::query::Failure const& failure);

// --root, --timeout and --format, which run_in_session reads; `formats`
// is the help of --format.
void add_session_options(cmdline::App& app, std::string_view formats = "json (default) | text");
// What a change is (`impact`, `review`): the files, --base, --budget and
// --toolchains.
void add_change_options(cmdline::App& app);

struct Position {
  std::string file;
  std::int32_t line = 0;
  std::int32_t column = 0;
};

// FILE:LINE:COLUMN or FILE:LINE, read from the right so that a drive letter
// stays in the file.
std::optional<Position> parse_position(std::string_view text);
ai::query::SymbolTarget symbol_target(cmdline::detail::ParsedArgs const& args);
// --max, at least 1; the fallback when absent or unreadable.
std::uint64_t max_results(cmdline::detail::ParsedArgs const& args, std::uint64_t fallback);
// "file:line:column" of a location object.
std::string location_text(ai::query::json const& location);
// Two-space indentation, one line end; invalid UTF-8 replaced.
std::string json_text(ai::query::json const& value);

}  // namespace cli
