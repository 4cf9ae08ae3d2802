// The clangd engine over a real child process: the scriptable stand-in for
// clangd in fake_clangd.js, for what the real clangd cannot be made to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/uri.h"
#include "engine/clangd/builtmodules.h"
#include "engine/clangd/engine.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/process.h"
#include "engine/clangd/workstatus.h"
#include "engine/payload.h"
#include "normalize/plan.h"
#include "tests/engine/clangd/fake_host.h"
#include "tests/zuvolibs/os/listing.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

// A copy of the stand-in named clangd, in a folder of its own with its script.
struct FakeClangd {
  explicit FakeClangd(json script) {
    dir = unique_directory("fake-clangd-");
    program = dir + "/clangd";
    std::filesystem::copy_file(FAKE_CLANGD, program, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "/fake-clangd.json") << script.dump();
  }
  ~FakeClangd() {
    std::error_code e;
    std::filesystem::remove_all(dir, e);
  }
  std::vector<json> received(std::string_view method) const {
    std::vector<json> out;
    std::ifstream in(dir + "/received.jsonl");
    for (std::string line; std::getline(in, line);) {
      json message = json::parse(line);
      if (message.value("method", "") == method) out.push_back(message);
    }
    return out;
  }
  std::string dir, program;
};

std::unique_ptr<Engine> engine_for(FakeClangd const& fake, std::int64_t timeout_ms = 60000, base::Clock clock = {}) {
  Options options;
  options.clangd = fake.program;
  options.version = resolve_payload("", fake.program).engine_version;
  options.request_timeout_ms = timeout_ms;
  options.clock = std::move(clock);
  return make_engine(std::move(options));
}

// Runs the engine's timers as the session loop does until the test holds.
template <typename Test>
bool run_timers_until(Engine& engine, FakeHost& host, Test test, std::chrono::seconds limit = 10s) {
  auto const end = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() > end) return false;
    host.pump(engine);
    if (auto next = engine.next_deadline(); next && *next <= std::chrono::steady_clock::now()) engine.handle_timers();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::shared_ptr<std::optional<Answer>> hover(Engine& engine) {
  auto answer = std::make_shared<std::optional<Answer>>();
  json message = lsp::make_request(1, "textDocument/hover", json::object());
  engine.request({"textDocument/hover", &message["params"], "", ""}, message,
                 [answer](Answer a) { *answer = std::move(a); });
  return answer;
}

// clangd's CPU time, read from the running process, tells a clangd that
// hangs from one that keeps a core busy on the request.
TEST(FakeClangd, stuck_clangd_is_told_from_a_busy_one_by_its_cpu_time) {
  for (bool spins : {false, true}) {
    FakeClangd fake({{spins ? "spinOn" : "withhold", {"textDocument/hover"}}});
    FakeHost host;
    Options options;
    options.clangd = fake.program;
    options.version = "22.1.8";
    options.stuck_check_after_ms = 200;
    options.stuck_window_ms = 500;
    auto engine = make_engine(std::move(options));
    engine->start(host);
    engine->apply(nullptr);
    ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
    auto answer = hover(*engine);
    bool const restarted =
        host.run_until(*engine, [&] { return engine->status().restarts == 1; }, spins ? 1500ms : 10000ms);
    bool const stuck = std::ranges::any_of(host.recorded, [](json const& e) { return e["kind"] == "engine-stuck"; });
    EXPECT_EQ(restarted, !spins) << (spins ? "busy" : "stuck");
    EXPECT_EQ(stuck, !spins) << (spins ? "busy" : "stuck");
    EXPECT_EQ(answer->has_value(), !spins);
    engine->shut_down();
  }
}

// A real clangd-22 started on one file of `root`, once it has published the
// file's diagnostics; none when there is no clangd-22.
std::unique_ptr<Process> real_clangd_with_one_file(std::string const& root, std::string const& file,
                                                   std::string const& text) {
  auto clangd = toolrun::find_program("clangd-22");
  if (!clangd) return nullptr;
  std::ofstream(file) << text;
  ProcessConfig config;
  config.clangd = *clangd;
  config.root = root;
  config.database_directory = root;
  config.workers = 1;
  auto heard = std::make_shared<std::promise<void>>();
  auto published = heard->get_future();
  auto process = make_clangd_process();
  EXPECT_FALSE(process->cpu_reader());
  auto started = process->start(
      config,
      [heard, once = std::make_shared<std::once_flag>()](json message, std::string) {
        if (message.value("method", "") == "textDocument/publishDiagnostics")
          std::call_once(*once, [&] { heard->set_value(); });
      },
      [] {}, [](std::string) {}, {});
  EXPECT_TRUE(started) << started.error().message;
  if (!started) return nullptr;
  std::string const uri = base::path_to_uri(file, base::host_path_style());
  EXPECT_TRUE(process->send(lsp::make_request(
      1, "initialize", {{"processId", nullptr}, {"rootUri", nullptr}, {"capabilities", json::object()}})));
  EXPECT_TRUE(process->send(lsp::make_notification("initialized", json::object())));
  EXPECT_TRUE(process->send(lsp::make_notification(
      "textDocument/didOpen",
      {{"textDocument", {{"uri", uri}, {"languageId", "cpp"}, {"version", 1}, {"text", text}}}})));
  EXPECT_EQ(published.wait_for(60s), std::future_status::ready);
  return process;
}

