// The clangd engine over a process of the test's own: every message the
// engine writes is recorded, and the test plays clangd's part by handing the
// engine replies, log lines and exits as the connection would.
#include "engine/clangd/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "base/path.h"
#include "base/sha256.h"
#include "base/uri.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/ledger.h"
#include "engine/clangd/values.h"
#include "normalize/plan.h"
#include "tests/engine/clangd/fake_host.h"
#include "tests/engine/clangd/fake_process.h"
#include "tests/zuvolibs/os/dead_pid.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

// The last of what a test expects to have been sent or recorded: a failure,
// not a crash, when there is none.
template <class T>
T last(std::vector<T> const& list) {
  if (list.empty()) {
    ADD_FAILURE() << "expected at least one, found none";
    return T{};
  }
  return list.back();
}

// An engine with a fake clangd program (a regular file) and process.
struct Rig {
  explicit Rig(std::function<void(Options&)> adjust = {}) {
    program = host.cache_directory() + "/clangd";
    std::FILE* f = std::fopen(program.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) std::fclose(f);
    Options options;
    options.clangd = program;
    options.version = "22.1.8";
    options.process_factory = [wire = wire] { return std::make_unique<FakeProcess>(wire); };
    if (adjust) adjust(options);
    engine = make_engine(std::move(options));
  }

  // clangd answers initialize; the workspace says there is no plan.
  void ready() {
    engine->start(host);
    answer_initialize();
    engine->apply(nullptr);
    // The crash ledger judges by the executable's digest, taken on a worker.
    if (!host.held_kinds.contains("executable-identity"))
      EXPECT_TRUE(host.pump_until(*engine, [&] { return host.handed("executable-identity") > 0; }));
  }
  // clangd starts on a plan without modules, which starts it again without
  // its modules support.
  bool start_on_plan_without_modules(normalize::EnginePlan const& plan) {
    engine->start(host);
    answer_initialize();
    engine->apply(&plan);
    if (!host.pump_until(*engine, [&] { return wire->starts.size() == 2; })) return false;
    answer_initialize();
    return true;
  }
  // The editor opens every document the host has.
  void open_every_document() {
    for (DocumentView const& doc : host.docs) engine->document({DocumentChange::open, doc, nullptr});
  }
  void answer_initialize() {
    json init = last(wire->with_method("initialize"));
    clangd_says({{"jsonrpc", "2.0"}, {"id", init["id"]}, {"result", {{"capabilities", {{"hoverProvider", true}}}}}});
  }
  // As the real reader gives it: a response's result text beside its value.
  void clangd_says(json message) {
    std::string const body = lsp::dump(message);
    auto text = lsp::result_text_of(body, message);
    wire->on_message(std::move(message), text ? std::string(*text) : std::string());
    host.pump(*engine);
  }
  void clangd_logs(std::string line) {
    wire->on_line(std::move(line));
    host.pump(*engine);
  }
  // clangd publishes (no) diagnostics for the document.
  void publish(DocumentView const& doc) {
    clangd_says({{"jsonrpc", "2.0"},
                 {"method", "textDocument/publishDiagnostics"},
                 {"params", {{"uri", doc.uri}, {"diagnostics", json::array()}}}});
  }
  void file_status(DocumentView const& doc, std::string state) {
    clangd_says({{"jsonrpc", "2.0"},
                 {"method", "textDocument/clangd.fileStatus"},
                 {"params", {{"uri", doc.uri}, {"state", std::move(state)}}}});
  }
  template <typename Test>
  bool run_until(Test test, std::chrono::milliseconds limit) {
    return host.run_until(*engine, test, limit);
  }
  // The session loop on a clock the test moves: what the engine's threads
  // were given (CPU readings, the old clangd stopped at a restart, which
  // this rig's always running clangd has at each) comes back, then the clock
  // jumps to the engine's next deadline and its timers run, until the test
  // holds or `limit` has passed on the clock.
  template <typename Test>
  bool run_on(base::ManualClock& clock, Test test, std::chrono::milliseconds limit) {
    auto now = [&] { return clock.now(); };
    auto const end = now() + limit;
    auto restarts = [&] {
      return static_cast<int>(
          std::ranges::count_if(host.recorded, [](json const& e) { return e["kind"] == "engine-restart"; }));
    };
    for (;;) {
      if (!host.pump_until(
              *engine, [&] { return host.handed("cpu") == wire->cpu_readers && host.handed("reaped") == restarts(); }))
        return false;
      if (test()) return true;
      auto deadline = engine->next_deadline();
      if (!deadline || *deadline > end) {
        if (end > now()) clock.advance(end - now());
        return false;
      }
      if (*deadline > now()) clock.advance(*deadline - now());
      engine->handle_timers();
    }
  }
  bool recorded(std::string_view kind) const {
    return std::ranges::any_of(host.recorded, [&](json const& e) { return e["kind"] == kind; });
  }
  // clangd ends: its output closes, and its log has been read to the end.
  void clangd_ends() {
    clangd_closes();
    clangd_log_ends();
  }
  // Its output closes; what it writes to its log may still come.
  void clangd_closes() {
    wire->running = false;
    wire->on_closed();
    host.pump(*engine);
  }
  void clangd_log_ends() {
    wire->log_ends();
    host.pump(*engine);
  }

  struct Asked {
    json message;
    std::optional<Answer> answer;
  };
  std::shared_ptr<Asked> ask(std::string method, DocumentView const* doc, json id) {
    auto asked = std::make_shared<Asked>();
    json params = doc ? json{{"textDocument", {{"uri", doc->uri}}}, {"position", {{"line", 0}, {"character", 0}}}}
                      : json::object();
    asked->message = lsp::make_request(id, method, params);
    RequestView view{method, &asked->message["params"], doc ? std::string_view(doc->path) : "", doc ? doc->text : ""};
    engine->request(view, asked->message, [asked](Answer a) { asked->answer = std::move(a); });
    return asked;
  }
  void change(DocumentView& doc, std::string text) {
    host.edit(doc, text);
    json message = lsp::make_notification("textDocument/didChange",
                                          {{"textDocument", {{"uri", doc.uri}, {"version", doc.version}}},
                                           {"contentChanges", json::array({{{"text", text}}})}});
    engine->document({DocumentChange::change, doc, &message});
  }

  FakeHost host;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::string program;
  std::unique_ptr<Engine> engine;
};

// Module preparation is under way (the status's preparing also counts files
// waiting for their first diagnostics).
bool preparing_modules(Engine const& engine) {
  json const preparation = engine.report()["preparation"];
  return preparation["running"] != 0 || preparation["done"] != preparation["wanted"];
}

bool has_issue(Engine const& engine, std::string_view code) {
  auto issues = engine.status().issues;
  return std::ranges::any_of(issues, [&](Issue const& i) { return i.code == code; });
}

// Writes the files and a compile_commands.json at the root that lists the
// first `listed` of them (all when negative).
void write_project(std::string const& root, std::vector<std::pair<std::string, std::string>> const& files,
                   int listed = -1) {
  std::string database = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto const& [name, text] = files[i];
    std::ofstream(root + "/" + name) << text;
    if (listed >= 0 && i >= static_cast<std::size_t>(listed)) continue;
    database +=
        std::format("{}{{\"directory\": \"{}\", \"file\": \"{}/{}\", \"arguments\": [\"clang++\", \"-c\", \"{}\"]}}",
                    database.size() > 1 ? "," : "", root, root, name, name);
  }
  std::ofstream(root + "/compile_commands.json") << database << "]";
}

TEST(ClangdEngine, requests_wait_for_initialize_and_the_plan) {
  Rig rig;
  rig.engine->start(rig.host);
  json const init = rig.wire->with_method("initialize").at(0);
  EXPECT_TRUE(init["params"]["processId"].is_null());
  EXPECT_EQ(init["params"]["initializationOptions"], (json{{"clangdFileStatus", true}}));
  EXPECT_FALSE(init["params"]["capabilities"]["general"].contains("positionEncodings"));

  DocumentView& doc = rig.host.open("a.cpp", "int f();\n");
  auto hover = rig.ask("textDocument/hover", &doc, 7);
  rig.answer_initialize();
  EXPECT_EQ(rig.wire->with_method("initialized").size(), 1u);
  EXPECT_TRUE(rig.wire->with_method("textDocument/hover").empty());  // no plan yet
  rig.engine->apply(nullptr);
  ASSERT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 1u);
  auto sent = rig.wire->with_method("textDocument/hover");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0]["id"], json(7));  // clangd sees the engine's own id

  rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent[0]["id"]}, {"result", {{"contents", "int f()"}}}});
  ASSERT_TRUE(hover->answer);
  EXPECT_EQ(hover->answer->kind, Answer::Kind::result);
  EXPECT_EQ(hover->answer->payload["contents"], "int f()");
  EXPECT_EQ(hover->answer->version, 1);
  EXPECT_EQ(rig.host.settled.size(), 1u);
}

// A request asked while clangd starts keeps its own method's limit once it
// is sent: a hover's ten seconds, a reference search's whole timeout.
// A native clangd that nothing holds to its grants says so in the status,
// not only in the log: it reads whatever the project's commands name.
TEST(ClangdEngine, a_clangd_nothing_holds_says_so_in_its_status) {
  for (bool const free : {true, false}) {
    SCOPED_TRACE(free ? "free" : "held");
    Rig rig([&](Options& options) { options.runs_free = free; });
    rig.ready();
    auto const issues = rig.engine->status().issues;
    auto const said = std::ranges::find(issues, std::string("engine-not-confined"), &Issue::code);
    ASSERT_EQ(said != issues.end(), free);
    if (free) {
      EXPECT_TRUE(
          said->message.starts_with("clangd is not confined: the native clangd reads whatever the project's "
                                    "commands name (this system cannot hold it"))
          << said->message;
      EXPECT_EQ(said->category, "environment");
    }
  }
}

// A second instance's clangd meets the workspace folder's in its module
// cache wherever it can follow its database's link there: run free, or held
// by the system and granted the cache; an image engine, whose runner follows
// no link out of a granted folder, keeps its own.
TEST(ClangdEngine, an_instance_shares_the_module_cache_where_its_clangd_can_reach_it) {
  struct Case {
    char const* name;
    bool confine;
    bool runner;
    bool linked;
  };
  for (Case const& c : {Case{"free", false, false, true}, Case{"held by the system", true, false, true},
                        Case{"under a runner", false, true, false}}) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    Rig rig([&](Options& o) {
      o.clock = clock.clock();
      o.confine = c.confine;
      if (c.runner) o.runner = o.clangd;
    });
    rig.host.shared = base::canonical_path(rig.host.cache_directory()) + "/workspace";
    std::filesystem::create_directories(rig.host.shared);
    rig.engine->start(rig.host);
    rig.engine->apply(nullptr);
    // A clangd held to its grants starts on the plan, from the engine's timers.
    ASSERT_TRUE(rig.host.run_until_moving(*rig.engine, clock, [&] { return !rig.wire->starts.empty(); }, 10s));
    std::string const cache = rig.host.shared + "/contexts/default/cdb/.cache";
    EXPECT_EQ(std::filesystem::is_symlink(rig.host.cache_directory() + "/contexts/default/cdb/.cache"), c.linked);
    bool const granted = std::ranges::any_of(rig.wire->starts.back().grants,
                                             [&](Grant const& g) { return g.path == cache && g.writable; });
    EXPECT_EQ(granted, c.confine);
  }
}

TEST(ClangdEngine, requests_that_waited_for_clangd_keep_their_methods_limit) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.engine->start(rig.host);
  DocumentView& doc = rig.host.open("a.cpp", "int f();\n");
  auto references = rig.ask("textDocument/references", &doc, 1);
  auto hover = rig.ask("textDocument/hover", &doc, 2);
  rig.answer_initialize();
  rig.engine->apply(nullptr);
  ASSERT_EQ(rig.wire->with_method("textDocument/references").size(), 1u);
  ASSERT_EQ(rig.wire->with_method("textDocument/hover").size(), 1u);
  TimePoint const sent = clock.now();

  ASSERT_TRUE(rig.run_on(clock, [&] { return hover->answer.has_value(); }, 11s));
  EXPECT_EQ(hover->answer->kind, Answer::Kind::declined);
  EXPECT_FALSE(references->answer);
  ASSERT_TRUE(rig.run_on(clock, [&] { return references->answer.has_value(); }, 60s));
  EXPECT_EQ(references->answer->kind, Answer::Kind::declined);
  EXPECT_GE(clock.now() - sent, 60s);
}

// clangd's text of a result goes on beside its value, but not once a URI in
// it was respelled for the editor, nor for an error.
TEST(ClangdEngine, clangds_text_of_a_result_goes_on_unless_a_uri_was_respelled) {
  Rig rig;
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "int f();\n");
  json const locations = json::array({{{"uri", doc.uri}, {"range", json::object()}}});
  for (bool respells : {false, true}) {
    rig.host.respells = respells;
    auto asked = rig.ask("textDocument/definition", &doc, respells ? 2 : 1);
    json const sent = last(rig.wire->with_method("textDocument/definition"));
    rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", locations}});
    ASSERT_TRUE(asked->answer);
    EXPECT_EQ(asked->answer->payload, locations);
    EXPECT_EQ(asked->answer->text, respells ? std::string() : lsp::dump(locations));
  }
}

TEST(ClangdEngine, cancel_reaches_clangd_under_its_own_id) {
  Rig rig;
  rig.engine->start(rig.host);
  auto queued = rig.ask("textDocument/hover", nullptr, "q");
  rig.engine->cancel("q");
  ASSERT_TRUE(queued->answer);
  EXPECT_EQ(queued->answer->kind, Answer::Kind::cancelled);

  rig.answer_initialize();
  rig.engine->apply(nullptr);
  auto written = rig.ask("textDocument/definition", nullptr, 11);
  json const engine_id = rig.wire->with_method("textDocument/definition").at(0)["id"];
  rig.engine->cancel(11);
  auto cancels = rig.wire->with_method("$/cancelRequest");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["id"], engine_id);
  EXPECT_TRUE(rig.wire->with_method("textDocument/hover").empty());
}

TEST(ClangdEngine, typing_holds_batch_diagnostics) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "int x;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  for (std::string text : {"int x;\ni", "int x;\nin", "int x;\nint"}) rig.change(doc, text);
  auto changes = rig.wire->with_method("textDocument/didChange");
  ASSERT_EQ(changes.size(), 3u);
  for (json const& c : changes) EXPECT_EQ(c["params"]["wantDiagnostics"], false);

  auto symbols = rig.ask("textDocument/documentSymbol", &doc, 1);
  auto hover = rig.ask("textDocument/hover", &doc, 2);
  EXPECT_TRUE(rig.wire->with_method("textDocument/documentSymbol").empty());
  EXPECT_EQ(rig.wire->with_method("textDocument/hover").size(), 1u);

  clock.advance(450ms);
  rig.engine->handle_timers();
  changes = rig.wire->with_method("textDocument/didChange");
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[3]["params"]["contentChanges"], json::array());
  EXPECT_EQ(changes[3]["params"]["wantDiagnostics"], true);
  EXPECT_EQ(changes[3]["params"]["textDocument"]["version"], 4);
  EXPECT_EQ(rig.wire->with_method("textDocument/documentSymbol").size(), 1u);
  EXPECT_FALSE(rig.engine->next_deadline() > clock.now() + 1min);
}

// The pause follows the last build of the main file: the short preamble
// pass clangd makes for a change sent without diagnostics does not count.
TEST(ClangdEngine, typing_pause_follows_the_last_main_file_build) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "int x;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  rig.file_status(doc, "parsing includes, parsing main file");
  clock.advance(600ms);
  rig.file_status(doc, "idle");
  auto asked_for_diagnostics = [&] {
    auto changes = rig.wire->with_method("textDocument/didChange");
    return std::ranges::count_if(changes, [](json const& c) { return c["params"].value("wantDiagnostics", false); });
  };

  rig.change(doc, "int x;\ni");
  clock.advance(500ms);
  rig.file_status(doc, "parsing includes");
  clock.advance(40ms);
  rig.file_status(doc, "parsing includes, running Build AST");
  rig.file_status(doc, "idle");
  rig.change(doc, "int x;\nin");  // 720 ms from here, as the first change had
  clock.advance(700ms);
  rig.engine->handle_timers();
  EXPECT_EQ(asked_for_diagnostics(), 0);
  clock.advance(20ms);
  rig.engine->handle_timers();
  ASSERT_EQ(asked_for_diagnostics(), 1);

  // The build that answers it times the next pause: 100 ms gives the floor.
  rig.file_status(doc, "parsing includes, parsing main file");
  clock.advance(100ms);
  rig.file_status(doc, "idle");
  rig.change(doc, "int x;\nint");
  clock.advance(300ms);
  rig.engine->handle_timers();
  EXPECT_EQ(asked_for_diagnostics(), 2);
}

TEST(ClangdEngine, module_units_and_closed_files_never_hold) {
  Rig rig;
  rig.ready();
  DocumentView& unit = rig.host.open("m.cppm", "export module m;\n");
  rig.engine->document({DocumentChange::open, unit, nullptr});
  rig.change(unit, "export module m;\nint y;\n");
  EXPECT_FALSE(rig.wire->with_method("textDocument/didChange").at(0)["params"].contains("wantDiagnostics"));

  DocumentView& doc = rig.host.open("a.cpp", "int x;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  rig.change(doc, "int x;\nint z;\n");
  auto waiting = rig.ask("textDocument/codeLens", &doc, 3);
  json close = lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", doc.uri}}}});
  rig.engine->document({DocumentChange::close, doc, &close});
  ASSERT_TRUE(waiting->answer);
  EXPECT_EQ(waiting->answer->kind, Answer::Kind::declined);
  ASSERT_EQ(rig.wire->with_method("textDocument/didClose").size(), 1u);
  EXPECT_EQ(rig.wire->with_method("textDocument/didChange").size(), 2u);  // no empty change after the close
}

// A keystroke the workspace found away from every module line goes to clangd
// as the editor sent it, and what the workspace knows of the text decides the
// typing hold: clangd sees what it would have seen had the text been read.
TEST(ClangdEngine, a_change_that_kept_the_module_lines_goes_as_the_editor_sent_it) {
  Rig rig;
  rig.ready();
  DocumentView& unit = rig.host.open("m.cpp", "export module m;\nint y;\n");
  rig.engine->document({DocumentChange::open, unit, nullptr});
  rig.host.edit(unit, "export module m;\nint yy;\n");
  json edit = {{"range", {{"start", {{"line", 1}, {"character", 5}}}, {"end", {{"line", 1}, {"character", 5}}}}},
               {"text", "y"}};
  json message = lsp::make_notification(
      "textDocument/didChange",
      {{"textDocument", {{"uri", unit.uri}, {"version", unit.version}}}, {"contentChanges", json::array({edit})}});
  DocumentView view = unit;
  view.module_lines_kept = true;
  view.declares_module = true;
  rig.engine->document({DocumentChange::change, view, &message});
  auto changes = rig.wire->with_method("textDocument/didChange");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["params"]["contentChanges"], json::array({edit}));
  EXPECT_FALSE(changes[0]["params"].contains("wantDiagnostics"));  // a module unit is never held

  // A file the rewrite changed gets its whole rewritten text whatever the
  // workspace says, since the rewrite's positions are its own.
  DocumentView& dotted = rig.host.open("a.cpp", "import std.\nint x;\n");
  rig.engine->document({DocumentChange::open, dotted, nullptr});
  rig.host.edit(dotted, "import std.\nint xy;\n");
  DocumentView kept = dotted;
  kept.module_lines_kept = true;
  kept.declares_module = false;
  rig.engine->document({DocumentChange::change, kept, &message});
  changes = rig.wire->with_method("textDocument/didChange");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1]["params"]["contentChanges"], json::array({{{"text", "import std.;\nint xy;\n"}}}));
}

// clangd's word on the identity of its cache files reaches the report;
// once split it stays split.
TEST(ClangdEngine, the_file_identity_clangd_reports_reaches_the_report) {
  Rig rig;
  rig.ready();
  EXPECT_EQ(rig.engine->report()["fileIdentity"], nullptr);
  rig.clangd_logs("I[10:00:00.000] Module cache /c/.cache/clangd/modules: owned, 512 MiB of payloads");
  EXPECT_EQ(rig.engine->report()["fileIdentity"], "consistent");
  rig.clangd_logs("E[10:00:01.000] cannot lock /c/x.pcm: an open file is not the node its name refers to");
  EXPECT_EQ(rig.engine->report()["fileIdentity"], "split");
  rig.clangd_logs("I[10:00:02.000] Module cache /c/.cache/clangd/modules: owned, 512 MiB of payloads");
  EXPECT_EQ(rig.engine->report()["fileIdentity"], "split");
}

// The owned module cache is reported as clangd uses it: asked for by the
// arguments, and not used once clangd's probe refused it on this platform.
TEST(ClangdEngine, the_owned_cache_is_reported_as_clangds_probe_found_it) {
  Rig rig([](Options& o) {
    o.version = "22.1.8-marnel.9";
    o.features = {"module-build-workers", "owned-module-cache"};
    o.cache_payload_mib = 512;
  });
  rig.ready();
  auto const reported = [&] {
    auto const status = rig.engine->status();
    return std::pair{status.module_workers, status.owned_module_cache};
  };
  ASSERT_EQ(reported(), (std::pair{std::optional<bool>(true), std::optional<bool>(true)}));
  rig.clangd_logs(
      "I[10:00:00.000] Module cache Z:/c/.cache/clangd/modules: a copy of each BMI for each reader; the owned cache "
      "is not used here: an open directory is not the node its name refers to");
  EXPECT_EQ(reported(), (std::pair{std::optional<bool>(true), std::optional<bool>(false)}));
  rig.clangd_logs("I[10:00:01.000] Module cache /c/.cache/clangd/modules: owned, 512 MiB of payloads");
  EXPECT_EQ(reported(), (std::pair{std::optional<bool>(true), std::optional<bool>(true)}));
}

// The report counts clangd's lines the server log left out, as the log
// tells them with the next window's first line; the in-memory clangd log
// keeping or dropping lines is no part of it.
TEST(ClangdEngine, the_report_counts_lines_left_out_of_the_server_log) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  for (int i = 0; i < 43; ++i) rig.clangd_logs(std::format("line {}", i));
  EXPECT_EQ(rig.engine->report()["logLinesLeftOut"], 0);
  clock.advance(std::chrono::seconds(10));
  rig.clangd_logs("after the window");
  EXPECT_EQ(rig.engine->report()["logLinesLeftOut"], 3);
  // Forty lines in a window are all taken.
  clock.advance(std::chrono::seconds(10));
  for (int i = 0; i < 40; ++i) rig.clangd_logs(std::format("E[10:00:00.000] error {}", i));
  clock.advance(std::chrono::seconds(10));
  rig.clangd_logs("later");
  EXPECT_EQ(rig.engine->report()["logLinesLeftOut"], 3);
}

