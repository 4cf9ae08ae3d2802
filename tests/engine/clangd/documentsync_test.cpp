// The editor's documents as clangd is given them, driven alone: a source
// the engine database lacks waits for it (or for its hold to end) and then
// opens with the requests that waited; a doomed file is not given; a text
// past the size bound stays with marnel's own engine, and the status says
// so until the text is small again.
#include "engine/clangd/documentsync.h"

#include <gtest/gtest.h>

#include <format>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records what the document sync asks of the other parts; clangd takes
// every message.
struct FakePeer final : DocumentSync::Peer {
  std::expected<void, base::Error> send(json message) override {
    sent.push_back(std::move(message));
    return {};
  }
  bool excluded(std::string_view) const override { return false; }
  bool doomed(std::string_view path) const override { return path == doomed_path; }
  bool open_in_background(std::string const& path, std::string const&, DocumentSync::Time, bool) override {
    warmed.emplace_back(base::file_name(path));
    return false;
  }
  void close_background(std::string const& key) override { closed.push_back(key); }
  void publish_warm(DocumentView const& view, json) override { warm_published.push_back(view.path); }
  void send_waiting(Waiting& waiting) override { waited.push_back(waiting.message); }
  void prepare_imports_of(DocumentView const& view) override { prepared.push_back(view.path); }
  bool has_aside_record(std::string const& key) const override { return aside.contains(key); }
  bool quarantined(std::string_view path) const override { return aside.contains(key_of(path)); }

  // The files given to clangd, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (json const& m : sent)
      if (m["method"] == "textDocument/didOpen") out.push_back(m["params"]["textDocument"]["uri"]);
    return out;
  }

  std::vector<json> sent, waited;
  std::vector<std::string> prepared, warmed, closed, warm_published;
  std::string doomed_path;
  std::set<std::string> aside;  // path keys of the files set aside
};

