// Review runs through a stand-in for the server's review command: the summary
// and the diagnostics, failures, one run at a time, and bases that could
// read as options.
#include <gtest/gtest.h>

#include "orchestrator/review.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using namespace std::chrono_literals;

class Review : public ::testing::Test {
 protected:
  Review() : f({.core = false, .native = false}) { f.start(); }
  void use(std::string mode) {
    orchestrator::WorkspaceProbe(*f.workspace).options().self_command = {REVIEW_STANDIN, std::move(mode)};
  }
  // Waits for the run's end and hands it to the workspace.
  void finish() {
    auto event = f.next_event(orchestrator::Event::Kind::finished_review, 10s);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, orchestrator::Event::Kind::finished_review);
    EXPECT_EQ(event->root, f.workspace->key());
    f.workspace->handle_review_finished(event->payload);
  }
  json last_log() {
    auto logs = f.sink.notifications("window/logMessage");
    return logs.empty() ? json() : logs.back()["params"];
  }
  WorkspaceFixture f;
};

TEST_F(Review, a_finished_review_gives_its_diagnostics_and_a_summary) {
  use("result");
  ASSERT_TRUE(f.workspace->start_review(json::array({{{"base", "main"}}})));
  finish();
  EXPECT_EQ(last_log(),
            json({{"type", 3}, {"message", "marnel review against main: 1 error(s), 0 warning(s), 0 note(s)"}}));
  EXPECT_EQ(orchestrator::WorkspaceProbe(*f.workspace).review_diagnostics().at("file:///r/a.cpp").size(), 1u);
  f.workspace->clear_review();
  EXPECT_TRUE(orchestrator::WorkspaceProbe(*f.workspace).review_diagnostics().empty());
}

TEST_F(Review, empty_or_oversized_output_fails_the_run) {
  use("empty");
  ASSERT_TRUE(f.workspace->start_review(json::array()));
  finish();
  EXPECT_EQ(last_log(), json({{"type", 2}, {"message", "marnel review failed: no result"}}));

  use("flood");
  orchestrator::WorkspaceProbe(*f.workspace).set_review_output_limit(1000);
  ASSERT_TRUE(f.workspace->start_review(json::array()));
  finish();
  EXPECT_EQ(last_log(), json({{"type", 2}, {"message", "marnel review failed: its output passed 1000 bytes"}}));
}

TEST_F(Review, one_review_runs_at_a_time) {
  use("slow");
  ASSERT_TRUE(f.workspace->start_review(json::array()));
  EXPECT_FALSE(f.workspace->start_review(json::array()));
  finish();
  EXPECT_EQ(last_log()["message"], "marnel review against HEAD: 1 error(s), 0 warning(s), 0 note(s)");
  use("result");
  EXPECT_TRUE(f.workspace->start_review(json::array()));
  finish();
}

TEST_F(Review, a_base_that_is_not_a_revision_name_never_reaches_the_command_line) {
  use("result");
  EXPECT_FALSE(f.workspace->start_review(json::array({{{"base", "--output=/tmp/x"}}})));
  EXPECT_FALSE(orchestrator::WorkspaceProbe(*f.workspace).review_running());
  EXPECT_EQ(last_log()["type"], 2);
  std::vector<std::pair<std::string, bool>> names = {
      {"main", true}, {"HEAD~1", true}, {"origin/feature-x", true}, {"", false},      {"-x", false},
      {"a b", false}, {"a\tb", false},  {"a\x01", false},           {"a\x7f", false},
  };
  for (auto const& [name, ok] : names) EXPECT_EQ(orchestrator::is_revision_name(name), ok) << name;
}

TEST_F(Review, files_whose_findings_vanish_are_published_again_without_them) {
  json finding = json::array({{{"message", "m"}}});
  auto finished = [&](json diagnostics) {
    f.sink.messages.clear();
    f.workspace->handle_review_finished(
        json{{"output", lsp::dump(json{{"diagnostics", diagnostics}})}, {"exitCode", 0}});
    std::map<std::string, json> published;
    for (json const& m : f.sink.notifications("textDocument/publishDiagnostics"))
      published[m["params"]["uri"]] = m["params"]["diagnostics"];
    return published;
  };
  auto first = finished(json{{"file:///r/a.cpp", finding}, {"file:///r/b.cpp", finding}});
  EXPECT_EQ(first.size(), 2u);
  auto second = finished(json{{"file:///r/b.cpp", finding}});
  EXPECT_EQ(second, (std::map<std::string, json>{{"file:///r/a.cpp", json::array()}, {"file:///r/b.cpp", finding}}));
  // A failed review keeps what the last one found.
  f.workspace->handle_review_finished(json{{"output", R"({"error":"no git"})"}, {"exitCode", 1}});
  EXPECT_EQ(last_log()["message"], R"(marnel review failed: "no git")");
  EXPECT_EQ(orchestrator::WorkspaceProbe(*f.workspace).review_diagnostics().size(), 1u);
}

TEST(ReviewArguments, defaults_add_nothing_and_options_that_differ_are_passed) {
  orchestrator::SessionOptions options;
  EXPECT_EQ(orchestrator::review_arguments("/r", "", options),
            (std::vector<std::string>{"review", "--format", "lsp", "--root", "/r"}));
  options.zuvo_target = "";
  options.engine_name = "none";
  options.trusted = false;
  EXPECT_EQ(orchestrator::review_arguments("/r", "main", options),
            (std::vector<std::string>{"review", "--format", "lsp", "--root", "/r", "--base", "main", "--zuvo-target",
                                      "", "--engine", "none", "--untrusted"}));
}

}  // namespace
