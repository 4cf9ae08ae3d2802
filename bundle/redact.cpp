// The redactor: its prepared state, the passes in their order, and the
// residue check over the same rules.
#include "bundle/redact.h"

#include <algorithm>
#include <array>
#include <format>
#include <functional>

#include "bundle/identity.h"
#include "bundle/secrets.h"

namespace bundle {

namespace {

using Size = std::size_t;
constexpr Size NPOS = std::string_view::npos;

constexpr std::array<std::string_view, 43> COMMON_NAMES = {
    "admin",  "administrator", "user",    "users",     "guest",     "root",     "test",    "tests",   "tester",
    "runner", "build",         "builder", "developer", "home",      "public",   "default", "shared",  "ubuntu",
    "debian", "fedora",        "centos",  "docker",    "vagrant",   "ec2-user", "macos",   "windows", "linux",
    "local",  "localhost",     "owner",   "work",      "workspace", "code",     "zuvo",    "clang",   "clangd",
    "server", "client",        "data",    "temp",      "system",    "service",  "demo"};

// Profile folders that belong to no person.
constexpr std::array<std::string_view, 8> NOBODY = {"public", "default",   "default user", "all users",
                                                    "shared", "linuxbrew", "guest",        "defaultapppool"};

// A folder name ends at the first of these.
constexpr std::string_view FOLDER_END = "/\\\"'\n\r\t:<>|*?,;()[]{}";

constexpr std::string_view RULE_SECRET = "secret";
constexpr std::string_view RULE_EMAIL = "email";
constexpr std::string_view RULE_WORKSPACE = "workspace-root";
constexpr std::string_view RULE_HOME = "home-directory";
constexpr std::string_view RULE_SHORT = "short-name";
constexpr std::string_view RULE_USER = "user-name";
constexpr std::string_view RULE_HOST = "host-name";

constexpr std::string_view USER_PLACEHOLDER = "<user>";
// Shorter environment values would replace ordinary words ("1", "yes").
constexpr Size MIN_SECRET_VALUE = 4;
constexpr int MAX_ROUNDS = 4;

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
// Letters, digits and every byte of 128 or more.
bool alnum(char c) { return ascii_alnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 128; }
bool name_byte(char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a "%" and two hexadecimal digits at `at` stand for.
std::optional<char> percent_at(std::string_view text, Size at) {
  if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
  int const high = hex_value(text[at + 1]);
  int const low = hex_value(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

bool drive_path(std::string_view path) {
  return path.size() >= 2 && is_letter(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// ---- Path patterns ----

enum class PieceKind : std::int32_t { drive = 0, separator = 1, name = 2, short_name = 3 };

struct Piece {
  PieceKind kind = PieceKind::separator;
  std::string text;
};

struct PathPattern {
  std::vector<Piece> pieces;
  std::string rule;
  std::string placeholder;
};

std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> segments;
  Size start = 0;
  for (Size i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) segments.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return segments;
}

PathPattern pattern_of(std::string_view path, std::string_view rule, std::string_view placeholder) {
  PathPattern pattern{{}, std::string(rule), std::string(placeholder)};
  std::string_view rest = path;
  if (drive_path(path)) {
    pattern.pieces.push_back({PieceKind::drive, std::string(1, fold(path[0]))});
    rest = path.substr(2);
  }
  for (std::string& segment : segments_of(rest)) {
    pattern.pieces.push_back({PieceKind::separator, {}});
    pattern.pieces.push_back({PieceKind::name, std::move(segment)});
  }
  return pattern;
}

std::vector<PathPattern> path_patterns(std::string_view path, std::string_view rule, std::string_view placeholder) {
  std::vector<PathPattern> patterns;
  patterns.push_back(pattern_of(path, rule, placeholder));
  if (drive_path(path)) {
    patterns.push_back(pattern_of(std::format("/mnt/{}{}", fold(path[0]), path.substr(2)), rule, placeholder));
    PathPattern short_form = patterns.front();
    if (!short_form.pieces.empty() && short_form.pieces.back().kind == PieceKind::name) {
      if (auto prefix = short_name_prefix(short_form.pieces.back().text)) {
        short_form.pieces.back() = {PieceKind::short_name, *prefix};
        patterns.push_back(std::move(short_form));
      }
    }
  }
  return patterns;
}

void sort_by_pieces(std::vector<PathPattern>& patterns) {
  std::ranges::stable_sort(patterns, std::greater<>{}, [](PathPattern const& p) { return p.pieces.size(); });
}

// ---- Matching ----

Size match_separator(std::string_view text, Size pos) {
  if (pos >= text.size()) return 0;
  if (text[pos] == '/') return 1;
  if (text[pos] == '\\') {
    Size end = pos;
    while (end < text.size() && text[end] == '\\') ++end;
    if (end < text.size() && text[end] == '/') ++end;
    return end - pos;
  }
  if (auto decoded = percent_at(text, pos); decoded && (*decoded == '/' || *decoded == '\\')) return 3;
  return 0;
}

Size match_literal(std::string_view text, Size pos, std::string_view literal) {
  if (literal.empty()) return 0;
  Size at = pos;
  for (char expected : literal) {
    if (at >= text.size()) return 0;
    if (fold(text[at]) == fold(expected)) {
      ++at;
      continue;
    }
    auto decoded = percent_at(text, at);
    if (!decoded || fold(*decoded) != fold(expected)) return 0;
    at += 3;
  }
  return at - pos;
}

bool name_continues(std::string_view text, Size pos) {
  if (pos >= text.size()) return false;
  char const c = text[pos];
  if (c == '_' || alnum(c)) return true;
  if (c == '+' || c == '-' || c == '.' || c == '~')
    return pos + 1 < text.size() && (text[pos + 1] == '_' || alnum(text[pos + 1]));
  if (auto decoded = percent_at(text, pos)) return ascii_alnum(static_cast<unsigned char>(*decoded));
  return false;
}

// One or two letters (not more, and not reaching the start) directly
// before `end`, preceded by `lead`: a compiler option glued to a path.
bool option_letters_before(std::string_view text, Size end, char lead) {
  Size k = end;
  while (k > 0 && end - k < 3 && is_letter(static_cast<unsigned char>(text[k - 1]))) --k;
  Size const letters = end - k;
  return (letters == 1 || letters == 2) && k > 0 && text[k - 1] == lead;
}

// Where a path may start: not glued to a name, unless to an option such
// as -I (or /I before a drive path).
bool may_start(std::string_view text, Size pos, bool drive) {
  if (pos == 0 || !name_byte(text[pos - 1])) return true;
  return option_letters_before(text, pos, '-') || (drive && option_letters_before(text, pos, '/'));
}

std::optional<Size> match_path(std::string_view text, Size pos, PathPattern const& pattern) {
  if (pattern.pieces.empty()) return std::nullopt;
  if (!may_start(text, pos, pattern.pieces.front().kind == PieceKind::drive)) return std::nullopt;
  Size at = pos;
  for (Piece const& piece : pattern.pieces) {
    switch (piece.kind) {
      case PieceKind::drive: {
        if (at >= text.size() || fold(text[at]) != piece.text[0]) return std::nullopt;
        if (at + 1 < text.size() && text[at + 1] == ':') {
          at += 2;
        } else if (auto decoded = percent_at(text, at + 1); decoded && *decoded == ':') {
          at += 4;
        } else {
          return std::nullopt;
        }
        break;
      }
      case PieceKind::separator: {
        Size const n = match_separator(text, at);
        if (n == 0) return std::nullopt;
        at += n;
        break;
      }
      case PieceKind::name: {
        Size const n = match_literal(text, at, piece.text);
        if (n == 0) return std::nullopt;
        at += n;
        break;
      }
      case PieceKind::short_name: {
        Size const n = match_literal(text, at, piece.text);
        if (n == 0 || at + n >= text.size() || text[at + n] != '~') return std::nullopt;
        at += n + 1;
        Size const digits = at;
        while (at < text.size() && is_digit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == digits) return std::nullopt;
        break;
      }
    }
  }
  if (name_continues(text, at)) return std::nullopt;
  return at;
}

bool could_start(PathPattern const& pattern, char c) {
  if (pattern.pieces.front().kind == PieceKind::drive) return fold(c) == pattern.pieces.front().text[0];
  return c == '/' || c == '\\' || c == '%';
}

// The first match of the pattern at or after `from`, as replace_path scans.
std::optional<std::pair<Size, Size>> next_path(std::string_view text, PathPattern const& pattern, Size from) {
  if (pattern.pieces.empty()) return std::nullopt;
  for (Size pos = from; pos < text.size(); ++pos) {
    if (!could_start(pattern, text[pos])) continue;
    if (auto end = match_path(text, pos, pattern)) return std::pair{pos, *end};
  }
  return std::nullopt;
}

Size replace_path(std::string& text, PathPattern const& pattern) {
  std::string out;
  Size copied = 0;
  Size count = 0;
  for (auto found = next_path(text, pattern, 0); found; found = next_path(text, pattern, found->second)) {
    out.append(text, copied, found->first - copied);
    out.append(pattern.placeholder);
    copied = found->second;
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, copied);
  text = std::move(out);
  return count;
}

using Boundary = bool (*)(std::string_view, Size, Size);

bool inside_placeholder(std::string_view text, Size begin, Size end);

bool name_word_at(std::string_view text, Size pos, Size n) {
  if (pos > 0 && alnum(text[pos - 1])) return false;
  if (pos + n < text.size() && alnum(text[pos + n])) return false;
  // A JSON member name stays.
  if (pos > 0 && text[pos - 1] == '"' && pos + n < text.size() && text[pos + n] == '"') {
    Size k = pos + n + 1;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k < text.size() && text[k] == ':') return false;
  }
  return true;
}

bool directory_name_at(std::string_view text, Size pos, Size n) {
  return pos > 0 && is_separator(text[pos - 1]) && !name_continues(text, pos + n);
}

// The first occurrence of the word for which the boundary holds.
std::optional<Size> next_word(std::string_view text, std::string_view word, Size from, Boundary boundary) {
  for (Size at = find_folded(text, word, from); at != NPOS; at = find_folded(text, word, at + 1)) {
    if (boundary(text, at, word.size()) && !inside_placeholder(text, at, at + word.size())) return at;
  }
  return std::nullopt;
}

Size replace_words(std::string& text, std::string_view word, std::string_view placeholder, Boundary boundary) {
  if (word.empty() || word.size() > text.size()) return 0;
  std::string out;
  Size copied = 0;
  Size count = 0;
  for (auto at = next_word(text, word, 0, boundary); at; at = next_word(text, word, *at + 1, boundary)) {
    if (*at < copied) continue;
    out.append(text, copied, *at - copied);
    out.append(placeholder);
    copied = *at + word.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, copied);
  text = std::move(out);
  return count;
}

// A short name built on the prefix at `at` ("ANNLEE~1"), with the boundaries
// the short-name pass asks for; its end, or none.
std::optional<Size> short_name_at(std::string_view text, Size at, std::string_view prefix) {
  if (at > 0) {
    auto const before = static_cast<unsigned char>(text[at - 1]);
    if (before >= 128 || ascii_alnum(before)) return std::nullopt;
  }
  Size const n = match_literal(text, at, prefix);
  if (n == 0 || at + n >= text.size() || text[at + n] != '~') return std::nullopt;
  Size end = at + n + 1;
  Size const digits = end;
  while (end < text.size() && is_digit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == digits) return std::nullopt;
  if (end < text.size()) {
    auto const after = static_cast<unsigned char>(text[end]);
    if (after >= 128 || ascii_alnum(after)) return std::nullopt;
  }
  return end;
}

Size replace_short_names(std::string& text, std::string_view prefix) {
  Size count = 0;
  for (Size at = find_folded(text, prefix, 0); at != NPOS; at = find_folded(text, prefix, at + 1)) {
    if (auto end = short_name_at(text, at, prefix)) {
      text.replace(at, *end - at, USER_PLACEHOLDER);
      ++count;
    }
  }
  return count;
}

// Whether [begin, end) lies inside a placeholder the redactor writes
// ("<redacted>", "<user-2>"): a name that happens to be part of one is not
// replaced there, or no text would ever be done.
bool inside_placeholder(std::string_view text, Size begin, Size end) {
  Size open = begin;
  while (open > 0 && (ascii_alnum(static_cast<unsigned char>(text[open - 1])) || text[open - 1] == '-')) --open;
  if (open == 0 || text[open - 1] != '<') return false;
  Size close = end;
  while (close < text.size() && (ascii_alnum(static_cast<unsigned char>(text[close])) || text[close] == '-')) ++close;
  if (close >= text.size() || text[close] != '>') return false;
  std::string_view inner = text.substr(open, close - open);
  for (std::string_view stem : {"user", "workspace"}) {
    if (inner == stem) return true;
    if (inner.starts_with(stem) && inner.size() > stem.size() + 1 && inner[stem.size()] == '-' &&
        std::ranges::all_of(inner.substr(stem.size() + 1), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return inner == "redacted" || inner == "host";
}

std::string placeholder_number(std::string_view stem, Size n) { return std::format("<{}-{}>", stem, n); }

}  // namespace

// ---- The prepared state ----

struct Redactor::Impl {
  Identity identity;
  std::vector<PathPattern> workspace_patterns;
  std::vector<PathPattern> home_patterns;
  std::vector<std::string> home_spellings;
  std::vector<std::string> short_names;
  std::vector<std::string> user_names;
  std::vector<std::string> host_names;
  std::vector<std::string> secret_values;  // longest first
  std::map<std::string, std::string, std::less<>> user_placeholders;
  std::map<std::string, std::uint64_t, std::less<>> hits;

  explicit Impl(Identity given);

  void count(std::string_view rule, std::uint64_t n) {
    if (n == 0) return;
    auto it = hits.find(rule);
    if (it == hits.end()) it = hits.emplace(std::string(rule), 0).first;
    it->second += n;
  }

  std::string placeholder_for_user(std::string_view name) {
    std::string key = lower_ascii(name);
    if (auto it = user_placeholders.find(key); it != user_placeholders.end()) return it->second;
    Size const others = static_cast<Size>(
        std::ranges::count_if(user_placeholders, [](auto const& entry) { return entry.second != USER_PLACEHOLDER; }));
    std::string placeholder = placeholder_number("user", 2 + others);
    user_placeholders.emplace(std::move(key), placeholder);
    return placeholder;
  }

  Size replace_profile_directories(std::string& text, std::string_view word);
  std::string redact(std::string_view input);
  std::string redact_once(std::string_view input);
  std::string redact_name(std::string const& name);
  bool kept_name(std::string_view name) const;
  lsp::json walk(lsp::json const& value, bool secret);
  void secret_spans(std::string_view text, std::vector<Span>& spans) const;
};

Redactor::Impl::Impl(Identity given) : identity(std::move(given)) {
  for (Size i = 0; i < identity.workspace_roots.size(); ++i) {
    std::string const& root = identity.workspace_roots[i];
    if (root.empty()) continue;
    std::string const placeholder = i == 0 ? std::string("<workspace>") : placeholder_number("workspace", i + 1);
    for (std::string const& spelling : spellings_of(root)) {
      for (PathPattern& pattern : path_patterns(spelling, RULE_WORKSPACE, placeholder))
        workspace_patterns.push_back(std::move(pattern));
    }
  }
  sort_by_pieces(workspace_patterns);

  std::vector<std::string> spellings;
  for (std::string const& home : identity.home_directories) {
    for (std::string& spelling : spellings_of(home)) {
      if (std::ranges::find(spellings, spelling) == spellings.end()) spellings.push_back(std::move(spelling));
    }
  }
  for (std::string const& spelling : spellings) {
    std::vector<std::string> const segments = segments_of(spelling);
    if (segments.empty()) continue;
    for (PathPattern& pattern : path_patterns(spelling, RULE_HOME, "~")) home_patterns.push_back(std::move(pattern));
    if (distinctive_name(segments.back())) {
      home_spellings.push_back(spelling);
      std::string backslashed = spelling;
      std::ranges::replace(backslashed, '/', '\\');
      home_spellings.push_back(std::move(backslashed));
    }
  }
  sort_by_pieces(home_patterns);

  for (std::string const& name : identity.user_names) {
    if (name.empty()) continue;
    if (std::ranges::any_of(user_names,
                            [&](std::string const& known) { return lower_ascii(known) == lower_ascii(name); }))
      continue;
    user_names.push_back(name);
    user_placeholders.emplace(lower_ascii(name), std::string(USER_PLACEHOLDER));
    if (auto prefix = short_name_prefix(name)) short_names.push_back(std::move(*prefix));
  }

  for (std::string const& host : identity.host_names) {
    if (host.empty()) continue;
    host_names.push_back(host);
    if (Size const dot = host.find('.'); dot != NPOS && dot > 0) host_names.push_back(host.substr(0, dot));
  }
  std::ranges::stable_sort(host_names, std::greater<>{}, [](std::string const& h) { return h.size(); });

  for (std::string const& value : identity.secret_values) {
    if (value.size() >= MIN_SECRET_VALUE && std::ranges::find(secret_values, value) == secret_values.end())
      secret_values.push_back(value);
  }
  std::ranges::stable_sort(secret_values, std::greater<>{}, [](std::string const& v) { return v.size(); });
}

void Redactor::Impl::secret_spans(std::string_view text, std::vector<Span>& spans) const {
  find_secrets(text, spans);
  for (std::string const& value : secret_values) {
    for (Size at = text.find(value); at != NPOS; at = text.find(value, at + 1)) {
      if (!inside_placeholder(text, at, at + value.size())) spans.push_back({at, at + value.size()});
    }
  }
}

Size Redactor::Impl::replace_profile_directories(std::string& text, std::string_view word) {
  if (word.empty() || word.size() > text.size()) return 0;
  std::string_view const source = text;
  std::string out;
  Size copied = 0;
  Size last_end = 0;
  Size count = 0;
  for (Size p = find_folded(source, word, 0); p != NPOS; p = find_folded(source, word, p + 1)) {
    if (p == 0 || p < last_end || !is_separator(source[p - 1])) continue;
    Size s = p;
    while (s > 0 && is_separator(source[s - 1])) --s;
    bool const anchored = s == 0 || !name_byte(source[s - 1]) || option_letters_before(source, s, '-') ||
                          (s >= 6 && is_letter(static_cast<unsigned char>(source[s - 1])) &&
                           lower_ascii(source.substr(s - 6, 5)) == "/mnt/");
    if (!anchored) continue;
    Size const separator = match_separator(source, p + word.size());
    if (separator == 0) continue;
    Size const begin = p + word.size() + separator;
    if (begin >= source.size()) continue;
    Size end = source.find_first_of(FOLDER_END, begin);
    if (end == NPOS) end = source.size();
    bool const whole = end < source.size() && is_separator(source[end]);
    if (!whole) {
      if (Size const space = source.find(' ', begin); space != NPOS && space < end) end = space;
    }
    while (end > begin && source[end - 1] == '.') --end;
    std::string_view const name = source.substr(begin, end - begin);
    if (name.empty() || name.front() == '$' || name.front() == '%' || name.front() == '<' || name.front() == '~')
      continue;
    if (std::ranges::find(NOBODY, lower_ascii(name)) != NOBODY.end()) continue;
    out.append(source.substr(copied, begin - copied));
    out.append(placeholder_for_user(name));
    copied = end;
    last_end = end;
    ++count;
  }
  if (count == 0) return 0;
  out.append(source.substr(copied));
  text = std::move(out);
  return count;
}

// ---- The redactor ----

Redactor::Redactor(Identity identity) : impl_(std::make_unique<Impl>(std::move(identity))) {}
Redactor::~Redactor() = default;

std::map<std::string, std::uint64_t, std::less<>> const& Redactor::hits() const { return impl_->hits; }

std::string Redactor::redact(std::string_view input) { return impl_->redact(input); }

std::string Redactor::Impl::redact(std::string_view input) {
  // A pass can give an earlier one a new boundary (a host name replaced
  // before a path glued to it): the passes run again until they change
  // nothing, so that what is left is what the residue check accepts.
  std::string text = redact_once(input);
  for (int round = 1; round < MAX_ROUNDS; ++round) {
    std::string again = redact_once(text);
    if (again == text) break;
    text = std::move(again);
  }
  return text;
}

// A member name that is a user or host name stays, as it does in the
// text (name_word_at); any other is redacted like a string.
bool Redactor::Impl::kept_name(std::string_view name) const {
  auto same = [&](std::string const& known) { return lower_ascii(known) == lower_ascii(name); };
  return std::ranges::any_of(user_names, same) || std::ranges::any_of(host_names, same);
}

std::string Redactor::Impl::redact_name(std::string const& name) { return kept_name(name) ? name : redact(name); }

lsp::json Redactor::Impl::walk(lsp::json const& value, bool secret) {
  if (value.is_string()) {
    std::string const& text = value.get_ref<std::string const&>();
    if (secret && !harmless_value(text)) {
      count(RULE_SECRET, 1);
      return std::string(REDACTED);
    }
    return redact(text);
  }
  if (value.is_array()) {
    // An argument list: what an argument gives away by the one before it
    // (--password, then the password) is hidden before each is redacted.
    std::vector<std::string> words;
    words.reserve(value.size());
    for (lsp::json const& item : value) words.push_back(item.is_string() ? item.get<std::string>() : std::string());
    std::vector<ArgumentSpan> found;
    if (!secret) find_argument_secrets(words, found);
    count(RULE_SECRET, found.size());
    std::map<std::size_t, std::vector<Span>> by_argument;
    for (ArgumentSpan const& one : found) by_argument[one.argument].push_back(one.span);
    lsp::json out = lsp::json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto spans = by_argument.find(i);
      if (spans == by_argument.end()) {
        out.push_back(walk(value[i], secret));
      } else {
        out.push_back(redact(replace_spans(words[i], std::move(spans->second), REDACTED)));
      }
    }
    return out;
  }
  if (value.is_object()) {
    lsp::json out = lsp::json::object();
    for (auto const& [name, item] : value.items()) {
      // A secret's name speaks for its string and the strings of its list;
      // an object under it names its own members.
      bool const named = secret_name(name);
      out[redact_name(name)] = item.is_object() ? walk(item, false) : walk(item, secret || named);
    }
    return out;
  }
  return value;
}

std::string Redactor::Impl::redact_once(std::string_view input) {
  Impl& s = *this;
  std::vector<Span> spans;
  s.secret_spans(input, spans);
  s.count(RULE_SECRET, spans.size());
  std::string text = replace_spans(input, std::move(spans), REDACTED);

  spans.clear();
  find_emails(text, spans);
  s.count(RULE_EMAIL, spans.size());
  if (!spans.empty()) text = replace_spans(text, std::move(spans), REDACTED);

  for (PathPattern const& pattern : s.workspace_patterns) s.count(RULE_WORKSPACE, replace_path(text, pattern));
  for (PathPattern const& pattern : s.home_patterns) s.count(RULE_HOME, replace_path(text, pattern));
  for (std::string const& prefix : s.short_names) s.count(RULE_SHORT, replace_short_names(text, prefix));
  s.count(RULE_USER, s.replace_profile_directories(text, "home") + s.replace_profile_directories(text, "users"));
  for (std::string const& name : s.user_names) {
    s.count(RULE_USER,
            replace_words(text, name, USER_PLACEHOLDER, distinctive_name(name) ? name_word_at : directory_name_at));
  }
  for (std::string const& name : s.host_names) {
    if (distinctive_name(name)) s.count(RULE_HOST, replace_words(text, name, "<host>", name_word_at));
  }
  return text;
}

// The strings of the value are redacted, never its text: a replacement
// that met the quotes and commas between strings could break the JSON.
lsp::json Redactor::redact_json(lsp::json const& value) { return impl_->walk(value, false); }

namespace {

// Walks a redacted value as Impl::walk redacts it, and asks each string
// what it still shows.
struct JsonResidue {
  Redactor const& redactor;
  Redactor::Impl const& state;
  std::string_view text;
  std::size_t limit;
  Size cursor = 0;
  std::vector<Residue> found;

  // Where the string stands in the text: the strings of a value come in
  // the order in which it is written.
  Size place(std::string const& string) {
    std::string const written = lsp::json(string).dump(-1, ' ', false, lsp::json::error_handler_t::replace);
    Size const at = text.find(written, cursor);
    if (at == NPOS) return cursor;
    cursor = at + written.size();
    return at + 1;
  }

  void record(std::string_view rule, Size offset) {
    if (found.size() < limit) found.push_back({std::string(rule), offset});
  }

  void string(std::string const& value, bool secret, bool name) {
    Size const at = place(value);
    if (secret) {
      if (!harmless_value(value) && value != REDACTED) record(RULE_SECRET, at);
      return;
    }
    if (name && state.kept_name(value)) return;
    for (Residue const& one : redactor.residue(value, limit)) record(one.rule, at + one.offset);
  }

  void walk(lsp::json const& value, bool secret) {
    if (value.is_string()) {
      string(value.get_ref<std::string const&>(), secret, false);
    } else if (value.is_array()) {
      std::vector<std::string> words;
      for (lsp::json const& item : value) words.push_back(item.is_string() ? item.get<std::string>() : std::string());
      std::vector<ArgumentSpan> spans;
      if (!secret) find_argument_secrets(words, spans);
      Size const start = cursor;
      for (ArgumentSpan const& one : spans) {
        std::string_view const bytes =
            std::string_view(words[one.argument]).substr(one.span.begin, one.span.end - one.span.begin);
        if (!bytes.empty() && bytes != REDACTED && !harmless_value(bytes)) record(RULE_SECRET, start);
      }
      for (lsp::json const& item : value) walk(item, secret);
    } else if (value.is_object()) {
      for (auto const& [name, item] : value.items()) {
        string(name, false, true);
        walk(item, item.is_object() ? false : secret || secret_name(name));
      }
    }
  }
};

}  // namespace

std::vector<Residue> Redactor::residue_json(lsp::json const& value, std::string_view text, std::size_t limit) const {
  if (limit == 0) return {};
  JsonResidue check{*this, *impl_, text, limit, 0, {}};
  check.walk(value, false);
  std::ranges::stable_sort(check.found, {}, &Residue::offset);
  return std::move(check.found);
}

std::vector<Residue> Redactor::residue(std::string_view text, std::size_t limit) const {
  Impl const& s = *impl_;
  std::vector<Residue> found;
  auto record = [&](std::string_view rule, Size offset) {
    if (found.size() < limit) found.push_back({std::string(rule), offset});
  };
  if (limit == 0) return found;

  for (PathPattern const& pattern : s.home_patterns) {
    if (auto match = next_path(text, pattern, 0)) record(RULE_HOME, match->first);
  }
  // A spelling counts where a home pattern would have replaced it: glued
  // to other text ("x/home/ann") it is left by the passes and not residue.
  for (std::string const& spelling : s.home_spellings) {
    for (Size at = find_folded(text, spelling, 0); at != NPOS; at = find_folded(text, spelling, at + 1)) {
      if (may_start(text, at, drive_path(spelling)) && !name_continues(text, at + spelling.size())) {
        record(RULE_HOME, at);
        break;
      }
    }
  }
  for (PathPattern const& pattern : s.workspace_patterns) {
    if (auto match = next_path(text, pattern, 0)) record(RULE_WORKSPACE, match->first);
  }
  for (std::string const& prefix : s.short_names) {
    for (Size at = find_folded(text, prefix, 0); at != NPOS; at = find_folded(text, prefix, at + 1)) {
      if (short_name_at(text, at, prefix)) {
        record(RULE_SHORT, at);
        break;
      }
    }
  }
  for (std::string const& name : s.user_names) {
    if (auto at = next_word(text, name, 0, distinctive_name(name) ? name_word_at : directory_name_at))
      record(RULE_USER, *at);
  }
  for (std::string const& name : s.host_names) {
    if (!distinctive_name(name)) continue;
    if (auto at = next_word(text, name, 0, name_word_at)) record(RULE_HOST, *at);
  }

  auto record_spans = [&](std::vector<Span> const& spans, std::string_view rule) {
    for (Span const& span : spans) {
      std::string_view bytes = text.substr(span.begin, span.end - span.begin);
      while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '"' || bytes.front() == '\''))
        bytes.remove_prefix(1);
      while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '"' || bytes.back() == '\''))
        bytes.remove_suffix(1);
      if (bytes.empty() || bytes == REDACTED) continue;
      record(rule, span.begin);
    }
  };
  std::vector<Span> spans;
  find_secrets(text, spans);
  for (std::string const& value : s.secret_values) {
    for (Size at = text.find(value); at != NPOS; at = text.find(value, at + 1)) {
      if (!inside_placeholder(text, at, at + value.size())) spans.push_back({at, at + value.size()});
    }
  }
  record_spans(spans, RULE_SECRET);
  spans.clear();
  find_emails(text, spans);
  record_spans(spans, RULE_EMAIL);

  std::ranges::stable_sort(found, {}, &Residue::offset);
  return found;
}

// ---- Free functions ----

std::vector<std::string> spellings_of(std::string_view path) {
  std::vector<std::string> spellings{std::string(path)};
  for (std::string_view root : {"/var", "/tmp", "/etc"}) {
    std::string const linked = "/private" + std::string(root);
    auto under = [&](std::string_view prefix) {
      return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
    };
    if (under(linked)) {
      spellings.emplace_back(path.substr(8));
    } else if (under(root)) {
      spellings.push_back("/private" + std::string(path));
    }
  }
  return spellings;
}

bool distinctive_name(std::string_view name) {
  if (name.size() < 4) return false;
  return std::ranges::find(COMMON_NAMES, lower_ascii(name)) == COMMON_NAMES.end();
}

std::optional<std::string> short_name_prefix(std::string_view name) {
  constexpr std::string_view DROPPED = " .\"*+,/:;<=>?[\\]|";
  std::string stripped;
  for (char c : name) {
    if (DROPPED.find(c) != NPOS) continue;
    stripped.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  bool const needs_short =
      name.size() > 8 || name.find(' ') != NPOS || std::ranges::count(name, '.') > 1 || stripped.size() < name.size();
  if (!needs_short || stripped.size() < 2) return std::nullopt;
  return stripped.substr(0, 6);
}

// ---- What leaves for the editor ----

namespace {

struct Outgoing {
  std::vector<PathPattern> home_patterns;

  explicit Outgoing(bool home) {
    if (!home) return;
    std::vector<std::string> spellings;
    for (std::string const& directory : current_identity().home_directories) {
      for (std::string& spelling : spellings_of(directory)) {
        if (std::ranges::find(spellings, spelling) == spellings.end()) spellings.push_back(std::move(spelling));
      }
    }
    for (std::string const& spelling : spellings) {
      if (segments_of(spelling).empty()) continue;
      for (PathPattern& pattern : path_patterns(spelling, RULE_HOME, "~")) home_patterns.push_back(std::move(pattern));
    }
    sort_by_pieces(home_patterns);
  }

  std::string text(std::string_view input) const {
    std::string out = mask_secrets(input);
    for (PathPattern const& pattern : home_patterns) replace_path(out, pattern);
    return out;
  }

  lsp::json walk(lsp::json const& value, bool secret) const {
    if (value.is_string()) {
      if (secret && !harmless_value(value.get_ref<std::string const&>())) return std::string(REDACTED);
      return text(value.get_ref<std::string const&>());
    }
    if (value.is_array()) {
      lsp::json out = lsp::json::array();
      for (auto const& item : value) out.push_back(walk(item, secret));
      return out;
    }
    if (value.is_object()) {
      lsp::json out = lsp::json::object();
      for (auto const& [key, item] : value.items()) out[text(key)] = walk(item, secret || secret_name(key));
      return out;
    }
    return value;
  }
};

}  // namespace

lsp::json redact_outgoing(lsp::json const& value) { return Outgoing(true).walk(value, false); }

std::string redact_outgoing_text(std::string_view text) { return Outgoing(true).text(text); }

lsp::json mask_outgoing_secrets(lsp::json const& value) { return Outgoing(false).walk(value, false); }

}  // namespace bundle
