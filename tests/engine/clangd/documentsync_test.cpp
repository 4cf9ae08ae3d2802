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
  json to_engine(json message) const override { return message; }
  bool doomed(std::string_view path) const override { return path == doomed_path; }
  bool open_in_background(std::string const& path, std::string const&, DocumentSync::Time, bool) override {
    warmed.emplace_back(base::file_name(path));
    return false;
  }
  void close_background(std::string const&) override {}
  void publish_warm(DocumentView const&, json) override {}
  void send_waiting(Waiting& waiting) override { waited.push_back(waiting.message); }
  void prepare_imports_of(DocumentView const& view) override { prepared.push_back(view.path); }
  bool has_aside_record(std::string const&) const override { return false; }
  bool quarantined(std::string_view) const override { return false; }

  // The files given to clangd, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (json const& m : sent)
      if (m["method"] == "textDocument/didOpen") out.push_back(m["params"]["textDocument"]["uri"]);
    return out;
  }

  std::vector<json> sent, waited;
  std::vector<std::string> prepared, warmed;
  std::string doomed_path;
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

}  // namespace
}  // namespace engine::clangd
