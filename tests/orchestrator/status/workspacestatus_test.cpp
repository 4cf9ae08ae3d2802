// The workspace's status as the editor and other processes see it: the
// progress and status of a start, status.json, the startup record, a second
// instance on one folder, the timers that renew the lease and send a held
// status, and the refusal of another user's cache directory.
#include <gtest/gtest.h>

#include <unistd.h>
#include "zuvolibs/os/process.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.h"
#include "orchestrator/status/workspacestatus.h"
#include "orchestrator/workspaceprobe.h"
#include "project/sources.h"
#include "tests/orchestrator/workspace_place.h"
#include "tests/orchestrator/workspace_support.h"
#include "zuvolibs/os/fs.h"

namespace {

using fake::WorkspaceFixture;
using json = lsp::json;

json read_json(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return nullptr;
  return lsp::parse(*text).value_or(nullptr);
}

json progress_client() { return {{"capabilities", {{"window", {{"workDoneProgress", true}}}}}}; }

// As the session reads a loaded model's origin.
bool from_producer(orchestrator::Event const& event) { return orchestrator::loaded_from_producer(event); }

// Starts as the session does, with status support, opens the gate, then
// hands the workspace the model load's event from its channel.
void start_and_load(WorkspaceFixture& f, orchestrator::Workspace& workspace, json params = progress_client()) {
  workspace.start(std::move(params), true, false, [](json) {});
  workspace.allow_status_notifications();
  // Cache tasks report on their own time: they are passed over.
  auto event = f.next_event(orchestrator::Event::Kind::loaded_model, std::chrono::seconds(1));
  ASSERT_TRUE(event);
  ASSERT_EQ(event->root, workspace.key());
  workspace.handle_model_loaded(event->generation, event->model, from_producer(*event));
}

std::string folder_of(WorkspaceFixture const& f) { return f.cache + "/workspaces/" + project::workspace_key(f.root); }

std::vector<json> statuses(fake::RecordingSink const& sink) {
  std::vector<json> out;
  for (auto const& m : sink.notifications("cxxModules/status")) out.push_back(m["params"]);
  return out;
}

// The last status sent, null when none was: a check of it then fails
// instead of reading past the end.
json last_status(fake::RecordingSink const& sink) {
  std::vector<json> sent = statuses(sink);
  return sent.empty() ? json() : sent.back();
}

TEST(WorkspaceStatus, a_start_reads_the_project_then_is_ready_and_keeps_its_files) {
  WorkspaceFixture f({.core = false});
  start_and_load(f, *f.workspace);

  // create, begin, end; the statuses loading, then ready.
  std::vector<json> progress;
  for (auto const& m : f.sink.messages) {
    std::string method = m.value("method", "");
    if (method == "window/workDoneProgress/create" || method == "$/progress") progress.push_back(m);
  }
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["id"], "w:" + f.root + ":p");
  EXPECT_EQ(progress[0]["params"]["token"], "marnel/" + f.root);
  EXPECT_EQ(progress[1]["params"]["value"]["kind"], "begin");
  EXPECT_EQ(progress[1]["params"]["value"]["message"], "reading the project");
  EXPECT_EQ(progress[2]["params"]["value"], (json{{"kind", "end"}}));

