// The plan alone, given a fake of what it may call: nothing is planned
// without a model; a plan goes to every engine while it says it is going
// out, and says its facts changed once it is out, but goes to the core
// engine only once it no longer waits for the producer's model; a change of
// a file's arguments unsettles the kept answers, the first plan does not;
// the profile the contexts carry is the model's and the plan's.
#include "orchestrator/model/planning.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/model/canned_models.h"
#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

// Stands in for what the plan may call: answers come from plain fields a test sets, and calls back
// are counted or listed. The root, clock, documents and stores come from the base.
struct PlanPeer final : fake::WorkspacePlace, Planning::Peer {
  using Time = Planning::Time;

  std::string const& workspace_root() const override { return root; }
  base::Clock const& clock() const override { return time; }
  bool fold() const override { return false; }
  ClientSink& client() override { return sink; }
  void note_event(std::string_view, json) override {}
  std::map<std::string, Time, std::less<>> const& typed_times() const override { return typed; }
  // Besides the file's name it keeps what handing_out() said during the call. The flag is down
  // again once replan() returns, so a test can learn of it only from here.
  void publish_diagnostics(std::string const& uri, bool) override {
    published.push_back(uri);
    published_going_out.push_back(planning->handing_out());
  }
  void snapshot_moved() override {}
  // An empty optional becomes a null pointer, which is how a test says there is no model yet.
  project::ProjectModel const* current_model() const override { return model ? &*model : nullptr; }
  std::string const& model_origin() const override { return origin; }
  bool model_provisional() const override { return provisional; }
  spec::MetadataReader const& metadata_reader() override { return reader; }
  spec::Kit const* chosen_kit() const override { return kit ? &*kit : nullptr; }
  std::string const& macos_sdk() const override { return sdk; }
  bool holds_core_engine(Time) override { return core_waits; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return engines; }
  // The core engine is whichever was pushed first, so the list must not be empty and its order
  // matters.
  engine::Engine* core() const override { return engines.front().get(); }
  void unsettle_kept_answers() override { ++unsettled; }
  void plan_made() override { ++tokens_read; }
  void facts_changed() override {
    EXPECT_FALSE(planning->handing_out()) << "the status is told once the plan is out";
    ++status_updates;
  }

  // The cast is unchecked: a test may push nothing but FakeEngine into the list.
  fake::FakeEngine& engine(std::size_t i) { return static_cast<fake::FakeEngine&>(*engines[i]); }

  fake::RecordingSink sink;
  std::map<std::string, Time, std::less<>> typed;
  std::vector<std::string> published;
  std::vector<bool> published_going_out;
  // Not owned, and null until the fixture sets it; publish_diagnostics and facts_changed go
  // through it, so it must be set before the first replan.
  Planning const* planning = nullptr;
  std::optional<project::ProjectModel> model;
  std::optional<spec::Kit> kit;
  std::string origin = "producer";
  bool provisional = false;
  spec::MetadataReader reader = [](std::string_view) { return std::vector<spec::ModuleEntry>{}; };
  std::string sdk;
  bool core_waits = false;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  int unsettled = 0;
  int tokens_read = 0;
  int status_updates = 0;
};

// root/main.cpp as a compile database with clang++-22 describes it, read
// under the standard given.
project::ProjectModel model_of(std::string const& root, std::string const& standard) {
  project::ProjectModel model = fake::clang_model(root);
  // Slot 1 of the first unit's arguments is overwritten, so the canned model must keep its
  // standard there. Given "c++20", the slot reads "-std=c++20".
  model.database.sets[0].translation_units[0].arguments[1] = "-std=" + standard;
  return model;
}

// The peer is declared before the plan because the plan is built from the peer and its stores;
// members are destroyed in reverse, so the plan goes first.
struct PlanAlone : testing::Test {
  PlanAlone() {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a test plans.
    std::ofstream(peer.root + "/main.cpp") << "int main() {}\n";
    // "core" has to be pushed first, since core() hands back the front of the list.
    peer.engines.push_back(std::make_unique<fake::FakeEngine>("core", std::vector<engine::MethodCapability>{}));
    peer.engines.push_back(std::make_unique<fake::FakeEngine>("other", std::vector<engine::MethodCapability>{}));
    peer.planning = &planning;
  }
  PlanPeer peer;
  Planning planning{peer, peer.stores};
};

TEST_F(PlanAlone, nothing_is_planned_without_a_model) {
  planning.replan();
  EXPECT_FALSE(planning.planned_once());
  EXPECT_EQ(planning.engine_plan(), nullptr);
  EXPECT_TRUE(peer.engine(0).applied.empty());
  EXPECT_TRUE(peer.engine(1).applied.empty());
  // With no model replan() stops early enough that not even the status is told.
  EXPECT_EQ(peer.status_updates, 0);
}

