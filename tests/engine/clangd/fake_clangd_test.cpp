// The clangd engine over a real child process: the scriptable stand-in for
// clangd in fake_clangd.js, for what the real clangd cannot be made to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/clangd/engine.h"
#include "engine/payload.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

// A copy of the stand-in named clangd, in a folder of its own with its script.
struct FakeClangd {
  explicit FakeClangd(json script) {
    dir = unique_directory("fake-clangd-");
    program = dir + "/clangd";
    std::filesystem::copy_file(FAKE_CLANGD, program, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "/fake-clangd.json") << script.dump();
  }
  ~FakeClangd() {
    std::error_code e;
    std::filesystem::remove_all(dir, e);
  }
  std::vector<json> received(std::string_view method) const {
    std::vector<json> out;
    std::ifstream in(dir + "/received.jsonl");
    for (std::string line; std::getline(in, line);) {
      json message = json::parse(line);
      if (message.value("method", "") == method) out.push_back(message);
    }
    return out;
  }
  std::string dir, program;
};

std::unique_ptr<Engine> engine_for(FakeClangd const& fake, std::int64_t timeout_ms = 60000) {
  Options options;
  options.clangd = fake.program;
  options.version = resolve_payload("", fake.program).engine_version;
  options.request_timeout_ms = timeout_ms;
  return make_engine(std::move(options));
}

std::shared_ptr<std::optional<Answer>> hover(Engine& engine) {
  auto answer = std::make_shared<std::optional<Answer>>();
  json message = lsp::make_request(1, "textDocument/hover", json::object());
  engine.request({"textDocument/hover", &message["params"], "", ""}, message,
                 [answer](Answer a) { *answer = std::move(a); });
  return answer;
}

TEST(FakeClangd, VersionTextIsParsed) {
  FakeClangd fake({{"version", "Some vendor clangd version 23.1.0-marnel.13 (abc)\nFeatures: x\n"}});
  EXPECT_EQ(resolve_payload("", fake.program).engine_version, "23.1.0-marnel.13");
  EXPECT_EQ(resolve_payload("", "").engine_program, "");
}

TEST(FakeClangd, DeathBySignalAnswersEmptyAndRestarts) {
  FakeClangd fake({{"dieOn", {{"method", "textDocument/hover"}, {"signal", "SIGSEGV"}}}});
  FakeHost host;
  auto engine = engine_for(fake);
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  auto answer = hover(*engine);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->kind, Answer::Kind::declined);
  auto issues = engine->status().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "engine-crashed");
  auto deadline = engine->next_deadline();
  ASSERT_TRUE(deadline);
  std::this_thread::sleep_until(*deadline);
  engine->handle_timers();
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  EXPECT_EQ(fake.received("initialize").size(), 2u);
  engine->shut_down();
}

TEST(FakeClangd, RestartOnRequestStopsTheOldClangdAsideAndStartsANewOne) {
  FakeClangd fake(json::object());
  FakeHost host;
  auto engine = engine_for(fake);
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  EXPECT_TRUE(engine->restart_on_request());
  EXPECT_EQ(engine->status().state, "starting");
  auto queued = hover(*engine);  // waits for the next clangd
  ASSERT_TRUE(host.pump_until(*engine, [&] { return queued->has_value(); }));
  EXPECT_EQ((*queued)->kind, Answer::Kind::result);
  EXPECT_EQ(engine->status().restarts, 1u);
  EXPECT_EQ(fake.received("initialize").size(), 2u);
  EXPECT_EQ(fake.received("exit").size(), 1u);
  engine->shut_down();
}

TEST(FakeClangd, WithheldReplyIsAnsweredEmptyAndCancelledInClangd) {
  FakeClangd fake({{"withhold", {"textDocument/hover"}}});
  FakeHost host;
  auto engine = engine_for(fake, 300);
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  auto answer = hover(*engine);
  EXPECT_FALSE(answer->has_value());
  auto deadline = engine->next_deadline();
  ASSERT_TRUE(deadline);
  std::this_thread::sleep_until(*deadline);
  engine->handle_timers();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->kind, Answer::Kind::declined);
  engine->shut_down();  // lets clangd read what was written
  auto hovers = fake.received("textDocument/hover");
  auto cancels = fake.received("$/cancelRequest");
  ASSERT_EQ(hovers.size(), 1u);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["id"], hovers[0]["id"]);
  EXPECT_EQ(fake.received("exit").size(), 1u);
}

TEST(FakeClangd, RejectedOptionOnStandardErrorMakesTheEngineIncompatible) {
  FakeClangd fake({{"stderr", {"clangd: Unknown command line argument '--frobnicate'.  Try: 'clangd --help'"}},
                   {"exitCode", 1}});
  FakeHost host;
  auto engine = engine_for(fake);
  engine->start(host);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().incompatible; }));
  auto issues = engine->status().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "engine-incompatible");
  EXPECT_NE(issues[0].message.find("--frobnicate"), std::string::npos);
  EXPECT_FALSE(engine->next_deadline());
  engine->shut_down();
}

}  // namespace
}  // namespace engine::clangd