  auto sent = statuses(f.sink);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["state"], "loading");
  EXPECT_EQ(sent[1]["state"], "ready");
  EXPECT_EQ(sent[1]["project"],
            (json{{"root", "file://" + f.root}, {"source", "inferred"}, {"level", 2}, {"tier", 4}}));
  EXPECT_EQ(sent[1]["engine"], (json{{"name", "none"}, {"version", ""}}));
  EXPECT_EQ(sent[1]["engines"][0]["name"], "marnel");
  EXPECT_FALSE(sent[1].contains("notices"));

  std::string folder = folder_of(f);
  json const file = read_json(folder + "/status.json");
  EXPECT_EQ(file["schema"], 1);
  EXPECT_EQ(file["status"], sent[1]);
  EXPECT_EQ(file["pid"], static_cast<std::int64_t>(os::process::self()->id));
  EXPECT_FALSE(file.contains("zuvo"));
  json startups = read_json(folder + "/startups.json");
  ASSERT_TRUE(startups.is_array());
  ASSERT_EQ(startups.size(), 1u);
  EXPECT_EQ(startups[0]["state"], "ready");
  EXPECT_TRUE(startups[0].contains("readySeconds"));
  // Without a core engine the record counts no modules.
  EXPECT_FALSE(startups[0].contains("modulesBuilt"));
  // The health line comes ten minutes after the start was said.
  ASSERT_TRUE(orchestrator::WorkspaceProbe(*f.workspace).reporter().health_at());

  // Nothing changed: nothing is sent again.
  std::size_t before = f.sink.messages.size();
  orchestrator::WorkspaceProbe(*f.workspace).host().status_changed();
  EXPECT_EQ(f.sink.messages.size(), before);
}

TEST(WorkspaceStatus, with_a_core_engine_the_project_is_read_while_the_engine_settles) {
  WorkspaceFixture f({.core = true, .native = false});
  f.core->settle_on_start = false;
  f.workspace->start(progress_client(), true, false, [](json) {});
  f.workspace->allow_status_notifications();
  EXPECT_EQ(last_status(f.sink)["state"], "loading");

  f.core->host()->engine_settled("clangd", json::object());
  auto event = f.next_event(orchestrator::Event::Kind::loaded_model, std::chrono::seconds(5));
  ASSERT_TRUE(event);
  f.workspace->handle_model_loaded(event->generation, event->model, from_producer(*event));
  EXPECT_EQ(last_status(f.sink)["state"], "ready");
  EXPECT_EQ(last_status(f.sink)["engine"], (json{{"name", "clangd"}, {"version", ""}}));
  json startup = read_json(folder_of(f) + "/startups.json")[0];
  EXPECT_TRUE(startup.contains("engineSeconds"));
  EXPECT_EQ(startup["modulesBuilt"], 0);
  // A later settle (a restart) starts no second load.
  f.core->host()->engine_settled("clangd", json::object());
  EXPECT_FALSE(f.next_event(orchestrator::Event::Kind::loaded_model, std::chrono::milliseconds(20)));
}

// The road's word that its facts changed is all that tells the status of a
// reload: no plan or other news comes while it runs. The profile shown is
// the model's.
TEST(WorkspaceStatus, a_reload_of_the_project_is_shown_while_it_runs) {
  WorkspaceFixture f({.core = false});
  // The empty project as a compiler describes it.
  orchestrator::WorkspaceProbe(*f.workspace).set_loader([](std::string const& at, project::LoadOptions const&) {
    project::ProjectModel model;
    model.root = at;
    model.kind = "build-toolchain";
    model.compiler = "clang++-22";
    model.stdlib = "libc++";
    model.target = "x86_64-pc-linux-gnu";
    return model;
  });
  start_and_load(f, *f.workspace);
  ASSERT_EQ(last_status(f.sink)["state"], "ready");
  EXPECT_EQ(last_status(f.sink)["profile"], (json{{"kind", "build-toolchain"},
                                                  {"compiler", "clang++-22"},
                                                  {"stdlib", "libc++"},
                                                  {"target", "x86_64-pc-linux-gnu"}}));

  orchestrator::WorkspaceProbe(*f.workspace).model().start_model_load();
  EXPECT_EQ(last_status(f.sink)["state"], "loading");
  auto event = f.next_event(orchestrator::Event::Kind::loaded_model, std::chrono::seconds(5));
  ASSERT_TRUE(event);
  f.workspace->handle_model_loaded(event->generation, event->model, from_producer(*event));
  EXPECT_EQ(last_status(f.sink)["state"], "ready");
}

