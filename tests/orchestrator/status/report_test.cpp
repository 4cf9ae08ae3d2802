// What a workspace reports about itself, under a fake steady clock: the
// state and its holds, the work-done progress, the status object with its
// caps and its 250 ms rate limit, status.json, the startup records and the
// about and profile records.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/log.h"
#include "base/version.h"
#include "orchestrator/status/report.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace {

using namespace orchestrator;
using namespace std::chrono_literals;
using json = lsp::json;

// Time reaches the state, progress and reporter logic as an argument, so tests step through holds
// and rate limits as offsets from this fixed point and do not sleep. Being non-zero, it also
// differs from a default-constructed TimePoint.
TimePoint const T0 = TimePoint{} + 1000s;

// Stands in for the client and records messages in the order they are sent, so tests can check
// order and count by index as well as content.
class CapturingSink : public ClientSink {
 public:
  void send(json const& message) override { sent.push_back(message); }
  // Filters by method and returns copies. A message without a method member, such as a response,
  // compares as the empty string and is skipped rather than failing the lookup.
  std::vector<json> of(std::string_view method) const {
    std::vector<json> out;
    for (auto const& m : sent)
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  std::vector<json> sent;
};

// Derives both flags from the state text: "ready" accepts, "preparing" prepares, and any other
// state, such as "starting", leaves both false. Changing the state field on the result afterwards
// leaves the flags as they were, so build a new status instead.
engine::EngineStatus core_status(std::string state = "ready") {
  engine::EngineStatus status;
  status.engine = "clangd";
  status.version = "22.1.0";
  status.role = "core";
  status.state = state;
  status.accepting = state == "ready";
  status.preparing = state == "preparing";
  return status;
}

// The struct is filled by position and takes the command before the category, while the parameters
// here come the other way round. All are strings, so swapping the two would still compile and only
// show up as wrong issues.
engine::Issue issue(std::string code, std::string category = "engine", std::string command = "") {
  return engine::Issue{code, "message of " + code, command, category};
}

// The baseline the tests change one fact at a time. The engine list holds a copy of the core
// status, so editing engines[0] does not change core, and the reverse.
StateFacts ready_facts() {
  StateFacts facts;
  facts.core = core_status();
  facts.engines = {*facts.core};
  facts.has_model = true;
  return facts;
}

// Replaces the core status and the copy in the engine list together; setting only one would leave
// the facts contradicting each other.
void set_core(StateFacts& facts, engine::EngineStatus status) {
  facts.core = status;
  facts.engines = {status};
}

// Pins the precedence of the state rules. Several cases set two facts at once, and the expected
// state shows which one wins: loading beats a served workspace without a model, and an
// incompatible engine beats loading.
TEST(State, first_rule_that_applies_decides) {
  struct Case {
    std::string name;
    std::function<void(StateFacts&)> change;
    State expected;
  };
  // Cases that name no state-changing fact, or only ones that do not count, expect ready. Adding a
  // new rule means adding both its plain case and one where it meets a neighbouring rule.
  std::vector<Case> cases = {
      {"all well", [](StateFacts&) {}, State::ready},
      {"no model", [](StateFacts& f) { f.has_model = false; }, State::starting},
      {"no model, loading", [](StateFacts& f) { f.has_model = false, f.model_loading = true; }, State::loading},
      {"model reloading", [](StateFacts& f) { f.model_loading = true; }, State::loading},
      {"served without a model", [](StateFacts& f) { f.has_model = false, f.serving_without_model = true; },
       State::ready},
      {"served without a model, loading again",
       [](StateFacts& f) { f.has_model = false, f.serving_without_model = f.model_loading = true; }, State::loading},
      {"cannot serve while loading",
       [](StateFacts& f) {
         // An engine that is incompatible gives error even though the model is loading, because
         // waiting for the model would not make the engine able to serve.
         auto s = core_status("unavailable");
         s.incompatible = true;
         set_core(f, s);
         f.model_loading = true;
       },
       State::error},
      {"preparing", [](StateFacts& f) { set_core(f, core_status("preparing")); }, State::preparing},
      {"engine starting", [](StateFacts& f) { set_core(f, core_status("starting")); }, State::preparing},
      {"engine held from starting",
       [](StateFacts& f) {
         // A starting engine without issues reads as preparing, as in the case above. With an
         // issue that keeps it from starting the state is degraded, so the user is not shown a
         // preparation that makes no headway.
         auto s = core_status("starting");
         s.issues = {issue("engine-volume-full", "environment")};
         set_core(f, s);
       },
       State::degraded},
      {"sdk missing", [](StateFacts& f) { f.sdk_missing = true; }, State::degraded},
      {"engine issue", [](StateFacts& f) { f.engines[0].issues = {issue("engine-crash-loop")}; }, State::degraded},
      {"code issues only",
       [](StateFacts& f) {
         // Issues of category "code" concern the user's sources and leave the workspace ready,
         // whether they come from the engine or the plan. The next case has the same plan issue
         // with category "project", and that one does degrade.
         f.engines[0].issues = {issue("bad-import", "code")};
         f.plan_issues = {{"x", "m", "a.cpp", "code"}};
       },
       State::ready},
      {"plan issue", [](StateFacts& f) { f.plan_issues = {{"x", "m", "a.cpp", "project"}}; }, State::degraded},
      {"model issue", [](StateFacts& f) { f.model_issues = {{"x", "m"}}; }, State::degraded},
      {"stale", [](StateFacts& f) { f.stale_reason = "CMakeLists.txt changed"; }, State::degraded},
      {"no core engine",
       [](StateFacts& f) {
         // Both places have to be emptied, since the list has its own copy of the core status. A
         // workspace without a core engine counts as ready, not as still starting.
         f.core.reset();
         f.engines.clear();
       },
       State::ready},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh facts for each case; changes left over from an earlier row would otherwise decide
    // later ones.
    StateFacts facts = ready_facts();
    c.change(facts);
    EXPECT_EQ(compute_state(facts), c.expected);
  }
  EXPECT_EQ(state_name(State::degraded), "degraded");
  EXPECT_EQ(state_name(State::error), "error");
  // Values outside the enumeration, above and below it, must map to "error" instead of being used
  // as an index or giving an empty name.
  EXPECT_EQ(state_name(static_cast<State>(99)), "error");
  EXPECT_EQ(state_name(static_cast<State>(-1)), "error");
}

// The two per-file or restart conditions that may pass by themselves wait 30 s before degraded is
// shown; other causes wait 3 s.
TEST(State, degraded_is_held_back_longer_for_passing_engine_conditions) {
  struct Case {
    std::string name;
    std::function<void(StateFacts&)> change;
    // Time from the first decision that sees the problem until degraded may be shown.
    std::chrono::seconds hold;
  };
  std::vector<Case> cases = {
      {"quarantined file", [](StateFacts& f) { f.engines[0].issues = {issue("file-quarantined")}; }, 30s},
      {"capped restarts", [](StateFacts& f) { f.engines[0].issues = {issue("engine-restart-capped")}; }, 30s},
      {"sdk missing", [](StateFacts& f) { f.sdk_missing = true; }, 3s},
      {"quarantined file and a model issue",
       [](StateFacts& f) {
         // With both kinds of cause present the shorter hold applies: the model issue is not a
         // passing engine condition, so it must not be hidden for 30 s behind one.
         f.engines[0].issues = {issue("file-quarantined")};
         f.model_issues = {{"x", "m"}};
       },
       3s},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StateFacts facts = ready_facts();
    StateHold hold;
    std::optional<TimePoint> deadline;
    // The first decision establishes ready at T0. Without it the problem below would not be a
    // change from a shown state.
    ASSERT_EQ(hold.decide(facts, T0, deadline), State::ready);
    c.change(facts);
    // An empty result means that there is no new state to show yet; the deadline tells the caller
    // when to ask again.
    EXPECT_EQ(hold.decide(facts, T0 + 1s, deadline), std::nullopt);
    // The hold runs from the decision that first saw the problem, not from T0. For the 30 s cases
    // that is T0 + 31 s.
    EXPECT_EQ(deadline, T0 + 1s + c.hold);
    // The boundary is inclusive: one millisecond before the deadline nothing is shown, and exactly
    // at the deadline degraded is.
    EXPECT_EQ(hold.decide(facts, T0 + 1s + c.hold - 1ms, deadline), std::nullopt);
    EXPECT_EQ(hold.decide(facts, T0 + 1s + c.hold, deadline), State::degraded);
    // Once shown, another cause keeps degraded without a new hold.
    facts.engines[0].issues = {issue("engine-crash-loop")};
    EXPECT_EQ(hold.decide(facts, T0 + 1s + c.hold + 1ms, deadline), State::degraded);
  }
}

// Two short problems must not add up to one long one. The first lasts from 1 s to 2 s, the second
// begins at 4 s, so its 3 s hold ends at 7 s.
TEST(State, a_problem_gone_within_its_hold_is_never_shown_and_its_hold_starts_afresh) {
  StateFacts facts = ready_facts();
  StateHold hold;
  std::optional<TimePoint> deadline;
  hold.decide(facts, T0, deadline);
  facts.sdk_missing = true;
  EXPECT_EQ(hold.decide(facts, T0 + 1s, deadline), std::nullopt);
  facts.sdk_missing = false;
  // Deciding ready while the problem is gone is what drops the running hold.
  EXPECT_EQ(hold.decide(facts, T0 + 2s, deadline), State::ready);
  facts.sdk_missing = true;
  EXPECT_EQ(hold.decide(facts, T0 + 4s, deadline), std::nullopt);
  // Five seconds after the first problem but only two after the second. A hold still counted from
  // T0 + 1 s would have ended at T0 + 4 s and shown degraded here.
  EXPECT_EQ(hold.decide(facts, T0 + 6s, deadline), std::nullopt);
  EXPECT_EQ(hold.decide(facts, T0 + 7s, deadline), State::degraded);
}

// Hides short returns to preparation once the workspace has been usable. Before the first ready
// there is nothing to protect, so preparing is shown without delay.
TEST(State, a_return_to_preparing_after_ready_is_held_30_seconds) {
  StateFacts facts = ready_facts();
  StateHold hold;
  std::optional<TimePoint> deadline;
  set_core(facts, core_status("preparing"));
  // Never ready: preparing shows at once.
  EXPECT_EQ(hold.decide(facts, T0, deadline), State::preparing);
  // A state shown at once must not leave a wake-up armed.
  EXPECT_FALSE(deadline);
  set_core(facts, core_status("ready"));
  EXPECT_EQ(hold.decide(facts, T0 + 1s, deadline), State::ready);
  EXPECT_TRUE(hold.was_ready());

  set_core(facts, core_status("preparing"));
  // Unlike the hold on degraded, which gives an empty result, this one goes on answering ready.
  // The deadline is 2 s + 30 s = 32 s after T0.
  EXPECT_EQ(hold.decide(facts, T0 + 2s, deadline), State::ready);
  EXPECT_EQ(deadline, T0 + 32s);
  EXPECT_EQ(hold.decide(facts, T0 + 31s, deadline), State::ready);
  EXPECT_EQ(hold.decide(facts, T0 + 32s, deadline), State::preparing);
}

// The shown state alone does not count as having been ready: the core engine must also accept
// work. This matters because was_ready tells a first preparation from a later return to it.
TEST(State, was_ready_needs_the_core_engine_ready_or_no_core_engine) {
  StateFacts facts = ready_facts();
  // Only the flag is cleared; the state text stays "ready", so the decision is still ready while
  // was_ready stays false.
  facts.core->accepting = false;
  StateHold hold;
  std::optional<TimePoint> deadline;
  EXPECT_EQ(hold.decide(facts, T0, deadline), State::ready);
  EXPECT_FALSE(hold.was_ready());
  // With no core engine there is nothing left to wait for, so the same ready decision now counts.
  facts.core.reset();
  EXPECT_EQ(hold.decide(facts, T0 + 1s, deadline), State::ready);
  EXPECT_TRUE(hold.was_ready());
}

// Several timers share one deadline, so arming must keep the minimum: 5 s is taken when empty, 9 s
// is ignored, and 1 s replaces 5 s. Keeping the latest instead would make the earlier timer fire
// late.
TEST(Arm, keeps_the_earlier_time) {
  std::optional<TimePoint> deadline;
  arm(deadline, T0 + 5s);
  arm(deadline, T0 + 9s);
  EXPECT_EQ(deadline, T0 + 5s);
  arm(deadline, T0 + 1s);
  EXPECT_EQ(deadline, T0 + 1s);
}

// Takes any JSON value, not a bool, so that tests can offer a capability of the wrong type.
json with_progress(json support) { return {{"capabilities", {{"window", {{"workDoneProgress", support}}}}}}; }

// Five updates give four messages: create, begin, one report and end. Starting and loading
// together account for only the first two, and the repeated preparing update sends nothing because
// its text has not changed.
TEST(Progress, opens_reports_and_ends_with_the_shown_state) {
  CapturingSink sink;
  Progress progress;
  json params = with_progress(true);
  auto preparing = core_status("preparing");
  preparing.prepared = 3;
  preparing.to_prepare = 8;
  progress.update(State::starting, std::nullopt, false, params, "k", sink);
  progress.update(State::loading, std::nullopt, false, params, "k", sink);
  progress.update(State::preparing, preparing, false, params, "k", sink);
  progress.update(State::preparing, preparing, false, params, "k", sink);
  progress.update(State::ready, core_status(), false, params, "k", sink);

  ASSERT_EQ(sink.sent.size(), 4u);
  EXPECT_EQ(sink.sent[0]["method"], "window/workDoneProgress/create");
  // Both the request id and the token are built from the workspace key "k", which keeps the
  // progress of different workspaces apart.
  EXPECT_EQ(sink.sent[0]["id"], "w:k:p");
  EXPECT_EQ(sink.sent[0]["params"], (json{{"token", "marnel/k"}}));
  EXPECT_EQ(
      sink.sent[1]["params"],
      (json{{"token", "marnel/k"},
            {"value",
             {{"kind", "begin"}, {"title", "marnel"}, {"message", "reading the project"}, {"cancellable", false}}}}));
  // The percentage is cut, not rounded: 3 of 8 is 37.5 and is sent as 37.
  EXPECT_EQ(sink.sent[2]["params"]["value"],
            (json{{"kind", "report"}, {"message", "preparing modules 3/8"}, {"percentage", 37}}));
  EXPECT_EQ(sink.sent[3]["params"], (json{{"token", "marnel/k"}, {"value", {{"kind", "end"}}}}));
  // An empty token means that no progress is open, which is how callers can tell after the end
  // message.
  EXPECT_EQ(progress.token(), "");

  // A later return to preparing opens a new progress under the same token.
  progress.update(State::preparing, core_status("preparing"), false, params, "k", sink);
  // Two more messages, a new create and a new begin, since the ended progress cannot be continued.
  // The status given here has no module counts, so the text carries none and the percentage is
  // left out.
  ASSERT_EQ(sink.sent.size(), 6u);
  EXPECT_EQ(sink.sent[5]["params"]["value"]["message"], "preparing modules");
  EXPECT_FALSE(sink.sent[5]["params"]["value"].contains("percentage"));
}

TEST(Progress, a_known_build_tool_is_asked_about) {
  CapturingSink sink;
  Progress progress;
  // The third argument says that a build tool is known, and only the text of the begin message
  // depends on it. Index 0 is the create request, so the begin message is at 1.
  progress.update(State::loading, std::nullopt, true, with_progress(true), "k", sink);
  EXPECT_EQ(sink.sent.at(1)["params"]["value"]["message"], "asking the build tool about the project");
}

// The protocol lets a server create progress only for a client that announced support, and only
// the JSON value true counts as that.
TEST(Progress, nothing_without_the_boolean_capability_or_an_open_progress) {
  // In turn a string, false, a number, capabilities without a window member, and null parameters.
  // None may throw or be taken as true.
  for (json params :
       {with_progress("true"), with_progress(false), with_progress(1), json{{"capabilities", {}}}, json(nullptr)}) {
    SCOPED_TRACE(params.dump());
    CapturingSink sink;
    Progress progress;
    progress.update(State::loading, std::nullopt, false, params, "k", sink);
    progress.update(State::ready, std::nullopt, false, params, "k", sink);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(progress.token(), "");
  }
  CapturingSink sink;
  Progress progress;
  // Here the client supports progress but none was opened, so reaching ready must not send an end
  // for a token the client has not seen.
  progress.update(State::ready, std::nullopt, false, with_progress(true), "k", sink);
  EXPECT_TRUE(sink.sent.empty());
}

StatusFacts status_facts() {
  StatusFacts facts;
  // Assigns only the base part of the object, so the members that StatusFacts adds keep their
  // defaults until they are set below.
  static_cast<StateFacts&>(facts) = ready_facts();
  facts.allowed = true;
  facts.to_client = true;
  facts.key = "k";
  facts.root_path = "/src/project";
  facts.root_uri = "file:///src/project";
  facts.source_kind = "cmake";
  facts.profile = {{"kind", "compiler"}};
  facts.about = {{"server", "0.25.0"}};
  return facts;
}

// The list is capped at 20, and the workspace's own issues have their places reserved before the
// engines' issues are cut. With 25 engine issues and two own ones, e0 to e17 remain and the own
// issues take places 18 and 19.
TEST(Status, twenty_issues_keep_room_for_the_workspaces_own) {
  StatusFacts facts = status_facts();
  for (int i = 0; i < 25; ++i) facts.engines[0].issues.push_back(issue(std::format("e{}", i)));
  facts.trusted = false;
  // This target is what raises the kit issue. The other kit facts only fill in its members, as the
  // second half of the test shows by clearing the target alone.
  facts.wanted_kit_target = "x86_64-linux-gnu";
  facts.model_uses_kit = true;
  facts.kit_missing_message = "the kit is missing";
  facts.kit_version = "1.2";
  facts.kit_install_command = "marnel kit install";
  facts.kit_installing = true;
  json issues = status_json(facts, State::degraded)["issues"];
  ASSERT_EQ(issues.size(), 20u);
  EXPECT_EQ(issues[17]["code"], "e17");
  EXPECT_EQ(issues[18], (json{{"code", "untrusted-workspace"},
                              {"message", "the workspace is not trusted: build tools and compilers are not run"},
                              {"category", "environment"}}));
  EXPECT_EQ(issues[19]["code"], "kit-missing");
  EXPECT_EQ(issues[19]["command"], (json{{"title", "Install Kit"}, {"command", "marnel.installKit"}}));
  EXPECT_EQ(issues[19]["kit"], (json{{"target", "x86_64-linux-gnu"},
                                     {"package", "marnel-kit-x86_64-linux-gnu"},
                                     {"version", "1.2"},
                                     {"command", "marnel kit install"}}));
  // The workspace is untrusted and an installation is already running, so the entry reports the
  // installation and does not prompt for another one.
  EXPECT_EQ(issues[19]["askInstall"], false);
  EXPECT_EQ(issues[19]["installing"], true);

  // Without the workspace's own issues the engines fill all 20.
  facts.trusted = true;
  // The remaining kit facts stay set, yet the issue disappears. No place is reserved any more, so
  // the engines fill up to e19.
  facts.wanted_kit_target.clear();
  issues = status_json(facts, State::degraded)["issues"];
  ASSERT_EQ(issues.size(), 20u);
  EXPECT_EQ(issues[19]["code"], "e19");
}

// Pins the order of the sources: engine issues, stale model, download, slow producer, model
// issues, plan issues. Clients see this order, so a new source needs a deliberate place in it.
TEST(Status, issue_entries_from_every_table) {
  StatusFacts facts = status_facts();
  facts.engines[0].issues = {issue("engine-crash-loop", "engine", "marnel.exportDiagnosticBundle"),
                             issue("x", "engine", "marnel.somethingElse")};
  facts.stale_reason = "CMakeLists.txt changed";
  facts.needs_download = "fmt 10";
  facts.needs_download_offline = true;
  // The duration is in milliseconds and is shown in whole seconds, cut and not rounded: 12'345
  // becomes "12 s".
  facts.slow_producer = SlowProducer{"cmake", 12'345};
  facts.model_issues = {
      {"generated-files-missing", "gen missing"}, {"producer-install-failed", "left out"}, {"other", "other message"}};
  facts.plan_issues = {{"p", "plan message", "", "project"},
                       {"sdk-missing", "left out", "", "environment"},
                       {"q", "q message", "/src/a/b.cppm", "code"}};
  json issues = status_json(facts, State::degraded)["issues"];
  // Comparing the whole list of codes also proves that the two entries marked "left out" are
  // dropped, one from the model and one from the plan.
  std::vector<std::string> codes;
  for (auto const& i : issues) codes.push_back(i["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"engine-crash-loop", "x", "model-stale", "producer-needs-download",
                                             "producer-slow", "generated-files-missing", "other", "p", "q"}));
  EXPECT_EQ(issues[0]["command"]["title"], "Export Diagnostic Bundle");
  // A command without a title of its own is still offered, under the general title "Fix".
  EXPECT_EQ(issues[1]["command"]["title"], "Fix");
  EXPECT_EQ(issues[2]["message"],
            "CMakeLists.txt changed. It may also be an older build tool: updating it is worth trying");
  // The missing download was met in an offline run, so the client is told to ask whether to go
  // online.
  EXPECT_EQ(issues[3]["askOnline"], true);
  EXPECT_EQ(issues[4]["message"], "reading the build description (cmake, 12 s)");
  EXPECT_EQ(issues[5]["command"], (json{{"title", "Build in Terminal"}, {"command", "marnel.runBuildToolInTerminal"}}));
  EXPECT_EQ(issues[5]["category"], "environment");
  // A model issue without a specific remedy leads to the logs. Its title is "Fix" here, although
  // command_title gives "Show Logs" for the same command.
  EXPECT_EQ(issues[6]["command"], (json{{"title", "Fix"}, {"command", "marnel.showLogs"}}));
  EXPECT_EQ(issues[7]["message"], "plan message ()");
  EXPECT_FALSE(issues[7].contains("command"));
  // Only the file name is put into the message, not the directory: "/src/a/b.cppm" is shown as
  // "b.cppm".
  EXPECT_EQ(issues[8]["message"], "q message (b.cppm)");
  EXPECT_EQ(issues[8]["category"], "code");

  // Only the first entry spells out std::pair; the list's element type is deduced from it and the
  // others convert to that type, so it has to keep its explicit form.
  for (auto [command, title] : {std::pair{"marnel.restartServer", "Restart Server"},
                                {"marnel.restartClangd", "Restart clangd"},
                                {"marnel.showLogs", "Show Logs"}})
    EXPECT_EQ(command_title(command), title);
}

// Covers the order of the notices, which puts the workspace's own before those of the engines, and
// the cap of 50 with one closing entry that counts the rest.
TEST(Status, notices_in_order_and_capped) {
  StatusFacts facts = status_facts();
  json params = {{"initializationOptions", {{"extensionVersion", "0.24.1"}}}};
  // The facts hold only a pointer to the parameters, so these must outlive every use of the facts.
  facts.initialize_params = &params;
  // A note without a file name yields no notice, which is why four notices and not five are
  // expected.
  facts.formatting_notes = {{"", "ignored"}, {"/src/project/a.cpp", "clang-format failed"}};
  facts.shared_lease = true;
  facts.engines[0].notices = {issue("n0")};
  json notices = status_json(facts, State::ready)["notices"];
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0]["code"], "version-mismatch");
  EXPECT_EQ(notices[1], (json{{"code", "not-formatted"},
                              {"file", "/src/project/a.cpp"},
                              {"message", "a.cpp is not formatted: clang-format failed"}}));
  EXPECT_EQ(notices[2], (json{{"code", "shared-workspace"},
                              {"message",
                               "another marnel instance serves this workspace; this one keeps a private "
                               "cache and starts cold"}}));
  EXPECT_EQ(notices[3]["code"], "n0");

  for (int i = 1; i < 60; ++i) facts.engines[0].notices.push_back(issue(std::format("n{}", i)));
  notices = status_json(facts, State::ready)["notices"];
  // 3 own notices and 60 from the engine make 63. The first 50 are kept, so the last one, at index
  // 49, is n46, and the 51st entry stands for the remaining 13.
  ASSERT_EQ(notices.size(), 51u);
  EXPECT_EQ(notices[49]["code"], "n46");
  EXPECT_EQ(notices[50], (json{{"code", "more-notices"}, {"message", "13 more notices are not shown"}}));

  facts = status_facts();
  // With nothing to tell, the member is absent rather than an empty array, so readers must not
  // rely on it being there.
  EXPECT_FALSE(status_json(facts, State::ready).contains("notices"));
}

