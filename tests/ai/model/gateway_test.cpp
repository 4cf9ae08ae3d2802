// The gateway client against a stand-in gateway program (Node): request ids
// across restarts, the wire format, a timed-out request's cancel, a gateway
// that exits while a request waits, a 429, initialize refused, and a caller
// that waits through its own hook.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ai/model/gateway.h"
#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"

namespace {

using json = lsp::json;

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = os::env::find_executable("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    node_ = node->string();
  }

  ai::model::GatewayOptions options(std::vector<std::string> extra = {}, std::int64_t timeout_ms = 60000) const {
    ai::model::GatewayOptions options;
    options.program = node_;
    options.arguments = {std::string(MARNEL_MODEL_TESTS) + "/fake_gateway.js", "--journal", journal()};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.request_timeout_ms = timeout_ms;
    return options;
  }

  static ai::model::CompletionRequest request(std::string prompt, std::int32_t max_tokens = 0) {
    ai::model::CompletionRequest request;
    request.model = "m1";
    request.messages = {{"system", "rules"}, {"user", std::move(prompt)}};
    request.max_tokens = max_tokens;
    return request;
  }

  std::string journal() const { return (dir_.path() / "journal").string(); }

  // The journal: starts and the lines each process received, parsed.
  std::vector<json> entries() const {
    std::ifstream in(journal());
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> received() const {
    std::vector<json> out;
    for (json const& entry : entries())
      if (entry.contains("line")) out.push_back(json::parse(entry["line"].get<std::string>()));
    return out;
  }
  std::size_t starts() const {
    std::size_t n = 0;
    for (json const& entry : entries()) n += entry.contains("started") ? 1 : 0;
    return n;
  }

 private:
  std::string node_;
  base_test::TempDir dir_;
};

TEST_F(Gateway, starts_on_the_first_request_with_ids_one_and_two) {
  ai::model::GatewayClient client(options());
  EXPECT_EQ(starts(), 0U);
  auto answer = client.complete(request("fenced"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->model, "stand-in-1");
  EXPECT_EQ(answer->output, json::parse(R"({"findings":[]})"));
  EXPECT_EQ(client.usage().input_tokens, 7);

  auto plain = client.complete(request("anything", 300));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->output.is_null());
  EXPECT_EQ(plain->model, "m1");
  EXPECT_EQ(plain->usage.input_tokens, 0);
  EXPECT_EQ(client.usage().output_tokens, 2);

  auto lines = received();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], json::parse(R"({"id":1,"method":"initialize","params":{}})"));
  EXPECT_EQ(lines[1],
            json::parse(R"({"id":2,"method":"complete","params":{"messages":[{"content":"rules","role":"system"},
    {"content":"fenced","role":"user"}],"model":"m1","temperature":0}})"));
  EXPECT_EQ(lines[2]["id"], 3);
  EXPECT_EQ(lines[2]["params"]["maxTokens"], 300);
  EXPECT_EQ(starts(), 1U);
}

TEST_F(Gateway, a_silent_gateway_is_cancelled_and_the_next_request_goes_on) {
  // Only the requests' own timeout is short: a gateway that starts slowly on
  // a busy machine is not the event this test waits for.
  auto given = options({}, 1000);
  given.initialize_timeout_ms = 60000;
  ai::model::GatewayClient client(given);
  auto silent = client.complete(request("silent"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, "model-gateway-timeout");
  EXPECT_EQ(silent.error().message, "the model gateway did not answer within the request timeout");
  // Replies the client cannot match are dropped; the request times out.
  auto wrong = client.complete(request("wrong ids"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "model-gateway-timeout");
  auto next = client.complete(request("fenced"));
  ASSERT_TRUE(next) << next.error().message;
  auto lines = received();
  ASSERT_GE(lines.size(), 6U);
  EXPECT_EQ(lines[2], json::parse(R"({"method":"cancel","params":{"id":2}})"));
  EXPECT_EQ(lines[5]["id"], 4);
  EXPECT_EQ(starts(), 1U);
  EXPECT_EQ(client.usage().input_tokens, 7);
}

TEST_F(Gateway, an_exit_ends_the_wait_at_once_and_the_next_request_restarts) {
  // A long timeout: the exit, not the clock, must end the wait.
  ai::model::GatewayClient client(options({}, 600000));
  auto gone = client.complete(request("exit"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "model-gateway-exited");
  EXPECT_EQ(gone.error().message, "the model gateway process exited before answering");
  auto busy = client.complete(request("busy"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "model-gateway-error");
  EXPECT_EQ(busy.error().message, "rate limited (429)");
  EXPECT_EQ(starts(), 2U);
  auto lines = received();
  // No cancel for the exited request; the new process is initialised with
  // the next id.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[2], json::parse(R"({"id":3,"method":"initialize","params":{}})"));
  EXPECT_EQ(lines[3]["id"], 4);
}

// A caller that must not block its thread waits through its own hook: the
// answers are the same, and an exit still ends the wait.
TEST_F(Gateway, a_caller_that_waits_its_own_way_gets_the_same_answers) {
  auto given = options({}, 600000);
  int waits = 0;
  given.wait = [&waits](std::function<bool()> const& ready, std::int64_t) {
    ++waits;
    while (!ready()) std::this_thread::yield();
    return true;
  };
  ai::model::GatewayClient client(given);
  auto answer = client.complete(request("fenced"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->model, "stand-in-1");
  EXPECT_EQ(waits, 2);  // initialize, complete
  auto gone = client.complete(request("exit"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "model-gateway-exited");
}

TEST_F(Gateway, a_refused_initialize_and_a_missing_program) {
  ai::model::GatewayClient refused(options({"--init-error", "no key configured"}));
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "model-gateway-error");
  EXPECT_EQ(started.error().message, "no key configured");
  // The process stays; complete talks to it without another initialize.
  EXPECT_TRUE(refused.complete(request("fenced")));

  ai::model::GatewayClient bare(options({"--init-error-bare"}));
  EXPECT_EQ(bare.start().error().message, "initialize failed");

  ai::model::GatewayOptions missing;
  missing.program = "/nonexistent/marnel-model";
  ai::model::GatewayClient absent(missing);
  EXPECT_FALSE(absent.complete(request("x")));
}

}  // namespace
