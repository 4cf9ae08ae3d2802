// The incidents of a workspace: the record holds the model and the plan as
// the workspace has them, the last sixty events and the detail masked, and
// is written by a job of the workspace's workers.
#include "orchestrator/incidents/incidentwriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "orchestrator/incidents/journal.h"
#include "tests/orchestrator/workspace_place.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {
namespace {

namespace fs = std::filesystem;

// The workspace as the writer sees it: the model and the plan are the
// test's to set.
struct FakePeer final : fake::PeerAt<IncidentWriter::Peer> {
  project::ProjectModel const* model() const override { return has_model ? &project : nullptr; }
  std::string const& model_origin() const override { return origin; }
  std::string const& stale_reason() const override { return stale; }
  normalize::EnginePlan const* engine_plan() const override { return has_plan ? &plan : nullptr; }

  bool has_model = false;
  project::ProjectModel project;
  std::string origin;
  std::string stale;
  bool has_plan = false;
  normalize::EnginePlan plan;
};

struct Incidents : testing::Test {
  // The record of the one incident of `kind` written, once the workers that
  // write it have ended.
  std::optional<json> written(std::string const& kind) {
    peer.pool.stop_and_join();
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(fs::path(peer.cache_folder.cache_directory()) / "incidents", ec)) {
      if (!entry.path().filename().string().ends_with(kind)) continue;
      if (auto text = os::fs::read(entry.path() / "incident.json")) return json::parse(*text);
    }
    return std::nullopt;
  }

  FakePeer peer;
  Journal journal{peer.time};
  IncidentWriter writer{peer, peer.stores, journal};
};

TEST_F(Incidents, a_record_holds_the_model_the_plan_and_the_last_sixty_events_masked) {
  for (int i = 0; i < 70; ++i) journal.add("step", json{{"i", i}});
  peer.has_model = true;
  peer.project.source = project::SourceKind::compile_commands;
  peer.project.level = 2;
  peer.stale = "compile_commands.json changed";
  peer.has_plan = true;
  peer.plan.stand_ins = {"std"};
  peer.plan.shadowed.push_back({.file = "old.cpp"});
  writer.record_incident("engine-crash", json{{"command", "clang++ -DAPI_KEY=abc123 -c a.cpp"}}, {}, std::nullopt);
  EXPECT_EQ(journal.recent(1)[0]["kind"], "incident") << "noted before it is written";

  std::optional<json> record = written("engine-crash");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["kind"], "engine-crash");
  EXPECT_EQ((*record)["root"], peer.root);
  EXPECT_EQ((*record)["model"]["source"], "compile-commands");
  EXPECT_EQ((*record)["model"]["level"], 2);
  EXPECT_EQ((*record)["model"]["origin"], "inferred") << "a model of no origin named";
  EXPECT_EQ((*record)["model"]["stale"], "compile_commands.json changed");
  EXPECT_EQ((*record)["plan"]["standIns"], json::array({"std"}));
  EXPECT_EQ((*record)["plan"]["shadowed"], 1);
  ASSERT_EQ((*record)["events"].size(), 60u);
  EXPECT_EQ((*record)["events"].front()["detail"]["i"], 10);
  EXPECT_EQ((*record)["events"].back()["detail"]["i"], 69) << "the incident's own note comes after the picture";
  EXPECT_EQ(lsp::dump(*record).find("abc123"), std::string::npos);
}

TEST_F(Incidents, before_a_model_and_a_plan_the_record_says_so) {
  peer.origin = "producer";
  writer.record_incident("engine-stalled", nullptr, {}, std::nullopt);
  std::optional<json> record = written("engine-stalled");
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)["model"].is_null());
  EXPECT_EQ((*record)["plan"]["entries"], 0);
  EXPECT_EQ((*record)["plan"]["standIns"], json::array());

  peer.has_model = true;
  EXPECT_EQ(writer.document("x", nullptr)["model"]["origin"], "producer");
}

}  // namespace
}  // namespace orchestrator
