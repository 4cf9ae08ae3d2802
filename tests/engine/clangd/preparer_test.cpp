// Module preparation, driven alone with a fake peer and a manual clock: an
// open file's imports prepared through importer units in dependency order,
// each settled by clangd's diagnostics for it; a unit clangd never answers
// given up at its deadline; a unit that cannot be sent, and modules that
// import one another, settled without a build.
#include "engine/clangd/preparer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "base/uri.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

struct FakePeer final : Preparer::Peer {
  std::expected<void, base::Error> send(json message) override {
    if (refuse_sends) return base::fail("engine-not-running", "clangd is not running");
    sent.push_back(std::move(message));
    return {};
  }
  bool excluded(std::string_view) const override { return false; }
  std::uint64_t workers() const override { return 4; }
  void retry_doom_when_quiet(Preparer::Time) override {}
  bool compile_failed(std::string const& module) const override { return failed.contains(module); }
  void check_failed_importers() override { ++checks; }
  int checks = 0;

  // The text of each importer unit opened, and each unit closed, in order.
  std::vector<std::string> opened() const { return texts_of("textDocument/didOpen"); }
  std::vector<std::string> closed() const { return texts_of("textDocument/didClose"); }
  std::vector<std::string> texts_of(std::string_view method) const {
    std::vector<std::string> out;
    for (json const& m : sent)
      if (m["method"] == method)
        out.push_back(method == "textDocument/didOpen" ? m["params"]["textDocument"]["text"].get<std::string>()
                                                       : m["params"]["textDocument"]["uri"].get<std::string>());
    return out;
  }

  bool refuse_sends = false;
  std::set<std::string> failed;
  std::vector<json> sent;
};

struct PreparerRig {
  // Modules a, b importing a, and c importing b; the open file imports c.
  explicit PreparerRig(std::vector<PrimeModule> modules = {}, bool shared_builds = false)
      : settings{60s, false, shared_builds} {
    prime = host.cache_directory() + "/prime";
    if (modules.empty()) modules = {{"a", {}, unit("a")}, {"b", {"a"}, unit("b")}, {"c", {"b"}, unit("c")}};
    preparation.primer().set_modules(std::move(modules));
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
    preparer.start(host, host.cache_directory() + "/db", prime);
    DocumentView const& doc = host.open("main.cpp", "import c;\n");
    host.imports[doc.path] = {"c"};
  }
  std::string unit(std::string const& module) const {
    return base::join_path(prime, module + ".cpp", base::host_path_style());
  }
  std::string uri(std::string const& module) const { return base::path_to_uri(unit(module), base::host_path_style()); }
  // clangd publishes diagnostics for the module's importer unit.
  bool publish(std::string const& module, json diagnostics = json::array()) {
    return preparer.finish(uri(module), &diagnostics);
  }
  std::pair<std::uint64_t, std::uint64_t> progress() const { return preparation.primer().progress(); }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  Preparation preparation;
  PublishedDatabase database;
  BackgroundUnitSet background;
  std::string prime;
  Preparer::Settings settings;
  Preparer preparer{peer, settings, state, {preparation, database, background}, clock.clock()};
};

TEST(Preparer, imports_are_prepared_in_dependency_order_each_once_clangd_has_built_it) {
  PreparerRig rig;
  rig.preparer.prepare_imports_of(rig.host.docs[0], true);
  EXPECT_EQ(rig.peer.opened(), std::vector<std::string>{"import a;\n"});
  // Diagnostics of a document that is not an importer unit are not its.
  json none = json::array();
  EXPECT_FALSE(rig.preparer.finish(rig.host.docs[0].uri, &none));

  EXPECT_TRUE(rig.publish("a"));
  EXPECT_EQ(rig.peer.closed(), std::vector<std::string>{rig.uri("a")});
  EXPECT_EQ(rig.peer.opened(), (std::vector<std::string>{"import a;\n", "import b;\n"}));
  EXPECT_TRUE(rig.publish("b"));
  EXPECT_TRUE(rig.publish("c"));
  EXPECT_EQ(rig.progress(), std::make_pair(std::uint64_t{3}, std::uint64_t{3}));
  EXPECT_FALSE(rig.preparation.primer().busy());
  // A word on a unit already settled changes nothing.
  EXPECT_TRUE(rig.publish("c"));
  EXPECT_EQ(rig.peer.opened().size(), 3u);
}