TEST(Status, object_members_follow_the_facts) {
  StatusFacts facts = status_facts();
  facts.engines[0].to_prepare = 8;
  facts.engines[0].prepared = 3;
  // Copied again after the counts were set, because core was filled from the earlier status and
  // progress would otherwise see no modules.
  facts.core = facts.engines[0];
  facts.level = 2;
  facts.tier = -1;
  // An empty selection is treated like none: the member is left out of the object, as checked
  // below.
  facts.target_selection = json::array();
  facts.cache = {{"bytes", 1}};
  json status = status_json(facts, State::preparing);
  EXPECT_EQ(status["state"], "preparing");
  EXPECT_EQ(status["project"],
            (json{{"root", "file:///src/project"}, {"source", "cmake"}, {"level", 2}, {"tier", -1}}));
  EXPECT_EQ(status["engine"], (json{{"name", "clangd"}, {"version", "22.1.0"}}));
  EXPECT_EQ(status["engines"],
            (json::array({{{"name", "clangd"}, {"version", "22.1.0"}, {"role", "core"}, {"state", "ready"}}})));
  EXPECT_EQ(status["progress"], (json{{"done", 3}, {"total", 8}}));
  EXPECT_EQ(status["cache"], (json{{"bytes", 1}}));
  EXPECT_FALSE(status.contains("targetSelection"));
  EXPECT_FALSE(status.contains("onlineRun"));

  facts.core.reset();
  facts.engines.clear();
  // Source, level and tier describe a model. Without one they must not leak through although the
  // facts still hold them: the source becomes "inferred" and the other two vanish.
  facts.has_model = false;
  status = status_json(facts, State::starting);
  // The engine member stays present even without an engine, so a client can read its name without
  // checking first.
  EXPECT_EQ(status["engine"], (json{{"name", "none"}, {"version", ""}}));
  EXPECT_EQ(status["project"], (json{{"root", "file:///src/project"}, {"source", "inferred"}}));
  EXPECT_FALSE(status.contains("progress"));
}