TEST(WorkspaceStatus, nothing_is_sent_before_the_gate_opens_nor_a_progress_without_the_capability) {
  WorkspaceFixture f({.core = false});
  f.workspace->start(json::object(), true, false, [](json) {});
  EXPECT_TRUE(statuses(f.sink).empty());
  EXPECT_FALSE(std::filesystem::exists(folder_of(f) + "/status.json"));
  f.workspace->allow_status_notifications();
  ASSERT_EQ(statuses(f.sink).size(), 1u);
  for (auto const& m : f.sink.messages) EXPECT_NE(m.value("method", ""), "$/progress");
}

TEST(WorkspaceStatus, a_second_instance_works_in_its_own_folder_and_says_so) {
  WorkspaceFixture f({.core = false});
  start_and_load(f, *f.workspace);
  fake::RecordingSink second_sink;
  orchestrator::Workspace second(f.root, f.root, orchestrator::SessionOptions{}, engine::PayloadPaths{}, false, true,
                                 "", f.channel, second_sink);
  // Like the first, it scans the empty project without probing compilers.
  orchestrator::WorkspaceProbe(second).set_loader([](std::string const& at, project::LoadOptions const&) {
    project::ProjectModel model;
    model.root = at;
    return model;
  });
  start_and_load(f, second);

  std::string own = second.cache_directory();
  EXPECT_EQ(std::filesystem::path(own).parent_path(), std::filesystem::path(folder_of(f) + "/instances"));
  json record = read_json(own + "/instance.json");
  EXPECT_EQ(record["shared"], true);
  auto sent = statuses(second_sink);
  ASSERT_FALSE(sent.empty());
  json notices = sent.back()["notices"];
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["code"], "shared-workspace");
  EXPECT_EQ(notices[0]["message"],
            "another marnel instance serves this workspace; this one keeps a private cache and starts cold");
  EXPECT_EQ(read_json(own + "/status.json")["status"], sent.back());
  // The owner's own status is untouched by the second instance.
  EXPECT_EQ(read_json(folder_of(f) + "/status.json")["status"], last_status(f.sink));

  second.shut_down();
  EXPECT_FALSE(std::filesystem::exists(own));
}

TEST(WorkspaceStatus, the_dev_drive_is_asked_on_a_worker_and_said_once_it_answers) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<std::string> asked;
  // The workspace is made and started while the probe is still out.
  WorkspaceFixture f({.core = false, .dev_drive_probe = [gate, &asked](std::string const& folder) {
                        asked.set_value(folder);
                        gate.wait();
                        return std::optional<bool>(false);
                      }});
  start_and_load(f, *f.workspace);
  EXPECT_EQ(asked.get_future().get(), f.workspace->cache_directory());
  EXPECT_FALSE(f.workspace->report()["about"].contains("cacheDevDrive"));
  release.set_value();

  auto event = f.next_event(orchestrator::Event::Kind::probed_dev_drive, std::chrono::seconds(10));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->root, f.workspace->key());
  EXPECT_EQ(event->payload, false);
  f.workspace->handle_dev_drive(event->payload);
  EXPECT_EQ(f.workspace->report()["about"]["cacheDevDrive"], false);
}

