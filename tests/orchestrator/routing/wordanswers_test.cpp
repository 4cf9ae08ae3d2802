// Completion while a word is typed, answered without asking the core engine
// again: from the word answer, from a late answer, or by waiting for a late
// completion; and the workspace's own questions: receiver types and
// completions asked ahead of the user.
#include <gtest/gtest.h>

#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;
using namespace std::chrono_literals;
using Hold = std::optional<engine::Answer>;

// With no labels this still gives a well-formed completion list whose "items" is an empty array,
// which the tests use as an empty answer.
json items(std::initializer_list<char const*> labels, bool incomplete = false) {
  json list = json::array();
  for (char const* label : labels) list.push_back(json{{"label", label}});
  return json{{"isIncomplete", incomplete}, {"items", list}};
}

// A content change without a range replaces the whole document, so `text` is the full new text and
// no edit has to be worked out.
void change(WorkspaceFixture& f, std::string const& relative, int version, std::string const& text) {
  f.workspace->did_change(json::object(), json{{"textDocument", {{"uri", f.uri(relative)}, {"version", version}}},
                                               {"contentChanges", json::array({json{{"text", text}}})}});
}

// A completion result may be a bare array or a list object, so both are read. A result that isn't
// an array must have "items".
json labels_of(json const& result) {
  json out = json::array();
  for (json const& item : result.is_array() ? result : result["items"]) out.push_back(item["label"]);
  return out;
}

// The part alone: how long a word answer and a late answer serve, and what
// each keeps.
TEST(WordAnswers, serve_within_their_lives_and_forget_what_does_not_serve) {
  using orchestrator::WordAnswers;
  // Every call below gets its time as an offset from `t0`, so the limits are tested to the
  // millisecond without waiting.
  auto const t0 = std::chrono::steady_clock::now();
  // The two texts differ by the one letter typed. The cursor follows the word: two spaces, "vec."
  // and "pu" make column 8, and "pus" makes 9.
  std::string const first = "  vec.pu\n", typed = "  vec.pus\n";
  json const complete = items({"push_back", "pop_back"});
  struct Case {
    char const* name;
    std::chrono::milliseconds after;
    bool served;
  };
  // The life is inclusive: an answer exactly LIFE old is served, and 1 ms more makes it a miss.
  for (Case const& c : {Case{"at once", 0ms, true}, Case{"at its life", WordAnswers::LIFE, true},
                        Case{"past it", WordAnswers::LIFE + 1ms, false}}) {
    // Each case needs a fresh part, because a miss in one case would remove the answer the next
    // one relies on.
    WordAnswers words;
    words.note("file:///a.cpp", first, {0, 8}, complete, t0);
    auto reply = words.serve("file:///a.cpp", typed, {0, 9}, t0 + c.after);
    EXPECT_EQ(reply.has_value(), c.served) << c.name;
    EXPECT_EQ(words.size(), c.served ? 1u : 0u) << c.name;  // a miss forgets it
    if (reply) EXPECT_EQ(labels_of(*reply)[0], "push_back") << c.name;
  }
  WordAnswers words;
  words.note("file:///a.cpp", first, {0, 8}, items({"x"}, true), t0);  // incomplete: not kept
  words.note("file:///b.cpp", first, {0, 8}, items({}), t0);           // empty: not kept
  EXPECT_EQ(words.size(), 0u);
  words.note("file:///a.cpp", first, {0, 8}, complete, t0);
  EXPECT_FALSE(words.serve("file:///b.cpp", typed, {0, 9}, t0));
  EXPECT_FALSE(words.serve("file:///a.cpp", "x = 1;\n  vec.pus\n", {1, 9}, t0));  // the text outside changed
  EXPECT_EQ(words.size(), 0u);

  // The keys are made from the word while it reads "pu" and then "pus". They still have to match
  // in `serve_late`, so a key must not depend on how far the word has been typed.
  auto key = orchestrator::completion::word_key(first, {0, 8});
  auto later = orchestrator::completion::word_key(typed, {0, 9});
  ASSERT_TRUE(key && later);
  words.note_late("file:///a.cpp", *key, complete, t0);
  // Late answers have a life of their own, again inclusive. The miss at 1 ms past it also drops
  // the answer, so asking once more with the early time `t0` finds nothing.
  EXPECT_TRUE(words.serve_late("file:///a.cpp", *later, t0 + WordAnswers::LATE_LIFE));
  EXPECT_FALSE(words.serve_late("file:///a.cpp", *later, t0 + WordAnswers::LATE_LIFE + 1ms));
  EXPECT_FALSE(words.serve_late("file:///a.cpp", *later, t0));  // forgotten by the miss
}

