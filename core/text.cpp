// Text helpers and UTF-16 position arithmetic.
#include "core/text.h"

#include <algorithm>

namespace core {

namespace {

// Bytes a UTF-8 character spans, judged from its first byte alone.
std::size_t span_of(unsigned char first) {
  if (first < 0x80) return 1;
  if ((first & 0xE0) == 0xC0) return 2;
  if ((first & 0xF0) == 0xE0) return 3;
  if ((first & 0xF8) == 0xF0) return 4;
  // Continuation bytes and invalid lead bytes count as one, so a walk over malformed text still
  // moves forward.
  return 1;
}

// Bytes from 0x80 up pass unchanged, which leaves UTF-8 sequences intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Drops a character cut off at the end of the text. For "a" followed by E2 82, back is 1 and the
// lead byte announces 3 bytes where only 2 are present, so "a" remains.
std::string_view whole_characters(std::string_view text) {
  std::size_t back = 0;
  while (back < text.size() && back < 3 && (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80)
    ++back;
  // Empty text, or up to three continuation bytes with no lead byte, comes back unchanged; the
  // lead index below would otherwise wrap around.
  if (back == text.size()) return text;
  std::size_t lead = text.size() - 1 - back;
  if (span_of(static_cast<unsigned char>(text[lead])) > back + 1) return text.substr(0, lead);
  return text;
}

bool is_space_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_letter_ascii(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Both ends are inclusive, so a position exactly at end counts as contained.
bool Range::contains(Position position) const {
  bool after_start =
      position.line > start.line || (position.line == start.line && position.character >= start.character);
  bool before_end = position.line < end.line || (position.line == end.line && position.character <= end.character);
  return after_start && before_end;
}

std::string_view trim(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_space_ascii(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && is_space_ascii(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// Gives one piece more than there are separators, empty ones included: "a//b" makes three and
// empty text makes one. The pieces are views and live only as long as the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> split_items(std::string_view text, char separator) {
  std::vector<std::string> items;
  for (std::string_view piece : split(text, separator)) {
    std::string_view const item = trim(piece);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

// A line break ends a line instead of starting another: "a\r\n\nb\n" gives "a", "" and "b", with
// no empty line after the last break. The results are views into text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::string_view line = text.substr(start, i - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = i + 1;
  }
  if (start < text.size()) {
    std::string_view line = text.substr(start);
    if (line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string join(std::span<std::string const> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same place forever.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t place = 0;
  for (;;) {
    std::size_t at = text.find(from, place);
    if (at == std::string_view::npos) break;
    out += text.substr(place, at - place);
    out += to;
    // The search resumes behind the match in the source, so inserted text is never searched:
    // replacing "aa" with "b" in "aaa" gives "ba".
    place = at + from.size();
  }
  out += text.substr(place);
  return out;
}

namespace {

// One step of the walk that measures UTF-16 length: past the character at
// `i`, a cut sequence at the end counting one unit.
void utf16_step(std::string_view text, std::size_t& i, std::size_t& units) {
  std::size_t span = span_of(static_cast<unsigned char>(text[i]));
  bool whole = i + span <= text.size();
  // A 4-byte UTF-8 character lies above U+FFFF and takes a surrogate pair, two units; a shorter
  // one takes a single unit.
  units += (whole && span == 4) ? 2 : 1;
  i = whole ? i + span : text.size();
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) utf16_step(text, i, units);
  return units;
}

// Each mark pairs a byte offset with the UTF-16 units before it. Marks fall on the character
// starts the walk visits, at least step bytes apart: "abcdefgh" with step 4 gives (0,0) and (4,4),
// and none at the end.
std::vector<std::pair<std::size_t, std::size_t>> utf16_marks(std::string_view text, std::size_t step) {
  std::vector<std::pair<std::size_t, std::size_t>> marks{{0, 0}};
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i - marks.back().first >= step) marks.emplace_back(i, units);
    utf16_step(text, i, units);
  }
  return marks;
}

// Lines and characters count from 0, and an offset past the end is treated as the end. Only the
// part of the line before the offset is measured in UTF-16 units.
Position position_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::int32_t line = 0;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  auto character = utf16_length(text.substr(line_start, offset - line_start));
  return {line, static_cast<std::int32_t>(character)};
}

// The reverse of position_at. A negative position or a line the text does not have gives nullopt,
// while a character past the end of its line is pulled back to that end.
std::optional<std::size_t> offset_at(std::string_view text, Position position) {
  if (position.line < 0 || position.character < 0) return std::nullopt;
  std::size_t start = 0;
  for (std::int32_t l = 0; l < position.line; ++l) {
    std::size_t at = text.find('\n', start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  // The line after a final newline exists but is empty, so its start is the end of the text.
  if (start == text.size()) return start;
  auto wanted = static_cast<std::size_t>(position.character);
  std::size_t units = 0;
  std::size_t i = start;
  // Whole characters are stepped over, so a position between the two units of a surrogate pair
  // lands behind the character.
  while (i < text.size() && text[i] != '\n' && units < wanted) {
    std::size_t span = span_of(static_cast<unsigned char>(text[i]));
    bool whole = i + span <= text.size();
    units += (whole && span == 4) ? 2 : 1;
    i = whole ? i + span : text.size();
  }
  if (i >= text.size()) return text.size();
  if (text[i] == '\n' && i > start && text[i - 1] == '\r') return i - 1;
  return i;
}

std::size_t byte_order_mark_size(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

// Every byte of a non-ASCII UTF-8 character is accepted, so such names are not split. The cast
// matters where char is signed and these bytes are negative.
bool is_identifier_start(char c) { return is_letter_ascii(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// quote_at must index the opening quote, whose own character decides what closes the literal.
// Returns the offset behind the closing quote, or that of the newline when the literal is left
// open.
std::size_t quoted_literal_end(std::string_view text, std::size_t quote_at) {
  std::size_t const n = text.size();
  char quote = text[quote_at];
  std::size_t i = quote_at + 1;
  while (i < n) {
    char c = text[i];
    if (c == '\\') {
      // The escaped byte is skipped unseen, so neither an escaped quote nor an escaped newline
      // ends the literal. A backslash as the last byte moves i past n, which the final min
      // corrects.
      i += 2;
      continue;
    }
    if (c == '\n') break;
    ++i;
    if (c == quote) break;
  }
  return std::min(i, n);
}

std::optional<std::size_t> raw_string_end(std::string_view text, std::size_t quote_at) {
  // A delimiter has at most 16 bytes: the "(" is looked for that far only,
  // so text without one costs no search to its end.
  std::size_t open = text.substr(0, quote_at + 18).find('(', quote_at + 1);
  if (open == std::string_view::npos) return std::nullopt;
  // The literal ends only at ")" plus its own delimiter plus a quote. For R"x(a)x" with quote_at
  // 1, closing is )x" and is found at 5, so the result is 8. A literal never closed runs to the
  // end of the text.
  std::string closing = ")";
  closing.append(text.substr(quote_at + 1, open - quote_at - 1));
  closing.push_back('"');
  std::size_t close = text.find(closing, open + 1);
  return close == std::string_view::npos ? text.size() : close + closing.size();
}

// Returns the offset of the ending newline, not the one behind it. A backslash directly before LF
// or CRLF continues the comment on the next line.
std::size_t line_comment_end(std::string_view text, std::size_t begin) {
  std::size_t const n = text.size();
  std::size_t i = begin;
  while (i < n && text[i] != '\n') {
    if (text[i] == '\\' && i + 1 < n && text[i + 1] == '\n') {
      i += 2;
    } else if (text[i] == '\\' && i + 2 < n && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 3;
    } else {
      ++i;
    }
  }
  return i;
}

std::string_view directive_name(std::string_view text, std::size_t hash_at) {
  std::size_t const n = text.size();
  std::size_t i = hash_at + 1;
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\v' || text[i] == '\f' || text[i] == '\r')) ++i;
  // A newline is not among the skipped blanks, so a lone "#" gives an empty name instead of a word
  // from the next line.
  std::size_t begin = i;
  while (i < n && is_identifier_char(text[i])) ++i;
  return text.substr(begin, i - begin);
}

std::size_t block_comment_end(std::string_view text, std::size_t begin) {
  std::size_t close = text.find("*/", begin + 2);
  return close == std::string_view::npos ? text.size() : close + 2;
}

// Line breaks at the end are removed first and do not count as lines. For "a\nb\nc\n" and count 2,
// end is 5 and the second newline found going back is at 1, so the result is "b\nc". With fewer
// lines than count, begin stays 0 and everything before end is returned.
std::string last_lines(std::string_view text, std::size_t count) {
  if (count == 0 || text.empty()) return {};
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  if (end == 0) return {};
  std::size_t begin = 0;
  std::size_t found = 0;
  for (std::size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n' && ++found == count) {
      begin = i;
      break;
    }
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace core
