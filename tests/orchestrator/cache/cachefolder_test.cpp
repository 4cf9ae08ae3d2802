// The workspace's cache folder as a part: the owner works in the folder of
// its root and a second instance below it, a folder that cannot be used
// gives way to a private session folder with the reason said once, and the
// lease's renewal comes at its time and sets gone instances aside.
#include "orchestrator/cache/cachefolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "project/sources.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"

namespace {

using orchestrator::CacheFolder;
using orchestrator::LeaseClock;
using Time = CacheFolder::Time;
using json = lsp::json;
using namespace std::chrono_literals;

// LeaseClock counts in microseconds while the system clock may tick finer, so the cast truncates
// explicitly; a lossy conversion of time points does not compile without it.
LeaseClock wall_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Parses with exceptions turned off: a file that is missing or malformed gives a discarded value
// here instead of a throw, and the caller's check on a field then fails.
json read_json(std::string const& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

class CacheFolderTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Built from temp, so temp has to stay declared above these members; neither folder exists until
  // a test or open makes it.
  std::string const cache = temp.path("cache");
  std::string const root = temp.path("project");
  // A made-up point on the clock that schedules renewals. It is passed in beside the wall time, so
  // due times can be checked exactly and without sleeping.
  Time const opened = Time{} + 1000s;
  // The expected path depends on the root alone, which is why two instances on one root meet in
  // the same folder.
  std::string folder() const { return cache + "/workspaces/" + project::workspace_key(root); }
};

TEST_F(CacheFolderTest, the_owner_works_in_the_folder_of_its_root_and_a_second_instance_below_it) {
  CacheFolder owner;
  owner.open(cache, root, wall_now(), opened);
  EXPECT_EQ(owner.workspace_folder(), folder());
  // The cache directory is reported in canonical form and the workspace folder as it was put
  // together, so the two strings can differ when the temporary folder is reached through a link.
  EXPECT_EQ(owner.cache_directory(), base::canonical_path(folder()));
  EXPECT_FALSE(owner.shared());
  EXPECT_EQ(read_json(folder() + "/owner.lease")["token"], owner.lease_token());
  EXPECT_EQ(owner.status_file(), folder() + "/status.json");
  EXPECT_EQ(owner.lease_renew_at(), opened + CacheFolder::RENEWAL);
  EXPECT_EQ(owner.cache_unusable(), "");
  EXPECT_EQ(owner.cache_unwritable(), "");
  EXPECT_EQ(owner.session_folder(), "");

  CacheFolder second;
  // The owner must still be open here; had it released first, the second instance would find no
  // lease and own the folder itself.
  second.open(cache, root, wall_now(), opened);
  // The folder below instances is named by the token, which is known only after open.
  std::string const own = folder() + "/instances/" + second.lease_token();
  EXPECT_TRUE(second.shared());
  EXPECT_NE(second.lease_token(), owner.lease_token());
  EXPECT_EQ(second.workspace_folder(), folder());
  EXPECT_EQ(second.cache_directory(), base::canonical_path(own));
  EXPECT_EQ(second.status_file(), own + "/status.json");

  // A shared instance takes only its own folder with it; the owner's
  // status file goes with its lease, once.
  second.release();
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(folder() + "/owner.lease"));
  owner.release();
  // After release there is no path at all, rather than an empty one or one to a removed file.
  EXPECT_EQ(owner.status_file(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder() + "/owner.lease"));
  owner.release();
}