TEST(ClangdEngine, dot_name_rewrite_is_mapped_back_in_diagnostics) {
  Rig rig;
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "import std.\nint x;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  EXPECT_EQ(rig.wire->with_method("textDocument/didOpen").at(0)["params"]["textDocument"]["text"],
            "import std.;\nint x;\n");
  json range = {{"start", {{"line", 0}, {"character", 12}}}, {"end", {{"line", 0}, {"character", 12}}}};
  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics",
                             {{"uri", doc.uri},
                              {"version", 1},
                              {"diagnostics", json::array({{{"range", range}, {"message", "x"}, {"severity", 1}}})}}));
  ASSERT_EQ(rig.host.published.size(), 1u);
  EXPECT_EQ(rig.host.published[0]["diagnostics"][0]["range"]["start"]["character"], 11);
  EXPECT_EQ(rig.host.published[0]["version"], 1);

  // Positions past the 32-bit range are held at its end, not wrapped.
  json huge = {{"start", {{"line", 0}, {"character", 1LL << 40}}},
               {"end", {{"line", 1LL << 40}, {"character", -(1LL << 40)}}}};
  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics",
                             {{"uri", doc.uri},
                              {"version", 1},
                              {"diagnostics", json::array({{{"range", huge}, {"message", "x"}, {"severity", 1}}})}}));
  json const held = last(rig.host.published)["diagnostics"][0]["range"];
  EXPECT_EQ(held["start"]["character"], std::numeric_limits<std::int32_t>::max() - 1);
  EXPECT_EQ(held["end"]["character"], std::numeric_limits<std::int32_t>::min());
  rig.host.published.resize(1);

  // A file the editor does not hold goes to it as clangd said it; progress
  // and other notifications pass; a side document's never do.
  rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                         {{"uri", "file:///elsewhere/b.cpp"}, {"diagnostics", json::array()}}));
  rig.clangd_says(
      lsp::make_notification("$/progress", {{"token", "backgroundIndexProgress"}, {"value", {{"kind", "begin"}}}}));
  rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                         {{"uri", "file:///w/a.marnel-format.cpp"}, {"diagnostics", json::array()}}));
  rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                         {{"uri", "file:///w/README.marnel-format"}, {"diagnostics", json::array()}}));
  rig.clangd_says(lsp::make_notification("window/showMessage", {{"type", 3}, {"message", "hi"}}));
  ASSERT_EQ(rig.host.to_client.size(), 3u);
  EXPECT_EQ(rig.host.to_client[0]["params"]["uri"], "file:///elsewhere/b.cpp");
  EXPECT_EQ(rig.host.to_client[1]["method"], "$/progress");
  EXPECT_EQ(rig.host.to_client[2]["method"], "window/logMessage");
  EXPECT_EQ(rig.engine->report()["backgroundIndexing"], true);
}

TEST(ClangdEngine, formatting_aside_uses_the_text_on_disk_when_the_editor_has_none) {
  Rig rig;
  std::string const root = rig.host.root_directory();
  std::ofstream(root + "/compile_commands.json")
      << json::array({{{"directory", root}, {"file", root + "/a.cpp"}, {"arguments", {"clang++-22", "a.cpp"}}}}).dump();
  std::ofstream(root + "/notes.cpp") << "int  y;\n";
  rig.ready();

  DocumentView notes{base::path_to_uri(root + "/notes.cpp", base::PathStyle::posix),
                     root + "/notes.cpp",
                     "cpp",
                     0,
                     "",
                     false,
                     std::nullopt};
  auto asked = std::make_shared<std::optional<Answer>>();
  json message = lsp::make_request(4, "textDocument/formatting", {{"textDocument", {{"uri", notes.uri}}}});
  rig.engine->request({"textDocument/formatting", &message["params"], notes.path, ""}, message,
                      [asked](Answer a) { *asked = std::move(a); });
  auto opens = rig.wire->with_method("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  std::string const side = base::path_to_uri(root + "/notes.marnel-format.cpp", base::PathStyle::posix);
  EXPECT_EQ(opens[0]["params"]["textDocument"]["uri"], side);
  EXPECT_EQ(opens[0]["params"]["textDocument"]["text"], "int  y;\n");
  auto formatting = rig.wire->with_method("textDocument/formatting");
  ASSERT_EQ(formatting.size(), 1u);
  EXPECT_EQ(formatting[0]["params"]["textDocument"]["uri"], side);
  rig.clangd_says({{"jsonrpc", "2.0"}, {"id", formatting[0]["id"]}, {"result", json::array()}});
  ASSERT_TRUE(*asked);
  EXPECT_EQ((*asked)->kind, Answer::Kind::result);
  ASSERT_EQ(rig.wire->with_method("textDocument/didClose").size(), 1u);
  EXPECT_EQ(rig.engine->report()["formattedAside"], 1);

  // ".C" is C++, not C.
  std::ofstream(root + "/old.C") << "int  z;\n";
  json upper =
      lsp::make_request(6, "textDocument/formatting",
                        {{"textDocument", {{"uri", base::path_to_uri(root + "/old.C", base::PathStyle::posix)}}}});
  rig.engine->request({"textDocument/formatting", &upper["params"], root + "/old.C", ""}, upper, [](Answer) {});
  EXPECT_EQ(last(rig.wire->with_method("textDocument/didOpen"))["params"]["textDocument"]["languageId"], "cpp");

  // A file the database has is formatted in place.
  DocumentView& a = rig.host.open("a.cpp", "int x;\n");
  rig.engine->document({DocumentChange::open, a, nullptr});
  (void)rig.ask("textDocument/formatting", &a, 5);
  EXPECT_EQ(last(rig.wire->with_method("textDocument/formatting"))["params"]["textDocument"]["uri"], a.uri);
}

TEST(ClangdEngine, busy_while_clangd_builds_the_file) {
  Rig rig;
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "int x;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  EXPECT_TRUE(rig.engine->busy_with(doc.path));  // no diagnostics yet
  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics", {{"uri", doc.uri}, {"diagnostics", json::array()}}));
  EXPECT_FALSE(rig.engine->busy_with(doc.path));
  rig.clangd_says(lsp::make_notification("textDocument/clangd.fileStatus",
                                         {{"uri", doc.uri}, {"state", "parsing includes, running Hover"}}));
  EXPECT_TRUE(rig.engine->busy_with(doc.path));
  rig.clangd_says(lsp::make_notification("textDocument/clangd.fileStatus", {{"uri", doc.uri}, {"state", "idle"}}));
  EXPECT_FALSE(rig.engine->busy_with(doc.path));
  EXPECT_FALSE(rig.engine->busy_with(rig.host.root_directory() + "/other.cpp"));
}

TEST(ClangdEngine, diagnostic_workarounds) {
  Rig rig;
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "import foo   // x\n\nint y;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  auto at = [](int line, int c) {
    return json{{"start", {{"line", line}, {"character", c}}}, {"end", {{"line", line}, {"character", c}}}};
  };
  json diagnostics = json::array({
      {{"range", at(2, 0)}, {"code", "expected_semi_after_module_or_import"}, {"message", "expected ';'"}},
      {{"range", at(2, 4)},
       {"code", "misc-const-correctness"},
       {"message",
        "variable 'v' of type 'std::ranges::filter_view<std::ranges::ref_view<V>, L>' can be declared 'const'"}},
      {{"range", at(2, 4)},
       {"code", "misc-const-correctness"},
       {"message", "variable 'n' of type 'int' can be declared 'const'"}},
      {{"range", at(0, 0)},
       {"code", "ast_file_not_found"},
       {"message", "module file '/c/module-hints/foo.pcm' not found"}},
  });
  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics", {{"uri", doc.uri}, {"diagnostics", diagnostics}}));
  json const published = rig.host.published.at(0)["diagnostics"];
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0]["range"],
            (json{{"start", {{"line", 0}, {"character", 9}}}, {"end", {{"line", 0}, {"character", 10}}}}));
  EXPECT_EQ(published[1]["message"], "variable 'n' of type 'int' can be declared 'const'");
  EXPECT_EQ(published[2]["code"], "module-not-built");
  EXPECT_EQ(published[2]["message"], "clangd built no BMI for module foo; the log (marnel: Show Logs) says why");
}

// What the cache volume moves to its trash and deletes is its own test's;
// here, that a start does it beside the locks and the database.
TEST(ClangdEngine, start_clears_what_earlier_engines_left) {
  Rig rig;
  namespace fs = std::filesystem;
  fs::path const contexts = fs::path(rig.host.cache_directory()) / "contexts";
  fs::path const cdb = contexts / "default" / "cdb";
  fs::path const modules = cdb / ".cache" / "clangd" / "modules";
  fs::create_directories(contexts / "other" / "cdb");
  fs::create_directories(modules / ".locks");
  // Only the lock whose owner is gone goes: the cache may be shared with the
  // clangd of another live instance.
  std::ofstream(modules / ".locks" / "m.lock") << std::format("host {}", test::dead_pid());
  std::ofstream(modules / ".locks" / "live.lock") << std::format("host {}", ::getpid());
  std::ofstream(modules / ".locks" / "anchor");
  std::ofstream(cdb / "compile_commands.json") << "[]";
  auto const now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(modules / "cmd" / std::format("b{}", i));
    std::ofstream(modules / "cmd" / std::format("b{}", i) / "m.pcm") << std::string(100, 'x');
    fs::last_write_time(modules / "cmd" / std::format("b{}", i) / "m.pcm", now - std::chrono::hours(3 - i));
  }
  rig.engine->start(rig.host);

  EXPECT_FALSE(fs::exists(contexts / "other"));
  EXPECT_FALSE(fs::exists(cdb / "compile_commands.json"));
  EXPECT_FALSE(fs::exists(modules / ".locks" / "m.lock"));
  EXPECT_TRUE(fs::exists(modules / ".locks" / "live.lock"));
  EXPECT_TRUE(fs::exists(modules / ".locks" / "anchor"));
  EXPECT_FALSE(fs::exists(modules / "cmd" / "b0"));  // the oldest of three
  EXPECT_TRUE(fs::exists(modules / "cmd" / "b1"));
  EXPECT_TRUE(fs::exists(modules / "cmd" / "b2"));
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [](json const& e) {
    return e["kind"] == "module-locks-cleared" && e["detail"]["count"] == 1;
  }));
}

// A lock that a killed clangd left keeps the next one waiting: removed
// only when it lies in the engine's own lock directory and its owner is gone.
TEST(ClangdEngine, stale_module_lock_of_a_gone_owner_is_removed) {
  Rig rig;
  rig.ready();
  namespace fs = std::filesystem;
  fs::path const locks = fs::path(rig.host.cache_directory()) / "contexts" / "default" / "cdb" / ".cache" / "clangd" /
                         "modules" / ".locks";
  fs::path const outside = fs::path(rig.host.cache_directory()) / "elsewhere" / ".locks";
  fs::create_directories(locks);
  fs::create_directories(outside);
  std::int64_t const child = test::dead_pid();
  std::ofstream(locks / "m.pcm.lock") << "host " << child;
  std::ofstream(outside / "m.pcm.lock") << "host " << child;
  std::ofstream(locks / "live.pcm.lock") << "host " << ::getpid();
  for (fs::path const& lock : {outside / "m.pcm.lock", locks / "live.pcm.lock", locks / "m.pcm.lock"})
    rig.clangd_logs(std::format("I[10:00:00.000] Still waiting for module lock {} after 10s", lock.string()));
  EXPECT_FALSE(fs::exists(locks / "m.pcm.lock"));
  EXPECT_TRUE(fs::exists(outside / "m.pcm.lock"));
  EXPECT_TRUE(fs::exists(locks / "live.pcm.lock"));
  std::vector<json> stale;
  for (json const& e : rig.host.recorded)
    if (e["kind"] == "module-lock-stale") stale.push_back(e["detail"]);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["lock"], (locks / "m.pcm.lock").string());
  EXPECT_EQ(stale[0]["owner"], child);
}

TEST(ClangdEngine, module_failures_are_journaled_once_per_module) {
  Rig rig;
  rig.ready();
  std::string const compile =
      "E[10:00:00.000] Failed to build module m; due to Failed to compile /w/m.cppm. Use '--log=verbose' to view "
      "detailed failure reasons.";
  rig.clangd_logs(compile);
  rig.clangd_logs(compile);
  rig.clangd_logs(
      "E[10:00:01.000] Failed to build module prerequisites for /w/a.cpp; due to Don't get the module "
      "unit for module q: no module unit for it in this project");
  rig.clangd_logs("E[10:00:02.000] Failed to build module prerequisites for /w/b.cpp; due to something else");
  std::vector<json> failed;
  for (json const& e : rig.host.recorded)
    if (e["kind"] == "module-failed") failed.push_back(e["detail"]);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], (json{{"module", "m"}, {"kind", "compile"}, {"reason", "Failed to compile /w/m.cppm"}}));
  EXPECT_EQ(failed[1]["module"], "q");
  EXPECT_EQ(failed[1]["kind"], "unresolved");
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [](json const& e) {
    return e["kind"] == "module-failed-unplaced" && e["detail"]["importer"] == "/w/b.cpp";
  }));
  EXPECT_EQ(rig.engine->report()["modulesThatDidNotCompile"], json::array({"m"}));
}

TEST(ClangdEngine, last_files_in_use_are_opened_ahead_of_the_editor) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  std::string const root = rig.host.root_directory();
  std::vector<std::string> recent;
  // The database lists w1.cpp only.
  write_project(root, {{"w1.cpp", "int 1;\n"}, {"w0.cpp", "int 0;\n"}, {"w.h", "int x;\n"}, {"w2.cpp", "int 2;\n"}}, 2);
  for (std::string name : {"w0.cpp", "w.h", "w1.cpp", "w2.cpp"}) recent.push_back(root + "/" + name);
  rig.host.open("w0.cpp", "int 0;\n");  // the editor has it already: it is not warmed
  rig.engine->warm(recent);
  rig.engine->start(rig.host);
  rig.engine->handle_timers();  // due at once, but clangd takes nothing yet
  EXPECT_TRUE(rig.wire->with_method("textDocument/didOpen").empty());
  clock.advance(1s);
  rig.answer_initialize();
  rig.engine->apply(nullptr);
  auto opened_uris = [&] {
    std::vector<std::string> out;
    for (json const& m : rig.wire->with_method("textDocument/didOpen"))
      out.push_back(m["params"]["textDocument"]["uri"]);
    return out;
  };
  std::string const w0 = base::path_to_uri(root + "/w0.cpp", base::PathStyle::posix);
  std::string const w1 = base::path_to_uri(root + "/w1.cpp", base::PathStyle::posix);
  // w0.cpp once, for the editor; the header is skipped, w2.cpp is not in the database.
  ASSERT_EQ(opened_uris(), (std::vector<std::string>{w0, w1}));
  TimePoint const opened = clock.now();
  // w2.cpp is looked for every second until the minute of warming is up.
  EXPECT_EQ(rig.engine->next_deadline(), opened + 1s);
  for (int i = 0; i < 60; ++i) {
    clock.advance(1s);
    rig.engine->handle_timers();
  }
  EXPECT_EQ(opened_uris().size(), 2u);
  auto next = rig.engine->next_deadline();  // no more warming steps
  ASSERT_TRUE(next);
  EXPECT_GT(*next, clock.now() + 1s);

  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics", {{"uri", w1}, {"diagnostics", json::array()}}));
  EXPECT_TRUE(rig.host.to_client.empty());
  EXPECT_TRUE(rig.host.published.empty());

  // The editor's text differs from the disk's: clangd keeps the file and
  // takes the editor's text as a change.
  DocumentView& doc = rig.host.open("w1.cpp", "int w1;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  EXPECT_TRUE(rig.wire->with_method("textDocument/didClose").empty());
  EXPECT_EQ(opened_uris().size(), 2u);
  EXPECT_EQ(last(rig.wire->with_method("textDocument/didChange"))["params"]["contentChanges"][0]["text"], "int w1;\n");
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [](json const& e) {
    return e["kind"] == "warm-adopted" && e["detail"]["sameText"] == false && e["detail"]["built"] == true;
  }));
}

TEST(ClangdEngine, warm_file_with_the_editors_text_gives_its_diagnostics_at_once) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  std::string const root = rig.host.root_directory();
  write_project(root, {{"w1.cpp", "int 1;\n"}, {"w2.cpp", "int 2;\n"}});
  rig.engine->warm(std::vector<std::string>{root + "/w1.cpp", root + "/w2.cpp"});
  rig.ready();
  std::string const w1 = base::path_to_uri(root + "/w1.cpp", base::PathStyle::posix);
  json const diagnostic = {
      {"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
      {"message", "unused"},
      {"severity", 2}};
  rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                         {{"uri", w1}, {"diagnostics", json::array({diagnostic})}}));
  ASSERT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 2u);  // both at once

  DocumentView& doc = rig.host.open("w1.cpp", "int 1;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  EXPECT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 2u);
  EXPECT_TRUE(rig.wire->with_method("textDocument/didChange").empty());
  ASSERT_EQ(rig.host.published.size(), 1u);
  EXPECT_EQ(rig.host.published[0]["diagnostics"][0]["message"], "unused");
  // The one the editor never opened is closed two minutes after it was opened.
  clock.advance(119s);
  if (auto next = rig.engine->next_deadline(); next && *next <= clock.now()) rig.engine->handle_timers();
  EXPECT_TRUE(rig.wire->with_method("textDocument/didClose").empty());
  clock.advance(1s);
  rig.engine->handle_timers();
  auto closes = rig.wire->with_method("textDocument/didClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"]["textDocument"]["uri"], base::path_to_uri(root + "/w2.cpp", base::PathStyle::posix));
  // clangd's threads stay watched a minute after it let go of the file;
  // then no timer is left.
  for (int i = 0; i < 100; ++i) {
    auto next = rig.engine->next_deadline();
    if (!next) break;
    if (*next > clock.now()) clock.advance(*next - clock.now());
    rig.engine->handle_timers();
  }
  EXPECT_FALSE(rig.engine->next_deadline());
}

TEST(ClangdEngine, shut_down_answers_everything_that_waits) {
  Rig early;
  early.engine->start(early.host);
  auto queued = early.ask("textDocument/hover", nullptr, 1);
  early.engine->shut_down();
  ASSERT_TRUE(queued->answer);
  EXPECT_EQ(queued->answer->kind, Answer::Kind::declined);
  // Though clangd never answered initialize: without "exit" it would read
  // its input's end as a transport error.
  EXPECT_EQ(early.wire->with_method("exit").size(), 1u);
  EXPECT_FALSE(early.wire->running);

  Rig late;
  late.ready();
  DocumentView& doc = late.host.open("a.cpp", "int x;\n");
  late.engine->document({DocumentChange::open, doc, nullptr});
  late.change(doc, "int x;\nint y;\n");
  auto typing = late.ask("textDocument/inlayHint", &doc, 2);
  auto pending = late.ask("textDocument/hover", &doc, 3);
  late.engine->shut_down();
  ASSERT_TRUE(typing->answer && pending->answer);
  EXPECT_EQ(pending->answer->kind, Answer::Kind::declined);
  EXPECT_EQ(late.wire->with_method("exit").size(), 1u);
  EXPECT_TRUE(late.wire->with_method("shutdown").empty());
  auto hover = late.ask("textDocument/hover", &doc, 4);
  ASSERT_TRUE(hover->answer);
  EXPECT_EQ(hover->answer->kind, Answer::Kind::declined);
}

// The rejected option's line and the end of clangd reach the engine from
// different threads, in either order; both give the same incompatible
// engine, and the end is not settled later as a crash.
TEST(ClangdEngine, rejected_option_is_one_issue_and_no_restart) {
  for (bool line_first : {true, false}) {
    SCOPED_TRACE(line_first ? "line, then end" : "end, then line");
    base::ManualClock clock;
    Rig rig([&](Options& o) { o.clock = clock.clock(); });
    rig.engine->start(rig.host);
    auto queued = rig.ask("textDocument/hover", nullptr, 1);
    std::string const line = "clangd: for the --log option: may only occur zero or one times!";
    if (line_first) rig.clangd_logs(line);
    rig.clangd_closes();
    if (!line_first) rig.clangd_logs(line);
    rig.clangd_log_ends();
    auto status = rig.engine->status();
    ASSERT_EQ(status.issues.size(), 1u);
    EXPECT_EQ(status.issues[0].code, "engine-incompatible");
    EXPECT_NE(status.issues[0].message.find("--log"), std::string::npos);
    EXPECT_TRUE(status.incompatible);
    EXPECT_EQ(status.state, "unavailable");
    ASSERT_TRUE(queued->answer);
    EXPECT_FALSE(rig.engine->next_deadline());
    clock.advance(10s);
    rig.engine->handle_timers();
    EXPECT_FALSE(rig.recorded("engine-exit"));
    EXPECT_EQ(rig.engine->report()["lastExit"], nullptr);
    EXPECT_EQ(rig.engine->status().issues.size(), 1u);
    EXPECT_EQ(rig.wire->starts.size(), 1u);
    EXPECT_FALSE(rig.engine->restart_on_request());
  }
}

// The line that says the cache volume is full and the end of clangd also
// come on different threads: in either order the first such end moves the
// module files aside and the next leaves clangd stopped, and neither is
// settled as a crash.
TEST(ClangdEngine, an_end_on_a_full_volume_is_no_crash_whichever_of_its_line_and_the_end_comes_first) {
  for (bool line_first : {true, false}) {
    SCOPED_TRACE(line_first ? "line, then end" : "end, then line");
    std::string const temp = unique_directory("full-volume-tmp-");
    os::env::detail::ScopedVariables variables{{"TMPDIR", temp}};
    base::ManualClock clock;
    Rig rig([&](Options& o) { o.clock = clock.clock(); });
    // No plan yet: the first one the model gives comes later.
    rig.engine->start(rig.host);
    rig.answer_initialize();
    auto ends_on_a_full_volume = [&] {
      std::string const line = "E[12:00:00.000] Failed to write module file /cache/m.pcm: No space left on device";
      if (line_first) rig.clangd_logs(line);
      rig.clangd_closes();
      if (!line_first) rig.clangd_logs(line);
      rig.clangd_log_ends();
    };
    ends_on_a_full_volume();
    ASSERT_TRUE(rig.run_on(clock, [&] { return rig.wire->starts.size() == 2; }, 5s));
    std::filesystem::path const aside = rig.wire->starts[1].database_directory;
    EXPECT_TRUE(aside.filename().string().starts_with("marnel-modules-")) << aside;
    EXPECT_TRUE(std::filesystem::equivalent(aside.parent_path(), temp)) << aside;
    EXPECT_FALSE(has_issue(*rig.engine, "engine-crashed"));
    EXPECT_TRUE(has_issue(*rig.engine, "engine-volume-full"));
    rig.answer_initialize();

    ends_on_a_full_volume();
    // Nor does the first plan, which would start it again without its
    // modules support.
    std::string const root = rig.host.root_directory();
    normalize::EnginePlan plan;
    plan.entries.push_back({root, root + "/x.cpp", {"clang++", "-c", "x.cpp"}, "", "", {}, {}});
    rig.engine->apply(&plan);
    // Short of the room check, which finds this machine's volume with room.
    EXPECT_FALSE(rig.run_on(clock, [&] { return rig.wire->starts.size() > 2; }, 20s));
    auto issues = rig.engine->status().issues;
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].code, "engine-volume-full");
    EXPECT_TRUE(issues[0].message.starts_with("clangd ended: the volume of ")) << issues[0].message;
    EXPECT_FALSE(rig.recorded("engine-exit"));
    EXPECT_EQ(rig.engine->report()["lastExit"], nullptr);
    rig.engine->shut_down();
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  }
}