// The advice consists of a common part and an ending chosen by the client's name, and is dropped
// when the client announces that it settles the conflict itself.
TEST(Status, advice_about_a_second_language_server) {
  std::string common =
      "marnel runs clangd itself with the module database it built, so another C or C++ language server over the "
      "same files means two engines answering.";
  std::string zed =
      " In Zed's settings.json: \"languages\": {\"C++\": {\"language_servers\": [\"marnel\", \"!clangd\"]}, \"C\": "
      "{\"language_servers\": [\"marnel\", \"!clangd\"]}}";
  EXPECT_EQ(zed.size(), 140u);
  std::string usual = " Put marnel first and disable the editor's own clangd for C and C++.";
  EXPECT_EQ(one_engine_per_file_advice({{"clientInfo", {{"name", "Zed"}}}}), common + zed);
  EXPECT_EQ(one_engine_per_file_advice(nullptr), common + usual);
  EXPECT_EQ(one_engine_per_file_advice({{"initializationOptions", {{"conflictArbitration", "client"}}}}), std::nullopt);
  // Values of the wrong type count as absent.
  EXPECT_EQ(one_engine_per_file_advice(
                {{"initializationOptions", {{"conflictArbitration", 1}}}, {"clientInfo", {{"name", 7}}}}),
            common + usual);
  // Here the containers themselves have the wrong type, not just the values inside them. Reading a
  // member of a string would throw if the types were not checked on the way down.
  EXPECT_EQ(one_engine_per_file_advice({{"initializationOptions", "client"}, {"clientInfo", "Zed"}}), common + usual);

  using Names = std::vector<std::string>;
  // The first match in the list wins, and a version suffix after the known name is accepted, so
  // "clangd-22" is returned in full and "ccls" behind it is not considered.
  EXPECT_EQ(cpp_language_server_among(Names{"bash", "clangd-22", "ccls"}), "clangd-22");
  EXPECT_EQ(cpp_language_server_among(Names{"node", "ccls"}), "ccls");
  EXPECT_EQ(cpp_language_server_among(Names{"cpptools-srv"}), "cpptools-srv");
  // The server's own name is no match; otherwise it would warn about itself.
  EXPECT_EQ(cpp_language_server_among(Names{"node", "rust-analyzer", "marnel"}), std::nullopt);
  EXPECT_EQ(cpp_language_server_among(Names{}), std::nullopt);
}

