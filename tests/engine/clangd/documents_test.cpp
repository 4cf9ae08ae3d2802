// The engine's record of each document: what a close, a lost clangd and a
// file status each forget or keep, and that a record goes with its last
// field.
#include "engine/clangd/documents.h"

#include <functional>

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

// A fixed start, so that later times can be written as exact offsets from it without reading a
// clock.
DocumentTime const T0{};

TEST(Documents, letting_go_forgets_what_clangd_held_and_the_record_goes_with_its_last_field) {
  Documents docs;
  docs.opened("file:///a.cpp", 3, 42, T0);
  // Set directly on the record, so that the close below has more than the open itself to clear;
  // had it stayed, the record could not go.
  docs.at("file:///a.cpp").insertions = std::vector<Insertion>{{1, 2}};
  EXPECT_TRUE(docs.is_open("file:///a.cpp"));
  EXPECT_TRUE(docs.awaits_first_diagnostics("file:///a.cpp"));
  EXPECT_EQ(docs.awaiting(), std::vector<std::string>{"file:///a.cpp"});

  // The result tells whether clangd held the document. Nothing else was noted for this one, so its
  // record goes too, and a second call finds nothing to let go.
  EXPECT_TRUE(docs.let_go("file:///a.cpp"));
  EXPECT_EQ(docs.find("file:///a.cpp"), nullptr);
  EXPECT_FALSE(docs.let_go("file:///a.cpp"));  // nothing held twice

  // clangd's state of a document outlives its close: the status still says it.
  docs.opened("file:///b.cpp", 1, 7, T0);
  // The noted state is the one field that outlasts the close, and it alone keeps the record
  // findable while the document no longer counts as open.
  docs.note_state("file:///b.cpp", "idle", "t1");
  EXPECT_TRUE(docs.let_go("file:///b.cpp"));
  ASSERT_NE(docs.find("file:///b.cpp"), nullptr);
  EXPECT_FALSE(docs.is_open("file:///b.cpp"));
  EXPECT_EQ(docs.states(), (nlohmann::json{{"file:///b.cpp", "idle"}}));
  EXPECT_EQ(docs.insertions("file:///b.cpp"), nullptr);

  // Dropping only the version keeps the wait for diagnostics.
  docs.opened("file:///c.cpp", 1, 7, T0);
  // As with let_go, the result tells whether there was something to drop, so the repeat returns
  // false.
  EXPECT_TRUE(docs.drop_version("file:///c.cpp"));
  EXPECT_FALSE(docs.drop_version("file:///c.cpp"));
  EXPECT_TRUE(docs.awaits_first_diagnostics("file:///c.cpp"));
  // Diagnostics end the wait. That none is left also shows that letting go of the first two
  // documents ended theirs.
  docs.diagnosed("file:///c.cpp");
  EXPECT_FALSE(docs.any_awaiting());
}

TEST(Documents, the_state_history_keeps_the_last_ten_changes) {
  Documents docs;
  docs.note_state("u", "parsing", "t0");
  docs.note_state("u", "parsing", "t1");  // said again: nothing new
  // With the first parsing entry, the twelve new states make thirteen changes, so the oldest three
  // fall out. State i is noted at t(i + 2), which puts state 2 at t4 in front and state 11 at t13
  // at the back.
  for (int i = 0; i < 12; ++i) docs.note_state("u", "state " + std::to_string(i), "t" + std::to_string(i + 2));
  auto const& history = docs.find("u")->state_history;
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front(), (std::pair<std::string, std::string>{"t4", "state 2"}));
  EXPECT_EQ(history.back(), (std::pair<std::string, std::string>{"t13", "state 11"}));
  EXPECT_EQ(docs.state("u"), "state 11");
}

TEST(Documents, a_lost_clangd_forgets_what_it_held_and_its_builds_but_not_the_typing_or_build_times) {
  Documents docs;
  docs.opened("a", 2, 1, T0);
  docs.at("a").reopened_at = T0;
  // The typing hold carries a waiting request, so that the test can tell later whether the request
  // survives the loss of clangd along with the hold.
  docs.hold_typing("a") = Typing{"/a.cpp", 2, T0 + 1s, {}};
  docs.at("a").typing->waiting.push_back({nlohmann::json{{"id", 1}}, {}, T0 + 5s});
  docs.note_state("a", "building", "t0");
  docs.opened("b", 1, 1, T0);
  docs.set_disk_build("b", DiskBuild{"/b.cpp", T0 + 3s});

  // The first stage clears the open version and the reopen time. The wait for diagnostics, the
  // typing hold and the disk build must outlast it, since they are dropped or taken by the
  // separate calls that follow.
  docs.forget_what_clangd_held();
  EXPECT_FALSE(docs.is_open("a"));
  EXPECT_FALSE(docs.find("a")->reopened_at.has_value());
  EXPECT_TRUE(docs.awaits_first_diagnostics("a"));
  EXPECT_TRUE(docs.any_typing());
  EXPECT_TRUE(docs.any_disk_build());

  // The second stage ends the waits, the disk builds and the noted states, but leaves the typing
  // hold for its owner to take.
  docs.forget_builds();
  EXPECT_FALSE(docs.any_awaiting());
  EXPECT_FALSE(docs.any_disk_build());
  EXPECT_EQ(docs.states(), nlohmann::json::object());

  // The holds are moved out to the caller with their waiting requests inside, so a request is not
  // lost when the document's hold ends.
  std::vector<Typing> typing = docs.take_all_typing();
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_EQ(typing[0].waiting.size(), 1u);
  EXPECT_FALSE(docs.any_typing());
  ASSERT_NE(docs.find("b"), nullptr);  // when clangd opened it, until the next one starts
  // The open time was the last thing kept for b, so forgetting it removes the record.
  docs.forget_open_times();
  EXPECT_EQ(docs.find("b"), nullptr);
}

