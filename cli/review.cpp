#include "cli/review.h"

#include <format>

#include "ai/model/gateway.h"
#include "ai/review/judgement.h"
#include "ai/review/report.h"
#include "ai/verify/changes.h"
#include "base/path.h"
#include "base/text.h"
#include "base/uri.h"
#include "cli/answer_lines.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/query.h"
#include "cli/query_run.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using ai::query::json;
using cmdline::App;
using cmdline::detail::ParsedArgs;

// `path` as the queries show it: "%" and bytes that are no UTF-8 written
// %XX, which the URI writes as the file's own bytes.
std::string uri_under(std::string_view root, std::string_view path) {
  auto style = base::host_path_style();
  std::string const file = base::percent_decode(path);
  std::string absolute_path = base::is_absolute_path(file, style) ? file : base::join_path(root, file, style);
  return base::path_to_uri(absolute_path, style);
}

// The model's judgement of the review, its findings appended to the result
// and the document; the client (a gateway for the gateway source, when a
// program is known) lives only for this call.
void add_judgement(ai::query::View& view, ai::query::Deadline deadline, ai::model::ModelSettings const& settings,
                   bool explain, ai::review::ReviewResult& result, json& document) {
  std::unique_ptr<ai::model::ModelClient> client;
  if (settings.source == ai::model::SourceKind::gateway) {
    ai::model::GatewayOptions options;
    options.program = settings.gateway.empty() ? toolrun::find_program("marnel-model").value_or("") : settings.gateway;
    if (!settings.name.empty()) options.arguments = {"--model", settings.name};
    options.working_directory = view.root();
    if (!options.program.empty()) client = std::make_unique<ai::model::GatewayClient>(std::move(options));
  }
  ai::review::JudgementOptions options;
  options.settings = settings;
  options.cache_directory =
      base::join_path(view.kernel().workspace().cache_directory(), "model", base::host_path_style());
  options.explain_context = explain;
  options.check_fix = [&view, deadline](json const& fix) {
    auto verified = ai::verify::verify_fix(view, fix, deadline);
    return verified && verified->passed;
  };
  ai::review::Judgement judgement = ai::review::judge(result, options, client.get());
  ai::review::merge_judgement(result, document, judgement);
}

}  // namespace

ai::review::ReviewRequest review_request_of(ParsedArgs const& args) {
  ai::review::ReviewRequest request;
  request.change.base = args.value("base").value_or("HEAD");
  for (std::string const& file : args.positionals) request.change.files.push_back(absolute(file));
  if (auto budget = args.value("budget")) {
    if (auto n = base::read_leading_integer<std::int32_t>(*budget))
      request.budget = *n >= 2 ? static_cast<std::uint64_t>(*n) : 1;
  }
  if (auto toolchains = args.value("toolchains")) request.toolchains = base::split_items(*toolchains, ',');
  return request;
}

void print_text_impact(json const& answer) {
  for (json const& diff : member(answer, "diffs", EMPTY_ARRAY)) {
    json const* changed = lsp::find(diff, "interfaceChanged");
    if (changed == nullptr || !changed->is_boolean() || !changed->get<bool>()) continue;
    line(std::format("{}: interface changed", text_at(diff, "file")));
    for (json const& change : member(diff, "exports", EMPTY_ARRAY)) {
      line(std::format("  {} {} {}", text_at(change, "change"), text_at(change, "kind"),
                       text_at(change, "qualifiedName")));
    }
  }
  json const& impact = member(answer, "impact", EMPTY_OBJECT);
  for (json const& name : member(impact, "names", EMPTY_ARRAY)) {
    json const& uses = member(name, "uses", EMPTY_ARRAY);
    line(std::format("{}: {} use(s)", text_at(name, "qualifiedName"), uses.is_array() ? uses.size() : 0));
    for (json const& use : uses) line(std::format("  {}  {}", location_text(use), base::trim(text_at(use, "text"))));
  }
  for (json const& test : member(impact, "tests", EMPTY_ARRAY)) {
    json const* changed = lsp::find(test, "changed");
    bool was_changed = changed != nullptr && changed->is_boolean() && changed->get<bool>();
    line(std::format("test set {}{}", text_at(test, "set"), was_changed ? " (changed)" : ""));
  }
}

