// The workspace's own questions to the core engine: a member completion's
// named receiver is asked its type (at most two at once) and the cache
// learns it; a completion is asked ahead only while the engine is idle and
// ready, where the user last asked, and what comes back is kept or marks
// the place spent.
#include "orchestrator/routing/prefetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "base/uri.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

// The workspace as the prefetcher sees it: a core engine that holds every
// request until the test answers it, and a status the test says is ready.
struct FakePeer final : fake::WorkspacePlace, Prefetcher::Peer {
  // Returning nullopt leaves the request held in the fake engine until a test calls release, and
  // asked keeps each message in the order sent. The callback captures this, so a FakePeer must
  // stay where it was built.
  FakePeer() {
    core_engine = &clangd;
    clangd.answer = [this](engine::RequestView const&, json const& message) -> std::optional<engine::Answer> {
      asked.push_back(message);
      return std::nullopt;
    };
  }

  std::string const& workspace_root() const override { return root; }
  base::Clock const& clock() const override { return time; }
  // Tests set core_engine to null to play a workspace that has no core engine.
  engine::Engine* core() const override { return core_engine; }
  bool closing() const override { return going; }
  bool shown_ready() const override { return ready; }
  // The workspace's later(): the reply runs when the workspace's operation
  // is over, which in this test is at once.
  engine::Reply later(engine::Reply reply) override {
    // Counted so that a test can prove each request's reply was passed through later() and not
    // handed to the engine directly.
    ++later_replies;
    return reply;
  }
  bool core_out_of_service() const override { return out_of_service; }
  // The same constant that completion_at passes to read. The two must agree, or what the
  // prefetcher stores would not be found by the lookups the tests make.
  std::string answer_fingerprint(std::string const&, std::string const&) const override { return "fp"; }

  fake::FakeEngine clangd{"clangd", {}};
  std::vector<json> asked;
  int later_replies = 0;
  bool going = false;
  bool ready = true;
  bool out_of_service = false;
};

answering::Layer memory_layer() {
  answering::Settings settings;
  settings.cache = "memory";
  return answering::Layer(settings, "", "", {});
}

// With no labels this is still a well-formed completion list whose items are an empty array, which
// is the answer that marks a place as empty.
json items(std::vector<std::string> const& labels) {
  json list = json::array();
  for (auto const& label : labels) list.push_back({{"label", label}});
  return json{{"isIncomplete", false}, {"items", list}};
}

// Start and end are the same point, since only the place where the type is named matters to these
// tests.
json location(std::string const& uri, int line, int character) {
  json start{{"line", line}, {"character", character}};
  return json{{"uri", uri}, {"range", {{"start", start}, {"end", start}}}};
}

struct AskingAhead : testing::Test {
  std::string path(std::string const& name) const { return base::join_path(peer.root, name, base::host_path_style()); }
  std::string uri(std::string const& name) const { return base::path_to_uri(path(name), base::host_path_style()); }
  void open(std::string const& name, std::string const& text) {
    peer.documents.open(uri(name), path(name), "cpp", 1, text);
  }
  // Builds the key for a completion at this place without sending anything to the engine. The
  // tests use it both to start a receiver question and to look up afterwards what the cache holds.
  answering::Asked completion_at(std::string const& name, std::string const& text, int line, int character) {
    json params{{"textDocument", {{"uri", uri(name)}}}, {"position", {{"line", line}, {"character", character}}}};
    return *answers->read("textDocument/completion", uri(name), path(name), text, params, "fp");
  }

  FakePeer peer;
  // Held in an optional that the prefetcher refers to, so a test can replace the whole layer, and
  // with it the settings, under a living prefetcher.
  std::optional<answering::Layer> answers = memory_layer();
  // Declared last because it is built from the peer and the answers: members are destroyed in
  // reverse order, so it goes before what it refers to.
  Prefetcher prefetcher{peer, peer.stores, answers};
};

