// The server report, the log files of a command and byte-size texts.
#include "orchestrator/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/log.h"
#include "orchestrator/cache.h"
#include "zuvolibs/os/env.h"

namespace {

namespace fs = std::filesystem;

// Just the names directly in `dir` are collected, without their paths. The directory must exist,
// or the iterator throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(LogFiles, keep_the_newest_generations_of_their_prefix_only) {
  std::random_device rd;
  // The random number keeps runs at the same time out of each other's directory.
  const fs::path cache = fs::temp_directory_path() / ("marnel-logs-" + std::to_string(rd()));
  const fs::path logs = cache / "logs";
  fs::create_directories(logs);
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the pruning looks at it.
  auto touch = [&](const std::string& name) { std::ofstream(logs / name) << "x\n"; };
  // The oldest generation with its two rotated copies, nine newer ones, and
  // files the pruning must leave alone.
  for (const char* suffix : {"", ".1", ".2"}) touch(std::string("server-20250101-000000.000-aaaa.log") + suffix);
  // With the oldest one these make ten generations. Opening a new log makes eleven, one more than
  // the 10 to keep, so exactly the oldest has to go, together with its rotated copies.
  for (int i = 1; i <= 9; ++i) touch(std::format("server-20250102-00000{}.000-bbbb.log", i));
  touch("mcp-20240101-000000.000-cccc.log");
  touch("server-notes.txt");

  // The variable has to be set before the log is opened, as it decides where the "logs" directory
  // is.
  os::env::detail::ScopedVariables env{{"MARNEL_CACHE_DIR", cache.string()}};
  const std::string path = orchestrator::open_log_file("server", 10);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.starts_with((logs / "server-").string()));
  EXPECT_TRUE(path.ends_with(".log"));
  base::log::info("first line");
  const auto names = names_in(logs);
  EXPECT_EQ(names.count("server-20250101-000000.000-aaaa.log"), 0u);
  EXPECT_EQ(names.count("server-20250101-000000.000-aaaa.log.2"), 0u);
  EXPECT_EQ(names.count("mcp-20240101-000000.000-cccc.log"), 1u);
  EXPECT_EQ(names.count("server-notes.txt"), 1u);
  std::size_t server_logs = 0;
  // Rotated copies end in a number, not in ".log", so each generation counts once: nine older ones
  // and the new one.
  for (const auto& name : names) server_logs += name.starts_with("server-") && name.ends_with(".log");
  EXPECT_EQ(server_logs, 10u);

  const auto report = orchestrator::make_report(lsp::json::array(), nullptr, "none", {}, false,
                                                std::chrono::milliseconds(59900), lsp::json::object());
  // 59900 ms is cut to whole seconds, not rounded to 60.
  EXPECT_EQ(report["server"]["uptimeSeconds"], 59);
  EXPECT_EQ(report["server"]["logFile"], path);
  EXPECT_TRUE(report["server"]["sandbox"].is_null());
  EXPECT_EQ(report["engine"], "none");
  EXPECT_EQ(report["payload"]["corrupt"], false);
  EXPECT_FALSE(report["logTail"].empty());
  std::error_code ec;
  // The overload with an error code doesn't throw, so a file that can't be deleted doesn't fail
  // the test.
  fs::remove_all(cache, ec);
}

TEST(ByteSizes, parse_like_the_cache_settings) {
  // The largest value stands for no limit. "99999999999G" has digits that fit but overflows when
  // multiplied by 2^30, so it ends here too, while 2^64 written out doesn't fit as a number and is
  // rejected.
  constexpr std::uint64_t ALL = ~0ULL;
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"unlimited", ALL},       {"0", 0},
      {"12", 12},               {"4G", 4ULL << 30},
      {"512m", 512ULL << 20},   {"1k", 1024},
      {"99999999999G", ALL},    {"18446744073709551616", std::nullopt},
      {"", std::nullopt},       {"G", std::nullopt},
      {"4GB", std::nullopt},    {" 4G", std::nullopt},
      {"Unlimited", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    // The text is added to a failure's message, which otherwise would not say which row of the
    // table it came from.
    SCOPED_TRACE(text);
    EXPECT_EQ(orchestrator::cache::parse_bytes(text), bytes);
  }
}

}  // namespace