// A clangd the loader cannot start is given up for good: the crash Issue
// gives way to one that says so, and the journal keeps the loader's line.
TEST(ClangdEngine, a_loader_failure_before_initialize_makes_the_engine_incompatible) {
  Rig rig;
  rig.engine->start(rig.host);
  std::string const line =
      "clangd: error while loading shared libraries: libLLVM.so.22: cannot open shared object file";
  rig.clangd_logs(line);
  rig.clangd_ends();
  auto issues = rig.engine->status().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "engine-incompatible");
  EXPECT_EQ(issues[0].message, "the bundled clangd cannot run on this system (" + line +
                                   "); only module-level features are available. Supported systems are listed in "
                                   "the install guide");
  auto event =
      std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "engine-incompatible"; });
  ASSERT_NE(event, rig.host.recorded.end());
  EXPECT_EQ((*event)["detail"]["line"], line);
  EXPECT_FALSE(rig.engine->next_deadline());
  EXPECT_FALSE(rig.engine->restart_on_request());
}

// What was queued for a clangd that ended before it answered initialize
// is declined at once, not kept for the next one.
TEST(ClangdEngine, requests_queued_for_a_clangd_that_ends_before_initialize_are_declined) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.engine->start(rig.host);
  auto queued = rig.ask("textDocument/hover", nullptr, 1);
  ASSERT_FALSE(queued->answer);
  rig.clangd_ends();
  ASSERT_TRUE(queued->answer);
  EXPECT_EQ(queued->answer->kind, Answer::Kind::declined);
  EXPECT_TRUE(rig.wire->with_method("textDocument/hover").empty());
}

// While clangd has a request of the editor's, its worker threads are
// sampled every ten seconds; once the request is answered no timer is left.
TEST(ClangdEngine, clangds_threads_are_sampled_while_it_has_a_request) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  TimePoint const opened = clock.now();
  EXPECT_FALSE(rig.engine->next_deadline());
  // Not an interactive request: it may wait a minute.
  auto pending = rig.ask("workspace/symbol", nullptr, 1);
  ASSERT_EQ(rig.wire->with_method("workspace/symbol").size(), 1u);
  std::vector<std::chrono::seconds> samples;
  for (int pass = 0; pass < 30 && !pending->answer; ++pass) {
    auto next = rig.engine->next_deadline();
    ASSERT_TRUE(next);
    if (*next > clock.now()) clock.advance(*next - clock.now());
    auto const at = std::chrono::duration_cast<std::chrono::seconds>(*next - opened);
    if (at % 10s == 0s && at < 60s) samples.push_back(at);
    rig.engine->handle_timers();
    ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.host.handed("cpu") == rig.wire->cpu_readers; }));
  }
  ASSERT_TRUE(pending->answer);
  EXPECT_EQ(samples, (std::vector<std::chrono::seconds>{10s, 20s, 30s, 40s, 50s}));
  EXPECT_FALSE(rig.engine->next_deadline());
}

TEST(ClangdEngine, crash_is_restarted_after_a_pause) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  auto pending = rig.ask("textDocument/hover", nullptr, 1);
  TimePoint const ended = clock.now();
  rig.clangd_closes();
  ASSERT_TRUE(pending->answer);
  EXPECT_EQ(pending->answer->kind, Answer::Kind::declined);
  EXPECT_TRUE(has_issue(*rig.engine, "engine-crashed"));
  // The exit is settled once clangd's log has been read to its end; clangd
  // starts again after a second.
  EXPECT_EQ(rig.engine->next_deadline(), ended + 1s);
  clock.advance(500ms);
  rig.engine->handle_timers();
  EXPECT_EQ(rig.engine->report()["lastExit"], nullptr);
  rig.clangd_log_ends();
  EXPECT_EQ(rig.engine->report()["lastExit"]["exitCondition"], "SIGHUP (signal 1)");
  EXPECT_EQ(rig.engine->next_deadline(), ended + 1s);
  EXPECT_EQ(rig.wire->starts.size(), 1u);
  clock.advance(500ms);
  rig.engine->handle_timers();
  // The old process is stopped on a thread of its own; its end starts the next.
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.wire->starts.size() == 2; }));
  EXPECT_EQ(rig.wire->with_method("initialize").size(), 2u);
  EXPECT_EQ(rig.engine->status().restarts, 1u);
  // A minute of a working clangd clears the Issue.
  rig.answer_initialize();
  clock.advance(60s);
  ASSERT_TRUE(rig.engine->next_deadline());
  rig.engine->handle_timers();
  EXPECT_FALSE(has_issue(*rig.engine, "engine-crashed"));
  EXPECT_FALSE(rig.engine->next_deadline());
}

// Ends clangd, then runs the timers until the next clangd has answered
// initialize; the time between is what the engine waited.
std::chrono::nanoseconds end_and_restart(Rig& rig, base::ManualClock& clock) {
  rig.clangd_ends();
  auto const ended = clock.elapsed();
  std::size_t const starts = rig.wire->starts.size();
  while (rig.wire->starts.size() == starts) {
    auto next = rig.engine->next_deadline();
    if (!next) return std::chrono::nanoseconds::max();
    if (*next > clock.now()) clock.advance(*next - clock.now());
    rig.engine->handle_timers();
    rig.host.pump_until(*rig.engine, [&] { return rig.wire->starts.size() > starts; }, 200ms);
  }
  rig.answer_initialize();
  return clock.elapsed() - ended;
}

// Exits space the restarts 1, 2, 4, 8 s apart (the restart gate: 10, 20, 40,
// 80 s); the fifth in five minutes is a crash loop that pauses clangd for a
// minute, the sixth for two, with what waited for it answered at once.
TEST(ClangdEngine, fifth_exit_in_five_minutes_is_a_crash_loop) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  std::vector<std::int64_t> waited;
  for (int exit = 1; exit <= 4; ++exit)
    waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(end_and_restart(rig, clock)).count());
  EXPECT_EQ(waited, (std::vector<std::int64_t>{1, 10, 20, 40}));
  EXPECT_FALSE(has_issue(*rig.engine, "engine-crash-loop"));

  TimePoint const fifth = clock.now();
  rig.clangd_ends();
  EXPECT_EQ(rig.engine->status().state, "unavailable");
  auto issues = rig.engine->status().issues;
  auto loop = std::ranges::find_if(issues, [](Issue const& i) { return i.code == "engine-crash-loop"; });
  ASSERT_NE(loop, issues.end());
  EXPECT_EQ(loop->message,
            "clangd exited 5 times in five minutes; marnel answers meanwhile and clangd is started again in 1 minute. "
            "Restart clangd to try now, or export a diagnostic bundle to report it");
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [](json const& e) {
    return e["kind"] == "engine-crash-loop" && e["detail"] == json{{"exits", 5}, {"restartInMinutes", 1}};
  }));
  auto meanwhile = rig.ask("textDocument/hover", nullptr, 9);
  ASSERT_TRUE(meanwhile->answer);  // at once, by the next engine
  EXPECT_EQ(meanwhile->answer->kind, Answer::Kind::declined);
  // The gate still spaces it: 80 s after the last restart, past the minute.
  auto next = rig.engine->next_deadline();
  while (next && *next < clock.now() + 60s) {
    clock.advance(*next - clock.now());
    rig.engine->handle_timers();
    next = rig.engine->next_deadline();
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - fifth, 80s);
  clock.advance(*next - clock.now());
  rig.engine->handle_timers();
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.wire->starts.size() == 6; }));
  rig.answer_initialize();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(end_and_restart(rig, clock)).count(), 2);
  issues = rig.engine->status().issues;
  loop = std::ranges::find_if(issues, [](Issue const& i) { return i.code == "engine-crash-loop"; });
  ASSERT_NE(loop, issues.end());
  EXPECT_NE(loop->message.find("exited 6 times in five minutes"), std::string::npos);
  EXPECT_NE(loop->message.find("in 2 minutes."), std::string::npos);
  // The user's restart starts again at once and forgets the loop.
  EXPECT_TRUE(rig.engine->restart_on_request());
  EXPECT_FALSE(has_issue(*rig.engine, "engine-crash-loop"));
}

// Two open files, a.cpp and b.cpp, on a clangd that ends by a fault.
std::pair<DocumentView, DocumentView> two_files_on_a_faulting_clangd(Rig& rig) {
  rig.wire->exit = {139, true};  // SIGSEGV
  rig.ready();
  rig.host.open("a.cpp", "int a;\n");
  rig.host.open("b.cpp", "int b;\n");
  rig.open_every_document();
  return {rig.host.docs[0], rig.host.docs[1]};
}

// clangd's log is read on a thread of its own, so its output can close
// before the last lines of its log, the crash report that names the file it
// was building, have been read. The end is judged once the log has been
// read to its end, whatever the clock did meanwhile: the named file alone
// is set aside, and the other file in flight is not blamed.
TEST(ClangdEngine, an_end_is_judged_once_clangds_last_lines_are_read) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  auto const [a, b] = two_files_on_a_faulting_clangd(rig);
  for (DocumentView const* doc : {&a, &b})
    rig.clangd_logs("I[10:00:00.000] ASTWorker building file " + doc->path + " version 1 with command ");
  rig.clangd_closes();
  // The engine's timers run up to the restart, and judge nothing yet.
  EXPECT_FALSE(rig.run_on(clock, [&] { return rig.recorded("engine-exit"); }, 999ms));
  EXPECT_EQ(rig.engine->report()["lastExit"], nullptr);
  rig.clangd_logs("Signalled while building preamble");
  rig.clangd_logs("  Filename: " + a.path);
  rig.clangd_log_ends();
  json const exit = rig.engine->report()["lastExit"];
  EXPECT_EQ(exit["suspectRule"], "named") << exit;
  EXPECT_EQ(exit["suspects"], json::array({a.path})) << exit;
  EXPECT_EQ(exit["exitCondition"], "SIGSEGV (signal 11)") << exit;
  EXPECT_FALSE(rig.recorded("exit-strike"));
  std::vector<std::string> aside;
  for (json const& e : rig.host.recorded)
    if (e["kind"] == "file-set-aside") aside.push_back(e["detail"].value("file", ""));
  EXPECT_EQ(aside, std::vector<std::string>{a.path});
  // Only the named file is kept from the next clangd.
  ASSERT_TRUE(rig.run_on(clock, [&] { return rig.wire->starts.size() == 2; }, 5s));
  rig.answer_initialize();
  auto reopened = [&](std::string const& uri) {
    return std::ranges::count_if(rig.wire->with_method("textDocument/didOpen"),
                                 [&](json const& m) { return m["params"]["textDocument"]["uri"] == uri; });
  };
  EXPECT_EQ(reopened(a.uri), 1);
  EXPECT_EQ(reopened(b.uri), 2);
}

// A fault while clangd builds two files gives each a first strike; a second
// fault within ten minutes sets both aside, and only then are they closed in
// clangd and kept from it.
TEST(ClangdEngine, builds_in_flight_are_blamed_at_the_second_fault) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  auto const [a, b] = two_files_on_a_faulting_clangd(rig);
  auto building = [&] {
    rig.clangd_logs("I[10:00:00.000] ASTWorker building file " + a.path + " version 1 with command ");
    rig.clangd_logs("I[10:00:00.000] ASTWorker building file " + b.path + " version 1 with command ");
  };
  building();
  end_and_restart(rig, clock);
  EXPECT_EQ(rig.engine->report()["lastExit"]["suspectRule"], "in-flight") << rig.engine->report()["lastExit"];
  EXPECT_EQ(std::ranges::count_if(rig.host.recorded, [](json const& e) { return e["kind"] == "exit-strike"; }), 2);
  EXPECT_FALSE(has_issue(*rig.engine, "file-ended-engine"));

  building();
  end_and_restart(rig, clock);
  auto issues = rig.engine->status().issues;
  EXPECT_TRUE(has_issue(*rig.engine, "file-ended-engine"));
  EXPECT_EQ(std::ranges::count_if(rig.host.recorded,
                                  [](json const& e) {
                                    return e["kind"] == "file-set-aside" &&
                                           e["detail"]["why"] ==
                                               "clangd ended by SIGSEGV (signal 11) while building it";
                                  }),
            2);
  // The new clangd was not given them, and is not asked about them.
  auto opened_since_start = [&](std::string const& uri) {
    auto last =
        std::ranges::find_last_if(rig.wire->sent, [](json const& m) { return m.value("method", "") == "initialize"; });
    return std::any_of(last.begin(), rig.wire->sent.end(), [&](json const& m) {
      return m.value("method", "") == "textDocument/didOpen" && m["params"]["textDocument"]["uri"] == uri;
    });
  };
  EXPECT_FALSE(opened_since_start(a.uri));
  EXPECT_FALSE(opened_since_start(b.uri));
  auto hover = rig.ask("textDocument/hover", &a, 3);
  ASSERT_TRUE(hover->answer);
  EXPECT_EQ(hover->answer->kind, Answer::Kind::declined);
  // Their term on the crash ledger is two minutes; then they go back.
  for (int pass = 0; pass < 10 && has_issue(*rig.engine, "file-ended-engine"); ++pass) {
    auto next = rig.engine->next_deadline();
    ASSERT_TRUE(next);
    if (*next > clock.now()) clock.advance(*next - clock.now());
    rig.engine->handle_timers();
  }
  EXPECT_FALSE(has_issue(*rig.engine, "file-ended-engine"));
  EXPECT_GE(clock.elapsed(), 2min);
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [](json const& e) { return e["kind"] == "file-handed-back"; }));
  EXPECT_TRUE(opened_since_start(a.uri));
  EXPECT_TRUE(opened_since_start(b.uri));

  // A server run started within their term still keeps them from clangd;
  // one clangd builds without ending is forgotten.
  std::string const ledger = rig.host.cache_directory() + "/crash-ledger.json";
  ASSERT_TRUE(std::filesystem::exists(ledger));
  base::ManualClock earlier;  // reads the time the terms began
  Rig next([&](Options& o) { o.clock = earlier.clock(); });
  std::filesystem::copy_file(ledger, next.host.cache_directory() + "/crash-ledger.json");
  next.ready();
  next.host.docs.push_back(a);
  next.engine->document({DocumentChange::open, next.host.docs[0], nullptr});
  EXPECT_TRUE(next.wire->with_method("textDocument/didOpen").empty());
  EXPECT_TRUE(has_issue(*next.engine, "file-ended-engine"));
  // Kept where the earlier run put it: no new set-aside.
  EXPECT_TRUE(std::ranges::any_of(next.host.recorded, [&](json const& e) {
    return e["kind"] == "file-kept-aside" &&
           e["detail"] == json{{"file", a.path}, {"exits", 1}, {"condition", "SIGSEGV (signal 11)"}};
  }));
  EXPECT_FALSE(std::ranges::any_of(next.host.recorded, [](json const& e) { return e["kind"] == "file-set-aside"; }));

  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics", {{"uri", b.uri}, {"diagnostics", json::array()}}));
  std::ifstream in(ledger);
  std::string const text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("b.cpp"), std::string::npos);
  EXPECT_NE(text.find("a.cpp"), std::string::npos);
  EXPECT_EQ(std::ranges::count_if(
                rig.host.recorded,
                [&](json const& e) { return e["kind"] == "crash-ledger-cleared" && e["detail"]["file"] == b.path; }),
            1);
}

// A clangd that ends by SIGSEGV, and the record of its end once settled.
struct Segfaulting {
  Segfaulting() {
    rig.wire->exit = {139, true};
    rig.ready();
  }
  json settled_exit() {
    clock.advance(500ms);
    rig.engine->handle_timers();
    return rig.engine->report()["lastExit"];
  }
  base::ManualClock clock;
  Rig rig{[this](Options& o) { o.clock = clock.clock(); }};
};

// A file clangd finished building is no suspect of a later end, and the
// builds of a clangd that ended are no longer reported as running.
TEST(ClangdEngine, a_build_clangd_finished_is_not_blamed_for_its_end) {
  Segfaulting ending;
  Rig& rig = ending.rig;
  rig.host.open("a.cpp", "int a;\n");
  rig.host.open("b.cpp", "int b;\n");
  rig.open_every_document();
  DocumentView const& a = rig.host.docs[0];
  DocumentView const& b = rig.host.docs[1];
  for (DocumentView const* doc : {&a, &b})
    rig.clangd_logs("I[10:00:00.000] ASTWorker building file " + doc->path + " version 1 with command ");
  rig.file_status(a, "idle");
  EXPECT_EQ(rig.engine->report()["buildsInFlight"], json::array({b.path}));
  rig.clangd_ends();
  EXPECT_EQ(rig.engine->report()["buildsInFlight"], json::array());
  json const exit = ending.settled_exit();
  EXPECT_EQ(exit["suspectRule"], "in-flight") << exit;
  EXPECT_EQ(exit["suspects"], json::array({b.path})) << exit;
}

// An end with no build in flight and no file named suspects the files
// edited just before it.
TEST(ClangdEngine, an_end_without_builds_suspects_the_file_just_edited) {
  Segfaulting ending;
  Rig& rig = ending.rig;
  DocumentView& edited = rig.host.open("edited.cpp", "int e;\n");
  rig.engine->document({DocumentChange::open, edited, nullptr});
  rig.change(edited, "int e;\nint f;\n");
  rig.clangd_ends();
  json const exit = ending.settled_exit();
  EXPECT_EQ(exit["suspectRule"], "guessed") << exit;
  EXPECT_EQ(exit["suspects"], json::array({edited.path})) << exit;
}

// A file that waits for the database to have it and is set aside meanwhile
// stays with the next engine when its wait ends.
TEST(ClangdEngine, a_waiting_file_set_aside_meanwhile_is_not_given_to_clangd) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.wire->exit = {139, true};  // SIGSEGV
  std::string const root = rig.host.root_directory();
  for (std::string name : {"x.cpp", "y.cpp"}) std::ofstream(root + "/" + name) << "int " << name[0] << ";\n";
  normalize::EnginePlan plan;
  plan.entries.push_back({root, root + "/y.cpp", {"clang++", "-c", "y.cpp"}, "", "", {}, {}});
  ASSERT_TRUE(rig.start_on_plan_without_modules(plan));
  DocumentView const& x = rig.host.open("x.cpp", "int x;\n");
  rig.engine->document({DocumentChange::open, x, nullptr});
  ASSERT_TRUE(rig.recorded("file-waits-for-database"));
  auto opened_x = [&] {
    return std::ranges::any_of(rig.wire->with_method("textDocument/didOpen"),
                               [&](json const& m) { return m["params"]["textDocument"]["uri"] == x.uri; });
  };
  rig.clangd_logs("Signalled during AST worker action: Build AST");
  rig.clangd_logs("  Filename: " + x.path);
  end_and_restart(rig, clock);
  ASSERT_TRUE(rig.recorded("file-set-aside"));
  for (int i = 0; i < 20; ++i) {
    clock.advance(1s);
    rig.engine->handle_timers();
  }
  EXPECT_FALSE(opened_x());
  auto hover = rig.ask("textDocument/hover", &x, 5);
  ASSERT_TRUE(hover->answer);
  EXPECT_EQ(hover->answer->kind, Answer::Kind::declined);
}

// A file that crashed clangd twice stays away after its term while nothing
// changed; when the module it imports changes, it goes back, without an
// edit of its own.
TEST(ClangdEngine, a_file_held_for_crashes_returns_when_a_module_it_imports_changes) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.wire->exit = {139, true};  // SIGSEGV
  std::string const root = rig.host.root_directory();
  write_project(root,
                {{"m.cppm", "export module m;\nexport int f();\n"}, {"a.cpp", "import m;\nint g() { return f(); }\n"}});
  normalize::EnginePlan plan;
  plan.entries.push_back({root, root + "/m.cppm", {"clang++-22", root + "/m.cppm"}, "m", "m", {}, {}});
  plan.entries.push_back({root, root + "/a.cpp", {"clang++-22", root + "/a.cpp"}, "", "", {"m"}, {}});
  plan.modules.push_back({"m", {}, ""});
  rig.engine->start(rig.host);
  rig.answer_initialize();
  rig.engine->apply(&plan);
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.host.handed("executable-identity") > 0; }));
  DocumentView& a = rig.host.open("a.cpp", "import m;\nint g() { return f(); }\n");
  rig.engine->document({DocumentChange::open, a, nullptr});
  auto opened_since_start = [&] {
    auto last =
        std::ranges::find_last_if(rig.wire->sent, [](json const& m) { return m.value("method", "") == "initialize"; });
    return std::any_of(last.begin(), rig.wire->sent.end(), [&](json const& m) {
      return m.value("method", "") == "textDocument/didOpen" && m["params"]["textDocument"]["uri"] == a.uri;
    });
  };
  auto crash_on_a = [&] {
    rig.clangd_logs("Signalled during AST worker action: Build AST");
    rig.clangd_logs("  Filename: " + a.path);
    end_and_restart(rig, clock);
  };
  // Runs the engine's timers for a while of the test clock.
  auto run_for = [&](std::chrono::minutes span) {
    auto const end = clock.now() + span;
    while (clock.now() < end) {
      auto next = rig.engine->next_deadline();
      if (!next || *next > end) {
        clock.advance(end - clock.now());
      } else if (*next > clock.now()) {
        clock.advance(*next - clock.now());
      }
      rig.engine->handle_timers();
      rig.host.pump(*rig.engine);
    }
  };
  crash_on_a();
  EXPECT_FALSE(opened_since_start());
  run_for(3min);  // the first term is two minutes
  ASSERT_TRUE(opened_since_start());
  crash_on_a();
  std::string const ledger = rig.host.cache_directory() + "/crash-ledger.json";
  json const entry = json::parse(os::fs::read(ledger).value_or("{}"), nullptr, false)["files"][key_of(a.path)];
  EXPECT_EQ(entry["exits"], 2) << entry;
  EXPECT_EQ(entry["closureAtLastExit"].get<std::string>().size(), 64u) << entry;
  run_for(10min);  // past the term of four minutes: nothing changed
  EXPECT_FALSE(opened_since_start());
  EXPECT_TRUE(has_issue(*rig.engine, "file-ended-engine"));

  std::ofstream(root + "/m.cppm") << "export module m;\nexport int f();\nexport int h();\n";
  rig.clangd_logs("I[10:00:00.000] Built module m to " + root + "/m.pcm");
  run_for(1min);
  EXPECT_TRUE(opened_since_start());
  EXPECT_FALSE(has_issue(*rig.engine, "file-ended-engine"));
}

