// The producer protocol: descriptions, envelopes, and a stand-in producer run.
#include "spec/discovery.h"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "spec/database.h"
#include "tests/base/test_support.h"
#include "tools/toolenv.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/env.h"

namespace {

using Texts = std::vector<std::string>;

TEST(ProducerProtocol, descriptions_keep_integer_kinds_and_object_commands) {
  auto protocol = spec::parse_producer_protocol(
      R"({"kinds":{"zuvo.build-database":1,"x":"1","y":2.5},
          "commands":{"emit build-database":{"effects":["network",3]},"other":1},"extra":true})");
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->kinds, (std::map<std::string, std::int32_t>{{"zuvo.build-database", 1}}));
  EXPECT_EQ(protocol->commands, (std::map<std::string, Texts>{{"emit build-database", {"network"}}}));

  auto empty = spec::parse_producer_protocol("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->kinds.empty() && empty->commands.empty());
  for (char const* bad : {"[]", "", "{} {}", "not json"}) {
    auto refused = spec::parse_producer_protocol(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, "producer-protocol");
    EXPECT_EQ(refused.error().message, "the protocol description is not a JSON object");
  }
  EXPECT_TRUE(spec::effects_acceptable({}));
  EXPECT_TRUE(spec::effects_acceptable({"network"}));
  EXPECT_FALSE(spec::effects_acceptable({"network", "write-project"}));
}

TEST(DatabaseEnvelope, checks_in_order) {
  struct Case {
    char const* text;
    char const* code;
    char const* message;
  };
  Case const cases[] = {
      {R"({"schemaVersion":1,"kindVersion":1} {})", "discovery-protocol",
       "the producer's output is not one JSON object"},
      {R"({"kindVersion":1})", "discovery-protocol", "unsupported envelope schemaVersion"},
      {R"({"schemaVersion":"1","kindVersion":1})", "discovery-protocol", "unsupported envelope schemaVersion"},
      {R"({"schemaVersion":1})", "discovery-protocol", "unsupported kindVersion"},
      {R"({"schemaVersion":1,"kindVersion":1,"kind":"zuvo.build-database","data":{"database":[]},
           "diagnostics":[{"code":"E","severity":"error","message":"m"}]})",
       "discovery-protocol", "data.database is not an object"},
      {R"({"schemaVersion":1,"kindVersion":1,"diagnostics":[{"code":"A","severity":"error","message":"first"},
           {"code":"W","severity":"warning","message":"w"},{"code":"B","severity":"error","message":"second"}]})",
       "discovery-failed", "B: second"},
      {R"({"schemaVersion":1.9,"kindVersion":1,"kind":"zuvo.other","data":{"database":{}}})", "discovery-failed",
       "the producer answered without a database"},
      {R"({"schemaVersion":1,"kindVersion":1,"kind":7})", "discovery-protocol", "\"kind\" is not a text"},
  };
  for (Case const& c : cases) {
    auto document = spec::parse_database_envelope(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_EQ(document.error().code, c.code) << c.text;
    EXPECT_EQ(document.error().message, c.message) << c.text;
  }
}

TEST(DatabaseEnvelope, a_database_envelope_fills_the_document) {
  auto document = spec::parse_database_envelope(
      R"({"schemaVersion":1,"kindVersion":1,"kind":"zuvo.build-database","zuvo":{"version":"2026.9.15.1"},
          "effects":["network",1],"diagnostics":{"one":{"code":"N","severity":"info"}},
          "data":{"database":{"version":1,"sets":[]},"watch":["zuvo.toml"],"inputs-fingerprint":"abc"}})");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->producerVersion, "2026.9.15.1");
  EXPECT_EQ(document->effects, Texts{"network"});
  EXPECT_EQ(document->diagnostics, (std::vector<spec::EnvelopeDiagnostic>{{"N", "info", "", ""}}));
  EXPECT_EQ(document->watch, Texts{"zuvo.toml"});
  EXPECT_EQ(document->inputs_fingerprint, "abc");
  EXPECT_EQ(document->database.dump(), R"({"sets":[],"version":1})");
  EXPECT_EQ(document->run_id, 0u);

  EXPECT_EQ(spec::download_required({{"X", "error", "other", ""}, {"Y", "error", "needs it in offline mode: fmt", ""}}),
            "needs it in offline mode: fmt");
  EXPECT_EQ(spec::download_required({{"ZUVO_OFFLINE_DOWNLOAD_REQUIRED", "error", "m", ""}}), "m");
  EXPECT_EQ(spec::download_required({{"X", "error", "please run without --offline", ""}}),
            "please run without --offline");
  EXPECT_FALSE(spec::download_required({{"X", "error", "offline", ""}}));
}