// The real clangd-22: its CPU time is read while it runs and not after, and
// the worker thread that builds an open file names it.
TEST(RealClangd, cpu_time_and_worker_threads_are_read) {
  if (!toolrun::find_program("clangd-22")) GTEST_SKIP() << "no clangd-22";
  std::string const root = unique_directory("real-clangd-");
  std::string const file = root + "/main_module_file.cpp";
  auto process = real_clangd_with_one_file(root, file, "int main() { return 0; }\n");
  ASSERT_TRUE(process);
  auto reader = process->cpu_reader();
  ASSERT_TRUE(reader);
  auto seconds = reader();
  ASSERT_TRUE(seconds);
  EXPECT_GT(*seconds, 0.0);
  auto pid = process->pid();
  ASSERT_TRUE(pid);
  auto threads = os::process::threads(*pid);
  EXPECT_TRUE(std::ranges::any_of(threads,
                                  [&](os::process::thread_info const& t) {
                                    std::string const named = worker_file(t.name);
                                    return !named.empty() && file.ends_with(named);
                                  }))
      << threads.size() << " threads";
  process->stop(2000);
  EXPECT_FALSE(reader());
  EXPECT_FALSE(process->cpu_reader());
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// clangd keeps its preambles in a temporary folder of its own, private,
// that goes with it even when it is stopped by force (which leaves clangd
// no time to remove them).
TEST(RealClangd, temporary_files_go_with_a_clangd_stopped_by_force) {
  if (!toolrun::find_program("clangd-22")) GTEST_SKIP() << "no clangd-22";
  std::string const root = unique_directory("real-clangd-");
  std::string const temp = unique_directory("real-clangd-tmp-");
  os::env::detail::ScopedVariables env{{"TMPDIR", temp}};
  auto files_in = [](std::string const& dir, std::string_view stem) {
    std::vector<std::filesystem::path> found;
    for (test::ListedEntry const& entry : test::list_entries(dir, true))
      if (entry.path.filename().string().starts_with(stem)) found.push_back(entry.path);
    return found;
  };
  auto process = real_clangd_with_one_file(root, root + "/main.cpp", "#include <vector>\nstd::vector<int> v;\n");
  ASSERT_TRUE(process);
  auto const folders = files_in(temp, "marnel-clangd-");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(std::filesystem::status(folders[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The preamble is written once the diagnostics are out; its name is
  // clangd's own.
  auto preambles = [&] { return files_in(temp, "preamble-"); };
  for (int i = 0; i < 600 && preambles().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(preambles().empty());
  EXPECT_TRUE(preambles()[0].string().starts_with(folders[0].string()));
  process->stop(0);
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::filesystem::remove_all(temp, ignored);
}

TEST(FakeClangd, version_text_is_parsed) {
  FakeClangd fake({{"version", "Some vendor clangd version 23.1.0-marnel.13 (abc)\nFeatures: x\n"}});
  EXPECT_EQ(resolve_payload("", fake.program).engine_version, "23.1.0-marnel.13");
  // With no payload and no setting, the engine is the clangd on PATH.
  EXPECT_EQ(resolve_payload("", "").engine_program, toolrun::find_program("clangd").value_or(""));
}

TEST(FakeClangd, death_by_signal_answers_empty_and_restarts) {
  FakeClangd fake({{"dieOn", {{"method", "textDocument/hover"}, {"signal", "SIGSEGV"}}}});
  FakeHost host;
  base::ManualClock clock;
  auto engine = engine_for(fake, 60000, clock.clock());
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  auto answer = hover(*engine);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->kind, Answer::Kind::declined);
  auto issues = engine->status().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "engine-crashed");
  // A first exit is settled half a second later, and clangd starts again a
  // second after it ended. The clock moves only until the new clangd is
  // started, so its initialize is not timed out while it comes up.
  auto const generation = engine->report()["generation"].get<int>();
  auto const ended = clock.elapsed();
  ASSERT_TRUE(
      host.run_until_moving(*engine, clock, [&] { return engine->report()["generation"] == generation + 1; }, 10s));
  EXPECT_GE(clock.elapsed() - ended, 1s);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  EXPECT_EQ(fake.received("initialize").size(), 2u);
  EXPECT_EQ(engine->report()["lastExit"]["exitCondition"], "SIGSEGV (signal 11)");
  EXPECT_EQ(engine->report()["lastExit"]["suspectRule"], "nobody");  // the hover named no file
  EXPECT_EQ(engine->status().issues.at(0).message, "clangd ended by SIGSEGV (signal 11)");
  engine->shut_down();
}

TEST(FakeClangd, restart_on_request_stops_the_old_clangd_aside_and_starts_a_new_one) {
  FakeClangd fake(json::object());
  FakeHost host;
  auto engine = engine_for(fake);
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  EXPECT_TRUE(engine->restart_on_request());
  EXPECT_EQ(engine->status().state, "starting");
  auto queued = hover(*engine);  // waits for the next clangd
  ASSERT_TRUE(host.pump_until(*engine, [&] { return queued->has_value(); }));
  EXPECT_EQ((*queued)->kind, Answer::Kind::result);
  EXPECT_EQ(engine->status().restarts, 1u);
  EXPECT_EQ(fake.received("initialize").size(), 2u);
  EXPECT_EQ(fake.received("exit").size(), 1u);
  engine->shut_down();
}

// Told to exit, clangd says its loop has ended, writes its module memos and
// then joins threads that keep nothing, for seconds: it is ended once the
// memos are written, and not before.
TEST(FakeClangd, exit_waits_for_the_module_memos_then_ends_clangd) {
  FakeClangd fake({{"afterExit", {{"memoAfterMs", 100}}}});
  FakeHost host;
  Options options;
  options.clangd = fake.program;
  options.version = resolve_payload("", fake.program).engine_version;
  options.extra_arguments = {"--module-memo-dir=" + fake.dir + "/memos"};
  auto engine = make_engine(std::move(options));
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  engine->shut_down();
  std::ifstream memos(fake.dir + "/memos/module-memos.json");
  std::string text((std::istreambuf_iterator<char>(memos)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"written":true})");
  EXPECT_EQ(fake.received("exit").size(), 1u);
}

TEST(FakeClangd, withheld_reply_is_answered_empty_and_cancelled_in_clangd) {
  FakeClangd fake({{"withhold", {"textDocument/hover"}}});
  FakeHost host;
  base::ManualClock clock;
  auto engine = engine_for(fake, 300, clock.clock());
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  auto answer = hover(*engine);
  EXPECT_FALSE(answer->has_value());
  auto deadline = engine->next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, clock.now() + 300ms);
  clock.advance(*deadline - clock.now());
  engine->handle_timers();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->kind, Answer::Kind::declined);
  engine->shut_down();  // lets clangd read what was written
  auto hovers = fake.received("textDocument/hover");
  auto cancels = fake.received("$/cancelRequest");
  ASSERT_EQ(hovers.size(), 1u);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["id"], hovers[0]["id"]);
  EXPECT_EQ(fake.received("exit").size(), 1u);
}

