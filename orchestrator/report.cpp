// The server report and the log files.
#include "orchestrator/report.h"

#include <algorithm>
#include <filesystem>
#include <format>
#include <map>
#include <system_error>
#include <vector>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/random.h"

namespace orchestrator {

namespace {

constexpr int LOG_FILE_COPIES = 2;
constexpr std::uint64_t REPORT_LOG_LINES = 300;

std::string utc_now(std::string_view format) {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return std::vformat(format, std::make_format_args(now));
}

std::string_view platform_name() {
  switch (os::host()) {
    case os::platform::windows: return "win32-x64";
    case os::platform::macos: return "darwin-x64";
    case os::platform::linux: break;
  }
  return "linux-x64";
}

std::string_view level_name(base::log::Level level) {
  switch (level) {
    case base::log::Level::debug: return "debug";
    case base::log::Level::info: return "info";
    case base::log::Level::warning: return "warning";
    case base::log::Level::error: return "error";
    case base::log::Level::off: return "off";
  }
  return "?";
}

}  // namespace

std::string open_log_file(std::string_view prefix, std::uint64_t keep) {
  const std::string logs = base::join_path(base::cache_directory(), "logs", base::host_path_style());
  std::error_code ec;
  std::filesystem::create_directories(os::fs::from_utf8(logs), ec);

  // A generation is a file and its rotated copies, keyed by the name up to
  // ".log"; keys of one prefix sort by time.
  const std::string stem = std::string(prefix) + "-";
  std::map<std::string, std::vector<std::string>, std::greater<>> generations;
  for (const std::string& entry : base::children(logs)) {
    const std::string_view name = base::file_name(entry);
    const std::size_t log = name.find(".log");
    if (!name.starts_with(stem) || log == std::string_view::npos) continue;
    generations[std::string(name.substr(0, log))].push_back(entry);
  }
  std::uint64_t count = 0;
  for (const auto& [key, paths] : generations) {
    if (++count < keep) continue;
    for (const std::string& path : paths) std::filesystem::remove_all(os::fs::from_utf8(path), ec);
  }

  const std::string hex = os::random::hex(2).value_or("");
  const std::string name = std::format("{}-{}-{}.log", prefix, utc_now("{:%Y%m%d-%H%M%S}"), hex);
  const std::string path = base::join_path(logs, name, base::host_path_style());
  if (!base::log::add_file(path, LOG_FILE_BYTES, LOG_FILE_COPIES)) return {};
  return path;
}

lsp::json make_report(lsp::json roots, lsp::json client, std::string_view engine,
                      engine::PayloadPaths const& payload, bool corrupt, std::chrono::nanoseconds uptime,
                      lsp::json settings) {
  lsp::json report = lsp::json::object();
  report["generatedAt"] = utc_now("{:%FT%TZ}");
  report["server"] = {
      {"name", "marnel"},
      {"version", std::string(base::VERSION)},
      {"platform", platform_name()},
      {"uptimeSeconds", std::chrono::duration_cast<std::chrono::seconds>(uptime).count()},
      {"logLevel", level_name(base::log::level())},
      {"logFile", base::log::file_path()},
      // No user-space translator is looked for in this build.
      {"sandbox", nullptr},
  };
  report["client"] = std::move(client);
  report["engine"] = engine;
  report["payload"] = {
      {"directory", ""},
      {"clangd", payload.engine_program},
      {"clangdVersion", payload.engine_version},
      {"kit", ""},
      {"kits", lsp::json::array()},
      {"kitNotice", ""},
      {"platform", payload.identity ? payload.identity->platform : std::string()},
      {"platforms", lsp::json::array()},
      {"corrupt", corrupt},
  };
  report["roots"] = std::move(roots);
  report["settings"] = std::move(settings);
  lsp::json tail = lsp::json::array();
  for (std::string& line : base::log::recent(REPORT_LOG_LINES)) tail.push_back(std::move(line));
  report["logTail"] = std::move(tail);
  return report;
}

}  // namespace orchestrator