TEST_F(CacheFolderTest, a_folder_that_cannot_be_used_gives_way_to_a_private_session_folder) {
  // A file where the workspaces folder should be, as on a broken cache.
  std::filesystem::create_directories(cache);
  std::ofstream(cache + "/workspaces") << "a file";
  std::filesystem::create_directories(temp.path("tmp"));
  // Has to be set before open, so that the session folder is made below the fixture's folder and
  // its prefix can be checked.
  os::env::detail::ScopedVariables env{{"TMPDIR", temp.path("tmp")}};
  std::vector<std::string> lines;
  std::mutex lock;
  // The sink holds references to lines and lock, and the mutex keeps the vector whole should lines
  // come from several threads.
  base::log::set_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  CacheFolder place;
  place.open(cache, root, wall_now(), opened);
  // Taken out before the first ASSERT, which returns from the test on failure and would leave a
  // sink pointing at dead locals.
  base::log::set_sink({});

  std::string const session = place.session_folder();
  ASSERT_TRUE(session.starts_with(temp.path("tmp") + "/marnel-session-" + project::workspace_key(root) + "-"))
      << session;
  EXPECT_TRUE(std::filesystem::is_directory(session));
  EXPECT_EQ(place.workspace_folder(), session);
  EXPECT_EQ(place.cache_directory(), base::canonical_path(session));
  EXPECT_FALSE(place.shared());
  // Only the start and the end of the text are compared; the reason between the parentheses is
  // left open.
  std::string const unusable = place.cache_unusable();
  EXPECT_TRUE(unusable.starts_with("the cache folder " + folder() + " cannot be used (")) << unusable;
  EXPECT_TRUE(unusable.ends_with("); this session keeps its files in a private temporary folder, " + session +
                                 ", removed when it ends"))
      << unusable;
  EXPECT_TRUE(place.cache_unwritable().starts_with("the cache folder " + folder() + " cannot be written: "))
      << place.cache_unwritable();
  // Searches within each line, since a log line may carry more than the message, and wants exactly
  // one hit: zero would hide the reason and two would repeat it.
  EXPECT_EQ(std::ranges::count_if(lines, [&](std::string const& l) { return l.find(unusable) != std::string::npos; }),
            1);
  place.release();
}

TEST_F(CacheFolderTest, renewal_comes_at_its_time_and_sets_gone_instances_aside) {
  CacheFolder place;
  EXPECT_FALSE(place.renewal_due(opened + 1h));  // nothing to renew before it is opened
  place.open(cache, root, wall_now(), opened);
  Time const due = opened + CacheFolder::RENEWAL;
  // The boundary belongs to the due side: one nanosecond before is too early, the exact time is
  // due.
  EXPECT_FALSE(place.renewal_due(due - 1ns));
  EXPECT_TRUE(place.renewal_due(due));

  std::string const instances = folder() + "/instances";
  auto const now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Two instance records in milliseconds, one last heard of 120 s ago and one just now, to fall on
  // either side of the limit given to renew.
  for (auto [name, at] : {std::pair{"gone", now_ms - 120'000}, std::pair{"alive", now_ms}}) {
    std::filesystem::create_directories(instances + "/" + name);
    std::ofstream(instances + "/" + name + "/instance.json") << json{{"at", at}, {"token", name}}.dump();
  }
  std::int64_t const heartbeat = read_json(folder() + "/owner.lease")["heartbeat"].get<std::int64_t>();
  // One second on, so that the heartbeat, kept in milliseconds, is strictly greater than the one
  // open wrote.
  LeaseClock const later = wall_now() + 1s;
  // The limit of 60 counts in seconds: at this time "gone" is about 121 s old and is set aside,
  // "alive" about 1 s old and stays, hence a count of 1.
  EXPECT_EQ(place.renew(later, due, 60), 1u);
  // Setting aside shows as a rename that appends the token of the instance that did it; the folder
  // still exists under the new name.
  EXPECT_TRUE(std::filesystem::exists(instances + "/gone.trash-" + place.lease_token()));
  EXPECT_TRUE(std::filesystem::exists(instances + "/alive"));
  EXPECT_GT(read_json(folder() + "/owner.lease")["heartbeat"].get<std::int64_t>(), heartbeat);
  // The next renewal is counted from the time passed to renew, not from the wall clock.
  EXPECT_EQ(place.lease_renew_at(), due + CacheFolder::RENEWAL);
  EXPECT_FALSE(place.renewal_due(due));
  // Nothing more to set aside the next time.
  EXPECT_EQ(place.renew(later + 10s, due + CacheFolder::RENEWAL, 60), 0u);
  place.release();
}

}  // namespace
