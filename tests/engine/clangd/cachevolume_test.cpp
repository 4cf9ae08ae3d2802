// The cache volume alone, over a temporary folder, a fake peer, a manual
// clock and free space the test sets: what goes to the trash and what is
// deleted there off the session thread, and a full volume (a spill on the
// first end, clangd left stopped when there is no room for one, the look
// every 30 s, the files back where they belong once there is room).
#include "engine/clangd/cachevolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "tests/engine/clangd/fake_host.h"
#include "tests/zuvolibs/os/listing.h"
#include "zuvolibs/os/env.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The engine's side: giving clangd up puts the issue in the status and
// stops it serving, as the clangd child does.
struct FakePeer final : CacheVolume::Peer {
  FakePeer(Lifecycle& lifecycle, StatusIssues& issues) : lifecycle(lifecycle), issues(issues) {}
  void give_up(Issue issue) override {
    issues.add(issue);
    lifecycle.stop_serving();
    given_up.push_back(std::move(issue));
  }
  void restart(std::string_view reason, RestartCause cause) override {
    EXPECT_EQ(cause, RestartCause::recovery);
    restarted.emplace_back(reason);
  }

  Lifecycle& lifecycle;
  StatusIssues& issues;
  std::vector<Issue> given_up;
  std::vector<std::string> restarted;
};

