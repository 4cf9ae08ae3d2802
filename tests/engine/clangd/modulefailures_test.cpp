// Module failures as clangd's log tells them: an import kept textual for a
// moment after a plan is not a failure until clangd says so again, a module
// without a unit takes with it the modules whose units clangd could not
// scan, and a module that did not compile is doomed and reported once.
#include "engine/clangd/modulefailures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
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
  bool kept_from_clangd(std::string const&) const override { return false; }
  bool unit_read(Time, Time) const override { return true; }
  void record_doom_root(std::string const& module, std::string const&) override { doom_roots.push_back(module); }
  std::vector<json> sent;
  std::vector<std::string> doom_roots;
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
  ModuleFailure const failure{.module = "m", .reason = "no module unit for it in this project"};

  rig.failures.handle(failure);
  rig.clock.advance(400ms);
  rig.failures.handle(failure);
  EXPECT_FALSE(rig.doomed.is_unresolved("m")) << "a repeat within the grace is still the textual import";
  EXPECT_EQ(rig.recorded("module-failed"), 0u);

  rig.clock.advance(200ms);
  rig.failures.handle(failure);
  EXPECT_TRUE(rig.doomed.is_unresolved("m"));
  EXPECT_TRUE(rig.doomed.is_unresolved("n")) << "taken with m: clangd could not scan its unit";
  EXPECT_EQ(rig.recorded("modules-unresolved-together"), 1u);
  EXPECT_TRUE(rig.peer.doom_roots.empty());
}

TEST(ModuleFailures, a_module_that_did_not_compile_is_doomed_and_reported_once_until_it_changes) {
  Rig rig;
  ModuleFailure const failure{
      .module = "app", .reason = "Failed to compile the module unit", .source = rig.host.root_directory() + "/m.cppm"};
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

}  // namespace
}  // namespace engine::clangd
