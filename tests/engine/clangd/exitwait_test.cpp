/*
 * Feeds clangd log lines to an ExitWatch, after telling it that exit was sent, and checks that
 * nothing is left only once the loop has ended and no module build begun is still open.
 */
#include "engine/clangd/exitwait.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

constexpr std::string_view ENDED = "I[14:09:57.689] LSP finished, exiting with status 1";
constexpr std::string_view REPORT =
    "I[14:09:57.604] Rebuilding module report: no BMI for this command and these prerequisites";
// The name itself holds a colon: cut at the first one it would be "geometry", which the built
// line's "geometry:shapes" does not match.
constexpr std::string_view SHAPES = "I[14:09:57.605] Rebuilding module geometry:shapes: its cached BMI is not valid";
constexpr std::string_view REPORT_BUILT =
    "I[14:09:58.400] Built module report to /c/.owned-payload-v1/generation-4-4/payload.pcm";
constexpr std::string_view SHAPES_BUILT = "I[14:09:58.410] Built module geometry:shapes to /c/geometry-shapes.pcm";
// Names source files, not modules, so it cannot be paired with one begun build; the last case
// expects it to end both.
constexpr std::string_view FAILED =
    "E[14:09:58.500] Failed to build module prerequisites for /p/main.cpp; due to Failed to compile /p/report.cppm";

TEST(ExitWatch, a_module_build_under_way_holds_the_exit_until_it_ends) {
  struct Case {
    char const* name;
    std::vector<std::string_view> lines;
    // Expected once the last line is read; answers in between are not checked.
    bool left_nothing;
  } const cases[] = {
      {"loop still running", {}, false},
      {"loop ended, no build", {ENDED}, true},
      {"build begun before the end and not done", {REPORT, ENDED}, false},
      {"build begun after the end", {ENDED, REPORT}, false},
      {"build done", {REPORT, ENDED, REPORT_BUILT}, true},
      {"one of two done (a partition's name holds a colon)", {REPORT, SHAPES, ENDED, SHAPES_BUILT}, false},
      {"both done", {REPORT, SHAPES, ENDED, SHAPES_BUILT, REPORT_BUILT}, true},
      {"the same module begun twice, built once", {REPORT, REPORT, ENDED, REPORT_BUILT}, false},
      {"a built line for a module never begun changes nothing", {SHAPES_BUILT, REPORT, ENDED}, false},
      {"a failed prerequisite build ends the wait", {REPORT, SHAPES, ENDED, FAILED}, true},
  };
  for (Case const& c : cases) {
    // A new watch per case, so builds left open in one do not hold the next.
    ExitWatch watch{""};
    watch.exit_sent();
    for (std::string_view line : c.lines) watch.read(line);
    EXPECT_EQ(watch.nothing_left(), c.left_nothing) << c.name;
  }
}

}  // namespace
}  // namespace engine::clangd
