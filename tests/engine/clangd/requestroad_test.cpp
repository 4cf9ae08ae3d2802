// The road of a request: every request gets one reply, wherever it waits;
// a cancel reaches it there; a deadline ends it; a document clangd dropped
// is asked once more and only once.
#include "engine/clangd/requestroad.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/clangd/engine.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records what the road asks of the engine; clangd takes every message.
struct FakePeer final : RequestRoad::Peer {
  // Reports success whatever it is given, so the road takes each request as handed to clangd; the
  // tests read ids and counts back from `sent`.
  std::expected<void, base::Error> send(json message) override {
    sent.push_back(std::move(message));
    return {};
  }
  // Hands the caller's reply back unwrapped, so an answer lands directly in the test's own
  // optional.
  Reply reply_for(json const&, Reply reply, RoadTime) override { return reply; }
  // One sign per answer, in order: "--" means two answers, neither of them ok.
  void answered(std::string const&, bool ok) override { answers += ok ? "+" : "-"; }
  void own_answered(lsp::MethodTraits const& method, json const&) override { own.push_back(method.id); }
  bool reopens = true;
  // True lets the road ask a dropped document again; a test sets `reopens` to false to make the
  // first refusal decide.
  bool reopen_dropped(std::string const&, RoadTime) override { return reopens; }
  void overdue(PendingRequest const& pending, std::string const&, RoadTime) override {
    overdue_methods.emplace_back(pending.method());
  }
  // Counts the charge and returns the verdict the test has set, which is what `sweep` then reports
  // as stalled or not.
  TimeoutVerdict charge(PendingRequest const&, std::string const&, RoadTime) override {
    ++charged;
    return verdict;
  }

  std::vector<json> sent;
  std::string answers;
  std::vector<lsp::Method> own;
  std::vector<std::string> overdue_methods;
  int charged = 0;
  TimeoutVerdict verdict = TimeoutVerdict::none;
};

// The road works on the same `documents`, `held` and `spins` objects the tests change directly, so
// a test can put a request in any waiting place without going through the engine.
struct Road : testing::Test {
  Road() { road.start(host); }

  json request(int id, std::string const& method = "textDocument/hover") {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", {{"textDocument", {{"uri", uri}}}}}};
  }
  // The optional is captured by reference and must outlive the reply. Empty means no reply yet; a
  // second reply would overwrite the first unnoticed.
  Reply keep(std::optional<Answer>& into) {
    return [&into](Answer answer) { into = std::move(answer); };
  }
  // The id clangd was given for the last request sent.
  std::int64_t last_id() const { return peer.sent.back()["id"].get<std::int64_t>(); }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  Documents documents;
  HeldFiles held;
  SpinWatch spins;
  Lifecycle lifecycle;
  // Declared after the members it is built from, since members are initialised in declaration
  // order; moving it above them would hand it objects not yet constructed.
  RequestRoad road{peer, documents, held, spins, lifecycle, clock.clock()};
  std::string const uri = base::path_to_uri(host.root_directory() + "/a.cpp", base::host_path_style());
};

TEST_F(Road, a_cancel_reaches_the_request_wherever_it_waits) {
  std::optional<Answer> queued, at_held, behind_typing, sent;
  RoadTime const later = clock.now() + 1min;
  road.queue({request(1), keep(queued), later});
  held.hold("a", clock.now(), false);
  held.wait("a", {request(2), keep(at_held), later});
  documents.hold_typing(uri).waiting.push_back({request(3), keep(behind_typing), later});
  road.send(request(4), keep(sent), later, true);
  // Only the fourth request reached clangd; the other three wait in the queue, at a held file and
  // behind typing.
  ASSERT_EQ(peer.sent.size(), 1u);
  std::int64_t const engine_id = last_id();

  // Cancels name the editor's ids; the road finds the request by them in each of the three places
  // and replies within the call.
  for (int id : {1, 2, 3}) road.cancel(id);
  for (auto* waiting : {&queued, &at_held, &behind_typing}) {
    ASSERT_TRUE(waiting->has_value());
    EXPECT_EQ((*waiting)->kind, Answer::Kind::cancelled);
  }
  // A request clangd has is cancelled there and answered by it.
  road.cancel(4);
  // Replying here as well would give the editor two replies, since clangd still answers a
  // cancelled request.
  EXPECT_FALSE(sent.has_value());
  EXPECT_EQ(peer.sent.back(), lsp::make_notification("$/cancelRequest", {{"id", engine_id}}));
  json answer = {{"jsonrpc", "2.0"}, {"id", engine_id}, {"result", "hover"}};
  road.response(answer, "\"hover\"");
  ASSERT_TRUE(sent.has_value());
  // The answer came in spite of the cancel and is passed on as the result it is.
  EXPECT_EQ(sent->kind, Answer::Kind::result);
  EXPECT_FALSE(road.any_sent());
}

