// A workspace's incidents, automatic bundles and cache tasks, over fake
// engines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"
#include "zuvolibs/os/fs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lsp::json;
using orchestrator::Event;

// The record directory of the first incident below the working directory,
// once its writer has written it.
std::optional<fs::path> wait_for_record(std::string const& directory, std::string const& kind) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(fs::path(directory) / "incidents", ec)) {
      if (entry.path().filename().string().ends_with(kind) && fs::exists(entry.path() / "incident.json"))
        return entry.path();
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(WorkspaceIncidents, record_the_moment_with_the_last_sixty_events_masked) {
  fake::WorkspaceFixture f;
  orchestrator::WorkspaceProbe probe(*f.workspace);
  for (int i = 0; i < 100; ++i) probe.journal().add("step", json{{"i", i}});
  probe.host().record_incident(
      "engine-crash", json{{"command", "clang++ -DAPI_KEY=abc123 -c a.cpp"}, {"settings", {{"token", "abc123"}}}},
      {{"clangd.log", "I[00:00] token=abc123 building a.cpp\n"}}, std::nullopt);
  json const journal = probe.journal().recent(1);
  EXPECT_EQ(journal[0]["kind"], "incident");
  EXPECT_EQ(journal[0]["detail"], (json{{"kind", "engine-crash"}}));

  auto record = wait_for_record(f.workspace->cache_directory(), "engine-crash");
  ASSERT_TRUE(record);
  auto text = os::fs::read(*record / "incident.json");
  ASSERT_TRUE(text);
  json const doc = json::parse(*text);
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["kind"], "engine-crash");
  EXPECT_EQ(doc["server"], "0.25.0");
  EXPECT_TRUE(doc["model"].is_null());
  EXPECT_EQ(doc["plan"], (json{{"entries", 0},
                               {"issues", 0},
                               {"leftOut", 0},
                               {"openSources", json::array()},
                               {"shadowed", 0},
                               {"standIns", json::array()},
                               {"stdFollows", ""}}));
  ASSERT_EQ(doc["events"].size(), 60u);
  EXPECT_EQ(doc["events"].back()["detail"]["i"], 99);
  EXPECT_EQ(doc["attached"], json::array({"clangd.log"}));
  EXPECT_EQ(text->find("abc123"), std::string::npos) << *text;
  EXPECT_NE(text->find("-DAPI_KEY=<redacted>"), std::string::npos);
  auto log = os::fs::read(*record / "clangd.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "I[00:00] token=<redacted> building a.cpp\n");
}

TEST(WorkspaceIncidents, a_second_incident_sees_the_first_in_its_events) {
  fake::WorkspaceFixture f;
  orchestrator::WorkspaceProbe probe(*f.workspace);
  probe.host().record_incident("engine-stalled", nullptr, {}, std::nullopt);
  probe.host().record_incident("restart-backoff", nullptr, {}, std::nullopt);
  auto record = wait_for_record(f.workspace->cache_directory(), "restart-backoff");
  ASSERT_TRUE(record);
  json const doc = json::parse(*os::fs::read(*record / "incident.json"));
  EXPECT_TRUE(doc["detail"].is_null());
  EXPECT_EQ(doc["events"].back()["kind"], "incident");
  EXPECT_EQ(doc["events"].back()["detail"]["kind"], "engine-stalled");
  EXPECT_TRUE(wait_for_record(f.workspace->cache_directory(), "engine-stalled"));
}

TEST(AutoBundles, are_asked_once_per_unrecoverable_code) {
  fake::WorkspaceFixture f;
  orchestrator::WorkspaceProbe probe(*f.workspace);
  f.core->issues = {{"engine-crash-loop", "m", "", "engine"},
                    {"payload-corrupt", "m", "", "environment"},
                    {"Engine-Crash-Loop", "m", "", "engine"},
                    {"engine-crash", "m", "", "engine"}};
  f.native->issues = {{"engine-crash-loop", "m", "", "engine"}};
  // Nothing is recorded before the session installs its request.
  probe.request_auto_bundles();
  EXPECT_TRUE(probe.auto_bundles().requested().empty());

  std::vector<std::string> asked;
  f.workspace->set_auto_bundle_request([&](std::string code) { asked.push_back(std::move(code)); });
  probe.request_auto_bundles();
  probe.request_auto_bundles();
  EXPECT_EQ(asked, (std::vector<std::string>{"engine-crash-loop", "payload-corrupt"}));

  f.workspace->note_auto_bundle("engine-crash-loop", "/b/auto-1.zip");
  EXPECT_EQ(probe.journal().recent(1)[0]["kind"], "auto-bundle");
  json issues = json::array({{{"code", "engine-crash-loop"}}, {{"code", "engine-crash"}}, {{"message", "x"}}});
  probe.auto_bundles().attach(issues);
  EXPECT_EQ(issues[0]["bundle"], "/b/auto-1.zip");
  EXPECT_FALSE(issues[1].contains("bundle"));
  EXPECT_FALSE(issues[2].contains("bundle"));
  json none;
  probe.auto_bundles().attach(none);
  EXPECT_TRUE(none.is_null());
  // Gone and back: no second bundle.
  f.core->issues.clear();
  probe.request_auto_bundles();
  f.core->issues = {{"engine-crash-loop", "m", "", "engine"}};
  probe.request_auto_bundles();
  EXPECT_EQ(asked.size(), 2u);
}

TEST(CacheBudget, reads_the_byte_settings) {
  constexpr std::uint64_t ALL = ~0ULL;
  struct Case {
    std::string max, total;
    std::uint64_t per_workspace, all;
  };
  std::vector<Case> const cases = {
      {"512M", "", 536870912ULL, 16ULL << 30}, {"100k", "1G", 102400, 1ULL << 30},
      {"unlimited", "", ALL, 16ULL << 30},     {"12X", "", 4ULL << 30, 16ULL << 30},
      {"", "huge", 4ULL << 30, 16ULL << 30},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.max + "|" + c.total);
    auto budget = orchestrator::cache::budget_from(c.max, c.total);
    EXPECT_EQ(budget.per_workspace, c.per_workspace);
    EXPECT_EQ(budget.total, c.all);
  }
  bool warned = false;
  for (auto const& line : base::log::recent(20))
    warned = warned || line.find("setting cache.maxBytes \"12X\" does not parse") != std::string::npos;
  EXPECT_TRUE(warned);
}