void print_text_review(json const& answer) {
  for (json const& finding : member(answer, "findings", EMPTY_ARRAY)) {
    line(std::format("{}: {}: {} [{}]", location_text(member(finding, "location", EMPTY_OBJECT)),
                     text_at(finding, "severity"), text_at(finding, "message"), text_at(finding, "rule")));
    for (json const& item : member(finding, "evidence", EMPTY_ARRAY)) {
      line(std::format("  {} {} {}", text_at(item, "id"), text_at(item, "kind"),
                       location_text(member(item, "location", EMPTY_OBJECT))));
    }
  }
}

json review_answer(ai::review::ReviewResult const& result, json const& document, std::string_view format,
                   std::string_view root, std::string_view base) {
  if (format == "sarif") return ai::review::to_sarif(result.findings, root, base, document);
  if (format == "markdown") return json{{"markdown", ai::review::to_markdown(result.findings, base, document)}};
  if (format == "lsp") {
    auto uri_of = [root](std::string_view path) { return uri_under(root, path); };
    json diagnostics = json::object();
    for (spec::Finding const& finding : result.findings) {
      json& list = diagnostics[uri_of(finding.location.file)];
      if (list.is_null()) list = json::array();
      list.push_back(ai::review::to_lsp_diagnostic(finding, uri_of));
    }
    return json{{"base", std::string(base)},
                {"diagnostics", std::move(diagnostics)},
                {"counts", member(document, "counts", EMPTY_OBJECT)},
                {"complete", member(document, "complete", json(true))}};
  }
  return document;
}

App impact_command(bool& handled, int& code) {
  App app("impact");
  app.description("What a change does to module interfaces and what it can break");
  add_change_options(app);
  add_session_options(app);
  app.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    auto request = review_request_of(args);
    request.build = false;
    std::string hint = request.change.files.empty() ? std::string() : request.change.files.front();
    code = run_in_session(
        QueryCommand{args,
                     hint,
                     [&request](ai::query::View& view, ai::query::Deadline deadline) -> ai::query::Result<json> {
                       auto result = ai::review::analyze_change(view, request, deadline);
                       if (!result) return std::unexpected(std::move(result.error()));
                       return ai::review::impact_json(*result);
                     },
                     print_text_impact,
                     {}});
  });
  return app;
}

App review_command(bool& handled, int& code) {
  App app("review");
  app.description("Review a change: findings of the rules, with their evidence; SARIF for code scanning");
  add_change_options(app);
  add_session_options(app, "json (default) | text | sarif | markdown | lsp");
  app.option("output").takes_value(true).help("Write the report to this file instead of standard output");
  add_model_options(app, "model",
                    "A model's judgement on top of the rules: agent (the context and instructions, for you) or gateway "
                    "(default none)");
  app.option("explain-context").help("With --model, list what would be sent to the model, and send nothing");
  app.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    auto request = review_request_of(args);
    std::string format = args.value("format").value_or("json");
    auto settings = model_settings(args, "model");
    if (!settings || settings->source == ai::model::SourceKind::mcp_sampling ||
        settings->source == ai::model::SourceKind::client) {
      (void)os::stdio::write_error("review: --model is none, agent or gateway\n");
      code = EXIT_UNABLE;
      return;
    }
    std::optional<ai::review::ReviewResult> kept;
    std::string root;  // the session's, for a failure's SARIF log
    std::string hint = request.change.files.empty() ? std::string() : request.change.files.front();
    code = run_in_session(QueryCommand{
        args, hint,
        [&](ai::query::View& view, ai::query::Deadline deadline) -> ai::query::Result<json> {
          root = view.root();
          auto result = ai::review::review_change(view, request, deadline);
          if (!result) return std::unexpected(std::move(result.error()));
          json document = ai::review::review_json(*result);
          if (settings->source != ai::model::SourceKind::none)
            add_judgement(view, deadline, *settings, args.is_flag_set("explain-context"), *result, document);
          json answer = review_answer(*result, document, format, view.root(), request.change.base);
          kept = std::move(*result);
          return answer;
        },
        print_text_review, [](json const&) { return EXIT_OK; },
        [&request, &root](ai::query::Failure const& failure, std::string_view shape) -> std::optional<json> {
          if (shape == "sarif") {
            return ai::review::sarif_failure(failure.code, failure.message, root, request.change.base,
                                             failure_exit(failure));
          }
          if (shape == "markdown") {
            return json{{"markdown", ai::review::markdown_failure(failure.code, failure.message, request.change.base)}};
          }
          return std::nullopt;
        }});
    if (code == EXIT_OK && kept && std::ranges::any_of(kept->findings, [](spec::Finding const& f) {
          return f.severity == spec::Severity::error;
        })) {
      code = EXIT_NEGATIVE;
    }
  });
  return app;
}

}  // namespace cli
