// The cache-maintenance module: byte sizes, liveness by clock and by process
// identity, the copy sweep with its read leases, instance folders and their
// two-step removal, the budget, and the cache report with its prompts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "engine/clangd/disklayout.h"
#include "engine/clangd/tempfolder.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/cache/instance.h"
#include "tests/orchestrator/cache/own_identity.h"
#include "tests/zuvolibs/os/dead_pid.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace {

namespace fs = std::filesystem;
namespace cache = orchestrator::cache;
using lsp::json;
using namespace std::chrono_literals;

// The cache of a workspace whose engine is clangd.
engine::DiskLayout const& clangd_disk() { return *engine::clangd::disk_layout(); }

cache::WallTime const NOW{std::chrono::milliseconds(1'750'000'000'000)};
constexpr std::int64_t NOW_MS = 1'750'000'000'000;

void write(fs::path const& path, std::size_t bytes, std::chrono::seconds age = 0s) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  if (age.count() != 0) fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

void put(fs::path const& path, json const& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump();
}

fs::path modules(fs::path const& folder, std::string const& context = "default") {
  return folder / "contexts" / context / "cdb/.cache/clangd/modules";
}

// The name the changed clangd gives a private copy of m.pcm.
constexpr char const* COPY = "m-20250304-050607-123456.-a1b2c3.pcm";