struct HeldTasks {
  std::vector<std::function<void()>> bodies;
  bool refuse = false;
};

// A workspace whose startup task has been handled, with task threads held.
void hold_tasks(fake::WorkspaceFixture& f, HeldTasks& held) {
  auto startup = f.next_event(Event::Kind::swept_cache, 20s);
  ASSERT_TRUE(startup);
  EXPECT_EQ(startup->payload["origin"], "startup");
  EXPECT_TRUE(startup->payload["report"].is_object());
  f.workspace->handle_cache_swept(startup->payload);
  orchestrator::WorkspaceProbe(*f.workspace).cache_tasks().start_thread = [&held](std::function<void()> body) {
    if (held.refuse) return false;
    held.bodies.push_back(std::move(body));
    return true;
  };
}

json run_held(fake::WorkspaceFixture& f, HeldTasks& held, std::size_t index) {
  held.bodies.at(index)();
  auto event = f.next_event(Event::Kind::swept_cache, 5s);
  EXPECT_TRUE(event);
  return event ? event->payload : json();
}

TEST(CacheTasks, merge_requests_made_while_one_runs) {
  fake::WorkspaceFixture f;
  HeldTasks held;
  hold_tasks(f, held);
  orchestrator::WorkspaceProbe probe(*f.workspace);
  probe.host().cache_sweep_due(base::file_time_now());
  ASSERT_EQ(held.bodies.size(), 1u);
  probe.start_cache_task("report", base::file_time_now(), true);
  probe.start_cache_task("tick", base::file_time_now(), false);
  probe.start_cache_task("report", base::file_time_now(), true);
  EXPECT_EQ(held.bodies.size(), 1u);
  json first = run_held(f, held, 0);
  EXPECT_EQ(first["origin"], "engine-start");
  f.workspace->handle_cache_swept(first);
  ASSERT_EQ(held.bodies.size(), 2u);
  json merged = run_held(f, held, 1);
  EXPECT_EQ(merged["origin"], "coalesced");
  EXPECT_EQ(merged["reportOnly"], false);
  f.workspace->handle_cache_swept(merged);
  EXPECT_EQ(held.bodies.size(), 2u);

  // Two report-only requests merge into a report-only task.
  probe.start_cache_task("report", base::file_time_now(), true);
  probe.start_cache_task("report", base::file_time_now(), true);
  probe.start_cache_task("report", base::file_time_now(), true);
  f.workspace->handle_cache_swept(run_held(f, held, 2));
  ASSERT_EQ(held.bodies.size(), 4u);
  EXPECT_EQ(run_held(f, held, 3)["reportOnly"], true);
}