// The plan of a.cpp and b.cpp (b's flag given) from the model `source`.
normalize::EnginePlan two_file_plan(std::string const& root, std::string source, std::string const& b_flag,
                                    std::string const& a_flag = {}) {
  normalize::EnginePlan plan;
  std::vector<std::string> a_command{"clang++-22", root + "/a.cpp"};
  if (!a_flag.empty()) a_command.insert(a_command.begin() + 1, a_flag);
  plan.entries.push_back({root, root + "/a.cpp", std::move(a_command), "", "", {}, {}});
  plan.entries.push_back({root, root + "/b.cpp", {"clang++-22", b_flag, root + "/b.cpp"}, "", "", {}, {}});
  plan.model_source = std::move(source);
  return plan;
}

// clangd serves a.cpp and b.cpp, both open, on the plan of a model (the
// provisional one unless named), on a clock of the test's; it ends by
// SIGSEGV when it ends.
class TwoOpenFiles : public ::testing::Test {
 protected:
  void open(std::string const& source = "inferred");
  DocumentView const& a() const { return rig.host.docs[0]; }
  DocumentView const& b() const { return rig.host.docs[1]; }

  base::ManualClock clock;
  Rig rig{[this](Options& o) { o.clock = clock.clock(); }};
  std::string const root = rig.host.root_directory();
};

void TwoOpenFiles::open(std::string const& source) {
  rig.wire->exit = {139, true};
  write_project(root, {{"a.cpp", "int a;\n"}, {"b.cpp", "int b;\n"}});
  normalize::EnginePlan const inferred = two_file_plan(root, source, "-O0");
  rig.engine->start(rig.host);
  rig.answer_initialize();
  rig.engine->apply(&inferred);
  // Started again without modules support.
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.wire->starts.size() == 2; }));
  rig.answer_initialize();
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.host.handed("executable-identity") > 0; }));
  rig.host.open("a.cpp", "int a;\n");
  rig.host.open("b.cpp", "int b;\n");
  rig.engine->document({DocumentChange::open, rig.host.docs[0], nullptr});
  rig.engine->document({DocumentChange::open, rig.host.docs[1], nullptr});
}

// b crashes clangd, and the ledger holds it; a is left unanswered at two
// exits: set aside, but not ledgered.
void set_aside_two(Rig& rig, base::ManualClock& clock) {
  DocumentView const& a = rig.host.docs[0];
  DocumentView const& b = rig.host.docs[1];
  auto set_aside = [&](DocumentView const& doc) {
    return std::ranges::any_of(rig.host.recorded, [&](json const& e) {
      return e["kind"] == "file-set-aside" && e["detail"]["file"] == doc.path;
    });
  };
  rig.clangd_logs("Signalled during AST worker action: Build AST");
  rig.clangd_logs("  Filename: " + b.path);
  end_and_restart(rig, clock);
  for (int exit = 0; exit < 2; ++exit) {
    clock.advance(11s);  // past the edits that make a file a suspect
    rig.ask("textDocument/hover", &a, 10 + exit);
    end_and_restart(rig, clock);
  }
  ASSERT_TRUE(set_aside(a));
  ASSERT_TRUE(set_aside(b));
  std::string const ledger = os::fs::read(rig.host.cache_directory() + "/crash-ledger.json").value_or("");
  ASSERT_EQ(ledger.find(key_of(a.path)), std::string::npos);
  ASSERT_NE(ledger.find(key_of(b.path)), std::string::npos);
}

// A file set aside without a ledger entry goes back to clangd when the plan
// gives it another command, saying why; one the ledger holds stays though
// its command changed too.
TEST_F(TwoOpenFiles, a_set_aside_file_whose_command_changes_goes_back) {
  open("zuvo");
  ASSERT_FALSE(HasFatalFailure());
  set_aside_two(rig, clock);
  ASSERT_FALSE(HasFatalFailure());
  DocumentView const& a = this->a();
  DocumentView const& b = this->b();
  std::size_t const sent = rig.wire->sent.size();
  auto opened_after = [&](DocumentView const& doc) {
    return std::any_of(
        rig.wire->sent.begin() + static_cast<std::ptrdiff_t>(sent), rig.wire->sent.end(), [&](json const& m) {
          return m.value("method", "") == "textDocument/didOpen" && m["params"]["textDocument"]["uri"] == doc.uri;
        });
  };
  auto handed_back = [&](DocumentView const& doc) {
    return std::ranges::count_if(rig.host.recorded, [&](json const& e) {
      return e["kind"] == "file-handed-back" && e["detail"]["file"] == key_of(doc.path);
    });
  };
  // The same commands change nothing.
  normalize::EnginePlan const same = two_file_plan(root, "zuvo", "-O0");
  rig.engine->apply(&same);
  EXPECT_EQ(handed_back(a), 0);
  EXPECT_FALSE(opened_after(a));

  normalize::EnginePlan const changed = two_file_plan(root, "zuvo", "-O2", "-O1");
  rig.engine->apply(&changed);
  auto back = std::ranges::find_if(rig.host.recorded, [&](json const& e) {
    return e["kind"] == "file-handed-back" && e["detail"]["file"] == key_of(a.path);
  });
  ASSERT_NE(back, rig.host.recorded.end());
  EXPECT_EQ((*back)["detail"]["why"], "command changed");
  EXPECT_TRUE(opened_after(a));
  EXPECT_EQ(handed_back(b), 0);
  EXPECT_FALSE(opened_after(b));
}

// Files set aside while the workspace planned from scanned sources go back
// when the build tool's model arrives, but one the crash ledger holds stays,
// also when the plan then gives it other flags.
TEST_F(TwoOpenFiles, the_build_tools_model_hands_back_what_the_provisional_one_set_aside) {
  open();
  ASSERT_FALSE(HasFatalFailure());
  DocumentView const& a = this->a();
  DocumentView const& b = this->b();
  set_aside_two(rig, clock);
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  std::size_t const sent = rig.wire->sent.size();
  auto opened_after = [&](DocumentView const& doc) {
    return std::any_of(
        rig.wire->sent.begin() + static_cast<std::ptrdiff_t>(sent), rig.wire->sent.end(), [&](json const& m) {
          return m.value("method", "") == "textDocument/didOpen" && m["params"]["textDocument"]["uri"] == doc.uri;
        });
  };
  normalize::EnginePlan const built = two_file_plan(root, "zuvo", "-O0");
  rig.engine->apply(&built);
  auto replaced =
      std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "provisional-model-replaced"; });
  ASSERT_NE(replaced, rig.host.recorded.end());
  EXPECT_EQ((*replaced)["detail"]["filesHandedBack"], json::array({key_of(a.path)}));
  EXPECT_TRUE(opened_after(a));
  EXPECT_FALSE(opened_after(b));

  // Other flags for b do not bring it back while the ledger holds it.
  normalize::EnginePlan const flags = two_file_plan(root, "zuvo", "-O2");
  rig.engine->apply(&flags);
  for (int pass = 0; pass < 5; ++pass) {
    rig.engine->handle_timers();
    rig.host.pump(*rig.engine);
  }
  EXPECT_FALSE(opened_after(b));
  EXPECT_FALSE(std::ranges::any_of(rig.host.recorded, [&](json const& e) {
    return e["kind"] == "file-handed-back" && e["detail"]["file"] == key_of(b.path);
  }));
}

// The exits and strikes counted under the provisional model start over with
// the build tool's: files that were in flight at an exit then are struck
// anew at their next exit, not set aside.
TEST_F(TwoOpenFiles, exits_and_strikes_start_over_when_the_build_tools_model_replaces_the_provisional_one) {
  open();
  ASSERT_FALSE(HasFatalFailure());
  DocumentView const& a = this->a();
  DocumentView const& b = this->b();
  auto strikes = [&] {
    return std::ranges::count_if(rig.host.recorded, [](json const& e) { return e["kind"] == "exit-strike"; });
  };
  // Two builds in flight: neither is to blame at the first fault.
  auto building = [&] {
    rig.clangd_logs("I[10:00:00.000] ASTWorker building file " + a.path + " version 1 with command ");
    rig.clangd_logs("I[10:00:00.000] ASTWorker building file " + b.path + " version 1 with command ");
  };
  building();
  end_and_restart(rig, clock);
  ASSERT_EQ(strikes(), 2);
  ASSERT_EQ(rig.engine->report()["recentExits"], 1);

  normalize::EnginePlan const built = two_file_plan(root, "zuvo", "-O0");
  rig.engine->apply(&built);
  ASSERT_TRUE(
      std::ranges::any_of(rig.host.recorded, [](json const& e) { return e["kind"] == "provisional-model-replaced"; }));
  EXPECT_EQ(rig.engine->report()["recentExits"], 0);

  building();
  end_and_restart(rig, clock);
  EXPECT_EQ(strikes(), 4);
  EXPECT_EQ(rig.engine->report()["recentExits"], 1);
  EXPECT_FALSE(std::ranges::any_of(rig.host.recorded, [](json const& e) { return e["kind"] == "file-set-aside"; }));
  EXPECT_FALSE(has_issue(*rig.engine, "file-ended-engine"));
}

// The digest of the clangd executable is taken on a worker: a document
// opened before it comes is answered at once, held as the ledger's entry
// holds it, and judged again when it comes: a file that ended another
// clangd goes to this one, and an exit meanwhile waits for the digest.
TEST(ClangdEngine, ledger_judges_files_opened_before_the_executable_digest_comes) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.host.held_kinds.insert("executable-identity");
  rig.wire->exit = {139, true};  // SIGSEGV
  std::string const ledger = rig.host.cache_directory() + "/crash-ledger.json";
  {
    CrashLedger held;
    auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(clock.wall_now());
    std::string const root = rig.host.root_directory();
    held.exited(key_of(root + "/a.cpp"), root + "/a.cpp", base::sha256_hex(""), "SIGSEGV (signal 11)", "", "", wall);
    held.exited(key_of(root + "/b.cpp"), root + "/b.cpp", std::string(64, '0'), "SIGSEGV (signal 11)", "", "", wall);
    ASSERT_TRUE(write_crash_ledger(ledger, held));
  }
  rig.ready();
  rig.host.open("a.cpp", "int a;\n");
  rig.host.open("b.cpp", "int b;\n");
  rig.host.open("c.cpp", "int c;\n");
  DocumentView const& a = rig.host.docs[0];
  DocumentView const& b = rig.host.docs[1];
  DocumentView const& c = rig.host.docs[2];
  // Given to the clangd that runs now.
  auto opened = [&](DocumentView const& doc) {
    auto last =
        std::ranges::find_last_if(rig.wire->sent, [](json const& m) { return m.value("method", "") == "initialize"; });
    return std::any_of(last.begin(), rig.wire->sent.end(), [&](json const& m) {
      return m.value("method", "") == "textDocument/didOpen" && m["params"]["textDocument"]["uri"] == doc.uri;
    });
  };
  for (DocumentView const* doc : {&a, &b, &c}) rig.engine->document({DocumentChange::open, *doc, nullptr});
  EXPECT_FALSE(opened(a));
  EXPECT_FALSE(opened(b));
  EXPECT_TRUE(opened(c));
  EXPECT_TRUE(has_issue(*rig.engine, "file-ended-engine"));

  // clangd dies on c before the digest is known: c is set aside now, and
  // ledgered once the digest comes.
  rig.clangd_logs("Signalled during AST worker action: Build AST");
  rig.clangd_logs("  Filename: " + c.path);
  end_and_restart(rig, clock);
  EXPECT_FALSE(opened(a));
  EXPECT_FALSE(opened(b));
  EXPECT_FALSE(opened(c));
  EXPECT_NE(os::fs::read(ledger).value_or("").find(key_of(b.path)), std::string::npos);
  EXPECT_EQ(os::fs::read(ledger).value_or("").find(key_of(c.path)), std::string::npos);

  rig.host.held_kinds.clear();
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.host.handed("executable-identity") > 0; }));
  auto text = os::fs::read(ledger).value_or("");
  EXPECT_NE(text.find(key_of(a.path)), std::string::npos);
  EXPECT_EQ(text.find(key_of(b.path)), std::string::npos) << "an entry of another clangd is pruned";
  EXPECT_NE(text.find(key_of(c.path)), std::string::npos);
  EXPECT_FALSE(opened(a));
  EXPECT_TRUE(opened(b));
  EXPECT_FALSE(opened(c));
  EXPECT_TRUE(has_issue(*rig.engine, "file-ended-engine"));
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [&](json const& e) {
    return e["kind"] == "file-handed-back" && e["detail"]["file"] == b.path;
  }));
  EXPECT_FALSE(std::ranges::any_of(rig.host.recorded, [&](json const& e) {
    return e["kind"] == "file-handed-back" && e["detail"]["file"] != b.path;
  }));
}

// A file whose requests keep timing out is closed in clangd and clangd is
// restarted without it, but not while the user types in another file.
TEST(ClangdEngine, reclaiming_restart_waits_for_a_pause_in_typing) {
  base::ManualClock clock;
  Rig rig([&](Options& o) {
    o.clock = clock.clock();
    o.request_timeout_ms = 1000;
  });
  rig.ready();
  rig.host.open("a.cpp", "int a;\n");
  rig.host.open("b.cpp", "int b;\n");
  DocumentView const& a = rig.host.docs[0];
  DocumentView& b = rig.host.docs[1];
  rig.engine->document({DocumentChange::open, a, nullptr});
  rig.engine->document({DocumentChange::open, b, nullptr});
  // Built once: a file still awaiting its first diagnostics is not charged.
  for (DocumentView const* doc : std::initializer_list<DocumentView const*>{&a, &b})
    rig.clangd_says(
        lsp::make_notification("textDocument/publishDiagnostics", {{"uri", doc->uri}, {"diagnostics", json::array()}}));
  clock.advance(11s);  // past the rebuild after opening
  rig.ask("textDocument/references", &a, 1);
  clock.advance(1s);
  rig.engine->handle_timers();
  rig.ask("textDocument/references", &a, 2);
  clock.advance(500ms);
  rig.change(b, "int b2;\n");
  TimePoint const edited = clock.now();
  clock.advance(500ms);
  rig.engine->handle_timers();  // the second time-out sets a.cpp aside
  EXPECT_TRUE(has_issue(*rig.engine, "file-quarantined"));
  auto closes = rig.wire->with_method("textDocument/didClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"]["textDocument"]["uri"], a.uri);
  rig.engine->handle_timers();
  EXPECT_EQ(rig.wire->starts.size(), 1u);
  EXPECT_EQ(rig.engine->next_deadline(), edited + 3s);
  auto postponed = [&] {
    return std::ranges::count_if(rig.host.recorded, [](json const& e) {
      return e["kind"] == "engine-restart-postponed" &&
             e["detail"] ==
                 json{{"reason", "clangd kept working on a.cpp after it was set aside"}, {"cause", "recovery"}};
    });
  };
  EXPECT_EQ(postponed(), 1);
  clock.advance(edited + 3s - clock.now());
  rig.engine->handle_timers();
  EXPECT_EQ(postponed(), 1);  // once per wait
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.wire->starts.size() == 2; }));
  EXPECT_EQ(rig.engine->report()["restartHistory"][0]["reason"], "clangd kept working on a.cpp after it was set aside");
}

// The implementation unit of a module a file imports is opened in clangd
// for its index once the editor has been quiet for a while, one at a time,
// and closed once it is built.
TEST(ClangdEngine, implementation_units_of_what_a_file_imports_are_indexed) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  std::string const root = rig.host.root_directory();
  write_project(root, {{"m.cppm", "export module m;\nexport int f();\n"},
                       {"m_impl.cpp", "module m;\nint f() { return 1; }\n"},
                       {"a.cpp", "import m;\nint main() { return f(); }\n"}});
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "import m;\nint main() { return f(); }\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics", {{"uri", doc.uri}, {"diagnostics", json::array()}}));
  rig.host.to_client.clear();
  std::string const impl = base::path_to_uri(root + "/m_impl.cpp", base::PathStyle::posix);
  auto opened = [&] {
    return std::ranges::count_if(rig.wire->with_method("textDocument/didOpen"),
                                 [&](json const& m) { return m["params"]["textDocument"]["uri"] == impl; });
  };
  // The database's units are read on a thread; once they are, the unit waits for quiet.
  ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] {
    return std::ranges::any_of(rig.host.recorded, [](json const& e) { return e["kind"] == "database-units-read"; });
  }));
  EXPECT_EQ(opened(), 0);  // the editor was busy a moment ago
  ASSERT_EQ(rig.engine->next_deadline(), clock.now() + 10s);
  clock.advance(10s);
  rig.engine->handle_timers();
  EXPECT_EQ(opened(), 1);
  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics", {{"uri", impl}, {"diagnostics", json::array()}}));
  EXPECT_TRUE(rig.host.to_client.empty());  // its diagnostics are not the editor's
  EXPECT_TRUE(
      std::ranges::any_of(rig.host.recorded, [](json const& e) { return e["kind"] == "implementation-indexed"; }));
  // Built, it is closed: clangd's index keeps what it found.
  auto closes = rig.wire->with_method("textDocument/didClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"]["textDocument"]["uri"], impl);
  // Built and unchanged, it is not opened again.
  rig.engine->document({DocumentChange::close, doc, nullptr});
  rig.engine->document({DocumentChange::open, doc, nullptr});
  clock.advance(10s);
  if (auto next = rig.engine->next_deadline(); next && *next <= clock.now()) rig.engine->handle_timers();
  EXPECT_EQ(opened(), 1);
}

// A project of two modules whose implementation units the engine indexes:
// the rig is ready once the database's units are read.
struct IndexRig {
  explicit IndexRig(
      std::vector<std::pair<std::string, std::string>> files = {{"m.cppm", "export module m;\nexport int f();\n"},
                                                                {"m1.cpp", "module m;\nint f() { return 1; }\n"},
                                                                {"m2.cpp", "module m;\nint g() { return 2; }\n"},
                                                                {"n1.cpp", "module n;\nint h() { return 3; }\n"}})
      : rig([this](Options& o) { o.clock = clock.clock(); }) {
    root = rig.host.root_directory();
    write_project(root, files);
    rig.ready();
    EXPECT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.recorded("database-units-read"); }));
  }
  std::string uri(std::string_view name) const {
    return base::path_to_uri(root + "/" + std::string(name), base::PathStyle::posix);
  }
  // The files opened in clangd, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (json const& m : rig.wire->with_method("textDocument/didOpen"))
      out.push_back(std::string(base::file_name(m["params"]["textDocument"]["uri"].get<std::string>())));
    return out;
  }
  void built(std::string_view name, json diagnostics = json::array()) {
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", uri(name)}, {"diagnostics", std::move(diagnostics)}}));
  }
  void pass(std::chrono::nanoseconds by) {
    clock.advance(by);
    rig.engine->handle_timers();
  }
  json index() const { return rig.engine->report()["implementationIndex"]; }

  base::ManualClock clock;
  Rig rig;
  std::string root;
};

// Once clangd is quiet, every implementation unit of the plan is built for
// the index, one at a time; a pending request puts the sweep off.
TEST(ClangdEngine, quiet_clangd_indexes_every_implementation_unit_once) {
  IndexRig r;
  EXPECT_TRUE(r.index()["sweepScheduled"]);
  auto asked = r.rig.ask("textDocument/references", nullptr, 1);
  r.pass(15s);
  EXPECT_TRUE(r.opened().empty());  // a request is pending: the sweep waits
  EXPECT_EQ(r.index()["queued"], 0);
  json const sent = last(r.rig.wire->with_method("textDocument/references"));
  r.rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", nullptr}});
  r.pass(15s);
  EXPECT_EQ(r.opened(), (std::vector<std::string>{"m1.cpp"}));
  EXPECT_EQ(r.index()["queued"], 2);
  EXPECT_EQ(r.index()["running"], 1);
  EXPECT_EQ(r.rig.engine->report()["backgroundUnits"], json::array({r.root + "/m1.cpp"}));

  // A build that cannot find a header leaves the unit's definitions out.
  json const missing = {
      {"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
      {"severity", 1},
      {"message", "'gone.h' file not found"}};
  r.built("m1.cpp", json::array({{{"severity", 2}, {"message", "unused"}}, missing}));
  auto issues = r.rig.engine->status().issues;
  auto unreadable = std::ranges::find(issues, std::string("implementation-unreadable"), &Issue::code);
  ASSERT_NE(unreadable, issues.end());
  EXPECT_EQ(unreadable->message,
            "1 implementation unit cannot be read (m1.cpp: 'gone.h' file not found); definitions in it are not "
            "reached by go-to-definition");
  EXPECT_EQ(unreadable->command, "marnel.showLogs");
  EXPECT_EQ(unreadable->category, "code");
  // Built, it is closed; what clangd publishes for the closed file is not
  // the editor's.
  EXPECT_EQ(r.rig.wire->with_method("textDocument/didClose").size(), 1u);
  r.built("m1.cpp");
  EXPECT_TRUE(r.rig.host.to_client.empty());

  r.built("m2.cpp");
  r.built("n1.cpp");
  EXPECT_EQ(r.opened(), (std::vector<std::string>{"m1.cpp", "m2.cpp", "n1.cpp"}));
  EXPECT_EQ(r.index(), (json{{"built", 3},
                             {"queued", 0},
                             {"unreadable", 1},
                             {"on", true},
                             {"running", 0},
                             {"sweepComplete", true},
                             {"sweepScheduled", false}}));
  r.pass(60s);
  EXPECT_EQ(r.opened().size(), 3u);  // never again for this clangd

  // A change on disk builds it again; a build that finds everything clears the Issue.
  r.rig.engine->notify(lsp::make_notification("workspace/didChangeWatchedFiles",
                                              {{"changes", json::array({{{"uri", r.uri("m1.cpp")}, {"type", 2}}})}}));
  r.pass(1s);
  EXPECT_EQ(last(r.opened()), "m1.cpp");
  r.built("m1.cpp");
  EXPECT_FALSE(has_issue(*r.rig.engine, "implementation-unreadable"));
  EXPECT_EQ(r.index()["unreadable"], 0);
}

// The units of an opened file's own module go first, at most sixteen of
// them, never the file itself; an import of a partition of its own module
// names that module again and adds nothing.
TEST(ClangdEngine, opening_a_module_unit_queues_sixteen_units_of_its_module) {
  std::vector<std::pair<std::string, std::string>> files{{"m.cppm", "export module m;\nexport import :p;\n"},
                                                         {"m-p.cppm", "export module m:p;\n"}};
  for (int i = 0; i < 20; ++i) files.emplace_back(std::format("m{:02}.cpp", i), "module m;\nimport :p;\n");
  IndexRig r(files);
  EXPECT_EQ(r.index()["queued"], 0);
  DocumentView& doc = r.rig.host.open("m00.cpp", "module m;\nimport :p;\n");
  r.rig.engine->document({DocumentChange::open, doc, nullptr});
  EXPECT_EQ(r.index()["queued"], 16);
  r.pass(10s);  // the editor is quiet: the last queued goes first
  std::vector<std::string> opened = r.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "m00.cpp");  // the editor's
  EXPECT_EQ(opened[1], "m16.cpp");
  EXPECT_EQ(r.index()["queued"], 15);
}