// Counted from the start, the queued request is due at 5 s, the interactive one at
// INTERACTIVE_TIMEOUT and the detached one at 20 s. The steps below need INTERACTIVE_TIMEOUT to
// lie between 5 s and 20 s.
TEST_F(Road, deadlines_end_requests_and_only_those_the_editor_waits_for_are_charged) {
  std::optional<Answer> interactive, detached, waiting;
  road.send(request(1), keep(interactive), clock.now() + 1h, true);
  road.send(request(2, "textDocument/references"), keep(detached), clock.now() + 20s, false);
  // A detached request stays with the road until its own deadline; only its charge falls away.
  road.detach(2);
  road.queue({request(3), keep(waiting), clock.now() + 5s});
  // An interactive request gets at most its own limit, whatever the caller gave.
  EXPECT_EQ(road.next_deadline(), clock.now() + 5s);

  clock.advance(5s);
  EXPECT_FALSE(road.sweep(clock.now()).stalled);
  // The queued request is due exactly now, and a deadline just reached already counts as overdue.
  road.decline_overdue_waiting(clock.now());
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->kind, Answer::Kind::declined);
  // The limit runs from the sending: 5 s of it are gone, so that much less is left.
  EXPECT_EQ(road.next_deadline(), clock.now() + INTERACTIVE_TIMEOUT - 5s);

  clock.advance(INTERACTIVE_TIMEOUT - 5s);
  peer.verdict = TimeoutVerdict::engine_stalled;
  EXPECT_TRUE(road.sweep(clock.now()).stalled);
  ASSERT_TRUE(interactive.has_value());
  EXPECT_EQ(interactive->kind, Answer::Kind::declined);
  EXPECT_EQ(peer.overdue_methods, std::vector<std::string>{"textDocument/hover"});

  clock.advance(20s);
  // The peer would still say engine_stalled, but nobody waits for the detached request, so
  // `charge` is not asked and its count stays at 1.
  EXPECT_FALSE(road.sweep(clock.now()).stalled);
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->kind, Answer::Kind::declined);
  EXPECT_EQ(peer.charged, 1);
  EXPECT_EQ(road.next_deadline(), std::nullopt);
}

TEST_F(Road, a_dropped_document_is_asked_once_more_and_the_second_refusal_stands) {
  std::optional<Answer> reply;
  road.send(request(7), keep(reply), clock.now() + 1min, true);
  json const dropped = {{"code", -32602}, {"message", "trying to get AST for non-added document"}};
  json first = {{"jsonrpc", "2.0"}, {"id", last_id()}, {"error", dropped}};
  road.response(first, "");
  // The first refusal is kept from the editor while the request goes out again.
  EXPECT_FALSE(reply.has_value());
  ASSERT_EQ(peer.sent.size(), 2u);
  EXPECT_EQ(peer.sent.back()["params"]["textDocument"]["uri"], uri);

  // `last_id()` is read anew because the second asking is a message of its own, and the answer
  // must carry its id.
  json second = {{"jsonrpc", "2.0"}, {"id", last_id()}, {"error", dropped}};
  road.response(second, "");
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->kind, Answer::Kind::result);
  EXPECT_EQ(peer.sent.size(), 2u);
  // Both refusals are reported to the peer, also the one the editor never saw.
  EXPECT_EQ(peer.answers, "--");
}