TEST(WorkspaceStatus, the_lease_renewal_sets_aside_the_folders_of_gone_instances) {
  WorkspaceFixture f({.core = false});
  // The startup task is over, and the tick's task is held so that what the
  // renewal set aside is still there to see.
  auto startup = f.next_event(orchestrator::Event::Kind::swept_cache, std::chrono::seconds(20));
  ASSERT_TRUE(startup);
  f.workspace->handle_cache_swept(startup->payload);
  std::vector<std::function<void()>> held;
  orchestrator::WorkspaceProbe(*f.workspace).cache_tasks().start_thread = [&held](std::function<void()> body) {
    held.push_back(std::move(body));
    return true;
  };
  std::string instances = folder_of(f) + "/instances";
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (auto [name, at] : {std::pair{"gone", now_ms - 120'000}, std::pair{"alive", now_ms}}) {
    std::filesystem::create_directories(instances + "/" + name);
    std::ofstream(instances + "/" + name + "/instance.json") << json{{"at", at}, {"token", name}}.dump();
  }
  orchestrator::WorkspaceProbe probe(*f.workspace);
  // The last heartbeat is set a second back, so that the renewal's shows
  // whatever the wall clock's resolution.
  json lease = read_json(folder_of(f) + "/owner.lease");
  auto const heartbeat = lease["heartbeat"].get<std::int64_t>() - 1000;
  lease["heartbeat"] = heartbeat;
  std::ofstream(folder_of(f) + "/owner.lease") << lease.dump();
  probe.cache_folder().schedule_renewal(std::chrono::steady_clock::now());
  f.workspace->handle_timers();

  EXPECT_TRUE(std::filesystem::exists(instances + "/gone.trash-" + probe.cache_folder().lease_token()));
  EXPECT_TRUE(std::filesystem::exists(instances + "/alive"));
  // The tick's task removes it.
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  auto tick = f.next_event(orchestrator::Event::Kind::swept_cache, std::chrono::seconds(5));
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->payload["origin"], "tick");
  // A folder set aside rests a minute before a sweep takes it.
  std::string const aside = instances + "/gone.trash-" + probe.cache_folder().lease_token();
  EXPECT_EQ(tick->payload["instances"], 0u);
  EXPECT_TRUE(std::filesystem::exists(aside));
  auto const rested = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
  for (auto const& entry : std::filesystem::recursive_directory_iterator(aside))
    std::filesystem::last_write_time(entry.path(), rested);
  f.workspace->handle_cache_swept(tick->payload);
  probe.start_cache_task("tick", base::file_time_now(), false);
  ASSERT_EQ(held.size(), 2u);
  held[1]();
  auto again = f.next_event(orchestrator::Event::Kind::swept_cache, std::chrono::seconds(5));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload["instances"], 1u);
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_TRUE(std::filesystem::exists(instances + "/alive"));
  EXPECT_GT(read_json(folder_of(f) + "/owner.lease")["heartbeat"].get<std::int64_t>(), heartbeat);
  ASSERT_TRUE(probe.cache_folder().lease_renew_at());
  EXPECT_GT(*probe.cache_folder().lease_renew_at(), std::chrono::steady_clock::now() + std::chrono::seconds(9));
}

TEST(WorkspaceStatus, an_owner_whose_folder_was_taken_over_leaves_the_other_ones_status_alone) {
  WorkspaceFixture f({.core = false, .manual_clock = true});
  start_and_load(f, *f.workspace);
  std::string folder = folder_of(f);
  std::ofstream(folder + "/owner.lease") << json{{"token", "0123456789abcdef"}, {"heartbeat", 1}}.dump();
  std::ofstream(folder + "/status.json") << "theirs";
  orchestrator::WorkspaceProbe probe(*f.workspace);
  probe.cache_folder().schedule_renewal(f.clock.now());
  f.workspace->handle_timers();
  probe.options().trusted = false;
  // Past the rate limit's window, so that the change goes out at once.
  f.clock.advance(orchestrator::StatusSender::WINDOW);
  probe.update_status();
  // The editor still hears of the change; the file stays the other owner's.
  EXPECT_EQ(last_status(f.sink)["issues"][0]["code"], "untrusted-workspace");
  EXPECT_EQ(os::fs::read(os::fs::from_utf8(folder + "/status.json")).value_or(""), "theirs");
}

TEST(WorkspaceStatus, a_change_within_the_window_is_sent_when_the_timers_run) {
  WorkspaceFixture f({.core = false, .manual_clock = true});
  orchestrator::WorkspaceProbe probe(*f.workspace);
  // Every status so far is sent at one instant.
  auto const start = f.clock.now();
  start_and_load(f, *f.workspace);
  std::size_t sent = statuses(f.sink).size();
  probe.options().trusted = false;
  probe.update_status();
  // Still ready, within 250 ms of the last send: held for the timers.
  EXPECT_EQ(statuses(f.sink).size(), sent);
  auto deadline = f.workspace->next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, start + orchestrator::StatusSender::WINDOW);
  f.clock.advance_to(*deadline - std::chrono::milliseconds(1));
  f.workspace->handle_timers();
  EXPECT_EQ(statuses(f.sink).size(), sent);
  f.clock.advance_to(*deadline);
  f.workspace->handle_timers();
  auto after = statuses(f.sink);
  ASSERT_EQ(after.size(), sent + 1);
  EXPECT_EQ(after.back()["issues"][0]["code"], "untrusted-workspace");
}

