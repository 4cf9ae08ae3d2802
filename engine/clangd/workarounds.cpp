#include "engine/clangd/workarounds.h"

#include <array>
#include <charconv>

#include "base/text.h"
#include "base/version.h"
#include "cxx/lexer.h"

namespace engine::clangd {

namespace {

constexpr std::array<Workaround, 14> REGISTRY{{
    {"WA-CLANGD-001",
     "a module name ending in '.' at the end of its line spins clangd forever; clangd is given the line with ';' "
     "after the dot",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "",
     "clangd recovers from a module directive cut after a dot",
     "clangd reads a file only as it is given; it also reads the file's imports from disk (UP-14), so the server "
     "checks what is on disk on every save and watched change (fix plan F16)"},
    {"WA-CLANGD-002",
     "building a module unit whose import resolves to nothing can deadlock clangd; such imports get an empty "
     "stand-in unit",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "",
     "clangd builds a unit with an unresolved import without waiting",
     "every module a unit imports has a unit in the engine database, real or a stand-in"},
    {"WA-CLANGD-003",
     "clangd builds the modules a file needs one file at a time; the server prepares them in parallel first", "", false,
     "design of clangd's module builder", "", "0.0.1", "", "clangd builds a file's modules in parallel",
     "clangd builds a module once and reuses its BMI for every file that imports it"},
    {"WA-CLANGD-004",
     "clangd scans every file of the database to find a module's unit; the database names each unit instead", "", false,
     "design of clangd's module scanner", "", "0.0.1", "", "clangd finds a module's unit without a full scan",
     "clangd finds a module's unit through the -fmodule-file hint in the importing unit's command"},
    {"WA-CLANGD-005", "clangd rejects the MSVC STL's aligned allocation; units using the MSVC STL turn it off",
     "23.1.1", true, "fixed upstream in 23.1.1", "", "0.0.1", "", "the engine's base version is 23.1.1 or later",
     "the unit is compiled against the MSVC STL"},
    {"WA-CLANGD-006",
     "an import or module directive missing its ';' is reported on the next line of code; the diagnostic is "
     "moved back to the directive",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "", "clangd reports the missing ';' on the directive",
     "the nearest non-blank line above the diagnostic is the directive that lacks the ';'"},
    {"WA-CLANGD-007",
     "clangd reads an open file's imports from disk, so an import only in the unsaved buffer is 'not found'; told "
     "as information while the module is in the project",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "", "clangd reads a file's imports from its buffer",
     "the module is provided by a unit of the engine database, and the import is in the buffer but not on disk"},
    {"WA-CLANGD-008",
     "clangd's background index compiles a module unit without building its modules, so a definition in an "
     "implementation unit is indexed apart from its declaration or not at all; the server builds implementation "
     "units through clangd's foreground",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "", "clangd's background index builds a unit's modules",
     "a unit clangd has built in the foreground keeps its symbols in clangd's index after it is closed"},
    {"WA-CLANGD-009",
     "with --experimental-modules-support clangd scans a file's module dependencies again for every completion, "
     "about 170 ms more on a heavy header; a project that uses no modules gets clangd without it",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "",
     "clangd caches a file's module scan between completions",
     "a project whose plan has no module unit, no module import and no standard library module needs nothing of "
     "clangd's modules support; a plan that gains one restarts clangd with it"},
    {"WA-CLANGD-010",
     "clang-tidy 23.1's misc-const-correctness says a variable holding a filter, drop_while, chunk_by or split "
     "view, or a view over one, can be const although such a view cannot be iterated as const; the diagnostic is "
     "dropped",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "",
     "misc-const-correctness knows views that need a mutable begin",
     "the diagnostic names the variable's type, the canonical one after `aka` where it differs, and that type is a "
     "std::ranges view whose base is its first template argument"},
    {"WA-CLANGD-011",
     "clangd leaves the copy-on-read BMI it hands a reader behind when it dies; marnel removes the previous "
     "clangd's leftovers before starting the next one",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "", "clangd removes its reader copies when it starts",
     "the cache directory under <cdb>/.cache/clangd belongs to this server while it holds the workspace lease, so "
     "anything the previous clangd left there and no reader holds may be removed (the same premise as RD12, which "
     "clears the module locks there)"},
    {"WA-CLANGD-012",
     "clangd 23.1 answers a module importer's completions in about a second, just past the budget; on such a file "
     "the budget waits up to 2.5 s for those answers instead of cancelling each at the line",
     "", false, "performance of clangd's module loading", "", "0.0.1", "",
     "module importers complete within the flat budget",
     "the engine's answers for one file arrive reliably and just past the flat budget: two answers in the last "
     "sixty seconds, all within two seconds of the ask and all past the flat budget, extend that file's budget to "
     "their slowest plus 500 ms (2.5 s at most). Answers far beyond that are not counted -- a busy engine is not a "
     "slow-and-steady one -- and an engine that answers rarely (a broken module rebuilding, a fan-out save) or "
     "quickly keeps the flat budget, and the fallback with it"},
    {"WA-CLANGD-013",
     "a unit whose own import resolves to nothing stalls clangd 23.1 as it builds the unit; such an import gets a "
     "stand-in even in a file that provides no module, and a file whose text on disk imports a module clangd has "
     "no unit for is set aside",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "", "clangd recovers from an unresolved import",
     "clangd builds a unit with an import nothing provides only once that import has a unit in the database, real "
     "or a stand-in"},
    {"WA-CLANGD-014",
     "one module that does not compile leaves clangd 23.1's importers of it with no module at all, not even std; "
     "they are answered by marnel's own engine until the module's source changes",
     "", false, "reported upstream; no fix yet", "", "0.0.1", "",
     "clangd keeps the modules that did build for an importer",
     "an importer of a module that failed gets no prerequisite module from clangd"},
}};

constexpr std::array<SeriesDecision, 14> CLANGD_22{{
    {"WA-CLANGD-001", true, "the directive recovery is the parser's, which 22.x shares; the rewrite is cheap"},
    {"WA-CLANGD-002", true,
     "22.x fails the build of a module whose import resolves to nothing (\"Don't get the module unit\"), taking "
     "its importers with it; an empty stand-in keeps them building"},
    {"WA-CLANGD-003", true,
     "22.x builds a file's modules one after another as the file needs them; preparing them ahead through importer "
     "units, in dependency order, is what makes the first answers fast. 22.x frees a module file once no open "
     "document uses it, so the importer units stay open until preparation rests"},
    {"WA-CLANGD-004", false,
     "22.x finds module units by its own scan of the database and ignores -fmodule-file hints in the commands (a "
     "database whose hints name files never built still checks with 0 errors), so hints only lengthen commands"},
    {"WA-CLANGD-005", true, "fixed only in 23.1.1; 22.x has the same check of the MSVC STL's aligned allocation"},
    {"WA-CLANGD-006", true, "22.x reports a directive's missing ';' on the next line of code, as 23.1 does"},
    {"WA-CLANGD-007", true, "22.x reads an open file's imports from disk, as 23.1 does"},
    {"WA-CLANGD-008", true, "22.x's background index compiles a module unit without its modules, as 23.1 does"},
    {"WA-CLANGD-009", true, "22.x's modules support scans a file's dependencies again per completion"},
    {"WA-CLANGD-010", true, "clang-tidy 22 has the same misc-const-correctness fault for views"},
    {"WA-CLANGD-011", true, "removing what an earlier clangd left in its cache costs nothing when nothing is there"},
    {"WA-CLANGD-012", true, "22.x answers a module importer's completions as slowly as 23.1"},
    {"WA-CLANGD-013", true, "an unresolved import of a unit's own stalls or fails 22.x's build of that unit"},
    {"WA-CLANGD-014", true,
     "22.x gives a file whose closure has a module that does not compile no module at all (\"module 'b' not "
     "found\" while std and a did build), so its importers go to marnel's own engine"},
}};

struct Retirement {
  std::string_view id;
  std::string_view feature;
};

constexpr std::array<Retirement, 5> RETIRED_BY{{
    {"WA-CLANGD-006", "module-directive-diagnostic-ranges"},
    {"WA-CLANGD-001", "module-directive-recovery"},
    {"WA-CLANGD-010", "const-correctness-views"},
    {"WA-CLANGD-013", "unresolved-import-recovery"},
    {"WA-CLANGD-014", "partial-prerequisite-modules"},
}};

struct Version {
  std::int32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(Version const&) const = default;
};

std::optional<std::int32_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  std::vector<std::string_view> parts = base::split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = whole_number(parts[0]), b = whole_number(parts[1]), c = whole_number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  return Version{*a, *b, *c};
}

bool starts_with_23_1(std::string_view version) { return version.starts_with("23.1."); }

bool blank(char c) { return c == ' ' || c == '\t'; }

bool is_ident(char c) { return base::is_identifier_char(c); }

// The keyword at `at` followed by the end of the text or a character that
// cannot be part of an identifier.
bool keyword_at(std::string_view line, std::size_t at, std::string_view word) {
  if (line.substr(at, word.size()) != word) return false;
  std::size_t after = at + word.size();
  return after >= line.size() || !is_ident(line[after]);
}

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && blank(line[at])) ++at;
  return at;
}

