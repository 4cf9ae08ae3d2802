// The routing of a doomed module's files, driven alone: its importers are
// closed in clangd, their held requests answered elsewhere and one
// diagnostic shown at the failed import; they go back when the module's
// source changes; without the fallback only the status tells.
#include "engine/clangd/doomrouter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/uri.h"
#include "engine/clangd/values.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records what the routing asks of the other parts; clangd takes every
// message.
struct FakePeer final : DoomRouter::Peer {
  std::expected<void, base::Error> send(json message) override {
    sent.push_back(std::move(message));
    return {};
  }
  bool excluded(std::string_view path) const override { return path == excluded_path; }
  bool generated(std::string_view) const override { return false; }
  void close_importer_unit(std::string const& uri, std::string const&) override { closed_units.push_back(uri); }
  void pump_preparation() override { ++pumps; }
  void open_or_hold(DocumentView const& view, bool, DoomRouter::Time) override { opened.push_back(view.path); }
  void answer_held(std::vector<Waiting> list, bool send) override {
    for (Waiting& w : list)
      if (w.reply) w.reply(send ? Answer::result(nullptr) : Answer::declined());
  }
  void forget_module_failure(std::string const& module) override { forgotten.push_back(module); }

  std::vector<json> sent;
  std::vector<std::string> closed_units, opened, forgotten;
  int pumps = 0;
  std::string excluded_path;
};

// A module a whose unit a.cppm is planned, and b.cpp, open, importing it.
struct DoomRig {
  explicit DoomRig(bool fallback = true)
      : router(peer, fallback, state, {preparation, quarantine, recent}, clock.clock()) {
    router.start(host);
    source = host.root_directory() + "/a.cppm";
    std::ofstream(source) << "export module a;\n";
    PlanTables& tables = state.plan_tables;
    tables.module_sources["a"] = source;
    tables.module_imports["a"] = {};
    tables.unit_modules[key_of(source)] = "a";
    importer = &host.open("b.cpp", "// b\nimport a;\n");
    tables.unit_imports[key_of(importer->path)] = {"a"};
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
    state.documents.opened(importer->uri, 1, 0, clock.now());
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  Preparation preparation;
  Quarantine quarantine;
  RecentEdits recent;
  DoomRouter router;
  std::string source;
  DocumentView* importer = nullptr;
};

struct Doom : testing::Test, DoomRig {};

// The failed module's source is changed on disk.
void change(std::string const& source) {
  std::ofstream(source) << "export module a;\nexport int x;\n";
  std::filesystem::last_write_time(source, std::filesystem::last_write_time(source) + 1h);
}

TEST_F(Doom, a_failed_module_sends_its_importers_away_and_takes_them_back_when_it_changes) {
  std::optional<Answer> held;
  state.held_files.hold(key_of(importer->path), clock.now(), false);
  state.held_files.wait(key_of(importer->path), {json{{"id", 1}}, [&](Answer a) { held = std::move(a); }});

  router.record_root("a", "Failed to compile a.cppm");
  EXPECT_FALSE(state.documents.is_open(importer->uri));
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0]["method"], "textDocument/didClose");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->kind, Answer::Kind::declined);
  ASSERT_EQ(host.published.size(), 1u);
  json const& diagnostic = host.published[0]["diagnostics"][0];
  EXPECT_EQ(diagnostic["message"], "module a did not compile: Failed to compile a.cppm");
  EXPECT_EQ(diagnostic["range"]["start"]["line"], 1);
  EXPECT_TRUE(state.issues.has("modules-doomed"));
  EXPECT_NE(state.doomed.file(key_of(importer->path)), nullptr);

  // Nothing changed: the doom stands.
  EXPECT_FALSE(router.judge_anew());
  EXPECT_TRUE(peer.opened.empty());

  change(source);
  EXPECT_TRUE(router.judge_anew());
  EXPECT_EQ(peer.forgotten, std::vector<std::string>{"a"});
  EXPECT_EQ(peer.opened, std::vector<std::string>{importer->path});
  EXPECT_EQ(host.published.back()["diagnostics"], json::array());
  EXPECT_FALSE(state.issues.has("modules-doomed"));
}

