// The application of a plan, driven alone: the engine database written once
// per text and the synthetic units kept in their folder, the plan held while
// clangd is replaced or its database cannot be written, and the restart a
// changed command asks for.
#include "engine/clangd/planapplier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "engine/clangd/engine.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Time = PlanApplier::Time;

// Records what the applier asks of the other parts; clangd takes every
// message.
struct FakePeer final : PlanApplier::Peer {
  std::expected<void, base::Error> send(json message) override {
    sent.push_back(std::move(message));
    return {};
  }
  bool excluded(std::string_view) const override { return false; }
  void accept_traffic_if_ready() override { calls.emplace_back("traffic"); }
  std::vector<Grant> const& granted() const override { return grants; }
  bool confined_to_grants() const override { return confined; }
  void request_restart(std::string_view reason, RestartCause) override { restarts.emplace_back(reason); }
  void schedule_plan_restart(std::string const& reason) override { plan_restarts.push_back(reason); }
  void grants_refused(std::vector<std::string> const& folders) override { refused = folders; }
  void open_or_hold(DocumentView const& view, bool, Time) override { opened.push_back(view.path); }
  void open_held_files(Time) override { calls.emplace_back("held"); }
  void prepare_modules() override { calls.emplace_back("prepare"); }
  void close_importer_unit(std::string const&, std::string const&) override {}
  void forget_module_caches(bool) override {}
  bool doom_anew() override { return doom_changed; }
  bool std_from_kit() const override { return false; }
  void forget_module_failures() override {}
  void scan_database(std::vector<std::string>, std::vector<project::MacroEnvironment>) override {}
  void index_plan(normalize::EnginePlan const&, Time) override {}
  void model_origin_changed(std::string) override {}
  bool give_back_for_command(std::string const&) override { return gives_back; }
  void aside_changed() override {}
  std::vector<std::string> forget_provisional() override {
    calls.emplace_back("forget provisional");
    return {};
  }

  std::vector<json> sent;
  std::vector<std::string> calls, restarts, plan_restarts, opened, refused;
  std::vector<Grant> grants;
  bool confined = false;
  bool doom_changed = false;  // what judging the doom anew says
  bool gives_back = false;    // files set aside go back for a new command
};

std::size_t events_of(FakeHost const& host, std::string_view kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(host.recorded, [&](json const& e) { return e["kind"] == kind; }));
}

struct ApplierRig {
  explicit ApplierRig(std::string const& version = "22.1.8", std::vector<std::string> const& disabled = {})
      : traits(traits_for_version(version, disabled, {})) {
    context = host.cache_directory() + "/contexts/default";
    std::filesystem::create_directories(context + "/cdb");
    applier.start(host, {context + "/cdb", context + "/prime", context + "/module-hints", context + "/stubs"});
  }

