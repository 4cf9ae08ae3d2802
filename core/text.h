// Small text helpers and the editor's position types.
//
// Documents are held as UTF-8 bytes while the editor protocol counts columns
// in UTF-16 code units; position_at and offset_at translate between the two.
// The functions that return views point into the caller's text, which must
// outlive them. Nothing here keeps state, so any thread may call anything.
//
// This file belongs to the dependency-free core beneath both the OS library
// and the base library, so that both share one copy of these helpers;
// includers may keep reaching it as "base/text.h".
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// A position as the editor protocol has it: zero-based line and UTF-16 column.
struct Position {
  std::int32_t line = 0;
  std::int32_t character = 0;

  friend bool operator==(Position const&, Position const&) = default;
};

// Both ends included.
struct Range {
  Position start;
  Position end;

  [[nodiscard]] bool contains(Position position) const;

  friend bool operator==(Range const&, Range const&) = default;
};

std::string_view trim(std::string_view text);
// Empty pieces are kept: there is always one piece more than separators.
std::vector<std::string_view> split(std::string_view text, char separator);
// A list written with separators: each piece trimmed, empty ones left out
// ("a, ,b," is {"a", "b"}).
std::vector<std::string> split_items(std::string_view text, char separator);
// Lines without their LF or CR LF; a final break makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
std::string join(std::span<std::string const> parts, std::string_view separator);
std::string to_lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

std::size_t utf16_length(std::string_view text);
// Where utf16_length's walk over `text` stands, about every `step` bytes:
// (byte offset, UTF-16 units before it), from (0, 0). For any offset o, the
// UTF-16 length of text[0, o) is the units of the last mark at or before o
// plus utf16_length of text[mark, o), so a long line is measured at many
// offsets without walking it from its start each time.
std::vector<std::pair<std::size_t, std::size_t>> utf16_marks(std::string_view text, std::size_t step);
// Offsets past the end are clamped to the end.
Position position_at(std::string_view text, std::size_t offset);
// No value for negative fields or a line past the last line feed; a column
// beyond its line lands at the line's end, before its line break.
std::optional<std::size_t> offset_at(std::string_view text, Position position);

std::size_t byte_order_mark_size(std::string_view text);
// Bytes from 0x80 up count as identifier bytes, so UTF-8 names pass whole.
bool is_identifier_start(char c);
bool is_identifier_char(char c);
// C++ lexing steps shared by the source scanners. Each takes the offset of
// the construct's first byte and returns the offset just past it.
// A quoted literal (either quote) ends after its closing quote, at an
// unescaped line feed, or at the text's end; a backslash escapes one byte.
std::size_t quoted_literal_end(std::string_view text, std::size_t quote_at);
// A raw string literal, given its double quote, ends after ")delimiter\"",
// or at the text's end when unclosed; no value when no "(" follows within
// the sixteen characters a delimiter may have.
std::optional<std::size_t> raw_string_end(std::string_view text, std::size_t quote_at);
// A line comment ends at its line feed (a backslash-newline continues it), or
// at the text's end.
std::size_t line_comment_end(std::string_view text, std::size_t begin);
// The name of the preprocessing directive whose "#" is at `hash_at`; blanks
// may stand between the two.
std::string_view directive_name(std::string_view text, std::size_t hash_at);
// A block comment ends after its "*/", or at the text's end.
std::size_t block_comment_end(std::string_view text, std::size_t begin);
// The last `count` lines, trailing line breaks dropped.
std::string last_lines(std::string_view text, std::size_t count);
// The text without a UTF-8 sequence cut off at its end (by a byte bound), so
// an excerpt never ends inside a character.
std::string_view whole_characters(std::string_view text);

bool is_space_ascii(char c);
bool is_letter_ascii(char c);

// The whole text as a base-10 number: digits only, after one "-" for signed
// types; no value for anything else (so "6x" and " 6" are not numbers) or
// for a number that does not fit.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text) {
  T value{};
  char const* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, value);
  if (failure != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A base-10 number at the front of the text, read the way the C library's
// strtoll reads one: white space and one "+" or "-" may come first, and
// reading stops at the first byte that is not a digit. No value when no digit
// comes or the number does not fit; for an unsigned type a minus sign fits
// only zero.
template <std::integral T>
std::optional<T> read_leading_integer(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space_ascii(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t magnitude = 0;
  char const* first = text.data() + i;
  auto [stop, failure] = std::from_chars(first, text.data() + text.size(), magnitude);
  if (stop == first || failure != std::errc()) return std::nullopt;
  constexpr auto HIGHEST = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!negative) {
    if (magnitude > HIGHEST) return std::nullopt;
    return static_cast<T>(magnitude);
  }
  if (magnitude == 0) return T{0};
  if constexpr (std::is_unsigned_v<T>) {
    return std::nullopt;
  } else {
    // The most negative value has no positive counterpart, so it is built
    // from one less than the magnitude.
    if (magnitude > HIGHEST + 1) return std::nullopt;
    return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
  }
}

}  // namespace core
