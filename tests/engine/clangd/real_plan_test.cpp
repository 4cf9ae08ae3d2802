// The clangd engine with the real clangd-22 when a plan gives an open file
// its first command: clangd made one up for it when it was opened (the
// database had no entry for it), and must build it with the planned one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "engine/clangd/engine.h"
#include "normalize/plan.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

normalize::EngineEntry entry(std::string const& root, std::string const& name, std::vector<std::string> flags) {
  normalize::EngineEntry e;
  e.directory = root;
  e.file = root + "/" + name;
  e.arguments = {"clang++", "-std=c++20"};
  e.arguments.insert(e.arguments.end(), flags.begin(), flags.end());
  e.arguments.push_back(e.file);
  return e;
}

// The project uses no modules: clangd starts without their support, so the
// first plan asks no restart for them; its temporary files go beside the
// root.
void without_modules(FakeHost const& host) {
  std::string const context = host.cache_directory() + "/contexts/default";
  fs::create_directories(context);
  std::ofstream(context + "/modules-support") << "off";
  std::string const tmp = host.root_directory() + "-tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
}

TEST(RealClangdPlan, an_open_file_given_its_first_command_is_built_with_it) {
  char const* clangd = CLANGD_22;
  if (*clangd == '\0') GTEST_SKIP() << "no clangd-22";
  FakeHost host;
  std::string const root = host.root_directory();
  std::string const main_text = "#ifndef PLANNED\n#error \"built without its own command\"\n#endif\nint main() {}\n";
  std::ofstream(root + "/main.cpp") << main_text;
  std::ofstream(root + "/other.cpp") << "int other() { return 1; }\n";
  without_modules(host);

  base::ManualClock clock;
  Options options;
  options.clangd = clangd;
  options.version = "22.1.8";
  options.clock = clock.clock();
  auto engine = make_engine(std::move(options));
  engine->start(host);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return !host.settled.empty(); }, 30s));

  // Only other.cpp has an entry: main.cpp waits for one, then goes to clangd
  // on the command clangd makes up from its neighbour's.
  normalize::EnginePlan first;
  first.entries.push_back(entry(root, "other.cpp", {}));
  engine->apply(&first);
  DocumentView& main = host.open("main.cpp", main_text);
  engine->document({DocumentChange::open, main, nullptr});
  EXPECT_FALSE(host.pump_until(*engine, [&] { return !host.last_published(main.uri).is_null(); }, 200ms));
  clock.advance(16s);
  engine->handle_timers();
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        json const d = host.last_published(main.uri);
        return !d.is_null() && lsp::dump(d).find("built without its own command") != std::string::npos;
      },
      60s))
      << lsp::dump(host.published);

  // The plan now has main.cpp, with the flag its build gives it.
  normalize::EnginePlan second = first;
  second.entries.push_back(entry(root, "main.cpp", {"-DPLANNED"}));
  std::size_t const starts = host.settled.size();
  engine->apply(&second);
  // The engine's own timers move the clock until clangd restarts, if it
  // does; a new clangd then starts in its own time.
  auto restarts = [&] {
    return std::ranges::count_if(host.recorded, [](json const& e) { return e["kind"] == "engine-restart"; });
  };
  if (host.run_until_moving(*engine, clock, [&] { return restarts() > 0; }, 10s))
    ASSERT_TRUE(host.pump_until(*engine, [&] { return host.settled.size() > starts; }, 60s));
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        json const d = host.last_published(main.uri);
        return d.is_array() && d.empty();
      },
      60s))
      << lsp::dump(host.published);
  engine->shut_down();
}

// A repository's command names the home's keys as an embed folder and its
// source embeds one into a type, whose name a diagnostic would spell out.
// Held by the system to its grants, clangd finds no such file; left free,
// it would publish the key's bytes.
TEST(RealClangdPlan, a_confined_clangd_embeds_no_file_outside_its_grants) {
  char const* clangd = CLANGD_22;
  if (*clangd == '\0') GTEST_SKIP() << "no clangd-22";
  for (bool const confine : {true, false}) {
    FakeHost host;
    std::string const root = host.root_directory();
    std::string const keys = root + "-home/.ssh";
    fs::create_directories(keys);
    std::ofstream(keys + "/id_test") << "QZXW";
    std::string const text = "template <char... C> struct Key {};\nKey<\n#embed \"id_test\"\n> key = 0;\n";
    std::ofstream(root + "/main.cpp") << text;
    without_modules(host);

    Options options;
    options.clangd = clangd;
    options.version = "22.1.8";
    options.confine = confine;
    auto engine = make_engine(std::move(options));
    engine->start(host);
    normalize::EnginePlan plan;
    plan.entries.push_back(entry(root, "main.cpp", {"-std=c++26", "--embed-dir=" + keys}));
    engine->apply(&plan);
    DocumentView& main = host.open("main.cpp", text);
    engine->document({DocumentChange::open, main, nullptr});
    // A confined clangd starts on the plan, from the engine's timers.
    auto const end = std::chrono::steady_clock::now() + 60s;
    while (host.last_published(main.uri).is_null() && std::chrono::steady_clock::now() < end) {
      host.pump(*engine);
      engine->handle_timers();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(host.last_published(main.uri).is_null())
        << (confine ? "confined " : "free ") << engine->status().state << lsp::dump(json(host.recorded));
    std::string const published = lsp::dump(host.last_published(main.uri));
    bool const bytes = published.contains("'Q', 'Z', 'X', 'W'");
    EXPECT_EQ(bytes, !confine) << (confine ? "confined: " : "free: ") << published;
    if (confine) EXPECT_TRUE(published.contains("not found")) << published;
    engine->shut_down();
  }
}

}  // namespace
}  // namespace engine::clangd