// The lines logged while it lives, and the thread of each.
class LogLines {
 public:
  LogLines() {
    base::log::set_sink([this](std::string_view line) {
      std::lock_guard guard(lock_);
      lines_.push_back({std::string(line), std::this_thread::get_id()});
      logged_.notify_all();
    });
  }
  ~LogLines() { base::log::set_sink(nullptr); }
  // The thread that logged the first line holding `text`, once it has.
  std::optional<std::thread::id> wait_for(std::string_view text) {
    std::unique_lock guard(lock_);
    std::optional<std::thread::id> found;
    // Bounded only so that a line that never comes fails the test.
    logged_.wait_for(guard, 10s, [&] {
      for (auto const& [line, thread] : lines_)
        if (line.contains(text)) found = thread;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable logged_;
  std::vector<std::pair<std::string, std::thread::id>> lines_;
};

constexpr char const* LINE = "E[12:00:00.000] Failed to write module file m.pcm: No space left on device";

struct Volume {
  Volume() {
    fs::create_directories(database);
    volume.start(host, database);
  }
  ~Volume() {
    volume.stop();
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }

  // What the volume holding `path` has free; unknown when not set.
  std::optional<std::uint64_t> free_bytes_of(std::string const& path) const {
    auto it = free_space.find(path);
    return it == free_space.end() ? std::nullopt : std::optional(it->second);
  }
  // clangd says the volume is full and ends.
  void ends_on_a_full_volume() {
    volume.disk_full(LINE);
    volume.stop_on_full_volume(clock.now());
  }
  // The message of the status's "engine-volume-full", empty without one.
  std::string volume_issue() const {
    auto it = std::ranges::find(issues.all(), "engine-volume-full", &Issue::code);
    return it == issues.all().end() ? std::string() : it->message;
  }
  std::vector<std::string> names_in(fs::path const& path) const {
    std::vector<std::string> names;
    for (test::ListedEntry const& entry : test::list_entries(path)) names.push_back(entry.path.filename().string());
    std::ranges::sort(names);
    return names;
  }

  base::ManualClock clock;
  FakeHost host;
  std::string const temp = unique_directory("volume-temp-");
  os::env::detail::ScopedVariables variables{{"TMPDIR", temp}};
  fs::path const contexts = fs::path(host.cache_directory()) / "contexts";
  std::string const folder = (contexts / "default").string();  // the folder whose volume is watched
  std::string const database = (contexts / "default" / "cdb").string();
  std::map<std::string, std::uint64_t> free_space{{folder, 0}, {temp, 1ull << 30}};
  Restarts restarts;
  ExitSettlement exits;
  Lifecycle lifecycle;
  StatusIssues issues;
  FakePeer peer{lifecycle, issues};
  CacheVolume volume{peer,
                     restarts,
                     exits,
                     lifecycle,
                     issues,
                     clock.clock(),
                     [this](std::string const& f) { return free_bytes_of(f); }};
};

TEST(CacheVolume, other_contexts_and_stale_builds_go_to_the_trash_and_only_what_was_moved_there_is_deleted) {
  Volume v;
  fs::path const& contexts = v.contexts;
  fs::path const trash = contexts / "default" / "trash";
  fs::path const modules = fs::path(v.database) / ".cache" / "clangd" / "modules";
  fs::create_directories(contexts / "other" / "cdb");
  std::ofstream(contexts / "plain-file") << "x";
  auto const now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    fs::path const build = modules / "cmd" / std::format("b{}", i);
    fs::create_directories(build);
    std::ofstream(build / "m.pcm") << std::string(100, 'x');
    fs::last_write_time(build / "m.pcm", now - std::chrono::hours(3 - i));
  }
  // A unit folder that is a link is not ours to move; a file in the trash
  // the engine did not put there stays; a batch an earlier engine moved
  // aside and did not finish deleting goes now.
  fs::path const elsewhere = fs::path(v.host.root_directory()) / "elsewhere";
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(elsewhere / std::format("b{}", i));
    std::ofstream(elsewhere / std::format("b{}", i) / "m.pcm") << "x";
  }
  fs::create_symlink(elsewhere, modules / "linked");
  fs::create_directories(trash / "12345");
  std::ofstream(trash / "12345" / "m.pcm") << "left";
  std::ofstream(trash / "notes.txt") << "mine";

  LogLines log;
  v.volume.retire_other_contexts(contexts.string(), "default", trash.string());
  v.volume.move_stale_builds_aside();
  EXPECT_EQ(v.names_in(contexts), (std::vector<std::string>{"default", "plain-file"}));
  EXPECT_EQ(v.names_in(modules / "cmd"), (std::vector<std::string>{"b1", "b2"}));  // the oldest of three went
  EXPECT_EQ(v.names_in(elsewhere), (std::vector<std::string>{"b0", "b1", "b2"}));

  std::optional<std::thread::id> const deleter = log.wait_for("freed ");
  ASSERT_TRUE(deleter.has_value());
  EXPECT_NE(*deleter, std::this_thread::get_id());
  EXPECT_EQ(v.names_in(trash), std::vector<std::string>{"notes.txt"});
}

// The first end on a full volume: a start with the module files aside when
// the temporary volume has room for them, else clangd stays stopped. Either
// way the end is no crash: a restart or exit pending for it is dropped.
TEST(CacheVolume, the_first_end_on_a_full_volume_spills_when_it_can_and_otherwise_leaves_clangd_stopped) {
  struct Case {
    char const* name;
    std::function<void(Volume&)> set;
    bool spills;
  } const cases[] = {
      {"room for the spill", [](Volume&) {}, true},
      {"just enough room for it", [](Volume& v) { v.free_space[v.temp] = CacheVolume::ROOM_NEEDED; }, true},
      {"the temporary volume short of room", [](Volume& v) { v.free_space[v.temp] = CacheVolume::ROOM_NEEDED - 1; },
       false},
      {"the temporary volume's room unknown", [](Volume& v) { v.free_space.erase(v.temp); }, false},
      {"no folder can be made there",
       [](Volume& v) {
         fs::remove_all(v.temp);
         v.free_space[v.temp] = 1ull << 30;
       },
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    c.set(v);
    v.restarts.schedule(v.clock.now() + 1s, "recovering from an exit", RestartCause::crash);
    v.exits.noticed({}, v.clock.now());
    v.issues.add({"engine-crashed", "clangd crashed", "", "engine"});
    v.ends_on_a_full_volume();

    EXPECT_FALSE(v.restarts.at());
    EXPECT_FALSE(v.exits.settle_at());
    EXPECT_FALSE(v.issues.has("engine-crashed"));
    ASSERT_EQ(v.host.recorded.size(), 1u);
    EXPECT_EQ(v.host.recorded[0]["kind"], "engine-volume-full");
    EXPECT_EQ(v.host.recorded[0]["detail"]["folder"], v.folder);
    EXPECT_EQ(v.host.recorded[0]["detail"]["line"], LINE);
    EXPECT_EQ(v.volume.left_stopped(), !c.spills);
    if (c.spills) {
      fs::path const spill = v.volume.clangd_database_directory();
      EXPECT_TRUE(fs::equivalent(spill.parent_path(), v.temp)) << spill;
      EXPECT_TRUE(spill.filename().string().starts_with("marnel-modules-")) << spill;
      EXPECT_EQ(fs::read_symlink(spill / "compile_commands.json"), fs::path(v.database) / "compile_commands.json");
      EXPECT_EQ(v.host.recorded[0]["detail"]["moduleFiles"], spill.string());
      EXPECT_EQ(v.peer.restarted.size(), 1u);
      EXPECT_TRUE(v.peer.given_up.empty());
      EXPECT_TRUE(v.issues.has("engine-volume-full"));
      EXPECT_GE(v.host.status_changes, 1);
      EXPECT_FALSE(v.lifecycle.unavailable());
      // Engine shutdown removes it.
      v.volume.remove_spills();
      EXPECT_FALSE(fs::exists(spill));
    } else {
      EXPECT_EQ(v.volume.clangd_database_directory(), v.database);
      EXPECT_TRUE(v.peer.restarted.empty());
      ASSERT_EQ(v.peer.given_up.size(), 1u);
      EXPECT_EQ(v.peer.given_up[0].code, "engine-volume-full");
      EXPECT_EQ(v.peer.given_up[0].command, "marnel.restartClangd");
      EXPECT_TRUE(v.peer.given_up[0].message.starts_with(
          std::format("clangd ended: the volume of {} is full (0 MiB free);", v.folder)))
          << v.peer.given_up[0].message;
      EXPECT_EQ(v.volume.room_check_at(), v.clock.now() + CacheVolume::ROOM_CHECK_EVERY);
    }
  }
}

// A clangd on the spill keeps the volume watched; ended on the full volume
// again it stays stopped; once there is room it starts again with its files
// where they belong, and the spill goes when the clangd that wrote there is
// gone.
TEST(CacheVolume, room_coming_back_restarts_clangd_with_its_files_where_they_belong) {
  Volume v;
  v.ends_on_a_full_volume();
  std::string const spill = v.volume.clangd_database_directory();
  ASSERT_NE(spill, v.database);
  v.volume.clangd_starting(v.clock.now());
  EXPECT_FALSE(v.volume.full());
  auto const first_look = v.clock.now() + CacheVolume::ROOM_CHECK_EVERY;
  EXPECT_EQ(v.volume.room_check_at(), first_look);

  // Looked at every 30 s, and no sooner.
  v.clock.advance(CacheVolume::ROOM_CHECK_EVERY - 1ns);
  v.volume.check_room(v.clock.now());
  EXPECT_EQ(v.volume.room_check_at(), first_look);
  v.clock.advance(1ns);
  v.volume.check_room(v.clock.now());
  EXPECT_EQ(v.volume.room_check_at(), v.clock.now() + CacheVolume::ROOM_CHECK_EVERY);
  EXPECT_EQ(v.peer.restarted.size(), 1u);

  v.ends_on_a_full_volume();
  ASSERT_EQ(v.peer.given_up.size(), 1u);
  EXPECT_TRUE(v.volume.left_stopped());
  EXPECT_TRUE(v.lifecycle.unavailable());
  // The status says clangd stays stopped, no longer where the spill is.
  EXPECT_TRUE(v.volume_issue().starts_with("clangd ended: ")) << v.volume_issue();
  EXPECT_EQ(v.volume.room_check_at(), v.clock.now() + CacheVolume::ROOM_CHECK_EVERY);

  // Room comes back, just enough, while the old clangd may still write to
  // the spill.
  v.free_space[v.folder] = CacheVolume::ROOM_NEEDED;
  v.clock.advance(CacheVolume::ROOM_CHECK_EVERY);
  v.volume.check_room(v.clock.now());
  ASSERT_EQ(v.peer.restarted.size(), 2u);
  EXPECT_EQ(v.peer.restarted[1], "room came back on the cache volume");
  EXPECT_FALSE(v.lifecycle.unavailable());
  EXPECT_FALSE(v.issues.has("engine-volume-full"));
  EXPECT_EQ(v.volume.clangd_database_directory(), v.database);
  EXPECT_FALSE(v.volume.room_check_at());
  EXPECT_TRUE(fs::exists(spill));

  v.volume.clangd_starting(v.clock.now());
  EXPECT_FALSE(fs::exists(spill));
  EXPECT_FALSE(v.volume.left_stopped());
  EXPECT_FALSE(v.volume.room_check_at());
}

// A clangd left stopped and started again by hand that ends on the full
// volume once more spills when the temporary volume has room by then, and
// the status says where its module files are.
TEST(CacheVolume, a_spill_after_clangd_was_left_stopped_replaces_what_the_status_said) {
  Volume v;
  v.free_space[v.temp] = 0;
  v.ends_on_a_full_volume();
  ASSERT_TRUE(v.volume.left_stopped());
  v.free_space[v.temp] = 1ull << 30;
  v.volume.clangd_starting(v.clock.now());
  v.ends_on_a_full_volume();
  EXPECT_FALSE(v.volume.left_stopped());
  EXPECT_NE(v.volume.clangd_database_directory(), v.database);
  EXPECT_TRUE(v.volume_issue().contains("clangd keeps its module files in")) << v.volume_issue();
}

}  // namespace
}  // namespace engine::clangd