// clangd knows an importer unit by the spelling it is handed, as it knows
// the editor's files: the unit is opened and closed in that one.
TEST(Preparer, importer_units_reach_clangd_in_the_engines_spelling) {
  PreparerRig rig;
  rig.host.engine_uris[rig.uri("a")] = "file:///engine/a.cpp";
  rig.preparer.prepare_imports_of(rig.host.docs[0], true);
  ASSERT_EQ(rig.peer.sent.size(), 1u);
  EXPECT_EQ(rig.peer.sent[0]["params"]["textDocument"]["uri"], "file:///engine/a.cpp");
  EXPECT_TRUE(rig.publish("a"));
  EXPECT_EQ(rig.peer.closed(), std::vector<std::string>{"file:///engine/a.cpp"});
}

// The open file's own request builds the modules it imports: while the
// file waits for its first build, importer units would build the same
// modules beside it (a stock clangd), or join the file's builds and check
// each module again (a clangd that builds each module once for every
// document, the changed clangd's owned cache). They start once it is
// built, or once it has waited 20 s.
TEST(Preparer, nothing_is_prepared_while_an_open_file_waits_for_its_first_build) {
  for (bool const shared : {false, true}) {
    for (bool const built : {true, false}) {
      SCOPED_TRACE(shared);
      PreparerRig rig({}, shared);
      std::string const uri = rig.host.docs[0].uri;
      rig.state.documents.opened(uri, 1, 0, rig.clock.now());
      rig.preparer.prepare_imports_of(rig.host.docs[0], true);
      EXPECT_TRUE(rig.peer.opened().empty()) << built;
      EXPECT_EQ(rig.preparer.hold_ends_at(), rig.clock.now() + 20s);
      EXPECT_FALSE(rig.preparer.stalled());
      if (built) {
        rig.clock.advance(3s);
        rig.state.documents.diagnosed(uri);
        rig.preparer.file_built();
      } else {
        rig.clock.advance(20s - 1ms);
        rig.preparer.step(rig.clock.now());
        EXPECT_TRUE(rig.peer.opened().empty());
        rig.clock.advance(1ms);
        rig.preparer.step(rig.clock.now());
      }
      EXPECT_EQ(rig.peer.opened(), std::vector<std::string>{"import a;\n"}) << built;
      EXPECT_FALSE(rig.preparer.hold_ends_at());
    }
  }
}

// A unit clangd never answers is given up at its deadline and the modules
// behind it go on; preparation with no progress for its limit is stalled,
// told once.
TEST(Preparer, a_unit_clangd_never_answers_is_given_up_at_its_deadline) {
  PreparerRig rig;
  rig.preparer.prepare_imports_of(rig.host.docs[0], true);
  rig.clock.advance(60s);
  EXPECT_TRUE(rig.preparer.stalled());
  int const told = rig.host.status_changes;
  rig.preparer.announce_stall();
  rig.preparer.announce_stall();
  EXPECT_EQ(rig.host.status_changes, told + 1);

  rig.clock.advance(Preparation::PRIME_DEADLINE - 60s - 1ms);
  rig.preparer.step(rig.clock.now());
  EXPECT_EQ(rig.peer.opened().size(), 1u);
  rig.clock.advance(1ms);
  rig.preparer.step(rig.clock.now());
  EXPECT_EQ(rig.peer.closed(), std::vector<std::string>{rig.uri("a")});
  EXPECT_EQ(rig.peer.opened(), (std::vector<std::string>{"import a;\n", "import b;\n"}));
  EXPECT_FALSE(rig.preparer.stalled());
}

TEST(Preparer, what_cannot_be_built_settles_without_a_document) {
  {
    SCOPED_TRACE("clangd takes nothing");
    PreparerRig rig;
    rig.peer.refuse_sends = true;
    rig.preparer.prepare_imports_of(rig.host.docs[0], true);
    EXPECT_FALSE(rig.preparation.primer().busy());
    EXPECT_EQ(rig.progress().first, rig.progress().second);
  }
  {
    SCOPED_TRACE("modules import one another");
    PreparerRig rig({{"a", {"c"}, "/p/a.cpp"}, {"b", {"a"}, "/p/b.cpp"}, {"c", {"b"}, "/p/c.cpp"}});
    rig.preparer.prepare_imports_of(rig.host.docs[0], true);
    EXPECT_TRUE(rig.peer.opened().empty());
    EXPECT_FALSE(rig.preparation.primer().busy());
    auto cycle = std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "module-cycle"; });
    ASSERT_NE(cycle, rig.host.recorded.end());
    EXPECT_EQ((*cycle)["detail"]["modules"].size(), 3u);
  }
}

}  // namespace
}  // namespace engine::clangd
