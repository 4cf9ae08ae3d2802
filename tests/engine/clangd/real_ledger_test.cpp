// The crash ledger with the real clangd-22, on a clock the test moves: a
// file that ended clangd twice stays with marnel's own engine after its term
// while nothing it reads changed, and goes back to clangd once the module it
// imports changes. clangd is ended by a SIGSEGV to the file's worker while
// it waits on a header that is a FIFO nobody writes to: it is inside its
// action for as long as the test needs, so the signal never races the work.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/clock.h"
#include "engine/clangd/engine.h"
#include "normalize/plan.h"
#include "tests/engine/clangd/around_clangd.h"
#include "tests/engine/clangd/fake_host.h"
#include "zuvolibs/os/env.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real clangd, whose process id the test reads, and how many of its
// ends the engine has been told of: its output and its log read to their
// end, so that all it said has been posted before.
struct Watched {
  std::atomic<std::uint64_t> pid{0};
  std::atomic<int> ended{0};
};

class Watcher final : public AroundClangd {
 public:
  explicit Watcher(std::shared_ptr<Watched> watched) : watched_(std::move(watched)) {}
  std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                         OnLine on_line, OnEnded on_ended) override {
    auto ended = [watched = watched_, on_ended = std::move(on_ended)](std::optional<os::process::exit_status> status) {
      on_ended(status);
      ++watched->ended;
    };
    auto started =
        AroundClangd::start(config, std::move(on_message), std::move(on_closed), std::move(on_line), std::move(ended));
    if (auto id = pid()) watched_->pid.store(*id);
    return started;
  }

 private:
  std::shared_ptr<Watched> watched_;
};

// The thread of pid with one of `names` that is blocked reading `fifo`.
std::optional<pid_t> reader_of(std::uint64_t pid, std::vector<std::string_view> const& names, std::string const& fifo) {
  std::error_code error;
  for (auto const& task : fs::directory_iterator(std::format("/proc/{}/task", pid), error)) {
    std::string const comm = read_text(task.path() / "comm");
    if (std::ranges::none_of(names, [&](std::string_view name) { return comm == std::format("{}\n", name); })) continue;
    std::istringstream call(read_text(task.path() / "syscall"));
    long number = -1;
    long fd = -1;
    call >> number >> std::hex >> fd;
    if (number != SYS_read) continue;
    std::error_code link_error;
    if (fs::read_symlink(std::format("/proc/{}/fd/{}", pid, fd), link_error) == fifo)
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return std::nullopt;
}

// The temporary folder the engine gives clangd's own for as long as it
// lives, then removed. Only the engine's reading of the variable is set, so
// that a later test does not make its folders in a removed one.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  TemporaryFolder(TemporaryFolder const&) = delete;
  TemporaryFolder& operator=(TemporaryFolder const&) = delete;

 private:
  std::string folder_;
  os::env::detail::ScopedVariables variable_{{"TMPDIR", folder_}};
};

std::size_t events_of(FakeHost const& host, std::string_view kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(host.recorded, [&](json const& e) { return e["kind"] == kind; }));
}

