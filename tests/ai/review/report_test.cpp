// The outside forms of findings: SARIF results and rules, LSP diagnostics
// and their ranges, a Markdown report that quoted text cannot break and
// that never quotes a binary line, and both forms of a failed review.
#include "ai/review/report.h"

#include <gtest/gtest.h>

#include <format>

namespace {

using lsp::json;

spec::Finding finding(std::string id, std::string rule, spec::Severity severity, spec::Location location) {
  spec::Finding f;
  f.id = std::move(id);
  f.rule = std::move(rule);
  f.severity = severity;
  f.message = "message";
  f.location = std::move(location);
  return f;
}

spec::Location at(std::string file, int line, int column, std::string text) {
  return spec::Location{std::move(file), line, column, std::move(text), std::nullopt, std::nullopt};
}

TEST(Sarif, ListsEachRuleOnceInOrderOfUse) {
  auto a = finding("F1", "test/exported-change-untested", spec::Severity::information, at("sub dir\\a.cpp", 0, 0, ""));
  auto b = finding("F2", "module/export-removed-in-use", spec::Severity::error, at("/abs/b.cpp", 3, 2, "int b;"));
  b.evidence.push_back({"E1", "diff", at("b.cpp", 1, 1, "x"), ""});
  b.evidence.push_back({"E2", "reference", at("c.cpp", 2, 1, "y"), "+"});
  b.fingerprint = "sha256:kept";
  auto c = finding("F3", "custom/rule", spec::Severity::hint, at("a.cpp", 1, 1, ""));
  auto d = finding("F4", "test/exported-change-untested", spec::Severity::information, at("a.cpp", 2, 1, ""));
  std::vector<spec::Finding> findings{a, b, c, d};
  json log = ai::review::to_sarif(findings, "/src/project", "main", json::object());
  json const& run = log["runs"][0];
  EXPECT_EQ(log["version"], "2.1.0");
  EXPECT_EQ(run["originalUriBaseIds"]["%SRCROOT%"]["uri"], "file:///src/project/");
  ASSERT_EQ(run["tool"]["driver"]["rules"].size(), 3u);
  EXPECT_EQ(run["tool"]["driver"]["rules"][0]["id"], "test/exported-change-untested");
  EXPECT_EQ(run["tool"]["driver"]["rules"][0]["defaultConfiguration"]["level"], "note");
  EXPECT_EQ(run["tool"]["driver"]["rules"][2], json({{"id", "custom/rule"}}));
  json const& results = run["results"];
  EXPECT_EQ(results[3]["ruleIndex"], 0);
  EXPECT_EQ(results[2]["ruleIndex"], 2);
  json const& relative = results[0]["locations"][0]["physicalLocation"];
  EXPECT_EQ(relative["artifactLocation"], json({{"uri", "sub%20dir/a.cpp"}, {"uriBaseId", "%SRCROOT%"}}));
  EXPECT_EQ(relative["region"], json({{"startLine", 1}, {"startColumn", 1}}));
  EXPECT_FALSE(results[0].contains("relatedLocations"));
  EXPECT_EQ(results[0]["partialFingerprints"]["marnel/v1"], spec::fingerprint_of(a));
  EXPECT_EQ(results[1]["partialFingerprints"]["marnel/v1"], "sha256:kept");
  EXPECT_EQ(results[1]["locations"][0]["physicalLocation"]["artifactLocation"], json({{"uri", "file:///abs/b.cpp"}}));
  EXPECT_EQ(results[1]["relatedLocations"][0]["message"]["text"], "E1 (diff)");
  EXPECT_EQ(results[1]["relatedLocations"][1]["message"]["text"], "E2 (reference): +");
  EXPECT_EQ(results[1]["relatedLocations"][1]["id"], 2);
  EXPECT_TRUE(ai::review::to_sarif({}, "/r/", "HEAD", json::object())["runs"][0]["results"].empty());
}

// An incomplete review keeps its results, and its invocation did not
// succeed, with one notification for each reason: a code-scanning upload
// must not read what was left unchecked as a clean pass.
TEST(Sarif, AnIncompleteReviewIsNoCleanPass) {
  struct Case {
    char const* what;
    json review;
    json notifications;  // null: no invocations at all
  };
  auto note = [](char const* id, char const* text) {
    return json{{"level", "error"}, {"descriptor", {{"id", id}}}, {"message", {{"text", text}}}};
  };
  json many = json::array();
  for (int i = 0; i < 12; ++i) many.push_back(std::format("u{}.cpp", i));
  std::vector<Case> const cases = {
      {"complete", {{"complete", true}, {"unbuilt", json::array()}}, nullptr},
      {"no completeness said", json::object(), nullptr},
      {"units not built",
       {{"complete", false}, {"unbuilt", {"a.cpp", "b.cpp"}}},
       {note("unbuilt", "2 unit(s) were not built in time: a.cpp, b.cpp")}},
      {"many units not built",
       {{"complete", false}, {"unbuilt", many}},
       {note("unbuilt",
             "12 unit(s) were not built in time: u0.cpp, u1.cpp, u2.cpp, u3.cpp, u4.cpp, u5.cpp, u6.cpp, u7.cpp, "
             "u8.cpp, u9.cpp and 2 more")}},
      {"uses not searched and toolchains not compared",
       {{"complete", false},
        {"unbuilt", json::array()},
        {"impact", {{"unsearched", {"far.cpp"}}}},
        {"toolchainFailure", {{"code", "unavailable"}, {"message", "zuvo is not installed"}}}},
       {note("unsearched", "1 file(s) were not searched for uses of the change: far.cpp"),
        note("toolchains", "the toolchains were not compared: zuvo is not installed")}},
      {"incomplete without a reason",
       {{"complete", false}},
       {note("incomplete", "some units were not searched or built")}},
  };
  auto f = finding("F1", "module/export-removed-in-use", spec::Severity::error, at("a.cpp", 1, 1, ""));
  std::vector<spec::Finding> findings{f};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    json const run = ai::review::to_sarif(findings, "/src/p", "main", c.review)["runs"][0];
    EXPECT_EQ(run["results"].size(), 1u);
    if (c.notifications.is_null()) {
      EXPECT_FALSE(run.contains("invocations"));
      continue;
    }
    ASSERT_EQ(run["invocations"].size(), 1u);
    EXPECT_EQ(run["invocations"][0]["executionSuccessful"], false);
    EXPECT_EQ(run["invocations"][0]["toolExecutionNotifications"], c.notifications);
  }
}

