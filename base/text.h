// Small text helpers and the editor's position types.
//
// Documents are held as UTF-8 bytes while the editor protocol counts columns
// in UTF-16 code units; position_at and offset_at translate between the two.
// The functions that return views point into the caller's text, which must
// outlive them. Nothing here keeps state, so any thread may call anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A position as the editor protocol has it: zero-based line and UTF-16 column.
struct Position {
  std::int32_t line = 0;
  std::int32_t character = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// Both ends included.
struct Range {
  Position start;
  Position end;

  [[nodiscard]] bool contains(Position position) const;

  friend bool operator==(const Range&, const Range&) = default;
};

std::string_view trim(std::string_view text);
// Empty pieces are kept: there is always one piece more than separators.
std::vector<std::string_view> split(std::string_view text, char separator);
// Lines without their LF or CR LF; a final break makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
std::string join(std::span<const std::string> parts, std::string_view separator);
std::string to_lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

std::size_t utf16_length(std::string_view text);
// Offsets past the end are clamped to the end.
Position position_at(std::string_view text, std::size_t offset);
// No value for negative fields or a line past the last line feed; a column
// beyond its line lands at the line's end, before its line break.
std::optional<std::size_t> offset_at(std::string_view text, Position position);

std::size_t byte_order_mark_size(std::string_view text);
// Bytes from 0x80 up count as identifier bytes, so UTF-8 names pass whole.
bool is_identifier_start(char c);
bool is_identifier_char(char c);
// The last `count` lines, trailing line breaks dropped.
std::string last_lines(std::string_view text, std::size_t count);

} // namespace base
