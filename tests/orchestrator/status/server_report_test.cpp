// The server report, the log files of a command and byte-size texts.
#include "orchestrator/status/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/log.h"
#include "orchestrator/cache/cache.h"
#include "zuvolibs/os/env.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(fs::path const& dir) {
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(LogFiles, keep_the_newest_generations_of_their_prefix_only) {
  std::random_device rd;
  fs::path const cache = fs::temp_directory_path() / ("marnel-logs-" + std::to_string(rd()));
  fs::path const logs = cache / "logs";
  fs::create_directories(logs);
  // Two days old: not the current file of a server still running.
  auto touch = [&](std::string const& name) {
    std::ofstream(logs / name) << "x\n";
    fs::last_write_time(logs / name, fs::last_write_time(logs / name) - std::chrono::hours(48));
  };
  // The oldest generation with its two rotated copies, nine newer ones, and
  // files the pruning must leave alone.
  for (char const* suffix : {"", ".1", ".2"}) touch(std::string("server-20250101-000000.000-aaaa.log") + suffix);
  for (int i = 1; i <= 9; ++i) touch(std::format("server-20250102-00000{}.000-bbbb.log", i));
  touch("mcp-20240101-000000.000-cccc.log");
  touch("server-notes.txt");

  os::env::detail::ScopedVariables env{{"MARNEL_CACHE_DIR", cache.string()}};
  std::string const path = orchestrator::open_log_file("server", 10);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.starts_with((logs / "server-").string()));
  EXPECT_TRUE(path.ends_with(".log"));
  base::log::info("first line");
  auto const names = names_in(logs);
  EXPECT_EQ(names.count("server-20250101-000000.000-aaaa.log"), 0u);
  EXPECT_EQ(names.count("server-20250101-000000.000-aaaa.log.2"), 0u);
  EXPECT_EQ(names.count("mcp-20240101-000000.000-cccc.log"), 1u);
  EXPECT_EQ(names.count("server-notes.txt"), 1u);
  std::size_t server_logs = 0;
  for (auto const& name : names) server_logs += name.starts_with("server-") && name.ends_with(".log");
  EXPECT_EQ(server_logs, 10u);

  auto const report = orchestrator::make_report(lsp::json::array(), nullptr, "none", {}, {},
                                                std::chrono::milliseconds(59900), lsp::json::object());
  EXPECT_EQ(report["server"]["uptimeSeconds"], 59);
  EXPECT_EQ(report["server"]["logFile"], path);
  EXPECT_TRUE(report["server"]["sandbox"].is_null());
  EXPECT_EQ(report["engine"], "none");
  EXPECT_EQ(report["payload"]["corrupt"], false);
  EXPECT_FALSE(report["logTail"].empty());
  std::error_code ec;
  fs::remove_all(cache, ec);
}

// Generations still being written count like any other: after eleven
// fresh ones a new start leaves ten, the oldest gone with its copies.
TEST(LogFiles, keep_ten_generations_however_recent) {
  std::random_device rd;
  fs::path const cache = fs::temp_directory_path() / ("marnel-logs-" + std::to_string(rd()));
  fs::path const logs = cache / "logs";
  fs::create_directories(logs);
  for (int i = 10; i <= 20; ++i) std::ofstream(logs / std::format("server-20260101-0000{}.000-aaaa.log", i)) << "x\n";
  std::ofstream(logs / "server-20260101-000010.000-aaaa.log.1") << "x\n";
  os::env::detail::ScopedVariables env{{"MARNEL_CACHE_DIR", cache.string()}};
  ASSERT_FALSE(orchestrator::open_log_file("server", 10).empty());
  auto const names = names_in(logs);
  for (char const* gone : {"server-20260101-000010.000-aaaa.log", "server-20260101-000010.000-aaaa.log.1",
                           "server-20260101-000011.000-aaaa.log"})
    EXPECT_EQ(names.count(gone), 0u) << gone;
  EXPECT_EQ(names.count("server-20260101-000012.000-aaaa.log"), 1u);
  EXPECT_EQ(names.size(), 10u);
  std::error_code ec;
  fs::remove_all(cache, ec);
}

