#include "project/scan_edit.h"

#include <algorithm>
#include <array>
#include <string>

namespace project {

namespace {

bool inert_bytes(std::string_view bytes) {
  return std::ranges::all_of(bytes, [](char c) { return c == ' ' || c == '\t' || base::is_identifier_char(c); });
}

// Lines where the scanner's reading hangs on more than the tokens next to
// an edit: directives ("#", and "%:" as its digraph), raw literals (whose
// delimiter decides where they end) and a splice at the line's end.
bool quiet_line(std::string_view line) {
  if (line.find('#') != std::string_view::npos || line.find("%:") != std::string_view::npos ||
      line.find("R\"") != std::string_view::npos)
    return false;
  std::string_view rest = line;
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return !rest.ends_with('\\');
}

// The run of identifier bytes around [from, to) in a line: next to a quote
// or a backslash it may be a literal's prefix or suffix, a digit separator's
// neighbour or an escape, which can move where a literal ends.
bool touches_literal(std::string_view line, std::size_t from, std::size_t to) {
  while (from > 0 && base::is_identifier_char(line[from - 1])) --from;
  while (to < line.size() && base::is_identifier_char(line[to])) ++to;
  auto literal_mark = [](char c) { return c == '"' || c == '\'' || c == '\\'; };
  return (from > 0 && literal_mark(line[from - 1])) || (to < line.size() && literal_mark(line[to]));
}

bool names_keyword(std::string_view line) {
  constexpr std::array<std::string_view, 3> words{"module", "import", "export"};
  return std::ranges::any_of(words, [&](std::string_view w) { return line.find(w) != std::string_view::npos; });
}

bool on_line_of(base::Range const& range, std::int32_t line) {
  return range.start.line <= line && line <= range.end.line;
}

}  // namespace

bool edit_keeps_scan(std::string_view after, LineEdit const& edit, ScanResult const& before) {
  if (edit.line < 0 || edit.offset > after.size() || edit.inserted > after.size() - edit.offset) return false;
  // A scan that already found something half-written may read the next
  // lines into it.
  if (!before.imports_well_formed || !before.declaration_well_formed || !before.unterminated_imports.empty())
    return false;
  std::string_view const inserted = after.substr(edit.offset, edit.inserted);
  if (!inert_bytes(edit.removed) || !inert_bytes(inserted)) return false;
  // The byte-order mark is made of bytes that pass as identifier bytes.
  if (edit.offset < 3) return false;
  std::size_t const end = edit.offset + edit.inserted;
  // Bytes put between (or taken from between) two punctuation marks can make
  // or split a comment delimiter, an attribute bracket or a digraph.
  auto joins = [](char c) { return std::string_view("/*[]<>:%").find(c) != std::string_view::npos; };
  if (joins(after[edit.offset - 1]) || (end < after.size() && joins(after[end]))) return false;
  std::size_t begin = after.rfind('\n', edit.offset - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::size_t stop = after.find('\n', end);
  if (stop == std::string_view::npos) stop = after.size();
  std::string_view const line = after.substr(begin, stop - begin);
  if (!quiet_line(line) || names_keyword(line)) return false;
  // The line as it was: a keyword may have been split by the edit.
  std::string old_line;
  old_line.reserve(line.size() - inserted.size() + edit.removed.size());
  old_line.append(after.substr(begin, edit.offset - begin)).append(edit.removed).append(after.substr(end, stop - end));
  std::size_t const at = edit.offset - begin;
  if (names_keyword(old_line) || !quiet_line(old_line) || touches_literal(line, at, at + inserted.size()) ||
      touches_literal(old_line, at, at + edit.removed.size()))
    return false;
  // A line spliced onto the one above belongs to whatever that one holds.
  if (begin >= 2 && after[begin - 2] == '\\') return false;
  if (begin >= 3 && after[begin - 2] == '\r' && after[begin - 3] == '\\') return false;
  // A declaration or import holds the lines from its keyword to its ";".
  std::size_t const bom = base::byte_order_mark_size(after);
  std::string_view const body = after.substr(bom);
  auto holds = [&](base::Range const& range) {
    if (on_line_of(range, edit.line)) return true;
    if (edit.line < range.end.line) return false;
    auto const name_end = base::offset_at(body, range.end);
    if (!name_end) return true;
    std::size_t const semicolon = body.find(';', *name_end);
    if (semicolon == std::string_view::npos) return true;
    std::string_view const between = body.substr(*name_end, semicolon - *name_end);
    if (between.find('\n') == std::string_view::npos && between.find('/') == std::string_view::npos) return false;
    // Only blanks may stand between a name and a ";" lines below it;
    // anything else (a comment, an attribute) and the edit is not judged.
    if (between.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return true;
    return edit.line <= range.end.line + static_cast<std::int32_t>(std::ranges::count(between, '\n'));
  };
  if (before.declaration && holds(before.declaration->range)) return false;
  return std::ranges::none_of(before.imports, [&](ImportDeclaration const& import) { return holds(import.range); });
}

}  // namespace project
