// The files set aside, driven alone with a fake peer and a manual clock: a
// file set aside is closed in clangd and given back when its term is over,
// unless its text is still the one clangd spun on; a file clangd keeps
// working on costs a restart, once its edits have settled.
#include "engine/clangd/setaside.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/clangd/values.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Time = SetAsideFiles::Time;

struct FakePeer final : SetAsideFiles::Peer {
  std::expected<void, base::Error> send(json message) override {
    if (message["method"] == "textDocument/didClose") closed.push_back(message["params"]["textDocument"]["uri"]);
    return {};
  }
  bool excluded(std::string_view) const override { return false; }
  void open_or_hold(DocumentView const& view, bool returning, Time) override {
    if (returning) given_back.push_back(view.uri);
  }
  void forget_typing(std::string const&) override {}
  std::optional<std::chrono::nanoseconds> last_build(std::string const&) const override { return std::nullopt; }
  void schedule_restart(std::string_view reason) override { restarts.emplace_back(reason); }
  void reclaim_spin(std::string const&) override {}
  bool edited_recently(std::string const&, Time) const override { return editing; }
  void record_incident(std::string const& kind, json, std::vector<std::string> const&) override {
    incidents.push_back(kind);
  }

  bool editing = false;
  std::vector<std::string> closed, given_back, restarts, incidents;
};

struct AsideRig {
  AsideRig() {
    ledger.start(host, "", [](event::Value) {});
    aside.start(host);
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
  }
  // An editor's document clangd holds, in clangd's state `status`.
  DocumentView& held(std::string const& name, std::string const& status = "idle") {
    DocumentView& doc = host.open(name, "int f();\n");
    state.documents.opened(doc.uri, doc.version, text_hash(doc.text), clock.now());
    state.documents.note_state(doc.uri, status, "12:00:00");
    return doc;
  }
  // The clock at the end of the earliest term, and what is due released.
  void term_ends() {
    ASSERT_TRUE(quarantine.next_due());
    clock.advance_to(*quarantine.next_due());
    aside.release_due(clock.now());
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  Quarantine quarantine;
  PlanTables tables;
  LedgerStore ledger{quarantine, tables, clock.clock()};
  UnsafeFiles unsafe;
  SetAsideFiles aside{peer, state, {quarantine, ledger, unsafe}, clock.clock()};
};

TEST(SetAsideFiles, a_file_set_aside_is_closed_in_clangd_and_given_back_when_its_term_is_over) {
  AsideRig rig;
  DocumentView const& doc = rig.held("a.cpp");
  rig.aside.set_aside(doc.path, "it ended clangd", Reclaim::keep, false, std::nullopt, false);
  EXPECT_EQ(rig.peer.closed, std::vector<std::string>{doc.uri});
  EXPECT_FALSE(rig.state.documents.is_open(doc.uri));
  EXPECT_TRUE(rig.aside.quarantined(doc.path));
  EXPECT_EQ(rig.peer.incidents, std::vector<std::string>{"file-set-aside"});
  EXPECT_FALSE(rig.state.issues.all().empty());
  // Set aside again while it is: nothing more.
  rig.aside.set_aside(doc.path, "again", Reclaim::keep, false, std::nullopt, false);
  EXPECT_EQ(rig.peer.closed.size(), 1u);

  rig.term_ends();
  EXPECT_EQ(rig.peer.given_back, std::vector<std::string>{doc.uri});
  EXPECT_FALSE(rig.aside.quarantined(doc.path));
  EXPECT_TRUE(rig.state.issues.all().empty());
}

TEST(SetAsideFiles, the_text_clangd_spun_on_stays_aside_until_it_changes) {
  AsideRig rig;
  DocumentView& doc = rig.held("a.cpp");
  rig.aside.set_aside(doc.path, "clangd spun on it", Reclaim::keep, false, text_hash(doc.text), false);
  rig.term_ends();
  EXPECT_TRUE(rig.aside.quarantined(doc.path));
  EXPECT_TRUE(rig.peer.given_back.empty());
  rig.host.edit(doc, "int f() { return 1; }\n");
  rig.term_ends();
  EXPECT_EQ(rig.peer.given_back, std::vector<std::string>{doc.uri});
}

// A file clangd is still building when it is set aside costs a restart; one
// whose sources were just edited waits until the edits settle, and one
// clangd has gone idle on costs none.
TEST(SetAsideFiles, a_file_clangd_keeps_working_on_costs_a_restart_once_its_edits_settle) {
  struct Case {
    char const* status;
    bool editing;
    std::size_t restarts_at_once;
  };
  for (Case const c : {Case{"building AST", false, 1}, Case{"building AST", true, 0}, Case{"idle", false, 0}}) {
    SCOPED_TRACE(std::format("{}{}", c.status, c.editing ? ", editing" : ""));
    AsideRig rig;
    DocumentView const& doc = rig.held("a.cpp", c.status);
    rig.peer.editing = c.editing;
    rig.aside.set_aside(doc.path, "it stopped answering", Reclaim::restart, false, std::nullopt, false);
    EXPECT_EQ(rig.peer.restarts.size(), c.restarts_at_once);
    rig.peer.editing = false;
    rig.aside.run_deferred_reclaims(rig.clock.now());
    EXPECT_EQ(rig.peer.restarts.size(), c.editing ? 1u : c.restarts_at_once);
  }
}

}  // namespace
}  // namespace engine::clangd