// The report is read as the editor gets it: the log's tail is the process's
// own and may hold any bytes a path had, which the server's writer replaces.
TEST(ServerReport, masks_secret_settings_and_compile_arguments_and_keeps_paths) {
  os::env::detail::ScopedVariables env{{"HOME", "/home/alice"}};
  base::log::write(base::log::Level::info,
                   "opened /src/\xff"
                   "project");
  lsp::json settings = {{"compiler", {{"value", "token=abc123"}, {"origin", "user"}}},
                        {"engine.apiToken", {{"value", "abc123"}, {"origin", "user"}}},
                        {"semanticTokens.modules", {{"value", true}, {"origin", "default"}}}};
  lsp::json roots = lsp::json::array(
      {{{"root", "/home/alice/project"},
        {"command", lsp::json::array({"clang++", "-DAPI_KEY=abc123", "-DNDEBUG=1", "-I/home/alice/include"})}}});
  auto const report = orchestrator::make_report(std::move(roots), nullptr, "none", {}, {}, std::chrono::seconds(1),
                                                std::move(settings));
  std::string const text = lsp::dump(report);
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
  EXPECT_NE(text.find("opened /src/\xEF\xBF\xBDproject"), std::string::npos);
  EXPECT_EQ(report["roots"][0]["root"], "/home/alice/project");
  EXPECT_EQ(report["roots"][0]["command"][1], "-DAPI_KEY=<redacted>");
  EXPECT_EQ(report["roots"][0]["command"][2], "-DNDEBUG=1");
  EXPECT_EQ(report["roots"][0]["command"][3], "-I/home/alice/include");
  EXPECT_EQ(report["settings"]["compiler"]["value"], "token=<redacted>");
  EXPECT_EQ(report["settings"]["semanticTokens.modules"]["origin"], "default");
}

// By their shape as well as by their names.
TEST(ServerReport, masks_secrets_by_their_shape) {
  std::string const token = "ghp_" + std::string(36, 'a');
  lsp::json roots = lsp::json::array(
      {{{"command", lsp::json::array({"clang++", "-DBUILD_ID=" + token, "-DAWS_ID=AKIAABCDEFGHIJKLMNOP",
                                      "-I/opt/" + token + "/include"})},
        {"log", "password: 'hunter2'\nAuthorization: Bearer abcdefghijkl\nhttp://u:pw1234@proxy:3128"},
        {"config", {{"apiKey", "sk-live-abcdefghijklmnop"}}}}});
  auto const report = orchestrator::make_report(std::move(roots), nullptr, "none", {}, {}, std::chrono::seconds(1),
                                                lsp::json::object());
  std::string const text = lsp::dump(report);
  for (std::string_view secret :
       {std::string_view(token), std::string_view("AKIAABCDEFGHIJKLMNOP"), std::string_view("hunter2"),
        std::string_view("abcdefghijkl"), std::string_view("pw1234"), std::string_view("sk-live")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_EQ(report["roots"][0]["command"][3], "-I/opt/<redacted>/include");
}

TEST(ByteSizes, parse_like_the_cache_settings) {
  constexpr std::uint64_t ALL = ~0ULL;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> const cases = {
      {"unlimited", ALL},
      {"0", 0},
      {"12", 12},
      {"4G", 4ULL << 30},
      {"512m", 512ULL << 20},
      {"1k", 1024},
      {"99999999999G", ALL},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"4GB", std::nullopt},
      {" 4G", std::nullopt},
      {"Unlimited", std::nullopt},
  };
  for (auto const& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(orchestrator::cache::parse_bytes(text), bytes);
  }
}

}  // namespace