std::size_t skip_export(std::string_view line, std::size_t at) {
  if (keyword_at(line, at, "export")) return skip_blanks(line, at + 6);
  return at;
}

}  // namespace

std::span<Workaround const> workarounds() { return REGISTRY; }

std::span<SeriesDecision const> clangd22_decisions() { return CLANGD_22; }

bool series_22(std::string_view version) { return version.starts_with("22.") && version.size() > 3; }

Workaround const* find_workaround(std::string_view id) {
  for (Workaround const& row : REGISTRY)
    if (row.id == id) return &row;
  return nullptr;
}

bool maintained_engine(std::string_view version) {
  std::size_t at = version.find("-marnel.");
  if (at == std::string_view::npos) return false;
  std::string_view prefix = version.substr(0, at);
  return prefix.size() > 4 && starts_with_23_1(prefix) && parse_version(prefix).has_value();
}

bool changed_engine(std::string_view version) { return base::llvm_base_version(version) != version; }

bool needs(Workaround const& row, std::string_view version) {
  if (row.backported && maintained_engine(version)) return false;
  if (series_22(version))
    for (SeriesDecision const& decision : CLANGD_22)
      if (decision.id == row.id) return decision.applies;
  if (version.size() <= 4 || !starts_with_23_1(version) || row.fixed_in.empty()) return true;
  auto have = parse_version(version);
  auto fixed = parse_version(row.fixed_in);
  if (!have || !fixed) return true;
  return *have < *fixed;
}