// Two time-outs on one file while clangd answers others set the file aside:
// its next request goes to the next engine at once, and the status says why.
TEST(FakeClangd, file_that_keeps_timing_out_is_set_aside) {
  FakeClangd fake({{"withhold", {"textDocument/hover"}}});
  FakeHost host;
  // Time moves only when the test moves it: on a busy machine the answered
  // request must not time out too.
  base::ManualClock clock;
  auto engine = engine_for(fake, 200, clock.clock());
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  std::string const slow = host.root_directory() + "/slow.cpp";
  std::string const fine = host.root_directory() + "/fine.cpp";
  auto ask = [&](std::string method, std::string const& path) {
    auto answer = std::make_shared<std::optional<Answer>>();
    json message = lsp::make_request(1, method,
                                     {{"textDocument", {{"uri", base::path_to_uri(path, base::host_path_style())}}},
                                      {"position", {{"line", 0}, {"character", 0}}}});
    engine->request({method, &message["params"], path, ""}, message, [answer](Answer a) { *answer = std::move(a); });
    return answer;
  };
  for (int round = 0; round < 2; ++round) {
    auto withheld = ask("textDocument/hover", slow);
    auto answered = ask("textDocument/definition", fine);  // clangd is alive
    ASSERT_TRUE(host.pump_until(*engine, [&] { return answered->has_value(); }));
    while (!withheld->has_value()) {
      auto deadline = engine->next_deadline();
      ASSERT_TRUE(deadline);
      auto const now = clock.now();
      if (*deadline > now) clock.advance(*deadline - now);
      engine->handle_timers();
    }
  }
  auto issues = engine->status().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "file-quarantined");
  EXPECT_EQ(issues[0].message,
            "clangd stopped responding on slow.cpp; module-level features only for it until it changes");
  auto aside = ask("textDocument/hover", slow);
  ASSERT_TRUE(aside->has_value());
  EXPECT_EQ((*aside)->kind, Answer::Kind::declined);
  EXPECT_TRUE(std::ranges::any_of(host.recorded, [](json const& e) {
    return e["kind"] == "file-set-aside" && e["detail"]["why"] == "it stopped answering its requests";
  }));
  // The term ends within the engine's deadlines.
  auto next = engine->next_deadline();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, clock.now() + std::chrono::minutes(2));
  engine->shut_down();
  EXPECT_EQ(fake.received("textDocument/hover").size(), 2u);
}

// The file clangd names as it dies is remembered across runs and kept from
// the next clangd until its term ends.
TEST(FakeClangd, file_that_ended_clangd_is_ledgered_and_set_aside) {
  FakeHost host;
  std::string const file = host.root_directory() + "/a.cpp";
  FakeClangd fake({{"dieOn",
                    {{"method", "textDocument/hover"},
                     {"signal", "SIGSEGV"},
                     {"stderr",
                      {"Signalled during AST worker action: Build AST", "  Filename: " + file,
                       "  Directory: " + host.root_directory(), "Stack dump:",
                       " #0 0x000055d1 llvm::sys::PrintStackTrace", " #1 0x000055d2 clang::Sema::CheckCall"}}}}});
  std::filesystem::create_directories(host.cache_directory());
  std::ofstream(host.cache_directory() + "/crash-ledger.json") << "{broken";  // kept aside, not lost
  auto engine = engine_for(fake);
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  auto answer = std::make_shared<std::optional<Answer>>();
  json message = lsp::make_request(1, "textDocument/hover",
                                   {{"textDocument", {{"uri", base::path_to_uri(file, base::host_path_style())}}},
                                    {"position", {{"line", 0}, {"character", 0}}}});
  engine->request({"textDocument/hover", &message["params"], file, ""}, message,
                  [answer](Answer a) { *answer = std::move(a); });
  ASSERT_TRUE(host.pump_until(*engine, [&] { return answer->has_value(); }));
  ASSERT_TRUE(run_timers_until(*engine, host, [&] { return engine->status().state == "ready"; }));

  auto ledger =
      json::parse(os::fs::read(host.cache_directory() + "/crash-ledger.json").value_or("null"), nullptr, false);
  ASSERT_TRUE(ledger.is_object()) << ledger;
  json const& entry = ledger["files"][file];
  EXPECT_EQ(entry["exits"], 1);
  EXPECT_EQ(entry["term"], 2);
  EXPECT_EQ(entry["condition"], "SIGSEGV (signal 11)");
  EXPECT_EQ(entry["engine"].get<std::string>().size(), 64u);
  EXPECT_EQ(os::fs::read(host.cache_directory() + "/crash-ledger.json.damaged").value_or(""), "{broken");
  EXPECT_TRUE(std::ranges::any_of(host.recorded, [](json const& e) { return e["kind"] == "crash-ledger-damaged"; }));
  // The crash itself, then the file it set aside.
  ASSERT_EQ(host.incidents.size(), 2u);
  EXPECT_EQ(host.incidents[0]["kind"], "engine-crash");
  EXPECT_EQ(host.incidents[0]["detail"]["exitCondition"], "SIGSEGV (signal 11)");
  EXPECT_EQ(host.incidents[0]["detail"]["suspectRule"], "named");
  EXPECT_EQ(host.incidents[1]["kind"], "file-set-aside");
  EXPECT_EQ(host.incidents[1]["detail"]["files"][0]["file"], file);
  EXPECT_EQ(host.incidents[1]["detail"]["why"], "clangd crashed while building it (Build AST)");
  // The record says what clangd was doing and how to try it again.
  json const exit = engine->report()["lastExit"];
  EXPECT_EQ(exit["crashFile"], file);
  EXPECT_EQ(exit["crashAction"], "Build AST");
  EXPECT_EQ(exit["stack"],
            json::array({"#0 0x000055d1 llvm::sys::PrintStackTrace", "#1 0x000055d2 clang::Sema::CheckCall"}));
  std::string const command = exit["reproduce"]["command"].get<std::string>();
  EXPECT_TRUE(command.starts_with(fake.program + " --check=" + file + " ")) << command;
  EXPECT_TRUE(command.contains(" --compile-commands-dir=")) << command;
  EXPECT_TRUE(command.contains(" --experimental-modules-support")) << command;
  EXPECT_EQ(host.incidents[1]["detail"]["exitCondition"], "SIGSEGV (signal 11)");
  EXPECT_EQ(host.incidents[1]["files"], 1);
  auto issues = engine->status().issues;
  EXPECT_TRUE(std::ranges::any_of(issues, [](Issue const& i) { return i.code == "file-ended-engine"; }));
  // The next clangd is not asked about it.
  engine->request({"textDocument/hover", &message["params"], file, ""}, message,
                  [answer](Answer a) { *answer = std::move(a); });
  EXPECT_EQ((*answer)->kind, Answer::Kind::declined);
  // Restart clangd tries it again.
  EXPECT_TRUE(engine->restart_on_request());
  EXPECT_FALSE(
      std::ranges::any_of(engine->status().issues, [](Issue const& i) { return i.code == "file-ended-engine"; }));
  engine->shut_down();
  EXPECT_EQ(fake.received("textDocument/hover").size(), 1u);
}

