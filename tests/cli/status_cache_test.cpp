// The status and cache commands: the status document from instance and
// status records (liveness at the window's edge, the selection among
// instances), and the cache command through the built program on a private
// cache (report, clean, prune, the option errors).
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/cache.h"
#include "cli/status.h"
#include "project/sources.h"
#include "tests/cli/project.h"
#include "tests/orchestrator/cache/own_identity.h"
#include "tests/zuvolibs/os/dead_pid.h"

namespace {

using nlohmann::json;

constexpr std::int64_t NOW_MS = 1'750'000'000'000;

void put(fs::path const& path, json const& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump();
}

void write(fs::path const& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

json status_of(std::string_view state, json about = json::object()) {
  return {{"schema", 1},
          {"status",
           {{"state", state},
            {"engine", {{"name", "clangd"}, {"version", "22"}}},
            {"about", about},
            {"issues", json::array({{{"code", "c"}}, "text", 3})}}}};
}

TEST(StatusDocument, tells_live_from_stopped_and_selects_the_best_instance) {
  base_test::TempDir dir;
  std::string const cache = dir.path().string();
  std::string const root = "/src/project";
  fs::path const folder = dir.path() / "workspaces" / project::workspace_key(root);
  auto document = [&](std::int64_t now) { return cli::status_document_at(root, cache, now)["workspace"]; };

  json none = document(NOW_MS);
  EXPECT_EQ(none["state"], "none");
  EXPECT_FALSE(none.contains("since"));
  EXPECT_FALSE(none.contains("problems"));

  put(folder / "instance.json", {{"at", NOW_MS - 29'999}});
  EXPECT_EQ(document(NOW_MS)["state"], "starting");  // no status.json yet
  put(folder / "instance.json", {{"at", NOW_MS - 30'000}});
  EXPECT_EQ(document(NOW_MS)["state"], "stopped");
  // A process that is gone is stopped whatever its time says.
  put(folder / "instance.json", {{"at", NOW_MS}, {"pid", test::dead_pid()}, {"started", "qv:5"}});
  EXPECT_EQ(document(NOW_MS)["state"], "stopped");

  // Owner degraded, a shared instance ready: the shared one speaks.
  put(folder / "instance.json", {{"at", NOW_MS}, {"pid", 0}});
  put(folder / "status.json", status_of("error", {{"startedAt", "t0"}, {"kit", "k1"}}));
  put(folder / "instances/aa/instance.json", {{"at", NOW_MS}, {"pid", 7}});
  put(folder / "instances/aa/status.json",
      status_of("ready", {{"startedAt", "t1"}, {"editor", {{"name", "Code"}}}, {"engine", {{"restarts", 2}}}}));
  json const full = cli::status_document_at(root, cache, NOW_MS);
  json const& workspace = full["workspace"];
  EXPECT_EQ(workspace["state"], "ready");
  EXPECT_EQ(workspace["since"], "t1");
  EXPECT_EQ(workspace["engine"], (json{{"name", "clangd"}, {"version", "22"}, {"restarts", 2}}));
  EXPECT_EQ(workspace["problems"], (json::array({{{"code", "c"}, {"message", ""}}})));
  EXPECT_FALSE(workspace["kit"].contains("inUse"));
  ASSERT_EQ(full["instances"].size(), 2u);
  EXPECT_EQ(full["instances"][0], (json{{"pid", 0}, {"state", "degraded"}, {"since", "t0"}}));
  EXPECT_EQ(full["instances"][1]["editor"], "Code");
  // Owner starting, shared degraded: the owner keeps it (2 over 1).
  put(folder / "status.json", status_of("loading", {{"kit", "k1"}}));
  put(folder / "instances/aa/status.json", status_of("degraded"));
  EXPECT_EQ(document(NOW_MS)["state"], "starting");
  EXPECT_EQ(document(NOW_MS)["kit"]["inUse"], "k1");

  EXPECT_EQ(full["capabilities"], (json{"status", "kit-install", "module-graph", "other-cpp-features"}));
  EXPECT_GE(full["actions"].size(), 20u);
  EXPECT_EQ(full["actions"][6]["vscodeArguments"], json::array({"logs"}));
  for (auto [state, coarse] : std::vector<std::pair<std::string, std::string>>{
           {"ready", "ready"}, {"error", "degraded"}, {"loading", "starting"}, {"Ready", "starting"}, {"", "starting"}})
    EXPECT_EQ(cli::coarse(state), coarse) << state;
}

// Without a kit, a workspace served by its build's own compiler says which
// serves instead of a kit "missing".
TEST(StatusCommand, names_what_serves_where_no_kit_is_in_use) {
  Project project("queries");
  std::string const root = project.root().string();
  fs::path const folder = project.path("cache") / "marnel" / "workspaces" / project::workspace_key(root);
  auto const now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  put(folder / "instance.json", {{"at", now}, {"pid", 0}});
  json status = status_of("ready");
  status["status"]["profile"] = {{"kind", "build-toolchain"}, {"compiler", "gcc 12.2.0"}, {"stdlib", "libstdc++"}};
  put(folder / "status.json", status);

  Ran text = project.marnel({"status", "--root", root});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("\n  kit none in use: the build toolchain gcc 12.2.0 serves\n"), std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("(missing)"), std::string::npos) << text.out;
  Ran document = project.marnel({"status", "--root", root, "--format", "json"});
  ASSERT_EQ(document.code, 0) << document.err;
  EXPECT_EQ(json::parse(document.out)["workspace"]["kit"]["servedBy"], "the build toolchain gcc 12.2.0");

  // A kit serves: nothing is said in its place.
  status["status"]["profile"] = {{"kind", "semantic-kit"}, {"stdlib", "libc++ 22"}};
  put(folder / "status.json", status);
  Ran kit = project.marnel({"status", "--root", root, "--format", "json"});
  ASSERT_EQ(kit.code, 0) << kit.err;
  EXPECT_FALSE(json::parse(kit.out)["workspace"]["kit"].contains("servedBy"));
}

TEST(CacheAge, reads_the_older_than_values) {
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> const cases = {
      {"7d", 604800},
      {"90", 90},
      {"0", 0},
      {"000s", 0},
      {"", 0},
      {"30m", 1800},
      {"2H", 7200},
      {"d", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"10 m", std::nullopt},
      {"10x", std::nullopt},
      // Digits past 64 bits, and seconds past the file clock, do not read.
      {"99999999999999999999", std::nullopt},
      {"9999999999999999d", std::nullopt}};
  for (auto const& [text, seconds] : cases) EXPECT_EQ(cli::parse_age(text), seconds) << '"' << text << '"';
}

class CacheCommand : public ::testing::Test {
 protected:
  CacheCommand() : project("queries") {}
  fs::path workspaces() const { return project.path("cache") / "marnel" / "workspaces"; }
  Ran cache(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "cache");
    return project.marnel(std::move(arguments));
  }
  Project project;
};

TEST_F(CacheCommand, reports_cleans_and_prunes_but_leaves_a_workspace_in_use) {
  Ran missing = cache({"--format", "json"});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(json::parse(missing.out)["workspaces"], json::array());
  EXPECT_EQ(cache({"--prompt", "Agent"}).code, 1);
  EXPECT_EQ(cache({"--prompt", "issue"}).code, 0);

  fs::path const modules = workspaces() / "idle" / "contexts/default/cdb/.cache/clangd/modules/u/b";
  write(modules / "m.pcm", 1000);
  write(modules / "m-20250304-050607-123456.-a1b2c3.pcm", 2000000);
  put(workspaces() / "idle/instances/dead/instance.json", {{"at", 1}});
  // A server stopped in a debugger: its records are old, its process runs.
  auto const me = test::own_identity();
  put(workspaces() / "busy/owner.lease", {{"heartbeat", 1}, {"pid", me.pid}, {"started", me.started}});
  write(workspaces() / "busy/contexts/default/cdb/.cache/clangd/modules/u/b/m.pcm", 10);
  write(workspaces() / "busy/contexts/default/cdb/.cache/clangd/modules/u/b/m-20250304-050607-123456.-a1b2c3.pcm", 10);

  json report = json::parse(cache({"--format", "json"}).out);
  ASSERT_EQ(report["workspaces"].size(), 2u);
  EXPECT_EQ(report["workspaces"][1]["workspace"], "idle");
  EXPECT_EQ(report["workspaces"][1]["copies"]["files"], 1);
  EXPECT_EQ(cache({"--instances", "--format", "json"}).out.find("largest"), std::string::npos);

  for (char const* bad : {"--older-than", "--max-size"}) {
    Ran refused = cache({"--prune", bad, "99999999999999999999"});
    EXPECT_EQ(refused.code, 1) << bad;
    EXPECT_EQ(refused.err, std::format("marnel cache: {} does not read 99999999999999999999\n", bad));
  }
  Ran dry = cache({"--prune", "--dry-run", "--max-size", "1"});
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.out,
            "  busy is in use by a running instance; left as it is\n"
            "marnel cache: 2.0 MB , 1 instance directory; 1 workspace(s) in use skipped\n");
  EXPECT_TRUE(fs::exists(modules / "m-20250304-050607-123456.-a1b2c3.pcm"));

  Ran clean = cache({"--clean", "b"});
  EXPECT_EQ(clean.code, 0);
  EXPECT_EQ(clean.out,
            "  busy is in use by a running instance; left as it is (--force removes it)\n"
            "marnel cache: 0 workspace(s), 0.0 MB freed; 1 workspace(s) in use skipped\n");
  EXPECT_TRUE(fs::exists(workspaces() / "busy"));
  EXPECT_EQ(cache({"--clean", "xyz"}).code, 1);

  Ran pruned = cache({"--prune"});
  EXPECT_EQ(pruned.code, 0);
  EXPECT_FALSE(fs::exists(modules / "m-20250304-050607-123456.-a1b2c3.pcm"));
  EXPECT_TRUE(fs::exists(modules / "m.pcm"));
  EXPECT_FALSE(fs::exists(workspaces() / "idle/instances/dead"));

  Ran forced = cache({"--clean", "all", "--force"});
  EXPECT_EQ(forced.code, 0);
  EXPECT_FALSE(fs::exists(workspaces() / "busy"));
  EXPECT_FALSE(fs::exists(workspaces() / "idle"));
}

}  // namespace
