// The plan alone, given a fake of what it may call: nothing is planned
// without a model; a plan goes to every engine while the status is held,
// but to the core engine only once it no longer waits for the producer's
// model; a change of a file's arguments unsettles the kept answers, the
// first plan does not.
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

struct PlanPeer final : fake::WorkspacePlace, Planning::Peer {
  using Time = Planning::Time;

  std::string const& workspace_root() const override { return root; }
  base::Clock const& clock() const override { return time; }
  bool fold() const override { return false; }
  ClientSink& client() override { return sink; }
  void note_event(std::string_view, json) override {}
  std::map<std::string, Time, std::less<>> const& typed_times() const override { return typed; }
  void publish_diagnostics(std::string const& uri, bool) override { published.push_back(uri); }
  void snapshot_moved() override {}
  project::ProjectModel const* current_model() const override { return model ? &*model : nullptr; }
  std::string const& model_origin() const override { return origin; }
  bool model_provisional() const override { return provisional; }
  spec::MetadataReader const& metadata_reader() override { return reader; }
  spec::Kit const* chosen_kit() const override { return nullptr; }
  std::string const& macos_sdk() const override { return sdk; }
  bool holds_core_engine(Time) override { return core_waits; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return engines; }
  engine::Engine* core() const override { return engines.front().get(); }
  void unsettle_kept_answers() override { ++unsettled; }
  void plan_made() override { ++tokens_read; }
  bool hold_status(bool held) override {
    holds.push_back(held);
    return std::exchange(status_held, held);
  }
  void update_status() override {
    EXPECT_FALSE(status_held) << "the status is told once the plan is out";
    ++status_updates;
  }
  json status_profile() const override { return json{{"kind", "compiler"}}; }

  fake::FakeEngine& engine(std::size_t i) { return static_cast<fake::FakeEngine&>(*engines[i]); }

  fake::RecordingSink sink;
  std::map<std::string, Time, std::less<>> typed;
  std::vector<std::string> published;
  std::optional<project::ProjectModel> model;
  std::string origin = "producer";
  bool provisional = false;
  spec::MetadataReader reader = [](std::string_view) { return std::vector<spec::ModuleEntry>{}; };
  std::string sdk;
  bool core_waits = false;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  int unsettled = 0;
  int tokens_read = 0;
  std::vector<bool> holds;
  bool status_held = false;
  int status_updates = 0;
};

// root/main.cpp as a compile database with clang++-22 describes it, read
// under the standard given.
project::ProjectModel model_of(std::string const& root, std::string const& standard) {
  project::ProjectModel model = fake::clang_model(root);
  model.database.sets[0].translation_units[0].arguments[1] = "-std=" + standard;
  return model;
}

struct PlanAlone : testing::Test {
  PlanAlone() {
    std::ofstream(peer.root + "/main.cpp") << "int main() {}\n";
    peer.engines.push_back(std::make_unique<fake::FakeEngine>("core", std::vector<engine::MethodCapability>{}));
    peer.engines.push_back(std::make_unique<fake::FakeEngine>("other", std::vector<engine::MethodCapability>{}));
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
  EXPECT_EQ(peer.status_updates, 0);
}

TEST_F(PlanAlone, a_plan_goes_to_every_engine_while_the_status_is_held) {
  peer.model = model_of(peer.root, "c++23");
  peer.origin = "cache";
  peer.provisional = true;
  planning.replan();
  ASSERT_TRUE(planning.planned_once());
  ASSERT_NE(planning.engine_plan(), nullptr);
  EXPECT_EQ(planning.plan().model_source, "cache");
  EXPECT_TRUE(planning.plan().provisional);
  EXPECT_EQ(peer.engine(0).applied, std::vector<bool>{true});
  EXPECT_EQ(peer.engine(1).applied, std::vector<bool>{true});
  EXPECT_EQ(peer.holds, (std::vector<bool>{true, false})) << "held while the plan goes out, then put back";
  EXPECT_EQ(peer.status_updates, 1);
  EXPECT_EQ(peer.tokens_read, 1);
  ASSERT_EQ(planning.file_arguments().size(), 1u);
  EXPECT_NE(planning.file_arguments().begin()->second.find("-std=c++23"), std::string::npos);

  // While the core engine waits for the producer's model, the others are
  // planned and it is not.
  peer.core_waits = true;
  planning.replan_from_scratch();
  EXPECT_EQ(peer.engine(0).applied, std::vector<bool>{true});
  EXPECT_EQ(peer.engine(1).applied, (std::vector<bool>{true, true}));
  EXPECT_EQ(peer.status_updates, 2);
}

TEST_F(PlanAlone, a_change_of_arguments_unsettles_the_kept_answers_and_the_first_plan_does_not) {
  peer.model = model_of(peer.root, "c++23");
  planning.replan();
  EXPECT_EQ(peer.unsettled, 0) << "nothing was kept for another plan";
  planning.replan_from_scratch();
  EXPECT_EQ(peer.unsettled, 0) << "the same arguments";
  peer.model = model_of(peer.root, "c++20");
  planning.replan_from_scratch();
  EXPECT_EQ(peer.unsettled, 1);
  EXPECT_NE(planning.file_arguments().begin()->second.find("-std=c++20"), std::string::npos);
}

TEST_F(PlanAlone, the_contexts_offered_carry_the_status_profile) {
  json offered = planning.contexts();
  ASSERT_TRUE(offered.contains("available")) << offered.dump();
  ASSERT_FALSE(offered["available"].empty());
  EXPECT_EQ(offered["available"][0]["id"], "default");
  EXPECT_EQ(offered["available"][0]["profile"], json({{"kind", "compiler"}}));
}

}  // namespace
}  // namespace orchestrator
