// The clangd engine with the real clangd-22 on the module chain fixture: the
// std module of libc++, a importing std, b importing a, main.cpp importing b.
// The plan is made here from the fixture's compile_commands.json and the
// scanner, as the planner would make it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log.h"
#include "engine/clangd/engine.h"
#include "normalize/plan.h"
#include "project/scan.h"
#include "tests/engine/clangd/around_clangd.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(std::string const& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The engine's own lines, in order (clangd's many lines are left out).
struct Captured {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<std::string> copy() {
    std::lock_guard guard(lock);
    return lines;
  }
};

Captured& captured() {
  static Captured c;
  return c;
}

bool logged(std::string const& text) {
  auto lines = captured().copy();
  return std::ranges::any_of(lines, [&](std::string const& line) { return line.find(text) != std::string::npos; });
}

std::size_t events_of(FakeHost const& host, std::string_view kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(host.recorded, [&](json const& e) { return e["kind"] == kind; }));
}

// The modules the engine asks clangd to prepare, in the order it asks: the
// importer units it opens.
struct Prepared {
  std::mutex lock;
  std::vector<std::string> modules;
};

class PreparationRecorder final : public AroundClangd {
 public:
  explicit PreparationRecorder(std::shared_ptr<Prepared> prepared) : prepared_(std::move(prepared)) {}
  std::expected<void, base::Error> send(json message) override {
    if (message.value("method", "") == "textDocument/didOpen") {
      std::string const uri = message["params"]["textDocument"].value("uri", "");
      // An importer unit is named "<n>-<module>.cpp" in the prime folder.
      if (std::size_t const at = uri.find("/prime/"); at != std::string::npos) {
        std::string name = uri.substr(uri.find('-', at) + 1);
        name.resize(name.size() - 4);
        std::lock_guard guard(prepared_->lock);
        prepared_->modules.push_back(name);
      }
    }
    return AroundClangd::send(std::move(message));
  }

 private:
  std::shared_ptr<Prepared> prepared_;
};

normalize::EnginePlan chain_plan(std::string const& root, std::string const& prime) {
  normalize::EnginePlan plan;
  auto parsed = lsp::parse(read_text(root + "/compile_commands.json"));
  EXPECT_TRUE(parsed && parsed->is_array());
  std::vector<std::string> base_arguments;
  for (json const& entry : *parsed) {
    normalize::EngineEntry e;
    e.directory = entry["directory"];
    e.file = entry["file"];
    for (json const& a : entry["arguments"]) e.arguments.push_back(a);
    // The planner's form: the source last.
    std::erase(e.arguments, e.file);
    std::erase_if(e.arguments, [](std::string const& a) { return a == "-c" || a == "-o" || a.ends_with(".o"); });
    if (base_arguments.empty()) base_arguments = {e.arguments[0], "-std=c++23", "-stdlib=libc++"};
    e.arguments.push_back(e.file);
    project::ScanResult scan = project::scan_source(read_text(e.file), false);
    if (scan.declaration) e.provides = e.module = scan.declaration->name;
    for (auto const& import : scan.imports) e.required_modules.push_back(project::imported_name(scan, import));
    if (!e.provides.empty()) plan.modules.push_back({e.provides, e.required_modules, ""});
    plan.entries.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < plan.modules.size(); ++i) {
    std::string const& name = plan.modules[i].name;
    std::string const importer = std::format("{}/{:04}-{}.cpp", prime, i, name);
    plan.modules[i].importer = importer;
    plan.importer_files.emplace_back(importer, std::format("import {};\n", name));
    std::vector<std::string> arguments = base_arguments;
    arguments.push_back(importer);
    plan.entries.push_back({root, importer, arguments, "", "", {name}, {}});
  }
  plan.std_units = 1;
  return plan;
}