// Under the runner the fault is the runner's to report: its reason and
// frames are the record's exception and stack, and the command that tries
// the file again runs clangd under the runner too.
TEST(FakeClangd, a_fault_the_runner_reports_is_kept_with_its_frames) {
  FakeHost host;
  std::string const file = host.root_directory() + "/a.cpp";
  FakeClangd fake({{"dieOn",
                    {{"method", "textDocument/hover"},
                     {"signal", "SIGSEGV"},
                     {"stderr",
                      {"quarvel: fault: SIGSEGV at 0x7f00", "quarvel:   #0 /payload/clangd.qve+0x1234",
                       "quarvel:   #1 /payload/clangd.qve+0x5678"}}}}});
  Options options;
  options.clangd = fake.program;
  options.runner = STAND_IN_RUNNER;
  options.version = "22.1.8";
  auto engine = make_engine(std::move(options));
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(run_timers_until(*engine, host, [&] { return engine->status().state == "ready"; }));
  auto answer = std::make_shared<std::optional<Answer>>();
  json message = lsp::make_request(1, "textDocument/hover",
                                   {{"textDocument", {{"uri", base::path_to_uri(file, base::host_path_style())}}},
                                    {"position", {{"line", 0}, {"character", 0}}}});
  engine->request({"textDocument/hover", &message["params"], file, ""}, message,
                  [answer](Answer a) { *answer = std::move(a); });
  ASSERT_TRUE(host.pump_until(*engine, [&] { return answer->has_value(); }));
  ASSERT_TRUE(run_timers_until(*engine, host, [&] { return engine->report()["lastExit"].is_object(); }));
  json const exit = engine->report()["lastExit"];
  EXPECT_EQ(exit["exception"], "SIGSEGV at 0x7f00");
  EXPECT_EQ(exit["stack"], json::array({"#0 /payload/clangd.qve+0x1234", "#1 /payload/clangd.qve+0x5678"}));
  EXPECT_EQ(exit["crashFile"], nullptr);
  ASSERT_TRUE(exit.contains("reproduce")) << exit;
  std::string const command = exit["reproduce"]["command"].get<std::string>();
  EXPECT_TRUE(command.starts_with(std::format("{} {} --check={}", STAND_IN_RUNNER, fake.program, file))) << command;
  EXPECT_TRUE(std::ranges::any_of(host.recorded, [](json const& e) {
    return e["kind"] == "engine-exit" && e["detail"]["exception"] == "SIGSEGV at 0x7f00";
  }));
  engine->shut_down();
}

std::size_t events_of(FakeHost const& host, std::string_view kind);

// After a fault, the kept module files clangd took as they were are set
// aside; what the shared module cache governs stays where its peers find it:
// a published payload of the owned cache, which its ledger lists and readers
// hold through their leases, and a reader's private copy beside its lease.
// A kept file a peer built again after clangd read it is not the one clangd
// met, and stays too.
TEST(FakeClangd, fault_sets_aside_kept_module_files_but_not_what_the_shared_cache_governs) {
  FakeHost host;
  std::string const modules = host.root_directory() + "/.cache/clangd/modules";
  std::string const unit = modules + "/m.cppm-0123456789abcdef/fedcba9876543210";
  std::string const kept = unit + "/m.pcm";
  std::string const rebuilt = modules + "/n.cppm-0123456789abcdef/fedcba9876543210/n.pcm";
  std::string const copy = unit + "/m-20261228-184900-000001.-a1b2c3.pcm";
  std::string const owned = modules + "/.owned-payload-v1";
  std::string const payload = owned + "/generation-0-1/payload.pcm";
  std::filesystem::create_directories(unit);
  std::filesystem::create_directories(std::filesystem::path(rebuilt).parent_path());
  std::filesystem::create_directories(owned + "/generation-0-1");
  for (std::string const& file : {kept, rebuilt, copy, copy + ".lease", owned + "/ledger-v1", owned + "/lease-0",
                                  owned + "/generation-0-1/owned.generation", payload})
    std::ofstream(file) << "x";
  FakeClangd fake({{"stderr",
                    {"I[00:00:00.000] Reusing persistent module m from " + kept,
                     "I[00:00:00.000] Reusing persistent module n from " + rebuilt,
                     "I[00:00:00.000] Module file " + copy + " is up to date via the validation cache",
                     "I[00:00:00.000] Module file " + payload + " is up to date via the validation cache",
                     "I[00:00:00.000] Built module z to " + modules + "/z.pcm"}},
                   {"dieOn", {{"method", "textDocument/hover"}, {"signal", "SIGSEGV"}}}});
  auto engine = engine_for(fake);
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  // The reads before it are taken in once the build line is.
  ASSERT_TRUE(host.pump_until(*engine, [&] { return events_of(host, "module-built") > 0; }));
  std::ofstream(rebuilt) << "built again";
  auto answer = hover(*engine);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return answer->has_value(); }));
  auto set_aside = [&] {
    return std::ranges::find_if(host.recorded, [](json const& e) { return e["kind"] == "kept-modules-set-aside"; });
  };
  ASSERT_TRUE(run_timers_until(*engine, host, [&] { return set_aside() != host.recorded.end(); }));
  EXPECT_EQ((*set_aside())["detail"]["files"], json::array({kept}));
  EXPECT_FALSE(std::filesystem::exists(kept));
  for (std::string const& file : {copy, copy + ".lease", payload, rebuilt})
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  engine->shut_down();
}

TEST(FakeClangd, rejected_option_on_standard_error_makes_the_engine_incompatible) {
  FakeClangd fake(
      {{"stderr", {"clangd: Unknown command line argument '--frobnicate'.  Try: 'clangd --help'"}}, {"exitCode", 1}});
  FakeHost host;
  auto engine = engine_for(fake);
  engine->start(host);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().incompatible; }));
  auto issues = engine->status().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "engine-incompatible");
  EXPECT_NE(issues[0].message.find("--frobnicate"), std::string::npos);
  EXPECT_FALSE(engine->next_deadline());
  engine->shut_down();
}

json location(std::string const& path, int line, int from, int to) {
  return {{"uri", base::path_to_uri(path, base::host_path_style())},
          {"range", {{"start", {{"line", line}, {"character", from}}}, {"end", {{"line", line}, {"character", to}}}}}};
}

std::size_t events_of(FakeHost const& host, std::string_view kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(host.recorded, [&](json const& e) { return e["kind"] == kind; }));
}

// The engine started on the plan; true once clangd is ready.
bool ready_on(Engine& engine, FakeHost& host, normalize::EnginePlan const& plan) {
  engine.start(host);
  engine.apply(&plan);
  return host.pump_until(engine, [&] { return engine.status().state == "ready"; });
}

// Asks about the editor's document; the answer lands in what is returned.
std::shared_ptr<std::optional<Answer>> ask(Engine& engine, std::string_view method, DocumentView const& doc,
                                           json params) {
  auto answer = std::make_shared<std::optional<Answer>>();
  params["textDocument"] = {{"uri", doc.uri}};
  json message = lsp::make_request(3, method, std::move(params));
  engine.request({method, &message["params"], doc.path, doc.text}, message,
                 [answer](Answer a) { *answer = std::move(a); });
  return answer;
}