  // clangd answered initialize and takes traffic.
  void ready() {
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineTraits traits;
  EngineState state;
  PublishedDatabase database;
  Preparation preparation;
  Quarantine quarantine;
  PlanApplier applier{peer, traits, "", state, {database, preparation, quarantine}, clock.clock()};
  std::string context;
};

struct Applier : testing::Test, ApplierRig {};

TEST_F(Applier, the_database_is_written_once_per_text) {
  normalize::EnginePlan plan;
  plan.entries.push_back({"/w", "/w/x.cpp", {"clang++", "-c", "x.cpp"}, "", "", {"a"}, {"-fmodule-file=a=/m/a.pcm"}});
  applier.apply(plan);
  std::string const database_file = context + "/cdb/compile_commands.json";
  EXPECT_EQ(read_text(database_file),
            "[\n {\n  \"arguments\": [\n   \"clang++\",\n   \"-c\",\n   \"-fmodule-file=a=/m/a.pcm\",\n   "
            "\"x.cpp\"\n  ],\n  \"directory\": \"/w\",\n  \"file\": \"/w/x.cpp\"\n }\n]");
  // Set back an hour, so a rewrite would show however fine the file times.
  auto const written = std::filesystem::last_write_time(database_file) - 1h;
  std::filesystem::last_write_time(database_file, written);
  applier.apply(plan);
  EXPECT_EQ(std::filesystem::last_write_time(database_file), written);
  EXPECT_EQ(events_of(host, "engine-database"), 1u);
  EXPECT_EQ(read_text(context + "/modules-support"), "on");

  // Another argument is a difference.
  plan.entries[0].arguments = {"clang++", "-O3", "x.cpp"};
  applier.apply(plan);
  EXPECT_EQ(events_of(host, "engine-plan-diff"), 1u);
  EXPECT_EQ(applier.report()["lastPlanDiff"]["otherArguments"][0]["firstDifference"], "argument 1: -c -> -O3");

  // Units are written only inside their folder, and those the plan no
  // longer names are removed.
  std::string const prime = context + "/prime";
  std::string const outside = host.root_directory() + "/escaped.cpp";
  plan.importer_files = {
      {prime + "/0000-a.cpp", "import a;\n"}, {prime + "/0001-b.cpp", "import b;\n"}, {outside, "import c;\n"}};
  applier.apply(plan);
  EXPECT_EQ(read_text(prime + "/0001-b.cpp"), "import b;\n");
  EXPECT_FALSE(std::filesystem::exists(outside));
  auto const unit_written = std::filesystem::last_write_time(prime + "/0000-a.cpp") - 1h;
  std::filesystem::last_write_time(prime + "/0000-a.cpp", unit_written);
  plan.importer_files.resize(1);
  applier.apply(plan);
  EXPECT_FALSE(std::filesystem::exists(prime + "/0001-b.cpp"));
  EXPECT_EQ(std::filesystem::last_write_time(prime + "/0000-a.cpp"), unit_written);

  plan = {};
  applier.apply(plan);
  EXPECT_EQ(read_text(database_file), "[]");
}

// The importer units the engine writes in its own cache context are
// marnel's, wherever that cache lies (here in the temporary folder, as a
// home's cache lies in a closed place): only the folders the project's own
// commands name outside what project input opens are refused.
TEST_F(Applier, a_confined_clangd_is_refused_the_project_s_folders_not_the_engine_s_own) {
  peer.confined = true;
  std::string const root = host.root_directory();
  std::string const outside = host.cache_directory() + "-elsewhere";
  std::filesystem::create_directories(outside);
  normalize::EnginePlan plan;
  plan.entries.push_back({root, root + "/x.cpp", {"clang++", "-I" + outside, "-c", "x.cpp"}, "", "", {}, {}});
  plan.entries.push_back(
      {context + "/prime", context + "/prime/0000-a.cpp", {"clang++", "-c", "0000-a.cpp"}, "", "", {}, {}});
  applier.apply(plan);
  EXPECT_EQ(peer.refused, (std::vector<std::string>{outside}));
  auto const issues = state.issues.all();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "grant-refused");
  EXPECT_EQ(issues[0].message.find("/prime"), std::string::npos) << issues[0].message;

  // A clangd that is not confined misses nothing: the issue goes.
  peer.confined = false;
  peer.refused.clear();
  applier.apply(plan);
  EXPECT_TRUE(peer.refused.empty());
  EXPECT_TRUE(state.issues.all().empty());
}

TEST(PlanApplierTraits, configure_plan_follows_the_engine_traits) {
  for (auto [version, off, prime, hints, stubs] : std::vector<std::tuple<std::string, std::string, bool, bool, bool>>{
           {"22.1.8", "", true, false, true},
           {"23.1.0", "", true, true, true},
           {"22.1.8", "WA-CLANGD-003", false, false, true},
           {"22.1.8", "WA-CLANGD-002", true, false, false}}) {
    ApplierRig rig(version, off.empty() ? std::vector<std::string>() : std::vector<std::string>{off});
    normalize::PlanInput input;
    rig.applier.configure(input);
    EXPECT_EQ(!input.prime_directory.empty(), prime) << version << off;
    EXPECT_EQ(!input.hints_directory.empty(), hints) << version << off;
    EXPECT_EQ(!input.stubs_directory.empty(), stubs) << version << off;
    EXPECT_EQ(input.stand_ins, stubs) << version << off;
    EXPECT_EQ(input.stand_ins_everywhere, stubs) << version << off;
  }
}

