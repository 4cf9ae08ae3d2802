#include "cli/verify.h"

#include <format>
#include <string>
#include <vector>

#include "ai/verify/changes.h"
#include "ai/verify/toolchains.h"
#include "base/text.h"
#include "cli/answer_lines.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/query_run.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using ai::query::json;
using cmdline::App;
using cmdline::detail::ParsedArgs;

void print_diagnostics(json const& list) {
  if (!list.is_array()) return;
  for (json const& diagnostic : list)
    line(std::format("{}: {}: {}", location_text(member(diagnostic, "location", EMPTY_OBJECT)),
                     text_at(diagnostic, "severity"), text_at(diagnostic, "message")));
}

// A number read the usual way (leading blanks and a sign, up to the first
// non-digit); no value when none can be read or it is out of range.
std::optional<std::int32_t> number_of(std::string_view text) { return base::read_leading_integer<std::int32_t>(text); }

}  // namespace

int verdict_status(json const& answer) {
  std::string verdict = text_at(answer, "verdict");
  if (verdict == "pass") return EXIT_OK;
  if (verdict == "errors") return EXIT_NEGATIVE;
  return EXIT_UNABLE;
}

void print_text_verification(json const& answer) {
  line(text_at(answer, "verdict"));
  print_diagnostics(member(answer, "inSnippet", EMPTY_ARRAY));
  print_diagnostics(member(answer, "introduced", EMPTY_ARRAY));
  json const& checked = member(answer, "checked", EMPTY_ARRAY);
  if (!checked.is_array()) return;
  for (json const& entry : checked) print_diagnostics(member(entry, "diagnostics", EMPTY_ARRAY));
}

void print_text_comparison(json const& answer) {
  json const& divergences = member(answer, "divergences", EMPTY_ARRAY);
  if (divergences.is_array()) {
    for (json const& divergence : divergences) {
      json const& diagnostic = member(divergence, "diagnostic", EMPTY_OBJECT);
      line(std::format("{}: {} only: {}", location_text(member(diagnostic, "location", EMPTY_OBJECT)),
                       text_at(divergence, "toolchain"), text_at(diagnostic, "message")));
    }
  }
  line(text_at(answer, "verdict"));
}

std::string comparison_verdict(json const& comparison) {
  json const& builds = member(comparison, "builds", EMPTY_ARRAY);
  auto all = [&builds](std::string_view flag) {
    if (!builds.is_array()) return true;
    for (json const& build : builds) {
      json const* value = lsp::find(build, flag);
      if (value == nullptr || !value->is_boolean() || !value->get<bool>()) return false;
    }
    return true;
  };
  if (all("built")) return "pass";
  if (all("ran")) return "errors";
  return "incomplete";
}

App verify_command(bool& handled, int& code) {
  App app("verify");
  app.description(
      "Check an edit: changed files and the units that import them, or a snippet placed in a file without writing it");
  app.arg("file").multiple(true).help("Files that changed");
  app.option("changed").help("The working tree's changes, from git");
  app.option("base").takes_value(true).help("The changes since this git revision");
  app.option("budget").takes_value(true).check(cmdline::whole_number()).help("Files checked at most (default 32)");
  app.option("snippet").takes_value(true).help("FILE:LINE where the code of --code or --code-file goes");
  app.option("code").takes_value(true).help("The snippet's code");
  app.option("code-file").takes_value(true).help("A file holding the snippet's code");
  app.option("replace-lines")
      .takes_value(true)
      .check(cmdline::whole_number())
      .help("Lines of the file the snippet replaces (default 0)");
  app.option("toolchains")
      .takes_value(true)
      .help("Build the project with these zuvo toolchains, comma-separated, and compare their errors");
  add_session_options(app);
  app.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    if (auto snippet = args.value("snippet")) {
      auto position = parse_position(*snippet);
      std::string text = args.value("code").value_or("");
      if (auto code_file = args.value("code-file")) text = os::fs::read(absolute(*code_file)).value_or("");
      if (!position) {
        (void)os::stdio::write_error("verify: --snippet takes FILE:LINE\n");
        code = EXIT_UNABLE;
        return;
      }
      ai::verify::SnippetOptions options;
      options.file = absolute(position->file);
      options.line = position->line;
      options.replace_lines = number_of(args.value("replace-lines").value_or("0")).value_or(0);
      options.code = std::move(text);
      code = run_in_session(
          QueryCommand{args, options.file,
                       [&options](ai::query::View& view, ai::query::Deadline deadline) -> ai::query::Result<json> {
                         auto result = ai::verify::verify_snippet(view, options, deadline);
                         if (!result) return std::unexpected(std::move(result.error()));
                         return ai::verify::to_json(*result);
                       },
                       print_text_verification, verdict_status});
      return;
    }
    if (auto toolchains = args.value("toolchains")) {
      std::vector<std::string> names = base::split_items(*toolchains, ',');
      code = run_in_session(
          QueryCommand{args, std::string(),
                       [&names](ai::query::View& view, ai::query::Deadline deadline) -> ai::query::Result<json> {
                         auto result = ai::verify::compare_toolchains(view, names, deadline);
                         if (!result) return std::unexpected(std::move(result.error()));
                         json answer = ai::verify::to_json(*result);
                         answer["verdict"] = comparison_verdict(answer);
                         return answer;
                       },
                       print_text_comparison, verdict_status});
      return;
    }
    ai::verify::ChangeOptions options;
    for (std::string const& file : args.positionals) options.files.push_back(absolute(file));
    options.changed = args.is_flag_set("changed");
    options.base = args.value("base").value_or("");
    if (auto budget = args.value("budget")) {
      if (auto n = number_of(*budget)) options.budget = *n >= 2 ? static_cast<std::uint64_t>(*n) : 1;
    }
    std::string hint = options.files.empty() ? std::string() : options.files.front();
    code = run_in_session(
        QueryCommand{args, hint,
                     [&options](ai::query::View& view, ai::query::Deadline deadline) -> ai::query::Result<json> {
                       auto result = ai::verify::verify_changes(view, options, deadline);
                       if (!result) return std::unexpected(std::move(result.error()));
                       return ai::verify::to_json(*result);
                     },
                     print_text_verification, verdict_status});
  });
  return app;
}

}  // namespace cli