// A unit that does not build in two minutes is closed and kept out of the
// background; clangd is restarted only when it made no progress meanwhile
// and its last word on the unit named work.
TEST(ClangdEngine, unit_that_does_not_build_in_two_minutes) {
  struct Case {
    std::string state;
    bool answered_lately;
    bool restart;
    bool slow;
  };
  for (Case const& c : std::vector<Case>{{"", false, true, false},
                                         {"parsing includes", false, true, false},
                                         {"idle", false, false, false},
                                         {"", true, false, true}}) {
    SCOPED_TRACE(c.state + (c.answered_lately ? " answered" : ""));
    IndexRig r({{"m.cppm", "export module m;\nexport int f();\n"}, {"m1.cpp", "module m;\nint f() { return 1; }\n"}});
    r.pass(15s);
    ASSERT_EQ(r.opened(), (std::vector<std::string>{"m1.cpp"}));
    if (!c.state.empty())
      r.rig.clangd_says(
          lsp::make_notification("textDocument/clangd.fileStatus", {{"uri", r.uri("m1.cpp")}, {"state", c.state}}));
    r.pass(110s);
    if (c.answered_lately) {
      r.rig.ask("textDocument/references", nullptr, 1);
      json const sent = last(r.rig.wire->with_method("textDocument/references"));
      r.rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", nullptr}});
    }
    r.pass(9s);
    EXPECT_TRUE(r.rig.wire->with_method("textDocument/didClose").empty());  // 119 s
    r.pass(1s);
    EXPECT_EQ(r.rig.wire->with_method("textDocument/didClose").size(), 1u);
    auto stuck =
        std::ranges::find_if(r.rig.host.recorded, [](json const& e) { return e["kind"] == "background-unit-stuck"; });
    ASSERT_NE(stuck, r.rig.host.recorded.end());
    EXPECT_EQ((*stuck)["detail"]["clangdState"], c.state);
    EXPECT_EQ(r.rig.recorded("background-unit-slow"), c.slow);
    auto restart = std::ranges::find_if(r.rig.host.recorded,
                                        [](json const& e) { return e["kind"] == "engine-restart-scheduled"; });
    EXPECT_EQ(restart != r.rig.host.recorded.end(), c.restart);
    if (c.restart && restart != r.rig.host.recorded.end())
      EXPECT_EQ((*restart)["detail"]["reason"], "clangd kept working on m1.cpp");
    // Unchanged, it is not opened without the editor again.
    r.rig.engine->notify(lsp::make_notification("workspace/didChangeWatchedFiles",
                                                {{"changes", json::array({{{"uri", r.uri("m1.cpp")}, {"type", 2}}})}}));
    r.pass(1s);
    EXPECT_EQ(r.opened().size(), 1u);
  }
}

// At most twelve files are open in clangd without the editor: the built one
// used longest ago makes room, and none is opened while all still build.
TEST(ClangdEngine, background_units_are_at_most_twelve) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  std::string const root = rig.host.root_directory();
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 14; ++i) files.emplace_back(std::format("u{:02}.cpp", i), std::format("int u{};\n", i));
  write_project(root, files);
  rig.ready();
  auto warm = [&](int from, int to) {
    std::vector<std::string> paths;
    for (int i = from; i < to; ++i) paths.push_back(root + "/" + files[i].first);
    rig.engine->warm(paths);
    rig.engine->handle_timers();
  };
  auto uri = [&](int i) { return base::path_to_uri(root + "/" + files[i].first, base::PathStyle::posix); };
  auto closed = [&] {
    std::vector<std::string> out;
    for (json const& m : rig.wire->with_method("textDocument/didClose"))
      out.push_back(m["params"]["textDocument"]["uri"]);
    return out;
  };
  warm(0, 5);
  clock.advance(1s);
  warm(5, 10);
  clock.advance(1s);
  warm(10, 13);  // the thirteenth finds twelve units still building
  EXPECT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 12u);
  EXPECT_TRUE(closed().empty());
  for (int built : {7, 3})
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", uri(built)}, {"diagnostics", json::array()}}));
  clock.advance(1s);
  warm(12, 13);
  EXPECT_EQ(closed(), std::vector<std::string>{uri(3)});  // built, and opened a second before u07
  clock.advance(1s);
  warm(13, 14);
  EXPECT_EQ(closed(), (std::vector<std::string>{uri(3), uri(7)}));
  EXPECT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 14u);
}

// A file whose text on disk names a module ending in '.' is kept from
// clangd, whatever the editor holds, until a saved text is safe; watched-file
// changes of it are kept from clangd too, and many at once are read off the
// session thread.
TEST(ClangdEngine, text_on_disk_that_would_stall_clangd_is_kept_from_it) {
  Rig rig;
  rig.ready();
  auto write = [&](std::string name, std::string text) {
    std::ofstream(rig.host.root_directory() + "/" + name) << text;
    return rig.host.root_directory() + "/" + name;
  };
  std::string const path = write("m.cppm", "export module m.\nexport int f();\n");
  rig.host.open("m.cppm", "export module m;\nexport int f();\n");
  DocumentView const& doc = rig.host.docs[0];
  rig.engine->document({DocumentChange::open, doc, nullptr});
  EXPECT_TRUE(rig.wire->with_method("textDocument/didOpen").empty());
  EXPECT_TRUE(has_issue(*rig.engine, "file-unsafe-on-disk"));
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [](json const& e) { return e["kind"] == "disk-unsafe"; }));
  ASSERT_EQ(rig.host.incidents.size(), 2u);  // the file set aside, and the workaround's premise
  EXPECT_EQ(rig.host.incidents[0]["kind"], "workaround-premise");
  EXPECT_EQ(rig.host.incidents[0]["detail"]["workaround"], "WA-CLANGD-001");
  auto hover = rig.ask("textDocument/hover", &doc, 1);
  ASSERT_TRUE(hover->answer);
  EXPECT_EQ(hover->answer->kind, Answer::Kind::declined);

  write("m.cppm", "export module m;\nexport int f();\n");
  json save = lsp::make_notification("textDocument/didSave", {{"textDocument", {{"uri", doc.uri}}}});
  rig.engine->document({DocumentChange::save, doc, &save});
  EXPECT_FALSE(has_issue(*rig.engine, "file-unsafe-on-disk"));
  ASSERT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(rig.host.recorded, [](json const& e) {
    return e["kind"] == "file-handed-back" && e["detail"]["why"] == "its text on disk is safe for clangd again";
  }));

  auto changes = [&](std::vector<std::string> const& paths) {
    json list = json::array();
    for (std::string const& p : paths)
      list.push_back({{"uri", base::path_to_uri(p, base::host_path_style())}, {"type", 2}});
    return lsp::make_notification("workspace/didChangeWatchedFiles", {{"changes", list}});
  };
  std::string const bad = write("bad.cpp", "module m.\n");
  std::string const good = write("good.cpp", "int g;\n");
  rig.engine->notify(changes({bad, good}));
  auto sent = rig.wire->with_method("workspace/didChangeWatchedFiles");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["params"]["changes"].size(), 1u);
  EXPECT_EQ(sent[0]["params"]["changes"][0]["uri"], base::path_to_uri(good, base::host_path_style()));
  rig.engine->notify(changes({bad}));  // nothing left to tell
  EXPECT_EQ(rig.wire->with_method("workspace/didChangeWatchedFiles").size(), 1u);

  std::vector<std::string> many(24, good);
  many.push_back(bad);
  rig.engine->notify(changes(many));
  EXPECT_EQ(rig.wire->with_method("workspace/didChangeWatchedFiles").size(), 1u);  // still being read
  ASSERT_TRUE(rig.host.pump_until(
      *rig.engine, [&] { return rig.wire->with_method("workspace/didChangeWatchedFiles").size() == 2; }));
  EXPECT_EQ(last(rig.wire->with_method("workspace/didChangeWatchedFiles"))["params"]["changes"].size(), 24u);
}

// The session loop, as the workspace runs it, on a clock the test moves:
// the clock jumps to the engine's next deadline (at most 50 ms at a time),
// and the timers run when one is due. Before the clock moves on, every CPU
// reading the engine began has come back, as it would long before the next
// deadline in real time. A deadline that never moves ahead would spin here
// too; the pass bound turns that into a failure.
int timer_passes(Rig& rig, base::ManualClock& clock, std::chrono::milliseconds run_for, bool pump = true) {
  Engine& engine = *rig.engine;
  int passes = 0;
  auto now = [&] { return clock.now(); };
  auto const end = now() + run_for;
  while (now() < end && passes < 1000) {
    if (pump) {
      EXPECT_TRUE(rig.host.pump_until(engine, [&] { return rig.host.handed("cpu") == rig.wire->cpu_readers; }));
    }
    auto deadline = engine.next_deadline();
    auto wake = std::min(end, now() + 50ms);
    if (deadline && *deadline < wake) wake = *deadline;
    if (wake > now()) clock.advance(wake - now());
    if (deadline && *deadline <= now()) {
      ++passes;
      engine.handle_timers();
    }
  }
  return passes;
}

TEST(ClangdEngine, timers_never_spin) {
  auto on = [](base::ManualClock& clock, std::function<void(Options&)> more = {}) {
    return [&clock, more](Options& o) {
      o.clock = clock.clock();
      if (more) more(o);
    };
  };
  base::ManualClock idle_clock;
  Rig idle(on(idle_clock));
  idle.wire->cpu->store(1.0);
  idle.ready();
  DocumentView& doc = idle.host.open("a.cpp", "int x;\n");
  idle.engine->document({DocumentChange::open, doc, nullptr});
  idle.publish(doc);
  EXPECT_FALSE(idle.engine->next_deadline());
  EXPECT_EQ(timer_passes(idle, idle_clock, 2s), 0);

  // A busy clangd that answers nothing: one CPU reading after the delay,
  // one at the end of the window, then the request's deadline.
  base::ManualClock busy_clock;
  Rig busy(on(busy_clock, [](Options& o) {
    o.request_timeout_ms = 1200;
    o.stuck_check_after_ms = 200;
    o.stuck_window_ms = 300;
  }));
  busy.wire->cpu->store(1.0);
  busy.wire->cpu_step->store(1.0);
  busy.ready();
  auto slow = busy.ask("textDocument/references", nullptr, 1);
  EXPECT_EQ(timer_passes(busy, busy_clock, 2s), 3);
  ASSERT_TRUE(slow->answer);
  EXPECT_FALSE(busy.engine->next_deadline());
  EXPECT_EQ(busy.wire->starts.size(), 1u);

  // clangd answers nothing: the request is answered empty at its deadline
  // and cancelled in clangd, and that is the last pass.
  base::ManualClock stalled_clock;
  Rig stalled(on(stalled_clock, [](Options& o) { o.request_timeout_ms = 300; }));
  stalled.ready();
  auto hover = stalled.ask("textDocument/references", nullptr, 1);
  EXPECT_EQ(timer_passes(stalled, stalled_clock, 2s, false), 1);
  ASSERT_TRUE(hover->answer);
  EXPECT_EQ(hover->answer->kind, Answer::Kind::declined);
  EXPECT_EQ(stalled.wire->with_method("$/cancelRequest").size(), 1u);
  EXPECT_FALSE(stalled.engine->next_deadline());

  // Nor does a clangd that never answers initialize, short of its minute.
  base::ManualClock silent_clock;
  Rig silent(on(silent_clock));
  silent.engine->start(silent.host);
  EXPECT_EQ(timer_passes(silent, silent_clock, 1s, false), 0);
}

TEST(ClangdEngine, status_carries_the_untested_version_notice) {
  Rig rig;
  rig.ready();
  auto status = rig.engine->status();
  EXPECT_EQ(status.state, "ready");
  ASSERT_EQ(status.notices.size(), 1u);
  EXPECT_EQ(status.notices[0].code, "engine-version-untested");
  EXPECT_NE(status.notices[0].message.find("clangd 22.1.8 has not been run"), std::string::npos);
}

TEST(ClangdEngine, requests_of_clangd_go_to_the_editor_and_back) {
  Rig rig;
  rig.ready();
  rig.clangd_says(
      {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "window/workDoneProgress/create"}, {"params", {{"token", "t"}}}});
  ASSERT_EQ(rig.host.to_client.size(), 1u);
  EXPECT_EQ(rig.host.to_client[0]["id"], "clangd:1:5");
  rig.engine->client_response(1, 5, {{"jsonrpc", "2.0"}, {"id", "clangd:1:5"}, {"result", nullptr}});
  rig.engine->client_response(0, 6, {{"jsonrpc", "2.0"}, {"id", "x"}, {"result", nullptr}});
  int replies = 0;
  for (json const& m : rig.wire->sent)
    if (!m.contains("method") && m["id"] == 5) ++replies;
  EXPECT_EQ(replies, 1);
}

// clangd answers nothing: a clangd that uses (almost) no CPU over the watch
// is stuck and restarted; a busy one is left to finish.
TEST(ClangdEngine, stuck_clangd_is_restarted_and_a_busy_one_is_left_alone) {
  base::ManualClock stuck_clock, busy_clock;
  auto quick = [](base::ManualClock& clock) {
    return [&clock](Options& o) {
      o.stuck_check_after_ms = 100;
      o.stuck_window_ms = 200;
      o.clock = clock.clock();
    };
  };
  Rig stuck(quick(stuck_clock));
  stuck.wire->cpu->store(2.0);
  stuck.wire->cpu_step->store(0.001);
  stuck.ready();
  DocumentView& asked = stuck.host.open("asked.cpp", "int a;\n");
  auto hover = stuck.ask("textDocument/hover", &asked, 1);
  ASSERT_TRUE(stuck.run_on(stuck_clock, [&] { return stuck.wire->starts.size() == 2; }, 5s));
  EXPECT_TRUE(stuck.recorded("engine-stuck"));
  ASSERT_TRUE(hover->answer);
  EXPECT_EQ(hover->answer->kind, Answer::Kind::declined);
  EXPECT_TRUE(has_issue(*stuck.engine, "engine-timeout"));
  // The incident names the file clangd was asked about.
  EXPECT_TRUE(std::ranges::any_of(stuck.host.incidents, [&](json const& i) {
    return i["kind"] == "engine-stuck" && i["detail"]["files"].size() == 1 &&
           i["detail"]["files"][0]["file"] == asked.path;
  }));

  Rig busy(quick(busy_clock));
  busy.wire->cpu->store(2.0);
  busy.wire->cpu_step->store(0.5);
  busy.ready();
  auto slow = busy.ask("textDocument/hover", nullptr, 1);
  EXPECT_FALSE(busy.run_on(busy_clock, [&] { return busy.wire->starts.size() == 2; }, 1s));
  EXPECT_FALSE(busy.recorded("engine-stuck"));
  EXPECT_FALSE(slow->answer);
}

// Two files time out while clangd answers nothing at all: clangd as a whole
// stalled. The file asked about first is set aside and clangd restarted once.
TEST(ClangdEngine, timeouts_on_two_files_with_no_answer_restart_clangd) {
  base::ManualClock clock;
  Rig rig([&](Options& o) {
    o.request_timeout_ms = 200;
    o.clock = clock.clock();
  });
  rig.ready();
  rig.host.open("a.cpp", "int a;\n");
  rig.host.open("b.cpp", "int b;\n");
  DocumentView& a = rig.host.docs[0];
  DocumentView& b = rig.host.docs[1];
  for (DocumentView* doc : {&a, &b}) {
    rig.engine->document({DocumentChange::open, *doc, nullptr});
    rig.publish(*doc);
  }
  auto first = rig.ask("textDocument/references", &a, 1);
  clock.advance(5ms);
  auto second = rig.ask("textDocument/references", &b, 2);
  // Time moves only until the stall is seen: the restart then waits on the
  // old clangd being reaped, not on the clock, and moving the clock further
  // would end the file's time aside before the next clangd starts.
  ASSERT_TRUE(rig.host.run_until_moving(*rig.engine, clock, [&] { return rig.recorded("engine-stalled"); }, 30s));
  ASSERT_TRUE(rig.run_until([&] { return rig.wire->starts.size() == 2; }, 30s));
  ASSERT_TRUE(first->answer && second->answer);
  auto stalled = std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "engine-stalled"; });
  ASSERT_NE(stalled, rig.host.recorded.end());
  EXPECT_EQ((*stalled)["detail"]["firstFile"], a.path);
  auto aside = std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "file-set-aside"; });
  ASSERT_NE(aside, rig.host.recorded.end());
  EXPECT_EQ((*aside)["detail"]["file"], a.path);
  EXPECT_EQ((*aside)["detail"]["why"], "clangd stopped answering after it");
  EXPECT_TRUE(has_issue(*rig.engine, "engine-timeout"));
  EXPECT_EQ(rig.engine->status().restarts, 1u);
  // While set aside, the next clangd is not given it and the next engine
  // answers for it.
  rig.answer_initialize();
  EXPECT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 3u);
  auto again = rig.ask("textDocument/hover", &a, 3);
  ASSERT_TRUE(again->answer);
  EXPECT_EQ(again->answer->kind, Answer::Kind::declined);
}

TEST(ClangdEngine, requests_held_past_their_deadline_say_what_they_waited_for) {
  base::ManualClock clock;
  Rig rig([&](Options& o) {
    o.request_timeout_ms = 100;
    o.clock = clock.clock();
  });
  rig.engine->start(rig.host);  // clangd never answers initialize
  auto held = rig.ask("textDocument/references", nullptr, 1);
  ASSERT_TRUE(rig.run_on(clock, [&] { return held->answer.has_value(); }, 2s));
  EXPECT_EQ(clock.elapsed(), 100ms);
  EXPECT_EQ(held->answer->kind, Answer::Kind::declined);
  auto timeout = std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "request-timeout"; });
  ASSERT_NE(timeout, rig.host.recorded.end());
  EXPECT_EQ((*timeout)["detail"]["waitedFor"], "clangd to accept requests");
  EXPECT_EQ((*timeout)["detail"]["method"], "textDocument/references");
}

// The editor waits on a file clangd builds again after an edit; its first
// build was quick.
DocumentView& rebuilt_while_asked(Rig& rig, std::string const& name, std::string const& text) {
  rig.ready();
  DocumentView& doc = rig.host.open(name, text);
  rig.engine->document({DocumentChange::open, doc, nullptr});
  rig.file_status(doc, "parsing main file");
  rig.file_status(doc, "idle");
  rig.publish(doc);
  rig.change(doc, text + "int b;\n");
  rig.clangd_logs("I[10:00:00.000] ASTWorker building file " + doc.path + " version 2 with command ");
  rig.file_status(doc, "parsing main file");
  rig.ask("textDocument/documentSymbol", &doc, 1);
  return doc;
}

// clangd keeps building a file the editor waits on, five times its last
// build and at least 20 s: the file is set aside and clangd restarted.
TEST(ClangdEngine, file_clangd_keeps_building_is_set_aside_and_clangd_restarted) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  DocumentView& doc = rebuilt_while_asked(rig, "spin.cpp", "int a;\n");
  auto deadline = rig.engine->next_deadline();
  ASSERT_TRUE(deadline);
  ASSERT_TRUE(rig.run_on(clock, [&] { return rig.wire->starts.size() == 2; }, 25s));
  EXPECT_GE(clock.elapsed(), 20s);
  auto spin = std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "engine-spin"; });
  ASSERT_NE(spin, rig.host.recorded.end());
  EXPECT_EQ((*spin)["detail"]["file"], doc.path);
  EXPECT_EQ((*spin)["detail"]["budgetSeconds"], 20.0);
  EXPECT_TRUE(rig.recorded("file-set-aside"));
  auto closes = rig.wire->with_method("textDocument/didClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"]["textDocument"]["uri"], doc.uri);
}

// The same long build, while clangd builds the modules the file imports
// (in worker processes, which its own threads wait for): long, not spinning.
TEST(ClangdEngine, file_built_while_its_modules_are_built_is_not_set_aside) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rebuilt_while_asked(rig, "slow.cpp", "import m;\n");
  clock.advance(2s);
  rig.clangd_logs("I[10:00:02.000] Rebuilding module m: no BMI for this command and these prerequisites");
  EXPECT_FALSE(rig.run_on(clock, [&] { return rig.wire->starts.size() == 2; }, 25s));
  EXPECT_FALSE(rig.recorded("engine-spin"));
  EXPECT_FALSE(rig.recorded("file-set-aside"));
}

// ---- Plans ----

std::string context_path(Rig const& rig, std::string_view leaf) {
  return rig.host.cache_directory() + "/contexts/default/" + std::string(leaf);
}

std::size_t events_of(FakeHost const& host, std::string_view kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(host.recorded, [&](json const& e) { return e["kind"] == kind; }));
}

// A warm file the engine database lacks waits; a plan that gives it an
// entry lets it open in the background within seconds.
TEST(ClangdEnginePlans, warm_file_opens_once_a_plan_gives_it_a_database_entry) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  std::string const root = rig.host.root_directory();
  for (std::string name : {"x.cpp", "y.cpp"}) std::ofstream(root + "/" + name) << "int " << name[0] << ";\n";
  rig.engine->warm(std::vector<std::string>{root + "/x.cpp", root + "/y.cpp"});
  normalize::EnginePlan plan;
  plan.entries.push_back({root, root + "/x.cpp", {"clang++", "-c", "x.cpp"}, "", "", {}, {}});
  ASSERT_TRUE(rig.start_on_plan_without_modules(plan));
  auto opened = [&] {
    std::vector<std::string> out;
    for (json const& m : rig.wire->with_method("textDocument/didOpen"))
      out.push_back(std::string(base::file_name(m["params"]["textDocument"]["uri"].get<std::string>())));
    return out;
  };
  EXPECT_EQ(opened(), std::vector<std::string>{"x.cpp"});
  clock.advance(5s);
  rig.engine->handle_timers();
  plan.entries.push_back({root, root + "/y.cpp", {"clang++", "-c", "y.cpp"}, "", "", {}, {}});
  rig.engine->apply(&plan);
  for (int i = 0; i < 7; ++i) {
    clock.advance(1s);
    rig.engine->handle_timers();
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{"x.cpp", "y.cpp"}));
}