TEST(CacheTasks, a_thread_that_cannot_start_clears_its_mark) {
  fake::WorkspaceFixture f;
  HeldTasks held;
  hold_tasks(f, held);
  orchestrator::WorkspaceProbe probe(*f.workspace);
  held.refuse = true;
  probe.start_cache_task("tick", base::file_time_now(), false);
  EXPECT_FALSE(probe.cache_tasks().running.load());
  held.refuse = false;
  probe.start_cache_task("tick", base::file_time_now(), false);
  EXPECT_EQ(held.bodies.size(), 1u);
}

TEST(CacheTasks, a_cache_filled_during_a_session_is_measured_again_by_the_timers) {
  fake::WorkspaceFixture f;
  HeldTasks held;
  hold_tasks(f, held);
  orchestrator::WorkspaceProbe probe(*f.workspace);
  EXPECT_EQ(probe.cache_fragment()["state"], "ok");
  // clangd's module files grow past the 4 GiB budget (a file with holes).
  fs::path const module = fs::path(probe.cache_directory()) / "contexts/c/cdb/.cache/clangd/modules/u/b/m.pcm";
  fs::create_directories(module.parent_path());
  {
    std::ofstream(module.string()) << "x";
  }
  fs::resize_file(module, 5ULL << 30);

  // While the last report is younger than a minute the renewal leaves it.
  probe.cache_folder().schedule_renewal(std::chrono::steady_clock::now());
  f.workspace->handle_timers();
  EXPECT_TRUE(held.bodies.empty());
  // Once it is older, the renewal measures again and sweeps nothing.
  probe.cache_tasks().kept_report_at = std::chrono::steady_clock::now() - 61s;
  probe.cache_folder().schedule_renewal(std::chrono::steady_clock::now());
  f.workspace->handle_timers();
  ASSERT_EQ(held.bodies.size(), 1u);
  json const checked = run_held(f, held, 0);
  EXPECT_EQ(checked["origin"], "tick");
  EXPECT_EQ(checked["reportOnly"], true);
  f.workspace->handle_cache_swept(checked);
  EXPECT_EQ(probe.cache_fragment()["state"], "over");
  EXPECT_TRUE(fs::exists(module));
}

TEST(CacheTasks, the_fragment_rounds_the_report_up) {
  fake::WorkspaceFixture f;
  orchestrator::WorkspaceProbe probe(*f.workspace);
  auto startup = f.next_event(Event::Kind::swept_cache, 20s);
  ASSERT_TRUE(startup);
  // Before any result the status carries no cache member.
  EXPECT_TRUE(probe.cache_fragment().is_null());
  json result = {{"origin", "tick"},
                 {"reportOnly", false},
                 {"bytes", 10},
                 {"files", 1},
                 {"instances", 0},
                 {"failed", 0},
                 {"report",
                  {{"bytes", 250000001},
                   {"level", "near"},
                   {"limits", {{"perWorkspace", 300}}},
                   {"instances", {{"count", 2}, {"bytes", 7}}}}}};
  f.workspace->handle_cache_swept(result);
  json const fragment = probe.cache_fragment();
  EXPECT_EQ(fragment["bytes"], 300000000u);
  EXPECT_EQ(fragment["limitBytes"], 300u);
  EXPECT_EQ(fragment["state"], "near");
  EXPECT_EQ(fragment["copies"], json::object());
  EXPECT_EQ(fragment["instances"], (json{{"count", 2}, {"bytes", 7}}));
  EXPECT_EQ(fragment["lastSweep"]["freedBytes"], 10u);
  EXPECT_EQ(probe.journal().recent(1)[0]["kind"], "cache-swept");
  result["report"]["bytes"] = 0;
  f.workspace->handle_cache_swept(result);
  EXPECT_EQ(probe.cache_fragment()["bytes"], 0u);

  json const facts = probe.cache_prompt_facts();
  EXPECT_EQ(facts["version"], "0.25.0");
  EXPECT_EQ(facts["buildSystem"], "");
  EXPECT_EQ(facts["engines"].size(), 2u);
}

}  // namespace