bool needs(std::string_view id, std::string_view version) {
  Workaround const* row = find_workaround(id);
  return row != nullptr && needs(*row, version);
}

std::vector<std::string_view> active_workarounds(std::string_view version) {
  std::vector<std::string_view> ids;
  for (Workaround const& row : REGISTRY)
    if (needs(row, version)) ids.push_back(row.id);
  return ids;
}

bool fixed_by_verified_features(std::string_view id, std::span<std::string const> features) {
  if (id.size() != 13) return false;
  for (Retirement const& pair : RETIRED_BY) {
    if (pair.id != id) continue;
    for (std::string const& feature : features)
      if (feature == pair.feature) return true;
    return false;
  }
  return false;
}

namespace {

// The comments and literals of a text that run over a line feed, in text
// order: a line that begins inside one declares no module.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<Span> multiline_spans(std::string_view text) {
  std::vector<Span> spans;
  for (cxx::Token const& token : cxx::tokenize(text, {.directives = cxx::Directives::lexed, .comments = true})) {
    bool const passes_over = token.kind == cxx::TokenKind::comment || token.kind == cxx::TokenKind::string_literal ||
                             token.kind == cxx::TokenKind::character_literal;
    if (passes_over && token.text.find('\n') != std::string_view::npos) spans.push_back({token.offset, token.end()});
  }
  return spans;
}

}  // namespace

Sanitized sanitize_module_names(std::string_view text) {
  Sanitized out;
  std::vector<Span> const spans = multiline_spans(text);
  std::size_t span = 0;
  std::size_t copied = 0;
  std::size_t line_start = 0;
  std::int32_t number = 0;
  while (line_start <= text.size()) {
    std::size_t newline = text.find('\n', line_start);
    std::size_t line_end = newline == std::string_view::npos ? text.size() : newline;
    std::size_t content_end = line_end;
    if (content_end > line_start && text[content_end - 1] == '\r') --content_end;
    std::string_view line = text.substr(line_start, content_end - line_start);

    while (span < spans.size() && spans[span].end <= line_start) ++span;
    bool const began_inside = span < spans.size() && spans[span].begin < line_start;
    if (!began_inside) {
      std::size_t at = number == 0 ? base::byte_order_mark_size(line) : 0;
      at = skip_export(line, skip_blanks(line, at));
      if (keyword_at(line, at, "import") || keyword_at(line, at, "module")) {
        std::size_t after = at + 6;
        std::size_t name_start = skip_blanks(line, after);
        if (name_start > after && name_start < line.size()) {
          std::size_t name_end = name_start;
          while (name_end < line.size()) {
            char c = line[name_end];
            if (is_ident(c) || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 128)
              ++name_end;
            else
              break;
          }
          if (name_end > name_start && line[name_end - 1] == '.') {
            std::size_t rest = name_end < line.size() ? skip_blanks(line, name_end) : name_end;
            std::string_view tail = line.substr(rest);
            if (tail.empty() || tail.starts_with("//") || tail.starts_with("/*")) {
              std::size_t end_in_text = line_start + name_end;
              out.text.append(text.substr(copied, end_in_text - copied));
              out.text.push_back(';');
              copied = end_in_text;
              out.insertions.push_back(
                  {number, static_cast<std::int32_t>(base::utf16_length(line.substr(0, name_end)))});
            }
          }
        }
      }
    }
    if (newline == std::string_view::npos) break;
    line_start = newline + 1;
    ++number;
  }
  if (out.insertions.empty()) {
    out.text.clear();
  } else {
    out.text.append(text.substr(copied));
  }
  return out;
}

