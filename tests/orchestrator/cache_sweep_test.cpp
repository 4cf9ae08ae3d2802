// The module-cache sweeps and the budget over all workspace folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "orchestrator/cache.h"
#include "tests/zuvolibs/os/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cache = orchestrator::cache;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write(fs::path const& path, std::size_t bytes, std::chrono::hours age = std::chrono::hours(0)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  if (age.count() != 0) fs::last_write_time(path, fs::last_write_time(path) - age);
}

fs::path modules(fs::path const& folder) { return folder / "contexts" / "default" / "cdb/.cache/clangd/modules"; }

TEST(CacheSweeps, remove_only_versioned_copies_beside_their_module_file) {
  test::TempDir dir;
  fs::path const root = modules(dir.root());
  write(root / "m.pcm", 10);
  write(root / "m-20250304-050607-12.pcm", 20);
  write(root / "sub/n-20250304-050607-1.pcm", 30);  // no n.pcm beside it
  write(root / "p-part.pcm", 40);
  const std::int64_t later = base::file_time_now() + 1'000'000'000;
  auto dry = cache::sweep_copies(root.string(), later, true);
  EXPECT_EQ(dry.files, 1u);
  EXPECT_EQ(dry.bytes, 20u);
  EXPECT_TRUE(fs::exists(root / "m-20250304-050607-12.pcm"));
  // A copy written at or after the cut-off stays.
  EXPECT_EQ(cache::sweep_copies(root.string(), 0, false).files, 0u);
  auto swept = cache::sweep_copies(root.string(), later, false);
  EXPECT_EQ(swept.files, 1u);
  EXPECT_FALSE(fs::exists(root / "m-20250304-050607-12.pcm"));
  EXPECT_TRUE(fs::exists(root / "m.pcm"));
  EXPECT_TRUE(fs::exists(root / "sub/n-20250304-050607-1.pcm"));
}

TEST(CacheBudgetSweep, clears_unused_workspaces_and_leftover_temporaries_but_not_live_ones) {
  test::TempDir dir;
  fs::path const workspaces = dir.root() / "workspaces";
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  // Unused for 100 days, no lease: tokens, answers and models go.
  fs::path const unused = workspaces / "unused";
  write(unused / "tokens/0123456789abcdef.tokens", 100, days(100));
  write(unused / "answers/answers.json", 100, days(100));
  write(unused / "model.cmake.json", 100, days(100));
  write(unused / "recent-files.json", 5, days(100));
  // Unused as long but its lease is fresh: the heartbeat keeps it whole.
  fs::path const leased = workspaces / "leased";
  write(leased / "tokens/a.tokens", 100, days(100));
  std::ofstream(leased / "owner.lease") << lsp::json{{"token", "t"}, {"heartbeat", now_ms()}}.dump();
  fs::last_write_time(leased / "owner.lease", fs::last_write_time(leased / "owner.lease") - days(100));
  // Used 10 days ago: kept; its old temporary file goes, a fresh one stays.
  fs::path const recent = workspaces / "recent";
  write(recent / "tokens/b.tokens", 100, days(10));
  write(recent / "answers/answers.json.tmp-0123456789abcdef", 7, std::chrono::hours(2));
  write(recent / "status.json.tmp-fedcba9876543210", 7);
  // The caller's own folder keeps its caches.
  fs::path const own = workspaces / "own";
  write(own / "tokens/c.tokens", 100, days(100));

  auto sweep = cache::enforce_budget(workspaces.string(), cache::Budget{}, "own", now_ms());
  EXPECT_FALSE(fs::exists(unused / "tokens"));
  EXPECT_FALSE(fs::exists(unused / "answers"));
  EXPECT_FALSE(fs::exists(unused / "model.cmake.json"));
  EXPECT_TRUE(fs::exists(unused / "recent-files.json"));
  EXPECT_TRUE(fs::exists(leased / "tokens/a.tokens"));
  EXPECT_TRUE(fs::exists(recent / "tokens/b.tokens"));
  EXPECT_FALSE(fs::exists(recent / "answers/answers.json.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(recent / "status.json.tmp-fedcba9876543210"));
  EXPECT_TRUE(fs::exists(own / "tokens/c.tokens"));
  EXPECT_EQ(sweep.bytes, 307u);
  EXPECT_EQ(sweep.failed, 0u);
}

TEST(CacheBudgetSweep, takes_copies_of_idle_folders_oldest_first_under_the_total) {
  test::TempDir dir;
  fs::path const workspaces = dir.root() / "workspaces";
  for (std::string name : {"old", "new"}) {
    write(modules(workspaces / name) / "m.pcm", 10, std::chrono::hours(name == "old" ? 48 : 1));
    write(modules(workspaces / name) / "m-20250304-050607-1.pcm", 1000, std::chrono::hours(name == "old" ? 48 : 1));
  }
  auto sweep = cache::enforce_budget(workspaces.string(), cache::Budget{~0ULL, 1500}, "", now_ms());
  EXPECT_EQ(sweep.files, 1u);
  EXPECT_FALSE(fs::exists(modules(workspaces / "old") / "m-20250304-050607-1.pcm"));
  EXPECT_TRUE(fs::exists(modules(workspaces / "new") / "m-20250304-050607-1.pcm"));
  EXPECT_TRUE(fs::exists(modules(workspaces / "old") / "m.pcm"));

  lsp::json const report = cache::report((workspaces / "new").string(), cache::Budget{1000, ~0ULL}, now_ms(), "t");
  EXPECT_EQ(report["bytes"], 1010u);
  EXPECT_EQ(report["level"], "over");
  EXPECT_EQ(report["copies"]["count"], 1u);
}

TEST(CacheInstanceSweep, removes_set_aside_and_gone_instances) {
  test::TempDir dir;
  fs::path const folder = dir.root();
  write(folder / "instances/a.trash-t/x", 3);
  write(folder / "instances/live/instance.json", 0);
  std::ofstream(folder / "instances/live/instance.json") << lsp::json{{"at", now_ms()}}.dump();
  write(folder / "instances/stale/x", 4, std::chrono::hours(48));
  fs::last_write_time(folder / "instances/stale", fs::last_write_time(folder / "instances/stale") - std::chrono::hours(48));
  auto dry = cache::sweep_instances(folder.string(), now_ms(), 86400, true);
  EXPECT_EQ(dry.instances, 2u);
  EXPECT_TRUE(fs::exists(folder / "instances/a.trash-t"));
  auto swept = cache::sweep_instances(folder.string(), now_ms(), 86400, false);
  EXPECT_EQ(swept.instances, 2u);
  EXPECT_EQ(swept.bytes, 7u);
  EXPECT_TRUE(fs::exists(folder / "instances/live"));
  EXPECT_FALSE(fs::exists(folder / "instances/stale"));
}

}  // namespace
