#include "ai/review/judgement.h"

#include <format>

#include "ai/model/outgoing.h"
#include "base/path.h"
#include "spec/query.h"

namespace ai::review {

namespace {

using query::json;

json usage_json(ai::model::Usage const& usage) {
  return json{{"inputTokens", usage.input_tokens}, {"outputTokens", usage.output_tokens}};
}

spec::Evidence diff_line(std::string id, std::string const& path, std::int32_t line, std::string text,
                         char const* detail) {
  spec::Evidence item;
  item.id = std::move(id);
  item.kind = "diff";
  item.location.file = path;
  item.location.line = line;
  item.location.column = 1;
  item.location.text = std::move(text);
  item.detail = detail;
  return item;
}

}  // namespace

ai::model::ChangeContext change_context(ReviewResult const& result) {
  ai::model::ChangeContext context;
  json document = impact_json(result);
  json const* diffs = lsp::find(document, "diffs");
  context.semantic_diff = diffs != nullptr ? *diffs : json::array();
  json const* impact = lsp::find(document, "impact");
  context.impact = impact != nullptr ? *impact : json::object();

  std::int32_t n = 1;
  for (spec::Finding const& finding : result.findings) {
    spec::Finding copy = finding;
    for (spec::Evidence& item : copy.evidence) {
      item.id = std::format("E{}", n++);
      context.evidence.push_back(item);
    }
    context.findings.push_back(std::move(copy));
  }
  auto style = base::host_path_style();
  for (FileChange const& file : result.changes.files) {
    if (!file.head_text) continue;
    std::string path = base::relative_path(file.path, result.changes.root, style).value_or(file.path);
    std::ranges::replace(path, '\\', '/');
    for (Hunk const& hunk : file.hunks) {
      for (std::int32_t k = hunk.headStart; k < hunk.headStart + hunk.headCount; ++k) {
        context.evidence.push_back(
            diff_line(std::format("E{}", n++), path, k, spec::line_of(*file.head_text, k - 1), "+"));
      }
      for (std::int32_t k = hunk.baseStart; k < hunk.baseStart + hunk.baseCount; ++k) {
        std::string text = file.base_text ? spec::line_of(*file.base_text, k - 1) : std::string();
        context.evidence.push_back(
            diff_line(std::format("E{}", n++), path, hunk.headStart < 1 ? 1 : hunk.headStart, std::move(text), "-"));
      }
    }
  }
  return context;
}

Judgement judge(ReviewResult const& result, JudgementOptions const& options, ai::model::ModelClient* client) {
  Judgement judgement;
  ai::model::ModelSettings const& settings = options.settings;
  judgement.source = std::string(ai::model::to_string(settings.source));
  ai::model::ChangeContext context = change_context(result);
  if (options.explain_context) {
    judgement.explanation = ai::model::explain_context(context, settings);
    return judgement;
  }
  switch (settings.source) {
    case ai::model::SourceKind::none: return judgement;
    case ai::model::SourceKind::agent: {
      judgement.enabled = true;
      json messages = json::array();
      ai::model::Outgoing outgoing = ai::model::redact_for_model(ai::model::render_review_prompt(context, settings));
      judgement.masked_values = outgoing.masked;
      for (ai::model::Message const& message : outgoing.messages)
        messages.push_back(json{{"role", message.role}, {"content", message.content}});
      judgement.agent_context = json{{"template", ai::model::REVIEW_TEMPLATE},
                                     {"messages", std::move(messages)},
                                     {"outputSchema", ai::model::review_output_schema()}};
      return judgement;
    }
    default: break;
  }
  if (client == nullptr) {
    judgement.error = std::format("the {} model source is not available here", judgement.source);
    return judgement;
  }
  ai::model::Cache cache(options.cache_directory);
  auto check = options.check_fix;
  ai::model::ReviewResult answer = ai::model::model_findings(*client, context, settings, cache, check);
  judgement.enabled = answer.enabled;
  judgement.budget_exceeded = answer.budget_exceeded;
  judgement.cache_hit = answer.cache_hit;
  judgement.masked_values = answer.masked_values;
  judgement.error = answer.error;
  judgement.schema_errors = std::move(answer.schema_errors);
  judgement.dropped_reasons = std::move(answer.dropped_reasons);
  judgement.model = std::move(answer.model);
  judgement.usage = answer.usage;
  std::size_t number = result.findings.size() + 1;
  for (spec::Finding& finding : answer.findings) {
    finding.id = std::format("F{}", number++);
    if (finding.fingerprint.empty()) finding.fingerprint = spec::fingerprint_of(finding);
    judgement.findings.push_back(std::move(finding));
  }
  return judgement;
}

json to_json(Judgement const& judgement) {
  json findings = json::array();
  for (spec::Finding const& finding : judgement.findings) findings.push_back(spec::to_json(finding));
  json out{{"source", judgement.source},
           {"enabled", judgement.enabled},
           {"budgetExceeded", judgement.budget_exceeded},
           {"cacheHit", judgement.cache_hit},
           {"schemaErrors", judgement.schema_errors},
           {"droppedReasons", judgement.dropped_reasons},
           {"findings", std::move(findings)},
           {"maskedValues", judgement.masked_values},
           {"usage", usage_json(judgement.usage)}};
  if (out["schemaErrors"].is_null()) out["schemaErrors"] = json::array();
  if (out["droppedReasons"].is_null()) out["droppedReasons"] = json::array();
  if (!judgement.model.empty()) out["model"] = judgement.model;
  if (judgement.error) out["error"] = *judgement.error;
  if (judgement.explanation) out["explanation"] = ai::model::to_json(*judgement.explanation);
  if (!judgement.agent_context.is_null()) out["agentContext"] = judgement.agent_context;
  return out;
}

void merge_judgement(ReviewResult& result, json& document, Judgement const& judgement) {
  json& findings = document["findings"];
  if (!findings.is_array()) findings = json::array();
  json& counts = document["counts"];
  if (!counts.is_object()) counts = json::object();
  for (spec::Finding const& finding : judgement.findings) {
    findings.push_back(spec::to_json(finding));
    std::string name(spec::to_string(finding.severity));
    json& count = counts[name];
    count = (count.is_number_integer() ? count.get<std::int64_t>() : 0) + 1;
    result.findings.push_back(finding);
  }
  document["model"] = to_json(judgement);
}

}  // namespace ai::review
