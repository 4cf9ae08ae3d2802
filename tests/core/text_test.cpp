// Text helpers and UTF-16 position conversion.
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string_view>;

TEST(Text, trims_only_ascii_white_space) {
  EXPECT_EQ(core::trim(" \t\r\n "), "");
  EXPECT_EQ(core::trim(""), "");
  EXPECT_EQ(core::trim("\v a b\f"), "a b");
  EXPECT_EQ(core::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(Text, split_keeps_empty_pieces) {
  EXPECT_EQ(core::split("", ','), Pieces{""});
  EXPECT_EQ(core::split(",", ','), (Pieces{"", ""}));
  EXPECT_EQ(core::split("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(core::split("abc", ','), Pieces{"abc"});
}

TEST(Text, split_items_trims_and_leaves_out_empty_items) {
  using Items = std::vector<std::string>;
  struct Case {
    std::string_view text;
    Items items;
  };
  Case const cases[] = {
      {"", {}}, {" , ,", {}}, {"a", {"a"}}, {" a , b ,", {"a", "b"}}, {"a,,b", {"a", "b"}}, {"\ta b\t,c", {"a b", "c"}},
  };
  for (Case const& c : cases) EXPECT_EQ(core::split_items(c.text, ','), c.items) << c.text;
}

TEST(Text, split_lines_handles_breaks) {
  struct Case {
    std::string_view text;
    Pieces lines;
  };
  Case const cases[] = {
      {"a\r\nb\r\n", {"a", "b"}}, {"a\rb", {"a\rb"}},         {"a\r", {"a"}}, {"\r", {""}}, {"", {}}, {"a\n", {"a"}},
      {"\n\n", {"", ""}},         {"a\r\r\nb", {"a\r", "b"}},
  };
  for (Case const& c : cases) EXPECT_EQ(core::split_lines(c.text), c.lines) << c.text;
}

TEST(Text, join_replace_and_case) {
  std::vector<std::string> parts{"a", "b", "c"};
  EXPECT_EQ(core::join(parts, ", "), "a, b, c");
  EXPECT_EQ(core::join({}, ", "), "");
  EXPECT_EQ(core::replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(core::replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(core::replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(core::replace_all("xx", "x", "xx"), "xxxx");
  EXPECT_EQ(core::to_lower_ascii("D:/Src/\xC3\x89.CPP"), "d:/src/\xC3\x89.cpp");
  EXPECT_TRUE(core::iequals_ascii("Main.CPP", "main.cpp"));
  EXPECT_FALSE(core::iequals_ascii("main.cpp", "main.cp"));
  EXPECT_FALSE(core::iequals_ascii("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, utf16_length_follows_the_step_rule) {
  struct Case {
    std::string_view text;
    std::size_t units;
  };
  Case const cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},
      {"\xE2\x82\xAC", 1},
      {"\xF0\x9F\x98\x80", 2},
      {"\xF0\x9F", 1},
      {"\x80", 1},
      {"\xFF"
       "a",
       2},
      {"a\xF0\x9F\x98\x80"
       "b",
       4},
  };
  for (Case const& c : cases) EXPECT_EQ(core::utf16_length(c.text), c.units) << c.text;
}

TEST(Text, position_at_counts_utf16_units) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    core::Position expected;
  };
  Case const cases[] = {
      {"ab\r\ncd", 3, {0, 3}},
      {"ab\r\ncd", 4, {1, 0}},
      {"ab\r\ncd", 99, {1, 2}},
      {"\xF0\x9F\x98\x80x", 4, {0, 2}},
      {"\xF0\x9F\x98\x80x", 2, {0, 1}},  // cut inside a character counts one
      {"", 0, {0, 0}},
      {"a\n", 2, {1, 0}},
  };
  for (Case const& c : cases) EXPECT_EQ(core::position_at(c.text, c.offset), c.expected) << c.text << " @" << c.offset;
}

TEST(Text, offset_at_lands_inside_its_line) {
  struct Case {
    std::string_view text;
    core::Position position;
    std::optional<std::size_t> expected;
  };
  Case const cases[] = {
      {"ab\r\ncd", {0, 10}, 2},
      {"ab\r\ncd", {0, 3}, 2},
      {"ab\r\ncd", {1, 1}, 5},
      {"ab\r\ncd", {1, 9}, 6},
      {"ab\r\ncd", {2, 0}, std::nullopt},
      {"ab\n", {1, 5}, 3},
      {"", {0, 0}, 0},
      {"\r\n", {0, 4}, 0},
      {"\xF0\x9F\x98\x80x", {0, 1}, 4},
      {"\xF0\x9F\x98\x80x", {0, 2}, 4},
      {"\xF0\x9F\x98\x80x", {0, 3}, 5},
      {"ab", {-1, 0}, std::nullopt},
      {"ab", {0, -1}, std::nullopt},
  };
  for (Case const& c : cases)
    EXPECT_EQ(core::offset_at(c.text, c.position), c.expected)
        << c.text << " " << c.position.line << ":" << c.position.character;
}

TEST(Text, byte_order_mark_and_identifiers) {
  EXPECT_EQ(core::byte_order_mark_size("\xEF\xBB\xBF"), 3u);
  EXPECT_EQ(core::byte_order_mark_size("\xEF\xBB\xBFx"), 3u);
  EXPECT_EQ(core::byte_order_mark_size("\xEF\xBB"), 0u);
  EXPECT_TRUE(core::is_identifier_start('_'));
  EXPECT_TRUE(core::is_identifier_start('\xC3'));
  EXPECT_FALSE(core::is_identifier_start('1'));
  EXPECT_TRUE(core::is_identifier_char('1'));
  EXPECT_FALSE(core::is_identifier_char('-'));
}

TEST(Text, lexing_steps_find_the_end_of_literals_and_comments) {
  struct Case {
    std::string_view text;
    std::size_t end;
  };
  // A literal stops at an unescaped line feed, keeps an escaped quote or line
  // feed, and never runs past the text.
  for (Case const& c :
       {Case{R"("a\"b" x)", 6}, Case{"'a\nb'", 2}, Case{"\"a\\\nb\"", 6}, Case{"\"abc", 4}, Case{"\"a\\", 3}}) {
    EXPECT_EQ(core::quoted_literal_end(c.text, 0), c.end) << c.text;
  }
  EXPECT_EQ(core::raw_string_end(R"t("x(a)"b)x" y)t", 0), std::optional<std::size_t>(10));
  EXPECT_EQ(core::raw_string_end(R"("(open)", 0), std::optional<std::size_t>(6));
  EXPECT_EQ(core::raw_string_end(R"("abcdefghijklmnopq(x)abcdefghijklmnopq")", 0), std::nullopt);
  EXPECT_EQ(core::raw_string_end(R"("no paren")", 0), std::nullopt);
  for (Case const& c : {Case{"// a\nb", 4}, Case{"// a\\\nb\nc", 7}, Case{"// a\\\r\nb\nc", 8}, Case{"// end", 6}}) {
    EXPECT_EQ(core::line_comment_end(c.text, 0), c.end) << c.text;
  }
  EXPECT_EQ(core::block_comment_end("/* a */ b", 0), 7u);
  EXPECT_EQ(core::block_comment_end("/*/ b", 0), 5u);
  EXPECT_EQ(core::directive_name("x # \t include <a>", 2), "include");
  EXPECT_EQ(core::directive_name("#ifdef\nB", 0), "ifdef");
  EXPECT_EQ(core::directive_name("#\nif", 0), "");
}

TEST(Text, last_lines_drops_trailing_breaks) {
  EXPECT_EQ(core::last_lines("a\nb\nc\n\r\n", 2), "b\nc");
  EXPECT_EQ(core::last_lines("a\r\nb", 5), "a\r\nb");
  EXPECT_EQ(core::last_lines("a\nb", 0), "");
  EXPECT_EQ(core::last_lines("\n\n", 1), "");
  EXPECT_EQ(core::last_lines("a\nb\nc", 1), "c");
}

TEST(Text, range_contains_both_ends) {
  core::Range range{{1, 4}, {3, 2}};
  EXPECT_TRUE(range.contains({1, 4}));
  EXPECT_TRUE(range.contains({2, 0}));
  EXPECT_TRUE(range.contains({3, 2}));
  EXPECT_FALSE(range.contains({1, 3}));
  EXPECT_FALSE(range.contains({3, 3}));
  EXPECT_FALSE(range.contains({0, 9}));
}

TEST(Text, integers_are_whole_texts_or_leading_numbers_and_never_wrap) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> whole;    // parse_integer<std::int64_t>
    std::optional<std::int64_t> leading;  // read_leading_integer<std::int64_t>
  };
  std::vector<Case> const cases = {
      {"6", 6, 6},
      {"6x", std::nullopt, 6},
      {" 6", std::nullopt, 6},
      {"+6", std::nullopt, 6},
      {"-6", -6, -6},
      {"007", 7, 7},
      {"", std::nullopt, std::nullopt},
      {"x6", std::nullopt, std::nullopt},
      {"- 6", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(core::parse_integer<std::int64_t>(c.text), c.whole) << c.text;
    EXPECT_EQ(core::read_leading_integer<std::int64_t>(c.text), c.leading) << c.text;
  }
  // Narrow and unsigned types refuse what does not fit them instead of
  // wrapping; an unsigned text takes no sign.
  EXPECT_EQ(core::read_leading_integer<std::int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(core::read_leading_integer<std::int32_t>("-2147483648:"), INT32_MIN);
  EXPECT_EQ(core::parse_integer<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(core::parse_integer<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(core::parse_integer<std::uint64_t>("+1"), std::nullopt);
  EXPECT_EQ(core::read_leading_integer<std::uint64_t>("-1"), std::nullopt);
  EXPECT_EQ(core::read_leading_integer<std::uint64_t>("-0"), 0u);
}

}  // namespace
