// What the cache command counts beside the stock clangd-22, which keeps its
// module files in its own temporary folder rather than under the engine
// database: while it runs they are the workspace's, and once it ends they
// are gone with the folder. Skips without clangd-22.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/path.h"
#include "base/uri.h"
#include "engine/clangd/process.h"
#include "lsp/jsonrpc.h"
#include "tests/orchestrator/cache/cache_command.h"
#include "tests/zuvolibs/os/listing.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/process.h"

namespace {

namespace fs = std::filesystem;
using lsp::json;
using namespace std::chrono_literals;

void write(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> module_files_below(fs::path const& folder) {
  std::vector<fs::path> found;
  for (test::ListedEntry const& entry : test::list_entries(folder, true))
    if (entry.path.extension() == ".pcm") found.push_back(entry.path);
  return found;
}

TEST(CacheBesideStockClangd, counts_the_module_files_of_its_running_clangd) {
  auto clangd = toolrun::find_program("clangd-22");
  if (!clangd) GTEST_SKIP() << "no clangd-22";
  test::TempDir dir;
  fs::path const root = dir.root() / "project";
  fs::path const cache = dir.root() / "cache";
  write(root / "a.cppm", "export module a;\nexport int fa() { return 1; }\n");
  std::string const main_text = "import a;\nint main() { return fa(); }\n";
  write(root / "main.cpp", main_text);
  // The engine database in a context of a workspace folder, as the engine
  // lays it out.
  fs::path const context = cache / "workspaces/project-1/contexts/external-22";
  json database = json::array();
  for (char const* file : {"a.cppm", "main.cpp"})
    database.push_back(
        {{"directory", root.string()},
         {"file", (root / file).string()},
         {"arguments",
          {"clang++-22", "-std=c++23", "-c", (root / file).string(), "-o", (root / file).string() + ".o"}}});
  write(context / "cdb/compile_commands.json", database.dump());

  engine::clangd::ProcessConfig config;
  config.clangd = *clangd;
  config.root = root.string();
  config.database_directory = (context / "cdb").string();
  config.workers = 1;
  auto heard = std::make_shared<std::promise<void>>();
  auto published = heard->get_future();
  auto process = engine::clangd::make_clangd_process();
  std::string const main_uri = base::path_to_uri((root / "main.cpp").string(), base::host_path_style());
  ASSERT_TRUE(process->start(
      config,
      [heard, main_uri, once = std::make_shared<std::once_flag>()](json message, std::string) {
        if (message.value("method", "") == "textDocument/publishDiagnostics" && message["params"]["uri"] == main_uri)
          std::call_once(*once, [&] { heard->set_value(); });
      },
      [] {}, [](std::string) {}, {}));
  ASSERT_TRUE(process->send(lsp::make_request(
      1, "initialize", {{"processId", nullptr}, {"rootUri", nullptr}, {"capabilities", json::object()}})));
  ASSERT_TRUE(process->send(lsp::make_notification("initialized", json::object())));
  ASSERT_TRUE(process->send(lsp::make_notification(
      "textDocument/didOpen",
      {{"textDocument", {{"uri", main_uri}, {"languageId", "cpp"}, {"version", 1}, {"text", main_text}}}})));
  ASSERT_EQ(published.wait_for(120s), std::future_status::ready);

  // The module file lies in clangd's own folder, which the context names
  // with the clangd's process.
  json note;
  {
    std::ifstream in(context / "clangd-temp");
    note = json::parse(in, nullptr, false);
  }
  ASSERT_TRUE(note.is_object());
  std::string const folder = note.value("folder", "");
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(note.value("pid", std::uint64_t{0}), process->pid().value_or(0));
  std::vector<fs::path> const files = module_files_below(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "a.pcm");
  EXPECT_TRUE(module_files_below(context).empty());

  json const report = json::parse(test::marnel_cache(cache.string(), {"--format", "json"}));
  ASSERT_EQ(report["workspaces"].size(), 1u);
  json const& entry = report["workspaces"][0];
  EXPECT_EQ(entry["modules"], 1u);
  EXPECT_EQ(entry["canonical"], (json{{"files", 1}, {"bytes", fs::file_size(files[0])}}));
  std::string const text = test::marnel_cache(cache.string(), {"--modules"});
  EXPECT_NE(text.find(std::format("{:<44} {:>8} ", "project-1", 1)), std::string::npos) << text;

  // Once clangd ends its folder goes, and the cache holds no module.
  process->stop(2000);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(context / "clangd-temp"));
  json const after = json::parse(test::marnel_cache(cache.string(), {"--format", "json"}));
  EXPECT_EQ(after["workspaces"][0]["modules"], 0u);
  EXPECT_EQ(after["workspaces"][0]["canonical"]["files"], 0u);
}

}  // namespace
