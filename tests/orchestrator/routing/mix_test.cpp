// Exactly one reply per request, whatever happens around it: a random mix of
// requests, cancels, edits, engine answers of every kind (at once or later),
// passed deadlines, and a shut-down at the end.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::FakeEngine;
using fake::WorkspaceFixture;
using json = lsp::json;
using Hold = std::optional<engine::Answer>;

engine::Answer random_answer(std::mt19937& random) {
  switch (random() % 5) {
    case 0: return engine::Answer::result(json::array({1}));
    case 1: return engine::Answer::result(nullptr);
    case 2: return engine::Answer::declined();
    case 3: return engine::Answer::error(json{{"code", -32001}, {"message", "no"}});
    default: return engine::Answer::cancelled();
  }
}

TEST(Mix, every_request_of_ten_thousand_operations_gets_exactly_one_reply) {
  WorkspaceFixture f({.manual_clock = true});
  f.start();
  std::mt19937 random(16);
  for (FakeEngine* engine : {f.native, f.core}) {
    engine->answer = [&random](engine::RequestView const&, json const&) -> Hold {
      if (random() % 3 == 0) return std::nullopt;  // answered later
      return random_answer(random);
    };
  }
  f.open("a.cpp", "import m;\nint value = 1;\nint v\n");
  static constexpr char const* METHODS[] = {"textDocument/completion",    "textDocument/definition",
                                            "textDocument/hover",         "textDocument/documentSymbol",
                                            "textDocument/references",    "textDocument/semanticTokens/full",
                                            "textDocument/signatureHelp", "workspace/symbol"};
  int sent = 0;
  int version = 1;
  for (int step = 0; step < 10000; ++step) {
    unsigned roll = random() % 100;
    if (roll < 55) {
      ++sent;
      std::string method = METHODS[random() % std::size(METHODS)];
      json extra =
          random() % 4 == 0 ? json{{"context", {{"triggerKind", 2}, {"triggerCharacter", " "}}}} : json::object();
      json id = random() % 2 == 0 ? json(sent) : json("s" + std::to_string(sent));
      f.workspace->route_client_request(
          f.request(id, method, "a.cpp", static_cast<int>(random() % 3), static_cast<int>(random() % 8), extra));
    } else if (roll < 70 && sent > 0) {
      int target = 1 + static_cast<int>(random() % static_cast<unsigned>(sent));
      f.workspace->cancel(random() % 2 == 0 ? json(target) : json("s" + std::to_string(target)));
    } else if (roll < 82) {
      json change{{"range", {{"start", {{"line", 2}, {"character", 5}}}, {"end", {{"line", 2}, {"character", 5}}}}},
                  {"text", "\xC3\xA9"}};
      json params{{"textDocument", {{"uri", f.uri("a.cpp")}, {"version", ++version}}},
                  {"contentChanges", json::array({change})}};
      f.workspace->did_change(lsp::make_notification("textDocument/didChange", params), params);
    } else if (roll < 95) {
      FakeEngine* engine = random() % 2 == 0 ? f.native : f.core;
      engine->release(random_answer(random));
    } else {
      orchestrator::WorkspaceProbe probe(*f.workspace);
      // Time passes to some of the jobs' deadlines.
      for (std::size_t i = 0; i < probe.jobs(); ++i) {
        auto const& deadline = probe.job_deadline(i);
        if (deadline && random() % 2 == 0) f.clock.advance_to(*deadline);
      }
      f.workspace->handle_timers();
    }
  }
  f.workspace->shut_down();

  std::map<std::string, int> replies;
  for (auto const& message : f.sink.messages) {
    if (message.contains("id") && !message.contains("method")) ++replies[lsp::dump(message["id"])];
  }
  int missing = 0, repeated = 0;
  for (int i = 1; i <= sent; ++i) {
    int numeric = replies.contains(lsp::dump(json(i))) ? replies[lsp::dump(json(i))] : 0;
    int text = replies.contains(lsp::dump(json("s" + std::to_string(i))))
                   ? replies[lsp::dump(json("s" + std::to_string(i)))]
                   : 0;
    int count = numeric + text;
    missing += count == 0;
    repeated += count > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(sent));
  EXPECT_EQ(orchestrator::WorkspaceProbe(*f.workspace).jobs(), 0u);
}

}  // namespace