TEST(WordAnswers, typing_on_a_word_is_answered_from_the_word_answer_until_something_else_changes) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  std::string text = "void f() {\n  vec.pu\n}\n";
  f.open("a.cpp", text);
  // A filled `Hold` answers at once, and an empty one leaves the request open until `release`.
  // Here completions get a complete list, which may be kept as a word answer, and other methods
  // get null.
  f.core->answer = [](engine::RequestView const& view, json const&) {
    if (view.method != "textDocument/completion") return Hold(engine::Answer::result(nullptr));
    return Hold(engine::Answer::result(items({"push_back", "pop_back"})));
  };
  f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 1, 8));
  // The count is taken after the first completion, so the checks below compare against it and
  // don't depend on how many requests came before.
  int asked = f.core->requests;

  change(f, "a.cpp", 2, "void f() {\n  vec.pus\n}\n");
  f.workspace->route_client_request(f.request(2, "textDocument/completion", "a.cpp", 1, 9));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  // The core was not asked again, and `from_word` shows where the reply came from. Both are
  // needed: an unchanged count alone would also fit a request without any reply.
  EXPECT_EQ(f.core->requests, asked);
  EXPECT_EQ(probe.from_word(), 1u);
  EXPECT_EQ(f.sink.replies_to(2).at(0)["result"]["items"][0]["label"], "push_back");

  // An edit on another line: the word answer misses and goes.
  change(f, "a.cpp", 3, "int x;\nvoid f() {\n  vec.push\n}\n");
  f.workspace->route_client_request(f.request(3, "textDocument/completion", "a.cpp", 2, 10));
  EXPECT_GT(f.core->requests, asked);
  EXPECT_EQ(probe.from_word(), 1u);

  // An old word answer is not used; an incomplete answer is not kept.
  probe.word_answers().age(std::chrono::seconds(31));
  change(f, "a.cpp", 4, "int x;\nvoid f() {\n  vec.push_\n}\n");
  f.workspace->route_client_request(f.request(4, "textDocument/completion", "a.cpp", 2, 11));
  EXPECT_EQ(probe.from_word(), 1u);
  // The fourth request was answered with a complete list, which is kept again. Without this
  // `clear` the fifth, at the same place in the same text, would be served from it and never see
  // the incomplete answer.
  probe.word_answers().clear();
  f.core->answer = [](engine::RequestView const&, json const&) {
    return Hold(engine::Answer::result(items({"x"}, true)));
  };
  f.workspace->route_client_request(f.request(5, "textDocument/completion", "a.cpp", 2, 11));
  EXPECT_EQ(probe.word_answers().size(), 0u);
}