TEST(CacheBytes, parse_the_size_texts) {
  constexpr std::uint64_t ALL = cache::UNLIMITED;
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  std::vector<Case> const cases = {
      {"4G", 4294967296ULL},
      {"512m", 536870912ULL},
      {"100K", 102400},
      {"0", 0},
      {"000", 0},
      {"0K", 0},
      {"unlimited", ALL},
      {"Unlimited", std::nullopt},
      {"4GB", std::nullopt},
      {" 4G", std::nullopt},
      {"4 G", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5G", std::nullopt},
      {"G", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", ALL},
      {"18446744073709551616", std::nullopt},
      {"17179869184G", ALL},  // 2^64 bytes
      {"17179869183G", 17179869183ULL << 30},
  };
  for (auto const& c : cases) EXPECT_EQ(cache::parse_bytes(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(CacheLiveness, by_clock_without_an_identity_and_by_process_with_one) {
  test::TempDir dir;
  auto id = test::own_identity();
  std::int64_t const gone = test::dead_pid();
  struct Case {
    std::string name;
    std::optional<json> lease;
    std::optional<json> record;
    bool open;
  };
  std::vector<Case> const cases = {
      {"heartbeat 29,999 ms old", json{{"heartbeat", NOW_MS - 29'999}}, {}, true},
      {"heartbeat 30,000 ms old", json{{"heartbeat", NOW_MS - 30'000}}, {}, false},
      {"heartbeat 29,999 ms ahead", json{{"heartbeat", NOW_MS + 29'999}}, {}, true},
      {"heartbeat 0", json{{"heartbeat", 0}}, {}, false},
      {"record 59,999 ms old", {}, json{{"at", NOW_MS - 59'999}}, true},
      {"record 60,000 ms old", {}, json{{"at", NOW_MS - 60'000}}, false},
      {"record 60,000 ms ahead", {}, json{{"at", NOW_MS + 60'000}}, false},
      {"record without at", {}, json{{"token", "t"}}, false},
      {"old lease, stale record", json{{"heartbeat", NOW_MS - 30'000}}, json{{"at", NOW_MS - 59'999}}, true},
      // A stopped or debugged server renews nothing, and its process runs.
      {"running process, old heartbeat",
       json{{"heartbeat", NOW_MS - 3'600'000}, {"pid", id.pid}, {"started", id.started}},
       {},
       true},
      {"running process, old record", {}, json{{"at", 1}, {"pid", id.pid}, {"started", id.started}}, true},
      {"ended process, fresh heartbeat", json{{"heartbeat", NOW_MS}, {"pid", gone}, {"started", "qv:5"}}, {}, false},
      {"pid reused by another process", json{{"heartbeat", NOW_MS}, {"pid", id.pid}, {"started", "qv:5"}}, {}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    fs::path const folder = dir.root() / std::to_string(i);
    fs::create_directories(folder);
    if (cases[i].lease) put(folder / "owner.lease", *cases[i].lease);
    if (cases[i].record) put(folder / "instance.json", *cases[i].record);
    EXPECT_EQ(cache::workspace_open(folder.string(), NOW), cases[i].open);
    // A shared instance's record counts the same, set aside or not.
    if (cases[i].record) {
      fs::path const shared = dir.root() / ("s" + std::to_string(i));
      put(shared / "instances" / "x.trash-y" / "instance.json", *cases[i].record);
      EXPECT_EQ(cache::workspace_open(shared.string(), NOW), cases[i].open);
    }
  }
  EXPECT_FALSE(cache::workspace_open((dir.root() / "missing").string(), NOW));
}

TEST(CacheCopies, only_unleased_versioned_copies_before_the_cutoff_go) {
  test::TempDir dir;
  fs::path const root = modules(dir.root());
  write(root / "u/b/m.pcm", 10);
  write(root / "u/b" / COPY, 20);                                // no lease: an old copy
  write(root / "u/b/m-20250304-050607-123457.-d4e5f6.pcm", 30);  // its lease is held
  write(root / "u/b/m-20250304-050607-123457.-d4e5f6.pcm.lease", 0);
  write(root / "u/b/m-20250304-050607-123458.-0a0b0c.pcm", 40);  // its lease is let go
  write(root / "u/b/m-20250304-050607-123458.-0a0b0c.pcm.lease", 0);
  write(root / "u/b/n-20250304-050607-123456.-a1b2c3.pcm", 50);  // no n.pcm beside it
  write(root / ".owned-payload-v1/o.pcm", 60);
  write(root / ".owned-payload-v1/o-20250304-050607-1.pcm", 70);  // older copy name, hidden folder
  auto held = os::fs::exclusive_lock::try_take_existing(
      os::fs::from_utf8((root / "u/b/m-20250304-050607-123457.-d4e5f6.pcm.lease").string()));
  ASSERT_TRUE(held);
  std::int64_t const later = base::file_time_now() + 1'000'000'000;

  cache::Sweep const dry = cache::sweep_copies(clangd_disk(), root.string(), later, true);
  EXPECT_EQ(dry.files, 3u);
  EXPECT_EQ(dry.bytes, 20u + 40u + 70u);
  EXPECT_TRUE(fs::exists(root / "u/b" / COPY));
  // Copies written since the cutoff stay.
  EXPECT_EQ(cache::sweep_copies(clangd_disk(), root.string(), base::file_time_now() - 3'600'000'000'000, false).files,
            0u);

  cache::Sweep const run = cache::sweep_copies(clangd_disk(), root.string(), later, false);
  EXPECT_EQ(run.files, dry.files);
  EXPECT_EQ(run.bytes, dry.bytes);
  EXPECT_EQ(run.failed, 0u);
  EXPECT_FALSE(fs::exists(root / "u/b" / COPY));
  EXPECT_FALSE(fs::exists(root / "u/b/m-20250304-050607-123458.-0a0b0c.pcm"));
  EXPECT_FALSE(fs::exists(root / "u/b/m-20250304-050607-123458.-0a0b0c.pcm.lease"));
  EXPECT_TRUE(fs::exists(root / "u/b/m-20250304-050607-123457.-d4e5f6.pcm"));
  EXPECT_TRUE(fs::exists(root / "u/b/m-20250304-050607-123457.-d4e5f6.pcm.lease"));
  EXPECT_TRUE(fs::exists(root / "u/b/m.pcm"));
  EXPECT_TRUE(fs::exists(root / "u/b/n-20250304-050607-123456.-a1b2c3.pcm"));
  EXPECT_FALSE(fs::exists(root / ".owned-payload-v1/o-20250304-050607-1.pcm"));

  // Let go, the held copy goes with its lease.
  held->release();
  EXPECT_EQ(cache::sweep_copies(clangd_disk(), root.string(), later, false).bytes, 30u);
  EXPECT_FALSE(fs::exists(root / "u/b/m-20250304-050607-123457.-d4e5f6.pcm.lease"));
}

// The changed clangd holds its read leases with POSIX record locks, as
// LLVM's tryLockFile takes them; a process holding one in the same way
// keeps its copy until it is killed.
TEST(CacheCopies, a_record_lock_of_another_process_keeps_the_copy_until_that_process_dies) {
  auto python = os::env::find_executable("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  test::TempDir dir;
  fs::path const root = modules(dir.root());
  write(root / "u/m.pcm", 1);
  write(root / "u" / COPY, 9);
  write(root / "u" / (std::string(COPY) + ".lease"), 0);
  os::process::spawn_options options;
  options.program = python->string();
  options.arguments = {"-c",
                       "import fcntl, sys\n"
                       "f = open(sys.argv[1], 'r+')\n"
                       "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                       "print('held', flush=True)\n"
                       "sys.stdin.read()\n",
                       (root / "u" / (std::string(COPY) + ".lease")).string()};
  options.input = os::process::stream_mode::pipe;
  options.output = os::process::stream_mode::pipe;
  auto reader = os::process::process::spawn(std::move(options));
  ASSERT_TRUE(reader);
  std::string said;
  while (said.find('\n') == std::string::npos) {
    auto chunk = reader->read_output();
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->empty()) << "the lock holder ended";
    said += *chunk;
  }
  ASSERT_EQ(said, "held\n");
  std::int64_t const later = base::file_time_now() + 1'000'000'000;
  EXPECT_EQ(cache::sweep_copies(clangd_disk(), root.string(), later, true).files, 0u);
  EXPECT_EQ(cache::sweep_copies(clangd_disk(), root.string(), later, false).files, 0u);
  EXPECT_TRUE(fs::exists(root / "u" / COPY));
  reader->kill();
  (void)reader->wait();
  cache::Sweep const after = cache::sweep_copies(clangd_disk(), root.string(), later, false);
  EXPECT_EQ(after.files, 1u);
  EXPECT_FALSE(fs::exists(root / "u" / COPY));
  EXPECT_FALSE(fs::exists(root / "u" / (std::string(COPY) + ".lease")));
}

TEST(CacheInstances, a_running_process_keeps_its_folder_and_a_folder_set_aside_rests_first) {
  test::TempDir dir;
  fs::path const instances = dir.root() / "instances";
  auto id = test::own_identity();
  std::int64_t const now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  put(instances / "stopped/instance.json", {{"at", now_ms - 3'600'000}, {"pid", id.pid}, {"started", id.started}});
  put(instances / "ended/instance.json", {{"at", now_ms}, {"pid", test::dead_pid()}, {"started", "qv:5"}});
  put(instances / "quiet/instance.json", {{"at", now_ms - 60'000}});
  put(instances / "fresh/instance.json", {{"at", now_ms - 59'999}});
  write(instances / "silent/status.json", 3);  // no record: judged by its files
  EXPECT_EQ(cache::rename_dead_instances(dir.str(), now_ms, "t0k", 86'400), 2u);
  EXPECT_TRUE(fs::exists(instances / "stopped"));
  EXPECT_TRUE(fs::exists(instances / "ended.trash-t0k"));
  EXPECT_TRUE(fs::exists(instances / "quiet.trash-t0k"));
  EXPECT_TRUE(fs::exists(instances / "fresh"));
  EXPECT_TRUE(fs::exists(instances / "silent"));

  // The fresh one renews its record, as a running instance does.
  put(instances / "fresh/instance.json", {{"at", now_ms + 5'000}});
  // Just set aside: they rest. A folder set aside whose record names a
  // running process stays however long it rested.
  put(instances / "back.trash-x/instance.json", {{"at", 1}, {"pid", id.pid}, {"started", id.started}});
  auto const sweep_now = std::chrono::system_clock::now();
  cache::Sweep const early = cache::sweep_instances(clangd_disk(), dir.str(), sweep_now, 86'400, false);
  EXPECT_EQ(early.instances, 0u);
  for (char const* name : {"ended.trash-t0k", "quiet.trash-t0k", "back.trash-x", "silent"})
    for (auto const& entry : fs::recursive_directory_iterator(instances / name))
      fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 2min);
  cache::Sweep const dry = cache::sweep_instances(clangd_disk(), dir.str(), sweep_now, 60, true);
  EXPECT_EQ(dry.instances, 3u);  // the two set aside and the silent one past its grace
  cache::Sweep const run = cache::sweep_instances(clangd_disk(), dir.str(), sweep_now, 60, false);
  EXPECT_EQ(run.instances, 3u);
  EXPECT_EQ(run.bytes, dry.bytes);
  EXPECT_FALSE(fs::exists(instances / "ended.trash-t0k"));
  EXPECT_FALSE(fs::exists(instances / "silent"));
  EXPECT_TRUE(fs::exists(instances / "back.trash-x"));
  EXPECT_TRUE(fs::exists(instances / "stopped"));
  EXPECT_TRUE(fs::exists(instances / "fresh"));
}

// A killed server's clangd leaves its temporary folder outside the cache,
// named only in a context's note: the sweeps take it once that clangd is
// gone, from a working directory and from a dead instance's folder alike.
TEST(CacheInstances, a_gone_clangds_temporary_folder_goes_with_the_sweeps) {
  test::TempDir dir;
  auto const self = os::process::self();
  ASSERT_TRUE(self);
  os::process::program const gone{static_cast<std::uint64_t>(test::dead_pid()), 5};
  auto clangd_folder = [&](fs::path const& context, std::string const& name, os::process::program owner) {
    fs::path const folder = context / "tmp" / name;
    write(folder / "clangd/module_files/a.pcm", 7);
    fs::create_directories(context / "cdb");
    engine::clangd::note_temp_folder((context / "cdb").string(), folder.string(), owner);
    return folder;
  };
  fs::path const workspace = dir.root() / "workspace";
  fs::path const ended = clangd_folder(workspace / "contexts/a", "marnel-clangd-ended", gone);
  fs::path const running = clangd_folder(workspace / "contexts/b", "marnel-clangd-running", *self);
  EXPECT_EQ(cache::sweep_abandoned_folders(clangd_disk(), workspace.string(), true).bytes, 7u);
  EXPECT_TRUE(fs::exists(ended));
  cache::Sweep const swept = cache::sweep_abandoned_folders(clangd_disk(), workspace.string(), false);
  EXPECT_EQ(swept.bytes, 7u);
  EXPECT_EQ(swept.failed, 0u);
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(workspace / "contexts/a/clangd-temp"));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(workspace / "contexts/b/clangd-temp"));

  fs::path const instance = workspace / "instances/dead";
  put(instance / "instance.json", {{"at", 1}, {"pid", gone.id}, {"started", "qv:5"}});
  fs::path const left = clangd_folder(instance / "contexts/c", "marnel-clangd-left", gone);
  cache::Sweep const instances =
      cache::sweep_instances(clangd_disk(), workspace.string(), std::chrono::system_clock::now(), 60, false);
  EXPECT_EQ(instances.instances, 1u);
  EXPECT_FALSE(fs::exists(instance));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running));
}

TEST(CacheFolders, measure_remove_and_list) {
  test::TempDir dir;
  EXPECT_EQ(cache::remove_tree((dir.root() / "missing").string()).bytes, 0u);
  EXPECT_EQ(cache::remove_tree((dir.root() / "missing").string()).failed, 0u);
  write(dir.root() / "file", 5);
  EXPECT_EQ(cache::tree_bytes((dir.root() / "file").string()), 0u);
  EXPECT_TRUE(cache::contexts_of(dir.str()).empty());
  write(dir.root() / "contexts/b/trash/x", 7);
  write(dir.root() / "contexts/a/trash/y", 11);
  write(dir.root() / "contexts/plain", 1);
  EXPECT_EQ(cache::contexts_of(dir.str()),
            (std::vector<std::string>{(dir.root() / "contexts/a").string(), (dir.root() / "contexts/b").string()}));
  EXPECT_EQ(clangd_disk().module_cache("/c"), "/c/cdb/.cache/clangd/modules");
  EXPECT_EQ(cache::sweep_trash(dir.str(), true).bytes, 18u);
  EXPECT_TRUE(fs::exists(dir.root() / "contexts/a/trash"));
  cache::Sweep const trash = cache::sweep_trash(dir.str(), false);
  EXPECT_EQ(trash.bytes, 18u);
  EXPECT_FALSE(fs::exists(dir.root() / "contexts/a/trash"));
  cache::Removed const all = cache::remove_tree(dir.root().string());
  EXPECT_EQ(all.bytes, 6u);
  EXPECT_EQ(all.failed, 0u);
}

// Idle folders give up their versioned copies, oldest first, until the
// total fits; published module files and old builds stay even when the total
// cannot fit, and a live folder and the caller's own keep everything.
TEST(CacheBudget, binds_over_idle_folders_oldest_first) {
  test::TempDir dir;
  fs::path const w = dir.root();
  auto id = test::own_identity();
  auto idle = [&](std::string const& name, std::chrono::seconds age) {
    fs::path const root = modules(w / name);
    write(root / "u/b1/m.pcm", 100, age);
    write(root / "u/b1" / COPY, 1000, age);
    for (char const* build : {"b2", "b3", "b4"}) write(root / "u" / build / "m.pcm", 100, age);
  };
  idle("old", 3h);
  idle("older", 5h);
  idle("stopped", 7h);
  put(w / "stopped/owner.lease", {{"heartbeat", 1}, {"pid", id.pid}, {"started", id.started}});
  idle("own", 9h);
  auto const now = std::chrono::system_clock::now();
  std::uint64_t const total = cache::tree_bytes(w.string());

  EXPECT_EQ(cache::enforce_budget(clangd_disk(), w.string(), {total, cache::UNLIMITED}, "own", now).bytes, 0u);
  EXPECT_EQ(cache::enforce_budget(clangd_disk(), w.string(), {0, total}, "own", now).bytes, 0u);
  // Oldest folder first: one folder's copy is enough.
  cache::Sweep const copies = cache::enforce_budget(clangd_disk(), w.string(), {0, total - 500}, "own", now);
  EXPECT_EQ(copies.files, 1u);
  EXPECT_EQ(copies.bytes, 1000u);
  EXPECT_FALSE(fs::exists(modules(w / "older") / "u/b1" / COPY));
  EXPECT_TRUE(fs::exists(modules(w / "old") / "u/b1" / COPY));
  // A limit nothing can meet takes the remaining idle copy and no more.
  cache::Sweep const rest = cache::enforce_budget(clangd_disk(), w.string(), {0, 0}, "own", now);
  EXPECT_EQ(rest.files, 1u);
  EXPECT_EQ(rest.bytes, 1000u);
  EXPECT_EQ(rest.failed, 0u);
  for (char const* name : {"old", "older"}) {
    EXPECT_FALSE(fs::exists(modules(w / name) / "u/b1" / COPY)) << name;
    for (char const* build : {"b1", "b2", "b3", "b4"})
      EXPECT_TRUE(fs::exists(modules(w / name) / "u" / build / "m.pcm")) << name << " " << build;
  }
  for (char const* kept : {"stopped", "own"}) EXPECT_TRUE(fs::exists(modules(w / kept) / "u/b1" / COPY)) << kept;
  EXPECT_EQ(cache::tree_bytes(w.string()), total - 2000);
}

TEST(CacheReport, classifies_and_judges_against_the_budget) {
  test::TempDir dir;
  json const empty = cache::report(clangd_disk(), dir.str(), {}, NOW, "");
  EXPECT_EQ(empty["contexts"], json::array());
  EXPECT_EQ(empty["instances"], (json{{"count", 0}, {"bytes", 0}, {"list", json::array()}}));
  EXPECT_EQ(empty["largest"], json::array());
  EXPECT_EQ(empty["modules"], 0);
  EXPECT_EQ(empty["copies"]["oldestSeconds"], 0);

  struct Level {
    std::uint64_t bytes;
    std::uint64_t limit;
    char const* level;
    bool over;
  };
  for (Level const& c : std::vector<Level>{{699, 1000, "ok", false},
                                           {700, 1000, "near", false},
                                           {1000, 1000, "near", false},
                                           {1001, 1000, "over", true},
                                           {0, 0, "over", false},
                                           {5, cache::UNLIMITED, "ok", false}}) {
    test::TempDir folder;
    if (c.bytes != 0) write(folder.root() / "tokens/t", c.bytes);
    json const judged = cache::report(clangd_disk(), folder.str(), {c.limit, 1}, NOW, "");
    EXPECT_EQ(judged["level"], c.level) << c.bytes << " of " << c.limit;
    EXPECT_EQ(judged["limits"]["over"], c.over) << c.bytes << " of " << c.limit;
    EXPECT_EQ(judged["tokens"]["bytes"], c.bytes);
  }

  // Twenty-five modules with copies: the twenty with the most copy bytes.
  fs::path const root = modules(dir.root());
  for (int i = 0; i < 25; ++i) {
    std::string const module = std::format("m{:02}", i);
    write(root / "u" / (module + ".pcm"), 1);
    write(root / "u" / (module + "-20250304-050607-123456.-a1b2c3.pcm"), 10 + i, 30s);
  }
  // A module kept without copies counts as held; a published file of the
  // owned cache names its slot, not a module.
  write(root / "lone/b/lone.pcm", 1);
  write(root / ".owned-payload-v1/generation-3-1/payload.pcm", 1);
  put(dir.root() / "instances/a1/instance.json", {{"token", "a1"}, {"at", NOW_MS - 59'999}, {"shared", true}});
  write(dir.root() / "instances/b2/x", 4);
  json const full = cache::report(clangd_disk(), dir.str(), {}, NOW, "a1");
  ASSERT_EQ(full["largest"].size(), 20u);
  EXPECT_EQ(full["largest"][0], (json{{"module", "m24"}, {"bytes", 34}, {"copies", 1}}));
  EXPECT_EQ(full["largest"][19]["module"], "m05");
  EXPECT_EQ(full["modules"], 26);
  EXPECT_EQ(full["canonical"], (json{{"files", 27}, {"bytes", 27}}));
  EXPECT_EQ(full["copies"]["files"], 25);
  EXPECT_GE(full["copies"]["oldestSeconds"].get<std::int64_t>(), 29);
  EXPECT_EQ(full["contexts"][0]["name"], "default");
  json const& list = full["instances"]["list"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["alive"], true);
  EXPECT_EQ(list[0]["own"], true);
  EXPECT_EQ(list[1], (json{{"token", "b2"},
                           {"version", ""},
                           {"root", ""},
                           {"at", 0},
                           {"bytes", 4},
                           {"shared", true},
                           {"alive", false},
                           {"own", false}}));
}

TEST(CachePrompts, are_filled_from_the_facts_as_written) {
  std::string const agent = cache::agent_prompt(json::object());
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t const end = agent.find('\n', start);
    lines.push_back(agent.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[5], "- marnel (unknown), editor (unknown) (unknown), (unknown)/(unknown)");
  EXPECT_EQ(lines[11], "- engines: (none listed; ask the running server, or read its log)");
  EXPECT_EQ(lines[16],
            "3. the tail of the newest files matching (unknown)/server-*.log* - Healthy: no clustered `clangd exited "
            "unexpectedly` lines.");
  EXPECT_EQ(lines[24], "1. Ask first: \"This looks like an marnel bug. Should I draft an issue?\"");
  EXPECT_EQ(lines[28],
            "   c. After approval, open https://github.com/marnel-lsp/marnel/issues/new?template=bug_report.yml in a "
            "browser and fill the form with the draft; when that is impractical, give the draft in your answer for "
            "the developer to paste.");
  EXPECT_EQ(lines[29],
            "   d. Logs and diagnostic bundles stay on this machine: name (unknown) so the developer can attach them "
            "personally. You never upload them.");

  json const facts = {{"version", "0.25.0"},
                      {"editor", "Code"},
                      {"editorVersion", ""},
                      {"os", "linux"},
                      {"arch", "x64"},
                      {"buildSystem", 3},
                      {"bundlesDirectory", "/c/bundles"},
                      {"engines", json::array({{{"name", "clangd"}, {"version", "22.1.8"}}, "odd"})}};
  std::string const filled = cache::agent_prompt(facts);
  EXPECT_NE(filled.find("\n- engines:\n- engine: clangd 22.1.8\n- engine: (unknown) (unknown)\n\n"), std::string::npos);
  EXPECT_NE(filled.find("version \"marnel 0.25.0, editor Code (unknown)\", os linux/x64,"), std::string::npos);
  EXPECT_EQ(
      cache::issue_prompt(facts),
      "Turn the cache analysis you were given into a GitHub issue draft for https://github.com/marnel-lsp/marnel, "
      "using the repository's bug_report.yml template fields. Write it for a person to read: the conclusion "
      "first, then the evidence. Show the draft to the person and wait for their agreement before anything is "
      "submitted anywhere; attach nothing without their say-so.\n"
      "\n"
      "Fields to fill:\n"
      "- version: 0.25.0 (and the editor when known: Code (unknown))\n"
      "- os: linux/x64\n"
      "- build-system: (unknown) (leave the template's default if the analysis did not say)\n"
      "- what-happened: the conclusion in one paragraph, with the numbers the analysis produced\n"
      "- expected: the cache stays under the configured budget (marnel.cache.maxBytes, default 4G a "
      "workspace)\n"
      "- bundle: attach only if the person agrees; bundles are written under /c/bundles\n"
      "- steps: the shortest sequence that reproduces it, ending with `marnel cache --format json` output "
      "(redacted)\n"
      "\n"
      "Rules: redact home-directory paths, user names and host names; do not invent numbers the analysis did "
      "not produce; say explicitly when a number is unknown. You never upload anything: the person submits and "
      "attaches.");
  // Facts that are no object read as unknown, every one.
  EXPECT_EQ(cache::issue_prompt("not an object"), cache::issue_prompt(json::object()));
}

}  // namespace
