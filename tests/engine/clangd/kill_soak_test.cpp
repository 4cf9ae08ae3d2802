// The real clangd-22 killed with SIGKILL again and again at random moments
// while the editor keeps editing and asking. The engine runs on a clock the
// test moves, so the restart back-off of seconds to minutes passes in a
// moment: whenever nothing but the next restart is left to wait for, the
// clock jumps to it; otherwise it follows real time.
//
// It checks that every request is answered (result, error or empty) by its
// deadline, that each new clangd is given the editor's text (no edit lost),
// and that the engine tells what happened in plain words, and prints the
// figures. MARNEL_CLANGD_SOAK_KILLS (default 6) and MARNEL_CLANGD_SOAK_SEED
// (default 1) set the run; scripts/soak-clangd runs the long form.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/log.h"
#include "engine/clangd/engine.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Real = std::chrono::steady_clock;

// What each clangd was last given as the text of each document.
struct Wire {
  std::mutex lock;
  std::vector<std::map<std::string, std::string>> texts;  // per process made
  // Each process made, null once destroyed: the reaper stops and drops a
  // replaced one on its own thread while the test still looks at it.
  std::vector<Process*> made;
};

class RecordingProcess final : public Process {
 public:
  RecordingProcess(std::shared_ptr<Wire> wire, std::size_t index)
      : wire_(std::move(wire)), index_(index), inner_(make_clangd_process()) {}
  ~RecordingProcess() override {
    std::lock_guard guard(wire_->lock);
    wire_->made[index_] = nullptr;
  }
  std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                         OnLine on_line, OnEnded on_ended) override {
    return inner_->start(config, std::move(on_message), std::move(on_closed), std::move(on_line), std::move(on_ended));
  }
  std::expected<void, base::Error> send(json message) override {
    std::string const method = message.value("method", "");
    json const* doc = lsp::find_path(message, {"params", "textDocument"});
    if (doc != nullptr && doc->is_object()) {
      std::lock_guard guard(wire_->lock);
      auto& texts = wire_->texts[index_];
      std::string const uri = doc->value("uri", "");
      if (method == "textDocument/didOpen") texts[uri] = doc->value("text", "");
      if (method == "textDocument/didClose") texts.erase(uri);
      if (method == "textDocument/didChange")
        for (json const& change : message["params"].value("contentChanges", json::array()))
          if (change.is_object() && !change.contains("range")) texts[uri] = change.value("text", "");
    }
    return inner_->send(std::move(message));
  }
  bool running() const override { return inner_->running(); }
  void stop(std::int64_t wait_ms) override {
    std::lock_guard guard(inner_lock_);
    inner_->stop(wait_ms);
  }
  std::optional<os::process::exit_status> exit_status() override {
    std::lock_guard guard(inner_lock_);
    return inner_->exit_status();
  }
  std::optional<std::uint64_t> pid() const override { return inner_->pid(); }

 private:
  std::shared_ptr<Wire> wire_;
  std::size_t index_;
  std::mutex inner_lock_;  // stop on the reaper against the test's look at the exit
  std::unique_ptr<Process> inner_;
};