TEST(WordAnswers, a_completion_past_its_budget_leaves_a_late_completion_that_later_keystrokes_use) {
  // With the manual clock the budget runs out when the test says so. The core's empty `Hold` below
  // keeps the completion open past that moment.
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start();
  f.open("a.cpp", "int value;\nvoid f() {\n  va\n}\n");
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 2, 4));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  // Moving the clock ends nothing by itself; `handle_timers` has to run afterwards to find the job
  // whose deadline has come.
  f.clock.advance_to(*probe.job_deadline(0));
  f.workspace->handle_timers();
  // The document's words now; the engine's request goes on.
  json words = labels_of(f.sink.replies_to(1).at(0)["result"]);
  EXPECT_NE(std::ranges::find(words, json("value")), words.end()) << words;
  ASSERT_EQ(probe.late_completions(), 1u);
  // The job is over for the editor, but the core's request is detached instead of cancelled, so
  // its answer can still be used.
  EXPECT_EQ(f.core->detached.size(), 1u);

  change(f, "a.cpp", 2, "int value;\nvoid f() {\n  val\n}\n");
  f.workspace->route_client_request(f.request(2, "textDocument/completion", "a.cpp", 2, 5));
  // The second keystroke is in the same word, so it waits for the request already under way: one
  // request is held, not two, and the editor has no reply yet.
  EXPECT_EQ(f.core->held(), 1u);
  EXPECT_TRUE(f.sink.replies_to(2).empty());

  // One release does two things: the late completion arrives, and the waiting second request is
  // answered with it straight away.
  f.core->release(engine::Answer::result(items({"value", "valid"})));
  EXPECT_EQ(probe.late_arrived(), 1u);
  EXPECT_EQ(labels_of(f.sink.replies_to(2).at(0)["result"]), json::array({"value", "valid"}));

  change(f, "a.cpp", 3, "int value;\nvoid f() {\n  valu\n}\n");
  int asked = f.core->requests;
  f.workspace->route_client_request(f.request(3, "textDocument/completion", "a.cpp", 2, 6));
  // The third request comes after the arrival and is served from the kept late answer. That makes
  // two served, the one that waited and this one, for a single arrival.
  EXPECT_EQ(f.core->requests, asked);
  EXPECT_EQ(probe.late_served(), 2u);
  EXPECT_EQ(f.workspace->report()["completion"]["late"], json({{"arrived", 1}, {"served", 2}}));
}

TEST(WordAnswers, a_hover_past_its_budget_without_a_kept_answer_is_null_and_goes_on_in_the_background) {
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start();
  f.open("a.cpp", "int counter;\nint x = counter;\n");
  f.core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  f.workspace->route_client_request(f.request(1, "textDocument/hover", "a.cpp", 1, 10));
  orchestrator::WorkspaceProbe probe(*f.workspace);
  f.clock.advance_to(*probe.job_deadline(0));
  f.workspace->handle_timers();
  // Hover has no fallback in the document's words, so running out of budget gives null. That reply
  // is recorded under "marnel", not under the core engine, which hasn't answered.
  EXPECT_TRUE(f.sink.replies_to(1).at(0)["result"].is_null());
  EXPECT_EQ(probe.request_records().answered_by().at("marnel"), 1u);
  EXPECT_EQ(probe.backgrounds(), 1u);
  // The editor already has its reply, so this answer is counted as a background one.
  f.core->release(engine::Answer::result(json{{"contents", "int counter"}}));
  EXPECT_EQ(probe.answers().background_counts().at("answered"), 1u);
}

TEST(ReceiverTypes, a_member_completion_asks_the_type_of_its_named_receiver_at_most_twice_at_once) {
  WorkspaceFixture f({.core = true, .native = false});
  f.start();
  std::string text = "struct S { int m; };\nvoid f(S* ptr, S s) {\n  ptr->\n  g().\n  s.\n}\n";
  f.open("a.cpp", text);
  std::vector<json> asked;
  // Type questions are recorded and left open, so they pile up and can be counted. Completions are
  // answered at once, so they don't stand in the way.
  f.core->answer = [&asked](engine::RequestView const& view, json const& message) {
    if (view.method == "textDocument/typeDefinition") {
      asked.push_back(message);
      return Hold();
    }
    return Hold(engine::Answer::result(items({"m"})));
  };
  f.workspace->route_client_request(f.request(1, "textDocument/completion", "a.cpp", 2, 7));
  ASSERT_EQ(asked.size(), 1u);
  // The server's own question has a string id with its own prefix, so it can't be taken for the
  // editor's numeric ids.
  EXPECT_EQ(asked[0]["id"], "marnel:answer:1");
  // The cursor at column 7 is behind "ptr->". The question goes to column 4, the last letter of
  // `ptr`, since a position behind the arrow would not name the receiver.
  EXPECT_EQ(asked[0]["params"]["position"], json({{"line", 2}, {"character", 4}}));
  // ")" ends the receiver: nothing to ask.
  f.workspace->route_client_request(f.request(2, "textDocument/completion", "a.cpp", 3, 6));
  EXPECT_EQ(asked.size(), 1u);
  f.workspace->route_client_request(f.request(3, "textDocument/completion", "a.cpp", 4, 4));
  EXPECT_EQ(asked.size(), 2u);
  orchestrator::WorkspaceProbe probe(*f.workspace);
  // The questions about `ptr` and `s` are both still open, and the `g().` line added none.
  EXPECT_EQ(probe.receiver_requests(), 2u);

  // The answer names S: the layer learns the type.
  f.core->release(engine::Answer::result(
      json{{"uri", f.uri("a.cpp")},
           {"range", {{"start", {{"line", 0}, {"character", 7}}}, {"end", {{"line", 0}, {"character", 8}}}}}}));
  EXPECT_EQ(probe.receiver_requests(), 1u);
  auto question = probe.answers().read("textDocument/completion", f.uri("a.cpp"), f.path("a.cpp"), text,
                                       json{{"position", {{"line", 2}, {"character", 7}}}},
                                       probe.answer_fingerprint(f.path("a.cpp"), text));
  EXPECT_TRUE(probe.answers().knows_type(*question));
}

