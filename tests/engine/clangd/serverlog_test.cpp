// clangd's standard-error lines on their way to the server log, on a clock
// the test moves: which lines are kept whole, which go to the debug log,
// and the two windows of ten seconds, one for ordinary lines and one for
// telling and error lines.
#include "engine/clangd/serverlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

// The server log's lines while it lives, as "<level> <message>", at the
// level given.
class Logged {
 public:
  explicit Logged(base::log::Level level) : before_(base::log::level()) {
    base::log::set_level(level);
    base::log::set_sink([this](std::string_view line) {
      std::lock_guard guard(lock_);
      // "marnel <time> [<level>] <message>\n"
      std::size_t const open = line.find(" [");
      std::size_t const close = line.find("] ", open);
      std::string_view message = line.substr(close + 2);
      if (message.ends_with('\n')) message.remove_suffix(1);
      lines_.push_back(std::format("{} {}", line.substr(open + 2, close - open - 2), message));
    });
  }
  ~Logged() {
    base::log::set_sink(nullptr);
    base::log::set_level(before_);
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    return std::exchange(lines_, {});
  }

 private:
  base::log::Level before_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

constexpr char const* MODULE_FAILED =
    "E[10:00:00.000] Failed to build module m; due to Failed to compile /p/m.cppm. Use '--log=verbose' to see";

TEST(ServerLog, each_line_goes_at_its_level_and_a_build_command_echo_goes_to_debug) {
  base::ManualClock clock;
  Logged logged(base::log::Level::debug);
  ServerLog log("/p", false, clock.clock());
  struct Case {
    char const* line;
    bool important;
    char const* level;
  } const cases[] = {
      {"I[10:00:00.000] Built module m to /p/m.pcm", false, "info"},
      {"I[10:00:00.000] Building first preamble for /p/a.cpp version 1", false, "info"},
      {"V[10:00:00.000] Failed to build something", false, "info"},
      {"I[10:00:00.000] ASTWorker building file /p/a.cpp version 1 with command ", false, "debug"},
      {"[/p]", false, "debug"},
      {"/usr/bin/clang++ -c /p/a.cpp", false, "debug"},
      {"a third line is not the command's", false, "info"},
      {"D[10:00:00.000] Building first preamble? no: a quiet line", false, "debug"},
      {"I[10:00:00.000] --> textDocument/hover", false, "debug"},
      {"E[10:00:00.000] cannot open /p/x.h", false, "warning"},
      {MODULE_FAILED, false, "warning"},
      {"I[10:00:00.000] Signalled during AST worker action: Build AST", true, "info"},
      {"  Filename: /p/a.cpp", true, "info"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(log.pass_on(c.line, c.important), 0u) << c.line;
    EXPECT_EQ(logged.take(), std::vector<std::string>{std::format("{} clangd (/p): {}", c.level, c.line)}) << c.line;
  }
  // A build whose version does not read echoes nothing.
  log.pass_on("I[10:00:00.000] ASTWorker building file /p/a.cpp version x with command ", false);
  logged.take();
  log.pass_on("[/p]", false);
  EXPECT_EQ(logged.take(), std::vector<std::string>{"info clangd (/p): [/p]"});
}

// 40 ordinary lines and 200 telling or error lines per ten seconds, each in
// a window of its own; what a window left out is said with the first line
// of the next, and a line of a crash report or a module that failed is
// never left out.
TEST(ServerLog, ordinary_and_loud_lines_have_windows_of_their_own_and_the_whole_lines_none) {
  base::ManualClock clock;
  Logged logged(base::log::Level::info);
  ServerLog log("/p", false, clock.clock());
  auto count = [](std::vector<std::string> const& lines, std::string_view text) {
    return std::ranges::count_if(lines, [&](std::string const& line) { return line.contains(text); });
  };
  for (int i = 0; i < 41; ++i) EXPECT_EQ(log.pass_on(std::format("plain {}", i), false), 0u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(log.pass_on(std::format("E[10:00:00.000] error {}", i), false), 0u);
  for (int i = 0; i < 51; ++i)
    EXPECT_EQ(log.pass_on(std::format("I[10:00:00.000] Built module m{} to /p/m.pcm", i), false), 0u);
  // Past both bounds: still kept.
  EXPECT_EQ(log.pass_on(MODULE_FAILED, false), 0u);
  EXPECT_EQ(log.pass_on("Stack dump:", true), 0u);
  // Debug lines count against neither window.
  EXPECT_EQ(log.pass_on("I[10:00:00.000] --> textDocument/hover", false), 0u);
  std::vector<std::string> lines = logged.take();
  EXPECT_EQ(count(lines, "plain "), 40);
  EXPECT_EQ(count(lines, "] error "), 150);
  EXPECT_EQ(count(lines, "] Built module "), 50);
  EXPECT_EQ(count(lines, "Failed to build module m;"), 1);
  EXPECT_EQ(count(lines, "Stack dump:"), 1);
  EXPECT_EQ(lines.size(), 242u);

  // The window is ten seconds from its first line.
  clock.advance(10s - 1ms);
  EXPECT_EQ(log.pass_on("plain late", false), 0u);
  EXPECT_EQ(log.pass_on("E[10:00:09.999] error late", false), 0u);
  EXPECT_TRUE(logged.take().empty());
  clock.advance(1ms);
  EXPECT_EQ(log.pass_on("plain next", false), 2u);
  EXPECT_EQ(log.pass_on("E[10:00:10.000] error next", false), 2u);
  EXPECT_EQ(logged.take(), (std::vector<std::string>{
                               "info clangd (/p): 2 more lines left out of this log",
                               "info clangd (/p): plain next",
                               "info clangd (/p): 2 more lines left out of this log",
                               "warning clangd (/p): E[10:00:10.000] error next",
                           }));
}

TEST(ServerLog, a_verbose_log_passes_every_line) {
  base::ManualClock clock;
  Logged logged(base::log::Level::info);
  ServerLog log("/p", true, clock.clock());
  for (int i = 0; i < 300; ++i) EXPECT_EQ(log.pass_on(std::format("E[10:00:00.000] error {}", i), false), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(log.pass_on(std::format("plain {}", i), false), 0u);
  EXPECT_EQ(logged.take().size(), 400u);
}

}  // namespace
}  // namespace engine::clangd
