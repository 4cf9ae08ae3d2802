// How clangd's standard-error lines reach the server log. A line that says
// why modules are missing or what crashed is kept whole; the echo of a
// compile command and clangd's quiet lines go to the debug log; clangd's
// telling lines (a module or preamble built, a build that failed) and its
// errors pass under 200 lines per ten seconds, every other line under 40.
// What a window left out is said with the first line of the next one; a
// verbose clangd log passes whole.
//
// One per clangd start, so no window or echo carries over to the next
// clangd. Called on that clangd's standard-error thread; the clock is
// given, as the engine's is.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/clangd/process.h"

namespace engine::clangd {

// The message starts with one of the prefixes of clangd's lines that tell
// what it built or failed to build.
bool telling_message(std::string_view message);

class ServerLog {
 public:
  static constexpr std::int64_t WINDOW_MS = 10000;
  static constexpr std::uint64_t PLAIN_LINES = 40;
  static constexpr std::uint64_t LOUD_LINES = 200;

  ServerLog(std::string root, bool verbose, base::Clock clock);

  // Logs the line; important: it belongs to a crash report or a scan
  // failure. Such a line, and one that names a module that failed, is never
  // dropped. Answers how many lines the window that ended with this line
  // left out.
  std::uint64_t pass_on(std::string_view line, bool important);

 private:
  bool command_echo_(std::string_view line, bool whole);

  std::string root_;
  bool verbose_;
  base::Clock clock_;
  std::mutex lock_;  // the limits, for a caller on another thread
  LineLimiter plain_{PLAIN_LINES, WINDOW_MS};
  LineLimiter loud_{LOUD_LINES, WINDOW_MS};
  int command_lines_left_ = 0;  // lines still to come of a build's command echo
};

}  // namespace engine::clangd