// The status the editor is shown once the damping of what changed has
// passed: the timers run at each deadline of the next few seconds.
json shown_once_settled(WorkspaceFixture& f) {
  auto const until = f.clock.now() + std::chrono::seconds(10);
  for (int turn = 0; turn < 20; ++turn) {
    auto deadline = f.workspace->next_deadline();
    if (!deadline || *deadline > until) break;
    f.clock.advance_to(std::max(*deadline, f.clock.now()));
    f.workspace->handle_timers();
  }
  return last_status(f.sink);
}

// What the kits change is shown: a refused install's outcome, which the
// kits tell the status of and the status gathers from them.
TEST(WorkspaceStatus, a_refused_kit_install_is_shown) {
  WorkspaceFixture f({.core = false, .manual_clock = true});
  start_and_load(f, *f.workspace);
  ASSERT_FALSE(last_status(f.sink).contains("kitInstall"));
  EXPECT_FALSE(f.workspace->install_kit("--index-url=http://elsewhere"));
  json const shown = shown_once_settled(f);
  ASSERT_TRUE(shown.contains("kitInstall")) << shown.dump();
  EXPECT_EQ(shown["kitInstall"]["outcome"], "failed");
}

// An engine's change it tells of on its own time is shown.
TEST(WorkspaceStatus, an_engines_change_it_tells_of_is_shown) {
  WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  start_and_load(f, *f.workspace);
  f.core->issues = {{"engine-crash-loop", "clangd keeps ending", "", "engine"}};
  f.core->host()->status_changed();
  json const shown = shown_once_settled(f);
  EXPECT_TRUE(std::ranges::any_of(shown["issues"], [](json const& issue) {
    return issue.value("code", "") == "engine-crash-loop";
  })) << shown.dump();
}

TEST(WorkspaceStatus, the_health_line_comes_when_due_and_only_after_new_requests) {
  WorkspaceFixture f({.core = true, .native = false});
  orchestrator::WorkspaceProbe probe(*f.workspace);
  std::vector<std::string> lines;
  base::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto say = [&] {
    lines.clear();
    probe.reporter().set_health_at(std::chrono::steady_clock::now());
    f.workspace->handle_timers();
    ASSERT_TRUE(probe.reporter().health_at());
    EXPECT_GT(*probe.reporter().health_at(), std::chrono::steady_clock::now() + std::chrono::seconds(590));
  };
  auto health = [&] {
    for (auto const& line : lines)
      if (auto at = line.find("health ("); at != std::string::npos) return line.substr(at, line.find('\n') - at);
    return std::string();
  };
  std::string const engine = " \u00b7 engine ready (0 restarts, 0 modules built)";
  std::string const core(f.core->id());

  auto const now = std::chrono::steady_clock::now();
  auto note = [&](std::string_view method, double ms, std::string_view by) {
    auto const took =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(ms));
    probe.request_records().note({.method = method, .answered_by = by, .started = now - took}, "result", now, core);
  };
  // Only other methods: no timed requests.
  for (int i = 0; i < 3; ++i) note("textDocument/references", 1, core);
  say();
  EXPECT_EQ(health(), "health (" + f.root + "): no timed requests" + engine);

  note("textDocument/completion", 40, core);
  say();
  EXPECT_EQ(health(), "health (" + f.root + "): completion 1 p50 40 ms p95 40 ms, 100% by the core engine" + engine);
  // Nothing new since: no line, though the next time still moves on.
  say();
  EXPECT_EQ(health(), "");

  for (int ms = 1; ms <= 10; ++ms) note("textDocument/hover", ms, ms <= 4 ? core : "marnel");
  say();
  EXPECT_EQ(health(), "health (" + f.root +
                          "): completion 1 p50 40 ms p95 40 ms, 100% by the core engine \u00b7 hover 10 p50 6 ms p95 "
                          "10 ms, 40% by the core engine" +
                          engine);
  base::log::set_sink(nullptr);
}