TEST(RealClangdLedger, a_file_that_ended_clangd_twice_goes_back_when_its_module_changes) {
  char const* clangd = CLANGD_22;
  if (*clangd == '\0') GTEST_SKIP() << "no clangd-22";
  FakeHost host;
  std::string const root = host.root_directory();
  // Outside the project, so that only the compilers read it.
  std::string const outside = root + "-fifo";
  fs::create_directories(outside);
  std::string const fifo = outside + "/stall.h";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(root + "/m.cppm") << "export module m;\nexport int g() { return 1; }\n";
  std::string const main_text =
      std::format("import m;\nint before();\n#include \"{}\"\nint main() {{ return g(); }}\n", fifo);
  std::ofstream(root + "/a.cpp") << main_text;
  TemporaryFolder const tmp(root + "-tmp");

  base::ManualClock clock;
  auto watched = std::make_shared<Watched>();
  Options options;
  options.clangd = clangd;
  options.version = "22.1.8";
  options.clock = clock.clock();
  options.process_factory = [watched]() -> std::unique_ptr<Process> { return std::make_unique<Watcher>(watched); };
  auto engine = make_engine(std::move(options));
  engine->start(host);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return !host.settled.empty(); }, 30s));

  normalize::EnginePlan plan;
  std::string const prime = host.cache_directory() + "/contexts/default/prime";
  std::string const importer = prime + "/0000-m.cpp";
  std::vector<std::string> const flags{"clang++", "-std=c++23"};
  auto entry = [&](std::string file, std::string provides, std::vector<std::string> requires_) {
    normalize::EngineEntry e;
    e.directory = root;
    e.file = file;
    e.arguments = flags;
    e.arguments.push_back(file);
    e.provides = e.module = std::move(provides);
    e.required_modules = std::move(requires_);
    return e;
  };
  plan.entries.push_back(entry(root + "/m.cppm", "m", {}));
  plan.entries.push_back(entry(root + "/a.cpp", "", {"m"}));
  plan.entries.push_back(entry(importer, "", {"m"}));
  plan.entries.back().module.clear();
  plan.modules.push_back({"m", {}, importer});
  plan.importer_files.emplace_back(importer, "import m;\n");
  engine->apply(&plan);

  DocumentView& main = host.open("a.cpp", main_text);
  host.imports[main.path] = {"m"};
  engine->document({DocumentChange::open, main, nullptr});

  // Once a reader holds the FIFO its writer end opens; kept open, every
  // reader then waits for text that never comes.
  int writer = -1;
  // The file's threads, named as Linux keeps a thread's name: its last 15
  // characters. Whichever reads the header first (the preamble's, when
  // clangd scans the file for its imports) is inside its action.
  std::vector<std::string_view> const workers{"ASTWorker:a.cpp", "bleWorker:a.cpp"};
  auto end_clangd_on_the_file = [&] {
    std::size_t const exits = events_of(host, "engine-exit");
    std::size_t const restarts = events_of(host, "engine-restart");
    std::size_t const starts = host.settled.size();
    int const ended = watched->ended.load();
    std::optional<pid_t> thread;
    bool const blocked = host.pump_until(
        *engine,
        [&] {
          engine->handle_timers();
          if (writer < 0) writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer >= 0 && watched->pid.load() != 0) thread = reader_of(watched->pid.load(), workers, fifo);
          return thread.has_value();
        },
        120s);
    if (!blocked)
      return ::testing::AssertionFailure() << "no worker of clangd for the file waits on the header (its writer "
                                           << (writer >= 0 ? "opened" : "never opened") << ")";
    if (::syscall(SYS_tgkill, static_cast<pid_t>(watched->pid.load()), *thread, SIGSEGV) != 0)
      return ::testing::AssertionFailure() << "the signal was not sent";
    // Once clangd is gone and its output and log have been read to their
    // end, the end is settled with all clangd said, on the clock where it
    // stands; only then are the engine's own timers left to wait for: they
    // move the clock until clangd starts again, in its own time.
    if (!host.pump_until(*engine, [&] { return watched->ended.load() > ended; }, 60s))
      return ::testing::AssertionFailure() << "clangd did not end";
    host.pump(*engine);
    if (events_of(host, "engine-exit") == exits)
      return ::testing::AssertionFailure() << "clangd's end was not settled once it was read";
    // Laid on the file clangd's report names, not on every file in flight.
    if (json const last = engine->report()["lastExit"];
        last["suspectRule"] != "named" || last["suspects"] != json::array({main.path}))
      return ::testing::AssertionFailure() << "the end was not laid on the file clangd named: " << last;
    if (!host.run_until_moving(
            *engine, clock, [&] { return events_of(host, "engine-restart") > restarts; }, 60s) ||
        !host.pump_until(*engine, [&] { return host.settled.size() > starts; }, 60s))
      return ::testing::AssertionFailure() << "clangd did not start again";
    return ::testing::AssertionSuccess();
  };
  auto ledger_entry = [&] {
    json ledger = json::parse(read_text(host.cache_directory() + "/crash-ledger.json"), nullptr, false);
    return ledger.is_object() ? ledger["files"][main.path] : json();
  };
  auto handed_back = [&] { return events_of(host, "file-handed-back"); };

  // The first end: named by clangd's own report, held for 2 minutes.
  ASSERT_TRUE(end_clangd_on_the_file());
  ASSERT_EQ(ledger_entry()["exits"], 1) << ledger_entry();
  EXPECT_EQ(ledger_entry()["term"], 2);
  engine->handle_timers();
  host.pump(*engine);
  EXPECT_EQ(handed_back(), 0u);
  // Past its term it goes back, and ends clangd again: held for 4 minutes.
  clock.advance(2min + 2s);
  ASSERT_TRUE(host.pump_until(*engine, [&] {
    engine->handle_timers();
    return handed_back() == 1;
  }));
  ASSERT_TRUE(end_clangd_on_the_file());
  ASSERT_EQ(ledger_entry()["exits"], 2) << ledger_entry();
  EXPECT_EQ(ledger_entry()["term"], 4);

  // The header no longer stalls anyone; the file's closure is unchanged, so
  // past its term it is judged again and stays.
  ::close(writer);
  fs::remove(fifo);
  std::ofstream(fifo) << "";
  std::size_t const kept = events_of(host, "file-kept-aside");
  clock.advance(4min + 2s);
  engine->handle_timers();
  clock.advance(16min);
  engine->handle_timers();
  host.pump(*engine);
  EXPECT_EQ(handed_back(), 1u) << lsp::dump(host.recorded);
  EXPECT_EQ(ledger_entry()["exits"], 2);
  EXPECT_TRUE(
      std::ranges::any_of(engine->status().issues, [](Issue const& i) { return i.code == "file-ended-engine"; }));

  // The module it imports changes: clangd builds it again, the file goes
  // back, clangd builds the file without ending and the ledger lets it go.
  std::ofstream(root + "/m.cppm") << "export module m;\nexport int g() { return 20; }\n";
  engine->sources_changed();
  ASSERT_TRUE(host.run_until_moving(
      *engine, clock, [&] { return handed_back() == 2; }, 60s))
      << lsp::dump(host.recorded);
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        json const d = host.last_published(main.uri);
        return d.is_array() && d.empty() && events_of(host, "crash-ledger-cleared") == 1;
      },
      120s))
      << lsp::dump(host.published);
  EXPECT_FALSE(fs::exists(host.cache_directory() + "/crash-ledger.json"));
  EXPECT_EQ(events_of(host, "file-kept-aside"), kept);
  engine->shut_down();
  fs::remove_all(outside);
}

}  // namespace
}  // namespace engine::clangd
