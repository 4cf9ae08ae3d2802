// Where a model's judgement becomes review findings: the "review-1" prompt
// rendered and redacted (outgoing.h), refused when it is over the token
// budget, answered from the
// answer cache when it can be, otherwise asked of the model once; the
// answer validated against the output schema, and each valid item that
// cites known evidence turned into a finding. Never fails as a whole: every
// problem is reported inside the result.
//
// The cache keeps only answers that passed validation, so a bad answer is
// asked again rather than served again; its key holds the template, the
// answer's source (gateway or mcp-sampling), the model name and the
// messages, so one route's answer is never taken for another's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/model/client.h"
#include "ai/model/prompt.h"

namespace ai::model {

struct ReviewResult {
  bool enabled = false;
  bool budget_exceeded = false;
  bool cache_hit = false;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t masked_values = 0;  // redacted from the prompt before it left
  std::vector<std::string> schema_errors;
  std::vector<std::string> dropped_reasons;
  std::optional<std::string> error;
  std::string model;
  Usage usage;
  std::vector<spec::Finding> findings;
};

// The answer cache over one directory; an empty directory keeps nothing.
// Files are <directory>/<key>.json, written atomically.
class Cache {
 public:
  explicit Cache(std::string directory) : directory_(std::move(directory)) {}
  std::optional<lsp::json> get(std::string const& key) const;
  void put(std::string const& key, lsp::json const& value) const;

 private:
  std::string directory_;
};

// 64 hexadecimal digits: the SHA-256 of the length-framed template, source,
// model name and each message's role and content.
std::string review_cache_key(std::string_view template_name, SourceKind source, std::string_view model,
                             std::vector<Message> const& messages);

// The answer tokens asked for.
inline constexpr std::int32_t REVIEW_MAX_TOKENS = 2048;
inline constexpr std::string_view DROPPED_REASON =
    "dropped a finding whose evidence is empty or cites an id not in this review's context";

using FixPredicate = std::function<bool(lsp::json const& fix)>;

ReviewResult model_findings(ModelClient& client, ChangeContext const& context, ModelSettings const& settings,
                            Cache const& cache, FixPredicate const& accept_fix);

struct ContextExplanation {
  bool enabled = false;
  std::vector<FileRange> files;
  std::vector<std::string> excluded_files;
};

// What would be sent; nothing is sent and the cache is not read.
ContextExplanation explain_context(ChangeContext const& context, ModelSettings const& settings);
lsp::json to_json(ContextExplanation const& explanation);

}  // namespace ai::model