struct Sync : testing::Test {
  Sync() {
    sync.start(host);
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  BackgroundUnitSet background;
  Watches watches{3s, 5s};
  PublishedDatabase database;
  Quarantine quarantine;
  DocumentSync sync{peer, {}, state, {background, watches, database, quarantine}, clock.clock()};
};

TEST_F(Sync, a_source_the_database_lacks_waits_for_it_or_for_its_hold_to_end) {
  // Copies: a later open may move the host's documents.
  DocumentView const a = host.open("a.cpp", "int a;\n");
  DocumentView const b = host.open("b.cpp", "int b;\n");
  DocumentView const c = host.open("c.cpp", "int c;\n");
  database.project_written({key_of(a.path)});
  for (DocumentView const* doc : {&a, &b, &c}) sync.open_or_hold(*doc, false, clock.now());
  EXPECT_EQ(peer.opened(), std::vector<std::string>{a.uri});
  EXPECT_EQ(peer.prepared, std::vector<std::string>{a.path});
  ASSERT_TRUE(state.held_files.wait(key_of(b.path), {json{{"id", 7}}, [](Answer) {}}));

  // The database gains b: b opens, and what waited on it is sent.
  database.project_written({key_of(a.path), key_of(b.path)});
  sync.open_held_files(clock.now());
  EXPECT_EQ(peer.opened(), (std::vector<std::string>{a.uri, b.uri}));
  EXPECT_EQ(peer.waited, (std::vector<json>{json{{"id", 7}}}));
  EXPECT_TRUE(state.held_files.contains(key_of(c.path)));

  // c is given to clangd once its hold is up, database or not.
  clock.advance(HeldFiles::HOLD_FOR);
  sync.open_held_files(clock.now());
  EXPECT_EQ(peer.opened(), (std::vector<std::string>{a.uri, b.uri, c.uri}));
  EXPECT_FALSE(state.held_files.contains(key_of(c.path)));
}

// Only a file the engine database would hold waits for it: a C++ source or
// a build program; a C source or a header opens at once.
TEST_F(Sync, only_a_source_the_database_would_hold_waits_for_it) {
  database.project_written({});
  struct Case {
    char const* name;
    bool waits;
  } const cases[] = {
      {"a.cp", true}, {"b.CPPM", true}, {"c.ixx", true},  {"build.zuvo", true},
      {"d.c", false}, {"e.h", false},   {"f.hpp", false},
  };
  for (Case const& c : cases) {
    DocumentView const doc = host.open(c.name, "int x;\n");
    std::size_t const before = peer.opened().size();
    sync.open_or_hold(doc, false, clock.now());
    EXPECT_EQ(state.held_files.contains(key_of(doc.path)), c.waits) << c.name;
    EXPECT_EQ(peer.opened().size(), before + (c.waits ? 0 : 1)) << c.name;
  }
}

TEST_F(Sync, a_doomed_file_is_not_given_and_neither_is_a_text_past_the_bound) {
  DocumentView const doomed = host.open("d.cpp", "import m;\n");
  peer.doomed_path = doomed.path;
  sync.open_or_hold(doomed, false, clock.now());
  EXPECT_TRUE(peer.sent.empty());
  EXPECT_FALSE(state.held_files.contains(key_of(doomed.path)));

  DocumentView& big = host.open("big.cpp", std::string(CLANGD_TEXT_BOUND + 1, ' '));
  int const changes = host.status_changes;
  sync.open_or_hold(big, false, clock.now());
  EXPECT_TRUE(peer.opened().empty());
  ASSERT_TRUE(state.issues.has("document-too-large"));
  // The status says so at once, not at its next change.
  EXPECT_EQ(host.status_changes, changes + 1);
  EXPECT_EQ(std::ranges::count_if(host.recorded, [](json const& e) { return e["kind"] == "document-too-large"; }), 1);

  host.edit(big, std::string(CLANGD_TEXT_BOUND, ' '));  // at the bound: given
  sync.open_in_engine(big);
  EXPECT_EQ(peer.opened(), std::vector<std::string>{big.uri});
  EXPECT_FALSE(state.issues.has("document-too-large"));
  EXPECT_EQ(host.status_changes, changes + 2);
}

// The last files in use are opened ahead of the editor: at most five C++
// sources, those the database has at once, the others at a later step a
// second apart while the minute of warming lasts.
TEST_F(Sync, the_last_files_in_use_are_warmed_five_at_most_while_the_minute_lasts) {
  std::string const root = host.root_directory();
  std::vector<std::string> paths = {"", root + "/h.h"};
  std::set<std::string> keys;
  for (int i = 1; i <= 6; ++i) {
    paths.push_back(std::format("{}/s{}.cpp", root, i));
    if (i != 2) keys.insert(key_of(paths.back()));
  }
  database.project_written(keys);
  sync.warm(paths);
  sync.pump_warm(clock.now());
  EXPECT_EQ(peer.warmed, (std::vector<std::string>{"s1.cpp", "s3.cpp", "s4.cpp", "s5.cpp"}));

  // s2 waits for the database, a second at a time.
  auto next = [&] {
    std::optional<DocumentSync::Time> at;
    sync.deadlines([&](DocumentSync::Time t) { at = at ? std::min(*at, t) : t; });
    return at;
  };
  EXPECT_EQ(next(), clock.now() + 1s);
  clock.advance(1s);
  sync.pump_warm(clock.now());
  EXPECT_EQ(peer.warmed.size(), 4u);
  keys.insert(key_of(paths[3]));
  database.project_written(keys);
  clock.advance(1s);
  sync.pump_warm(clock.now());
  EXPECT_EQ(peer.warmed.back(), "s2.cpp");
  EXPECT_EQ(next(), std::nullopt);

  // A file the database never gains is given up when the minute is over.
  sync.warm(std::vector<std::string>{root + "/late.cpp"});
  DocumentSync::Time const began = clock.now();
  for (int step = 0; step < 100 && next(); ++step) {
    clock.advance_to(*next());
    sync.pump_warm(clock.now());
  }
  EXPECT_EQ(clock.now() - began, 60s);
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(peer.warmed.size(), 5u);
}

// A file clangd held before opens at once, database or not; one set aside
// stays with the next engine, and so does a held file set aside while it
// waited: its requests are declined.
TEST_F(Sync, a_returning_file_opens_at_once_and_one_set_aside_stays_away) {
  database.project_written({});
  DocumentView const back = host.open("back.cpp", "int back;\n");
  sync.open_or_hold(back, true, clock.now());
  EXPECT_EQ(peer.opened(), std::vector<std::string>{back.uri});

  DocumentView const aside = host.open("aside.cpp", "int aside;\n");
  peer.aside.insert(key_of(aside.path));
  quarantine.put(key_of(aside.path), clock.now());
  sync.open_or_hold(aside, false, clock.now());
  EXPECT_FALSE(state.held_files.contains(key_of(aside.path)));

  DocumentView const held = host.open("held.cpp", "int held;\n");
  sync.open_or_hold(held, false, clock.now());
  std::optional<Answer> answer;
  ASSERT_TRUE(state.held_files.wait(key_of(held.path), {json{{"id", 3}}, [&](Answer a) { answer = std::move(a); }}));
  peer.aside.insert(key_of(held.path));
  database.project_written({key_of(held.path)});
  sync.open_held_files(clock.now());
  EXPECT_EQ(peer.opened(), std::vector<std::string>{back.uri});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, Answer::Kind::declined);
  EXPECT_TRUE(peer.waited.empty());
}

// A hold whose time is up ends though its document is gone: what waited on
// it is declined, and no deadline stays in the past.
TEST_F(Sync, a_hold_past_its_time_ends_without_its_document) {
  database.project_written({});
  std::string const key = key_of(host.root_directory() + "/gone.cpp");
  state.held_files.hold(key, clock.now(), false);
  std::optional<Answer> answer;
  ASSERT_TRUE(state.held_files.wait(key, {json{{"id", 4}}, [&](Answer a) { answer = std::move(a); }}));
  clock.advance(HeldFiles::HOLD_FOR);
  sync.open_held_files(clock.now());
  EXPECT_FALSE(state.held_files.contains(key));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, Answer::Kind::declined);
}