TEST_F(PlanAlone, a_plan_goes_to_every_engine_while_it_is_going_out_and_then_says_its_facts_changed) {
  peer.model = model_of(peer.root, "c++23");
  peer.origin = "cache";
  peer.provisional = true;
  // One open document gives the plan one file to publish diagnostics for, hence the single entry
  // expected in published_going_out.
  peer.documents.open("file://" + peer.root + "/main.cpp", peer.root + "/main.cpp", "cpp", 1, "int main() {}\n");
  planning.replan();
  ASSERT_TRUE(planning.planned_once());
  ASSERT_NE(planning.engine_plan(), nullptr);
  EXPECT_EQ(planning.plan().model_source, "cache");
  EXPECT_TRUE(planning.plan().provisional);
  // The list grows by one entry for each plan the engine is given, so its length shows how many
  // reached it.
  EXPECT_EQ(peer.engine(0).applied, std::vector<bool>{true});
  EXPECT_EQ(peer.engine(1).applied, std::vector<bool>{true});
  EXPECT_EQ(peer.published_going_out, std::vector<bool>{true}) << "diagnostics are told while the plan goes out";
  EXPECT_FALSE(planning.handing_out()) << "out once replan returns";
  EXPECT_EQ(peer.status_updates, 1);
  EXPECT_EQ(peer.tokens_read, 1);
  ASSERT_EQ(planning.file_arguments().size(), 1u);
  EXPECT_NE(planning.file_arguments().begin()->second.find("-std=c++23"), std::string::npos);

  // While the core engine waits for the producer's model, the others are
  // planned and it is not.
  peer.core_waits = true;
  // The second plan leaves the core's list at one entry while the other's grows to two. The status
  // is still told, so its count goes from one to two.
  planning.replan_from_scratch();
  EXPECT_EQ(peer.engine(0).applied, std::vector<bool>{true});
  EXPECT_EQ(peer.engine(1).applied, (std::vector<bool>{true, true}));
  EXPECT_EQ(peer.status_updates, 2);
}

TEST_F(PlanAlone, a_change_of_arguments_unsettles_the_kept_answers_and_the_first_plan_does_not) {
  peer.model = model_of(peer.root, "c++23");
  planning.replan();
  EXPECT_EQ(peer.unsettled, 0) << "nothing was kept for another plan";
  // Planning from scratch with an unchanged model yields the same arguments, so the count stays at
  // zero: a new plan alone does not unsettle anything.
  planning.replan_from_scratch();
  EXPECT_EQ(peer.unsettled, 0) << "the same arguments";
  // Only the standard differs from the model before, so the file's arguments move from -std=c++23
  // to -std=c++20 and the count rises by one.
  peer.model = model_of(peer.root, "c++20");
  planning.replan_from_scratch();
  EXPECT_EQ(peer.unsettled, 1);
  EXPECT_NE(planning.file_arguments().begin()->second.find("-std=c++20"), std::string::npos);
}

TEST_F(PlanAlone, the_profile_is_the_models_with_the_standard_the_plan_reads_module_units_with) {
  EXPECT_FALSE(planning.profile()) << "no model yet";
  // A context is offered even before there is a model, and its profile is the one written for
  // empty facts.
  EXPECT_EQ(planning.contexts()["available"][0]["profile"], profile_json({}));

  // A module unit: the plan reads every module unit with one standard.
  std::ofstream(peer.root + "/main.cpp") << "export module m;\n";
  // Opening the stream again replaced the fixture's text, so by now main.cpp is the module unit m;
  // that has to happen before replan() reads it.
  peer.model = model_of(peer.root, "c++23");
  peer.kit = spec::Kit{.target = "x86_64-linux-gnu", .stdlib_name = "libc++", .stdlib_version = "22"};
  planning.replan();
  std::optional<ProfileFacts> profile = planning.profile();
  ASSERT_TRUE(profile);
  ASSERT_TRUE(profile->model);
  EXPECT_EQ(profile->model->compiler, "clang++-22");
  // The plan's standard is the bare name, without the -std= the argument carries.
  EXPECT_EQ(profile->plan_standard, "c++23");
  ASSERT_TRUE(profile->kit);
  EXPECT_EQ(profile->kit->stdlib_version, "22");

  json offered = planning.contexts();
  // The size is asserted first, since the loop below would pass without checking anything on an
  // empty list.
  ASSERT_EQ(offered["available"].size(), 2u) << offered.dump();
  for (json const& context : offered["available"]) {
    EXPECT_EQ(context["profile"], profile_json(*profile)) << context["id"];
    // value() falls back to an empty string when the key is missing, so a profile without a
    // standard fails the comparison instead of throwing.
    EXPECT_EQ(context["profile"].value("standard", ""), profile->plan_standard) << context["id"];
  }
}

}  // namespace
}  // namespace orchestrator
