// The cache tasks beside the changed clangd itself: while it runs, the
// workspace's sweeps leave the copies it reads under its leases; once it is
// killed, marnel cache --prune --dry-run counts them and the next sweep
// removes them with their lease files. Skips when the changed clangd is not
// built.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "lsp/jsonrpc.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/cache/cache_command.h"
#include "tests/orchestrator/workspace_support.h"
#include "tests/zuvolibs/os/listing.h"
#include "zuvolibs/os/process.h"

namespace {

namespace fs = std::filesystem;
using lsp::json;
using orchestrator::Event;
using namespace std::chrono_literals;

void write(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A copy the changed clangd hands the compiler, and its lease beside it.
bool is_copy_or_lease(fs::path const& file) {
  static std::regex const copy(R"(-\d{8}-\d{6}-\d{6}\.-[0-9a-f]{6}\.pcm(\.lease)?$)");
  return std::regex_search(file.filename().string(), copy);
}

std::vector<fs::path> copies_and_leases(fs::path const& root) {
  std::vector<fs::path> found;
  for (fs::path const& file : test::files_below(root))
    if (is_copy_or_lease(file)) found.push_back(file);
  std::sort(found.begin(), found.end());
  return found;
}

std::uint64_t bytes_of(std::vector<fs::path> const& files) {
  std::uint64_t bytes = 0;
  for (auto const& file : files) bytes += fs::file_size(file);
  return bytes;
}

// The changed clangd on standard streams, spoken to in LSP frames.
class Clangd {
 public:
  Clangd(std::string const& root, std::string const& cdb, fs::path const& home) {
    os::process::spawn_options options;
    options.program = CHANGED_CLANGD;
    // Built in clangd: the copies and leases are those of its own kept
    // module files, which its workers' owned cache would hold instead.
    options.arguments = {"--compile-commands-dir=" + cdb, "--experimental-modules-support", "--background-index=false",
                         "--log=error", "--modules-builder-worker-policy=in-process"};
    options.working_directory = root;
    options.environment = {
        {"HOME", home.string()}, {"TMPDIR", (home / "tmp").string()}, {"XDG_CACHE_HOME", (home / ".cache").string()}};
    options.input = os::process::stream_mode::pipe;
    options.output = os::process::stream_mode::pipe;
    options.error = os::process::stream_mode::null;
    fs::create_directories(home / "tmp");
    auto started = os::process::process::spawn(std::move(options));
    EXPECT_TRUE(started);
    if (started) child_ = std::move(*started);
  }

  void send(json const& message) {
    std::string const body = message.dump();
    (void)child_.write(std::format("Content-Length: {}\r\n\r\n{}", body.size(), body));
  }

  // The next message that satisfies `wanted`; none when clangd ends first.
  std::optional<json> wait_for(auto wanted) {
    for (;;) {
      while (auto message = frame_()) {
        if (wanted(*message)) return message;
      }
      auto chunk = child_.read_output();
      if (!chunk || chunk->empty()) return std::nullopt;
      buffer_ += *chunk;
    }
  }

  void kill_hard() {
    ::kill(static_cast<pid_t>(child_.id()), SIGKILL);
    (void)child_.wait();
  }

 private:
  std::optional<json> frame_() {
    auto const end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    auto const at = buffer_.find("Content-Length: ");
    std::size_t const length = std::stoul(buffer_.substr(at + 16, end - at - 16));
    if (buffer_.size() < end + 4 + length) return std::nullopt;
    json message = json::parse(buffer_.substr(end + 4, length));
    buffer_.erase(0, end + 4 + length);
    return message;
  }

  os::process::process child_;
  std::string buffer_;
};

struct HeldTasks {
  std::vector<std::function<void()>> bodies;
};

json run_held(fake::WorkspaceFixture& f, HeldTasks& held, std::size_t index) {
  held.bodies.at(index)();
  auto event = f.next_event(Event::Kind::swept_cache, 10s);
  EXPECT_TRUE(event);
  return event ? event->payload : json();
}

TEST(CacheBesideClangd, sweeps_leave_its_leased_copies_and_take_them_once_it_is_killed) {
  if (!fs::exists(CHANGED_CLANGD)) GTEST_SKIP() << "the changed clangd is not built";
  fake::WorkspaceFixture f;
  auto startup = f.next_event(Event::Kind::swept_cache, 20s);
  ASSERT_TRUE(startup);
  f.workspace->handle_cache_swept(startup->payload);
  HeldTasks held;
  orchestrator::WorkspaceProbe(*f.workspace).cache_tasks().start_thread = [&held](std::function<void()> body) {
    held.bodies.push_back(std::move(body));
    return true;
  };

  // A chain a <- b <- main.cpp whose compile database lies in a context of
  // the workspace's cache folder, as the engine's own does.
  fs::path const root = f.root;
  write(root / "a.cppm", "export module a;\nexport int fa() { return 1; }\n");
  write(root / "b.cppm", "export module b;\nimport a;\nexport int fb() { return fa() + 1; }\n");
  write(root / "main.cpp", "import b;\nint main() { return fb(); }\n");
  fs::path const cdb =
      fs::path(orchestrator::WorkspaceProbe(*f.workspace).cache_directory()) / "contexts/standalone/cdb";
  json database = json::array();
  for (char const* file : {"a.cppm", "b.cppm", "main.cpp"})
    database.push_back(
        {{"directory", f.root},
         {"file", (root / file).string()},
         {"arguments",
          {"clang++-22", "-std=c++23", "-c", (root / file).string(), "-o", (root / file).string() + ".o"}}});
  write(cdb / "compile_commands.json", database.dump());
  fs::path const modules = cdb / ".cache/clangd/modules";

  Clangd clangd(f.root, cdb.string(), fs::path(f.cache).parent_path() / "home");
  clangd.send(lsp::make_request(
      1, "initialize", {{"processId", nullptr}, {"rootUri", "file://" + f.root}, {"capabilities", json::object()}}));
  ASSERT_TRUE(clangd.wait_for([](json const& m) { return m.contains("id") && m["id"] == 1; }));
  clangd.send(lsp::make_notification("initialized", json::object()));
  std::string const main_uri = "file://" + (root / "main.cpp").string();
  clangd.send(
      lsp::make_notification("textDocument/didOpen", {{"textDocument",
                                                       {{"uri", main_uri},
                                                        {"languageId", "cpp"},
                                                        {"version", 1},
                                                        {"text", "import b;\nint main() { return fb(); }\n"}}}}));
  auto diagnostics = clangd.wait_for([&](json const& m) {
    return m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == main_uri;
  });
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ((*diagnostics)["params"]["diagnostics"], json::array()) << diagnostics->dump();

  // The file main.cpp's AST reads: a copy of each module file, each with its
  // lease held.
  std::vector<fs::path> const held_files = copies_and_leases(modules);
  ASSERT_GE(held_files.size(), 4u);
  auto const leases =
      std::count_if(held_files.begin(), held_files.end(), [](fs::path const& p) { return p.extension() == ".lease"; });
  EXPECT_EQ(leases * 2, static_cast<std::ptrdiff_t>(held_files.size()));

  // A tick, and the requests made while it runs, which follow it as one
  // sweep. Both cut off after the copies were written: only the leases keep
  // them.
  orchestrator::WorkspaceProbe probe(*f.workspace);
  std::int64_t const later = base::file_time_now() + 1'000'000'000;
  probe.start_cache_task("tick", later, false);
  probe.start_cache_task("report", later, true);
  probe.start_cache_task("tick", later, false);
  ASSERT_EQ(held.bodies.size(), 1u);
  json const tick = run_held(f, held, 0);
  EXPECT_EQ(tick["origin"], "tick");
  EXPECT_EQ(copies_and_leases(modules), held_files);
  f.workspace->handle_cache_swept(tick);
  ASSERT_EQ(held.bodies.size(), 2u);
  json const coalesced = run_held(f, held, 1);
  EXPECT_EQ(coalesced["origin"], "coalesced");
  EXPECT_EQ(coalesced["reportOnly"], false);
  EXPECT_EQ(copies_and_leases(modules), held_files);
  f.workspace->handle_cache_swept(coalesced);

  // Killed, clangd leaves its copies and leases behind with no lock on them.
  clangd.kill_hard();
  EXPECT_EQ(copies_and_leases(modules), held_files);
  std::uint64_t const copy_bytes = bytes_of(held_files);
  ASSERT_GT(copy_bytes, 0u);

  // Without a running server on it the command judges the workspace: the
  // dry run counts exactly those bytes and removes nothing.
  f.workspace->shut_down();
  f.workspace.reset();
  std::string const dry = test::marnel_cache(f.cache, {"--prune", "--dry-run"});
  EXPECT_EQ(dry, std::format("marnel cache: {:.1f} MB \n", static_cast<double>(copy_bytes) / 1'000'000.0));
  EXPECT_EQ(copies_and_leases(modules), held_files);

  // The next server's first sweep takes them, leases and all; the kept
  // module files stay.
  f.make_(f.options_copy);
  auto next = f.next_event(Event::Kind::swept_cache, 20s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload["origin"], "startup");
  EXPECT_EQ(copies_and_leases(modules), std::vector<fs::path>{});
  EXPECT_EQ(next->payload["files"], held_files.size() / 2);
  bool kept = false;
  for (test::ListedEntry const& entry : test::list_entries(modules, true))
    kept = kept || entry.path.filename() == "a.pcm";
  EXPECT_TRUE(kept);
}

}  // namespace
