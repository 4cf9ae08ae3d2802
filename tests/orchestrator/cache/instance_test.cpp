// The workspace lease: who owns a folder under every state of owner.lease
// (with a fake clock and real live and dead processes), the lock that keeps
// a live owner whatever its heartbeat says, renewal, release, the cache
// directory's owner, and two real
// processes racing for one folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/log.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/cache/instance.h"
#include "tests/orchestrator/cache/own_identity.h"
#include "tests/zuvolibs/os/dead_pid.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/process.h"

namespace {

using orchestrator::LeaseClock;
using orchestrator::read_lease;
using orchestrator::WorkspaceLease;
using namespace std::chrono_literals;

// A fixed instant for the tests to pass in, so ages are exact differences and no test has to wait.
LeaseClock const NOW{std::chrono::microseconds(1'750'000'000'000'000)};
// The same instant in milliseconds, the unit of the lease files: 1'750'000'000'000'000 / 1000.
// Change both together.
constexpr std::int64_t NOW_MS = 1'750'000'000'000;

// Returns a marker for a file that cannot be read, so a failed comparison shows that the file is
// absent instead of an empty text.
std::string text_of(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  return text ? *text : std::string("<missing>");
}

// The temporary stream is flushed and closed at the end of the statement, so the text is on disk
// before the next line. The parent folder must exist; a failed open raises nothing.
void put(std::string const& path, std::string const& text) { std::ofstream(path) << text; }

bool exists(std::string const& path) { return std::filesystem::exists(path); }

// The mask leaves only the permission bits. A path that cannot be examined gives 0, which matches
// none of the modes expected here.
unsigned mode_of(std::string const& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Builds the text of owner.lease, which tests also compare whole with what was written. A pid of 0
// or an empty start leaves its key out altogether, which is how the cases without a pid or an
// identity are made.
std::string lease_text(std::string_view token, std::int64_t heartbeat, std::int64_t pid, std::string_view started) {
  lsp::json lease = {{"token", token}, {"heartbeat", heartbeat}, {"version", "0.25.0"}};
  if (pid != 0) lease["pid"] = pid;
  if (!started.empty()) lease["started"] = started;
  return lsp::dump(lease);
}

class Lease : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Two levels below the temporary folder and made by neither the fixture nor TempDir's path, so a
  // first acquire has to create both.
  std::string dir = temp.path("workspaces/k");
  std::string at(std::string_view name) const { return dir + "/" + std::string(name); }
};

TEST_F(Lease, first_start_on_an_empty_cache_owns_the_private_folder) {
  auto lease = WorkspaceLease::acquire(dir, NOW, "/src/project");
  EXPECT_FALSE(lease.shared());
  EXPECT_EQ(lease.directory(), dir);
  EXPECT_EQ(lease.token().size(), 16u);
  EXPECT_EQ(lease.status_path(), at("status.json"));
  // The folder for shared instances is not made for an owner, which works in the workspace folder
  // itself.
  EXPECT_FALSE(exists(at("instances")));

  // The lease names this very process, so the expected texts take the pid and start from the same
  // source as the forged leases further down.
  auto id = test::own_identity();
  EXPECT_EQ(text_of(at("owner.lease")), lease_text(lease.token(), NOW_MS, id.pid, id.started));
  // Compared as one text, so key order and spacing count as well as values; the doubled braces are
  // how std::format writes a single one.
  EXPECT_EQ(text_of(at("instance.json")),
            std::format(R"({{"at":{},"pid":{},"root":"/src/project","shared":false,"started":"{}",)"
                        R"("token":"{}","version":"0.25.0"}})",
                        NOW_MS, id.pid, id.started, lease.token()));
  // The parent is checked too: both levels are created by acquire and must be closed to other
  // users, as must the files in them.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(temp.path("workspaces")), 0700u);
  EXPECT_EQ(mode_of(at("owner.lease")), 0600u);
  EXPECT_EQ(mode_of(at("instance.json")), 0600u);
}

TEST_F(Lease, what_the_lease_file_says_decides_owner_or_shared) {
  auto id = test::own_identity();
  // A pid with no process behind it, to set against the pid of this live one.
  std::int64_t gone = test::dead_pid();
  struct Case {
    std::string name;
    std::string lease;
    bool shared;
  };
  // Each text is put down by hand, so nobody holds the lock and the file alone decides. An age of
  // 29,999 ms still counts as fresh and 30,000 ms does not. A live pid with a different start is
  // another process that got the number, so the owner is gone; a start of "9" cannot be compared
  // with ours, so the owner gets the benefit of the doubt.
  std::vector<Case> cases = {
      {"fresh heartbeat, live owner", lease_text("a1", NOW_MS - 29'999, id.pid, id.started), true},
      {"heartbeat in the future", lease_text("a1", NOW_MS + 600'000, id.pid, id.started), true},
      {"heartbeat 30 s old", lease_text("a1", NOW_MS - 30'000, id.pid, id.started), false},
      {"owner's process not found", lease_text("a1", NOW_MS, gone, "qv:1"), false},
      {"pid names another process", lease_text("a1", NOW_MS, id.pid, "qv:1"), false},
      {"pid 0 counts as alive", lease_text("a1", NOW_MS, 0, ""), true},
      {"no identity counts as alive", lease_text("a1", NOW_MS, gone, ""), true},
      // Nothing to ask but the heartbeat: one ahead of the clock is forged.
      {"no pid, heartbeat 5 s ahead", lease_text("a1", NOW_MS + 5'000, 0, ""), true},
      {"no pid, heartbeat a year ahead", lease_text("a1", NOW_MS + 31'536'000'000, 0, ""), false},
      {"no identity, heartbeat ahead", lease_text("a1", NOW_MS + 600'000, gone, ""), false},
      {"identities that cannot be compared", lease_text("a1", NOW_MS, id.pid, "9"), true},
      {"empty token", lease_text("", NOW_MS, id.pid, id.started), false},
      {"an empty array", "[]", false},
      {"not JSON", "owner: me", false},
      {"a text heartbeat", R"({"heartbeat":"now","token":"a1"})", false},
      {"a numeric token", R"({"heartbeat":1,"token":7})", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case's acquire left, so that each case sees nothing but its own
    // lease text.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    put(at("owner.lease"), c.lease);
    auto lease = WorkspaceLease::acquire(dir, NOW, "/src/project");
    EXPECT_EQ(lease.shared(), c.shared);
    if (c.shared) {
      // A newcomer that shares must leave the lease byte for byte as it was and work below
      // instances.
      EXPECT_EQ(text_of(at("owner.lease")), c.lease);
      EXPECT_EQ(lease.directory(), at("instances/" + lease.token()));
    } else {
      // Taking over replaces the token, whatever was wrong with the old text.
      EXPECT_EQ(read_lease(dir)->token, lease.token());
    }
  }
}

TEST_F(Lease, a_folder_that_cannot_be_written_is_unwritable_not_shared) {
  // A file where the workspaces folder should be: nothing below it can be
  // made, as on a read-only or full file system.
  put(temp.path("blocked"), "a file");
  // Its parent is a regular file, so creating the folder fails with the system's "not a
  // directory", the reason expected below.
  std::string const blocked = temp.path("blocked/k");
  std::vector<std::string> lines;
  std::mutex lock;
  base::log::set_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  auto lease = WorkspaceLease::acquire(blocked, NOW, "/src/project");
  // The sink refers to locals of this test, so it is removed as soon as the lines of interest are
  // in.
  base::log::set_sink({});

  // Not shared does not mean owner: here no lease is held at all, and unwritable is what tells the
  // two apart.
  EXPECT_FALSE(lease.shared());
  EXPECT_EQ(lease.unwritable(), "not a directory");
  std::string expected =
      "the workspace folder " + blocked + " cannot be written (not a directory); this instance holds no lease";
  EXPECT_TRUE(std::ranges::any_of(lines, [&](auto const& l) { return l.find(expected) != std::string::npos; }));
  // The log must not blame another instance when the file system is the cause.
  EXPECT_FALSE(
      std::ranges::any_of(lines, [](auto const& l) { return l.find("another instance serves") != std::string::npos; }));
  // Must be harmless with no lease to give back.
  lease.release();

  // A writable folder has no such reason, owner or shared.
  auto owner = WorkspaceLease::acquire(dir, NOW, "/src/project");
  auto second = WorkspaceLease::acquire(dir, NOW, "/src/project");
  EXPECT_EQ(owner.unwritable(), "");
  EXPECT_EQ(second.unwritable(), "");
  EXPECT_TRUE(second.shared());
}

TEST_F(Lease, second_instance_shares_and_logs_where_it_works) {
  std::vector<std::string> lines;
  std::mutex lock;
  base::log::set_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  auto owner = WorkspaceLease::acquire(dir, NOW, "/src/project");
  // Only 5 s later, well inside the 30 s a heartbeat stays fresh, and with the owner still in
  // scope.
  auto second = WorkspaceLease::acquire(dir, NOW + 5s, "/src/project");
  base::log::set_sink({});

  ASSERT_TRUE(second.shared());
  std::string own = at("instances/" + second.token());
  EXPECT_EQ(second.directory(), own);
  EXPECT_EQ(second.status_path(), own + "/status.json");
  // The shared instance keeps its record in its own folder; the owner's instance.json is a
  // different file and survives the release below.
  auto record = lsp::parse(text_of(own + "/instance.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["shared"], true);
  EXPECT_EQ(read_lease(dir)->token, owner.token());
  std::string expected = "another instance serves " + dir + "; this one uses " + own;
  EXPECT_TRUE(std::ranges::any_of(lines, [&](auto const& l) { return l.find(expected) != std::string::npos; }));

  // A shared instance's release takes its folder and nothing of the owner's.
  second.release();
  EXPECT_FALSE(exists(own));
  EXPECT_TRUE(exists(at("owner.lease")));
  EXPECT_TRUE(exists(at("instance.json")));
}

TEST_F(Lease, a_live_owner_keeps_the_folder_though_its_heartbeat_looks_old) {
  auto owner = WorkspaceLease::acquire(dir, NOW, "/src/project");
  // A minute later by the newcomer's clock: the heartbeat reads as stale,
  // but the owner still holds the lock.
  auto late = WorkspaceLease::acquire(dir, NOW + 60s, "/src/project");
  EXPECT_TRUE(late.shared());
  // Token and heartbeat are both unchanged, so the refused newcomer wrote nothing into the lease.
  // With nobody holding the lock, an age of 60 s would have let it take over, as the 30 s case
  // shows.
  EXPECT_EQ(read_lease(dir)->token, owner.token());
  EXPECT_EQ(read_lease(dir)->heartbeat, NOW_MS);

  // Once the owner released, the next one takes over.
  owner.release();
  // One second further on, the only difference is the release, which gave up the lock along with
  // the files.
  auto next = WorkspaceLease::acquire(dir, NOW + 61s, "/src/project");
  EXPECT_FALSE(next.shared());
}

TEST_F(Lease, renewal_refreshes_own_files_and_stops_on_a_foreign_token) {
  auto owner = WorkspaceLease::acquire(dir, NOW, "/src/project");
  // One renewal moves the time in both files, to NOW_MS + 10'000.
  owner.renew(NOW + 10s);
  EXPECT_EQ(read_lease(dir)->heartbeat, NOW_MS + 10'000);
  EXPECT_EQ(lsp::parse(text_of(at("instance.json")))->at("at"), NOW_MS + 10'000);

  auto id = test::own_identity();
  // As if another instance had taken the folder: a valid lease with a token that is not the
  // owner's.
  std::string foreign = lease_text("f00d", NOW_MS + 15'000, id.pid, id.started);
  put(at("owner.lease"), foreign);
  // Not even JSON, so any rewrite of the record would show.
  put(at("instance.json"), "theirs");
  // The renewal reads the token first, finds a foreign one and stops for good; the second call
  // checks that it stays stopped.
  owner.renew(NOW + 20s);
  EXPECT_FALSE(owner.renewing());
  owner.renew(NOW + 30s);
  EXPECT_EQ(text_of(at("owner.lease")), foreign);
  EXPECT_EQ(text_of(at("instance.json")), "theirs");

  // Nor does its release touch what the other owner wrote.
  put(at("status.json"), "{}");
  owner.release();
  EXPECT_EQ(text_of(at("owner.lease")), foreign);
  EXPECT_TRUE(exists(at("instance.json")));
  EXPECT_TRUE(exists(at("status.json")));
}

TEST_F(Lease, release_removes_the_owners_files_once) {
  auto owner = WorkspaceLease::acquire(dir, NOW, "/src/project");
  // Written by the test, since acquire only names this path; release removes it all the same.
  put(at("status.json"), "{}");
  owner.release();
  EXPECT_FALSE(exists(at("owner.lease")));
  EXPECT_FALSE(exists(at("instance.json")));
  EXPECT_FALSE(exists(at("status.json")));
  EXPECT_FALSE(owner.renewing());

  // The second release and a renew after release write and remove nothing.
  put(at("owner.lease"), lease_text(owner.token(), NOW_MS, 0, ""));
  // The file carries the owner's own token, so comparing tokens would not protect it. What keeps
  // it is that the lease remembers having been released.
  owner.release();
  owner.renew(NOW + 10s);
  EXPECT_EQ(text_of(at("owner.lease")), lease_text(owner.token(), NOW_MS, 0, ""));
  EXPECT_FALSE(exists(at("instance.json")));
}

TEST_F(Lease, a_root_that_is_not_utf_8_is_written_replaced) {
  // JSON text has to be UTF-8, and these two bytes cannot occur in it. Each one becomes its own
  // U+FFFD, the bytes EF BF BD, so two appear in the record. The p ends the hex escape; a letter
  // from a to f in its place would be read as part of it.
  auto lease = WorkspaceLease::acquire(dir, NOW, "/src/\xff\xfeproject");
  auto record = lsp::parse(text_of(at("instance.json")));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["root"], "/src/\xEF\xBF\xBD\xEF\xBF\xBDproject");
}

TEST(CacheDirectory, is_made_private_and_refused_when_another_user_owns_it) {
  test::TempDir temp;
  std::string mine = temp.path("cache/marnel");
  // The parent does not exist either, so the claim makes the whole path; claiming again afterwards
  // accepts what is there.
  ASSERT_TRUE(orchestrator::claim_cache_directory(mine));
  EXPECT_EQ(mode_of(mine), 0700u);
  EXPECT_TRUE(orchestrator::claim_cache_directory(mine));
  // A directory that does not exist yet passes the check, as there is nothing in it to distrust.
  EXPECT_TRUE(orchestrator::check_cache_directory(temp.path("not-made-yet")));

  // Open to other users: anyone could have put its top-level files there.
  // The user's own group writing in it (umask 002) is no other user.
  struct Case {
    unsigned mode;
    char const* refusal;  // none: taken
  };
  // The write bit for others decides, even alone as in 0702. The sticky bit in 01777 does not
  // help: it limits removing and renaming, while anyone may still add files. Group write in 0775
  // is accepted because the folder has the user's own group.
  std::vector<Case> const cases = {
      {0777, "cache-directory-open"},
      {01777, "cache-directory-open"},
      {0702, "cache-directory-open"},
      {0775, nullptr},
      {0755, nullptr},
      {0700, nullptr},
  };
  std::string open = temp.path("open");
  std::filesystem::create_directory(open);
  for (Case const& c : cases) {
    // The mode is printed in decimal, so a failure for 0777 reads 511.
    SCOPED_TRACE(c.mode);
    // The mode is set by chmod because the umask does not touch it, while it would trim a mode
    // given at creation.
    ASSERT_EQ(::chmod(open.c_str(), c.mode), 0);
    auto checked = orchestrator::claim_cache_directory(open);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, c.refusal);
    // Callers can recognise a refusal through this function, without comparing codes.
    EXPECT_TRUE(orchestrator::cache_directory_refused(checked.error()));
    EXPECT_EQ(checked.error().message,
              "the cache directory " + open +
                  " can be written by other users, who could replace what marnel reads back from it; set "
                  "MARNEL_CACHE_DIR to a directory of your own, or take their write access away (chmod go-w)");
  }
  // Skipped when that is already the process's own group, whose write access is accepted.
  if (::getegid() != 65534) {
    // Others get no access here, so a refusal can only come from the group. The chown leaves the
    // user as it is (-1) and may be denied to an ordinary user; then this part is passed over
    // without failing.
    ASSERT_EQ(::chmod(open.c_str(), 0770), 0);
    if (::chown(open.c_str(), static_cast<uid_t>(-1), 65534) == 0) {
      // Another group may write in it.
      auto checked = orchestrator::claim_cache_directory(open);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, "cache-directory-open");
    }
  }

  // The skip returns from the test, so whatever needs no root has to stand above it.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  std::string theirs = temp.path("theirs");
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto refused = orchestrator::claim_cache_directory(theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "cache-directory-foreign");
  EXPECT_EQ(refused.error().message, "the cache directory " + theirs +
                                         " belongs to another user; set MARNEL_CACHE_DIR to a directory of your own");
}

// Two real processes start together on one folder, 100 times: exactly one
// owns it each time, and both have settled before either lets go.
TEST(LeaseRace, two_processes_never_both_own_one_folder) {
  test::TempDir temp;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // A new folder each round, so that no lease or lock from an earlier round decides this one.
    std::string dir = temp.path("ws" + std::to_string(round));
    std::vector<os::process::process> helpers;
    for (int i = 0; i < 2; ++i) {
      os::process::spawn_options options;
      options.program = LEASE_HELPER;
      options.arguments = {dir};
      options.input = os::process::stream_mode::pipe;
      options.output = os::process::stream_mode::pipe;
      auto child = os::process::process::spawn(std::move(options));
      ASSERT_TRUE(child) << child.error().message();
      helpers.push_back(std::move(*child));
    }
    // Sent only once both processes exist; otherwise the first would have a head start of a whole
    // process launch and the race would hardly happen.
    for (auto& helper : helpers) ASSERT_TRUE(helper.write("g"));
    int owners = 0;
    for (auto& helper : helpers) {
      std::string answer;
      // A pipe may hand over the answer in pieces, so reading goes on to the newline. An empty
      // chunk means the output has ended, and the incomplete answer then fails the check below.
      while (answer.find('\n') == std::string::npos) {
        auto chunk = helper.read_output();
        ASSERT_TRUE(chunk);
        if (chunk->empty()) break;
        answer += *chunk;
      }
      ASSERT_TRUE(answer == "owner\n" || answer == "shared\n") << answer;
      owners += answer == "owner\n";
    }
    // Exactly one: two owners would break the lease, and none would mean that both gave way.
    EXPECT_EQ(owners, 1);
    for (auto& helper : helpers) {
      // Closing the input is what lets a helper finish, so it comes before wait, and after both
      // answers: an owner leaving early would allow the other to own the folder rightly, and the
      // count would be 2.
      helper.close_input();
      auto status = helper.wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(status->success());
    }
  }
}

}  // namespace