// What made the module fail is tried again only once its sources have been
// quiet: an edit a moment ago leaves the doom standing.
TEST_F(Doom, a_changed_module_is_tried_again_once_its_sources_are_quiet) {
  router.record_root("a", "Failed to compile a.cppm");
  change(source);
  recent.touch(source, clock.now());
  router.retry_when_quiet(clock.now() + DoomedModules::QUIET - 1ms);
  EXPECT_TRUE(peer.forgotten.empty());
  EXPECT_NE(state.doomed.file(key_of(importer->path)), nullptr);
  router.retry_when_quiet(clock.now() + DoomedModules::QUIET);
  EXPECT_EQ(peer.forgotten, std::vector<std::string>{"a"});
  EXPECT_EQ(state.doomed.file(key_of(importer->path)), nullptr);
  EXPECT_EQ(peer.opened, std::vector<std::string>{importer->path});
}

// A file handed back goes to clangd only when nothing else keeps it: set
// aside, or held for the database, it waits there; either way its doom's
// diagnostic is cleared.
TEST_F(Doom, a_file_handed_back_is_opened_only_when_nothing_else_keeps_it) {
  struct Case {
    char const* name;
    bool quarantined, held, opened;
  } const cases[] = {
      {"free", false, false, true},
      {"set aside", true, false, false},
      {"held for the database", false, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DoomRig doom;
    doom.router.record_root("a", "Failed to compile a.cppm");
    std::string const key = key_of(doom.importer->path);
    if (c.quarantined) doom.quarantine.put(key, doom.clock.now());
    if (c.held) doom.state.held_files.hold(key, doom.clock.now(), false);
    change(doom.source);
    EXPECT_TRUE(doom.router.judge_anew());
    EXPECT_EQ(doom.peer.opened.size(), c.opened ? 1u : 0u);
    EXPECT_EQ(doom.host.last_published(doom.importer->uri), json::array());
  }
}

// A unit of a module that a failed import dooms shows the diagnostic at its
// own module declaration, naming both modules; the failed module's own unit
// stays with clangd, which shows its errors.
TEST_F(Doom, a_doomed_modules_own_unit_shows_the_diagnostic_at_its_declaration) {
  PlanTables& tables = state.plan_tables;
  tables.module_imports["b"] = {"a"};
  DocumentView const own = host.open("b_impl.cpp", "// b's implementation\nmodule b;\nint f() { return 1; }\n");
  tables.unit_modules[key_of(own.path)] = "b";
  DocumentView const failed = host.open("a.cppm", "export module a;\n");
  tables.unit_modules[key_of(failed.path)] = "a";

  router.record_root("a", "Failed to compile a.cppm");
  EXPECT_EQ(state.doomed.file(key_of(failed.path)), nullptr);
  ASSERT_NE(state.doomed.file(key_of(own.path)), nullptr);
  json const published = host.last_published(own.uri);
  ASSERT_TRUE(published.is_array() && published.size() == 1) << published;
  json const& diagnostic = published[0];
  EXPECT_TRUE(host.last_published(failed.uri).is_null());
  EXPECT_EQ(diagnostic["message"], "module b cannot be built because a did not compile: Failed to compile a.cppm");
  // The module's name in "module b;".
  EXPECT_EQ(diagnostic["range"]["start"], (json{{"line", 1}, {"character", 7}}));
  EXPECT_EQ(diagnostic["range"]["end"], (json{{"line", 1}, {"character", 8}}));
}

// The failed module's own preparation document is closed in clangd and
// what waits for preparation moves on; clangd's last word on a doomed file
// is forgotten with it; a root told again stays as it was.
TEST_F(Doom, a_doomed_modules_preparation_is_closed_and_a_root_told_again_stays_as_it_was) {
  std::string const prime = host.root_directory() + "/prime/a.cpp";
  preparation.primer().set_modules({{"a", {}, prime}});
  preparation.opened(key_of(prime), "a", clock.now());
  state.documents.note_state(importer->uri, "parsing includes", "12:00:00");

  router.record_root("a", "Failed to compile a.cppm");
  EXPECT_EQ(peer.closed_units, std::vector<std::string>{base::path_to_uri(prime, base::host_path_style())});
  EXPECT_GE(peer.pumps, 1);
  EXPECT_FALSE(preparation.primer().busy());
  EXPECT_FALSE(state.documents.state(importer->uri).has_value());

  // Told again after its source changed, the root keeps what it was
  // judged on, so the change is still seen.
  change(source);
  router.record_root("a", "Failed to compile a.cppm");
  EXPECT_EQ(std::ranges::count_if(host.recorded, [](json const& e) { return e["kind"] == "file-doomed"; }), 1);
  EXPECT_TRUE(router.judge_anew());
  EXPECT_EQ(state.doomed.file(key_of(importer->path)), nullptr);
}

// While clangd does not serve, a doomed file is routed away all the same,
// and clangd is sent nothing; a file clangd is kept from is not handed
// back to it.
TEST_F(Doom, nothing_goes_to_a_clangd_that_does_not_serve_nor_to_clangd_for_a_file_kept_from_it) {
  state.lifecycle.drop_session();
  router.record_root("a", "Failed to compile a.cppm");
  EXPECT_TRUE(peer.sent.empty());
  EXPECT_NE(state.doomed.file(key_of(importer->path)), nullptr);
  EXPECT_FALSE(state.documents.is_open(importer->uri));
  EXPECT_EQ(host.last_published(importer->uri).size(), 1u);

  state.lifecycle.open();
  peer.excluded_path = importer->path;
  change(source);
  EXPECT_TRUE(router.judge_anew());
  EXPECT_TRUE(peer.opened.empty());
  EXPECT_EQ(host.last_published(importer->uri), json::array());
}

struct DoomWithoutFallback : testing::Test, DoomRig {
  DoomWithoutFallback() : DoomRig(false) {}
};

TEST_F(DoomWithoutFallback, only_the_status_says_which_modules_failed) {
  router.record_root("a", "Failed to compile a.cppm");
  EXPECT_TRUE(peer.sent.empty());
  EXPECT_TRUE(host.published.empty());
  EXPECT_TRUE(state.documents.is_open(importer->uri));
  EXPECT_TRUE(state.issues.has("modules-doomed"));
  EXPECT_GE(host.status_changes, 1);
}

// A module that fails on the command its project builds it with is the
// user's code to mend, which leaves the workspace ready; one read with
// inferred flags (a provisional model, or a unit the project's description
// lacks) may fail where the project's build does not.
TEST_F(DoomWithoutFallback, the_issue_blames_the_code_only_under_the_projects_own_command) {
  struct Case {
    std::string model;
    bool inferred_unit;
    std::string category;
  };
  for (Case const& c : {Case{"compile_commands", false, "code"}, Case{"cmake", false, "code"},
                        Case{"inferred", false, "project"}, Case{"cmake", true, "project"}}) {
    SCOPED_TRACE(c.model + (c.inferred_unit ? " with an inferred unit" : ""));
    state.doomed = DoomedModules();
    normalize::EnginePlan plan;
    plan.model_source = c.model;
    (void)state.plan.take(plan);
    state.plan_tables.inferred_commands.clear();
    if (c.inferred_unit) state.plan_tables.inferred_commands.insert(key_of(source));
    router.record_root("a", "Failed to compile a.cppm: use of undeclared identifier 'undeclared_name'");
    auto issue = std::ranges::find(state.issues.all(), "modules-doomed", &Issue::code);
    ASSERT_NE(issue, state.issues.all().end());
    EXPECT_EQ(issue->category, c.category);
  }
}

}  // namespace
}  // namespace engine::clangd