// A file clangd was given while the database had no entry for it runs on
// a command clangd made up: the plan that gives it its first command
// restarts clangd. A file that still waits for its entry is only opened.
TEST(ClangdEnginePlans, a_first_command_for_a_file_clangd_has_open_restarts_clangd) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  std::string const root = rig.host.root_directory();
  std::filesystem::create_directories(context_path(rig, ""));
  std::ofstream(context_path(rig, "modules-support")) << "off";
  rig.engine->start(rig.host);
  rig.answer_initialize();
  auto entry = [&](std::string const& name) {
    return normalize::EngineEntry{root, root + "/" + name, {"clang++", "-DX", name}, "", "", {}, {}};
  };
  auto opened = [&](std::string const& name) {
    return std::ranges::count_if(rig.wire->with_method("textDocument/didOpen"), [&](json const& m) {
      return base::file_name(m["params"]["textDocument"]["uri"].get<std::string>()) == name;
    });
  };
  auto scheduled = [&] { return events_of(rig.host, "engine-restart-scheduled"); };
  normalize::EnginePlan plan;
  plan.entries.push_back(entry("other.cpp"));
  rig.engine->apply(&plan);

  DocumentView& held = rig.host.open("held.cpp", "int held;\n");
  rig.engine->document({DocumentChange::open, held, nullptr});
  EXPECT_EQ(opened("held.cpp"), 0);
  plan.entries.push_back(entry("held.cpp"));
  rig.engine->apply(&plan);
  EXPECT_EQ(opened("held.cpp"), 1);
  EXPECT_EQ(scheduled(), 0u);
  rig.publish(held);

  DocumentView& guessed = rig.host.open("guessed.cpp", "int guessed;\n");
  rig.engine->document({DocumentChange::open, guessed, nullptr});
  // Held after the last look at the held files, and with no timer step
  // until its hold ends: it still goes to clangd then.
  clock.advance(16s);
  rig.engine->handle_timers();
  ASSERT_EQ(opened("guessed.cpp"), 1);
  plan.entries.push_back(entry("guessed.cpp"));
  rig.engine->apply(&plan);
  ASSERT_EQ(scheduled(), 1u);
  json const restart = std::ranges::find(rig.host.recorded, "engine-restart-scheduled", [](json const& e) {
                         return e["kind"];
                       })->at("detail");
  EXPECT_EQ(restart["reason"], "units are compiled with other arguments (guessed.cpp)");
  EXPECT_TRUE(rig.run_on(clock, [&] { return rig.wire->starts.size() == 2; }, 10s));
}

TEST(ClangdEnginePlans, a_plan_without_modules_turns_modules_support_off_only_with_its_workaround) {
  for (bool workaround : {true, false}) {
    Rig rig([&](Options& o) {
      if (!workaround) o.disabled_workarounds = {"WA-CLANGD-009"};
    });
    rig.engine->start(rig.host);
    rig.answer_initialize();
    normalize::EnginePlan plan;
    plan.entries.push_back({"/w", "/w/x.cpp", {"clang++", "x.cpp"}, "", "", {}, {}});
    rig.engine->apply(&plan);
    if (workaround) {
      ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.wire->starts.size() == 2; }));
      EXPECT_FALSE(rig.wire->starts[1].modules);
      EXPECT_EQ(read_text(context_path(rig, "modules-support")), "off");
    } else {
      EXPECT_EQ(rig.wire->starts.size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(context_path(rig, "modules-support")));
    }
    EXPECT_EQ(read_text(context_path(rig, "cdb/compile_commands.json")).find("x.cpp") != std::string::npos, true);
  }
}

// std, a importing std, b importing a; main.cpp imports b.
struct ChainPlan {
  explicit ChainPlan(Rig& rig) {
    root = rig.host.root_directory();
    prime = context_path(rig, "prime");
    std::vector<std::pair<std::string, std::vector<std::string>>> const chain{
        {"std", {}}, {"a", {"std"}}, {"b", {"a"}}};
    for (std::size_t i = 0; i < chain.size(); ++i) {
      auto const& [name, imports] = chain[i];
      std::string const source = root + "/" + name + ".cppm";
      std::ofstream(source) << "export module " << name << ";\n";
      std::string const importer = std::format("{}/{:04}-{}.cpp", prime, i, name);
      plan.entries.push_back({root, source, {"clang++-22", source}, name, name, imports, {}});
      plan.entries.push_back({root, importer, {"clang++-22", importer}, "", "", {name}, {}});
      plan.importer_files.emplace_back(importer, std::format("import {};\n", name));
      plan.modules.push_back({name, imports, importer});
    }
    plan.entries.push_back({root, root + "/main.cpp", {"clang++-22", root + "/main.cpp"}, "", "", {"b"}, {}});
  }
  // A second file of the plan importing b, other.cpp.
  void add_other() {
    plan.entries.push_back({root, root + "/other.cpp", {"clang++-22", root + "/other.cpp"}, "", "", {"b"}, {}});
  }
  std::string prime_uri(std::size_t i) const {
    return base::path_to_uri(plan.modules[i].importer, base::PathStyle::posix);
  }
  // clangd started and given the plan.
  void apply(Rig& rig) const {
    rig.engine->start(rig.host);
    rig.answer_initialize();
    rig.engine->apply(&plan);
  }
  // clangd answers the importer units from `from` up to `to`: their modules
  // are built.
  void prepared(Rig& rig, std::size_t from = 0, std::size_t to = SIZE_MAX) const {
    for (std::size_t i = from; i < std::min(to, plan.modules.size()); ++i)
      rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                             {{"uri", prime_uri(i)}, {"diagnostics", json::array()}}));
  }
  DocumentView& open_main(Rig& rig) const { return open(rig, "main.cpp"); }
  // main.cpp, or another file importing b.
  DocumentView& open(Rig& rig, std::string const& name) const {
    DocumentView& doc = rig.host.open(name, "import b;\nint main() {}\n");
    rig.host.imports[doc.path] = {"b"};
    rig.engine->document({DocumentChange::open, doc, nullptr});
    return doc;
  }
  std::string root, prime;
  normalize::EnginePlan plan;
};

TEST(ClangdEnginePlans, modules_are_prepared_in_dependency_order_and_their_documents_stay_inside) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  DocumentView const& main = chain.open_main(rig);
  EXPECT_EQ(read_text(chain.plan.modules[1].importer), "import a;\n");
  // A stock clangd builds main.cpp's modules in main.cpp's own worker: only
  // the unit opened before main.cpp was (std's) runs while it waits.
  rig.publish(main);

  for (std::size_t i = 0; i < 3; ++i) {
    auto opens = rig.wire->with_method("textDocument/didOpen");
    std::vector<std::string> primes;
    for (json const& open : opens)
      if (open["params"]["textDocument"]["uri"].get<std::string>().find("/prime/") != std::string::npos)
        primes.push_back(open["params"]["textDocument"]["uri"]);
    ASSERT_EQ(primes.size(), i + 1) << i;
    EXPECT_EQ(primes.back(), chain.prime_uri(i));
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", chain.prime_uri(i)}, {"diagnostics", json::array()}}));
  }
  EXPECT_FALSE(preparing_modules(*rig.engine));
  // clangd 22 frees the module files once no open document uses them: the
  // importer units stay open until preparation rests.
  EXPECT_EQ(rig.wire->with_method("textDocument/didClose").size(), 3u);
  EXPECT_TRUE(rig.host.to_client.empty());
  auto recent = base::log::recent(50);
  std::string const idle = std::format("module preparation idle ({}): 3 of 3 modules prepared", chain.root);
  EXPECT_TRUE(
      std::ranges::any_of(recent, [&](std::string const& line) { return line.find(idle) != std::string::npos; }));
  // Kept where clangd may only read: the database folder is its to write.
  EXPECT_FALSE(std::filesystem::exists(context_path(rig, "cdb/module-builds.json")));
  json const records = json::parse(read_text(context_path(rig, "module-builds.json")));
  EXPECT_EQ(records["modules"].size(), 3u);
  EXPECT_EQ(records["version"], 1);

  // The same plan again keeps what was prepared.
  std::size_t const opened = rig.wire->with_method("textDocument/didOpen").size();
  rig.engine->apply(&chain.plan);
  EXPECT_EQ(rig.engine->report()["preparation"]["done"], 3);
  EXPECT_EQ(rig.wire->with_method("textDocument/didOpen").size(), opened);
}

// Eight modules that import nothing, all ready at once, and an open file
// that imports every one: with 8 workers 3 are prepared at once, and 7 while
// the file waits for them, but only where clangd's owned module cache builds
// a module once for the file and the importer units alike. The file's own
// request builds them first, which the importer units would only slow
// down: they wait for its first build, or for 20 s.
TEST(ClangdEnginePlans, an_open_file_widens_preparation_only_where_it_waits_on_it) {
  for (bool owned_cache : {false, true}) {
    base::ManualClock clock;
    Rig rig([&](Options& o) {
      o.workers = 8;
      o.clock = clock.clock();
      if (owned_cache) o.features = {"owned-module-cache"};
    });
    std::string const root = rig.host.root_directory();
    std::string const prime = context_path(rig, "prime");
    normalize::EnginePlan plan;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 8; ++i) {
      std::string const name = std::format("m{}", i);
      std::string const source = std::format("{}/{}.cppm", root, name);
      std::ofstream(source) << "export module " << name << ";\n";
      std::string const importer = std::format("{}/{:04}-{}.cpp", prime, i, name);
      plan.entries.push_back({root, source, {"clang++-22", source}, name, name, {}, {}});
      plan.entries.push_back({root, importer, {"clang++-22", importer}, "", "", {name}, {}});
      plan.importer_files.emplace_back(importer, std::format("import {};\n", name));
      plan.modules.push_back({name, {}, importer});
      names.push_back(name);
    }
    plan.entries.push_back({root, root + "/main.cpp", {"clang++-22", root + "/main.cpp"}, "", "", names, {}});
    rig.engine->start(rig.host);
    rig.answer_initialize();
    rig.engine->apply(&plan);
    auto primes_opened = [&] {
      std::size_t n = 0;
      for (json const& open : rig.wire->with_method("textDocument/didOpen"))
        n += open["params"]["textDocument"]["uri"].get<std::string>().find("/prime/") != std::string::npos ? 1 : 0;
      return n;
    };
    DocumentView& main = rig.host.open("main.cpp", "import m0;\nint main() {}\n");
    rig.host.imports[main.path] = names;
    rig.engine->document({DocumentChange::open, main, nullptr});
    EXPECT_EQ(primes_opened(), 0u) << owned_cache;
    if (owned_cache) {
      // Past the hold the file still waits, on them.
      clock.advance(20s);
      rig.engine->handle_timers();
    } else {
      rig.publish(main);
    }
    EXPECT_EQ(primes_opened(), owned_cache ? 7u : 3u) << owned_cache;
    // One importer unit answers, which moves preparation on.
    rig.clangd_says(
        lsp::make_notification("textDocument/publishDiagnostics",
                               {{"uri", base::path_to_uri(plan.modules[0].importer, base::PathStyle::posix)},
                                {"diagnostics", json::array()}}));
    EXPECT_EQ(rig.engine->report()["preparation"]["running"], owned_cache ? 7 : 3) << owned_cache;
    EXPECT_EQ(primes_opened(), owned_cache ? 8u : 4u) << owned_cache;
  }
}

// Stock clangd 22 keeps a module file only while an open document uses it,
// so an importer unit whose module is prepared stays open while others are
// prepared and while a file waits for its first build; the changed clangd
// keeps its module files itself, and each unit closes once it is done.
// (other.cpp opens while the last unit is being built: the units still to
// open would wait for its first build.)
TEST(ClangdEnginePlans, importer_units_stay_open_until_preparation_rests_only_for_stock_clangd_22) {
  for (auto [version, keeps] :
       std::vector<std::pair<std::string, bool>>{{"22.1.8", true}, {"22.1.8-marnel.9", false}, {"23.1.0", false}}) {
    Rig rig([&](Options& o) { o.version = version; });
    ChainPlan chain(rig);
    chain.add_other();
    chain.apply(rig);
    rig.publish(chain.open_main(rig));
    auto closed = [&] {
      std::vector<std::string> uris;
      for (json const& m : rig.wire->with_method("textDocument/didClose"))
        uris.push_back(m["params"]["textDocument"]["uri"]);
      return uris;
    };
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", chain.prime_uri(0)}, {"diagnostics", json::array()}}));
    EXPECT_EQ(closed().size(), keeps ? 0u : 1u) << version;
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", chain.prime_uri(1)}, {"diagnostics", json::array()}}));
    DocumentView const& other = chain.open(rig, "other.cpp");
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", chain.prime_uri(2)}, {"diagnostics", json::array()}}));
    ASSERT_FALSE(preparing_modules(*rig.engine)) << version;
    EXPECT_EQ(closed().size(), keeps ? 0u : 3u) << version << ": other.cpp has not been built yet";
    rig.publish(other);
    std::vector<std::string> const uris = closed();
    EXPECT_EQ(std::set<std::string>(uris.begin(), uris.end()),
              (std::set<std::string>{chain.prime_uri(0), chain.prime_uri(1), chain.prime_uri(2)}))
        << version;
  }
}

// A new module table closes the importer units left open.
TEST(ClangdEnginePlans, a_new_module_table_closes_the_importer_units_left_open) {
  Rig rig;
  ChainPlan chain(rig);
  chain.add_other();
  chain.apply(rig);
  rig.publish(chain.open_main(rig));
  chain.prepared(rig, 0, 2);
  chain.open(rig, "other.cpp");
  chain.prepared(rig, 2);
  ASSERT_TRUE(rig.wire->with_method("textDocument/didClose").empty());
  normalize::EnginePlan next = chain.plan;
  next.modules[2].required_modules.push_back("std");
  rig.engine->apply(&next);
  std::set<std::string> closed;
  for (json const& m : rig.wire->with_method("textDocument/didClose"))
    closed.insert(m["params"]["textDocument"]["uri"]);
  EXPECT_EQ(closed, (std::set<std::string>{chain.prime_uri(0), chain.prime_uri(1), chain.prime_uri(2)}));
}

// The next engine over the same cache finds every module built (its records
// and clangd's kept module files): it opens no preparation document, and
// preparation still says it rests.
TEST(ClangdEnginePlans, a_warm_start_with_every_module_built_prepares_nothing_and_rests) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  rig.publish(chain.open_main(rig));
  chain.prepared(rig);
  ASSERT_FALSE(preparing_modules(*rig.engine));
  for (char const* name : {"std", "a", "b"}) {
    std::string const folder = context_path(rig, std::format("cdb/.cache/clangd/modules/{}.cppm-0123/4567", name));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name + ".pcm") << "pcm";
  }

  std::string const idle = std::format("module preparation idle ({}): 3 of 3 modules prepared", chain.root);
  auto idle_lines = [&] {
    return std::ranges::count_if(base::log::recent(500),
                                 [&](std::string const& line) { return line.find(idle) != std::string::npos; });
  };
  auto const idle_before = idle_lines();
  ASSERT_GE(idle_before, 1);

  Options options;
  options.clangd = rig.program;
  options.version = "22.1.8";
  options.process_factory = [wire = rig.wire] { return std::make_unique<FakeProcess>(wire); };
  rig.engine = make_engine(std::move(options));
  std::size_t const opened = rig.wire->with_method("textDocument/didOpen").size();
  chain.apply(rig);
  chain.open_main(rig);
  std::size_t primes = 0;
  auto const opens = rig.wire->with_method("textDocument/didOpen");
  for (std::size_t i = opened; i < opens.size(); ++i)
    if (opens[i]["params"]["textDocument"]["uri"].get<std::string>().find("/prime/") != std::string::npos) ++primes;
  EXPECT_EQ(primes, 0u);
  EXPECT_FALSE(preparing_modules(*rig.engine));
  EXPECT_EQ(rig.engine->report()["preparation"]["done"], 3);
  EXPECT_EQ(idle_lines(), idle_before + 1);
}

// Ready means every open file has been built once; a preparation that makes
// no progress for the stall limit is told once, as an Issue, and stops
// keeping the engine preparing.
TEST(ClangdEnginePlans, the_status_waits_for_first_diagnostics_and_tells_a_stalled_preparation) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  ChainPlan chain(rig);
  chain.apply(rig);
  DocumentView const& main = chain.open_main(rig);
  auto stall_issue = [&]() -> std::optional<Issue> {
    for (Issue const& issue : rig.engine->status().issues)
      if (issue.code == "preparation-stalled") return issue;
    return std::nullopt;
  };
  EngineStatus status = rig.engine->status();
  EXPECT_EQ(status.state, "preparing");
  EXPECT_EQ(status.progress_total, 3u);
  EXPECT_FALSE(stall_issue());

  // The stall limit is the next deadline; a moment before it nothing is told.
  auto next = rig.engine->next_deadline();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, clock.now() + 60s);
  clock.advance(60s - 1ms);
  EXPECT_FALSE(stall_issue());
  clock.advance(1ms);
  std::optional<Issue> stalled = stall_issue();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->message, "module preparation made no progress for a minute (0/3 done)");
  EXPECT_EQ(stalled->command, "marnel.showLogs");
  EXPECT_EQ(stalled->category, "engine");
  // main.cpp still waits for its first diagnostics.
  EXPECT_EQ(rig.engine->status().state, "preparing");
  rig.publish(main);
  status = rig.engine->status();
  EXPECT_EQ(status.state, "ready") << "a stalled preparation alone does not keep it preparing";
  EXPECT_FALSE(status.preparing);
  EXPECT_EQ(rig.engine->status(), status);
  // The timers tell the workspace, so that the Issue reaches the editor.
  int const changes = rig.host.status_changes;
  rig.engine->handle_timers();
  EXPECT_GT(rig.host.status_changes, changes);
  EXPECT_TRUE(stall_issue());

  // Progress ends the stall; preparation done leaves no progress behind.
  for (std::size_t i = 0; i < 3; ++i) {
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", chain.prime_uri(i)}, {"diagnostics", json::array()}}));
    if (i == 0) {
      EXPECT_FALSE(stall_issue());
      EXPECT_EQ(rig.engine->status().state, "preparing");
    }
  }
  status = rig.engine->status();
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.progress_done, 0u);
  EXPECT_EQ(status.progress_total, 0u);
  EXPECT_FALSE(stall_issue());
}

// clangd does not build a file's prerequisites again once they failed: a
// file whose build met a worker ended at its deadline is given to clangd
// again when preparation rests, once, so its diagnostics and hover come
// from the modules now prepared.
TEST(ClangdEnginePlans, a_file_whose_prerequisites_failed_is_checked_again_once_modules_are_prepared) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  ChainPlan chain(rig);
  chain.add_other();
  chain.apply(rig);
  DocumentView const main = chain.open_main(rig);
  DocumentView const other = chain.open(rig, "other.cpp");
  auto sent_about = [&](std::string_view method, DocumentView const& doc) {
    return std::ranges::count_if(rig.wire->with_method(std::string(method)), [&](json const& m) {
      return m["params"]["textDocument"]["uri"] == rig.host.engine_uri(doc.uri);
    });
  };
  ASSERT_EQ(sent_about("textDocument/didOpen", main), 1);
  rig.clangd_logs(std::format(
      "E[09:00:00.000] Failed to build module prerequisites for {}; due to module worker timed out (pid 77): ",
      main.path));
  rig.publish(main);
  rig.publish(other);
  chain.prepared(rig, 0, 2);
  EXPECT_EQ(sent_about("textDocument/didOpen", main), 1) << "modules are still being prepared";
  chain.prepared(rig, 2);
  EXPECT_EQ(sent_about("textDocument/didClose", main), 1);
  EXPECT_EQ(sent_about("textDocument/didOpen", main), 2);
  EXPECT_TRUE(rig.recorded("file-checked-again"));
  EXPECT_EQ(sent_about("textDocument/didOpen", other), 1) << "its prerequisites did not fail";
  // The next time preparation rests, nothing failed since.
  normalize::EnginePlan next = chain.plan;
  next.modules[2].required_modules.push_back("std");
  rig.engine->apply(&next);
  chain.prepared(rig);
  EXPECT_EQ(sent_about("textDocument/didOpen", main), 2);
}

// A slow module build is progress while clangd goes on with modules: a
// build begun, a file's prerequisites settled, a module built or reused,
// for its own documents or the editor's. Only a minute with none of them is
// a stall.
TEST(ClangdEnginePlans, a_preparation_that_goes_forward_slowly_is_not_called_stalled) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  ChainPlan chain(rig);
  chain.apply(rig);
  rig.publish(chain.open_main(rig));
  auto stalled = [&] { return has_issue(*rig.engine, "preparation-stalled"); };
  for (std::string const& line :
       {std::string("I[09:00:50.000] Rebuilding module std: no BMI for this command and these prerequisites"),
        std::format("I[09:01:40.000] Prerequisites of {}/main.cpp: 1 modules, 0 reused, 0 built, 0 failed, in "
                    "99.10 s (module builds 49.50 s, the rest scanning and planning)",
                    chain.root),
        std::string("I[09:02:30.000] Built module std to /tmp/m/std.pcm"),
        std::string("I[09:03:20.000] Reusing module a from /tmp/m/a.pcm")}) {
    SCOPED_TRACE(line);
    clock.advance(50s);
    rig.engine->handle_timers();
    rig.clangd_logs(line);
    EXPECT_FALSE(stalled());
  }
  clock.advance(60s - 1ms);
  rig.engine->handle_timers();
  EXPECT_FALSE(stalled());
  clock.advance(1ms);
  EXPECT_TRUE(stalled()) << "a minute with no module work";
  chain.prepared(rig);
  EXPECT_FALSE(stalled());
}

// A scan or a module build may log nothing for minutes (a cold std under a
// slow loader). While clangd keeps a processor busy preparation goes on: the
// status never says it stalled, so the workspace asks for no bundle, and the
// preparation ends by itself. A clangd that uses no processor is stalled at
// the limit.
TEST(ClangdEnginePlans, a_silent_preparation_is_stalled_only_while_clangd_uses_no_processor) {
  for (bool const busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    base::ManualClock clock;
    Rig rig([&](Options& o) { o.clock = clock.clock(); });
    rig.wire->cpu->store(1.0);
    rig.wire->cpu_step->store(busy ? 3.0 : 0.01);  // CPU seconds a reading adds
    ChainPlan chain(rig);
    chain.apply(rig);
    rig.publish(chain.open_main(rig));
    auto const began = clock.now();
    std::optional<std::chrono::steady_clock::duration> stalled_after;
    rig.run_on(
        clock,
        [&] {
          if (!stalled_after && has_issue(*rig.engine, "preparation-stalled")) stalled_after = clock.now() - began;
          return false;
        },
        3min);
    if (busy) {
      EXPECT_EQ(stalled_after, std::nullopt);
      EXPECT_GE(rig.wire->cpu_readers, 12) << "a reading every 15 s";
      chain.prepared(rig);
      EXPECT_FALSE(preparing_modules(*rig.engine));
    } else {
      EXPECT_EQ(stalled_after, std::chrono::steady_clock::duration(60s));
    }
  }
}