// A change to new text while the user types is held back from diagnostics
// until the typing pauses; the same text again, or a module's declaration,
// goes for diagnostics at once.
TEST_F(Sync, a_change_of_text_is_kept_from_diagnostics_until_the_typing_pauses) {
  struct Case {
    char const* name;
    std::string text;
    bool held;
  } const cases[] = {
      {"new text", "int a = 2;\n", true},
      {"the same text", "int a;\n", false},
      {"a module declaration", "export module m;\nint a;\n", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentView& doc = host.open(std::format("{}.cpp", peer.sent.size()), "int a;\n");
    sync.open_in_engine(doc);
    host.edit(doc, c.text);
    peer.sent.clear();
    json const change = lsp::make_notification("textDocument/didChange", {{"textDocument", {{"uri", doc.uri}}}});
    sync.send_change(doc, change, clock.now());
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0]["params"].contains("wantDiagnostics"), c.held) << peer.sent[0];
    EXPECT_EQ(state.documents.any_typing(), c.held);
    if (!c.held) continue;
    // With no build timed yet, the pause is 400 ms.
    clock.advance(399ms);
    sync.end_paused_typing(clock.now());
    EXPECT_EQ(peer.sent.size(), 1u);
    clock.advance(1ms);
    sync.end_paused_typing(clock.now());
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(peer.sent[1]["params"]["wantDiagnostics"], true);
    EXPECT_FALSE(state.documents.any_typing());
  }
}

// The requests that waited for the typing to pause go to clangd with it,
// unless the file is held for the database meanwhile: then they are
// declined and clangd is told nothing.
TEST_F(Sync, what_waited_on_the_typing_is_declined_while_its_file_is_held) {
  for (bool const held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "open");
    DocumentView& doc = host.open(held ? "held.cpp" : "open.cpp", "int a;\n");
    sync.open_in_engine(doc);
    host.edit(doc, "int a = 1;\n");
    sync.send_change(doc, lsp::make_notification("textDocument/didChange", {{"textDocument", {{"uri", doc.uri}}}}),
                     clock.now());
    std::optional<Answer> answer;
    state.documents.find(doc.uri)->typing->waiting.push_back(
        {json{{"id", 9}}, [&](Answer a) { answer = std::move(a); }});
    if (held) state.held_files.hold(key_of(doc.path), clock.now(), true);
    std::size_t const sent = peer.sent.size(), waited = peer.waited.size();
    sync.end_typing(doc.uri);
    EXPECT_EQ(peer.sent.size(), sent + (held ? 0 : 1));
    EXPECT_EQ(peer.waited.size(), waited + (held ? 0 : 1));
    EXPECT_EQ(answer.has_value(), held);
    if (held) EXPECT_EQ(answer->kind, Answer::Kind::declined);
  }
}

// A copy opened ahead of the editor that the editor does not take is
// closed after two minutes, not before; one it takes keeps what clangd
// built when the text is the same, and is told the editor's text when not.
TEST_F(Sync, a_warm_copy_is_closed_after_two_minutes_or_taken_as_it_is_when_its_text_is_the_same) {
  auto warm_copy = [&](std::string const& name, std::string_view text) {
    std::string const path = host.root_directory() + "/" + name;
    BackgroundUnit& unit = background.opened(key_of(path));
    unit.name = path;
    unit.opened_at = clock.now();
    unit.ahead_of_editor = true;
    unit.built = true;
    unit.text_hash = text_hash(text);
    unit.diagnostics = json::array();
    return path;
  };
  std::string const left = warm_copy("left.cpp", "int left;\n");
  clock.advance(DocumentSync::WARM_FOR - 1ns);
  sync.pump_warm(clock.now());
  EXPECT_TRUE(peer.closed.empty());
  clock.advance(1ns);
  sync.pump_warm(clock.now());
  EXPECT_EQ(peer.closed, std::vector<std::string>{key_of(left)});

  for (bool const same : {true, false}) {
    SCOPED_TRACE(same ? "the same text" : "other text");
    std::string const name = same ? "same.cpp" : "other.cpp";
    warm_copy(name, "int x;\n");
    DocumentView const doc = host.open(name, same ? "int x;\n" : "int y;\n");
    peer.sent.clear();
    ASSERT_TRUE(sync.adopt_warm(doc, clock.now()));
    EXPECT_EQ(peer.warm_published, same ? std::vector<std::string>{doc.path} : std::vector<std::string>{});
    EXPECT_EQ(peer.sent.size(), same ? 0u : 1u);
    EXPECT_FALSE(background.contains(key_of(doc.path)));
    peer.warm_published.clear();
  }
}

}  // namespace
}  // namespace engine::clangd