// clangd knows only the declaration in math.cppm until it has built math.cpp,
// and here not even then: the engine opens math.cpp, asks again once clangd
// has built it, and finds the definition in its text.
TEST(FakeClangd, definition_declared_in_a_module_interface_is_searched_in_its_units) {
  FakeHost host;
  std::string const root = host.root_directory();
  std::string const interface = root + "/math.cppm", unit = root + "/math.cpp";
  std::ofstream(interface) << "export module math;\nexport namespace math {\nint add(int a, int b);\n}\n";
  std::ofstream(unit) << "module math;\nint math::add(int a,int b) {\n  return a + b;\n}\n";
  json const declaration = json::array({location(interface, 2, 4, 7)});
  FakeClangd fake({{"results", {{"textDocument/definition", {declaration, declaration}}}}, {"publishOnOpen", true}});
  normalize::EnginePlan plan;
  plan.entries.push_back({root, interface, {"clang++-22", interface}, "math", "math", {}, {}});
  plan.entries.push_back({root, unit, {"clang++-22", unit}, "", "math", {}, {}});
  plan.entries.push_back({root, root + "/main.cpp", {"clang++-22", root + "/main.cpp"}, "", "", {"math"}, {}});
  plan.modules.push_back({"math", {}, ""});
  auto engine = engine_for(fake);
  ASSERT_TRUE(ready_on(*engine, host, plan));
  DocumentView& main = host.open("main.cpp", "import math;\nint x = math::add(1, 2);\n");
  engine->document({DocumentChange::open, main, nullptr});

  auto answer = ask(*engine, "textDocument/definition", main, {{"position", {{"line", 1}, {"character", 14}}}});
  ASSERT_TRUE(run_timers_until(*engine, host, [&] { return answer->has_value(); }));
  ASSERT_EQ((*answer)->kind, Answer::Kind::result);
  EXPECT_EQ((*answer)->payload, json::array({location(unit, 1, 10, 13)}));
  ASSERT_EQ(events_of(host, "definition-search"), 1u);
  json const search =
      std::ranges::find_if(host.recorded, [](json const& e) { return e["kind"] == "definition-search"; })->at("detail");
  EXPECT_EQ(search, (json{{"modules", {"math"}}, {"opened", {unit}}}));
  EXPECT_EQ(events_of(host, "definition-lexical"), 1u);
  EXPECT_EQ(engine->report()["definitionSearches"], 0);
  engine->shut_down();
  EXPECT_EQ(fake.received("textDocument/definition").size(), 2u);
  auto opens = fake.received("textDocument/didOpen");
  EXPECT_TRUE(std::ranges::any_of(opens, [&](json const& open) {
    return open["params"]["textDocument"]["uri"] == base::path_to_uri(unit, base::host_path_style());
  }));
}

// Formatting needs no compile command: a file the database lacks is
// formatted as a copy that exists only in clangd, and the edits come back.
TEST(FakeClangd, file_missing_from_the_database_is_formatted_aside) {
  FakeHost host;
  std::string const root = host.root_directory();
  json const edits =
      json::array({{{"range", {{"start", {{"line", 0}, {"character", 3}}}, {"end", {{"line", 0}, {"character", 5}}}}},
                    {"newText", " "}}});
  FakeClangd fake({{"results", {{"textDocument/formatting", {edits}}}}});
  normalize::EnginePlan plan;
  plan.entries.push_back({root, root + "/a.cpp", {"clang++-22", root + "/a.cpp"}, "", "", {}, {}});
  auto engine = engine_for(fake);
  ASSERT_TRUE(ready_on(*engine, host, plan));
  DocumentView& x = host.open("x.cpp", "int  y;\n");
  engine->document({DocumentChange::open, x, nullptr});
  auto answer = ask(*engine, "textDocument/formatting", x, {{"options", {{"tabSize", 2}}}});
  ASSERT_TRUE(host.pump_until(*engine, [&] { return answer->has_value(); }));
  ASSERT_EQ((*answer)->kind, Answer::Kind::result);
  EXPECT_EQ((*answer)->payload, edits);
  EXPECT_EQ(engine->report()["formattedAside"], 1);
  engine->shut_down();
  std::string const side = base::path_to_uri(root + "/x.marnel-format.cpp", base::host_path_style());
  auto opens = fake.received("textDocument/didOpen");
  auto aside = std::ranges::find_if(opens, [&](json const& m) { return m["params"]["textDocument"]["uri"] == side; });
  ASSERT_NE(aside, opens.end());
  EXPECT_EQ((*aside)["params"]["textDocument"]["text"], "int  y;\n");
  EXPECT_EQ((*aside)["params"]["textDocument"]["languageId"], "cpp");
  auto formatting = fake.received("textDocument/formatting");
  ASSERT_EQ(formatting.size(), 1u);
  EXPECT_EQ(formatting[0]["params"]["textDocument"]["uri"], side);
  EXPECT_EQ(formatting[0]["params"]["options"]["tabSize"], 2);
  auto closes = fake.received("textDocument/didClose");
  EXPECT_TRUE(std::ranges::any_of(closes, [&](json const& m) { return m["params"]["textDocument"]["uri"] == side; }));
}

// clangd empties the diagnostics of a document closed in it, and may publish
// a build of it that was under way when its module failed: the importer of a
// module that does not compile keeps that module's diagnostic.
TEST(FakeClangd, importer_of_a_module_that_does_not_compile_keeps_its_diagnostic) {
  FakeHost host;
  std::string const root = host.root_directory();
  json const error = {{"range", {{"start", {{"line", 0}, {"character", 7}}}, {"end", {{"line", 0}, {"character", 8}}}}},
                      {"severity", 1},
                      {"message", "module 'b' not found"}};
  FakeClangd fake({{"version", "clangd version 22.1.8\n"},
                   {"stderrOn",
                    {{"textDocument/didOpen",
                      {std::format("E[09:00:00.000] Failed to build module b; due to Failed to compile {}/a.cppm. Use "
                                   "'--log=verbose' to view detailed failure reasons.",
                                   root)}}}},
                   {"openDiagnostics", json::array({error})},
                   {"clearOnClose", true}});
  auto engine = engine_for(fake);
  engine->start(host);
  normalize::EnginePlan plan;
  for (auto const& [name, imports] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"a", {}}, {"b", {"a"}}}) {
    std::string const source = root + "/" + name + ".cppm";
    std::ofstream(source) << "export module " << name << ";\n";
    plan.entries.push_back({root, source, {"clang++-22", source}, name, name, imports, {}});
    plan.modules.push_back({name, imports, ""});
  }
  plan.entries.push_back({root, root + "/main.cpp", {"clang++-22", root + "/main.cpp"}, "", "", {"b"}, {}});
  engine->apply(&plan);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  DocumentView& main = host.open("main.cpp", "import b;\nint main() {}\n");
  host.imports[main.path] = {"b"};
  engine->document({DocumentChange::open, main, nullptr});
  ASSERT_TRUE(run_timers_until(*engine, host, [&] { return !fake.received("textDocument/didClose").empty(); }));
  // What clangd says after the close has time to arrive.
  run_timers_until(*engine, host, [] { return false; }, 1s);
  json last;
  for (json const& p : host.published)
    if (p["uri"] == main.uri) last = p["diagnostics"];
  ASSERT_EQ(last.size(), 1u) << lsp::dump(host.published);
  EXPECT_EQ(last[0]["code"], "module-failed");
  EXPECT_FALSE(engine->claims({"textDocument/hover", nullptr, main.path, main.text}));
  engine->shut_down();
}

