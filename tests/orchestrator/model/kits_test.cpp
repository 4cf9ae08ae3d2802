// The kits alone, given a fake of what they may call: with kits off or a
// failed payload none is chosen and none is missing; a target without a kit
// is told missing with its install command, and the stores are looked at
// every thirty seconds until a kit installed meanwhile is taken and the
// build inputs are asked to be read again.
#include "orchestrator/model/kits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

struct KitPeer final : Kits::Peer {
  std::string const& workspace_root() const override { return root; }
  std::string const& workspace_key() const override { return key; }
  base::Clock const& clock() const override { return time; }
  base::Workers& workers() override { return pool; }
  std::shared_ptr<EventChannel> const& session_channel() const override { return channel; }
  engine::PayloadPaths& payload_paths() override { return payload; }
  bool kits_allowed() const override { return allowed; }
  void note_event(std::string_view, json) override {}

  std::string root = "/w";
  std::string key = "w";
  base::ManualClock manual;
  base::Clock time = manual.clock();
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
  engine::PayloadPaths payload;
  bool allowed = true;
  base::Workers pool;
};

// The kit for x86_64-linux-gnu as the package manager installs it below `home`.
void install_kit(std::string const& home) {
  std::filesystem::path folder =
      std::filesystem::path(home) / ".pelgo/data/drumals" / "zelk-x-marnel-kit-x86_64-linux-gnu" / "19.1.7";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "kit.json") << R"({"kit-version": 1, "name": "marnel-kit", "target": "x86_64-linux-gnu",
      "stdlib": {"name": "libc++", "version": "19.1.7", "module-metadata": "lib/m.json"},
      "system-include-directories": ["include/c++/v1"]})";
}

struct KitsAlone : testing::Test {
  test::TempDir home;
  os::env::detail::ScopedVariables env{{"HOME", home.str()}};
  KitPeer peer;
  Kits kits{peer};
  std::string const target = "x86_64-linux-gnu";
};

TEST_F(KitsAlone, kits_off_choose_none_and_tell_nothing_missing) {
  install_kit(home.str());
  peer.allowed = false;
  kits.read();
  kits.select(target);
  EXPECT_FALSE(kits.kit());
  EXPECT_TRUE(kits.missing_target().empty());
  EXPECT_FALSE(kits.deadline());
  StatusFacts facts;
  kits.status_facts(facts);
  EXPECT_TRUE(facts.wanted_kit_target.empty());
  EXPECT_TRUE(facts.kit_install_command.empty());
  EXPECT_FALSE(facts.sdk_missing);
}

TEST_F(KitsAlone, a_missing_kit_is_told_and_looked_for_until_one_installed_meanwhile_is_taken) {
  kits.read();
  kits.select(target);
  EXPECT_FALSE(kits.kit());
  EXPECT_EQ(kits.missing_target(), "x86_64-linux-gnu");
  StatusFacts facts;
  kits.status_facts(facts);
  EXPECT_EQ(facts.wanted_kit_target, "x86_64-linux-gnu");
  EXPECT_EQ(facts.kit_install_command, "pelgo install marnel-kit-x86_64-linux-gnu");
  EXPECT_EQ(
      facts.kit_missing_message,
      "no semantic kit serves x86_64-linux-gnu; install the kit for it: pelgo install marnel-kit-x86_64-linux-gnu");
  ASSERT_TRUE(kits.deadline());
  Kits::Time const look = *kits.deadline();
  EXPECT_EQ(look, peer.time.now() + 30s);

  peer.manual.advance(29s);
  Kits::Follow follow = kits.timers(peer.time.now(), target);
  EXPECT_FALSE(follow.load);
  EXPECT_FALSE(follow.reload_at);
  EXPECT_EQ(*kits.deadline(), look) << "not yet due";
  peer.manual.advance(1s);
  follow = kits.timers(peer.time.now(), target);
  EXPECT_FALSE(follow.reload_at) << "nothing new";
  EXPECT_EQ(*kits.deadline(), look + 30s) << "nothing new: asked again";

  install_kit(home.str());
  peer.manual.advance(30s);
  follow = kits.timers(peer.time.now(), target);
  EXPECT_FALSE(follow.load) << "no SDK to wait for";
  ASSERT_TRUE(kits.kit());
  EXPECT_EQ(kits.kit()->target, "x86_64-linux-gnu");
  EXPECT_TRUE(kits.missing_target().empty());
  EXPECT_FALSE(kits.deadline());
  EXPECT_EQ(follow.reload_at, peer.time.now() + 1500ms);
}

}  // namespace
}  // namespace orchestrator
