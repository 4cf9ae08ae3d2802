// The four document notifications as a workspace handles them: the store,
// the module index, diagnostics to the editor and every engine in order.
#include <gtest/gtest.h>

#include "engine/native/index.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;

json change_params(WorkspaceFixture const& f, std::string const& name, int version, json changes) {
  return json{{"textDocument", {{"uri", f.uri(name)}, {"version", version}}}, {"contentChanges", std::move(changes)}};
}

TEST(OpenDocuments, follow_the_editor_and_tell_every_engine_in_order) {
  WorkspaceFixture f;
  f.start();
  orchestrator::WorkspaceProbe probe(*f.workspace);

  f.workspace->did_open(json::object());  // no textDocument: nothing at all
  EXPECT_EQ(f.workspace->snapshot_generation(), 0);

  f.workspace->did_open(json{{"textDocument", {{"uri", f.uri("build.zuvo")}, {"languageId", "zuvo"}, {"text", ""}}}});
  EXPECT_EQ(probe.documents().find(f.uri("build.zuvo"))->language_id, "cpp");

  f.open("m.cppm", "export module m;\n");
  EXPECT_NE(f.workspace->module_index().scan_of(f.path("m.cppm")), nullptr);
  EXPECT_EQ(f.workspace->module_info_at(f.path("m.cppm"), {1, 0}), json());  // no declaration there

  auto before = f.workspace->snapshot_generation();
  json never = change_params(f, "never.cpp", 3, json::array({{{"text", "x"}}}));
  f.workspace->did_change(lsp::make_notification("textDocument/didChange", never), never);
  EXPECT_EQ(f.workspace->snapshot_generation(), before);
  EXPECT_EQ(probe.changes_applied(), 0u);

  json edit = change_params(f, "m.cppm", 1, json::array({{{"text", "export module n;\n"}}}));
  f.workspace->did_change(lsp::make_notification("textDocument/didChange", edit), edit);
  EXPECT_EQ(probe.changes_applied(), 1u);
  EXPECT_EQ(probe.documents().find(f.uri("m.cppm"))->version, 1);

  json close{{"textDocument", {{"uri", f.uri("m.cppm")}}}};
  f.workspace->did_close(lsp::make_notification("textDocument/didClose", close), close);
  EXPECT_EQ(probe.documents().find(f.uri("m.cppm")), nullptr);
  auto published = f.sink.notifications("textDocument/publishDiagnostics");
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back()["params"], json({{"uri", f.uri("m.cppm")}, {"diagnostics", json::array()}}));

  json save{{"textDocument", {{"uri", f.uri("gone.cpp")}}}};
  f.workspace->did_save(lsp::make_notification("textDocument/didSave", save), save);

  using C = engine::DocumentChange;
  for (auto* engine : {f.native, f.core}) {
    ASSERT_EQ(engine->documents.size(), 5u);
    std::vector<C> changes;
    for (auto const& seen : engine->documents) changes.push_back(seen.change);
    EXPECT_EQ(changes, (std::vector<C>{C::open, C::open, C::change, C::close, C::save}));
    EXPECT_EQ(engine->documents[4].uri, f.uri("gone.cpp"));  // a save of a closed file still reaches them
  }
}

TEST(OpenDocuments, the_recent_files_are_written_at_most_every_15_seconds_and_at_shut_down) {
  WorkspaceFixture f({.core = true, .native = false});
  std::string file = f.workspace->cache_directory() + "/recent-files.json";
  f.open("a.cpp", "");
  f.workspace->handle_timers();
  f.open("b.cpp", "");
  f.workspace->handle_timers();  // within 15 s of the first write
  auto text = os::fs::read(os::fs::from_utf8(file));
  EXPECT_EQ(text.value_or(""), lsp::dump(json::array({f.path("a.cpp")})));
  f.workspace->shut_down();
  EXPECT_EQ(os::fs::read(os::fs::from_utf8(file)).value_or(""),
            lsp::dump(json::array({f.path("b.cpp"), f.path("a.cpp")})));
}

}  // namespace
