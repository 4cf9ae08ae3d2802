// Review runs through a stand-in for the server's review command: the summary
// and the diagnostics, failures, one run at a time, and bases that could
// read as options.
#include <gtest/gtest.h>

#include "orchestrator/review.h"

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/workspace_place.h"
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

// A file the editor opened under another spelling of its URI has the
// findings under the editor's spelling.
TEST_F(Review, findings_go_under_the_uri_the_editor_opened_the_file_by) {
  f.workspace->did_open(json{
      {"textDocument", {{"uri", "file:///r/%61.cpp"}, {"languageId", "cpp"}, {"version", 1}, {"text", "int a;\n"}}}});
  use("result");
  ASSERT_TRUE(f.workspace->start_review(json::array({{{"base", "main"}}})));
  finish();
  auto const& found = orchestrator::WorkspaceProbe(*f.workspace).review_diagnostics();
  EXPECT_TRUE(found.contains("file:///r/%61.cpp"));
  EXPECT_FALSE(found.contains("file:///r/a.cpp"));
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

// The review runs alone, given a fake of what they may call: the child runs
// on the peer's workers and reports on its channel, one at a time; the
// findings are kept under the editor's spelling of each file, and every
// file that had or has findings is published again.
namespace orchestrator {
namespace {

struct ReviewPeer final : fake::PeerAt<ReviewRuns::Peer> {
  ClientSink& client() override { return sink; }
  std::string editor_uri(std::string_view uri) const override {
    std::string spelled(uri);
    if (spelled.starts_with("file:///real/")) spelled.replace(0, 13, "file:///link/");
    return spelled;
  }
  void publish_diagnostics(std::string const& uri, bool force) override {
    EXPECT_TRUE(force);
    published.push_back(uri);
  }

  std::string message() const {
    auto logs = sink.notifications("window/logMessage");
    return logs.empty() ? std::string() : logs.back()["params"].value("message", "");
  }

  fake::RecordingSink sink;
  std::vector<std::string> published;
};

TEST(ReviewAlone, one_child_runs_at_a_time_and_reports_on_the_peers_channel) {
  ReviewPeer peer;
  ReviewRuns reviews{peer};
  peer.options.self_command = {REVIEW_STANDIN, "result"};
  ASSERT_TRUE(reviews.start(json::array({{{"base", "main"}}})));
  EXPECT_TRUE(reviews.running());
  EXPECT_FALSE(reviews.start(json::array())) << "one runs already";
  std::optional<Event> event = peer.channel->pop();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Event::Kind::finished_review);
  EXPECT_EQ(event->root, "w");
  reviews.finished(event->payload);
  EXPECT_FALSE(reviews.running());
  EXPECT_EQ(peer.message(), "marnel review against main: 1 error(s), 0 warning(s), 0 note(s)");
  EXPECT_EQ(reviews.findings().size(), 1u);
}

TEST(ReviewAlone, findings_are_kept_as_the_editor_spells_them_and_every_file_concerned_is_published) {
  ReviewPeer peer;
  ReviewRuns reviews{peer};
  json finding = json::array({{{"message", "m"}}});
  auto finish = [&](json diagnostics) {
    peer.published.clear();
    reviews.finished(json{{"output", lsp::dump(json{{"diagnostics", std::move(diagnostics)}})}, {"exitCode", 0}});
  };
  finish(json{{"file:///real/a.cpp", finding}, {"file:///w/b.cpp", finding}});
  EXPECT_EQ(peer.published, (std::vector<std::string>{"file:///link/a.cpp", "file:///w/b.cpp"}));
  EXPECT_TRUE(reviews.findings().contains("file:///link/a.cpp"));
  EXPECT_FALSE(reviews.findings().contains("file:///real/a.cpp"));

  finish(json{{"file:///w/b.cpp", finding}});
  EXPECT_EQ(peer.published, (std::vector<std::string>{"file:///link/a.cpp", "file:///w/b.cpp"}))
      << "the file whose findings vanished too";
  EXPECT_EQ(reviews.findings().size(), 1u);

  peer.published.clear();
  reviews.finished(json{{"failure", "its output passed 1000 bytes"}});
  EXPECT_TRUE(peer.published.empty());
  EXPECT_EQ(reviews.findings().size(), 1u) << "a failed review keeps what the last one found";
  EXPECT_EQ(peer.message(), "marnel review failed: its output passed 1000 bytes");

  reviews.clear();
  EXPECT_EQ(peer.published, std::vector<std::string>{"file:///w/b.cpp"});
  EXPECT_TRUE(reviews.findings().empty());
}

}  // namespace
}  // namespace orchestrator
