#include "ai/mcp/review_tools.h"

#include <format>

#include "ai/mcp/tools.h"
#include "ai/review/judgement.h"
#include "ai/review/report.h"
#include "ai/verify/changes.h"

namespace ai::mcp {

namespace {

constexpr std::pair<std::string_view, ArgumentType> CHANGE_ARGUMENTS[] = {
    {"base", ArgumentType::string},
    {"budget", ArgumentType::integer},
    {"format", ArgumentType::string},
};

std::optional<ai::query::Failure> check_change_arguments(Arguments const& arguments) {
  for (auto const& [name, type] : CHANGE_ARGUMENTS)
    if (auto wrong = arguments.check(name, type)) return wrong;
  return std::nullopt;
}

ai::review::ReviewRequest request_of(Arguments const& arguments, bool build) {
  ai::review::ReviewRequest request;
  std::string base = arguments.string("base");
  request.change.base = base.empty() ? "HEAD" : base;
  request.change.files = arguments.strings("files");
  request.budget = static_cast<std::uint64_t>(std::max<std::int64_t>(1, arguments.integer("budget", 32)));
  request.toolchains = arguments.strings("toolchains");
  request.build = build;
  return request;
}

}  // namespace

json impact_properties() {
  return json{
      {"base", property("string", "The git revision the change is against (default HEAD)")},
      {"files", string_list("Only these files, against base")},
      {"budget", bounded_integer(1, "Units searched and built at most (default 32)")},
  };
}

json review_properties() {
  json properties = impact_properties();
  properties["format"] = enumerated({"json", "sarif", "markdown"}, "Default json");
  properties["model"] = enumerated({"none", "agent", "gateway", "mcp-sampling"},
                                   "agent: also return the context and instructions for you to judge; gateway, "
                                   "mcp-sampling: if the server enables them");
  properties["explainContext"] = property("boolean", "With a model: list what would be sent to it, and send nothing");
  properties["toolchains"] = string_list(
      "zuvo projects: build with these toolchains (e.g. gcc@16.1.0, llvm@22.1.8) and report errors only some give");
  return properties;
}

ToolResult run_impact(ToolCall const& call) {
  if (auto wrong = check_change_arguments(call.arguments)) return failure(*wrong);
  auto request = request_of(call.arguments, false);
  auto result = ai::review::analyze_change(call.view, request, call.deadline);
  if (!result) return failure(result.error());
  return ToolResult{ai::review::impact_json(*result), false};
}

ToolResult run_review(ToolCall const& call) {
  if (auto wrong = check_change_arguments(call.arguments)) return failure(*wrong);
  auto request = request_of(call.arguments, true);
  std::string model = call.arguments.string("model");
  if (model.empty()) model = "none";
  auto source = ai::model::parse_source(model);
  if (!source)
    return failure(ai::query::Failure{"invalid-arguments", "model is none, agent, gateway or mcp-sampling", nullptr});
  using ai::model::SourceKind;
  ai::model::ModelSettings const& configured = call.context.settings;
  if (*source != SourceKind::none && *source != SourceKind::agent &&
      (*source != configured.source || !configured.enabled)) {
    return failure(ai::query::Failure{
        "unavailable",
        std::format("the {} model source is enabled only by whoever starts the server (marnel mcp --model-source "
                    "{}), not by a tool call",
                    model, model),
        nullptr});
  }

  auto result = ai::review::review_change(call.view, request, call.deadline);
  if (!result) return failure(result.error());
  json document = ai::review::review_json(*result);
  if (*source != SourceKind::none) {
    ai::review::JudgementOptions options;
    options.settings = configured;
    options.settings.source = *source;
    if (*source == SourceKind::agent) options.settings.enabled = true;
    options.cache_directory = call.context.model_cache_directory;
    options.explain_context = call.arguments.boolean("explainContext", false);
    ai::query::View& view = call.view;
    ai::query::Deadline deadline = call.deadline;
    options.check_fix = [&view, deadline](json const& fix) {
      auto verified = ai::verify::verify_fix(view, fix, deadline);
      return verified && verified->passed;
    };
    std::unique_ptr<ai::model::ModelClient> client;
    if (*source != SourceKind::agent && call.context.make_client) client = call.context.make_client(*source);
    ai::review::Judgement judgement = ai::review::judge(*result, options, client.get());
    ai::review::merge_judgement(*result, document, judgement);
  }
  std::string format = call.arguments.string("format");
  if (format == "sarif")
    return ToolResult{ai::review::to_sarif(result->findings, call.view.root(), request.change.base, document), false};
  if (format == "markdown")
    return ToolResult{json{{"markdown", ai::review::to_markdown(result->findings, request.change.base, document)}},
                      false};
  return ToolResult{std::move(document), false};
}

}  // namespace ai::mcp
