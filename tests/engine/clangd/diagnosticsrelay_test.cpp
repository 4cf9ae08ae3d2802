// clangd's diagnostics on their way to the editor, driven alone with a fake
// peer: a module clangd did not build is explained by why, a file the
// editor does not hold passes through unchanged, a background unit's and a
// doomed module's closed file's stay with the engine, and every
// publication tells the peer which file clangd built.
#include "engine/clangd/diagnosticsrelay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

struct FakePeer final : DiagnosticsRelay::Peer {
  bool doomed(std::string_view path) const override { return doomed_files.contains(std::string(path)); }
  bool generated(std::string_view) const override { return false; }
  project::ScanResult scan_with_command(std::string_view text, std::string const&) const override {
    return project::scan_source(text, false, nullptr);
  }
  bool background_diagnostics(std::string const& uri, json const&) override { return background.contains(uri); }
  void file_built(std::string const& key) override { built.push_back(key); }
  void survived_build(std::string const& path) override { survived.push_back(path); }
  std::string const* unplaced_reason(std::string const& key) const override {
    auto it = unplaced.find(key);
    return it == unplaced.end() ? nullptr : &it->second;
  }

  std::set<std::string> doomed_files, background;
  std::map<std::string, std::string> unplaced;
  std::vector<std::string> built, survived;
};

json diagnostic(std::string code, std::string message) {
  return {{"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 8}}}}},
          {"severity", 1},
          {"code", std::move(code)},
          {"message", std::move(message)}};
}

struct RelayRig {
  RelayRig() {
    relay.start(host);
    state.doomed.add_root("m", {"m.cppm:1:1: error: expected ';'", "", "", "", {}});
    state.plan_tables.module_imports["m"] = {};
    (void)state.doomed.spread(state.plan_tables, false);
  }
  void publish(std::string const& uri, json diagnostics) {
    json params = {{"uri", uri}, {"diagnostics", std::move(diagnostics)}, {"version", 1}};
    relay.publish(lsp::make_notification("textDocument/publishDiagnostics", params), params);
  }
  std::string path(std::string const& name) const {
    return base::join_path(host.root_directory(), name, base::host_path_style());
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  Watches watches{3s, 5s};
  DiagnosticsRelay relay{peer, {true, false, true, false}, state, watches, clock.clock()};
};

TEST(DiagnosticsRelay, a_module_clangd_did_not_build_is_explained_by_why) {
  struct Case {
    char const* name;
    json diagnostic;
    bool unplaced;
    std::string code, message;
  };
  std::vector<Case> const cases = {
      {"doomed", diagnostic("module_not_found", "module 'm' not found"), false, "module-failed",
       "module m did not compile: m.cppm:1:1: error: expected ';'"},
      {"failed for the importer", diagnostic("ast_file_not_found", "cannot open module-hints/n.pcm"), true,
       "module-failed", "module n could not be built: n.cppm does not compile"},
      {"not built", diagnostic("ast_file_not_found", "cannot open module-hints/n.pcm"), false, "module-not-built",
       "clangd built no BMI for module n; the log (marnel: Show Logs) says why"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig;
    DocumentView const& doc = rig.host.open("a.cpp", "import m;\n");
    if (c.unplaced) rig.peer.unplaced[doc.path] = "n.cppm does not compile";
    rig.publish(doc.uri, json::array({c.diagnostic}));
    json const published = rig.host.last_published(doc.uri);
    ASSERT_EQ(published.size(), 1u) << published;
    EXPECT_EQ(published[0]["code"], c.code);
    EXPECT_EQ(published[0]["message"], c.message);
    EXPECT_EQ(rig.peer.built, std::vector<std::string>{doc.path});
    EXPECT_EQ(rig.peer.survived, std::vector<std::string>{doc.path});
  }
}

// Only the editor's documents get the engine's rewriting; the others go on
// as clangd sent them, or stay with the engine.
TEST(DiagnosticsRelay, what_the_editor_does_not_hold_passes_through_or_stays) {
  RelayRig rig;
  std::string const closed = base::path_to_uri(rig.path("closed.cpp"), base::host_path_style());
  rig.publish(closed, json::array({diagnostic("module_not_found", "module 'm' not found")}));
  ASSERT_EQ(rig.host.to_client.size(), 1u);
  EXPECT_EQ(rig.host.to_client[0]["params"]["diagnostics"][0]["code"], "module_not_found");
  EXPECT_TRUE(rig.host.published.empty());

  std::string const unit = base::path_to_uri(rig.path("unit.cpp"), base::host_path_style());
  rig.peer.background.insert(unit);
  rig.publish(unit, json::array());
  EXPECT_EQ(rig.host.to_client.size(), 1u);

  // A doomed module's file the editor holds but clangd closed keeps the
  // engine's word on it.
  DocumentView const& doomed = rig.host.open("m.cppm", "export module m\n");
  rig.peer.doomed_files.insert(doomed.path);
  rig.publish(doomed.uri, json::array());
  EXPECT_TRUE(rig.host.published.empty());
  EXPECT_EQ(rig.peer.built.size(), 3u);  // each told clangd built the file
}

}  // namespace
}  // namespace engine::clangd