TEST(RealClangdChain, prepares_the_chain_in_order_and_routes_a_broken_module_importer_away) {
  char const* clangd = CLANGD_22;
  if (*clangd == '\0') GTEST_SKIP() << "no clangd-22";
  FakeHost host;
  std::string const root = host.root_directory();
  for (char const* name : {"a.cppm", "b.cppm", "main.cpp"})
    fs::copy_file(fs::path(MODULE_CHAIN) / name, root + "/" + name);
  ASSERT_EQ(std::system(std::format("'{}/make-database' '{}'", MODULE_CHAIN, root).c_str()), 0);
  // clangd keeps its module files in TMPDIR: one of the test's own.
  std::string const tmp = root + "-tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  base::log::set_level(base::log::Level::debug);
  base::log::set_sink([](std::string_view line) {
    if (line.find("clangd (") != std::string_view::npos && line.find("): ") != std::string_view::npos &&
        line.find("preparing module") == std::string_view::npos &&
        line.find("module preparation") == std::string_view::npos)
      return;
    std::lock_guard guard(captured().lock);
    captured().lines.emplace_back(line);
  });

  auto prepared = std::make_shared<Prepared>();
  Options options;
  options.clangd = clangd;
  options.version = "22.1.8";
  options.process_factory = [prepared]() -> std::unique_ptr<Process> {
    return std::make_unique<PreparationRecorder>(prepared);
  };
  auto engine = make_engine(std::move(options));
  engine->start(host);
  ASSERT_TRUE(host.pump_until(*engine, [&] { return !host.settled.empty(); }, 30s));
  std::string const context = host.cache_directory() + "/contexts/default";
  normalize::EnginePlan const plan = chain_plan(root, context + "/prime");
  engine->apply(&plan);

  DocumentView& main = host.open("main.cpp", read_text(root + "/main.cpp"));
  host.imports[main.path] = {"b"};
  host.imports[root + "/b.cppm"] = {"a"};
  host.imports[root + "/a.cppm"] = {"std"};
  engine->document({DocumentChange::open, main, nullptr});
  std::string const idle = std::format("module preparation idle ({}): 3 of 3 modules prepared", root);
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        return logged(idle);
      },
      120s));
  // Each after what it imports, in the order clangd was asked to prepare
  // them (however quickly each was done).
  std::vector<std::string> order;
  {
    std::lock_guard guard(prepared->lock);
    for (std::string const& name : prepared->modules)
      if (std::ranges::find(order, name) == order.end()) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"std", "a", "b"}));
  for (json const& p : host.published) EXPECT_EQ(p["uri"].get<std::string>().find("/prime/"), std::string::npos);
  for (json const& m : host.to_client) EXPECT_EQ(lsp::dump(m).find("/prime/"), std::string::npos) << lsp::dump(m);
  json const records = json::parse(read_text(context + "/module-builds.json"));
  for (char const* module : {"a", "b", "std"}) EXPECT_TRUE(records["modules"].contains(module)) << module;

  // The published database on its own checks main.cpp cleanly.
  std::string const check =
      run(std::format("cd '{}' && TMPDIR='{}' '{}' --experimental-modules-support --compile-commands-dir='{}/cdb' "
                      "--check=main.cpp 2>&1",
                      root, tmp, clangd, context));
  EXPECT_NE(check.find("All checks completed, 0 errors"), std::string::npos) << check;

  // A syntax error in a: main.cpp gets one diagnostic at its import of b.
  std::string const good = read_text(root + "/a.cppm");
  std::ofstream(root + "/a.cppm") << "export module a;\nimport std;\nexport int broken( {\n";
  host.edit(main, std::string(main.text) + "\n");
  json change = lsp::make_notification("textDocument/didChange",
                                       {{"textDocument", {{"uri", main.uri}, {"version", main.version}}},
                                        {"contentChanges", json::array({{{"text", std::string(main.text)}}})}});
  engine->document({DocumentChange::change, main, &change});
  json request = lsp::make_request(90, "textDocument/documentSymbol", {{"textDocument", {{"uri", main.uri}}}});
  engine->request({"textDocument/documentSymbol", &request["params"], main.path, main.text}, request, [](Answer) {});
  auto module_failed = [&] {
    json d = host.last_published(main.uri);
    return d.is_null() ? json::array() : d;
  };
  auto shows_failure = [&] {
    json d = module_failed();
    return d.size() == 1 && d[0].value("code", "") == "module-failed";
  };
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        return shows_failure();
      },
      120s))
      << lsp::dump(host.published);
  json const d = module_failed()[0];
  EXPECT_EQ(d["range"]["start"], json::parse(R"({"line":0,"character":7})"));
  EXPECT_TRUE(d["message"].get<std::string>().starts_with("module b cannot be built because a did not compile: "))
      << d["message"];
  // It stays while a is broken: what clangd says of main.cpp once it is
  // closed there does not clear it.
  std::size_t const shown = host.published.size();
  host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        return false;
      },
      5s);
  EXPECT_TRUE(shows_failure()) << lsp::dump(host.published);
  for (std::size_t i = shown; i < host.published.size(); ++i)
    if (host.published[i]["uri"] == main.uri)
      EXPECT_EQ(host.published[i]["diagnostics"].size(), 1u) << lsp::dump(host.published[i]);

  // Still broken after another change: tried again after 3 s of quiet, and
  // the failure comes back.
  std::size_t retries = events_of(host, "module-retry");
  std::ofstream(root + "/a.cppm") << "export module a;\nimport std;\nexport int still_broken( {\n";
  engine->sources_changed();
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        return events_of(host, "module-retry") > retries;
      },
      30s));
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        return shows_failure();
      },
      120s))
      << lsp::dump(host.published);
  host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        return false;
      },
      3s);
  EXPECT_TRUE(shows_failure()) << lsp::dump(host.published);

  // Fixed: after 3 s of quiet the module is tried again and the diagnostic clears.
  retries = events_of(host, "module-retry");
  std::ofstream(root + "/a.cppm") << good;
  engine->sources_changed();
  ASSERT_TRUE(host.pump_until(
      *engine,
      [&] {
        engine->handle_timers();
        return events_of(host, "module-retry") > retries && module_failed().empty();
      },
      30s));
  engine->shut_down();
}

}  // namespace
}  // namespace engine::clangd
