// What clangd was doing when it died, read from its standard error: the
// report its signal handler prints ("Signalled during AST worker action:
// Build AST", then an indented "Filename: /w/a.cpp" and "Directory: /w"),
// LLVM's "Exception Code:" and "Stack dump:" with its frames, and the
// runner's own fault lines. LLVM may print its frames before or after
// clangd's report of the same crash: they are kept either way. Fed every
// standard-error line of one clangd, on the thread that reads them; not
// shared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::clangd {

struct CrashContext {
  std::string action;
  std::string file;
  std::string exception;
  std::vector<std::string> stack;
  bool operator==(CrashContext const&) const = default;
};

class CrashReport {
 public:
  // Frames beyond these are dropped: the innermost tell what crashed.
  static constexpr std::size_t STACK_LIMIT = 64;

  struct Read {
    // A copy of the report, after a line that added to it.
    std::optional<CrashContext> crash;
    // The line belongs to a report: it is logged in full.
    bool important = false;
  };
  Read read(std::string_view line);

 private:
  CrashContext& report_();

  std::optional<CrashContext> crash_;
  bool in_stack_dump_ = false;
  bool in_signal_report_ = false;
};

// The runner's fault report as it grows: the reason of its last fault and
// the frames after it. Fed the same lines; not shared.
class RunnerFault {
 public:
  // The report after a line that adds to it.
  std::optional<CrashContext> read(std::string_view line);

 private:
  CrashContext fault_;
};

}  // namespace engine::clangd