// Runs a StatusReporter against real files in a temporary directory, a capturing client and a
// journal. Time is passed to each update, so a test plays the part of the timers.
class Reporter : public ::testing::Test {
 protected:
  // Must stay declared before status_path, whose initializer uses it; members are initialized in
  // the order of their declaration.
  test::TempDir temp;
  CapturingSink sink;
  Journal journal;
  StatusReporter reporter;
  std::string status_path = temp.path("status.json");
  // What the hook reports as another running language server. The default lets the advice go out;
  // a test resets it to silence the advice.
  std::optional<std::string> other_server = "clangd";

  void update(StatusFacts const& facts, TimePoint now) {
    StatusReporter::Hooks hooks;
    // ASSERT_TRUE returns from the enclosing function, which therefore must return void. A failure
    // leaves only this lambda, and the update and the test carry on.
    hooks.status_file = [this](json const& status) {
      ASSERT_TRUE(os::fs::write_atomic_private(os::fs::from_utf8(status_path), lsp::dump(status)));
    };
    hooks.other_language_server = [this] { return other_server; };
    reporter.update(facts, now, temp.path(), journal, sink, hooks);
  }
  // Returns a new copy on each call, so an expression such as statuses()[0] must not be kept by
  // reference beyond its statement.
  std::vector<json> statuses() const { return sink.of("cxxModules/status"); }
};