TEST_F(Applier, a_plan_opens_traffic_unless_it_waits_for_the_next_clangd) {
  ready();
  normalize::EnginePlan plan;
  plan.entries.push_back({"/w", "/w/x.cpp", {"clang++", "-c", "x.cpp"}, "", "", {"a"}, {}});
  applier.apply(plan);
  EXPECT_EQ(peer.calls, (std::vector<std::string>{"traffic", "held", "prepare"}));
  EXPECT_TRUE(state.plan.applied());

  // While the old clangd is stopped the plan waits for the next start,
  // which publishes it.
  peer.calls.clear();
  state.lifecycle.reap();
  plan.entries[0].arguments = {"clang++", "-c", "-DX", "x.cpp"};
  applier.apply(plan);
  EXPECT_TRUE(peer.calls.empty());
  EXPECT_TRUE(state.plan.held());
  EXPECT_EQ(read_text(context + "/cdb/compile_commands.json").find("-DX"), std::string::npos);
  state.lifecycle.stop_reaping();
  ASSERT_TRUE(applier.start_on_plan());
  EXPECT_FALSE(state.plan.held());
  EXPECT_NE(read_text(context + "/cdb/compile_commands.json").find("-DX"), std::string::npos);
}

TEST_F(Applier, a_module_unit_that_leaves_the_plan_restarts_clangd_once_its_documents_are_closed) {
  ready();
  normalize::EnginePlan plan;
  plan.entries.push_back({"/w", "/w/a.cppm", {"clang++", "a.cppm"}, "a", "a", {}, {}});
  plan.entries.push_back({"/w", "/w/b.cpp", {"clang++", "b.cpp"}, "", "", {"a"}, {}});
  applier.apply(plan);
  ASSERT_TRUE(peer.plan_restarts.empty());
  plan.entries[0].file = "/w/other.cppm";
  applier.apply(plan);
  EXPECT_EQ(peer.plan_restarts, std::vector<std::string>{"a module's unit left the engine database (a)"});
  EXPECT_TRUE(peer.restarts.empty());
}

TEST_F(Applier, a_database_that_cannot_be_written_holds_the_plan_and_says_so) {
  ready();
  std::filesystem::remove_all(context + "/cdb");
  std::ofstream(context + "/cdb") << "a file where the folder was";
  normalize::EnginePlan plan;
  plan.entries.push_back({"/w", "/w/x.cpp", {"clang++", "x.cpp"}, "", "", {"a"}, {}});
  applier.apply(plan);
  EXPECT_TRUE(state.plan.held());
  EXPECT_TRUE(state.issues.has("engine-database-write-failed"));
  EXPECT_TRUE(peer.calls.empty());

  std::filesystem::remove(context + "/cdb");
  std::filesystem::create_directories(context + "/cdb");
  ASSERT_TRUE(applier.start_on_plan());
  EXPECT_FALSE(state.issues.has("engine-database-write-failed"));
}

