#include "cli/query_run.h"

#include <array>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "orchestrator/kernel/kernel.h"
#include "project/boundary.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using ai::query::json;

constexpr std::array<std::string_view, 5> FORMATS = {"json", "text", "sarif", "markdown", "lsp"};

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string workspace_root(QueryCommand const& command) {
  if (auto root = command.args.value("root")) return absolute(*root);
  if (!command.hint.empty()) {
    std::string directory = base::parent_path(absolute(command.hint), base::host_path_style());
    if (auto found = project::find_project_root(directory)) return *found;
  }
  return base::current_directory();
}

// The answer's body in its format, to --output or standard output; false
// when --output cannot be written.
bool write_answer(cmdline::detail::ParsedArgs const& args, std::string_view format, json const& answer) {
  std::string body = format == "markdown" ? lsp::string_at(answer, "markdown").value_or("") : json_text(answer);
  auto output = args.value("output");
  if (!output) {
    (void)os::stdio::write_output(body);
    return true;
  }
  auto written = os::fs::write(os::fs::from_utf8(absolute(*output)), body);
  if (!written) {
    (void)os::stdio::write_error(std::format("cannot write {}: {}\n", *output, written.error().message()));
    return false;
  }
  return true;
}

}  // namespace

int failure_exit(ai::query::Failure const& failure) {
  return failure.code == "not-found" || failure.code == "ambiguous" ? EXIT_NEGATIVE : EXIT_UNABLE;
}

std::string json_text(json const& value) { return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

namespace {

// Writes the answer, or the failure, in the asked format; the exit code.
int deliver(QueryCommand const& command, std::string const& format, ai::query::View& view,
            ai::query::Result<json>& result) {
  auto const& args = command.args;
  bool asked = !view.requires_authoritative() || args.is_flag_set("fresh");
  json provenance = view.take_provenance();
  json const* authoritative = lsp::find(provenance, "authoritative");
  bool all_authoritative = authoritative == nullptr || !authoritative->is_boolean() || authoritative->get<bool>();
  // An answer that is not the compiler's own says so even unasked: one the
  // compiler misread is never kept from before, and --fresh cannot mend it.
  if ((asked || !all_authoritative) && result && !provenance.is_null() && result->is_object()) {
    if (!all_authoritative && format == "text") {
      json const* entries = lsp::find(provenance, "notAuthoritative");
      std::size_t kept = 0;
      for (json const& entry : entries != nullptr && entries->is_array() ? *entries : json::array()) {
        if (lsp::string_at(entry, "source").value_or("") == "engine") {
          (void)os::stdio::write_error(std::format("note: {}\n", lsp::string_at(entry, "note").value_or("")));
        } else {
          ++kept;
        }
      }
      if (kept != 0) {
        (void)os::stdio::write_error(
            std::format("note: {} of {} answers were kept from before and are being "
                        "checked; --fresh waits for the compiler's own\n",
                        kept, lsp::int_at(provenance, "answers").value_or(0)));
      }
    }
    (*result)["provenance"] = std::move(provenance);
  }

  if (!result) {
    // A caller that reads the LSP answer (the workspace's review run) needs
    // the failure in its own output, as the error object, and one that reads
    // a command's own format (a SARIF log, a Markdown report) needs it in
    // that format, where --output sends it; a person still sees the line on
    // standard error.
    if (format == "json" || format == "lsp") {
      (void)os::stdio::write_output(json_text(json{{"error", ai::query::to_json(result.error())}}));
    } else if (auto shaped = command.failure_answer ? command.failure_answer(result.error(), format) : std::nullopt) {
      (void)write_answer(args, format, *shaped);
    }
    if (format != "json") {
      (void)os::stdio::write_error(std::format("{}: {}\n", result.error().code, result.error().message));
    }
    return failure_exit(result.error());
  }
  if (format == "text") {
    command.print_text(*result);
  } else if (!write_answer(args, format, *result)) {
    return EXIT_UNABLE;
  }
  return command.exit_code ? command.exit_code(*result) : EXIT_OK;
}

}  // namespace

int run_in_session(QueryCommand const& command) {
  auto const& args = command.args;
  if (!args.value("log-level")) base::log::set_level(base::log::Level::warning);
  apply_log_level(args);
  std::string format = args.value("format").value_or("json");
  if (std::ranges::find(FORMATS, format) == FORMATS.end()) {
    (void)os::stdio::write_error(
        std::format("unknown format {}; use json or text (review: also sarif, markdown or lsp)\n", format));
    return EXIT_UNABLE;
  }
  orchestrator::KernelOptions options;
  options.session = session_options(args);
  options.root = workspace_root(command);
  options.serves_one_command = true;
  auto kernel = orchestrator::Kernel::start(options);
  ai::query::View view(*kernel);
  view.require_authoritative(true);
  auto deadline = ai::query::Clock::now() + seconds_option(args, "timeout", std::chrono::seconds(180));
  auto result = command.query(view, deadline);
  // The answer is written before the engine ends: its end (it writes what
  // it learnt for the next run, about a tenth of a second) is no part of
  // what the user waits to read.
  int code = deliver(command, format, view, result);
  kernel->shut_down();
  return code;
}

std::optional<Position> parse_position(std::string_view text) {
  auto last = text.rfind(':');
  if (last == std::string_view::npos || last == 0 || !all_digits(text.substr(last + 1))) return std::nullopt;
  std::string_view tail = text.substr(last + 1);
  std::string_view before = text.substr(0, last);
  Position position;
  auto earlier = before.rfind(':');
  if (earlier != std::string_view::npos && earlier != 0 && all_digits(before.substr(earlier + 1))) {
    position.file = std::string(before.substr(0, earlier));
    auto line = base::parse_integer<std::int32_t>(before.substr(earlier + 1));
    auto column = base::parse_integer<std::int32_t>(tail);
    if (!line || !column) return std::nullopt;
    position.line = *line;
    position.column = *column;
    return position;
  }
  position.file = std::string(before);
  auto line = base::parse_integer<std::int32_t>(tail);
  if (!line) return std::nullopt;
  position.line = *line;
  position.column = 1;
  return position;
}

ai::query::SymbolTarget symbol_target(cmdline::detail::ParsedArgs const& args) {
  ai::query::SymbolTarget target;
  target.name = args.value("name").value_or("");
  target.id = args.value("id").value_or("");
  target.kind = args.value("kind").value_or("");
  target.module = args.value("module").value_or("");
  if (auto at = args.value("at")) {
    if (auto position = parse_position(*at)) {
      target.file = absolute(position->file);
      target.line = position->line;
      target.column = position->column;
    }
  }
  return target;
}

std::uint64_t max_results(cmdline::detail::ParsedArgs const& args, std::uint64_t fallback) {
  auto text = args.value("max");
  if (!text) return fallback;
  auto number = base::read_leading_integer<std::int32_t>(*text);
  if (!number) return fallback;
  return *number <= 1 ? 1 : static_cast<std::uint64_t>(*number);
}

std::string location_text(json const& location) {
  return std::format("{}:{}:{}", lsp::string_at(location, "file").value_or(""),
                     lsp::int_at(location, "line").value_or(0), lsp::int_at(location, "column").value_or(0));
}

}  // namespace cli
