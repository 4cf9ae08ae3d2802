// The analysis target's selection: one runs at a time and its answer is
// taken only for the inputs it read; a passing failure is tried again a
// second later, five times at most; a project that needs none drops it.
#include "orchestrator/model/targetselector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using Answer = TargetSelector::Answer;

// The workspace as the selector sees it: a real folder, workers and channel,
// on a clock the test moves.
struct FakePeer final : fake::PeerAt<TargetSelector::Peer> {};

struct Selector : testing::Test {
  // The answer of the selection that ran, as the session hands it on.
  Answer answer_of_next() {
    std::optional<Event> event = peer.channel->pop();
    EXPECT_TRUE(event && event->kind == Event::Kind::selected_target && event->root == "w");
    if (!event || event->model == nullptr) return Answer::stale;
    return selector.selected(event->generation, event->payload, event->model->target_selection);
  }
  // A failure that may pass, answered for the inputs as they are.
  Answer passing_failure() {
    project::TargetSelection failed;
    failed.mode = "explicit";
    failed.transient = true;
    return selector.selected(selector.generation(), {{"input", peer.options.zuvo_target}}, failed);
  }

  FakePeer peer;
  TargetSelector selector{peer};
};

TEST_F(Selector, one_selection_runs_at_a_time_and_settles_with_its_inputs) {
  peer.options.zuvo_target = "project";
  EXPECT_FALSE(selector.refresh(true));
  EXPECT_TRUE(selector.running());
  std::int32_t const generation = selector.generation();
  EXPECT_FALSE(selector.refresh(true)) << "still running";
  EXPECT_EQ(selector.generation(), generation) << "no second selection while one runs";
  EXPECT_EQ(selector.describe(nullptr), nullptr) << "none in use yet";

  EXPECT_EQ(answer_of_next(), Answer::settled_new);
  EXPECT_FALSE(selector.running());
  EXPECT_EQ(selector.selection().mode, "project");
  EXPECT_TRUE(selector.refresh(true)) << "its inputs did not move";
  EXPECT_FALSE(selector.running());
  json shown = selector.describe(nullptr);
  EXPECT_EQ(shown["mode"], "project");
  EXPECT_EQ(shown["pending"], true) << "no model was described for it";

  selector.forget_inputs();
  EXPECT_FALSE(selector.refresh(true)) << "chosen again";
  EXPECT_EQ(answer_of_next(), Answer::settled_same);
}

TEST_F(Selector, an_answer_is_taken_only_for_its_own_generation_and_inputs) {
  peer.options.zuvo_target = "auto";
  EXPECT_FALSE(selector.refresh(true));
  ASSERT_TRUE(selector.input_watch_at());
  EXPECT_EQ(*selector.input_watch_at(), peer.time.now() + 30s);
  // The root's compile database appears while the selection reads it.
  std::ofstream(peer.root + "/compile_commands.json") << "[]";
  EXPECT_EQ(answer_of_next(), Answer::inputs_moved);
  EXPECT_TRUE(selector.selection().mode.empty()) << "not taken";
  EXPECT_FALSE(selector.refresh(true));
  EXPECT_EQ(answer_of_next(), Answer::settled_new);
  EXPECT_EQ(selector.selection().mode, "auto");

  // The watch looks every thirty seconds and finds the database changed.
  peer.manual.advance(29s);
  EXPECT_FALSE(selector.inputs_moved(peer.time.now()));
  peer.manual.advance(1s);
  EXPECT_FALSE(selector.inputs_moved(peer.time.now())) << "nothing moved";
  EXPECT_EQ(*selector.input_watch_at(), peer.time.now() + 30s);
  std::ofstream(peer.root + "/compile_commands.json") << "[{}]";
  peer.manual.advance(30s);
  EXPECT_TRUE(selector.inputs_moved(peer.time.now()));

  // A selection since replaced, or forgotten when none is needed, is stale.
  EXPECT_FALSE(selector.refresh(true));
  std::int32_t const replaced = selector.generation();
  EXPECT_TRUE(selector.refresh(false)) << "a project that needs none is up to date";
  EXPECT_FALSE(selector.running());
  EXPECT_TRUE(selector.selection().mode.empty());
  EXPECT_FALSE(selector.deadline());
  EXPECT_EQ(selector.describe(nullptr), nullptr);
  EXPECT_EQ(answer_of_next(), Answer::stale);
  EXPECT_GT(selector.generation(), replaced);
}

TEST_F(Selector, a_passing_failure_is_tried_again_a_second_later_five_times_at_most) {
  peer.options.zuvo_target = "x86_64-linux-gnu";
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(passing_failure(), Answer::retrying);
    ASSERT_TRUE(selector.retry_at());
    EXPECT_EQ(*selector.deadline(), peer.time.now() + 1s);
    EXPECT_FALSE(selector.retry_due(peer.time.now()));
    peer.manual.advance(1s);
    EXPECT_TRUE(selector.retry_due(peer.time.now()));
    EXPECT_FALSE(selector.retry_due(peer.time.now())) << "due once";
  }
  EXPECT_EQ(passing_failure(), Answer::settled_new) << "the sixth failure is kept";
  EXPECT_TRUE(selector.selection().transient);
  EXPECT_FALSE(selector.retry_at());
}

}  // namespace
}  // namespace orchestrator