// Follows one reporter along a single timeline, so the steps depend on each other: first the delay
// for changes within one state, then a change that is undone, then changes of state.
TEST_F(Reporter, same_state_is_rate_limited_and_unchanged_content_is_not_resent) {
  StatusFacts facts = status_facts();
  update(facts, T0);
  ASSERT_EQ(statuses().size(), 1u);

  facts.about = {{"server", "changed"}};
  // The content changed only 100 ms after the last message, so it is kept back and the deadline is
  // set to that message's time plus 250 ms.
  update(facts, T0 + 100ms);
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_EQ(reporter.deadline(), T0 + 250ms);
  // The timers run update again at the deadline.
  reporter.clear_deadline();
  update(facts, T0 + 250ms);
  ASSERT_EQ(statuses().size(), 2u);
  EXPECT_EQ(statuses()[1]["params"]["about"]["server"], "changed");
  EXPECT_FALSE(reporter.deadline());

  // Identical content sends nothing and clears a pending wake-up.
  facts.about = {{"server", "again"}};
  // The last message went out at 250 ms, so this change has to wait until 500 ms. It is undone at
  // 310 ms, when the content again equals what the client has, and the wake-up is no longer
  // needed.
  update(facts, T0 + 300ms);
  EXPECT_TRUE(reporter.deadline());
  facts.about = {{"server", "changed"}};
  update(facts, T0 + 310ms);
  EXPECT_FALSE(reporter.deadline());
  EXPECT_EQ(statuses().size(), 2u);

  // A change of state goes out at once.
  facts.stale_reason = "stale";
  facts.engines[0].issues = {};
  update(facts, T0 + 320ms);
  EXPECT_EQ(statuses().size(), 2u);  // degraded is held 3 s first
  // The problem was first seen at 320 ms, so its 3 s hold ends exactly here.
  update(facts, T0 + 3320ms);
  ASSERT_EQ(statuses().size(), 3u);
  facts.stale_reason.clear();
  // Only 10 ms after the previous message, far inside the 250 ms limit, yet sent: the limit
  // applies to updates that keep the same state.
  update(facts, T0 + 3330ms);
  ASSERT_EQ(statuses().size(), 4u);
  EXPECT_EQ(statuses()[3]["params"]["state"], "ready");
}

