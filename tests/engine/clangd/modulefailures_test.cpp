// Module failures as clangd's log tells them: an import kept textual for a
// moment after a plan is not a failure until clangd says so again, a module
// without a unit takes with it the modules whose units clangd could not
// scan, and a module that did not compile is doomed and reported once.
#include "engine/clangd/modulefailures.h"

#include <gtest/gtest.h>

#include <format>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/clangd/values.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Time = ModuleFailures::Time;

struct Peer final : ModuleFailures::Peer {
  std::expected<void, base::Error> send(json message) override {
    sent.push_back(std::move(message));
    return {};
  }
  bool excluded(std::string_view) const override { return false; }
  bool generated(std::string_view) const override { return false; }
  bool kept_from_clangd(std::string const& path) const override { return path == kept; }
  bool unit_read(Time, Time) const override { return true; }
  void record_doom_root(std::string const& module, std::string const&) override { doom_roots.push_back(module); }
  std::vector<json> sent;
  std::vector<std::string> doom_roots;
  std::string kept;  // the file kept from clangd
};

struct Rig {
  Rig() {
    failures.start(host);
    tables.module_sources = {{"m", host.root_directory() + "/m.cppm"}, {"n", host.root_directory() + "/n.cppm"}};
  }
  std::size_t recorded(std::string_view kind) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(host.recorded, [&](json const& e) { return e["kind"] == kind; }));
  }
  base::ManualClock clock;
  FakeHost host;
  EngineState state;
  PlanTables& tables = state.plan_tables;
  PlannedUnits& units = state.planned_units;
  DoomedModules& doomed = state.doomed;
  AppliedPlan& plan = state.plan;
  Documents& documents = state.documents;
  Lifecycle& lifecycle = state.lifecycle;
  StatusIssues& issues = state.issues;
  PublishedDatabase database;
  Watches watches{1s, 1s};
  Peer peer;
  ModuleFailures failures{peer, state, database, watches, clock.clock()};
};

TEST(ModuleFailures, an_import_kept_textual_counts_once_clangd_says_so_again_half_a_second_later) {
  Rig rig;
  // clangd could not scan n's unit: a header it includes is missing.
  rig.failures.note_scan_failure({rig.host.root_directory() + "/n.cppm", "fatal error: 'x.h' file not found"});
  ModuleFailure const failure{
      .module = "m", .reason = "no module unit for it in this project", .source = "", .importer = ""};

  rig.failures.handle(failure);
  rig.clock.advance(400ms);
  rig.failures.handle(failure);
  EXPECT_FALSE(rig.doomed.is_unresolved("m")) << "a repeat within the grace is still the textual import";
  EXPECT_EQ(rig.recorded("module-failed"), 0u);

  rig.clock.advance(100ms);
  rig.failures.handle(failure);
  EXPECT_TRUE(rig.doomed.is_unresolved("m"));
  EXPECT_TRUE(rig.doomed.is_unresolved("n")) << "taken with m: clangd could not scan its unit";
  EXPECT_EQ(rig.recorded("modules-unresolved-together"), 1u);
  EXPECT_TRUE(rig.peer.doom_roots.empty());
  EXPECT_EQ(rig.host.replans, 1);
  // Said again, it is recorded already.
  rig.failures.handle(failure);
  EXPECT_EQ(rig.recorded("module-failed"), 1u);
}

// A unit that changed since clangd could not scan it may scan now: it is
// not taken along with a module clangd found no unit for.
TEST(ModuleFailures, a_unit_changed_since_its_scan_failed_is_not_taken_along) {
  Rig rig;
  std::string const n = rig.host.root_directory() + "/n.cppm";
  rig.failures.note_scan_failure({n, "fatal error: 'x.h' file not found"});
  std::ofstream(n) << "export module n;\n";
  ModuleFailure const failure{
      .module = "m", .reason = "no module unit for it in this project", .source = "", .importer = ""};
  rig.failures.handle(failure);
  rig.clock.advance(ModuleFailures::TEXTUAL_IMPORT_GRACE);
  rig.failures.handle(failure);
  EXPECT_TRUE(rig.doomed.is_unresolved("m"));
  EXPECT_FALSE(rig.doomed.is_unresolved("n"));
}

TEST(ModuleFailures, a_module_that_did_not_compile_is_doomed_and_reported_once_until_it_changes) {
  Rig rig;
  ModuleFailure const failure{.module = "app",
                              .reason = "Failed to compile the module unit",
                              .source = rig.host.root_directory() + "/m.cppm",
                              .importer = ""};
  Time const at = rig.clock.now();
  rig.failures.handle(failure);
  rig.failures.handle(failure);
  // The source's module is the one that failed, not the module clangd was building.
  EXPECT_EQ(rig.peer.doom_roots, (std::vector<std::string>{"m", "m"}));
  EXPECT_TRUE(rig.failures.compile_failed("m"));
  EXPECT_EQ(rig.watches.files_check_at(), at + 5s);
  EXPECT_EQ(rig.recorded("module-failed"), 1u);

  // Its inputs changed: it is tried again, and a new failure is reported
  // again, though clangd names the importer it was building.
  rig.failures.forget_module("m");
  EXPECT_FALSE(rig.failures.compile_failed("m"));
  rig.failures.handle(failure);
  EXPECT_EQ(rig.recorded("module-failed"), 2u);
}