// Closed in clangd between the request and its answer, a document clangd
// refuses is declined for the next engine; one still open there keeps
// clangd's refusal.
TEST_F(Road, a_refusal_of_a_document_closed_meanwhile_is_declined_and_one_still_open_stands) {
  json const dropped = {{"code", -32602}, {"message", "trying to get AST for non-added document"}};
  // With no reopening there is no second asking, so whether the document is open alone decides the
  // kind of answer.
  peer.reopens = false;
  // Closed comes first: a document once opened stays in `documents` for the next round.
  for (bool open : {false, true}) {
    if (open) documents.opened(uri, 1, 0, clock.now());
    std::optional<Answer> reply;
    road.send(request(open ? 9 : 8), keep(reply), clock.now() + 1min, true);
    json refusal = {{"jsonrpc", "2.0"}, {"id", last_id()}, {"error", dropped}};
    road.response(refusal, "");
    ASSERT_TRUE(reply.has_value()) << open;
    EXPECT_EQ(reply->kind, open ? Answer::Kind::error : Answer::Kind::declined) << open;
  }
}

TEST_F(Road, clangd_going_declines_what_was_sent_and_what_waits_and_drops_its_own) {
  std::optional<Answer> sent, queued;
  std::int64_t const own = road.own(lsp::Method::initialize, clock.now() + 1min);
  road.send(request(1), keep(sent), clock.now() + 1min, false);
  // A method without a row keeps the name it came with.
  std::optional<Answer> unlisted;
  road.send(request(5, "workspace/unlisted"), keep(unlisted), clock.now() + 1min, false);
  road.queue({request(2), keep(queued), clock.now() + 1min});
  // A notification has no reply to call, so `decline_waiting` has to drop it and still decline the
  // request queued before it.
  road.queue({lsp::make_notification("workspace/didChangeConfiguration", json::object()), nullptr});
  std::vector<std::string> methods;
  // Lists what the editor still awaits from clangd: neither the road's own initialize nor the
  // queued request is among them.
  for (auto const& u : road.unanswered()) methods.push_back(u.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"textDocument/hover", "workspace/unlisted"}));

  json initialized = {{"jsonrpc", "2.0"}, {"id", own}, {"result", json::object()}};
  road.response(initialized, "{}");
  // The answer to a request of the road's own goes to the peer by method, as there is no editor's
  // reply for it.
  EXPECT_EQ(peer.own, std::vector<lsp::Method>{lsp::Method::initialize});
  // Sent and waiting requests are declined by separate calls; both are needed for every reply to
  // arrive.
  road.decline_sent();
  road.decline_waiting();
  ASSERT_TRUE(sent.has_value() && queued.has_value() && unlisted.has_value());
  EXPECT_EQ(sent->kind, Answer::Kind::declined);
  EXPECT_EQ(unlisted->kind, Answer::Kind::declined);
  EXPECT_EQ(queued->kind, Answer::Kind::declined);
  EXPECT_EQ(road.queued_count(), 0u);
  EXPECT_FALSE(road.any_sent());
}

// The spin watch counts a build as a spin only once an editor's request
// asks about the file after the build began: the road tells it of each.
TEST_F(Road, a_request_sent_tells_the_spin_watch_which_file_it_asks_about) {
  spins.state(uri, "parsing main file", clock.now());
  clock.advance(1s);
  spins.state(uri, "idle", clock.now());
  spins.state(uri, "parsing main file", clock.now());
  RoadTime const building_since = clock.now();
  // A second build has begun, but no request has asked about the file yet, so nothing is due.
  EXPECT_EQ(spins.next_due(), std::nullopt);

  clock.advance(1s);
  std::optional<Answer> answer;
  road.send(request(1), keep(answer), clock.now() + 1min, true);
  // The 20 s run from the start of the build, not from the request: with the first build at 0 s,
  // the second starts at 1 s, the request goes at 2 s and the watch is due at 21 s.
  EXPECT_EQ(spins.next_due(), building_since + 20s);
}

}  // namespace
}  // namespace engine::clangd
