#include "ai/model/review.h"

#include <format>
#include <map>

#include "ai/model/outgoing.h"
#include "ai/model/schema.h"
#include "base/path.h"
#include "base/sha256.h"
#include "zuvolibs/os/fs.h"

namespace ai::model {

namespace {

using lsp::json;

void frame(base::Sha256& hasher, std::string_view piece) {
  hasher.update(std::format("{}:", piece.size()));
  hasher.update(piece);
}

std::string cache_file(std::string_view directory, std::string_view key) {
  return base::join_path(directory, std::format("{}.json", key), base::host_path_style());
}

std::int32_t int_member(json const& object, std::string_view key, std::int32_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  auto value = it->get<std::int64_t>();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

std::string text_member(json const& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json const& member_or(json const& object, std::string_view key, json const& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() ? *it : fallback;
}

json const EMPTY_ARRAY = json::array();
json const EMPTY_OBJECT = json::object();
json const NULL_VALUE = nullptr;

Usage usage_of(json const& value) {
  if (!value.is_object()) return {};
  return Usage{int_member(value, "inputTokens", 0), int_member(value, "outputTokens", 0)};
}

}  // namespace

std::optional<json> Cache::get(std::string const& key) const {
  if (directory_.empty()) return std::nullopt;
  auto text = os::fs::read(os::fs::from_utf8(cache_file(directory_, key)));
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

void Cache::put(std::string const& key, json const& value) const {
  if (directory_.empty()) return;
  (void)os::fs::make_private_directories(os::fs::from_utf8(directory_));
  (void)os::fs::write_atomic(os::fs::from_utf8(cache_file(directory_, key)), lsp::dump(value));
}

std::string review_cache_key(std::string_view template_name, SourceKind source, std::string_view model,
                             std::vector<Message> const& messages) {
  base::Sha256 hasher;
  frame(hasher, template_name);
  frame(hasher, to_string(source));
  frame(hasher, model);
  for (Message const& message : messages) {
    frame(hasher, message.role);
    frame(hasher, message.content);
  }
  return hasher.finish();
}

ReviewResult model_findings(ModelClient& client, ChangeContext const& context, ModelSettings const& settings,
                            Cache const& cache, FixPredicate const& accept_fix) {
  ReviewResult result;
  if (!settings.enabled) return result;
  result.enabled = true;
  Outgoing outgoing = redact_for_model(render_review_prompt(context, settings));
  std::vector<Message> messages = std::move(outgoing.messages);
  result.masked_values = outgoing.masked;

  std::uint64_t bytes = 0;
  for (Message const& message : messages) bytes += message.role.size() + message.content.size();
  result.estimated_tokens = (bytes + 3) / 4;
  if (result.estimated_tokens > settings.budget) {
    result.budget_exceeded = true;
    return result;
  }

  std::string key = review_cache_key(REVIEW_TEMPLATE, settings.source, settings.name, messages);
  json output;
  bool fresh = false;
  if (auto cached = cache.get(key)) {
    result.cache_hit = true;
    output = member_or(*cached, "output", NULL_VALUE);
    json const* name = lsp::find(*cached, "modelName");
    result.model = name != nullptr && name->is_string() ? name->get<std::string>() : settings.name;
    result.usage = usage_of(member_or(*cached, "usage", NULL_VALUE));
  } else {
    CompletionRequest request{settings.name, messages, review_output_schema(), REVIEW_MAX_TOKENS};
    auto answer = client.complete(request);
    if (!answer) {
      result.error = answer.error().message;
      return result;
    }
    output = std::move(answer->output);
    result.model = std::move(answer->model);
    result.usage = answer->usage;
    fresh = true;
  }

  for (SchemaError const& error : validate(review_output_schema(), output))
    result.schema_errors.push_back(error.path.empty() ? error.message
                                                      : std::format("{}: {}", error.path, error.message));
  if (!result.schema_errors.empty()) return result;
  // Only an answer that passed is kept: a bad one is asked again next time.
  if (fresh) {
    cache.put(key, json{{"output", output},
                        {"modelName", result.model},
                        {"usage",
                         {{"inputTokens", result.usage.input_tokens}, {"outputTokens", result.usage.output_tokens}}}});
  }

  std::map<std::string, spec::Evidence const*, std::less<>> by_id;
  for (spec::Evidence const& item : context.evidence) by_id[item.id] = &item;

  std::int32_t counter = 1;
  for (json const& item : member_or(output, "findings", EMPTY_ARRAY)) {
    std::vector<spec::Evidence> cited;
    bool rejected = false;
    json const& evidence = member_or(item, "evidence", EMPTY_ARRAY);
    if (evidence.is_array()) {
      for (json const& id : evidence) {
        auto found = id.is_string() ? by_id.find(id.get_ref<std::string const&>()) : by_id.end();
        if (found == by_id.end()) {
          rejected = true;
          break;
        }
        cited.push_back(*found->second);
      }
    }
    if (rejected || cited.empty()) {
      result.dropped_reasons.emplace_back(DROPPED_REASON);
      continue;
    }
    spec::Finding finding;
    finding.id = std::format("F{}", counter);
    finding.rule = text_member(item, "rule");
    finding.message = text_member(item, "message");
    finding.severity = spec::parse_severity(text_member(item, "severity")).value_or(spec::Severity::warning);
    json const& location = member_or(item, "location", EMPTY_OBJECT);
    finding.location.file = text_member(location, "file");
    finding.location.line = int_member(location, "line", 0);
    finding.location.column = int_member(location, "column", 1);
    for (spec::Evidence const& cite : cited) {
      if (cite.location.file == finding.location.file && cite.location.line == finding.location.line) {
        finding.location.text = cite.location.text;
        break;
      }
    }
    finding.evidence = std::move(cited);
    finding.origin = "model";
    finding.model =
        spec::ModelOrigin{std::string(to_string(settings.source)), result.model, std::string(REVIEW_TEMPLATE)};
    json const& confidence = member_or(item, "confidence", NULL_VALUE);
    finding.confidence = confidence.is_number() ? confidence.get<double>() : 0.0;
    json const& fix = member_or(item, "fix", NULL_VALUE);
    if (fix.is_object() && accept_fix && accept_fix(fix)) finding.fix = fix;
    finding.fingerprint = spec::fingerprint_of(finding);
    result.findings.push_back(std::move(finding));
    ++counter;
  }
  return result;
}

ContextExplanation explain_context(ChangeContext const& context, ModelSettings const& settings) {
  FilteredEvidence filtered = filter_evidence(context, settings.exclude);
  return ContextExplanation{settings.enabled, std::move(filtered.files), std::move(filtered.excluded_files)};
}

json to_json(ContextExplanation const& explanation) {
  json files = json::array();
  for (FileRange const& range : explanation.files)
    files.push_back(json{{"file", range.file}, {"line", range.line}, {"endLine", range.end_line}});
  return json{
      {"enabled", explanation.enabled}, {"files", std::move(files)}, {"excludedFiles", explanation.excluded_files}};
}

}  // namespace ai::model