// A finding names its file as the queries show it ("%" as %25, a byte that
// is no UTF-8 as %XX); the artifact's URI encodes the file's own bytes once.
TEST(Sarif, ArtifactUrisEncodeTheFilesOwnBytes) {
  std::vector<std::pair<std::string, json>> const cases = {
      {"%FF.cpp", {{"uri", "%FF.cpp"}, {"uriBaseId", "%SRCROOT%"}}},
      {"%25FF.cpp", {{"uri", "%25FF.cpp"}, {"uriBaseId", "%SRCROOT%"}}},
      {"sub dir\\100%25.cpp", {{"uri", "sub%20dir/100%25.cpp"}, {"uriBaseId", "%SRCROOT%"}}},
      {"/abs/%25x.cpp", {{"uri", "file:///abs/%25x.cpp"}}},
  };
  for (auto const& [file, artifact] : cases) {
    SCOPED_TRACE(file);
    std::vector<spec::Finding> findings{finding("F1", "custom/rule", spec::Severity::hint, at(file, 1, 1, ""))};
    json const log = ai::review::to_sarif(findings, "/r", "HEAD", json::object());
    EXPECT_EQ(log["runs"][0]["results"][0]["locations"][0]["physicalLocation"]["artifactLocation"], artifact);
  }
}

TEST(LspDiagnostic, ConvertsRangesToUtf16) {
  auto f = finding("F1", "module/partition-misuse", spec::Severity::warning, at("a.cpp", 2, 3, "\xf0\x9f\x98\x80x"));
  f.evidence.push_back({"E1", "diff", at("b.cpp", 4, 9, "ab"), ""});
  f.evidence[0].location.end_line = 6;
  f.evidence[0].location.end_column = 4;
  f.model = spec::ModelOrigin{"gateway", "m1", "review-1"};
  std::vector<std::string> asked;
  json d = ai::review::to_lsp_diagnostic(f, [&](std::string_view path) {
    asked.emplace_back(path);
    return "file:///r/" + std::string(path);
  });
  // Column 3 lies after a character outside the BMP (two units) and "x".
  EXPECT_EQ(d["range"], json({{"start", {{"line", 1}, {"character", 3}}}, {"end", {{"line", 1}, {"character", 3}}}}));
  EXPECT_EQ(d["severity"], 2);
  EXPECT_EQ(d["code"], "module/partition-misuse");
  EXPECT_EQ(d["source"], "marnel review \xc2\xb7 m1");
  EXPECT_EQ(d["relatedInformation"][0]["message"], "E1 diff");
  // An end on another line is taken over unconverted; column 9 of "ab" is past its end.
  EXPECT_EQ(d["relatedInformation"][0]["location"]["range"],
            json({{"start", {{"line", 3}, {"character", 8}}}, {"end", {{"line", 5}, {"character", 3}}}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"b.cpp"}));
  f.model.reset();
  EXPECT_EQ(ai::review::to_lsp_diagnostic(f, [](std::string_view) { return std::string(); })["source"],
            "marnel review");
}

