// The build programs' watch: a load's failures become their files'
// diagnostics and are cleared once gone; a saved change is applied once the
// core engine checked the saved text without errors, held while it finds
// errors, and in manual mode only when asked; it says when its notice
// changed, once per notice.
#include "orchestrator/model/buildprogramwatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/uri.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

// The workspace as the watch sees it; the core engine's last word on the
// build program is the test's to give (core_said).
struct FakePeer final : fake::WorkspacePlace, BuildProgramWatch::Peer {
  // The pointer is to this peer's own clangd member, so a copied peer would still point into the
  // one it was copied from; each test builds its peer in place.
  FakePeer() { core_engine = &clangd; }
  std::string const& workspace_root() const override { return root; }
  base::Clock const& clock() const override { return time; }
  bool fold() const override { return false; }
  SessionOptions& session_options() override { return options; }
  // Only the uri is recorded and nothing goes on to the sink, so the sink's publishDiagnostics
  // notifications are just those the watch sends itself. The tests tell the two routes apart by
  // this.
  void publish_diagnostics(std::string const& uri, bool) override { published.push_back(uri); }
  ClientSink& client() override { return sink; }
  bool planned(std::string const&) const override { return plans_it; }
  // The kind alone is kept; the detail is dropped, so no test here can check it.
  void note_event(std::string_view kind, json) override { events.emplace_back(kind); }
  bool core_present() const override { return core; }

  SessionOptions options;
  fake::RecordingSink sink;
  std::vector<std::string> published;
  std::vector<std::string> events;
  bool plans_it = true;
  bool core = true;
  // The core engine said `diagnostics` of `uri` for the document's `version`.
  void core_said(std::string const& uri, std::int64_t version, json diagnostics = json::array()) {
    // The version is what counts as checked: said of version 2 while the document is at 3, the
    // diagnostics speak of an older text and do not let a change through.
    engine_diagnostics.keep("clangd", uri, std::move(diagnostics), version);
  }
  fake::FakeEngine clangd{"clangd", {}};
};

struct ProgramWatch : testing::Test {
  std::string path(std::string const& name) const { return base::join_path(peer.root, name, base::host_path_style()); }
  std::string uri(std::string const& name) const { return base::path_to_uri(path(name), base::host_path_style()); }
  // The build program saved with `text`, and open in the editor with `shown`.
  std::string save_and_open(std::string const& text, std::string const& shown, std::int64_t version = 3) {
    // The disk gets `text` and the editor `shown`. Where the two differ, the editor has edits
    // since the save.
    std::string file = path("build.zuvo");
    std::ofstream(file) << text;
    peer.documents.open(uri("build.zuvo"), file, "zuvo", version, shown);
    return file;
  }

  // The peer must stay declared before the watch, which takes references to it and to its stores
  // when it is constructed.
  FakePeer peer;
  BuildProgramWatch watch{peer, peer.stores};
};

TEST_F(ProgramWatch, failures_become_the_diagnostics_of_their_files_until_a_load_has_none) {
  std::string const open_file = save_and_open("fn main() {}\n", "fn main() {}\n");
  project::ProjectModel failing;
  // Four issues give two diagnostics: the third names no file and the fourth is of another kind.
  // The first file is given as an absolute path and the second as one relative to the root, yet
  // both end up under full uris.
  failing.issues = {{"build-program-failed", open_file + ":2:1: error: expected ';'", open_file},
                    {"build-program-failed", "lib/build.zuvo:1:1: error: gone", "lib/build.zuvo"},
                    {"build-program-failed", "no file named", ""},
                    {"zuvo-target-unknown", "other", "x"}};
  watch.failed(failing);
  ASSERT_EQ(watch.diagnostics().size(), 2u) << "only failures that name a file";
  EXPECT_EQ(peer.published, std::vector<std::string>{uri("build.zuvo")}) << "the open file is published as a whole";
  auto shown = peer.sink.notifications("textDocument/publishDiagnostics");
  ASSERT_EQ(shown.size(), 1u) << "the file not open is told to the editor directly";
  EXPECT_EQ(shown[0]["params"]["uri"], uri("lib/build.zuvo"));
  EXPECT_FALSE(shown[0]["params"]["diagnostics"].empty());

  // A model without issues clears each file by the route it was told on: the open one is published
  // a second time, the other gets an empty list, which replaces what the editor showed for it.
  watch.failed(project::ProjectModel{});
  EXPECT_TRUE(watch.diagnostics().empty());
  EXPECT_EQ(peer.published.size(), 2u);
  shown = peer.sink.notifications("textDocument/publishDiagnostics");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[1]["params"]["diagnostics"].empty()) << "cleared once it no longer fails";
}