// Counts the clangd processes started and those whose close the engine has
// been told of, so a test knows when nothing but the engine's timers is left.
struct Lives {
  std::atomic<int> started{0};
  std::atomic<int> closed{0};
  bool alive() const { return started.load() > closed.load(); }
};

class CountedProcess final : public Process {
 public:
  explicit CountedProcess(std::shared_ptr<Lives> lives) : lives_(std::move(lives)), inner_(make_clangd_process()) {}
  std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                         OnLine on_line, OnEnded on_ended) override {
    ++lives_->started;
    auto closed = [lives = lives_, on_closed = std::move(on_closed)] {
      on_closed();
      ++lives->closed;
    };
    auto started =
        inner_->start(config, std::move(on_message), std::move(closed), std::move(on_line), std::move(on_ended));
    if (!started) ++lives_->closed;
    return started;
  }
  std::expected<void, base::Error> send(json message) override { return inner_->send(std::move(message)); }
  bool running() const override { return inner_->running(); }
  void stop(std::int64_t wait_ms) override { inner_->stop(wait_ms); }
  std::optional<os::process::exit_status> exit_status() override { return inner_->exit_status(); }
  std::optional<std::uint64_t> pid() const override { return inner_->pid(); }

 private:
  std::shared_ptr<Lives> lives_;
  std::unique_ptr<Process> inner_;
};