// The file and the notification must carry the same text even when paths and messages are not
// valid UTF-8, since JSON text cannot hold such bytes.
TEST_F(Reporter, status_file_equals_the_last_notification) {
  StatusFacts facts = status_facts();
  facts.root_path =
      "/src/\xff"
      "project";
  // Two kinds of damage: a byte that cannot occur in UTF-8 at all, and a lead byte whose
  // continuation is cut off by the end of the string.
  facts.formatting_notes = {{"/src/\xfe.cpp", "bad \xc3"}};
  update(facts, T0);
  auto text = os::fs::read(os::fs::from_utf8(status_path));
  ASSERT_TRUE(text);
  auto written = lsp::parse(*text);
  ASSERT_TRUE(written);
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(lsp::dump(*written), lsp::dump(statuses()[0]["params"]));
  EXPECT_EQ(lsp::dump(*written), lsp::dump(reporter.last_status()));
  // Each bad byte was replaced by U+FFFD, written here as its three UTF-8 bytes, and the text
  // around it is kept.
  EXPECT_NE(text->find("\xEF\xBF\xBD.cpp is not formatted: bad \xEF\xBF\xBD"), std::string::npos);
}

// The first two updates must leave no trace, neither a message nor a file. For a client that does
// not take the notification, the file is still written, so the two outputs are independent of each
// other.
TEST_F(Reporter, nothing_before_status_is_allowed_or_while_held_and_no_notification_for_a_client_without) {
  StatusFacts facts = status_facts();
  facts.allowed = false;
  update(facts, T0);
  facts.allowed = true;
  facts.held = true;
  // All three updates use the same time. The suppressed ones must not count for the rate limit, or
  // the one that is finally let through would be delayed.
  update(facts, T0);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_FALSE(std::filesystem::exists(status_path));

  facts.held = false;
  facts.to_client = false;
  update(facts, T0);
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(std::filesystem::exists(status_path));
  // The advice goes out once, with the first ready state.
  EXPECT_EQ(sink.of("window/showMessage").size(), 1u);
  facts.about = {{"x", 1}};
  // The content has changed and the rate limit has passed, so this is a full update in the ready
  // state and not one skipped as identical; still the advice is not repeated.
  update(facts, T0 + 1s);
  EXPECT_EQ(sink.of("window/showMessage").size(), 1u);
}