// Each case: a change saved at the start, looked at `after` it.
TEST_F(ProgramWatch, a_saved_change_is_applied_once_the_core_engine_checked_it_without_errors) {
  struct Case {
    char const* name;
    bool open;
    bool editor_has_edits;
    bool planned;
    std::optional<std::int64_t> core_version;  // of the diagnostics it gave; the document's is 3
    int errors;
    std::chrono::milliseconds after;
    char const* applied;                                // the reason, or null while it waits
    std::optional<std::chrono::milliseconds> looks_in;  // the next look
  };
  // Time decides where the engine cannot. Unsaved edits put the look off by 2s but no longer hold
  // the change at 10s, and a file never checked is applied at 10s too. Diagnostics of version 2
  // against document version 3 bring another look after 500ms. Errors leave the change held with
  // no look planned.
  std::vector<Case> const cases = {
      {"not open", false, false, true, 3, 0, 2s, "it was saved and is quiet", std::nullopt},
      {"edited since, still quiet", true, true, true, 3, 0, 2s, nullptr, 2s},
      {"edited since, quiet over", true, true, true, 3, 0, 10s, "saved; the editor has edits since", std::nullopt},
      {"not planned", true, false, false, std::nullopt, 0, 2s, "it was saved and is quiet", std::nullopt},
      {"not yet checked", true, false, true, 2, 0, 2s, nullptr, 500ms},
      {"never checked", true, false, true, std::nullopt, 0, 10s, "it was saved and is quiet", std::nullopt},
      {"checked, no errors", true, false, true, 3, 0, 2s, "it was saved and is quiet", std::nullopt},
      {"checked, errors", true, false, true, 3, 2, 2s, nullptr, std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own peer and watch, so that no held change, event or clock time carries
    // over from the one before.
    FakePeer one;
    BuildProgramWatch held{one, one.stores};
    std::string const file = base::join_path(one.root, "build.zuvo", base::host_path_style());
    std::ofstream(file) << "saved\n";
    if (c.open)
      one.documents.open(base::path_to_uri(file, base::host_path_style()), file, "zuvo", 3,
                         c.editor_has_edits ? "edited\n" : "saved\n");
    one.plans_it = c.planned;
    json said = json::array();
    for (int i = 0; i < c.errors; ++i) said.push_back({{"severity", 1}, {"message", "e"}});
    // The warning goes in beside the errors, so the case without errors still has a diagnostic and
    // shows that only severity 1 holds a change.
    said.push_back({{"severity", 2}, {"message", "a warning is no error"}});
    if (c.core_version) one.core_said(base::path_to_uri(file, base::host_path_style()), *c.core_version, said);

    EXPECT_FALSE(held.changed(file)) << "no notice while a change is applied by itself";
    ASSERT_TRUE(held.check_at());
    // The first look is 2s after the save in every case, even where the engine has already checked
    // the text.
    EXPECT_EQ(*held.check_at(), one.time.now() + 2s);
    // The clock moves only by hand. Cases that advance exactly 2s land on the planned time itself,
    // which must already count as due.
    one.manual.advance(c.after);
    ASSERT_TRUE(held.check_due(one.time.now()));
    BuildProgramWatch::Look const look = held.check();
    // The look only gives the reason to apply; the change stays held until apply is called with it
    // further down.
    std::optional<std::string_view> const why = look.apply;
    EXPECT_EQ(why.has_value(), c.applied != nullptr);
    EXPECT_EQ(look.notice_changed, c.errors > 0) << "only a change held for errors is told";
    // A failed EXPECT does not end the test, so both sides are tested before either is read.
    if (why && c.applied) EXPECT_EQ(*why, c.applied);
    EXPECT_EQ(held.check_at().has_value(), c.looks_in.has_value());
    if (held.check_at() && c.looks_in) EXPECT_EQ(*held.check_at(), one.time.now() + *c.looks_in);
    if (c.errors > 0) {
      // Three diagnostics were given, two errors and a warning, and the notice counts 2.
      EXPECT_EQ(held.notice(),
                "build.zuvo has 2 errors in the editor; the project is described again once it compiles");
      EXPECT_EQ(one.events, std::vector<std::string>{"build-program-held"});
      BuildProgramWatch::Look const again = held.check();
      EXPECT_FALSE(again.apply) << "still held";
      EXPECT_FALSE(again.notice_changed) << "the same notice is told once";
      EXPECT_EQ(one.events.size(), 1u) << "the same notice is told once";
    }
    if (why) {
      EXPECT_TRUE(held.apply(*why));
      EXPECT_TRUE(held.changed_program().empty());
      EXPECT_EQ(one.events.back(), "build-program-applied");
    }
  }
}

TEST_F(ProgramWatch, in_manual_mode_a_change_waits_until_asked_and_is_applied_once) {
  // The watch was constructed with the fixture, before this line, so the mode has to be read from
  // the options when it is needed and not kept from construction.
  peer.options.build_program_apply = "manual";
  std::string const file = save_and_open("saved\n", "saved\n");
  EXPECT_TRUE(watch.changed(file)) << "the notice is new";
  EXPECT_FALSE(watch.check_at()) << "never looked at by itself";
  watch.core_spoke_about(file);
  EXPECT_FALSE(watch.check_at()) << "nor when the core engine speaks";
  EXPECT_EQ(watch.notice(),
            "build.zuvo changed; it is applied when you ask (C++ Modules: Apply build.zuvo, marnel.applyBuildProgram)");
  EXPECT_FALSE(watch.changed(file)) << "saved again: the same notice";
  // The result says whether a change was held: true now, false on the second call because the
  // first one used it up.
  EXPECT_TRUE(watch.apply("asked for"));
  EXPECT_TRUE(watch.notice().empty());
  EXPECT_FALSE(watch.apply("asked for")) << "nothing is held any more";
}

TEST_F(ProgramWatch, the_core_engine_speaking_about_the_held_file_brings_the_look_forward) {
  std::string const file = save_and_open("saved\n", "saved\n");
  watch.core_spoke_about(file);
  EXPECT_FALSE(watch.check_at()) << "nothing held";
  EXPECT_FALSE(watch.changed(file));
  peer.manual.advance(2s);
  ASSERT_TRUE(watch.check_due(peer.time.now()));
  // The document is open at version 3, so this leaves the change waiting, with its next look 500ms
  // on.
  peer.core_said(uri("build.zuvo"), 2);
  EXPECT_FALSE(watch.check().apply) << "the engine has not checked the saved text";
  ASSERT_TRUE(watch.check_at());
  watch.core_spoke_about(path("other.zuvo"));
  EXPECT_EQ(*watch.check_at(), peer.time.now() + 500ms) << "another file";
  // A later time is passed in while the peer's clock stays where it is. The look expected below is
  // therefore at the unmoved now, ahead of the 500ms one.
  watch.check_due(peer.time.now() + 500ms);
  watch.core_spoke_about(file);
  ASSERT_TRUE(watch.check_at());
  EXPECT_EQ(*watch.check_at(), peer.time.now()) << "looked at now";
}

}  // namespace
}  // namespace orchestrator