// A preparation document clangd never answers ends at its deadline, and the
// status says which module was given up until clangd builds it after all.
TEST(ClangdEnginePlans, a_module_clangd_never_answers_is_given_up_and_the_status_says_so) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  ChainPlan chain(rig);
  chain.apply(rig);
  // main.cpp is built: only the module's document goes unanswered.
  rig.publish(chain.open_main(rig));
  auto timed_out = [&]() -> std::optional<Issue> {
    for (Issue const& issue : rig.engine->status().issues)
      if (issue.code == "preparation-timed-out") return issue;
    return std::nullopt;
  };
  auto primes_opened = [&] {
    std::size_t n = 0;
    for (json const& open : rig.wire->with_method("textDocument/didOpen"))
      if (open["params"]["textDocument"]["uri"].get<std::string>().find("/prime/") != std::string::npos) ++n;
    return n;
  };
  ASSERT_EQ(primes_opened(), 1u);
  clock.advance(180s - 1ms);
  rig.engine->handle_timers();
  EXPECT_FALSE(timed_out());
  EXPECT_EQ(primes_opened(), 1u);
  auto next = rig.engine->next_deadline();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, clock.now() + 1ms);
  clock.advance(1ms);
  rig.engine->handle_timers();
  std::optional<Issue> issue = timed_out();
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->message,
            "clangd gave no result for module std in 3 minutes; it is not prepared, and the files that import it are "
            "built without waiting");
  EXPECT_EQ(issue->command, "marnel.showLogs");
  // Preparation goes on with the modules above it and ends.
  EXPECT_EQ(primes_opened(), 2u);
  chain.prepared(rig, 1);
  EXPECT_FALSE(preparing_modules(*rig.engine));
  EXPECT_TRUE(timed_out());
  rig.clangd_logs("I[09:00:00.000] Built module std to /c/std.pcm");
  EXPECT_FALSE(timed_out());
}

// A new plan closes the open preparation document and opens it again:
// clangd's empty publication for the close is no result of the new one.
TEST(ClangdEnginePlans, the_publication_that_clears_a_closed_document_does_not_finish_its_reopening) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  rig.publish(chain.open_main(rig));
  auto std_opens = [&] {
    std::size_t n = 0;
    for (json const& open : rig.wire->with_method("textDocument/didOpen"))
      if (open["params"]["textDocument"]["uri"] == chain.prime_uri(0)) ++n;
    return n;
  };
  ASSERT_EQ(std_opens(), 1u);
  normalize::EnginePlan next = chain.plan;
  next.modules[2].required_modules.push_back("std");
  rig.engine->apply(&next);
  ASSERT_EQ(std_opens(), 2u);
  rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                         {{"uri", chain.prime_uri(0)}, {"diagnostics", json::array()}}));
  EXPECT_EQ(rig.engine->report()["preparation"]["done"], 0) << "the close's publication finished std";
  rig.clangd_says(
      lsp::make_notification("textDocument/publishDiagnostics",
                             {{"uri", chain.prime_uri(0)}, {"version", 1}, {"diagnostics", json::array()}}));
  EXPECT_EQ(rig.engine->report()["preparation"]["done"], 1);
}

// A module that cannot be built explains the lack of progress itself.
TEST(ClangdEnginePlans, a_stall_behind_a_module_that_does_not_compile_adds_no_stall_issue) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  ChainPlan chain(rig);
  chain.apply(rig);
  chain.open_main(rig);
  rig.clangd_logs(
      std::format("E[09:00:00.000] Failed to build module b; due to Failed to compile {}/a.cppm. Use "
                  "'--log=verbose' to view detailed failure reasons.",
                  chain.root));
  ASSERT_TRUE(has_issue(*rig.engine, "modules-doomed"));
  // Built with the project's own command: the user's code to mend.
  for (Issue const& issue : rig.engine->status().issues)
    if (issue.code == "modules-doomed") EXPECT_EQ(issue.category, "code");
  clock.advance(10min);
  rig.engine->handle_timers();
  EXPECT_FALSE(has_issue(*rig.engine, "preparation-stalled"));
}

// clangd cannot find a module of the project imported only in the unsaved
// buffer: the editor learns it loads once the file is saved; a module that
// cannot be built says why.
TEST(ClangdEnginePlans, a_missing_module_is_explained_for_an_unsaved_import_and_for_a_failed_build) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  DocumentView const& main = chain.open_main(rig);
  auto not_found = [](std::string const& module) {
    return json{{"range", {{"start", {{"line", 0}, {"character", 7}}}, {"end", {{"line", 0}, {"character", 8}}}}},
                {"severity", 1},
                {"code", "module_not_found"},
                {"source", "clang"},
                {"message", std::format("module '{}' not found", module)}};
  };
  auto publish = [&](DocumentView const& doc, std::vector<std::string> const& modules) {
    json list = json::array();
    for (std::string const& m : modules) list.push_back(not_found(m));
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", doc.uri}, {"diagnostics", std::move(list)}}));
    return last(rig.host.published)["diagnostics"];
  };

  // main.cpp is not on disk yet: its import of b is only in the buffer.
  json diagnostics = publish(main, {"b", "elsewhere"});
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0]["severity"], 3);
  EXPECT_EQ(diagnostics[0]["code"], "unsaved-import");
  EXPECT_EQ(diagnostics[0]["source"], "marnel");
  EXPECT_EQ(diagnostics[0]["message"], "module 'b' is in the project; clangd loads it once the file is saved");
  EXPECT_EQ(diagnostics[0]["range"], not_found("b")["range"]);
  EXPECT_EQ(diagnostics[1], not_found("elsewhere")) << "not a module of the project";
  // Saved with the import, clangd's own word stands.
  std::ofstream(main.path) << main.text;
  EXPECT_EQ(publish(main, {"b"})[0], not_found("b"));

  rig.clangd_logs(
      std::format("E[09:00:00.000] Failed to build module b; due to Failed to compile {}/a.cppm. Use "
                  "'--log=verbose' to view detailed failure reasons.",
                  chain.root));
  ASSERT_TRUE(has_issue(*rig.engine, "modules-doomed"));
  DocumentView& other = rig.host.open("other.cpp", "int other;\n");
  rig.engine->document({DocumentChange::open, other, nullptr});
  diagnostics = publish(other, {"a", "b"});
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0]["code"], "module-failed");
  EXPECT_TRUE(diagnostics[0]["message"].get<std::string>().starts_with("module a did not compile"))
      << diagnostics[0]["message"];
  EXPECT_EQ(diagnostics[1]["code"], "module-failed");
  EXPECT_TRUE(
      diagnostics[1]["message"].get<std::string>().starts_with("module b cannot be built because a did not compile"))
      << diagnostics[1]["message"];
}

// clangd's "Built module" lines count builds per module, for the startup
// record and the report; rebuild reasons are counted apart.
TEST(ClangdEnginePlans, built_module_lines_are_counted_per_module) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  for (std::string const& line :
       {std::string("I[09:00:00.000] Built module a to /c/a.pcm"),
        std::string("I[09:00:00.100] Built module a to /c/a-2.pcm"),
        std::string("I[09:00:00.200] Built module b to /c/b.pcm"),
        std::string("I[09:00:00.300] Built module  to /c/x.pcm"), std::string("Built module c to /c/c.pcm")})
    rig.clangd_logs(line);
  EXPECT_EQ(rig.engine->status().module_builds, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 1}}));
  json const preparation = rig.engine->report()["preparation"];
  EXPECT_EQ(preparation["completedModuleBuilds"], 3);
  EXPECT_EQ(preparation["lastCompletedModule"], "b");
  EXPECT_EQ(preparation["secondsSinceModuleBuild"], 0);
  EXPECT_TRUE(rig.recorded("module-built"));
}

TEST(ClangdEnginePlans, a_module_that_does_not_compile_sends_its_importers_to_the_next_engine) {
  for (bool workaround : {true, false}) {
    Rig rig([&](Options& o) {
      if (!workaround) o.disabled_workarounds = {"WA-CLANGD-014"};
    });
    ChainPlan chain(rig);
    chain.apply(rig);
    DocumentView& main = chain.open_main(rig);
    rig.clangd_logs(
        std::format("E[09:00:00.000] Failed to build module b; due to Failed to compile {}/a.cppm. Use "
                    "'--log=verbose' to view detailed failure reasons.",
                    chain.root));
    EXPECT_TRUE(has_issue(*rig.engine, "modules-doomed"));
    RequestView const view{"textDocument/hover", nullptr, main.path, main.text};
    EXPECT_EQ(rig.engine->claims(view), !workaround);
    if (!workaround) {
      EXPECT_TRUE(rig.host.published.empty());
      continue;
    }
    ASSERT_EQ(rig.host.published.size(), 1u);
    json const& published = rig.host.published[0];
    ASSERT_EQ(published["diagnostics"].size(), 1u);
    json const& d = published["diagnostics"][0];
    EXPECT_EQ(d["code"], "module-failed");
    EXPECT_EQ(d["range"], json::parse(R"({"start":{"line":0,"character":7},"end":{"line":0,"character":8}})"));
    EXPECT_EQ(
        d["message"],
        std::format("module b cannot be built because a did not compile: Failed to compile {}/a.cppm", chain.root));
    // b's unit, the importer units of a and b, and main.cpp; a's own unit
    // keeps clangd's diagnostics.
    EXPECT_EQ(events_of(rig.host, "file-doomed"), 4u);

    // Fixed on disk: tried again once the editor has been quiet for 3 s.
    DocumentView& a = rig.host.open("a.cppm", "export module a;\n");
    rig.engine->document({DocumentChange::open, a, nullptr});
    EXPECT_TRUE(rig.engine->claims({"textDocument/hover", nullptr, a.path, a.text}));
    std::ofstream(chain.root + "/a.cppm") << "export module a;\nimport std;\n";
    rig.engine->sources_changed();
    EXPECT_EQ(events_of(rig.host, "module-retry"), 0u);
    ASSERT_TRUE(rig.engine->next_deadline().has_value());
    ASSERT_TRUE(rig.host.pump_until(
        *rig.engine,
        [&] {
          rig.engine->handle_timers();
          return events_of(rig.host, "module-retry") == 1;
        },
        5s));
    EXPECT_EQ(last(rig.host.published)["diagnostics"], json::array());
    DocumentView const& reopened = rig.host.docs[0];
    EXPECT_TRUE(rig.engine->claims({"textDocument/hover", nullptr, reopened.path, reopened.text}));
    EXPECT_FALSE(has_issue(*rig.engine, "modules-doomed"));
  }
}

// A module failure clangd reports of commands the plan in force no longer
// has is no verdict on it: neither from the clangd stopped for a restart
// (its line read after the restart, before the next one starts) nor from
// one whose restart waits; the next clangd's own failure still counts.
TEST(ClangdEnginePlans, a_module_failure_of_the_commands_a_restart_replaces_sends_no_file_away) {
  struct Case {
    std::string first_model;  // the build tool's model replaces the inferred one at once
    bool immediate;
  };
  for (Case const& c : {Case{"inferred", true}, Case{"cmake", false}}) {
    SCOPED_TRACE(c.first_model);
    base::ManualClock clock;
    Rig rig([&](Options& o) { o.clock = clock.clock(); });
    ChainPlan chain(rig);
    chain.plan.model_source = c.first_model;
    chain.apply(rig);
    DocumentView const& main = chain.open_main(rig);
    std::string const failure = std::format(
        "E[09:00:00.000] Failed to build module b; due to Failed to compile {}/a.cppm. Use "
        "'--log=verbose' to view detailed failure reasons.",
        chain.root);
    normalize::EnginePlan next = chain.plan;
    next.model_source = "cmake";
    for (auto& entry : next.entries)
      if (entry.file.ends_with("/a.cppm")) entry.arguments.insert(entry.arguments.begin() + 1, "-O2");
    // The old clangd is still being stopped when its line is read.
    rig.host.held_kinds.insert("reaped");
    rig.engine->apply(&next);
    ASSERT_EQ(rig.recorded("engine-restart"), c.immediate);
    rig.clangd_logs(failure);
    EXPECT_FALSE(has_issue(*rig.engine, "modules-doomed"));
    EXPECT_FALSE(rig.recorded("file-doomed"));
    rig.host.held_kinds.erase("reaped");
    ASSERT_TRUE(rig.run_on(clock, [&] { return rig.wire->starts.size() == 2; }, 10s));
    rig.answer_initialize();
    EXPECT_FALSE(has_issue(*rig.engine, "modules-doomed"));
    EXPECT_TRUE(rig.engine->claims({"textDocument/hover", nullptr, main.path, main.text}));
    rig.clangd_logs(failure);
    EXPECT_TRUE(has_issue(*rig.engine, "modules-doomed")) << "the running clangd's word";
    EXPECT_FALSE(rig.engine->claims({"textDocument/hover", nullptr, main.path, main.text}));
  }
}

// m.cppm declares add, m_impl.cpp defines it; main.cpp calls it.
struct SearchRig {
  explicit SearchRig(base::ManualClock& clock,
                     std::string_view impl = "module m;\nint add(int a, int b) { return a + b; }\n")
      : rig([&](Options& o) { o.clock = clock.clock(); }) {
    root = rig.host.root_directory();
    std::ofstream(root + "/m.cppm") << "export module m;\nexport int add(int a, int b);\n";
    std::ofstream(root + "/m_impl.cpp") << impl;
    normalize::EnginePlan plan;
    plan.entries.push_back({root, root + "/m.cppm", {"clang++-22", root + "/m.cppm"}, "m", "m", {}, {}});
    plan.entries.push_back({root, root + "/m_impl.cpp", {"clang++-22", root + "/m_impl.cpp"}, "", "m", {}, {}});
    plan.entries.push_back({root, root + "/main.cpp", {"clang++-22", root + "/main.cpp"}, "", "", {"m"}, {}});
    plan.modules.push_back({"m", {}, ""});
    rig.engine->start(rig.host);
    rig.answer_initialize();
    rig.engine->apply(&plan);
    main = &rig.host.open("main.cpp", "import m;\nint x = add(1, 2);\n");
    rig.engine->document({DocumentChange::open, *main, nullptr});
  }
  std::string uri(std::string_view name) const {
    return base::path_to_uri(root + "/" + std::string(name), base::PathStyle::posix);
  }
  json declaration() const {
    return json::array(
        {{{"uri", uri("m.cppm")},
          {"range", {{"start", {{"line", 1}, {"character", 11}}}, {"end", {{"line", 1}, {"character", 14}}}}}}});
  }
  json definition() const {
    return json::array(
        {{{"uri", uri("m_impl.cpp")},
          {"range", {{"start", {{"line", 1}, {"character", 4}}}, {"end", {{"line", 1}, {"character", 7}}}}}}});
  }
  // The last definition request written to clangd gets `result`.
  void answer_last(json result) {
    json const sent = last(rig.wire->with_method("textDocument/definition"));
    rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", std::move(result)}});
  }
  std::size_t asked() const { return rig.wire->with_method("textDocument/definition").size(); }
  std::size_t unit_opens() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(rig.wire->with_method("textDocument/didOpen"),
                              [&](json const& m) { return m["params"]["textDocument"]["uri"] == uri("m_impl.cpp"); }));
  }
  void unit_built() {
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", uri("m_impl.cpp")}, {"diagnostics", json::array()}}));
  }
  Rig rig;
  std::string root;
  DocumentView* main = nullptr;
};

TEST(ClangdEngineSearch, held_definitions_move_on_when_the_unit_is_built) {
  base::ManualClock clock;
  SearchRig s(clock);
  // An answer that leads to a definition already is passed on as it is.
  auto direct = s.rig.ask("textDocument/definition", s.main, 4);
  s.answer_last(s.definition());
  ASSERT_TRUE(direct->answer);
  EXPECT_EQ(direct->answer->payload, s.definition());
  EXPECT_EQ(s.unit_opens(), 0u);

  auto first = s.rig.ask("textDocument/definition", s.main, 5);
  s.answer_last(s.declaration());
  EXPECT_FALSE(first->answer);
  EXPECT_EQ(s.unit_opens(), 1u);
  EXPECT_EQ(events_of(s.rig.host, "definition-search"), 1u);
  // A second search waits on the unit already being built, without opening it again.
  auto second = s.rig.ask("textDocument/definition", s.main, 6);
  s.answer_last(s.declaration());
  EXPECT_EQ(s.unit_opens(), 1u);
  EXPECT_EQ(events_of(s.rig.host, "definition-search"), 1u);
  EXPECT_EQ(s.rig.engine->report()["definitionSearches"], 2);
  clock.advance(7s);
  s.rig.engine->handle_timers();
  EXPECT_EQ(s.asked(), 3u);

  // Built: both ask again, in the order they came.
  s.unit_built();
  auto sent = s.rig.wire->with_method("textDocument/definition");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3]["id"].get<std::int64_t>() + 1, sent[4]["id"].get<std::int64_t>());
  // clangd now leads to the definition: passed on as it is, no lexical answer.
  s.rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent[3]["id"]}, {"result", s.definition()}});
  ASSERT_TRUE(first->answer);
  EXPECT_EQ(first->answer->payload, s.definition());
  EXPECT_EQ(events_of(s.rig.host, "definition-lexical"), 0u);
  // An empty second answer: the text tells.
  s.rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent[4]["id"]}, {"result", nullptr}});
  ASSERT_TRUE(second->answer);
  EXPECT_EQ(second->answer->payload, s.definition());
  EXPECT_EQ(events_of(s.rig.host, "definition-lexical"), 1u);
  EXPECT_EQ(s.rig.engine->report()["definitionSearches"], 0);

  // The unit is built and open: nothing to wait for, the text answers at once.
  auto third = s.rig.ask("textDocument/definition", s.main, 7);
  s.answer_last(s.declaration());
  ASSERT_TRUE(third->answer);
  EXPECT_EQ(third->answer->payload, s.definition());
  EXPECT_EQ(s.asked(), 6u);
  EXPECT_EQ(s.unit_opens(), 1u);
}

TEST(ClangdEngineSearch, held_definition_is_asked_again_at_its_time_or_answered_when_clangd_goes) {
  for (std::string_view end : {"time", "restart", "shut down"}) {
    base::ManualClock clock;
    SearchRig s(clock);
    auto asked = s.rig.ask("textDocument/definition", s.main, 5);
    s.answer_last(s.declaration());
    ASSERT_FALSE(asked->answer) << end;
    if (end == "time") {
      ASSERT_TRUE(s.rig.engine->next_deadline());
      EXPECT_LE(*s.rig.engine->next_deadline(), clock.now() + 8s);
      clock.advance(8s);
      s.rig.engine->handle_timers();
      ASSERT_EQ(s.asked(), 2u);
      // Still the declaration: the definition read from the unit's text.
      s.answer_last(s.declaration());
      ASSERT_TRUE(asked->answer);
      EXPECT_EQ(asked->answer->payload, s.definition());
    } else {
      if (end == "restart")
        EXPECT_TRUE(s.rig.engine->restart_on_request());
      else
        s.rig.engine->shut_down();
      ASSERT_TRUE(asked->answer) << end;
      EXPECT_EQ(asked->answer->kind, Answer::Kind::result);
      EXPECT_EQ(asked->answer->payload, s.declaration()) << end;
      EXPECT_EQ(s.asked(), 1u);
    }
    EXPECT_EQ(s.rig.engine->report()["definitionSearches"], 0);
  }
}

TEST(ClangdEngineSearch, without_a_definition_in_the_text_clangd_has_the_last_word) {
  // Not defined where the text can see it: a second answer with locations
  // stands, an empty or failed one gives the first answer back.
  json const link = json::array(
      {{{"targetUri", "file:///placeholder"},
        {"targetRange", {{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 27}}}}},
        {"targetSelectionRange",
         {{"start", {{"line", 1}, {"character", 11}}}, {"end", {{"line", 1}, {"character", 14}}}}}}});
  for (std::string_view second : {"link", "error"}) {
    base::ManualClock clock;
    SearchRig s(clock, "module m;\nint sub(int a, int b) { return a - b; }\n");
    json declared_link = link;
    declared_link[0]["targetUri"] = s.uri("m.cppm");
    auto asked = s.rig.ask("textDocument/definition", s.main, 5);
    s.answer_last(s.declaration());
    s.unit_built();
    ASSERT_EQ(s.asked(), 2u) << second;
    json const sent = last(s.rig.wire->with_method("textDocument/definition"));
    if (second == "link")
      s.rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", declared_link}});
    else
      s.rig.clangd_says({{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"error", {{"code", -32603}, {"message", "x"}}}});
    ASSERT_TRUE(asked->answer) << second;
    EXPECT_EQ(asked->answer->kind, Answer::Kind::result);
    EXPECT_EQ(asked->answer->payload, second == "link" ? declared_link : s.declaration()) << second;
    EXPECT_EQ(events_of(s.rig.host, "definition-lexical"), 0u);
  }
}

}  // namespace
}  // namespace engine::clangd

namespace engine::clangd {
namespace {

std::vector<json> details_of(FakeHost const& host, std::string_view kind) {
  std::vector<json> out;
  for (json const& e : host.recorded)
    if (e["kind"] == kind) out.push_back(e["detail"]);
  return out;
}

bool shows_module_failed(FakeHost const& host, std::string const& uri) {
  json const d = host.last_published(uri);
  return d.is_array() && d.size() == 1 && d[0].value("code", "") == "module-failed";
}

TEST(ClangdEngine, module_lock_failures_are_asked_again_three_times_then_taken) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  DocumentView& doc = rig.host.open("a.cpp", "import m;\n");
  rig.engine->document({DocumentChange::open, doc, nullptr});
  ASSERT_EQ(rig.wire->with_method("textDocument/didOpen").size(), 1u);
  std::string const lock_failure = std::format(
      "E[10:00:00.000] Failed to build module prerequisites for {}; due to Failed to open lock file anchor "
      "/c/.locks/m.pcm.lock: busy",
      doc.path);
  auto asked = [&] {
    std::vector<int> out;
    for (json const& d : details_of(rig.host, "module-lock-retry")) out.push_back(d["asked"]);
    return out;
  };
  auto rebuilds = [&] {
    std::vector<json> out;
    for (json const& m : rig.wire->with_method("textDocument/didChange"))
      if (m["params"].value("forceRebuild", false)) out.push_back(m["params"]);
    return out;
  };
  rig.clangd_logs(lock_failure);
  clock.advance(300ms);
  rig.clangd_logs(lock_failure);  // a retry is pending: it keeps its time
  clock.advance(200ms);
  rig.engine->handle_timers();
  ASSERT_EQ(rebuilds().size(), 1u);
  EXPECT_EQ(rebuilds()[0], (json{{"textDocument", {{"uri", doc.uri}, {"version", 1}}},
                                 {"contentChanges", json::array()},
                                 {"wantDiagnostics", true},
                                 {"forceRebuild", true}}));
  for (int i = 1; i < 3; ++i) {
    rig.clangd_logs(lock_failure);
    clock.advance(500ms);
    rig.engine->handle_timers();
  }
  EXPECT_EQ(asked(), (std::vector<int>{0, 0, 1, 2}));
  EXPECT_EQ(rebuilds().size(), 3u);
  EXPECT_EQ(last(details_of(rig.host, "module-lock-rebuild")), (json{{"file", doc.path}, {"attempt", 3}}));
  EXPECT_FALSE(rig.recorded("module-failed-unplaced"));

