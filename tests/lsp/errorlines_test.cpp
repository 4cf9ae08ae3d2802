// The bounded lines of a child's standard error.
#include "lsp/errorlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lsp {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> feed_all(ErrorLines& lines, std::vector<std::string> const& chunks) {
  std::vector<std::string> out;
  for (std::string const& chunk : chunks) lines.feed(chunk, [&](std::string line) { out.push_back(std::move(line)); });
  if (auto rest = lines.finish()) out.push_back(std::move(*rest));
  return out;
}

TEST(ErrorLines, cuts_a_long_line_and_says_its_length) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  std::string const eight(8, 'y');
  std::vector<Case> const cases = {
      {{"a\r\nb\n\nc"}, {"a", "b", "", "c"}},
      // At the bound, its "\r" apart from its "\n": still whole.
      {{eight + "\r", "\n"}, {eight}},
      {{eight + "y\n"}, {eight + " [cut: the line has 9 bytes]"}},
      {{"yyyy", "yyyy", "yyyy\r", "\nnext\n"}, {eight + " [cut: the line has 12 bytes]", "next"}},
      // The end of the stream inside a long line.
      {{std::string(100, 'z')}, {std::string(8, 'z') + " [cut: the line has 100 bytes]"}},
      // A character across the bound is left out whole.
      {{"yyyyyyy\xC3\xA9yy\n"}, {"yyyyyyy [cut: the line has 11 bytes]"}},
      {{"\n"}, {""}},
      {{""}, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks));
    ErrorLines lines(8);
    EXPECT_EQ(feed_all(lines, c.chunks), c.lines);
  }
}

TEST(ErrorLines, a_line_being_skipped_is_told_of_once_a_second) {
  ErrorLines lines(8);
  auto const t0 = ErrorLines::Clock::time_point{} + 100s;
  auto ignore = [](std::string) {};
  lines.feed("123456789", ignore);  // the bound and one byte that may be a "\r"
  EXPECT_FALSE(lines.notice_due(t0));
  lines.feed("0", ignore);
  EXPECT_EQ(lines.notice_due(t0), 10u);
  lines.feed(std::string(1000, 'x'), ignore);
  EXPECT_FALSE(lines.notice_due(t0 + 999ms));
  EXPECT_EQ(lines.notice_due(t0 + 1000ms), 1010u);
  // The next long line shares the same second.
  lines.feed("\n" + std::string(50, 'x'), ignore);
  EXPECT_FALSE(lines.notice_due(t0 + 1500ms));
  EXPECT_EQ(lines.notice_due(t0 + 2000ms), 50u);
  // A short line is never told of.
  lines.feed("\nshort", ignore);
  EXPECT_FALSE(lines.notice_due(t0 + 10s));
}

}  // namespace
}  // namespace lsp
