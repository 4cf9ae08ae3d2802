// The review's judgement: the context's evidence numbering (the rules'
// evidence first, then every added and removed line), and what judge does
// for each source, with explain mode and without a client.
#include <gtest/gtest.h>

#include "ai/review/judgement.h"

namespace {

using json = lsp::json;

ai::review::ReviewResult three_findings() {
  ai::review::ReviewResult result;
  result.changes.root = "/repo";
  ai::review::FileChange changed;
  changed.path = "/repo/src/m.cppm";
  changed.base_text = "export module m;\nexport int f();\nexport int g(int);\n";
  changed.head_text = "export module m;\nexport int f();\nexport long h();\n";
  changed.hunks = {ai::review::Hunk{3, 1, 3, 1}};
  ai::review::FileChange removed_lines;
  removed_lines.path = "/elsewhere/x.cpp";  // outside the repository: stays absolute
  removed_lines.base_text = "a\nb\n";
  removed_lines.head_text = "";
  removed_lines.hunks = {ai::review::Hunk{1, 2, 0, 0}};
  ai::review::FileChange deleted;
  deleted.path = "/repo/gone.cpp";
  deleted.kind = project::git::ChangeKind::removed;
  deleted.base_text = "int gone;\n";
  deleted.hunks = {ai::review::Hunk{1, 1, 0, 0}};
  result.changes.files = {changed, removed_lines, deleted};
  for (int i = 1; i <= 3; ++i) {
    spec::Finding finding;
    finding.id = "F" + std::to_string(i);
    finding.rule = "rule";
    spec::Evidence item;
    item.id = "E" + std::to_string(i);
    item.kind = "reference";
    item.location.file = "src/m.cppm";
    item.location.line = i;
    finding.evidence = {item};
    result.findings.push_back(finding);
  }
  return result;
}

TEST(Judgement, the_context_numbers_rule_evidence_then_diff_lines) {
  auto context = ai::review::change_context(three_findings());
  std::vector<std::tuple<std::string, std::string, std::int32_t, std::string, std::string>> seen;
  for (auto const& item : context.evidence)
    seen.emplace_back(item.id, item.location.file, item.location.line, item.location.text, item.detail);
  using Row = std::tuple<std::string, std::string, std::int32_t, std::string, std::string>;
  EXPECT_EQ(seen, (std::vector<Row>{
                      {"E1", "src/m.cppm", 1, "", ""},
                      {"E2", "src/m.cppm", 2, "", ""},
                      {"E3", "src/m.cppm", 3, "", ""},
                      {"E4", "src/m.cppm", 3, "export long h();", "+"},
                      {"E5", "src/m.cppm", 3, "export int g(int);", "-"},
                      {"E6", "/elsewhere/x.cpp", 1, "a", "-"},
                      {"E7", "/elsewhere/x.cpp", 1, "b", "-"},
                  }));
  EXPECT_EQ(context.findings[2].evidence[0].id, "E3");
}

class Scripted final : public ai::model::ModelClient {
 public:
  std::expected<ai::model::CompletionResult, base::Error> complete(ai::model::CompletionRequest const&) override {
    ++requests;
    json item{{"rule", "model/r"},  {"severity", "error"},
              {"message", "m"},     {"location", {{"file", "src/m.cppm"}, {"line", 3}, {"column", 1}}},
              {"evidence", {"E4"}}, {"confidence", 1}};
    return ai::model::CompletionResult{json{{"findings", {item, item}}}, "model-x", {4, 2}};
  }
  ai::model::Usage usage() const override { return {}; }
  int requests = 0;
};

TEST(Judgement, each_source_and_mode) {
  auto review = three_findings();
  ai::review::JudgementOptions options;
  options.settings.enabled = true;

  options.settings.source = ai::model::SourceKind::none;
  json none = ai::review::to_json(ai::review::judge(review, options, nullptr));
  EXPECT_EQ(none, json::parse(R"({"budgetExceeded":false,"cacheHit":false,"droppedReasons":[],"enabled":false,
    "findings":[],"maskedValues":0,"schemaErrors":[],"source":"none","usage":{"inputTokens":0,"outputTokens":0}})"));

  options.settings.source = ai::model::SourceKind::agent;
  auto agent = ai::review::judge(review, options, nullptr);
  EXPECT_TRUE(agent.enabled);
  EXPECT_EQ(agent.agent_context["template"], "review-1");
  EXPECT_EQ(agent.agent_context["messages"][0]["role"], "system");
  EXPECT_EQ(agent.agent_context["messages"][1]["role"], "user");
  EXPECT_EQ(agent.agent_context["outputSchema"], ai::model::review_output_schema());

  options.settings.source = ai::model::SourceKind::gateway;
  auto absent = ai::review::judge(review, options, nullptr);
  EXPECT_EQ(absent.error, std::optional<std::string>("the gateway model source is not available here"));
  EXPECT_FALSE(absent.enabled);

  Scripted client;
  auto asked = ai::review::judge(review, options, &client);
  ASSERT_EQ(asked.findings.size(), 2U);
  EXPECT_EQ(asked.findings[0].id, "F4");
  EXPECT_EQ(asked.findings[1].id, "F5");
  EXPECT_EQ(asked.model, "model-x");

  options.explain_context = true;
  options.settings.exclude = {"/elsewhere/**"};
  auto explained = ai::review::judge(review, options, &client);
  EXPECT_EQ(client.requests, 1);
  json text = ai::review::to_json(explained);
  EXPECT_FALSE(text.contains("model"));
  EXPECT_FALSE(text.contains("agentContext"));
  EXPECT_FALSE(text["enabled"].get<bool>());
  EXPECT_EQ(text["explanation"]["excludedFiles"], json::array({"/elsewhere/x.cpp"}));
  EXPECT_EQ(text["explanation"]["files"].size(), 3U);

  // Merged: appended after the rules' findings and counted by severity.
  json document{{"findings", json::array()}, {"counts", {{"error", 1}}}};
  ai::review::merge_judgement(review, document, asked);
  EXPECT_EQ(review.findings.size(), 5U);
  EXPECT_EQ(document["counts"]["error"], 3);
  EXPECT_EQ(document["model"]["source"], "gateway");
}

// What leaves for a model is redacted as a bundle is, on every road: a
// change that adds a GitHub token and an AWS key reaches neither the model
// nor the agent with them, and the report says how many were masked.
class Recording final : public ai::model::ModelClient {
 public:
  std::expected<ai::model::CompletionResult, base::Error> complete(
      ai::model::CompletionRequest const& request) override {
    for (auto const& message : request.messages) sent += message.content;
    return ai::model::CompletionResult{json{{"findings", json::array()}}, "model-x", {1, 1}};
  }
  ai::model::Usage usage() const override { return {}; }
  std::string sent;
};

TEST(Judgement, secrets_of_the_change_never_leave_for_a_model) {
  // Made here, so that no secret scanner takes this file for a leak.
  std::string const github = "ghp_" + std::string("A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8");
  std::string const aws = std::string("AKIA") + "QWERTYUIOPASDFGH";
  ai::review::ReviewResult review;
  review.changes.root = "/repo";
  ai::review::FileChange changed;
  changed.path = "/repo/src/config.cpp";
  changed.base_text = "int x;\n";
  changed.head_text = "int x;\nchar const* gh = \"" + github + "\";\nchar const* cloud = \"" + aws + "\";\n";
  changed.hunks = {ai::review::Hunk{2, 0, 2, 2}};
  review.changes.files = {changed};

  ai::review::JudgementOptions options;
  options.settings.enabled = true;
  struct Road {
    ai::model::SourceKind source;
    bool with_client;
  };
  for (Road road : {Road{ai::model::SourceKind::gateway, true}, Road{ai::model::SourceKind::mcp_sampling, true},
                    Road{ai::model::SourceKind::agent, false}}) {
    options.settings.source = road.source;
    SCOPED_TRACE(std::string(ai::model::to_string(road.source)));
    Recording client;
    auto judgement = ai::review::judge(review, options, road.with_client ? &client : nullptr);
    std::string sent = client.sent;
    if (!road.with_client)
      for (auto const& message : judgement.agent_context.at("messages")) sent += message.at("content");
    ASSERT_NE(sent.find("gh = \"<redacted>\""), std::string::npos) << sent;
    EXPECT_EQ(sent.find(github), std::string::npos);
    EXPECT_EQ(sent.find(aws), std::string::npos);
    EXPECT_EQ(ai::review::to_json(judgement)["maskedValues"], 2) << sent;
  }
}

}  // namespace