TEST(WorkspaceStatus, a_cache_directory_of_another_user_is_refused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  test::TempDir dir;
  std::string theirs = dir.path("theirs");
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  os::env::detail::ScopedVariables env{{"MARNEL_CACHE_DIR", theirs}};
  fake::RecordingSink sink;
  try {
    orchestrator::Workspace workspace(dir.path("root"), dir.path("root"), orchestrator::SessionOptions{},
                                      engine::PayloadPaths{}, false, true, "",
                                      std::make_shared<orchestrator::EventChannel>(), sink);
    FAIL() << "the workspace was made";
  } catch (std::runtime_error const& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "the cache directory " + theirs + " belongs to another user; set MARNEL_CACHE_DIR to a directory of your own");
  }
  EXPECT_FALSE(std::filesystem::exists(theirs + "/workspaces"));
}

}  // namespace

// The status alone, given a fake of what it may call: the facts of the
// model, the plan and the kits come from the peer, an engine's change waits
// for the step the peer runs after the operation, and nothing is gathered
// before the gate opens, while a plan is going out, or once the workspace goes.
namespace orchestrator {
namespace {

struct StatusSink : ClientSink {
  std::vector<json> statuses;
  void send(json const& message) override {
    if (message.value("method", "") == "cxxModules/status") statuses.push_back(message["params"]);
  }
};

struct StatusPeer final : fake::WorkspacePlace, WorkspaceStatus::Peer {
  std::string const& workspace_root() const override { return root; }
  std::string const& workspace_key() const override { return key; }
  base::Clock const& clock() const override { return time; }
  SessionOptions& session_options() override { return options; }
  std::string const& started_text() const override { return started; }
  bool closing_down() const override { return closing; }
  bool shut_down_already() const override { return shut; }
  engine::PayloadPaths const& engine_payload() const override { return payload; }
  bool payload_failed() const override { return false; }
  json cache_fragment() const override { return json::object(); }
  ClientSink& client() override { return sink; }
  json const& initialize_params() const override { return params; }
  void after_operation(std::function<void()> step) override { steps.push_back(std::move(step)); }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return engines; }
  engine::Engine* core() const override { return nullptr; }
  void project_facts(StatusFacts& facts) const override {
    ++gathered;
    facts.has_model = model.has_model;
    facts.model_loading = model.model_loading;
    facts.serving_without_model = model.serving_without_model;
    facts.stale_reason = model.stale_reason;
    facts.wanted_kit_target = model.wanted_kit_target;
  }
  std::optional<ProfileFacts> project_profile() const override { return profile; }
  bool plan_going_out() const override { return going_out; }
  json producer_record() const override { return nullptr; }
  void request_auto_bundles() override {}

  // Runs the steps queued after the operation, as the workspace does once
  // its outermost operation returns.
  void operation_returns() {
    auto due = std::exchange(steps, {});
    for (auto& step : due) step();
  }

