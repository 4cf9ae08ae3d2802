// What the model load road decides from its state: what follows a running
// load, when a load runs online, when a needed download may be offered and
// asked again, and the paces of failures and manual reloads.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orchestrator/model/loadstate.h"

namespace {

using orchestrator::ModelLoadState;
using namespace std::chrono_literals;

TEST(ModelLoadState, loads_asked_while_one_runs_become_one_reload_after_it) {
  ModelLoadState state;
  EXPECT_FALSE(state.defer_to_running_load()) << "nothing runs: the load starts";
  state.begin(false);
  EXPECT_TRUE(state.model_loading());
  EXPECT_TRUE(state.defer_to_running_load());
  EXPECT_TRUE(state.defer_to_running_load());
  state.finished();
  EXPECT_FALSE(state.model_loading());
  EXPECT_TRUE(state.take_reload_after_load());
  EXPECT_FALSE(state.take_reload_after_load()) << "two asks while loading owe one reload, not two";
  EXPECT_FALSE(state.defer_to_running_load());

  // A load whose model is discarded drops the reload it owed.
  state.begin(false);
  EXPECT_TRUE(state.defer_to_running_load());
  state.drop_reload_after_load();
  EXPECT_FALSE(state.take_reload_after_load());
}

// Whether a load runs online, and whether the status may then offer to fetch
// what the producer needs: only after a load that was offline.
TEST(ModelLoadState, a_load_is_online_when_set_or_asked_and_only_an_offline_one_offers_the_download) {
  struct Case {
    char const* name;
    bool always_online;  // the session's build tool is "online"
    bool asked;          // the user asked to fetch, with something to fetch
    bool online;
    bool online_run;
    bool offer_download;
  };
  std::vector<Case> const cases = {
      {"offline by default", false, false, false, false, true},
      {"asked once", false, true, true, true, false},
      {"always online", true, false, true, false, false},
      {"asked while always online", true, true, true, false, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ModelLoadState state;
    EXPECT_TRUE(state.last_load_offline()) << "before any load";
    if (c.asked) EXPECT_TRUE(state.ask_online(true));
    ModelLoadState::Start start = state.begin(c.always_online);
    EXPECT_EQ(start.online, c.online);
    EXPECT_EQ(start.online_run, c.online_run);
    EXPECT_EQ(state.online_run(), c.online_run);
    EXPECT_EQ(state.last_load_offline(), !c.online);
    state.finished();
    EXPECT_EQ(state.take_online_run(), c.online_run);
    EXPECT_FALSE(state.online_run());
    state.note_needs_download(true, {});
    EXPECT_EQ(state.needs_download_offline(), c.offer_download);
    state.note_needs_download(false, {});
    EXPECT_FALSE(state.needs_download_offline());

    // The request is used up by the load it started.
    EXPECT_EQ(state.begin(false).online, false);
  }
}

TEST(ModelLoadState, online_is_asked_only_with_something_to_fetch_and_no_run_going) {
  ModelLoadState state;
  EXPECT_FALSE(state.ask_online(false));
  EXPECT_FALSE(state.begin(false).online) << "a refused ask leaves the load offline";
  state.finished();
  EXPECT_TRUE(state.ask_online(true));
  state.begin(false);
  EXPECT_FALSE(state.ask_online(true)) << "an online run is going";
  state.finished();
  EXPECT_TRUE(state.take_online_run());
  EXPECT_TRUE(state.ask_online(true));
}

TEST(ModelLoadState, a_needed_download_is_asked_again_offline_later_each_time_until_it_is_gone) {
  ModelLoadState state;
  ModelLoadState::Time now{};
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 5; ++i) {
    state.begin(false);
    state.finished();
    state.note_needs_download(true, now);
    ASSERT_TRUE(state.download_retry_at());
    EXPECT_FALSE(state.download_retry_due(*state.download_retry_at() - 1ms));
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*state.download_retry_at() - now).count());
    now = *state.download_retry_at();
    EXPECT_TRUE(state.download_retry_due(now));
    EXPECT_FALSE(state.download_retry_due(now)) << "due once";
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 300, 300}));

  // Asking to fetch takes the place of the offline retry.
  state.note_needs_download(true, now);
  ASSERT_TRUE(state.ask_online(true));
  EXPECT_FALSE(state.download_retry_at());

  // Once nothing is needed, the next need starts the back-off again.
  state.note_needs_download(false, now);
  EXPECT_FALSE(state.download_retry_at());
  state.note_needs_download(true, now);
  EXPECT_EQ(*state.download_retry_at() - now, 30s);
}