  // The fourth is a failure like any other.
  rig.clangd_logs(lock_failure);
  EXPECT_EQ(asked().size(), 4u);
  ASSERT_EQ(details_of(rig.host, "module-failed-unplaced").size(), 1u);
  EXPECT_EQ(details_of(rig.host, "module-failed-unplaced")[0]["importer"], doc.path);
  clock.advance(1s);
  rig.engine->handle_timers();
  EXPECT_EQ(rebuilds().size(), 3u);

  // Changed sources start the count again.
  rig.engine->sources_changed();
  rig.clangd_logs(lock_failure);
  EXPECT_EQ(last(asked()), 0);
}

TEST(ClangdEnginePlans, a_standard_library_that_does_not_compile_is_read_from_the_kit_once) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  // Reported under the name of a module that imports it.
  std::string const line = std::format(
      "E[09:00:00.000] Failed to build module a; due to Failed to compile {}/std.cppm. Use '--log=verbose' to view "
      "detailed failure reasons.",
      chain.root);
  std::string const reason = std::format("Failed to compile {}/std.cppm", chain.root);
  rig.clangd_logs(line);
  EXPECT_EQ(details_of(rig.host, "std-fallback-kit"), (std::vector<json>{{{"module", "a"}, {"reason", reason}}}));
  auto issues = rig.engine->status().issues;
  auto kit = std::ranges::find(issues, std::string("std-fallback-kit"), &Issue::code);
  ASSERT_NE(kit, issues.end());
  EXPECT_EQ(*kit, (Issue{"std-fallback-kit",
                         std::format("clangd could not build the toolchain's standard library module ({}); files are "
                                     "read with the semantic kit",
                                     reason),
                         "marnel.showLogs", "environment"}));
  json const report = rig.engine->report();
  EXPECT_EQ(report["stdFromSemanticKit"], true);
  EXPECT_EQ(report["modulesThatDidNotCompile"], json::array({"std"}));
  // The standard library is no doom root: the kit takes its place.
  EXPECT_TRUE(report["plan"]["doomRoots"].empty());
  EXPECT_FALSE(has_issue(*rig.engine, "modules-doomed"));
  normalize::PlanInput input;
  rig.engine->configure_plan(input);
  EXPECT_TRUE(input.kit_fallback);

  // Once reading from the kit, later failures are only recorded.
  rig.clangd_logs(line);
  EXPECT_EQ(details_of(rig.host, "std-fallback-kit").size(), 1u);
  EXPECT_EQ(details_of(rig.host, "module-failed"),
            (std::vector<json>{{{"module", "a"}, {"kind", "compile"}, {"reason", reason}}}));
  EXPECT_EQ(std::ranges::count(rig.engine->status().issues, std::string("std-fallback-kit"), &Issue::code), 1);
}

// What the failures taught goes with the cache: the next plan is judged anew
// and the standard library is built by clangd again.
TEST(ClangdEnginePlans, clearing_the_cache_forgets_the_kit_fallback_and_doomed_modules) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  chain.open_main(rig);
  rig.clangd_logs(
      std::format("E[09:00:00.000] Failed to build module a; due to Failed to compile {}/std.cppm. Use "
                  "'--log=verbose' to view detailed failure reasons.",
                  chain.root));
  rig.clangd_logs(
      std::format("E[09:00:00.000] Failed to build module prerequisites for {}/main.cpp; module worker "
                  "failed: {}/b.cppm:3:1: error: expected ';'   more",
                  chain.root, chain.root));
  ASSERT_EQ(rig.engine->report()["stdFromSemanticKit"], true);
  ASSERT_TRUE(rig.engine->report()["plan"]["doomRoots"].contains("b"));
  ASSERT_TRUE(has_issue(*rig.engine, "modules-doomed"));

  (void)rig.engine->clear_cache_on_request(rig.host.cache_directory());
  EXPECT_FALSE(rig.wire->running);
  json const report = rig.engine->report();
  EXPECT_EQ(report["stdFromSemanticKit"], false);
  EXPECT_TRUE(report["modulesThatDidNotCompile"].empty());
  EXPECT_TRUE(report["plan"]["doomRoots"].empty());
  EXPECT_TRUE(report["plan"]["doomedFiles"].empty());
  EXPECT_FALSE(has_issue(*rig.engine, "modules-doomed"));
  EXPECT_FALSE(has_issue(*rig.engine, "std-fallback-kit"));
  normalize::PlanInput input;
  rig.engine->configure_plan(input);
  EXPECT_FALSE(input.kit_fallback);

  // The same plan again is written to the emptied engine database.
  rig.engine->apply(&chain.plan);
  ASSERT_TRUE(rig.engine->restart_on_request());
  ASSERT_EQ(rig.wire->starts.size(), 2u);
  EXPECT_FALSE(read_text(context_path(rig, "cdb/compile_commands.json")).empty());
}

// A plan applied after a doomed module's unit was mended judges the doom
// again: the root whose inputs changed is forgotten, and its files return.
TEST(ClangdEnginePlans, a_plan_after_a_doomed_units_change_forgets_its_doom) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  chain.open_main(rig);
  rig.clangd_logs(
      std::format("E[09:00:00.000] Failed to build module prerequisites for {}/main.cpp; module worker "
                  "failed: {}/b.cppm:3:1: error: expected ';'   more",
                  chain.root, chain.root));
  ASSERT_TRUE(rig.engine->report()["plan"]["doomRoots"].contains("b"));

  std::ofstream(chain.root + "/b.cppm") << "export module b;\nimport a;\nexport int mended();\n";
  rig.engine->apply(&chain.plan);
  EXPECT_FALSE(rig.engine->report()["plan"]["doomRoots"].contains("b"));
  EXPECT_FALSE(has_issue(*rig.engine, "modules-doomed"));
}

// A worker's failure names no module, only the unit that did not compile.
TEST(ClangdEnginePlans, a_failure_naming_only_a_unit_is_that_units_module) {
  Rig rig;
  ChainPlan chain(rig);
  chain.apply(rig);
  rig.clangd_logs(
      std::format("E[09:00:00.000] Failed to build module prerequisites for {}/main.cpp; module worker "
                  "failed: {}/a.cppm:3:1: error: expected ';'   more",
                  chain.root, chain.root));
  EXPECT_EQ(details_of(rig.host, "module-failed"),
            (std::vector<json>{{{"module", "a"},
                                {"kind", "compile"},
                                {"reason", std::format("Failed to compile {}/a.cppm: expected ';'", chain.root)}}}));
  EXPECT_TRUE(rig.engine->report()["plan"]["doomRoots"].contains("a"));
  EXPECT_FALSE(rig.recorded("module-failed-unplaced"));
}

TEST(ClangdEnginePlans, a_unit_clangd_has_not_read_yet_is_not_taken_for_missing) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  ChainPlan chain(rig);
  chain.apply(rig);
  DocumentView& main = chain.open_main(rig);
  clock.advance(1s);
  // A later plan gives c and d units, after clangd was given its first file.
  normalize::EnginePlan plan = chain.plan;
  for (std::string name : {"c", "d"}) {
    std::string const source = chain.root + "/" + name + ".cppm";
    std::ofstream(source) << "export module " << name << ";\n";
    plan.entries.push_back({chain.root, source, {"clang++-22", source}, name, name, {}, {}});
    plan.modules.push_back({name, {}, ""});
  }
  rig.engine->apply(&plan);
  ASSERT_EQ(rig.wire->starts.size(), 1u);
  auto missing = [&](std::string const& module, std::string const& why) {
    rig.clangd_logs(
        std::format("E[09:00:00.000] Failed to build module prerequisites for {}; due to Don't get the "
                    "module unit for module {}: {}",
                    main.path, module, why));
  };
  auto unresolved = [&] {
    std::vector<std::string> out;
    for (json const& d : details_of(rig.host, "module-failed"))
      if (d["kind"] == "unresolved") out.push_back(d["module"]);
    return out;
  };
  clock.advance(2s);
  missing("c", "not found");
  EXPECT_EQ(details_of(rig.host, "module-unresolved-before-read").size(), 1u);
  EXPECT_TRUE(unresolved().empty());
  clock.advance(4s);  // 6 s after the plan gave the unit
  missing("c", "not found");
  EXPECT_EQ(unresolved(), std::vector<std::string>{"c"});

  // An import clangd keeps textual counts only when it says so again after
  // half a second.
  std::string const textual = "no module unit for it in this project";
  missing("d", textual);
  clock.advance(499ms);
  missing("d", textual);
  EXPECT_EQ(unresolved(), std::vector<std::string>{"c"});
  clock.advance(1ms);
  missing("d", textual);
  EXPECT_EQ(unresolved(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(details_of(rig.host, "module-unresolved-before-read").size(), 1u);
  EXPECT_TRUE(rig.engine->report()["unresolvedModules"].contains("d"));
}

TEST(ClangdEnginePlans, scan_failures_that_matter_are_shown_once_and_taken_with_a_missing_module) {
  Rig rig;
  ChainPlan chain(rig);
  std::string const outside = rig.host.cache_directory() + "/vendor/x.cppm";
  chain.plan.entries.push_back({chain.root, outside, {"clang++-22", outside}, "", "", {}, {}});
  chain.apply(rig);
  auto scan_fails = [&](std::string const& file, std::string const& error) {
    rig.clangd_logs(
        std::format("E[09:00:00.000] Scanning modules dependencies for {} failed: {}:1:1: {}", file, file, error));
    rig.clangd_logs("I[09:00:00.001] next");
  };
  // The user's own syntax error is clangd's to show.
  scan_fails(chain.root + "/main.cpp", "error: expected ';'");
  EXPECT_EQ(details_of(rig.host, "scan-failed").size(), 1u);
  EXPECT_FALSE(has_issue(*rig.engine, "module-scan-failed"));
  // A file outside the workspace that the database lists is shown.
  scan_fails(outside, "error: expected ';'");
  auto issue = [&] {
    auto issues = rig.engine->status().issues;
    auto it = std::ranges::find(issues, std::string("module-scan-failed"), &Issue::code);
    return it == issues.end() ? Issue{} : *it;
  };
  EXPECT_EQ(issue(), (Issue{"module-scan-failed", "clangd could not scan x.cppm for its modules: error: expected ';'",
                            "marnel.showLogs", "project"}));
  // A later one is kept without a word.
  scan_fails(chain.root + "/b.cppm", "fatal error: 'h.h' file not found");
  EXPECT_EQ(issue().message, "clangd could not scan x.cppm for its modules: error: expected ';'");
  for (std::string name : {"e", "f", "g"}) scan_fails(chain.root + "/" + name + ".cpp", "error: x");
  json scans = rig.engine->report()["scanFailures"];
  EXPECT_EQ(scans["count"], 6);
  EXPECT_EQ(scans["files"].size(), 5u);
  EXPECT_EQ(scans["files"][4], chain.root + "/f.cpp");
  EXPECT_EQ(scans["firstReason"], "error: expected ';'");

  // A missing module takes with it the modules whose units clangd could not scan.
  rig.clangd_logs(
      std::format("E[09:00:01.000] Failed to build module prerequisites for {}/main.cpp; due to Don't get "
                  "the module unit for module a: gone",
                  chain.root));
  EXPECT_EQ(details_of(rig.host, "modules-unresolved-together"),
            (std::vector<json>{{{"module", "a"}, {"with", {"b"}}}}));
  json const unresolved = rig.engine->report()["unresolvedModules"];
  EXPECT_EQ(unresolved["b"]["reason"], "clangd could not scan its unit: fatal error: 'h.h' file not found");
  EXPECT_FALSE(unresolved.contains("std"));

  // Rebuilds are counted by their reason.
  rig.clangd_logs("I[09:00:02.000] Rebuilding module b: no BMI was built for it before");
  rig.clangd_logs("I[09:00:02.001] Rebuilding module a: a.cppm has been modified");
  EXPECT_EQ(rig.engine->status().rebuilds, (std::map<std::string, std::uint64_t>{{"input", 1}, {"no-bmi", 1}}));
  EXPECT_EQ(rig.engine->report()["rebuilds"]["recent"][1],
            (json{{"module", "a"}, {"why", "a.cppm has been modified"}}));

  // A restart forgets the scan failures.
  EXPECT_TRUE(rig.engine->restart_on_request());
  EXPECT_FALSE(has_issue(*rig.engine, "module-scan-failed"));
  EXPECT_EQ(rig.engine->report()["scanFailures"]["count"], 0);
}

// clangd empties the diagnostics of a file closed in it, and may publish a
// build of it that was under way: neither hides the module failure, and a
// retry while the module still fails brings the failure back.
TEST(ClangdEnginePlans, importers_of_a_module_that_still_fails_keep_the_module_failed_diagnostic) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  ChainPlan chain(rig);
  chain.apply(rig);
  DocumentView& main = chain.open_main(rig);
  std::string const failure = std::format(
      "E[09:00:00.000] Failed to build module b; due to Failed to compile {}/a.cppm. Use '--log=verbose' to view "
      "detailed failure reasons.",
      chain.root);
  auto clangd_publishes = [&](json diagnostics) {
    rig.clangd_says(lsp::make_notification("textDocument/publishDiagnostics",
                                           {{"uri", main.uri}, {"diagnostics", std::move(diagnostics)}}));
  };
  json const clangd_error =
      json::array({{{"range", {{"start", {{"line", 0}, {"character", 7}}}, {"end", {{"line", 0}, {"character", 8}}}}},
                    {"severity", 1},
                    {"message", "module 'b' not found"}}});
  rig.clangd_logs(failure);
  ASSERT_TRUE(shows_module_failed(rig.host, main.uri));
  clangd_publishes(clangd_error);   // the build that was under way
  clangd_publishes(json::array());  // the file was closed in clangd
  EXPECT_TRUE(shows_module_failed(rig.host, main.uri));

  // a.cppm changes on disk but still does not compile: tried again after
  // 3 s of quiet, and the failure is shown again once clangd reports it.
  std::string const source = chain.root + "/a.cppm";
  auto const before = std::filesystem::last_write_time(source);
  std::ofstream(source) << "export module a;\nexport int broken( {\n";
  std::filesystem::last_write_time(source, before + 1h);  // changed, however fine the file times
  rig.engine->sources_changed();
  ASSERT_TRUE(
      rig.host.run_until_moving(*rig.engine, clock, [&] { return events_of(rig.host, "module-retry") == 1; }, 5s));
  EXPECT_EQ(rig.host.last_published(main.uri), json::array());
  EXPECT_TRUE(rig.engine->claims({"textDocument/hover", nullptr, main.path, main.text}));
  clangd_publishes(clangd_error);
  ASSERT_EQ(events_of(rig.host, "module-failed"), 1u);
  rig.clangd_logs(failure);
  EXPECT_TRUE(shows_module_failed(rig.host, main.uri));
  EXPECT_EQ(events_of(rig.host, "module-failed"), 2u) << "the retry forgot the failure it reported";
  clangd_publishes(json::array());
  EXPECT_TRUE(shows_module_failed(rig.host, main.uri));
}

// Under the runner clangd waits for the first plan and is given its
// directories; a spawn that finds the runner's grant table spent says how
// many starts spent it and that only a server restart brings it back.
TEST(ClangdEngine, under_the_runner_clangd_waits_for_the_plan_and_a_spent_grant_table_is_told) {
  Rig rig([](Options& o) { o.runner = o.clangd; });
  rig.engine->start(rig.host);
  EXPECT_TRUE(rig.wire->starts.empty());
  rig.engine->apply(nullptr);
  auto next = rig.engine->next_deadline();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, std::chrono::steady_clock::now());
  rig.engine->handle_timers();
  ASSERT_EQ(rig.wire->starts.size(), 1u);
  std::vector<Grant> const grants = rig.wire->starts[0].grants;
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants[0], (Grant{rig.host.root_directory(), false, false}));
  auto start = std::ranges::find_if(rig.host.recorded, [](json const& e) { return e["kind"] == "engine-start"; });
  ASSERT_NE(start, rig.host.recorded.end());
  EXPECT_EQ((*start)["detail"]["grants"].size(), grants.size());
  EXPECT_EQ((*start)["detail"]["grants"][0],
            (json{{"path", rig.host.root_directory()}, {"writable", false}, {"unchanging", false}}));
  rig.answer_initialize();
  EXPECT_EQ(rig.engine->status().state, "ready");

  rig.wire->start_error = "granting /usr: out of memory";
  for (std::size_t starts : {2u, 3u}) {
    ASSERT_TRUE(rig.engine->restart_on_request());
    ASSERT_TRUE(rig.host.pump_until(*rig.engine, [&] { return rig.wire->starts.size() == starts; }));
  }
  std::uint64_t const each = read_only_grants(grants);
  auto issues = rig.engine->status().issues;
  ASSERT_EQ(std::ranges::count_if(issues, [](Issue const& i) { return i.code == "engine-start-failed"; }), 1);
  auto failed = std::ranges::find_if(issues, [](Issue const& i) { return i.code == "engine-start-failed"; });
  EXPECT_EQ(failed->command, "marnel.restartServer");
  EXPECT_NE(
      failed->message.find(std::format("this session's 3 engine starts spent it ({} read-only grants each)", each)),
      std::string::npos)
      << failed->message;
  auto event =
      std::ranges::find_last_if(rig.host.recorded, [](json const& e) { return e["kind"] == "engine-start-failed"; });
  ASSERT_FALSE(event.empty());
  EXPECT_EQ(event.front()["detail"]["tableSpent"], true);
  EXPECT_EQ(event.front()["detail"]["starts"], 3);
}

// Given everything (marnel.grants: all), clangd under the runner starts at
// once, is granted nothing and spends no grant-table slots.
TEST(ClangdEngine, under_the_runner_with_every_directory_clangd_starts_at_once_unbounded) {
  Rig rig([](Options& o) {
    o.runner = o.clangd;
    o.grants_all = true;
  });
  rig.engine->start(rig.host);
  ASSERT_EQ(rig.wire->starts.size(), 1u);
  EXPECT_TRUE(rig.wire->starts[0].grants.empty());
  json const budget = rig.engine->report()["startBudget"];
  EXPECT_EQ(budget["capacity"], nullptr);
  EXPECT_EQ(budget["startsLeft"], nullptr);
  EXPECT_EQ(budget["readOnlyGrantsEach"], 0);
}

// An incident about a file tells what clangd last said of it and what the
// start budget holds.
TEST(ClangdEngine, an_incident_tells_the_files_clangd_states_and_the_start_budget) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.wire->exit = {139, true};  // SIGSEGV
  rig.ready();
  DocumentView const& a = rig.host.open("a.cpp", "int a;\n");
  rig.engine->document({DocumentChange::open, a, nullptr});
  rig.file_status(a, "parsing includes");
  rig.file_status(a, "building AST");
  rig.clangd_logs("Signalled during AST worker action: Build AST");
  rig.clangd_logs("  Filename: " + a.path);
  end_and_restart(rig, clock);
  auto incident = std::ranges::find_if(rig.host.incidents, [](json const& i) { return i["kind"] == "file-set-aside"; });
  ASSERT_NE(incident, rig.host.incidents.end());
  json const& file = (*incident)["detail"]["files"][0];
  EXPECT_EQ(file["file"], a.path);
  EXPECT_EQ(file["setAsideOnDisk"], false);
  ASSERT_EQ(file["clangdStates"].size(), 2u) << file;
  EXPECT_EQ(file["clangdStates"][1]["state"], "building AST");
  json const& budget = (*incident)["detail"]["startBudget"];
  EXPECT_EQ(budget["starts"], 1);
  EXPECT_EQ(budget["readOnlyGrantsEach"], 0);  // no runner, no grants
  EXPECT_EQ(budget["capacity"], nullptr);
  EXPECT_EQ(budget["startsLeft"], nullptr);
  EXPECT_EQ(budget["paused"], false);
  EXPECT_TRUE((*incident)["detail"].contains("lastPlanDiff"));
}

// The changed clangd keeps more idle syntax trees on a machine with the
// memory for them, when its payload says it takes the option.
TEST(ClangdEngine, retained_syntax_trees_follow_the_payloads_features) {
  std::optional<std::uint64_t> const expected = retained_asts(total_memory_bytes());
  for (bool declared : {false, true}) {
    Rig rig([&](Options& o) {
      o.version = "22.1.8-marnel.9";
      if (declared) o.features = {"retained-asts-option"};
    });
    rig.ready();
    ASSERT_EQ(rig.wire->starts.size(), 1u);
    std::optional<std::uint64_t> const passed = rig.wire->starts[0].retained_asts;
    EXPECT_EQ(passed, declared ? expected : std::nullopt) << declared;
    std::vector<std::string> const arguments = clangd_arguments(rig.wire->starts[0]);
    bool const has_option =
        std::ranges::any_of(arguments, [](std::string const& a) { return a.starts_with("--max-retained-asts="); });
    EXPECT_EQ(has_option, declared && expected.has_value()) << declared;
  }
}

// Lines of clangd's log beyond the limit of a window are left out of the
// server log, and the count is journaled when the next window begins.
TEST(ClangdEngine, lines_left_out_of_the_log_are_journaled) {
  base::ManualClock clock;
  Rig rig([&](Options& o) { o.clock = clock.clock(); });
  rig.ready();
  for (int line = 0; line < 43; ++line) rig.clangd_logs(std::format("plain line {}", line));
  auto left_out = [&] {
    json out = json::array();
    for (json const& e : rig.host.recorded)
      if (e["kind"] == "engine-log-left-out") out.push_back(e["detail"]["count"]);
    return out;
  };
  EXPECT_EQ(left_out(), json::array());
  clock.advance(10s);
  rig.clangd_logs("the next window");
  EXPECT_EQ(left_out(), json::array({3}));
}

}  // namespace
}  // namespace engine::clangd