TEST(Markdown, QuotedTextCannotBreakTheReport) {
  auto first = finding("F1", "build/diagnostic-introduced", spec::Severity::error, at("a.cpp", 3, 1, "```"));
  first.message = "# not a heading\n\n- nor a list <b>&amp;</b> `tick`";
  first.evidence.push_back({"E1", "diagnostic", at("a`b.cpp", 3, 1, "  ``x``  "), "```"});
  auto second = finding("F2", "test/exported-change-untested", spec::Severity::information, at("b.cpp", 1, 1, ""));
  std::vector<spec::Finding> findings{first, second};
  std::string md = ai::review::to_markdown(
      findings, "main", json{{"counts", {{"error", 1}, {"information", 1}, {"hint", 4}}}, {"complete", false}});
  EXPECT_TRUE(
      md.starts_with("# marnel review against main\n\n1 error(s), 0 warning(s), 1 note(s); incomplete: some units were "
                     "not searched or built\n\n"));
  EXPECT_NE(md.find("## F2 information \xe2\x80\x94 test/exported-change-untested\n"), std::string::npos) << md;
  EXPECT_NE(md.find("````cpp\n```\n````\n"), std::string::npos) << md;
  EXPECT_NE(md.find("\\# not a heading - nor a list \\<b\\>\\&amp;\\</b\\> \\`tick\\`"), std::string::npos) << md;
  EXPECT_NE(md.find("- E1 (diagnostic) ``a`b.cpp:3``: ``` ``x`` ``` \xe2\x80\x94 \\`\\`\\`\n"), std::string::npos)
      << md;

  EXPECT_EQ(ai::review::markdown_text("1. first"), "1\\. first");
  EXPECT_EQ(ai::review::markdown_text("+ a\n---"), "\\+ a ---");
  EXPECT_EQ(ai::review::markdown_code("a b"), "`a b`");
  EXPECT_EQ(ai::review::markdown_code("`a`"), "`` `a` ``");
  EXPECT_EQ(ai::review::to_markdown({}, "HEAD", json::object()),
            "# marnel review against HEAD\n\n0 error(s), 0 warning(s), 0 note(s)\n\n");
}

TEST(Markdown, LeavesOutTheBytesOfABinaryLine) {
  // A compiler's finding on a changed file that is not text: its "line" is
  // whatever lies between two line feeds of the file.
  std::string bytes(
      "\x7f"
      "ELF\x02\x01\x01\0\0\0\x1b[2J\x03\0>\0",
      18);
  auto f = finding("F1", "build/diagnostic-introduced", spec::Severity::error, at("blob.cpp", 1, 1, bytes));
  f.evidence.push_back({"E1", "diagnostic", at("blob.cpp", 1, 1, bytes), "stray bytes"});
  f.evidence.push_back({"E2", "reference", at("a.cpp", 2, 1, "\tint use = f();"), ""});
  std::vector<spec::Finding> findings{f};
  std::string md = ai::review::to_markdown(findings, "HEAD", json::object());
  EXPECT_EQ(md.find("ELF"), std::string::npos) << md;
  EXPECT_EQ(md.find('\0'), std::string::npos);
  EXPECT_EQ(md.find('\x1b'), std::string::npos);
  EXPECT_NE(md.find("`blob.cpp:1:1`\n\n(binary text, not shown)\n\n- E1"), std::string::npos) << md;
  EXPECT_NE(md.find("- E1 (diagnostic) `blob.cpp:1`: (binary text, not shown) \xe2\x80\x94 stray bytes\n"),
            std::string::npos)
      << md;
  // A tab is white space, not a sign of a binary file.
  EXPECT_NE(md.find("- E2 (reference) `a.cpp:2`: `int use = f();`\n"), std::string::npos) << md;
}

TEST(FailedReview, IsReportedInEachFormatsOwnShape) {
  json log = ai::review::sarif_failure("timeout", "the review ran out of time while collecting the change", "/src/p",
                                       "main", 2);
  ASSERT_EQ(log["runs"].size(), 1u);
  json const& run = log["runs"][0];
  EXPECT_EQ(log["version"], "2.1.0");
  EXPECT_EQ(run["tool"]["driver"]["name"], "marnel");
  EXPECT_EQ(run["originalUriBaseIds"]["%SRCROOT%"]["uri"], "file:///src/p/");
  // No results at all: an empty list would say the change is clean.
  EXPECT_FALSE(run.contains("results"));
  ASSERT_EQ(run["invocations"].size(), 1u);
  json const& invocation = run["invocations"][0];
  EXPECT_EQ(invocation["executionSuccessful"], false);
  EXPECT_EQ(invocation["exitCode"], 2);
  EXPECT_EQ(invocation["toolExecutionNotifications"],
            json::array({{{"level", "error"},
                          {"descriptor", {{"id", "timeout"}}},
                          {"message", {{"text", "the review ran out of time while collecting the change"}}}}}));

  EXPECT_EQ(
      ai::review::markdown_failure("untrusted", "the workspace is not trusted, so git is not run", "HEAD"),
      "# marnel review against HEAD\n\nThe review failed (untrusted): the workspace is not trusted, so git is not "
      "run\n");
}

}  // namespace