// The counts and sets the engine reads every turn equal what a walk over
// every record gives, after each change of state.
TEST(Documents, the_kept_counts_equal_a_walk_over_every_record) {
  Documents docs;
  // Recomputes each answer from the records themselves and compares it with what the accessors
  // return. The lists are compared in order too, so awaiting() and the two uri sets must follow
  // the iteration order of the records.
  auto expect_as_walked = [&](char const* what) {
    std::vector<std::string> awaiting, typing, disk;
    bool too_large = false;
    for (auto const& [uri, doc] : docs) {
      if (doc.awaiting_first_diagnostics) awaiting.push_back(uri);
      if (doc.typing) typing.push_back(uri);
      if (doc.disk_build) disk.push_back(uri);
      too_large = too_large || doc.too_large;
    }
    EXPECT_EQ(docs.awaiting(), awaiting) << what;
    EXPECT_EQ(docs.awaiting_count(), awaiting.size()) << what;
    EXPECT_EQ(docs.any_awaiting(), !awaiting.empty()) << what;
    // Copied into a vector because the kept collection has its own type; the copy also makes a uri
    // listed twice show up as a difference.
    EXPECT_EQ(std::vector<std::string>(docs.typing_uris().begin(), docs.typing_uris().end()), typing) << what;
    EXPECT_EQ(docs.any_typing(), !typing.empty()) << what;
    EXPECT_EQ(std::vector<std::string>(docs.disk_build_uris().begin(), docs.disk_build_uris().end()), disk) << what;
    EXPECT_EQ(docs.any_disk_build(), !disk.empty()) << what;
    EXPECT_EQ(docs.any_too_large(), too_large) << what;
  };
  struct Step {
    char const* what;
    std::function<void()> change;
  };
  // The steps run on one Documents object and build on each other, so their order matters: a later
  // step ends or repeats what an earlier one began.
  std::vector<Step> const steps = {
      {"c, a and b opened",
       [&] {
         // Opened out of alphabetical order, so that a list kept in order of arrival would differ
         // from a walk in key order.
         for (char const* u : {"c", "a", "b"}) docs.opened(u, 1, 1, T0);
       }},
      {"a opened again", [&] { docs.opened("a", 2, 2, T0 + 1s); }},
      {"b diagnosed", [&] { docs.diagnosed("b"); }},
      {"b diagnosed twice", [&] { docs.diagnosed("b"); }},
      {"d awaited without an open", [&] { docs.await_first_diagnostics("d", T0); }},
      {"c no longer awaited", [&] { docs.stop_awaiting("c"); }},
      {"a's version dropped", [&] { docs.drop_version("a"); }},
      {"a and c held for typing",
       [&] {
         docs.hold_typing("a");
         docs.hold_typing("c");
         // Holding a again must not enter it twice, or a single take would leave a stale entry
         // behind.
         docs.hold_typing("a");
       }},
      {"c's typing ends", [&] { (void)docs.take_typing("c"); }},
      {"b and e built from disk",
       [&] {
         // b already has a record from its open, while e gets one through the disk build alone.
         docs.set_disk_build("b", {"/b", T0});
         docs.set_disk_build("e", {"/e", T0});
       }},
      {"b's disk build ends", [&] { EXPECT_TRUE(docs.clear_disk_build("b")); }},
      {"an unknown disk build ends", [&] { EXPECT_FALSE(docs.clear_disk_build("z")); }},
      {"f and d too large",
       [&] {
         docs.set_too_large("f", true);
         docs.set_too_large("d", true);
       }},
      {"f no longer",
       [&] {
         // Once the flag is cleared f has nothing left to keep, so prune may drop its record; d is
         // still flagged at this point, so the answer for any must not turn false with f.
         docs.set_too_large("f", false);
         docs.prune("f");
       }},
      {"d let go", [&] { docs.let_go("d"); }},
      {"clangd's holdings lost", [&] { docs.forget_what_clangd_held(); }},
      {"clangd's builds lost", [&] { docs.forget_builds(); }},
      {"a opened after", [&] { docs.opened("a", 3, 3, T0 + 2s); }},
      {"every typing hold taken", [&] { (void)docs.take_all_typing(); }},
      {"open times forgotten", [&] { docs.forget_open_times(); }},
      {"d no longer too large", [&] { docs.set_too_large("d", false); }},
  };
  for (Step const& step : steps) {
    // The check follows each single change, so a count that drifts is reported under the step that
    // caused it.
    step.change();
    expect_as_walked(step.what);
  }
  // Fixes the end result independently of the walk: forgetting the builds ended the earlier waits,
  // and a was opened once more after that.
  EXPECT_EQ(docs.awaiting(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace engine::clangd