// A plan restarts clangd only for what clangd would not read anew: a plan
// the same again, a unit of a module no file imports that moves, or a
// clangd not yet initialized, restart nothing.
TEST_F(Applier, a_plan_restarts_clangd_only_for_what_it_would_not_read_anew) {
  struct Case {
    char const* name;
    bool initialized, imported, moved;
    bool restarts;
  } const cases[] = {
      {"the unit moved", true, true, true, true},
      {"the same plan again", true, true, false, false},
      {"a unit no file imports moved", true, false, true, false},
      {"clangd not initialized", false, true, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ApplierRig rig;
    if (c.initialized) rig.ready();
    normalize::EnginePlan plan;
    plan.entries.push_back({"/w", "/w/a.cppm", {"clang++", "a.cppm"}, "a", "a", {}, {}});
    plan.entries.push_back({"/w", "/w/b.cpp", {"clang++", "b.cpp"}, "", "", {c.imported ? "a" : "c"}, {}});
    rig.applier.apply(plan);
    if (c.moved) plan.entries[0].file = "/w/other.cppm";
    rig.applier.apply(plan);
    EXPECT_EQ(rig.peer.plan_restarts.size(), c.restarts ? 1u : 0u);
  }
}

// The build tool's model replacing the provisional one drops what was
// learnt under it: the crash issue, the files set aside, the verdicts.
TEST_F(Applier, what_was_learnt_under_the_provisional_model_goes_when_the_build_tools_replaces_it) {
  normalize::EnginePlan plan;
  plan.model_source = "inferred";
  applier.apply(plan);
  state.issues.add({"engine-crashed", "clangd crashed", "", "engine"});
  plan.model_source = "cmake";
  applier.apply(plan);
  EXPECT_FALSE(state.issues.has("engine-crashed"));
  EXPECT_EQ(events_of(host, "provisional-model-replaced"), 1u);
  EXPECT_EQ(std::ranges::count(peer.calls, "forget provisional"), 1);
}

// A plan whose modules differ goes to preparation; one that changes the
// doom asks for a plan anew.
TEST_F(Applier, a_plan_gives_preparation_its_modules_and_a_changed_doom_asks_for_a_new_plan) {
  ready();
  normalize::EnginePlan plan;
  plan.entries.push_back({"/w", "/w/x.cpp", {"clang++", "x.cpp"}, "", "", {}, {}});
  plan.modules = {{"a", {}, context + "/prime/0000-a.cpp"}};
  peer.doom_changed = true;
  applier.apply(plan);
  EXPECT_NE(preparation.primer().find("a"), nullptr);
  EXPECT_EQ(host.replans, 1);
}

// A file that comes into the plan's exclusions is closed in clangd if it
// holds it, and one that leaves them is given back.
TEST_F(Applier, files_that_enter_or_leave_the_exclusions_are_closed_or_given_back) {
  ready();
  DocumentView const x = host.open("x.cpp", "int x;\n");
  normalize::EnginePlan in, out;
  in.entries.push_back({host.root_directory(), x.path, {"clang++", "x.cpp"}, "", "", {}, {}});
  out.left_out = {x.path};
  auto closes = [&] {
    return std::ranges::count_if(peer.sent, [](json const& m) { return m["method"] == "textDocument/didClose"; });
  };
  applier.apply(out);
  EXPECT_EQ(closes(), 0);  // clangd never held it
  // clangd was given it without an entry meanwhile: it is restarted to read
  // the new one, not given the file again.
  state.documents.opened(x.uri, 1, 0, clock.now());
  applier.apply(in);
  EXPECT_TRUE(peer.opened.empty());
  EXPECT_EQ(peer.plan_restarts.size(), 1u);
  applier.apply(out);
  EXPECT_EQ(closes(), 1);
  applier.apply(in);
  EXPECT_EQ(peer.opened, std::vector<std::string>{x.path});
}

// A file given a new command goes back to clangd only when the files set
// aside let it go.
TEST_F(Applier, a_file_with_a_new_command_is_handed_back_only_when_it_is_let_go) {
  for (bool const gives_back : {false, true}) {
    SCOPED_TRACE(gives_back ? "let go" : "kept");
    ApplierRig rig;
    rig.ready();
    rig.peer.gives_back = gives_back;
    normalize::EnginePlan plan;
    plan.entries.push_back({"/w", "/w/x.cpp", {"clang++", "x.cpp"}, "", "", {}, {}});
    rig.applier.apply(plan);
    std::size_t const before = events_of(rig.host, "file-handed-back");
    plan.entries[0].arguments = {"clang++", "-DX", "x.cpp"};
    rig.applier.apply(plan);
    EXPECT_EQ(events_of(rig.host, "file-handed-back") - before, gives_back ? 1u : 0u);
  }
}

// A module clangd found no unit for under the provisional model is not
// left out of the build tool's; forgetting the cache forgets the doom.
TEST_F(Applier, a_provisional_verdict_stays_with_its_model_and_the_doom_goes_with_the_cache) {
  state.doomed.add_unresolved("m", {"no module unit for it in this project", "", std::nullopt, "", "inferred"});
  for (std::string const model : {"inferred", "cmake"}) {
    normalize::PlanInput input;
    input.model_source = model;
    applier.configure(input);
    EXPECT_EQ(input.failed_modules.contains("m"), model == "inferred") << model;
  }
  state.doomed.add_root("a", {});
  state.issues.add({"modules-doomed", "module a failed", "", "code"});
  applier.forget();
  EXPECT_TRUE(state.doomed.roots().empty());
  EXPECT_TRUE(state.doomed.unresolved().empty());
  EXPECT_FALSE(state.issues.has("modules-doomed"));
}

}  // namespace
}  // namespace engine::clangd
