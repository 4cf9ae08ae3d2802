// The cache work alone, given a fake of what it may call: the tasks asked
// while one runs come as one follow-up that sweeps when any of them asked
// to, a task whose thread does not start leaves the next free to, and a
// reset sets aside what came from the cache, forgets it, and loads and
// plans again.
#include "orchestrator/cache/cachework.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

// A peer that does no work: calls that would change something are noted in steps in the order they
// come, so a test can compare the whole sequence. It offers no engines, no core and no plan.
struct CachePeer final : fake::PeerAt<CacheWork::Peer> {
  json const& initialize_params() const override { return params; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return engines; }
  engine::Engine* core() const override { return nullptr; }
  // Null until a test fills model, which is the switch between a reset that only loads and one
  // that also replans.
  project::ProjectModel const* current_model() const override { return model ? &*model : nullptr; }
  void reset_producer_states() override { steps.push_back("producer states reset"); }
  void start_load() override { steps.push_back("load"); }
  normalize::EnginePlan const* engine_plan() const override { return nullptr; }
  void replan() override { steps.push_back("replan"); }
  // Lies below the cache directory, as the answers folder does, so a reset finds on disk the
  // folders the test made there.
  std::string token_folder() const override { return cache_folder.cache_directory() + "/tokens"; }
  void forget_kept_tokens() override { steps.push_back("tokens forgotten"); }
  std::string answers_folder() const override { return cache_folder.cache_directory() + "/answers"; }
  void forget_kept_answers() override { steps.push_back("answers forgotten"); }
  // Keeps the kind and drops the payload, as the tests compare only which events were noted.
  void note_event(std::string_view kind, json) override { events.emplace_back(kind); }

  // The swept_cache event the task posted, as the session hands it on.
  json swept_payload() {
    // Takes one event off the channel. With none there the expectation fails and a null value is
    // returned, so the optional is not read while empty.
    std::optional<Event> event = channel->pop();
    EXPECT_TRUE(event && event->kind == Event::Kind::swept_cache && event->root == key);
    return event ? event->payload : json();
  }

  json params = json::object();
  std::vector<std::unique_ptr<engine::Engine>> engines;
  std::optional<project::ProjectModel> model;
  std::vector<std::string> steps;
  std::vector<std::string> events;
};

// Replaces the start of a thread with a hook that stores the body. Tests then run each task by
// calling it on their own thread, which makes the moment between start and finish theirs to
// choose.
struct CacheWorkAlone : testing::Test {
  CacheWorkAlone() {
    work.tasks().start_thread = [this](std::function<void()> body) {
      // False stands for a thread that could not be started; the body is dropped and does not run.
      if (!threads_start) return false;
      bodies.push_back(std::move(body));
      return true;
    };
  }
  // Must stay declared before work, whose initializer takes references to the peer and its stores.
  CachePeer peer;
  CacheWork work{peer, peer.stores};
  bool threads_start = true;
  std::vector<std::function<void()>> bodies;
};

TEST_F(CacheWorkAlone, tasks_asked_while_one_runs_come_as_one_follow_up_that_sweeps_if_any_asked) {
  constexpr std::int64_t ANY = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(work.fragment(), nullptr) << "no report yet";
  // The third argument comes back as reportOnly in the payload. All three calls return true,
  // though only the first has started a body, so true means accepted and not yet running.
  EXPECT_TRUE(work.start_task("first", ANY, true));
  EXPECT_TRUE(work.start_task("second", ANY, false));
  EXPECT_TRUE(work.start_task("third", ANY, true));
  ASSERT_EQ(bodies.size(), 1u) << "one task at a time";

  bodies[0]();
  // The body only posts its result; the test carries it to swept by hand, and that call updates
  // the status and notes the event.
  json first = peer.swept_payload();
  EXPECT_EQ(first["origin"], "first");
  EXPECT_EQ(first["reportOnly"], true);
  EXPECT_TRUE(work.swept(first)) << "the status is updated";
  EXPECT_EQ(peer.events, std::vector<std::string>{"cache-swept"});
  ASSERT_NE(work.fragment(), nullptr);
  EXPECT_EQ(work.fragment()["state"], "ok");

  ASSERT_EQ(bodies.size(), 2u) << "the follow-up";
  // One body answers for both waiting requests. Their flags are false and true, and one request to
  // sweep is enough, so reportOnly becomes false; the origin names neither of them.
  bodies[1]();
  json follow_up = peer.swept_payload();
  EXPECT_EQ(follow_up["origin"], "coalesced");
  EXPECT_EQ(follow_up["reportOnly"], false) << "the second asked to sweep";
  EXPECT_TRUE(work.swept(follow_up));
  EXPECT_EQ(bodies.size(), 2u) << "nothing asked meanwhile";

  // A thread that does not start clears the mark: the next task may run.
  threads_start = false;
  // The hook refuses, so the call reports false and the number of bodies stays at 2.
  EXPECT_FALSE(work.start_task("lost", ANY, true));
  threads_start = true;
  EXPECT_TRUE(work.start_task("next", ANY, true));
  // The count is the real proof: a task merely queued behind a stale mark would also return true,
  // but would leave the count at 2.
  EXPECT_EQ(bodies.size(), 3u);
}

TEST_F(CacheWorkAlone, a_reset_sets_aside_what_came_from_the_cache_forgets_it_and_loads_again) {
  std::string const directory = peer.cache_folder.cache_directory();
  std::filesystem::create_directories(directory + "/tokens");
  std::filesystem::create_directories(directory + "/answers");
  std::ofstream(directory + "/model.compile_commands.json") << "{}";
  std::ofstream(directory + "/status.json") << "{}";

  // Moves things out of the way without deleting them: the folders vanish from the cache directory
  // and turn up in one folder named in aside. Deletion is left to run_reset.
  ResetStart start = work.reset();
  EXPECT_EQ(peer.steps,
            (std::vector<std::string>{"tokens forgotten", "answers forgotten", "producer states reset", "load"}))
      << "no model: nothing to plan";
  EXPECT_FALSE(std::filesystem::exists(directory + "/tokens"));
  EXPECT_FALSE(std::filesystem::exists(directory + "/answers"));
  EXPECT_FALSE(std::filesystem::exists(directory + "/model.compile_commands.json"));
  EXPECT_TRUE(std::filesystem::exists(directory + "/status.json")) << "not the cache's";
  ASSERT_EQ(start.aside.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(start.aside[0] + "/tokens"));

  // Does the slow part with nothing but the start record, and returns a payload that swept takes
  // just as it takes a sweep's.
  json removed = run_reset(start);
  EXPECT_FALSE(std::filesystem::exists(start.aside[0]));
  // Emptied so that the check below shows that reporting the removal starts no second load.
  peer.steps.clear();
  EXPECT_TRUE(work.swept(removed)) << "the status is updated";
  EXPECT_EQ(peer.events, std::vector<std::string>{"cache-reset"});
  EXPECT_TRUE(peer.steps.empty());

  // A default model is enough, as only its presence matters; replan now comes before load, and the
  // comparison holds that order.
  peer.model.emplace();
  peer.steps.clear();
  (void)work.reset();
  EXPECT_EQ(peer.steps, (std::vector<std::string>{"tokens forgotten", "answers forgotten", "producer states reset",
                                                  "replan", "load"}));
}

}  // namespace
}  // namespace orchestrator
