// The awaited answers alone, given a fake of what it may call: a kept
// answer's check is kept once the core engine answers, timed from when its
// job started; at most two checks run and the oldest is cancelled for a
// third; a failed answer, an engine out of service or thirty seconds drop
// a check.
#include "orchestrator/routing/awaitedanswers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

struct AwaitPeer final : fake::WorkspacePlace, AwaitedAnswers::Peer {
  using Time = AwaitedAnswers::Time;

  base::Clock const& clock() const override { return time; }
  ClientSink& client() override { return sink; }
  json const& initialize_params() const override { return params; }
  void finish_job(std::uint64_t id, json, std::optional<answer::Provenance>) override { finished.push_back(id); }
  void finish_job_cancelled(std::uint64_t id) override { cancelled.push_back(id); }
  std::optional<std::chrono::milliseconds> request_budget(RequestJob const&) const override { return std::nullopt; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return engines; }
  engine::Engine* core() const override { return engines.front().get(); }
  bool core_out_of_service() const override { return out_of_service; }
  bool answers_enabled() const override { return true; }
  void count_background(std::string const& outcome) override { outcomes.push_back(outcome); }
  void keep_core_answer(answering::Asked const& asked, json const& answer, std::optional<answering::Served> const&,
                        std::int64_t took) override {
    kept.push_back({asked.k1, answer, took});
  }
  void note_core_completion(std::string const& path, Time) override { paced.push_back(path); }
  void learn_receiver_type(answering::Asked const&) override {}

  fake::FakeEngine& engine() { return static_cast<fake::FakeEngine&>(*engines.front()); }

  struct Kept {
    std::string k1;
    json answer;
    std::int64_t took;
    bool operator==(Kept const&) const = default;
  };

  fake::RecordingSink sink;
  json params = json::object();
  std::vector<std::unique_ptr<engine::Engine>> engines;
  bool out_of_service = false;
  std::vector<std::uint64_t> finished;
  std::vector<std::uint64_t> cancelled;
  std::vector<std::string> outcomes;
  std::vector<Kept> kept;
  std::vector<std::string> paced;
};

struct AwaitedAlone : testing::Test {
  AwaitedAlone() {
    peer.engines.push_back(std::make_unique<fake::FakeEngine>("core", std::vector<engine::MethodCapability>{}));
  }
  // A routed job answered from a kept answer, whose check of the core
  // engine's answer is kept under `k1`.
  std::uint64_t check(std::string const& k1) {
    auto [id, job] = jobs.open();
    job.started = peer.time.now();
    answering::Asked asked;
    asked.kind = answer::Kind::hover;
    asked.uri = "file:///w/a.cpp";
    asked.path = "/w/a.cpp";
    asked.k1 = k1;
    awaited.keep(id, asked, std::nullopt, json{{"id", k1}});
    return id;
  }
  static engine::Answer result(json payload) {
    engine::Answer answer;
    answer.payload = std::move(payload);
    return answer;
  }

  AwaitPeer peer;
  RequestJobs jobs;
  WordAnswers words;
  AwaitedAnswers awaited{peer, peer.stores, jobs, words};
};

TEST_F(AwaitedAlone, a_check_is_kept_when_the_core_engine_answers_timed_from_its_job) {
  std::uint64_t const id = check("a");
  EXPECT_TRUE(awaited.checking("a"));
  EXPECT_EQ(peer.outcomes, std::vector<std::string>{"detached"});
  peer.manual.advance(120ms);
  awaited.answered(id, result(json{{"contents", "int a"}}));
  EXPECT_FALSE(awaited.checking("a"));
  EXPECT_EQ(awaited.checks(), 0u);
  EXPECT_EQ(peer.kept, (std::vector<AwaitPeer::Kept>{{"a", json{{"contents", "int a"}}, 120}}));
  EXPECT_TRUE(peer.paced.empty()) << "a hover does not pace completions";
  awaited.answered(id, result(nullptr));
  EXPECT_EQ(peer.kept.size(), 1u) << "one answer per check";
}

TEST_F(AwaitedAlone, at_most_two_checks_run_and_the_oldest_is_cancelled_for_a_third) {
  check("a");
  peer.manual.advance(1ms);
  check("b");
  peer.manual.advance(1ms);
  check("c");
  EXPECT_EQ(awaited.checks(), 2u);
  EXPECT_FALSE(awaited.checking("a"));
  EXPECT_TRUE(awaited.checking("b"));
  EXPECT_TRUE(awaited.checking("c"));
  EXPECT_EQ(peer.engine().cancels, std::vector<json>{json({{"id", "a"}})});
  EXPECT_EQ(peer.outcomes, (std::vector<std::string>{"detached", "detached", "dropped", "detached"}));
}

TEST_F(AwaitedAlone, a_failed_answer_an_engine_out_of_service_or_thirty_seconds_drop_a_check) {
  std::uint64_t const failed = check("a");
  engine::Answer error = result(json{{"code", -32603}, {"message", "no"}});
  error.kind = engine::Answer::Kind::error;
  awaited.answered(failed, error);

  std::uint64_t const idle = check("b");
  peer.out_of_service = true;
  awaited.answered(idle, result(json{{"contents", "int b"}}));
  peer.out_of_service = false;

  check("c");
  ASSERT_TRUE(awaited.deadline());
  EXPECT_EQ(*awaited.deadline(), peer.time.now() + 30s);
  peer.manual.advance(29s);
  awaited.timers(peer.time.now());
  EXPECT_TRUE(awaited.checking("c"));
  peer.manual.advance(1s);
  awaited.timers(peer.time.now());
  EXPECT_FALSE(awaited.checking("c"));
  EXPECT_EQ(peer.engine().cancels, std::vector<json>{json({{"id", "c"}})});

  EXPECT_TRUE(peer.kept.empty());
  EXPECT_EQ(peer.outcomes,
            (std::vector<std::string>{"detached", "dropped", "detached", "dropped", "detached", "dropped"}));
  EXPECT_FALSE(awaited.deadline());
}

}  // namespace
}  // namespace orchestrator