TEST_F(Reporter, no_advice_about_two_engines_without_another_server) {
  other_server.reset();
  StatusFacts facts = status_facts();
  update(facts, T0);
  ASSERT_EQ(statuses().size(), 1u);  // shown ready: the advice would have gone with it
  update(facts, T0 + 1s);
  EXPECT_TRUE(sink.of("window/showMessage").empty());
}

// The record stays open while the engine prepares, is closed by the first ready state, and a later
// ready update must not write it again.
TEST_F(Reporter, first_ready_closes_the_startup_record_once) {
  // Takes both clocks: durations are measured from the steady time T0, while the wall-clock time
  // is only printed as the "began" text.
  reporter.startup() = Startup::begin(T0, std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 30min);
  reporter.startup().origin = "cmake";
  reporter.startup().model_seconds = 1.234;
  StatusFacts facts = status_facts();
  set_core(facts, core_status("preparing"));
  update(facts, T0 + 1s);
  EXPECT_FALSE(reporter.startup().said);
  set_core(facts, core_status());
  // 2.5 s after the start, which becomes readySeconds. Ready after preparing is not held, so the
  // record closes in this very update.
  update(facts, T0 + 2500ms);
  EXPECT_TRUE(reporter.startup().said);
  // The health check is due 600 s after the workspace became ready, not after it started.
  EXPECT_EQ(reporter.health_at(), T0 + 2500ms + 600s);
  // Without the mark set at the first closing, this update would add a second record and a second
  // journal entry; the checks below expect one of each.
  update(facts, T0 + 5s);

  auto records = lsp::parse(*os::fs::read(os::fs::from_utf8(temp.path("startups.json"))));
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, json::array({{{"began", "2026-03-01T09:30:00Z"},
                                    {"origin", "cmake"},
                                    {"state", "ready"},
                                    {"modelSeconds", 1.23},
                                    {"readySeconds", 2.5},
                                    {"modulesBuilt", 0},
                                    {"builtByModule", json::object()},
                                    {"rebuilds", json::object()},
                                    {"restarts", 0}}}));
  auto journaled = journal.recent(10);
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0]["kind"], "startup");
  EXPECT_EQ(journaled[0]["detail"], (*records)[0]);
}

// Tests say_startup directly, without a reporter, and captures both the records file and the lines
// that go to the log.
class Startups : public ::testing::Test {
 protected:
  test::TempDir temp;
  Journal journal;
  std::string file = temp.path("startups.json");
  std::vector<std::string> lines;
  std::mutex lock;

  // Closes the startup 1250 ms after it began and returns the records file as parsed afterwards,
  // or null if there is none. Lines gather over several calls until a test clears them.
  json close(Startup startup, State state, std::optional<engine::EngineStatus> core = std::nullopt) {
    base::log::set_sink([&](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    });
    say_startup(startup, state, startup.began + 1250ms, core, "/src/project", temp.path(), journal);
    // The sink captures this fixture, so it is removed before returning; a line logged after the
    // fixture is gone would otherwise write to dead members.
    base::log::set_sink({});
    auto text = os::fs::read(os::fs::from_utf8(file));
    return text ? *lsp::parse(*text) : json();
  }
};

TEST_F(Startups, the_sixth_start_keeps_the_five_newest) {
  // Six records are written one after the other, and the file keeps five with the oldest first:
  // "start 0" is dropped, so index 0 holds "start 1".
  for (int i = 0; i < 6; ++i) {
    Startup startup = Startup::begin(T0, std::chrono::system_clock::now());
    startup.origin = std::format("start {}", i);
    close(startup, State::ready);
  }
  json records = *lsp::parse(*os::fs::read(os::fs::from_utf8(file)));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["origin"], "start 1");
  EXPECT_EQ(records[4]["origin"], "start 5");
}

TEST_F(Startups, a_file_that_is_no_array_is_replaced) {
  // Valid JSON of the wrong type, text that is no JSON, and an array cut off in the middle. In all
  // three cases the old content is dropped and the new record is still written.
  for (std::string old : {R"({"began":"x"})", "not json", "[1,"}) {
    SCOPED_TRACE(old);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read below.
    std::ofstream(file) << old;
    json records = close(Startup::begin(T0, std::chrono::system_clock::now()), State::degraded);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["state"], "degraded");
  }
}