std::string read_all(std::string const& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::int64_t env_number(char const* name, std::int64_t fallback) {
  char const* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoll(value) : fallback;
}

struct Asked {
  std::string method;
  TimePoint sent_at;  // on the engine's clock
  TimePoint due;
  Real::time_point sent_real;
  std::optional<Answer> answer;
  TimePoint answered_at;
  Real::duration waited{};
};

TEST(ClangdKillSoak, killed_clangd_loses_no_edit_and_leaves_no_request_unanswered) {
  std::int64_t const kills = env_number("MARNEL_CLANGD_SOAK_KILLS", 6);
  // The engine's warnings tell the story; clangd's own chatter is left out.
  base::log::set_sink([](std::string_view line) {
    if (line.find("[debug]") == std::string_view::npos && line.find("[info]") == std::string_view::npos)
      std::fwrite(line.data(), 1, line.size(), stderr);
  });
  std::mt19937 random(static_cast<std::uint32_t>(env_number("MARNEL_CLANGD_SOAK_SEED", 1)));
  // clangd's own temporary files stay in a folder of this test.
  std::string const temporary = unique_directory("clangd-soak-tmp-");
  ::setenv("TMPDIR", temporary.c_str(), 1);

  FakeHost host;
  for (char const* name : {"m.cppm", "a.cpp"})
    std::filesystem::copy_file(std::string(CLANGD_FIXTURE) + "/" + name, host.root_directory() + "/" + name);
  ASSERT_EQ(std::system(std::format("'{}/make-database' '{}'", CLANGD_FIXTURE, host.root_directory()).c_str()), 0);

  base::ManualClock clock;
  base::Clock const engine_clock = clock.clock();
  auto clock_now = [&] { return engine_clock.now(); };
  auto wire = std::make_shared<Wire>();
  Options options;
  options.clangd = CLANGD_22;
  options.version = parse_clangd_version(read_all(std::format("'{}' --version", CLANGD_22)));
  options.clock = engine_clock;
  options.process_factory = [wire]() -> std::unique_ptr<Process> {
    std::lock_guard guard(wire->lock);
    wire->texts.emplace_back();
    auto process = std::make_unique<RecordingProcess>(wire, wire->texts.size() - 1);
    wire->made.push_back(process.get());
    return process;
  };
  std::unique_ptr<Engine> engine = make_engine(std::move(options));

  std::string const a_text = [&] {
    std::ifstream in(host.root_directory() + "/a.cpp");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  DocumentView& doc = host.open("a.cpp", a_text);
  engine->start(host);
  engine->apply(nullptr);
  engine->document({DocumentChange::open, doc, nullptr});

  std::vector<std::shared_ptr<Asked>> asked;
  std::int64_t request_id = 0;
  auto ask = [&](std::string method) {
    auto one = std::make_shared<Asked>();
    one->method = method;
    one->sent_at = clock_now();
    // The engine's limits: 30 s for a request the editor waits on (at most
    // INTERACTIVE_TIMEOUT of it at clangd), 60 s for others; one timer pass of slack.
    one->due = one->sent_at + (is_interactive(method) ? 30s : 60s) + 1s;
    one->sent_real = Real::now();
    json message = lsp::make_request(
        ++request_id, method, {{"textDocument", {{"uri", doc.uri}}}, {"position", {{"line", 2}, {"character", 20}}}});
    RequestView view{method, &message["params"], doc.path, doc.text};
    engine->request(view, message, [one, &clock_now](Answer answer) {
      one->answer = std::move(answer);
      one->answered_at = clock_now();
      one->waited = Real::now() - one->sent_real;
    });
    asked.push_back(one);
  };
  std::int64_t edits = 0;
  auto edit = [&] {
    ++edits;
    std::string text = std::format("{}// edit {}\n", a_text, edits);
    host.edit(doc, text);
    json message = lsp::make_notification("textDocument/didChange",
                                          {{"textDocument", {{"uri", doc.uri}, {"version", doc.version}}},
                                           {"contentChanges", json::array({{{"text", text}}})}});
    engine->document({DocumentChange::change, doc, &message});
  };
  // Some traffic now and then, as an editor makes it.
  bool quiet = false;
  auto traffic = [&] {
    if (quiet) return;
    std::uint32_t const dice = random() % 100;
    if (dice < 10)
      edit();
    else if (dice < 16)
      ask("textDocument/hover");
    else if (dice < 19)
      ask("textDocument/documentSymbol");
  };
  auto made = [&] {
    std::lock_guard guard(wire->lock);
    return wire->made.size();
  };
  // Moves the engine's clock on with real time, and to the next deadline at
  // once when `jump` says only waiting is left.
  Real::time_point last_step = Real::now();
  auto step = [&](auto jump) {
    host.pump(*engine);
    Real::time_point const real = Real::now();
    TimePoint const target = clock_now() + (real - last_step);
    last_step = real;
    // Each timer fires at its own deadline on the engine's clock, however
    // long a busy machine kept this loop from running: a stalled step must
    // not carry a request's timeout past the moment it was due.
    for (int passes = 0; passes < 64; ++passes) {
      std::optional<TimePoint> const next = engine->next_deadline();
      if (!next || *next > target) break;
      if (*next > clock_now()) clock.advance(*next - clock_now());
      engine->handle_timers();
      host.pump(*engine);
    }
    if (target > clock_now()) clock.advance(target - clock_now());
    if (auto next = engine->next_deadline(); next && *next > clock_now() && jump()) clock.advance(*next - clock_now());
    if (auto next = engine->next_deadline(); next && *next <= clock_now()) engine->handle_timers();
    host.pump(*engine);
  };
  auto drive_until = [&](auto done, auto jump, Real::duration limit) {
    Real::time_point const end = Real::now() + limit;
    while (!done()) {
      if (Real::now() > end) return false;
      traffic();
      step(jump);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  auto text_in_clangd = [&] {
    std::lock_guard guard(wire->lock);
    auto const& texts = wire->texts.back();
    auto it = texts.find(doc.uri);
    return it == texts.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  auto ready = [&] { return engine->status().accepting && text_in_clangd().has_value(); };
  ASSERT_TRUE(drive_until(ready, [] { return false; }, 60s)) << "the first clangd never took traffic";

  std::int64_t lost = 0;
  std::vector<std::string> told;
  Real::time_point const soak_began = Real::now();
  for (std::int64_t kill = 1; kill <= kills; ++kill) {
    // Traffic for a random moment, then the kill.
    Real::time_point const at = Real::now() + std::chrono::milliseconds(random() % 400);
    drive_until([&] { return Real::now() >= at; }, [] { return false; }, 10s);
    std::optional<std::uint64_t> pid;
    {
      std::lock_guard guard(wire->lock);
      pid = wire->made.back()->pid();
    }
    ASSERT_TRUE(pid);
    std::size_t const before = made();
    std::uint64_t const restarts = engine->status().restarts;
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    // Down: the clock jumps over the back-off; the new clangd must get the
    // editor's text, edits made meanwhile included.
    auto replaced = [&] { return made() > before && ready(); };
    auto waiting = [&] {
      for (Issue const& issue : engine->status().issues)
        if (std::ranges::find(told, issue.message) == told.end()) told.push_back(issue.message);
      // Only once the engine has seen the end: a jump before that would
      // time out requests a live clangd was still to answer. And only once
      // the killed clangd's exit status can be read: a jump over the exit's
      // settlement before then leaves the exit without its condition.
      bool ended = false;
      {
        std::lock_guard guard(wire->lock);
        Process* const last = wire->made.back();
        ended = wire->made.size() == before && (last == nullptr || last->exit_status().has_value());
      }
      // And only until the restart begins: while the reaper stops the dead
      // clangd, a jump would skip requests' deadlines on a slow machine and
      // spread the kills past the crash loop's five minutes.
      EngineStatus const status = engine->status();
      return ended && !status.accepting && status.restarts == restarts;
    };
    ASSERT_TRUE(drive_until(replaced, waiting, 60s)) << "no clangd took traffic after kill " << kill;
    if (text_in_clangd() != std::string(doc.text)) ++lost;
  }
  // A last edit reaches the last clangd; a minute later it counts as recovered.
  edit();
  step([] { return false; });
  EXPECT_EQ(text_in_clangd(), std::string(doc.text));
  json const report = engine->report();
  // The last clangd answers what is left, on real time: a jump now would
  // time out requests it is still to answer.
  quiet = true;
  drive_until([&] { return std::ranges::all_of(asked, [](auto const& a) { return a->answer.has_value(); }); },
              [] { return false; }, 30s);
  clock.advance(61s);
  step([] { return false; });
  Real::duration const soak_took = Real::now() - soak_began;

  std::size_t results = 0, errors = 0, empty = 0, open = 0, late = 0;
  Real::duration longest{};
  std::chrono::nanoseconds longest_on_clock{};
  std::map<std::string, std::size_t> error_texts;
  for (auto const& a : asked) {
    if (!a->answer) {
      ++open;
      continue;
    }
    if (a->answer->kind == Answer::Kind::result)
      ++results;
    else if (a->answer->kind == Answer::Kind::error) {
      ++errors;
      error_texts[a->answer->payload.value("message", "")] += 1;
    } else
      ++empty;
    if (a->answered_at > a->due) {
      ++late;
      std::printf("late: %s answered %.1f s after it was asked\n", a->method.c_str(),
                  std::chrono::duration<double>(a->answered_at - a->sent_at).count());
    }
    longest = std::max(longest, a->waited);
    longest_on_clock = std::max<std::chrono::nanoseconds>(longest_on_clock, a->answered_at - a->sent_at);
  }
  std::printf(
      "clangd-22 killed %lld times in %.1f s (engine clock %.0f s): %zu requests, %zu answered, %zu errored, "
      "%zu empty, %zu unanswered, %zu late; %lld edits, %lld lost; longest wait for a reply %.0f ms (%.1f s on the "
      "engine clock)\n",
      static_cast<long long>(kills), std::chrono::duration<double>(soak_took).count(),
      std::chrono::duration<double>(clock.elapsed()).count(), asked.size(), results, errors, empty, open, late,
      static_cast<long long>(edits), static_cast<long long>(lost),
      std::chrono::duration<double, std::milli>(longest).count(),
      std::chrono::duration<double>(longest_on_clock).count());
  for (auto const& [text, count] : error_texts) std::printf("errors from clangd: %zu x %s\n", count, text.c_str());
  for (std::string const& message : told) std::printf("told: %s\n", message.c_str());

  EXPECT_EQ(lost, 0);
  EXPECT_EQ(open, 0u);
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(report["lastExit"]["exitCondition"], "SIGKILL (signal 9)");
  EXPECT_EQ(report["lastExit"]["suspectRule"], "nobody");  // a kill blames no file
  EXPECT_TRUE(
      std::ranges::any_of(told, [](std::string const& m) { return m == "clangd ended by SIGKILL (signal 9)"; }));
  if (kills >= 5) {
    EXPECT_TRUE(std::ranges::any_of(told, [](std::string const& m) {
      return m.starts_with("clangd exited 5 times in five minutes; marnel answers meanwhile");
    }));
    EXPECT_TRUE(std::ranges::any_of(host.recorded, [](json const& e) { return e["kind"] == "engine-crash-loop"; }));
  }
  EXPECT_TRUE(engine->status().issues.empty()) << "the Issues of the kills outlast a minute of a working clangd";
  EXPECT_EQ(engine->status().restarts, static_cast<std::uint64_t>(kills));
  engine->shut_down();
}

}  // namespace
}  // namespace engine::clangd
