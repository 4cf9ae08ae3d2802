#include "spec/query.h"

namespace spec {

namespace {

// The bytes of the UTF-8 sequence that starts with `lead`; a stray
// continuation byte counts alone.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The 0-based line of the text, without its line break; empty past the end.
std::string_view line_of(std::string_view text, std::int32_t line) {
  if (line < 0) return {};
  auto lines = base::split_lines(text);
  if (static_cast<std::size_t>(line) >= lines.size()) return {};
  return lines[static_cast<std::size_t>(line)];
}

// The 1-based code-point column of a UTF-16 offset within a line.
std::int32_t column_of(std::string_view line, std::int32_t character) {
  std::int64_t units = 0;
  std::int32_t column = 1;
  std::size_t i = 0;
  while (i < line.size() && units < character) {
    std::size_t n = sequence_length(static_cast<unsigned char>(line[i]));
    units += n == 4 ? 2 : 1;
    i += n;
    ++column;
  }
  if (units < character) column += static_cast<std::int32_t>(character - units);
  return column;
}

}  // namespace

Location location_in(std::string_view text, std::string file, base::Position start,
                     std::optional<base::Position> end) {
  Location location;
  location.file = std::move(file);
  std::string_view line = line_of(text, start.line);
  location.line = start.line + 1;
  location.column = column_of(line, start.character);
  location.text = std::string(line);
  if (end && *end != start) {
    location.end_line = end->line + 1;
    location.end_column = column_of(line_of(text, end->line), end->character);
  }
  return location;
}

base::Position lsp_position(std::string_view text, std::int32_t line, std::int32_t column) {
  base::Position position;
  position.line = line < 2 ? 0 : line - 1;
  if (column < 2) return position;
  std::string_view body = line_of(text, position.line);
  std::int32_t units = 0;
  std::int32_t seen = 1;
  std::size_t i = 0;
  while (seen < column && i < body.size()) {
    std::size_t n = sequence_length(static_cast<unsigned char>(body[i]));
    units += n == 4 ? 2 : 1;
    i += n;
    ++seen;
  }
  position.character = units + (column - seen);
  return position;
}

lsp::json to_json(const Location& location) {
  lsp::json out{{"file", location.file},
                {"line", location.line},
                {"column", location.column},
                {"text", location.text}};
  if (location.end_line) out["endLine"] = *location.end_line;
  if (location.end_column) out["endColumn"] = *location.end_column;
  return out;
}

lsp::json to_json(const Snapshot& snapshot) {
  return lsp::json{{"generation", snapshot.generation},
                   {"overlays", snapshot.overlays},
                   {"preparing", snapshot.preparing},
                   {"indexing", snapshot.indexing}};
}

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::warning: return "warning";
    case Severity::information: return "information";
    case Severity::hint: return "hint";
    default: return "error";
  }
}

Severity severity_from_lsp(std::int64_t number) {
  switch (number) {
    case 2: return Severity::warning;
    case 3: return Severity::information;
    case 4: return Severity::hint;
    default: return Severity::error;
  }
}

}  // namespace spec
