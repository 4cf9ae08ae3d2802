#include "engine/clangd/locks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/engine/clangd/fake_host.h"
#include "tests/zuvolibs/os/dead_pid.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {
namespace {

using Outcome = LockJudgement::Outcome;

TEST(ModuleLocks, owner_is_read_from_the_last_word) {
  EXPECT_EQ(lock_file_owner("host.local 4242\n"), 4242);
  EXPECT_EQ(lock_file_owner("4242"), std::nullopt);
  EXPECT_EQ(lock_file_owner("host -3"), std::nullopt);
  EXPECT_EQ(lock_file_owner("host 12x"), std::nullopt);
  EXPECT_EQ(process_alive(::getpid()), true);
  EXPECT_EQ(process_alive(test::dead_pid()), false);
}

TEST(ModuleLocks, only_a_dead_owners_lock_inside_the_lock_directory_goes) {
  std::string const root = base::normalize_path(unique_directory("locks-"), base::host_path_style());
  std::string const locks = root + "/cdb/.cache/clangd/modules/.locks";
  std::string const elsewhere = root + "/other/.locks";
  std::filesystem::create_directories(locks);
  std::filesystem::create_directories(elsewhere);
  std::int64_t const dead = test::dead_pid();
  std::string const mine = std::to_string(::getpid());
  auto write = [](std::string const& path, std::string const& text) { ASSERT_TRUE(os::fs::write(path, text)); };
  write(locks + "/m.pcm.lock", "host " + std::to_string(dead));
  write(locks + "/m.pcm.lock-extra", "host " + std::to_string(dead));  // same name beginning: stays
  write(locks + "/live.pcm.lock", "host " + mine);
  write(locks + "/own.pcm.lock", "host 777");
  write(locks + "/anon.pcm.lock", "garbage");
  write(elsewhere + "/m.pcm.lock", "host " + std::to_string(dead));

  struct Case {
    std::string lock;
    Outcome outcome;
  } const cases[] = {
      {elsewhere + "/m.pcm.lock", Outcome::outside},
      {locks + "/../.locks/../../../../other/.locks/m.pcm.lock", Outcome::outside},
      {"cdb/.cache/clangd/modules/.locks/m.pcm.lock", Outcome::outside},
      {locks + "/m.pcm.lock-extra", Outcome::outside},
      {locks + "/live.pcm.lock", Outcome::held},
      {locks + "/own.pcm.lock", Outcome::own},
      {locks + "/anon.pcm.lock", Outcome::held},
      {locks + "/gone.pcm.lock", Outcome::missing},
      {locks + "/m.pcm.lock", Outcome::removed},
  };
  for (auto const& c : cases)
    EXPECT_EQ(remove_stale_module_lock(c.lock, locks, 777, process_alive).outcome, c.outcome) << c.lock;
  EXPECT_FALSE(std::filesystem::exists(locks + "/m.pcm.lock"));
  for (auto const& kept : {locks + "/m.pcm.lock-extra", locks + "/live.pcm.lock", locks + "/own.pcm.lock",
                           locks + "/anon.pcm.lock", elsewhere + "/m.pcm.lock"})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;

  // A system that cannot tell whether the owner runs keeps the lock.
  write(locks + "/m.pcm.lock", "host " + std::to_string(dead));
  auto unknown = [](std::int64_t) -> std::optional<bool> { return std::nullopt; };
  auto judged = remove_stale_module_lock(locks + "/m.pcm.lock", locks, std::nullopt, unknown);
  EXPECT_EQ(judged.outcome, Outcome::held);
  EXPECT_EQ(judged.owner, dead);
}

}  // namespace
}  // namespace engine::clangd