  SessionOptions options;
  std::string started = "2026-01-01T00:00:00Z";
  bool closing = false;
  bool shut = false;
  engine::PayloadPaths payload;
  StatusSink sink;
  json params = json::object();
  std::vector<std::function<void()>> steps;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  StatusFacts model;
  mutable int gathered = 0;
  std::optional<ProfileFacts> profile;
  bool going_out = false;
};

struct StatusAlone : testing::Test {
  StatusAlone() {
    peer.model.model_loading = true;
    status.set_to_client(true);
  }
  StatusPeer peer;
  Journal journal{peer.time};
  WorkspaceStatus status{peer, peer.stores, journal};
};

TEST_F(StatusAlone, nothing_is_gathered_before_the_gate_opens_while_a_plan_goes_out_or_once_the_workspace_goes) {
  struct Case {
    std::string name;
    bool allow;
    bool going_out;
    bool closing;
    bool shut;
    bool shown;
  };
  for (Case const& c : std::vector<Case>{{"open", true, false, false, false, true},
                                         {"gate closed", false, false, false, false, false},
                                         {"a plan going out", true, true, false, false, false},
                                         {"closing", true, false, true, false, false},
                                         {"shut down", true, false, false, true, false}}) {
    StatusPeer peer;
    peer.model.model_loading = true;
    peer.closing = c.closing;
    peer.shut = c.shut;
    Journal journal{peer.time};
    WorkspaceStatus status{peer, peer.stores, journal};
    status.set_to_client(true);
    if (c.allow) EXPECT_TRUE(status.allow()) << c.name;
    peer.going_out = c.going_out;
    status.update();
    EXPECT_EQ(peer.gathered > 0, c.shown) << c.name;
    ASSERT_EQ(peer.sink.statuses.size(), c.shown ? 1u : 0u) << c.name;
    if (c.shown) EXPECT_EQ(peer.sink.statuses[0]["state"], "loading") << c.name;
  }
  EXPECT_TRUE(status.allow());
  EXPECT_FALSE(status.allow()) << "open already";
}

TEST_F(StatusAlone, an_engines_changes_wait_for_the_operation_to_return_and_come_as_one) {
  status.allow();
  status.changed();
  status.changed();
  EXPECT_EQ(peer.steps.size(), 1u) << "several changes, one step";
  EXPECT_EQ(peer.gathered, 0) << "nothing gathered inside the operation";
  peer.operation_returns();
  EXPECT_EQ(peer.gathered, 1);
  EXPECT_EQ(peer.sink.statuses.size(), 1u);
  status.changed();
  EXPECT_EQ(peer.steps.size(), 1u) << "a change after the step is a step of its own";
  peer.operation_returns();
  EXPECT_EQ(peer.gathered, 2);
}

TEST_F(StatusAlone, the_state_and_the_profile_follow_the_peers_project_facts) {
  struct Case {
    std::string name;
    bool has_model;
    bool loading;
    bool serving_without_model;
    std::string stale_reason;
    std::int32_t state;
  };
  for (Case const& c : std::vector<Case>{{"no model yet", false, false, false, "", 0},
                                         {"loading the first", false, true, false, "", 1},
                                         {"served without one", false, false, true, "", 3},
                                         {"a model", true, false, false, "", 3},
                                         {"reloading", true, true, false, "", 1},
                                         {"out of date", true, false, false, "build.zuvo changed", 4}}) {
    peer.model.has_model = c.has_model;
    peer.model.model_loading = c.loading;
    peer.model.serving_without_model = c.serving_without_model;
    peer.model.stale_reason = c.stale_reason;
    EXPECT_EQ(status.compute_state(), c.state) << c.name;
  }

  EXPECT_EQ(status.profile_json(), orchestrator::profile_json({})) << "none before a model came";
  ProfileFacts profile{ModelProfile{"compiler", "clang", "libc++", "x86_64-linux-gnu"}, "c++20", {}};
  peer.profile = profile;
  EXPECT_EQ(status.profile_json(), orchestrator::profile_json(profile));
  peer.model.has_model = false;
  EXPECT_EQ(status.facts().profile, orchestrator::profile_json({})) << "the profile is shown with a model only";
  peer.model.has_model = true;
  EXPECT_EQ(status.facts().profile, orchestrator::profile_json(profile));

  // The kit's version is the payload's, said only when a kit is missing.
  peer.payload.libcxx = "22.1";
  EXPECT_EQ(status.facts().kit_version, "");
  peer.model.wanted_kit_target = "aarch64-linux-gnu";
  EXPECT_EQ(status.facts().kit_version, "22.1");
}

}  // namespace
}  // namespace orchestrator