TEST(ModelLoadState, failed_loads_back_off_until_one_succeeds) {
  ModelLoadState state;
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(state.load_failed());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 300, 300, 300}));
  EXPECT_EQ(state.load_failures(), 6u);
  state.load_succeeded();
  EXPECT_EQ(state.load_failed(), 30);
}

// A database found invalid just after it was written is read again, five
// times in a row at most; then, or once it is old or valid, the count starts
// again.
TEST(ModelLoadState, a_database_being_written_is_read_again_five_times_at_most) {
  ModelLoadState state;
  std::vector<std::int32_t> attempts;
  while (auto attempt = state.reread(true)) attempts.push_back(*attempt);
  EXPECT_EQ(attempts, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(state.reread(true), 1) << "the sixth gave up and started the count again";

  EXPECT_FALSE(state.reread(false)) << "an old file is not waited for";
  EXPECT_EQ(state.reread(true), 1);
  EXPECT_EQ(state.reread(true), 2);
  state.database_valid();
  EXPECT_EQ(state.reread(true), 1);
}

TEST(ModelLoadState, manual_reloads_at_most_every_thirty_seconds) {
  struct Case {
    std::chrono::milliseconds after;
    bool allowed;
  };
  std::vector<Case> const cases = {{0ms, false}, {29'999ms, false}, {30'000ms, true}, {31'000ms, true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.after.count());
    ModelLoadState state;
    ModelLoadState::Time const start{};
    EXPECT_TRUE(state.manual_reload_allowed(start)) << "the first is let through";
    EXPECT_EQ(state.manual_reload_allowed(start + c.after), c.allowed);
  }
  // A refused reload does not move the gate.
  ModelLoadState state;
  ModelLoadState::Time const start{};
  ASSERT_TRUE(state.manual_reload_allowed(start));
  EXPECT_FALSE(state.manual_reload_allowed(start + 20s));
  EXPECT_TRUE(state.manual_reload_allowed(start + 30s));
  EXPECT_FALSE(state.manual_reload_allowed(start + 40s));
}

TEST(ModelLoadState, a_structure_reload_does_not_replace_a_build_input_reload) {
  struct Case {
    char const* name;
    bool reload_due;
    bool due_for_structure;
    bool waits;
  };
  std::vector<Case> const cases = {
      {"nothing due", false, false, false},
      {"a build-input reload due", true, false, true},
      {"a structure reload due", true, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ModelLoadState state;
    state.reload_for_structure(c.due_for_structure);
    EXPECT_EQ(state.structure_reload_waits(c.reload_due), c.waits);
  }
}

TEST(ModelLoadState, the_scan_the_startup_note_and_the_producer_reset_happen_once) {
  ModelLoadState state;
  EXPECT_TRUE(state.start_inferred());
  EXPECT_FALSE(state.start_inferred());

  EXPECT_TRUE(state.note_startup_model());
  EXPECT_FALSE(state.note_startup_model());
  state.restart();
  EXPECT_TRUE(state.note_startup_model()) << "a restarted workspace notes its first model again";

  EXPECT_FALSE(state.take_producer_reset());
  state.reset_producer_states();
  EXPECT_TRUE(state.take_producer_reset());
  EXPECT_FALSE(state.take_producer_reset());
}

}  // namespace