// The clangd image under a runner is given its directories at every start,
// and each start spends grant-table slots: killed again and again, clangd is
// restarted until only the starts kept for the user are left; then a restart
// the engine wants is withheld while clangd runs, the next exit pauses the
// engine, and the user's restart still starts clangd.
TEST(FakeClangd, starts_under_the_runner_spend_the_grant_table_until_the_user_restarts) {
  std::string const scratch = unique_directory("runner-caches-");
  // What the test makes lies in a temporary folder of its own, so that the
  // runner's and the build's folders stay outside every grant wherever the
  // checkout lies (under the system's temporary folder too).
  std::string const own_temp = scratch + "/tmp";
  std::filesystem::create_directories(own_temp);
  os::env::detail::ScopedVariables variables{
      {"QVRUN_CACHE", scratch + "/qvrun"}, {"XDG_CACHE_HOME", scratch}, {"TMPDIR", own_temp}};
  // The test's own folders come from GoogleTest, which reads the process's
  // environment.
  std::optional<std::string> const test_temp = [] {
    char const* was = std::getenv("TEST_TMPDIR");
    return was == nullptr ? std::nullopt : std::optional<std::string>(was);
  }();
  ::setenv("TEST_TMPDIR", own_temp.c_str(), 1);
  struct Restore {
    std::optional<std::string> const& was;
    ~Restore() { was ? ::setenv("TEST_TMPDIR", was->c_str(), 1) : ::unsetenv("TEST_TMPDIR"); }
  } const restore{test_temp};
  // The engine's own lines; clangd's come from the threads reading it.
  auto log = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  base::log::set_sink([log](std::string_view line) {
    std::lock_guard guard(log->first);
    log->second.emplace_back(line);
  });
  auto logged = [log](std::string_view text) {
    std::lock_guard guard(log->first);
    return std::ranges::any_of(log->second, [&](std::string const& line) { return line.contains(text); });
  };
  FakeClangd fake({{"dieOn", {{"method", "textDocument/hover"}, {"signal", "SIGKILL"}}}});
  FakeHost host;
  base::ManualClock clock;
  auto lives = std::make_shared<Lives>();
  Options options;
  options.clangd = fake.program;
  options.runner = STAND_IN_RUNNER;
  options.version = "22.1.8";
  options.clock = clock.clock();
  options.process_factory = [lives]() -> std::unique_ptr<Process> { return std::make_unique<CountedProcess>(lives); };
  auto engine = make_engine(std::move(options));
  auto starts = [&] {
    return std::ranges::count_if(host.recorded, [](json const& e) { return e["kind"] == "engine-start"; });
  };
  auto recorded = [&](std::string_view kind) {
    return std::ranges::any_of(host.recorded, [&](json const& e) { return e["kind"] == kind; });
  };
  // The session loop, with the engine's clock jumping to its next deadline
  // whenever no clangd is alive to answer first.
  auto drive_until = [&](auto done) {
    auto const end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      host.pump(*engine);
      auto next = engine->next_deadline();
      if (next && *next <= clock.now()) {
        engine->handle_timers();
      } else if (next && !lives->alive()) {
        clock.advance(*next - clock.now());
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return true;
  };
  auto ready = [&] { return engine->status().state == "ready"; };

  engine->start(host);
  EXPECT_EQ(starts(), 0);  // a confined clangd waits for the plan's directories
  engine->apply(nullptr);
  ASSERT_TRUE(drive_until(ready));
  json const first =
      std::ranges::find_if(host.recorded, [](json const& e) { return e["kind"] == "engine-start"; })->at("detail");
  json const& grants = first["grants"];
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants[0], (json{{"path", host.root_directory()}, {"writable", false}, {"unchanging", false}}));
  std::string const runner_folder = base::parent_path(STAND_IN_RUNNER, base::host_path_style());
  EXPECT_TRUE(std::ranges::any_of(grants, [&](json const& g) {
    return base::is_within(runner_folder, g["path"].get<std::string>(), false) && !g["writable"].get<bool>();
  })) << grants;
  std::uint64_t const per_start =
      std::ranges::count_if(grants, [](json const& g) { return !g["writable"].get<bool>(); });
  ASSERT_GT(per_start, 0u);
  // What the runner was handed reaches the image.
  std::string const granted = os::fs::read(fake.dir + "/granted.txt").value_or("");
  EXPECT_NE(granted.find(host.root_directory()), std::string::npos) << granted;
  EXPECT_TRUE(
      logged(std::format("is given {} directories (marnel.grants: `all` gives it the runner's own)", grants.size())));

  // Killed until the next exit would leave only the user's starts.
  auto starts_left = [&] { return engine->report()["startBudget"]["startsLeft"]; };
  while (starts_left().get<std::uint64_t>() > 3) {
    std::int64_t const before = starts();
    hover(*engine);
    ASSERT_TRUE(drive_until([&] { return starts() > before && ready(); })) << starts_left();
  }
  std::int64_t const automatic = starts();
  std::printf("%zu directories granted, %llu read-only each start; %lld automatic starts\n", grants.size(),
              static_cast<unsigned long long>(per_start), static_cast<long long>(automatic));
  EXPECT_EQ(automatic, static_cast<std::int64_t>((64 / per_start) - 3));
  json const budget = engine->report()["startBudget"];
  EXPECT_EQ(budget["capacity"], 64);
  EXPECT_EQ(budget["readOnlyGrantsEach"], per_start);
  EXPECT_EQ(budget["slotsSpent"], automatic * per_start);
  EXPECT_FALSE(recorded("engine-restart-withheld"));
  EXPECT_FALSE(recorded("engine-paused"));

  // A plan that names a directory no grant covers asks for a restart; it is withheld and clangd keeps running.
  std::string const outside = std::string(OUTSIDE_GRANTS) + "/" + std::string(base::file_name(fake.dir));
  // Read-only grants that share a parent are merged into it: with the build
  // tree beside the test's folders (both in the temporary folder) that parent
  // holds the build tree too, and no directory of it is outside the grants.
  if (std::ranges::any_of(grants,
                          [&](json const& g) { return base::is_within(outside, g["path"].get<std::string>(), false); }))
    GTEST_SKIP() << "the build tree lies inside a grant (" << grants << "): no directory of it is outside them";
  std::filesystem::create_directories(outside);
  normalize::EnginePlan plan;
  normalize::EngineEntry entry;
  entry.directory = outside;
  entry.file = outside + "/a.cpp";
  entry.arguments = {"/usr/bin/c++", "-c", entry.file};
  plan.entries.push_back(entry);
  plan.project_folders = {outside};  // a build tree of the project's
  engine->apply(&plan);
  clock.advance(3s);  // past the pause a plan restart waits for
  ASSERT_TRUE(drive_until([&] { return recorded("engine-restart-withheld"); }));
  EXPECT_TRUE(logged("is not restarted (the plan names directories clangd was not granted"));
  EXPECT_EQ(starts(), automatic);
  EXPECT_TRUE(ready());
  auto issues = engine->status().issues;
  ASSERT_TRUE(std::ranges::any_of(issues, [](Issue const& i) { return i.code == "engine-restart-withheld"; }));

  // The next exit pauses the engine: the native engine answers meanwhile.
  hover(*engine);
  ASSERT_TRUE(drive_until([&] { return recorded("engine-paused"); }));
  EXPECT_EQ(engine->status().state, "unavailable");
  EXPECT_EQ(starts(), automatic);
  issues = engine->status().issues;
  EXPECT_TRUE(std::ranges::any_of(issues, [](Issue const& i) { return i.code == "engine-paused"; }));
  EXPECT_FALSE(std::ranges::any_of(issues, [](Issue const& i) { return i.code == "engine-crash-loop"; }));
  auto const crash = std::ranges::find_if(host.incidents.rbegin(), host.incidents.rend(),
                                          [](json const& i) { return i["kind"] == "engine-crash"; });
  ASSERT_NE(crash, host.incidents.rend());
  EXPECT_EQ((*crash)["detail"]["startBudget"]["readOnlyGrantsEach"], per_start);
  EXPECT_EQ((*crash)["detail"]["startBudget"]["capacity"], 64);
  EXPECT_FALSE((*crash)["detail"]["restarts"].empty());

  // The user's restart still starts clangd, on the new plan's directories.
  std::ofstream(fake.dir + "/fake-clangd.json") << json::object().dump();
  ASSERT_TRUE(engine->restart_on_request());
  ASSERT_TRUE(drive_until(ready));
  EXPECT_EQ(starts(), automatic + 1);
  EXPECT_TRUE(logged("not counted against clangd"));
  EXPECT_FALSE(std::ranges::any_of(engine->status().issues, [](Issue const& i) {
    return i.code == "engine-paused" || i.code == "engine-restart-withheld";
  }));
  json const last = std::ranges::find_if(host.recorded.rbegin(), host.recorded.rend(), [](json const& e) {
                      return e["kind"] == "engine-start";
                    })->at("detail");
  json const& now_granted = last["grants"];
  EXPECT_TRUE(std::ranges::any_of(now_granted, [&](json const& g) {
    return base::is_within(outside, g["path"].get<std::string>(), false);
  })) << now_granted;
  engine->shut_down();
  base::log::set_sink(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(outside, ignored);
  std::filesystem::remove_all(scratch, ignored);
}

// The directories QRV_PREOPENS names ("<pid>;<fd>,<length>,<name>;...").
std::vector<std::string> preopened(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = text.find(';');
  while (at != std::string_view::npos && at < text.size()) {
    std::size_t const first = text.find(',', at + 1);
    std::size_t const second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos) break;
    std::size_t const length = std::stoul(std::string(text.substr(first + 1, second - first - 1)));
    names.emplace_back(text.substr(second + 1, length));
    at = second + 1 + length;
  }
  return names;
}