TEST(Prefetching, an_idle_engine_is_asked_ahead_at_most_thirty_times_a_minute_and_never_after_a_restart) {
  WorkspaceFixture f({.core = true, .native = false});
  // The engine must not settle by itself here: the test starts the workspace by hand and reports
  // the engine as settled through its host afterwards.
  f.core->settle_on_start = false;
  f.workspace->start(json::object(), true, false, [](json) {});
  f.workspace->allow_status_notifications();
  f.core->host()->engine_settled("clangd", json::object());
  // The model scanned from sources first, then the build description's.
  while (f.workspace->model_loading()) {
    // Loading takes more than one event, so the loop goes on until the workspace says it is done.
    // The 5 s limit turns a missing event into a failure instead of a hang.
    auto event = f.next_event(orchestrator::Event::Kind::loaded_model, std::chrono::seconds(5));
    ASSERT_TRUE(event);
    bool const producer = orchestrator::loaded_from_producer(*event);
    f.workspace->handle_model_loaded(event->generation, event->model, producer);
  }
  f.open("a.cpp", "void f() {\n  a.x;\n  b.y;\n}\n");
  std::vector<json> asked;
  f.core->answer = [&asked](engine::RequestView const& view, json const& message) {
    if (view.method == "textDocument/completion") asked.push_back(message);
    return Hold(engine::Answer::result(items({})));
  };
  orchestrator::WorkspaceProbe probe(*f.workspace);
  auto now = std::chrono::steady_clock::now();
  // The last request is set 3 s back so that the user counts as idle, and its position is where
  // asking ahead begins.
  probe.prefetch().note_request(now - std::chrono::seconds(3), f.uri("a.cpp"), base::Position{1, 4});
  probe.prefetch_due(now);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["id"], "marnel:answer:1");
  EXPECT_EQ(asked[0]["params"]["position"], json({{"line", 1}, {"character", 4}}));
  EXPECT_EQ(probe.answers().background_counts().at("prefetched"), 1u);
  // It came back empty: that place is not asked again, the next one is.
  probe.prefetch_due(now);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["params"]["position"], json({{"line", 2}, {"character", 4}}));
  // Both places have been asked, so the third call finds nothing more. `spent_for` then equals the
  // time of the last request, which marks that request as used up.
  probe.prefetch_due(now);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(probe.prefetch().spent_for(), probe.prefetch().last_at());

  // Within 2 s of the last question nothing is asked.
  probe.prefetch().note_request(now, f.uri("a.cpp"), std::nullopt);
  probe.prefetch_due(now);
  // Instead of asking, the call leaves the time at which it is worth trying again, 2 s after the
  // request just noted.
  EXPECT_EQ(probe.prefetch().wake(), now + std::chrono::seconds(2));

  // The request is moved back to 3 s ago so that the idle rule no longer holds questions back.
  // What stops them now is the restart, and the second call shows that it stays that way.
  probe.prefetch().note_request(now - std::chrono::seconds(3), f.uri("a.cpp"), std::nullopt);
  f.core->restarts = 1;
  probe.prefetch_due(now);
  EXPECT_TRUE(probe.prefetch().stopped());
  probe.prefetch_due(now);
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
