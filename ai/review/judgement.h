// A language model's judgement on top of a finished review: change_context
// turns the review into what a model is shown (the semantic diffs, the
// impact, the rule findings and a numbered list of evidence that includes
// every added and removed line), and judge, as its options say, does
// nothing, explains what would be sent, hands the prompt and the answer
// schema to the calling agent, or asks a model through a client and
// returns the model's findings. judge never fails: problems are recorded in
// the judgement, which the callers print whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/model/client.h"
#include "ai/model/review.h"
#include "ai/review/pipeline.h"

namespace ai::review {

struct JudgementOptions {
  ai::model::ModelSettings settings;
  std::string cache_directory;  // empty: no answer cache
  bool explain_context = false;
  // Whether a fix the model proposed may stay on its finding; empty: none
  // stays.
  std::function<bool(query::json const& fix)> check_fix;
};

struct Judgement {
  std::string source = "none";
  bool enabled = false;
  bool budget_exceeded = false;
  bool cache_hit = false;
  // Values redacted from what was handed to the model or the agent.
  std::uint64_t masked_values = 0;
  std::optional<std::string> error;
  std::vector<std::string> schema_errors;
  std::vector<std::string> dropped_reasons;
  std::string model;
  ai::model::Usage usage;
  std::vector<spec::Finding> findings;
  std::optional<ai::model::ContextExplanation> explanation;
  query::json agent_context;  // null unless the agent judges
};

ai::model::ChangeContext change_context(ReviewResult const& result);
// `client` may be null; the caller owns it.
Judgement judge(ReviewResult const& result, JudgementOptions const& options, ai::model::ModelClient* client);
query::json to_json(Judgement const& judgement);

// Appends the judgement's findings to the review's list and to the review
// document's findings and counts, and stores the judgement under "model".
void merge_judgement(ReviewResult& result, query::json& document, Judgement const& judgement);

}  // namespace ai::review