TEST_F(AskingAhead, a_member_completion_asks_its_named_receivers_type_once_it_is_not_known) {
  std::string const text = "struct S { int m; };\nvoid f(S* ptr, S s, S a[2]) {\n  ptr->\n  g().\n  s .\n  a[0].\n}\n";
  open("a.cpp", text);
  struct Case {
    char const* name;
    int line;
    int character;
    std::optional<base::Position> asks;  // where the receiver's type is asked
  };
  // The question is asked on the last character of the name, not behind it. In "  ptr->" the name
  // fills columns 2 to 4 and the cursor stands at 7, so column 4 is asked. In "  s ." the blank at
  // column 3 is stepped over and column 2 is asked. After a closing parenthesis or bracket there
  // is no name, so nothing is sent.
  std::vector<Case> const cases = {
      {"an arrow after a name", 2, 7, base::Position{2, 4}},
      {"a call has no name to ask about", 3, 6, std::nullopt},
      {"a dot after a blank and a name", 4, 5, base::Position{4, 2}},
      {"an index has no name to ask about", 5, 7, std::nullopt},
      {"not a member place", 0, 3, std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each row so that the counts below speak of this row alone. The answers layer is
    // kept across rows: S is already learnt for ptr when s is reached, and s is still asked, so
    // knowledge belongs to the receiver and not to the type.
    peer.asked.clear();
    prefetcher.learn_receiver_type(completion_at("a.cpp", text, c.line, c.character));
    ASSERT_EQ(peer.asked.size(), c.asks ? 1u : 0u);
    if (!c.asks) continue;
    EXPECT_EQ(peer.asked[0]["method"], "textDocument/typeDefinition");
    EXPECT_EQ(peer.asked[0]["params"]["position"], json({{"line", c.asks->line}, {"character", c.asks->character}}));
    EXPECT_EQ(peer.asked[0]["params"]["textDocument"]["uri"], uri("a.cpp"));
    // The engine names S: the cache learns the receiver's type, and the
    // question is not asked again.
    ASSERT_TRUE(peer.clangd.release(engine::Answer::result(location(uri("a.cpp"), 0, 7))));
    EXPECT_EQ(prefetcher.receiver_requests(), 0u);
    EXPECT_TRUE(answers->knows_type(completion_at("a.cpp", text, c.line, c.character)));
    prefetcher.learn_receiver_type(completion_at("a.cpp", text, c.line, c.character));
    EXPECT_EQ(peer.asked.size(), 1u);
  }
}

TEST_F(AskingAhead, at_most_two_receiver_questions_are_open_and_a_poor_answer_teaches_nothing) {
  std::string const text = "void f() {\n  p->\n  q->\n  r->\n}\n";
  open("a.cpp", text);
  prefetcher.learn_receiver_type(completion_at("a.cpp", text, 1, 5));
  prefetcher.learn_receiver_type(completion_at("a.cpp", text, 2, 5));
  // With p and q still open the third question is dropped, not queued: when one of them is
  // declined below, the open count falls to 1 instead of being filled up by r.
  prefetcher.learn_receiver_type(completion_at("a.cpp", text, 3, 5));
  ASSERT_EQ(peer.asked.size(), 2u);
  EXPECT_EQ(prefetcher.receiver_requests(), 2u);
  EXPECT_EQ(peer.asked[0]["id"], "marnel:answer:1");
  EXPECT_EQ(peer.asked[1]["id"], "marnel:answer:2") << "each of its own requests has its own id";
  EXPECT_EQ(peer.later_replies, 2) << "answers come back once the workspace's operation is over";

  ASSERT_TRUE(peer.clangd.release(engine::Answer::declined()));
  EXPECT_EQ(prefetcher.receiver_requests(), 1u) << "a declined question is no longer open";
  EXPECT_FALSE(answers->knows_type(completion_at("a.cpp", text, 1, 5)));
  ASSERT_TRUE(peer.clangd.release(engine::Answer::result(location(uri("a.cpp"), 40, 0))));
  EXPECT_EQ(prefetcher.receiver_requests(), 0u);
  EXPECT_FALSE(answers->knows_type(completion_at("a.cpp", text, 2, 5))) << "a place past the file's end";
  prefetcher.learn_receiver_type(completion_at("a.cpp", text, 3, 5));
  EXPECT_EQ(peer.asked.size(), 3u) << "room again";

  // The location released next is a real place in the file, so closing is the only thing that
  // keeps the type from being learnt. The open count must still fall to 0.
  peer.going = true;
  ASSERT_TRUE(peer.clangd.release(engine::Answer::result(location(uri("a.cpp"), 0, 5))));
  EXPECT_EQ(prefetcher.receiver_requests(), 0u);
  EXPECT_FALSE(answers->knows_type(completion_at("a.cpp", text, 3, 5))) << "nothing is learnt while the workspace goes";
}

TEST_F(AskingAhead, a_completion_is_asked_ahead_only_while_the_engine_is_idle_and_ready) {
  std::string const text = "void f() {\n  a.x;\n  b.y;\n}\n";
  open("a.cpp", text);
  auto now = peer.time.now();
  // Three seconds back puts the user's question beyond the quiet time, so in each row below only
  // the row's own condition can hold the request back.
  prefetcher.pace().note_request(now - 3s, uri("a.cpp"), base::Position{1, 4});
  struct Case {
    char const* name;
    // The defaults describe a workspace where asking ahead is allowed, and each row changes a
    // single one of them.
    bool busy = false;
    bool ready = true;
    bool core = true;
    bool prefetch = true;
  };
  std::vector<Case> const cases = {
      {.name = "a request or a check is open", .busy = true},
      {.name = "the status is not ready", .ready = false},
      {.name = "no core engine", .core = false},
      {.name = "prefetching is off", .prefetch = false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    peer.ready = c.ready;
    peer.core_engine = c.core ? &peer.clangd : nullptr;
    answering::Settings settings;
    settings.cache = "memory";
    settings.prefetch = c.prefetch;
    // The prefetch setting is given when a layer is built, hence a new layer for each row. The
    // empty TextOf is spelled out because emplace forwards its arguments and cannot deduce a type
    // from bare braces.
    answers.emplace(settings, "", "", answering::Layer::TextOf{});
    prefetcher.due(now, c.busy);
    EXPECT_TRUE(peer.asked.empty());
  }
  peer.ready = true;
  peer.core_engine = &peer.clangd;
  // Back to a layer with prefetching on. The refusals above leave nothing behind that blocks due:
  // the same time value succeeds further down.
  answers = memory_layer();
  std::string const other = "void g() {\n  c.z;\n}\n";
  open("b.cpp", other);
  // This question concerns b.cpp while the user's last request was in a.cpp. It blocks all the
  // same, because any open receiver question keeps the engine from counting as idle.
  prefetcher.learn_receiver_type(completion_at("b.cpp", other, 1, 4));
  ASSERT_EQ(peer.asked.size(), 1u);
  prefetcher.due(now, false);
  EXPECT_EQ(peer.asked.size(), 1u) << "a receiver question is open";
  ASSERT_TRUE(peer.clangd.release(engine::Answer::declined()));

  prefetcher.due(now, false);
  ASSERT_EQ(peer.asked.size(), 2u);
  EXPECT_EQ(peer.asked[1]["method"], "textDocument/completion");
  EXPECT_EQ(peer.asked[1]["params"]["position"], json({{"line", 1}, {"character", 4}}));
  // Counted when the request is sent; its answer is still held at this point.
  EXPECT_EQ(answers->background_counts().at("prefetched"), 1u);
  prefetcher.due(now, false);
  EXPECT_EQ(peer.asked.size(), 2u) << "one at a time";

  // An answer with items is kept, and its receiver's type asked.
  ASSERT_TRUE(peer.clangd.release(engine::Answer::result(items({"x1", "x2"}))));
  EXPECT_TRUE(answers->lookup(completion_at("a.cpp", text, 1, 4)).has_value());
  // The question about the receiver's type goes out while the completion's answer is being
  // handled, with no further call to due.
  ASSERT_EQ(peer.asked.size(), 3u);
  EXPECT_EQ(peer.asked[2]["method"], "textDocument/typeDefinition");
  ASSERT_TRUE(peer.clangd.release(engine::Answer::declined()));
}

TEST_F(AskingAhead, a_place_that_comes_back_empty_is_spent_and_a_restart_stops_asking_ahead) {
  std::string const text = "void f() {\n  a.x;\n  b.y;\n}\n";
  open("a.cpp", text);
  auto now = peer.time.now();
  prefetcher.pace().note_request(now - 3s, uri("a.cpp"), base::Position{1, 4});
  prefetcher.due(now, false);
  ASSERT_TRUE(peer.clangd.release(engine::Answer::result(items({}))));
  // The same time value is enough for the next place when due is called directly. The short wait
  // between places applies to the timer turn, which the last test covers.
  prefetcher.due(now, false);
  ASSERT_EQ(peer.asked.size(), 2u);
  EXPECT_EQ(peer.asked[1]["params"]["position"], json({{"line", 2}, {"character", 4}})) << "the next place";
  ASSERT_TRUE(peer.clangd.release(engine::Answer::result(items({}))));
  prefetcher.due(now, false);
  EXPECT_EQ(peer.asked.size(), 2u) << "no place left";
  // Both member places, {1, 4} and {2, 4}, came back empty, so the pace marks the user's last
  // question as used up by recording its time.
  EXPECT_EQ(prefetcher.pace().spent_for(), prefetcher.pace().last_at());

  // Out of service, what comes back is not kept.
  std::string const more = "void g() {\n  c.z;\n}\n";
  open("b.cpp", more);
  prefetcher.pace().note_request(now - 3s, uri("b.cpp"), base::Position{1, 4});
  // Being out of service does not stop the request from going out, as the third message shows. It
  // decides what happens to the answer: although it has an item, it is neither stored nor followed
  // by a question about its receiver.
  peer.out_of_service = true;
  prefetcher.due(now, false);
  ASSERT_EQ(peer.asked.size(), 3u);
  ASSERT_TRUE(peer.clangd.release(engine::Answer::result(items({"z1"}))));
  EXPECT_FALSE(answers->lookup(completion_at("b.cpp", more, 1, 4)).has_value());
  EXPECT_EQ(peer.asked.size(), 3u) << "nor its receiver asked";

  peer.out_of_service = false;
  // The earlier calls to due saw a restart count of 0, so 1 now reads as a restart during the
  // session.
  peer.clangd.restarts = 1;
  prefetcher.pace().note_request(now - 3s, uri("b.cpp"), base::Position{1, 4});
  prefetcher.due(now, false);
  EXPECT_TRUE(prefetcher.pace().stopped());
  // Putting the count back must not resume asking ahead: the stop is remembered and not worked out
  // again from the count.
  peer.clangd.restarts = 0;
  prefetcher.due(now, false);
  EXPECT_EQ(peer.asked.size(), 3u) << "not for the rest of the session";
}

TEST_F(AskingAhead, the_timer_turn_asks_ahead_once_the_quiet_wait_is_over) {
  std::string const text = "void f() {\n  a.x;\n  b.y;\n}\n";
  open("a.cpp", text);
  // Noted at the current time, so the quiet wait has only begun and the first timer turn may do no
  // more than set the deadline.
  prefetcher.pace().note_request(peer.time.now(), uri("a.cpp"), base::Position{1, 4});
  prefetcher.timers(peer.time.now(), false);
  EXPECT_TRUE(peer.asked.empty());
  ASSERT_TRUE(prefetcher.deadline());
  EXPECT_EQ(*prefetcher.deadline(), peer.time.now() + PrefetchPace::QUIET);
  peer.manual.advance(PrefetchPace::QUIET);
  // Exactly at the deadline, but busy. The turn sets a new deadline one quiet wait on: with the
  // question at t, this is t + QUIET and the request goes out at t + 2 * QUIET.
  prefetcher.timers(peer.time.now(), true);
  EXPECT_TRUE(peer.asked.empty()) << "busy";
  peer.manual.advance(PrefetchPace::QUIET);
  prefetcher.timers(peer.time.now(), false);
  EXPECT_EQ(peer.asked.size(), 1u) << "looked at again one quiet wait later";

  // The next place waits a moment after the answer came back.
  ASSERT_TRUE(peer.clangd.release(engine::Answer::result(items({}))));
  // No time has passed since the empty answer, so the second place has to wait until the clock has
  // moved on by NEXT.
  prefetcher.timers(peer.time.now(), false);
  EXPECT_EQ(peer.asked.size(), 1u);
  peer.manual.advance(PrefetchPace::NEXT);
  prefetcher.timers(peer.time.now(), false);
  EXPECT_EQ(peer.asked.size(), 2u);
}

}  // namespace
}  // namespace orchestrator