TEST_F(Startups, the_log_line_summarises_builds_and_times) {
  auto core = core_status();
  // Builds by module; rebuild reasons are another count.
  core.module_builds = {{"a", 2}, {"b", 1}};
  core.rebuilds = {{"fresh", 5}};
  core.restarts = 4;
  Startup startup = Startup::begin(T0, std::chrono::system_clock::now());
  // Stored with two decimals but logged with one: 0.456 becomes 0.46 in the record and 0.5 in the
  // line.
  startup.engine_seconds = 0.456;
  json records = close(startup, State::ready, core);
  // The sum of the builds by module, 2 + 1. The five rebuilds are counted by reason and must not
  // be added.
  EXPECT_EQ(records[0]["modulesBuilt"], 3);
  EXPECT_EQ(records[0]["builtByModule"], (json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(records[0]["rebuilds"], (json{{"fresh", 5}}));
  EXPECT_EQ(records[0]["engineSeconds"], 0.46);
  // Times that were not measured appear as a dash instead of zero. The final 1.2 s is the 1250 ms
  // used by close, printed with one decimal.
  std::string expected =
      "startup (/src/project): model none - \u00b7 engine 0.5 s \u00b7 first diagnostics - \u00b7 first completion "
      "- \u00b7 modules built 3 (2 a, 1 b) \u00b7 restarts 4 \u00b7 ready 1.2 s";
  EXPECT_TRUE(std::ranges::any_of(lines, [&](auto const& l) { return l.find(expected) != std::string::npos; }))
      << (lines.empty() ? "" : lines.back());

  // Removes the line of the first startup, so the search below can only match the second one.
  lines.clear();
  close(Startup::begin(T0, std::chrono::system_clock::now()), State::ready);
  // Without a core status the number of built modules is unknown and shown as a question mark, not
  // as 0, whereas the restarts fall back to 0.
  EXPECT_TRUE(std::ranges::any_of(lines, [](auto const& l) {
    return l.find("modules built ? \u00b7 restarts 0 \u00b7 ready") != std::string::npos;
  }));
}

TEST(About, record_follows_the_client_engine_and_kit) {
  // The editor's version is a number here, not a string, so it counts as absent and is reported as
  // empty while the name is kept.
  json params = {{"initializationOptions", {{"extensionVersion", "0.24.1"}}},
                 {"clientInfo", {{"name", "Code"}, {"version", 3}}}};
  AboutFacts facts;
  facts.started_at = "2025-03-04T05:06:07Z";
  facts.initialize_params = &params;
  facts.has_core = true;
  facts.core = core_status();
  facts.core.restarts = 2;
  facts.identity = base::EngineIdentity{};
  facts.identity->engine_version = "23.1.0-marnel.13";
  // Only the number of features is reported, 2 here, not their names.
  facts.identity->features = {"a", "b"};
  facts.kit = "kit-1";
  facts.zuvo_source = true;
  facts.zuvo_version = "2026.9.15.1";
  // Set to false, which differs from not being set: the record carries the member here, but the
  // bare record below has none.
  facts.cache_dev_drive = false;
  json about = about_json(facts);
  EXPECT_EQ(about, (json{{"server", "0.25.0"},
                         {"platform", "linux-x64"},
                         {"startedAt", "2025-03-04T05:06:07Z"},
                         {"extension", "0.24.1"},
                         {"editor", {{"name", "Code"}, {"version", ""}}},
                         {"engine",
                          {{"name", "clangd"},
                           {"version", "22.1.0"},
                           {"restarts", 2},
                           {"build", "23.1.0-marnel.13"},
                           {"features", 2}}},
                         {"kit", "kit-1"},
                         {"zuvo", "2026.9.15.1"},
                         {"mismatch",
                          "the editor extension is 0.24.1 but the server it started is marnel 0.25.0; reinstall the "
                          "extension or remove the other server"},
                         {"cacheDevDrive", false}}));

  // An engine that can build in workers says which of its module builds
  // run there and share the owned cache.
  facts.core.module_workers = true;
  facts.core.owned_module_cache = false;
  EXPECT_EQ(about_json(facts)["engine"]["moduleBuilds"], (json{{"workers", true}, {"ownedCache", false}}));

  // Both values have the wrong type. They are ignored, so the record has no extension, no editor
  // and no mismatch instead of a false warning.
  params = {{"initializationOptions", {{"extensionVersion", 25}}}, {"clientInfo", "Code"}};
  AboutFacts bare;
  bare.initialize_params = &params;
  EXPECT_EQ(about_json(bare),
            (json{{"server", "0.25.0"}, {"platform", "linux-x64"}, {"startedAt", ""}, {"engine", {{"name", "none"}}}}));
  // Equal versions and missing parameters both give the empty string, which stands for "no
  // mismatch".
  EXPECT_EQ(version_mismatch({{"initializationOptions", {{"extensionVersion", "0.25.0"}}}}), "");
  EXPECT_EQ(version_mismatch(nullptr), "");

  // Makes the process appear to run on Windows while the object lives. It comes last because the
  // expectations above depend on linux-x64.
  os::detail::HostOverride windows(os::platform::windows);
  EXPECT_EQ(base::platform_name(), "win32-x64");
}

// Each step adds a stronger source on top of the earlier ones, so the test shows that it wins
// while the weaker one is still present.
TEST(Profile, model_wins_over_kit_which_wins_over_nothing) {
  ProfileFacts facts;
  // With neither model nor kit the library is "unknown" and the target falls back to the name of
  // the host platform.
  EXPECT_EQ(profile_json(facts), (json{{"kind", "semantic-kit"}, {"stdlib", "unknown"}, {"target", "linux-x64"}}));
  facts.kit = KitProfile{"libc++", "19", "x86_64-linux-gnu"};
  EXPECT_EQ(profile_json(facts),
            (json{{"kind", "semantic-kit"}, {"stdlib", "libc++ 19"}, {"target", "x86_64-linux-gnu"}}));
  // Replaces the kit's values altogether instead of mixing with them. The compiler is empty and so
  // left out; it appears only once it is set below.
  facts.model = ModelProfile{"compiler", "", "libstdc++", "x86_64-linux-gnu"};
  EXPECT_EQ(profile_json(facts), (json{{"kind", "compiler"}, {"stdlib", "libstdc++"}, {"target", "x86_64-linux-gnu"}}));
  facts.model->compiler = "/usr/bin/clang++-22";
  facts.plan_standard = "c++23";
  EXPECT_EQ(profile_json(facts), (json{{"kind", "compiler"},
                                       {"compiler", "/usr/bin/clang++-22"},
                                       {"stdlib", "libstdc++"},
                                       {"target", "x86_64-linux-gnu"},
                                       {"standard", "c++23"}}));
}

// The label has a different form for a build with a compiler, for a kit that stands in for one,
// and for neither. In the last case the target is empty, and the brackets explain the lack instead
// of showing an empty name.
TEST(Profile, labels_name_only_what_the_profile_has) {
  struct Case {
    ModelProfile model;
    std::string label;
  };
  std::vector<Case> const cases = {
      {{"build-toolchain", "Clang 22.1.8", "libc++ 22", "x86_64-linux-gnu"},
       "Clang 22.1.8 \u00b7 libc++ 22 (x86_64-linux-gnu)"},
      {{"semantic-kit", "", "libc++ 22", "x86_64-pc-windows-msvc"}, "libc++ 22 (semantic kit, x86_64-pc-windows-msvc)"},
      {{"semantic-kit", "", "none", ""}, "none (no usable compiler and no semantic kit)"},
  };
  for (Case const& c : cases) EXPECT_EQ(profile_label(c.model), c.label);
}

}  // namespace