TextPosition to_original(std::span<Insertion const> insertions, TextPosition position) {
  std::int32_t before = 0;
  for (Insertion const& insertion : insertions)
    if (insertion.line == position.line && insertion.character < position.character) ++before;
  return {position.line, position.character - before};
}

std::optional<LineRange> directive_missing_semicolon(std::string_view text, std::int32_t line) {
  if (line < 0) return std::nullopt;
  std::vector<std::string_view> lines = base::split_lines(text);
  if (lines.empty()) return std::nullopt;
  std::int32_t from = std::min<std::int32_t>(line, static_cast<std::int32_t>(lines.size()));
  for (std::int32_t i = from - 1; i >= 0; --i) {
    std::string_view cut = lines[static_cast<std::size_t>(i)];
    for (cxx::Token const& token : cxx::tokenize(cut, {.directives = cxx::Directives::lexed, .comments = true})) {
      if (token.kind == cxx::TokenKind::comment && token.text.starts_with("//")) {
        cut = cut.substr(0, token.offset);
        break;
      }
    }
    std::string_view trimmed = base::trim(cut);
    if (trimmed.empty()) continue;
    std::size_t at = skip_export(trimmed, 0);
    if (!keyword_at(trimmed, at, "import") && !keyword_at(trimmed, at, "module")) return std::nullopt;
    if (trimmed.ends_with(';')) return std::nullopt;
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == '\r')) cut.remove_suffix(1);
    auto v = static_cast<std::int32_t>(base::utf16_length(cut));
    return LineRange{i, v < 2 ? 0 : v - 1, v};
  }
  return std::nullopt;
}

bool const_correctness_on_non_const_view(std::string_view message) {
  constexpr std::string_view PHRASE = " can be declared 'const'";
  std::size_t phrase = message.find(PHRASE);
  if (phrase == std::string_view::npos) return false;
  if (!(message.starts_with("variable '") || message.starts_with("Variable '"))) return false;
  std::string_view head = message.substr(0, phrase);
  std::string_view type;
  if (std::size_t aka = head.rfind(" (aka '"); head.ends_with("')") && aka != std::string_view::npos) {
    type = head.substr(aka + 7, head.size() - 2 - (aka + 7));
  } else {
    std::size_t of = head.find(" of type '");
    if (!head.ends_with('\'') || of == std::string_view::npos || of + 10 > head.size() - 1) return false;
    type = head.substr(of + 10, head.size() - 1 - (of + 10));
  }
  static constexpr std::array<std::string_view, 4> NON_CONST_ITERABLE_VIEWS{"filter_view", "drop_while_view",
                                                                            "chunk_by_view", "split_view"};
  for (int round = 0; round < 16; ++round) {
    type = base::trim(type);
    std::size_t open = type.find('<');
    if (open == std::string_view::npos || open + 1 >= type.size()) return false;
    std::string_view name = type.substr(0, open);
    if (std::size_t colons = name.rfind("::"); colons != std::string_view::npos) {
      std::string_view qualifier = name.substr(0, colons + 2);
      if (qualifier != "ranges::" && qualifier != "std::ranges::" && qualifier != "std::__1::ranges::") return false;
      name = name.substr(colons + 2);
    }
    if (!name.ends_with("_view")) return false;
    int depth = 0;
    std::size_t end = std::string_view::npos;
    for (std::size_t i = open + 1; i < type.size(); ++i) {
      char c = type[i];
      if (c == '(' || c == '<' || c == '[') {
        ++depth;
      } else if (c == ')' || c == '>' || c == ']') {
        if (depth == 0) {
          end = i;
          break;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        end = i;
        break;
      }
    }
    if (end == std::string_view::npos) return false;
    std::string_view argument = base::trim(type.substr(open + 1, end - open - 1));
    if (name == "ref_view") return false;
    for (std::string_view view : NON_CONST_ITERABLE_VIEWS)
      if (name == view) return true;
    type = argument;
  }
  return false;
}

std::optional<std::string> module_not_found_name(std::string_view message) {
  if (!(message.starts_with("module '") || message.starts_with("Module '"))) return std::nullopt;
  constexpr std::string_view TAIL = "' not found";
  if (!message.ends_with(TAIL) || message.size() < 8 + TAIL.size()) return std::nullopt;
  std::string_view name = message.substr(8, message.size() - 8 - TAIL.size());
  if (name.empty() || name.find('\'') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

}  // namespace engine::clangd