// A build that could not open its module lock is asked for again at its
// time, while clangd serves, for the open file that imports it; a file
// kept from clangd is not.
TEST(ModuleFailures, a_build_without_its_lock_is_asked_for_again_for_its_open_importer) {
  struct Case {
    char const* name;
    bool ready, kept, sent;
  } const cases[] = {
      {"serving", true, false, true},
      {"not serving", false, false, false},
      {"the importer kept from clangd", true, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    DocumentView const doc = rig.host.open("app.cpp", "import m;\n");
    rig.documents.opened(doc.uri, 3, 0, rig.clock.now());
    rig.lifecycle.up(rig.clock.now(), false);
    if (c.ready) rig.lifecycle.open();
    if (c.kept) rig.peer.kept = doc.path;
    rig.failures.handle(
        {.module = "m", .reason = "Failed to open lock file anchor for m.pcm", .source = "", .importer = doc.path});
    EXPECT_EQ(rig.recorded("module-lock-retry"), 1u);
    EXPECT_EQ(rig.recorded("module-failed"), 0u);
    rig.clock.advance(LOCK_RETRY_DELAY - 1ms);
    rig.failures.retry_locks(rig.clock.now());
    EXPECT_TRUE(rig.peer.sent.empty());
    rig.clock.advance(1ms);
    rig.failures.retry_locks(rig.clock.now());
    ASSERT_EQ(rig.peer.sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(rig.peer.sent[0]["params"]["forceRebuild"], true);
    EXPECT_EQ(rig.peer.sent[0]["params"]["textDocument"]["version"], 3);
  }
}

// A failure that names no module is kept for its importer, reported once;
// a change of the sources forgets it and the modules that did not compile.
TEST(ModuleFailures, a_failure_without_a_module_is_kept_for_its_importer_until_the_sources_change) {
  Rig rig;
  std::string const importer = rig.host.root_directory() + "/app.cpp";
  ModuleFailure const unplaced{
      .module = "", .reason = "the module worker ended at its deadline", .source = "", .importer = importer};
  rig.failures.handle(unplaced);
  rig.failures.handle(unplaced);
  EXPECT_EQ(rig.recorded("module-failed-unplaced"), 1u);
  ASSERT_NE(rig.failures.unplaced_reason(key_of(importer)), nullptr);
  EXPECT_EQ(*rig.failures.unplaced_reason(key_of(importer)), unplaced.reason);
  rig.failures.handle(
      {.module = "m", .reason = "Failed to compile m.cppm", .source = rig.tables.module_sources["m"], .importer = ""});
  ASSERT_TRUE(rig.failures.compile_failed("m"));

  rig.failures.sources_changed();
  EXPECT_EQ(rig.failures.unplaced_reason(key_of(importer)), nullptr);
  EXPECT_FALSE(rig.failures.compile_failed("m"));
}

// The standard library module that does not compile sends the project to
// the semantic kit's, once, with a new plan; it is no doom of the
// project's.
TEST(ModuleFailures, a_standard_library_that_does_not_compile_falls_back_to_the_kit) {
  Rig rig;
  std::string const std_unit = rig.host.root_directory() + "/std.cppm";
  rig.tables.module_sources["std"] = std_unit;
  rig.failures.handle({.module = "std", .reason = "Failed to compile std.cppm", .source = std_unit, .importer = ""});
  EXPECT_TRUE(rig.failures.std_from_kit());
  EXPECT_TRUE(rig.issues.has("std-fallback-kit"));
  EXPECT_EQ(rig.host.replans, 1);
  EXPECT_TRUE(rig.peer.doom_roots.empty());
}

// Scan failures are counted, the first five files kept; forgetting them
// clears the status.
TEST(ModuleFailures, scan_failures_keep_five_files_and_go_from_the_status_when_forgotten) {
  Rig rig;
  for (int i = 0; i < 6; ++i)
    rig.failures.note_scan_failure(
        {std::format("{}/s{}.cppm", rig.host.root_directory(), i), "fatal error: 'x.h' file not found"});
  EXPECT_EQ(rig.failures.scan_records().count, 6u);
  EXPECT_EQ(rig.failures.scan_records().files.size(), 5u);
  ASSERT_TRUE(rig.issues.has("module-scan-failed"));
  rig.failures.forget_scan_failures();
  EXPECT_FALSE(rig.issues.has("module-scan-failed"));
}

}  // namespace
}  // namespace engine::clangd