// Runs the stand-in producer found as "zuvo" on the tool environment's PATH,
// as the provider does. The tool environment carries a variable of its own
// and one the runner must not pass on.
class StandInProducer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = std::string(MARNEL_PRODUCER_DIR) + ":" + os::env::get("PATH").value_or("");
    os::env::detail::set_for_testing("PATH", path);
    std::vector<std::string> variables = os::env::variables();
    std::erase_if(variables, [](std::string const& v) { return v.starts_with("PATH="); });
    for (std::string entry :
         {"PATH=" + path, std::string("STANDIN_TOOL_ENVIRONMENT=yes"), std::string("PELGO_PROJECT_DIR=/elsewhere")})
      variables.push_back(std::move(entry));
    toolenv::set(std::move(variables));
  }
  void TearDown() override {
    os::env::detail::clear_for_testing();
    toolenv::set(os::env::variables());
  }
  std::vector<std::string> environment_seen() const {
    std::ifstream in(dir_.path() / "standin-environment");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::expected<spec::DatabaseDocument, base::Error> emit(char const* mode, spec::RunContext context = {}) {
    std::ofstream(dir_.path() / "standin-mode") << mode;
    if (context.time_limit_ms == 0) context.time_limit_ms = 20000;
    return spec::run_database_command({"zuvo", "emit", "build-database", "--format", "json", "--target", "t"},
                                      dir_.str(), context);
  }

  base_test::TempDir dir_;
};

TEST_F(StandInProducer, its_envelope_gives_a_database) {
  auto document = emit("database");
  ASSERT_TRUE(document) << document.error().code << ": " << document.error().message;
  EXPECT_TRUE(document->network);
  EXPECT_EQ(document->watch, Texts{dir_.str() + "/zuvo.toml"});
  auto database = spec::from_json(document->database, dir_.str());
  ASSERT_TRUE(database) << database.error().message;
  EXPECT_EQ(database->sets[0].name, "app-t");

  spec::RunContext offline;
  offline.offline = true;
  document = emit("database", offline);
  ASSERT_TRUE(document);
  EXPECT_FALSE(document->network);
  EXPECT_EQ(document->inputs_fingerprint, "f-1");  // the producer was told to stay offline
}

// The producer is one more tool run: the tool environment with the offline
// rule, a record of the run that the document names, the network it
// reported marked on that record, and its unit ended when a child it left
// holds its output.
TEST_F(StandInProducer, runs_through_the_tool_runner) {
  spec::RunContext context;
  context.purpose = "producer";
  context.root = "workspace-key";
  context.offline = true;
  auto document = emit("environment", context);
  ASSERT_TRUE(document) << document.error().message;
  std::vector<std::string> seen = environment_seen();
  auto has = [&](std::string_view entry) { return std::ranges::find(seen, entry) != seen.end(); };
  EXPECT_TRUE(has("STANDIN_TOOL_ENVIRONMENT=yes"));
  EXPECT_TRUE(has("ZUVO_OFFLINE=1"));
  EXPECT_FALSE(std::ranges::any_of(seen, [](std::string const& v) { return v.starts_with("PELGO_PROJECT_DIR="); }));
  toolrun::Record kept = toolrun::recent(1).at(0);
  EXPECT_NE(document->run_id, 0u);
  EXPECT_EQ(kept.id, document->run_id);
  EXPECT_EQ(kept.purpose, "producer");
  EXPECT_EQ(kept.root, "workspace-key");
  EXPECT_EQ(kept.workDirectory, dir_.str());
  EXPECT_TRUE(kept.offline);
  EXPECT_FALSE(kept.network);
  EXPECT_EQ(kept.exitCode, 0);

  document = emit("database");  // online: the stand-in says it reached the network
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->network);
  kept = toolrun::recent(1).at(0);
  EXPECT_EQ(kept.id, document->run_id);
  EXPECT_TRUE(kept.network);
  EXPECT_FALSE(kept.offline);

  document = emit("lingering");
  ASSERT_TRUE(document) << document.error().message;
  kept = toolrun::recent(1).at(0);
  EXPECT_EQ(kept.id, document->run_id);
  EXPECT_TRUE(kept.outputHeldOpen);
  EXPECT_TRUE(kept.unitEnded);
}

TEST_F(StandInProducer, failures_say_what_the_producer_said) {
  auto silent = emit("silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, "discovery-failed");
  EXPECT_EQ(silent.error().message, "zuvo exited with 2: no zuvo.toml in " + dir_.str());

  auto offline = emit("offline");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code, "producer-needs-download");
  EXPECT_EQ(offline.error().message, "offline mode: package fmt must be downloaded");

  spec::RunContext quick;
  quick.time_limit_ms = 200;
  auto late = emit("slow", quick);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "discovery-timeout");
  EXPECT_EQ(late.error().message, "zuvo did not finish in 200 ms");
  toolrun::Record const timed_out = toolrun::recent(1).at(0);
  EXPECT_TRUE(timed_out.timedOut);
  EXPECT_TRUE(timed_out.unitEnded);

  EXPECT_EQ(spec::run_database_command({}, dir_.str(), {}).error().code, "discovery-command");
}

TEST_F(StandInProducer, a_slow_run_is_noticed_once) {
  std::atomic<int> notices = 0;
  spec::RunContext context;
  context.slow_after_ms = 100;
  context.on_slow = [&](std::int64_t elapsed) {
    EXPECT_GE(elapsed, 100);
    ++notices;
  };
  ASSERT_TRUE(emit("slow", context));
  EXPECT_EQ(notices, 1);
  notices = 0;
  context.slow_after_ms = 60000;
  ASSERT_TRUE(emit("database", context));
  EXPECT_EQ(notices, 0);
}

}  // namespace
