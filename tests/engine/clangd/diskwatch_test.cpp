// The watch over texts on disk, driven alone with a fake peer and a manual
// clock: a text that would stall clangd is kept from it (set aside while
// the editor has it open, told once as an incident) and goes back once it
// is safe; watched-file changes reach clangd without the unsafe ones.
#include "engine/clangd/diskwatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lsp/jsonrpc.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Time = DiskWatch::Time;

struct FakePeer final : DiskWatch::Peer {
  std::expected<void, base::Error> send(json message) override {
    sent.push_back(std::move(message));
    return {};
  }
  bool excluded(std::string_view) const override { return false; }
  std::optional<Time> first_opened_at() const override { return std::nullopt; }
  void set_aside_for_disk(std::string const& path, std::string const&) override { set_aside.push_back(path); }
  void disk_safe_again(std::string const& key) override { safe_again.push_back(key); }
  void record_incident(std::string const& kind, json, std::vector<std::string> const&) override {
    incidents.push_back(kind);
  }

  std::vector<json> sent;
  std::vector<std::string> set_aside, safe_again, incidents;
};

struct DiskRig {
  DiskRig() {
    watch.start(host, [](event::Value) {});
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
  }
  std::string write(std::string const& name, std::string const& text) {
    std::string const path = base::join_path(host.root_directory(), name, base::host_path_style());
    std::ofstream(path) << text;
    return path;
  }
  json changed(std::vector<std::string> const& paths) const {
    json changes = json::array();
    for (std::string const& path : paths)
      changes.push_back({{"uri", base::path_to_uri(path, base::host_path_style())}, {"type", 2}});
    return lsp::make_notification("workspace/didChangeWatchedFiles", {{"changes", std::move(changes)}});
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  UnsafeFiles unsafe;
  DiskWatch watch{peer, {true, false}, state, unsafe, clock.clock()};
};

TEST(DiskWatch, a_text_that_would_stall_clangd_is_kept_from_it_until_it_is_safe) {
  DiskRig rig;
  std::string const path = rig.write("m.cppm", "export module m.\n");
  EXPECT_TRUE(rig.watch.check(path, true));
  EXPECT_TRUE(rig.unsafe.contains(path));
  EXPECT_EQ(rig.peer.set_aside, std::vector<std::string>{path});
  EXPECT_EQ(rig.peer.incidents, std::vector<std::string>{"workaround-premise"});
  EXPECT_TRUE(rig.watch.check(path, true));  // found once, told once
  EXPECT_EQ(rig.peer.incidents.size(), 1u);

  rig.write("m.cppm", "export module m;\n");
  rig.watch.recheck(rig.clock.now());
  EXPECT_FALSE(rig.unsafe.contains(path));
  EXPECT_EQ(rig.peer.safe_again, std::vector<std::string>{path});
  EXPECT_FALSE(rig.watch.check(path, true));
}

TEST(DiskWatch, watched_file_changes_reach_clangd_without_the_unsafe_ones) {
  DiskRig rig;
  std::string const safe = rig.write("a.cpp", "int a;\n");
  std::string const unsafe = rig.write("m.cppm", "export module m.\n");
  rig.watch.notify_watched_files(rig.changed({safe, unsafe}));
  ASSERT_EQ(rig.peer.sent.size(), 1u);
  json const& changes = rig.peer.sent[0]["params"]["changes"];
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["uri"], base::path_to_uri(safe, base::host_path_style()));
  // Not open in the editor: kept from clangd, not set aside.
  EXPECT_TRUE(rig.peer.set_aside.empty());
  EXPECT_TRUE(rig.unsafe.contains(unsafe));

  rig.watch.notify_watched_files(rig.changed({unsafe}));
  EXPECT_EQ(rig.peer.sent.size(), 1u);  // nothing left to tell clangd
}

}  // namespace
}  // namespace engine::clangd