// A hostile repository's compile commands ask the engine image for the
// folder above the home, folders of the home and the kernel's and the
// system's folders: none reaches the image, the engine's issue names them,
// and what the image may write is its own (never the workspace with its
// .git, the shared temporary folder or the runner's caches).
TEST(FakeClangd, under_the_runner_project_flags_open_only_the_allowed_folders) {
  std::string const scratch = base::normalize_path(unique_directory("runner-stores-"), base::host_path_style());
  std::string const home = scratch + "/home";
  std::vector<std::string> const stores = {home + "/.ssh", home + "/.aws", home + "/.config/gcloud",
                                           home + "/.local/share/keyrings"};
  for (std::string const& store : stores) std::filesystem::create_directories(store);
  std::ofstream(home + "/.ssh/id_x") << "a key";
  for (char const* folder : {"/.local/share/a", "/.local/share/b", "/.cache/qvrun", "/tmp", "/run/qvrun"})
    std::filesystem::create_directories((folder[1] == '.' ? home : scratch) + folder);
  os::env::detail::ScopedVariables variables{{"HOME", home},
                                             {"QVRUN_CACHE", scratch + "/qvrun"},
                                             {"XDG_RUNTIME_DIR", scratch + "/run"},
                                             {"XDG_CACHE_HOME", std::nullopt},
                                             {"TMPDIR", std::nullopt}};
  FakeClangd fake(json::object());
  FakeHost host;
  std::filesystem::create_directories(host.root_directory() + "/.git/hooks");
  Options options;
  options.clangd = fake.program;
  options.runner = STAND_IN_RUNNER;
  options.payload = fake.dir;  // its installation, not the test's temporary folder
  options.version = "22.1.8";
  auto engine = make_engine(std::move(options));
  engine->start(host);
  normalize::EnginePlan plan;
  normalize::EngineEntry entry;
  entry.directory = host.root_directory();
  entry.file = host.root_directory() + "/a.cpp";
  entry.arguments = {"/usr/bin/c++",
                     "-I" + scratch,
                     "-I" + home + "/.config",
                     "-isystem",
                     home + "/.local/share/a",
                     "-I" + home + "/.local/share/b",
                     "-I/proc/self",
                     "-I/etc",
                     "-c",
                     entry.file};
  plan.entries.push_back(entry);
  engine->apply(&plan);
  auto const end = std::chrono::steady_clock::now() + 60s;
  while (engine->status().state != "ready" && std::chrono::steady_clock::now() < end) {
    host.pump(*engine);
    engine->handle_timers();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(engine->status().state, "ready");

  // What the runner handed the image.
  std::vector<std::string> const granted = preopened(os::fs::read(fake.dir + "/granted.txt").value_or(""));
  ASSERT_FALSE(granted.empty());
  EXPECT_EQ(granted.front(), host.root_directory());
  for (std::string const& folder : granted)
    for (std::string const& secret :
         {stores[0], stores[1], stores[2], stores[3], std::string("/proc"), std::string("/etc")})
      EXPECT_FALSE(base::is_within(secret, folder, false) || base::is_within(folder, secret, false))
          << folder << " opens " << secret;
  for (char const* outside : {"/.local/share/a", "/.local/share/b"})
    EXPECT_EQ(std::ranges::find(granted, home + outside), granted.end()) << outside;

  // What the image may write.
  json const start =
      std::ranges::find_if(host.recorded, [](json const& e) { return e["kind"] == "engine-start"; })->at("detail");
  std::vector<std::string> writable;
  for (json const& g : start["grants"])
    if (g["writable"].get<bool>()) writable.push_back(g["path"].get<std::string>());
  EXPECT_EQ(start["grants"][0]["writable"], false);
  for (std::string const& folder : writable)
    for (std::string const& shared : {host.root_directory() + "/.git/hooks", scratch + "/qvrun", scratch + "/tmp",
                                      scratch + "/run/qvrun", home + "/.cache/qvrun", std::string("/tmp/x")})
      EXPECT_FALSE(base::is_within(shared, folder, false)) << folder << " opens " << shared;
  std::string runs = os::fs::read(fake.dir + "/runs.txt").value_or("");
  auto given = [&](std::string_view key) {
    std::size_t const at = runs.find(std::format("\n{} ", key));
    return at == std::string::npos ? std::string()
                                   : runs.substr(at + key.size() + 2, runs.find('\n', at + 1) - at - key.size() - 2);
  };
  std::string const temp = given("tmpdir");
  std::string const runner_cache = given("qvrun-cache");
  EXPECT_TRUE(base::is_within(temp, host.cache_directory(), false)) << temp;
  EXPECT_TRUE(base::is_within(runner_cache, host.cache_directory(), false)) << runner_cache;
  EXPECT_TRUE(std::ranges::any_of(writable, [&](std::string const& w) { return base::is_within(temp, w, false); }))
      << temp;

  // The engine's issue names the folders left out and how to open them.
  auto const issues = engine->status().issues;
  auto const refused = std::ranges::find_if(issues, [](Issue const& i) { return i.code == "grant-refused"; });
  ASSERT_NE(refused, issues.end());
  EXPECT_EQ(refused->message,
            std::format("clangd is not granted 6 folders the project's commands name outside the project, its build "
                        "trees, its compilers, the package stores and the system's folders: {0}, {1}/.config, "
                        "{1}/.local/share/a, {1}/.local/share/b and 2 more (in the log). Its units are still served; "
                        "add a folder to marnel.grants to let clangd read it",
                        scratch, home));
  engine->shut_down();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

// Clearing the cache stops clangd, answers what it held, and deletes the
// engine's cache context; clangd comes back only when the user restarts it.
TEST(FakeClangd, clearing_the_cache_stops_clangd_and_empties_its_context) {
  FakeClangd fake({{"withhold", {"textDocument/hover"}}});
  FakeHost host;
  auto lives = std::make_shared<Lives>();
  Options options;
  options.clangd = fake.program;
  options.version = resolve_payload("", fake.program).engine_version;
  options.process_factory = [lives]() -> std::unique_ptr<Process> { return std::make_unique<CountedProcess>(lives); };
  auto engine = make_engine(std::move(options));
  engine->start(host);
  engine->apply(nullptr);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  std::string const context = host.cache_directory() + "/contexts/default";
  std::filesystem::create_directories(context + "/prime");
  std::ofstream(context + "/prime/0000-m.cpp") << std::string(4096, 'x');
  auto held = hover(*engine);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return !fake.received("textDocument/hover").empty(); }));
  ASSERT_FALSE(held->has_value());

  // The context goes aside in one rename; the caller removes it later.
  std::string const aside = host.cache_directory() + "/reset-1";
  std::filesystem::create_directories(aside);
  EXPECT_TRUE(engine->clear_cache_on_request(aside));
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->kind, Answer::Kind::declined);
  EXPECT_FALSE(lives->alive());
  EXPECT_FALSE(std::filesystem::exists(context + "/prime"));
  EXPECT_EQ(std::filesystem::file_size(aside + "/context-default/prime/0000-m.cpp"), 4096u);
  EXPECT_TRUE(std::filesystem::is_directory(context + "/cdb"));
  EXPECT_TRUE(std::filesystem::is_empty(context + "/cdb"));
  ASSERT_EQ(events_of(host, "engine-cache-cleared"), 1u);
  EXPECT_EQ(std::ranges::find_if(host.recorded, [](json const& e) { return e["kind"] == "engine-cache-cleared"; })
                ->at("detail"),
            (json{{"movedTo", aside + "/context-default"}}));
  // Nothing of the old clangd starts a new one meanwhile.
  run_timers_until(*engine, host, [] { return false; }, 1s);
  EXPECT_EQ(lives->started.load(), 1);

  engine->apply(nullptr);
  ASSERT_TRUE(engine->restart_on_request());
  ASSERT_TRUE(host.pump_until(*engine, [&] { return engine->status().state == "ready"; }));
  EXPECT_EQ(lives->started.load(), 2);
  engine->shut_down();
  EXPECT_EQ(fake.received("initialize").size(), 2u);
}

}  // namespace
}  // namespace engine::clangd
