// The secret and e-mail detectors: byte scanners, no regular expressions.
#include "bundle/secrets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

namespace bundle {

namespace {

using Size = std::size_t;
constexpr Size NPOS = std::string_view::npos;

constexpr std::array<std::string_view, 18> SECRET_WORDS = {
    "token",  "secret",     "secrets",    "password",    "passwords",     "passwd",
    "pwd",    "passphrase", "credential", "credentials", "authorization", "auth",
    "cookie", "apikey",     "privatekey", "accesskey",   "secretkey",     "bearer"};

// Words that name a secret when "key" follows them.
constexpr std::array<std::string_view, 4> KEY_WORDS = {"private", "session", "access", "api"};

constexpr std::array<std::string_view, 12> HEADERS = {
    "authorization:", "proxy-authorization:", "password:",      "passwd:", "x-api-key:", "api-key:",
    "api_key:",       "private-token:",       "client_secret:", "secret:", "cookie:",    "set-cookie:"};

// The options whose next argument is handed on, and the -W prefixes whose
// comma-separated rest is, each with the list it goes to.
constexpr std::array<std::pair<std::string_view, int>, 4> HANDED_ON = {
    {{"-Xlinker", 1}, {"-Xassembler", 2}, {"-Xpreprocessor", 3}, {"-Xclang", 4}}};
constexpr std::array<std::pair<std::string_view, int>, 3> HANDED_ON_LISTS = {{{"-Wl,", 1}, {"-Wa,", 2}, {"-Wp,", 3}}};
constexpr int LISTS = 5;

constexpr std::array<std::string_view, 4> AUTHORIZATION_SCHEMES = {"Bearer ", "bearer ", "Basic ", "basic "};

// Access tokens of well-known services by their fixed prefixes ("?" stands
// for one lower-case letter: xoxb-, xoxp-, xoxe-, ... of one service) and
// the body each takes: a run of letters, digits, "_" and "-" of at least
// `min_body` bytes, or of exactly `exact_body`; `alphanumeric` bodies have
// neither "_" nor "-" (so that an identifier hf_make_table stays).
struct TokenPrefix {
  std::string_view prefix;
  Size min_body = 16;
  Size exact_body = 0;
  bool alphanumeric = false;
};
constexpr std::array<TokenPrefix, 14> TOKEN_PREFIXES = {{
    {"ghp_"},
    {"gho_"},
    {"ghu_"},
    {"ghs_"},
    {"ghr_"},
    {"github_pat_"},
    {"glpat-"},
    {"xox?-"},
    {"npm_"},
    {"sk-"},
    {"sk_live_"},
    {"hf_", 30, 0, true},
    {"AKIA", 0, 16},
    {"AIza", 0, 35},
}};
constexpr Size MIN_CREDENTIAL = 8;
// A JSON web token: three base64url parts joined by dots, the first two
// encoded JSON objects (so they begin with eyJ); the signature may be empty.
constexpr std::string_view JWT_START = "eyJ";
constexpr Size MIN_JWT_PART = 10;
// A key of the shape of a cloud secret access key: 40 bytes of the base64
// alphabet, with upper- and lower-case letters and digits, as random as
// such keys are (paths and identifiers of that length repeat letters and
// use more separators).
constexpr Size KEY40_LENGTH = 40;
constexpr Size KEY40_MIN_DISTINCT = 24;
constexpr Size KEY40_MAX_SLASHES = 4;
constexpr Size MAX_JSON_NAME = 63;
constexpr Size MAX_EMAIL_LOCAL = 64;

// Stems that name a secret anywhere inside a name written in capitals,
// where words are glued (DBPASS, APITOKEN) or cut short (PELGO_PASS).
constexpr std::array<std::string_view, 4> SECRET_STEMS = {"PASS", "KEY", "SECRET", "TOKEN"};

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_END = "-----END ";
constexpr std::string_view PEM_DASHES = "-----";
// The labels of private-key blocks: PEM ("RSA PRIVATE KEY", "OPENSSH
// PRIVATE KEY", ...) and armored OpenPGP ("PGP PRIVATE KEY BLOCK").
constexpr std::array<std::string_view, 2> PRIVATE_KEY_LABELS = {"PRIVATE KEY", "PRIVATE KEY BLOCK"};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool token_byte(char c) { return is_alnum(c) || c == '_' || c == '-'; }

bool credential_byte(char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool assignment_name_byte(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

bool base64url_byte(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool base64_byte(char c) { return is_alnum(c) || c == '/' || c == '+'; }

bool private_key_label(std::string_view label) {
  return std::ranges::any_of(PRIVATE_KEY_LABELS, [&](std::string_view end) { return label.ends_with(end); });
}

// Whether a stem stands anywhere in the name, ASCII letters folded.
bool has_secret_stem(std::string_view name) {
  std::string folded;
  for (char c : name) folded.push_back(is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c);
  return std::ranges::any_of(SECRET_STEMS, [&](std::string_view stem) { return folded.contains(stem); });
}

bool email_local_byte(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }

// A double quote preceded by an even number of backslashes.
bool unescaped_quote_at(std::string_view text, Size at) {
  if (text[at] != '"') return false;
  Size backslashes = 0;
  while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

void add(std::vector<Span>& spans, Size begin, Size end) { spans.push_back({begin, end}); }

// Where an unquoted value ends: at a blank, a line end, a quote or "&".
Size value_end(std::string_view text, Size begin) {
  Size end = begin;
  while (end < text.size()) {
    char const c = text[end];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '&' || c == '\'' || unescaped_quote_at(text, end))
      break;
    ++end;
  }
  return end;
}

// Whether the letter at `at` ends an escape (\n, \t, \r) of a JSON string,
// so that the name after it starts a line of the text the string holds.
bool escape_letter_at(std::string_view text, Size at) {
  return at > 0 && at < text.size() && text[at - 1] == '\\' && (text[at] == 'n' || text[at] == 't' || text[at] == 'r');
}

// A value that opens with a quote (", ' or the \" of a JSON string) runs to
// the same quote closing it on its line; the span is what the quotes hold.
// Returns false when the value does not open with a quote.
bool quoted_value(std::string_view text, Size at, std::vector<Span>& spans) {
  if (at >= text.size()) return false;
  std::string_view quote;
  if (text[at] == '"' || text[at] == '\'') {
    quote = text.substr(at, 1);
  } else if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"') {
    quote = text.substr(at, 2);
  } else {
    return false;
  }
  Size const begin = at + quote.size();
  Size end = begin;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
    if (text.substr(end, quote.size()) == quote) break;
    // Inside a double-quoted value a backslash escapes the byte after it.
    if (quote != "'" && text[end] == '\\' && quote.size() == 1 && end + 1 < text.size()) {
      end += 2;
      continue;
    }
    ++end;
  }
  end = std::min(end, text.size());
  // A double quote followed by nothing but the punctuation between JSON
  // strings closes the string that held an empty value ("-DAPI_KEY=", or
  // "Authorization:", and the next argument): it opens no value.
  if (quote == "\"" && std::ranges::all_of(text.substr(begin, end - begin), [](char c) {
        return c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\t';
      }))
    return true;
  if (end > begin && !harmless_value(text.substr(begin, end - begin))) add(spans, begin, end);
  return true;
}

std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(word);
    word.clear();
  };
  for (Size i = 0; i < name.size(); ++i) {
    char const c = name[i];
    if (!is_alnum(c)) {
      flush();
      continue;
    }
    if (is_upper(c) && !word.empty()) {
      char const before = name[i - 1];
      bool const next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      if (is_lower(before) || (is_upper(before) && next_lower)) flush();
    }
    word.push_back(lower(c));
  }
  flush();
  return words;
}

// An option whose last word names a secret takes the secret as its value:
// --password, --passwd, --pass, --token, --api-key; not --token-file.
bool secret_option(std::string_view name) {
  std::vector<std::string> const words = words_of(name);
  if (words.empty()) return false;
  std::string const& last = words.back();
  if (last == "pass" || std::ranges::find(SECRET_WORDS, last) != SECRET_WORDS.end()) return true;
  return last == "key" && words.size() >= 2 && std::ranges::find(KEY_WORDS, words[words.size() - 2]) != KEY_WORDS.end();
}

}  // namespace

Size find_folded(std::string_view text, std::string_view word, Size from) {
  if (word.empty() || word.size() > text.size()) return NPOS;
  for (Size at = from; at + word.size() <= text.size(); ++at) {
    Size i = 0;
    while (i < word.size() && lower(text[at + i]) == lower(word[i])) ++i;
    if (i == word.size()) return at;
  }
  return NPOS;
}

bool secret_name(std::string_view name) {
  std::vector<std::string> const words = words_of(name);
  for (Size i = 0; i < words.size(); ++i) {
    if (std::ranges::find(SECRET_WORDS, words[i]) != SECRET_WORDS.end()) return true;
    if (i + 1 < words.size() && words[i + 1] == "key" && std::ranges::find(KEY_WORDS, words[i]) != KEY_WORDS.end())
      return true;
  }
  // An environment variable or a macro: written in capitals, judged by stem.
  bool const capitals = std::ranges::any_of(name, is_upper) && std::ranges::none_of(name, is_lower);
  return capitals && has_secret_stem(name);
}

bool secret_variable_name(std::string_view name) {
  std::string capitals(name);
  for (char& c : capitals) c = is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
  return secret_name(capitals);
}

bool harmless_value(std::string_view value) {
  if (value.empty() || value.front() == '<') return true;
  if (value.size() > 5) return false;
  std::string folded;
  for (char c : value) folded.push_back(lower(c));
  return folded == "null" || folded == "true" || folded == "false" || folded == "none" || folded == "***";
}

void find_prefixed_tokens(std::string_view text, std::vector<Span>& spans) {
  for (TokenPrefix const& token : TOKEN_PREFIXES) {
    std::string_view const prefix = token.prefix;
    Size const wild = prefix.find('?');
    std::string_view const lead = prefix.substr(0, wild);
    for (Size at = text.find(lead); at != NPOS; at = text.find(lead, at + 1)) {
      if (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '_')) continue;
      if (wild != NPOS) {
        Size const letter = at + wild;
        if (letter >= text.size() || !is_lower(text[letter]) ||
            text.substr(letter + 1, prefix.size() - wild - 1) != prefix.substr(wild + 1))
          continue;
      }
      Size end = at + prefix.size();
      while (end < text.size() && token_byte(text[end])) ++end;
      std::string_view const body = text.substr(at + prefix.size(), end - at - prefix.size());
      if (token.alphanumeric && !std::ranges::all_of(body, is_alnum)) continue;
      if (token.exact_body != 0 ? body.size() == token.exact_body : body.size() >= token.min_body) add(spans, at, end);
    }
  }
}

void find_shaped_tokens(std::string_view text, std::vector<Span>& spans) {
  auto part_end = [&](Size from) {
    while (from < text.size() && base64url_byte(text[from])) ++from;
    return from;
  };
  for (Size at = text.find(JWT_START); at != NPOS; at = text.find(JWT_START, at + 1)) {
    if (at > 0 && (base64url_byte(text[at - 1]) || text[at - 1] == '.')) continue;
    Size const header = part_end(at);
    if (header - at < MIN_JWT_PART || header >= text.size() || text[header] != '.') continue;
    Size const claims = header + 1;
    if (text.substr(claims, JWT_START.size()) != JWT_START) continue;
    Size const claims_end = part_end(claims);
    if (claims_end - claims < MIN_JWT_PART || claims_end >= text.size() || text[claims_end] != '.') continue;
    add(spans, at, part_end(claims_end + 1));
  }

  for (Size begin = 0; begin < text.size();) {
    if (!base64_byte(text[begin])) {
      ++begin;
      continue;
    }
    Size end = begin;
    while (end < text.size() && base64_byte(text[end])) ++end;
    std::string_view const run = text.substr(begin, end - begin);
    bool const glued = (begin > 0 && (text[begin - 1] == '_' || text[begin - 1] == '-')) ||
                       (end < text.size() && (text[end] == '_' || text[end] == '-' || text[end] == '='));
    if (run.size() == KEY40_LENGTH && !glued && std::ranges::any_of(run, is_upper) &&
        std::ranges::any_of(run, is_lower) && std::ranges::any_of(run, is_digit) &&
        static_cast<Size>(std::ranges::count(run, '/')) <= KEY40_MAX_SLASHES) {
      std::array<bool, 256> seen{};
      Size distinct = 0;
      for (char c : run) {
        bool& once = seen[static_cast<unsigned char>(c)];
        if (!once) ++distinct;
        once = true;
      }
      if (distinct >= KEY40_MIN_DISTINCT) add(spans, begin, end);
    }
    begin = end;
  }
}

void find_url_credentials(std::string_view text, std::vector<Span>& spans) {
  for (Size at = text.find("://"); at != NPOS; at = text.find("://", at + 1)) {
    Size const begin = at + 3;
    Size end = begin;
    Size colon = NPOS;
    Size last_at = NPOS;
    for (; end < text.size(); ++end) {
      char const c = text[end];
      if (c == '\n' || c == ' ' || c == '"' || c == '#' || c == '\'' || c == '/' || c == '?' || c == '\\') break;
      if (c == ':' && colon == NPOS) colon = end;
      if (c == '@') last_at = end;
    }
    if (colon != NPOS && last_at != NPOS && last_at != begin && colon < last_at) add(spans, begin, last_at);
  }
}

void find_authorization_schemes(std::string_view text, std::vector<Span>& spans) {
  for (std::string_view scheme : AUTHORIZATION_SCHEMES) {
    for (Size at = text.find(scheme); at != NPOS; at = text.find(scheme, at + 1)) {
      if (at > 0 && is_alnum(text[at - 1])) continue;
      Size const begin = at + scheme.size();
      Size end = begin;
      while (end < text.size() && credential_byte(text[end])) ++end;
      if (end - begin >= MIN_CREDENTIAL && !harmless_value(text.substr(begin, end - begin))) add(spans, begin, end);
    }
  }
}

namespace {

// Members of JSON that a JSON string holds, their quotes escaped:
// \"password\": \"value\" (a logged request in a JSON record, say).
void find_escaped_json_secrets(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view QUOTE = "\\\"";
  for (Size open = text.find(QUOTE); open != NPOS; open = text.find(QUOTE, open + 1)) {
    Size const name = open + QUOTE.size();
    Size const close = text.find(QUOTE, name);
    if (close == NPOS) return;
    std::string_view const member = text.substr(name, close - name);
    if (member.size() > MAX_JSON_NAME || member.find('\n') != NPOS) continue;
    Size k = close + QUOTE.size();
    while (k < text.size() && is_blank(text[k])) ++k;
    if (k >= text.size() || text[k] != ':') continue;
    ++k;
    while (k < text.size() && is_blank(text[k])) ++k;
    if (text.substr(k, QUOTE.size()) != QUOTE || !secret_name(member)) continue;
    Size const value = k + QUOTE.size();
    Size const end = std::min(text.find(QUOTE, value), text.find('\n', value));
    if (end == NPOS || text[end] == '\n') continue;
    if (!harmless_value(text.substr(value, end - value))) add(spans, value, end);
  }
}

}  // namespace

void find_json_secrets(std::string_view text, std::vector<Span>& spans) {
  Size const n = text.size();
  Size open = text.find('"');
  while (open != NPOS) {
    // The name, to its closing quote within 64 bytes and on its line.
    Size close = open + 1;
    bool named = false;
    while (close < n && close - open <= MAX_JSON_NAME + 1) {
      if (text[close] == '\n') break;
      if (text[close] == '\\') {
        close += 2;
        continue;
      }
      if (text[close] == '"') {
        named = true;
        break;
      }
      ++close;
    }
    if (!named || close - open > MAX_JSON_NAME + 1) {
      open = text.find('"', open + 1);
      continue;
    }
    Size k = close + 1;
    while (k < n && is_blank(text[k])) ++k;
    if (k >= n || text[k] != ':') {
      open = close;
      continue;
    }
    ++k;
    while (k < n && is_blank(text[k])) ++k;
    if (k >= n || text[k] != '"' || !secret_name(text.substr(open + 1, close - open - 1))) {
      open = text.find('"', close + 1);
      continue;
    }
    Size const value = k + 1;
    Size end = value;
    bool line_ended = false;
    while (end < n) {
      if (text[end] == '\n') {
        line_ended = true;
        break;
      }
      if (text[end] == '\\') {
        end += 2;
        continue;
      }
      if (text[end] == '"') break;
      ++end;
    }
    if (line_ended) {
      open = text.find('"', end + 1);
      continue;
    }
    if (end >= n) return;
    if (!harmless_value(text.substr(value, end - value))) add(spans, value, end);
    open = text.find('"', end + 1);
  }
  find_escaped_json_secrets(text, spans);
}

void find_assigned_secrets(std::string_view text, std::vector<Span>& spans) {
  for (Size eq = text.find('='); eq != NPOS; eq = text.find('=', eq + 1)) {
    Size begin = eq;
    while (begin > 0 && assignment_name_byte(text[begin - 1])) --begin;
    if (escape_letter_at(text, begin)) ++begin;
    std::string_view name = text.substr(begin, eq - begin);
    bool dashed = false;
    while (!name.empty() && name.front() == '-') {
      name.remove_prefix(1);
      dashed = true;
    }
    if (name.empty()) continue;
    // A compiler definition (-D followed by the macro) is judged as a macro
    // in whatever case it is written.
    bool const definition = dashed && name.size() >= 2 && name.front() == 'D';
    bool const secret =
        secret_name(name) || (definition && (secret_name(name.substr(1)) || secret_variable_name(name.substr(1))));
    if (!secret) continue;
    // A quoted value (TOKEN="a b", password='x') is what its quotes hold.
    if (quoted_value(text, eq + 1, spans)) continue;
    Size end = value_end(text, eq + 1);
    // An option left empty takes the next word: --password= V.
    if (end == eq + 1 && dashed && end < text.size() && is_blank(text[end])) {
      Size word = end;
      while (word < text.size() && is_blank(text[word])) ++word;
      if (word >= text.size() || text[word] == '-') continue;
      if (quoted_value(text, word, spans)) continue;
      Size const stop = value_end(text, word);
      if (stop > word && !harmless_value(text.substr(word, stop - word))) add(spans, word, stop);
      continue;
    }
    if (end > eq + 1 && !harmless_value(text.substr(eq + 1, end - eq - 1))) add(spans, eq + 1, end);
  }
}

namespace {

// Where the value of an option that is an element of a JSON array of
// arguments begins ("--token", "value", in a compile command's arguments):
// the option's element closes at `end` with the quote that opened it at
// `at`, and the next element opens with the same quote. NPOS when the
// option stands otherwise, or when the next string is a member name.
Size next_element(std::string_view text, Size at, Size end) {
  std::string_view quote;
  if (at >= 2 && text.substr(at - 2, 2) == "\\\"") {
    quote = text.substr(at - 2, 2);
  } else if (at >= 1 && text[at - 1] == '"') {
    quote = text.substr(at - 1, 1);
  } else {
    return NPOS;
  }
  if (text.substr(end, quote.size()) != quote) return NPOS;
  auto spaces = [&](Size k) {
    while (k < text.size() && (is_blank(text[k]) || text[k] == '\n' || text[k] == '\r')) ++k;
    return k;
  };
  Size comma = spaces(end + quote.size());
  if (comma >= text.size() || text[comma] != ',') return NPOS;
  Size const value = spaces(comma + 1);
  if (text.substr(value, quote.size()) != quote) return NPOS;
  Size const close = text.find(quote, value + quote.size());
  if (close == NPOS) return NPOS;
  Size k = close + quote.size();
  while (k < text.size() && is_blank(text[k])) ++k;
  if (k < text.size() && text[k] == ':') return NPOS;
  return value;
}

}  // namespace

void find_option_secrets(std::string_view text, std::vector<Span>& spans) {
  for (Size at = text.find('-'); at != NPOS; at = text.find('-', at + 1)) {
    if (at > 0 && assignment_name_byte(text[at - 1]) && !escape_letter_at(text, at - 1)) continue;
    Size name = at + 1;
    if (name < text.size() && text[name] == '-') ++name;
    if (name >= text.size() || !is_letter(text[name])) continue;
    Size end = name;
    while (end < text.size() && (is_alnum(text[end]) || text[end] == '-' || text[end] == '_')) ++end;
    // The value is the next word (one or more blanks, then no option) or,
    // in a JSON array of arguments, the next element.
    Size value = end;
    while (value < text.size() && is_blank(text[value])) ++value;
    // An option handed on in a -Wl, list takes the next piece of it.
    if (value == end && end < text.size() && text[end] == ',' && at > 0 && text[at - 1] == ',') {
      if (!secret_option(text.substr(name, end - name))) continue;
      Size const piece = end + 1;
      Size stop = piece;
      while (stop < text.size() && text[stop] != ',' && !is_blank(text[stop]) && text[stop] != '\n' &&
             text[stop] != '\r' && text[stop] != '\'' && !unescaped_quote_at(text, stop))
        ++stop;
      if (stop > piece && !harmless_value(text.substr(piece, stop - piece))) add(spans, piece, stop);
      continue;
    }
    // An option handed on by -Xlinker takes what the next -Xlinker hands on.
    for (auto const& [handed, list] : HANDED_ON) {
      if (value > end && text.substr(value, handed.size()) == handed && value + handed.size() < text.size() &&
          is_blank(text[value + handed.size()])) {
        value += handed.size();
        while (value < text.size() && is_blank(text[value])) ++value;
        break;
      }
    }
    if (value == end) {
      Size const element = next_element(text, at, end);
      if (element == NPOS) continue;
      value = element;
      Size const first = value + (text[value] == '\\' ? 2 : 1);
      if (first < text.size() && text[first] == '-') continue;
    } else if (value >= text.size() || text[value] == '-') {
      continue;
    }
    if (!secret_option(text.substr(name, end - name))) continue;
    if (quoted_value(text, value, spans)) continue;
    Size const value_stop = value_end(text, value);
    if (value_stop > value && !harmless_value(text.substr(value, value_stop - value))) add(spans, value, value_stop);
  }
}

void find_header_secrets(std::string_view text, std::vector<Span>& spans) {
  for (std::string_view field : HEADERS) {
    for (Size at = find_folded(text, field, 0); at != NPOS; at = find_folded(text, field, at + 1)) {
      // A JSON string may well begin with the field: only a longer name
      // (my-password:, x_secret:) is no header.
      if (at > 0) {
        char const before = text[at - 1];
        if (is_alnum(before) || before == '_' || before == '-') continue;
      }
      Size begin = at + field.size();
      while (begin < text.size() && is_blank(text[begin])) ++begin;
      if (quoted_value(text, begin, spans)) continue;
      Size end = begin;
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' && !unescaped_quote_at(text, end)) ++end;
      if (end > begin && !harmless_value(text.substr(begin, end - begin))) add(spans, begin, end);
    }
  }
}

// Every private-key block: where its body begins and where its end marker
// stands (none for a block cut off, a log's size cap say).
template <typename F>
void each_private_key(std::string_view text, F&& each) {
  for (Size at = text.find(PEM_BEGIN); at != NPOS; at = text.find(PEM_BEGIN, at + 1)) {
    Size const label = at + PEM_BEGIN.size();
    Size const dashes = text.find(PEM_DASHES, label);
    if (dashes == NPOS) continue;
    std::string_view const name = text.substr(label, dashes - label);
    if (!private_key_label(name) || name.find('\n') != NPOS) continue;
    Size const begin = dashes + PEM_DASHES.size();
    each(begin, text.find(std::string(PEM_END) + std::string(name) + std::string(PEM_DASHES), begin));
  }
}

void find_private_keys(std::string_view text, std::vector<Span>& spans) {
  each_private_key(text, [&](Size begin, Size end) {
    // A block cut off hides the rest of the text.
    if (end == NPOS) end = text.size();
    if (end > begin && !harmless_value(text.substr(begin, end - begin))) add(spans, begin, end);
  });
}

void find_secrets(std::string_view text, std::vector<Span>& spans) {
  find_prefixed_tokens(text, spans);
  find_shaped_tokens(text, spans);
  find_url_credentials(text, spans);
  find_authorization_schemes(text, spans);
  find_json_secrets(text, spans);
  find_assigned_secrets(text, spans);
  find_option_secrets(text, spans);
  find_header_secrets(text, spans);
  find_private_keys(text, spans);
}

void find_emails(std::string_view text, std::vector<Span>& spans) {
  for (Size at = text.find('@'); at != NPOS; at = text.find('@', at + 1)) {
    Size begin = at;
    while (begin > 0 && at - begin < MAX_EMAIL_LOCAL && email_local_byte(text[begin - 1])) --begin;
    std::string_view const local = text.substr(begin, at - begin);
    if (local.empty() || local.front() == '.' || local.back() == '.') continue;
    if (local.size() == 3 && lower(local[0]) == 'g' && lower(local[1]) == 'i' && lower(local[2]) == 't') continue;
    Size end = at + 1;
    Size labels = 0;
    Size last_label = end;
    while (true) {
      Size label_end = end;
      while (label_end < text.size() && (is_alnum(text[label_end]) || text[label_end] == '-')) ++label_end;
      if (label_end == end) break;
      ++labels;
      last_label = end;
      end = label_end;
      if (end + 1 < text.size() && text[end] == '.' && is_alnum(text[end + 1])) {
        ++end;
        continue;
      }
      break;
    }
    if (labels < 2) continue;
    std::string_view const tld = text.substr(last_label, end - last_label);
    if (tld.size() >= 2 && std::ranges::all_of(tld, is_letter)) add(spans, begin, end);
  }
}

namespace {

// One word of an argument list: the whole argument, or one comma-separated
// piece of a -Wl, argument.
struct Word {
  std::size_t argument = 0;
  Size begin = 0;
  std::string_view text;
};

bool option_word(std::string_view word) { return !word.empty() && word.front() == '-'; }

// -name or --name, the name a letter and then letters, digits, "-", "_".
std::optional<std::string_view> option_name(std::string_view word) {
  if (!option_word(word)) return std::nullopt;
  std::string_view name = word.substr(word.starts_with("--") ? 2 : 1);
  if (name.empty() || !is_letter(name.front())) return std::nullopt;
  if (!std::ranges::all_of(name, [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) return std::nullopt;
  return name;
}

// NAME= with nothing after it, NAME naming a secret (a -D definition is
// judged as a macro).
bool empty_secret_assignment(std::string_view word) {
  if (word.size() < 2 || word.back() != '=') return false;
  std::string_view name = word.substr(0, word.size() - 1);
  bool dashed = false;
  while (!name.empty() && name.front() == '-') {
    name.remove_prefix(1);
    dashed = true;
  }
  if (name.empty() || !std::ranges::all_of(name, assignment_name_byte)) return false;
  bool const definition = dashed && name.size() >= 2 && name.front() == 'D';
  return secret_name(name) || (definition && (secret_name(name.substr(1)) || secret_variable_name(name.substr(1))));
}

bool bare_secret_name(std::string_view word) {
  return !word.empty() && !option_word(word) &&
         std::ranges::all_of(word, [](char c) { return is_alnum(c) || c == '_' || c == '-'; }) && secret_name(word);
}

bool header_field(std::string_view word) {
  if (word.size() < 2 || word.back() != ':') return false;
  std::string folded;
  for (char c : word) folded.push_back(lower(c));
  if (std::ranges::find(HEADERS, folded) != HEADERS.end()) return true;
  std::string_view const name = word.substr(0, word.size() - 1);
  return std::ranges::all_of(name, assignment_name_byte) && secret_name(name);
}

bool scheme_word(std::string_view word) {
  std::string folded;
  for (char c : word) folded.push_back(lower(c));
  return folded == "bearer" || folded == "basic" || folded == "token";
}

void find_list_secrets(std::vector<Word> const& words, std::vector<ArgumentSpan>& spans) {
  auto value = [&](std::size_t k, Size skip = 0) {
    Word const& word = words[k];
    std::string_view const text = word.text.substr(skip);
    if (!harmless_value(text)) spans.push_back({word.argument, {word.begin + skip, word.begin + word.text.size()}});
  };
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    std::string_view const word = words[k].text;
    std::string_view const next = words[k + 1].text;
    if (auto name = option_name(word); name && secret_option(*name)) {
      if (!option_word(next)) value(k + 1);
    } else if (empty_secret_assignment(word)) {
      if (!option_word(next)) value(k + 1);
    } else if (bare_secret_name(word)) {
      if (next == "=") {
        if (k + 2 < words.size()) value(k + 2);
      } else if (next.size() > 1 && next.front() == '=') {
        value(k + 1, 1);
      } else if (!option_word(next)) {
        value(k + 1);
      }
    } else if (header_field(word)) {
      value(k + 1);
      if (scheme_word(next) && k + 2 < words.size()) {
        value(k + 2);
        ++k;  // the scheme word is no name of its own
      }
    }
  }
}

}  // namespace

namespace {

bool open_private_key(std::string_view text);
Size private_key_end(std::string_view text);

// A private-key block logged line by line into a list of lines: every line
// after the one that opens it, up to the end marker, is its body.
void find_private_key_lines(std::span<std::string const> lines, std::vector<ArgumentSpan>& spans);

}  // namespace

void find_argument_secrets(std::span<std::string const> arguments, std::vector<ArgumentSpan>& spans) {
  find_private_key_lines(arguments, spans);
  std::array<std::vector<Word>, LISTS> lists;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view const argument = arguments[i];
    auto handed = std::ranges::find(HANDED_ON, argument, &std::pair<std::string_view, int>::first);
    if (handed != HANDED_ON.end() && i + 1 < arguments.size()) {
      ++i;
      lists[handed->second].push_back({i, 0, arguments[i]});
      continue;
    }
    auto listed =
        std::ranges::find_if(HANDED_ON_LISTS, [&](auto const& entry) { return argument.starts_with(entry.first); });
    if (listed != HANDED_ON_LISTS.end()) {
      Size begin = listed->first.size();
      while (begin <= argument.size()) {
        Size end = argument.find(',', begin);
        if (end == NPOS) end = argument.size();
        lists[listed->second].push_back({i, begin, argument.substr(begin, end - begin)});
        begin = end + 1;
      }
      continue;
    }
    lists[0].push_back({i, 0, argument});
  }
  for (std::vector<Word> const& words : lists) find_list_secrets(words, spans);
}

std::string replace_spans(std::string_view text, std::vector<Span> spans, std::string_view placeholder) {
  if (spans.empty()) return std::string(text);
  std::ranges::sort(spans, [](Span const& a, Span const& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  Size copied = 0;  // the end of the region replaced so far
  bool any = false;
  for (Span const& span : spans) {
    auto const begin = static_cast<Size>(span.begin);
    auto const end = static_cast<Size>(span.end);
    if (!any || begin >= copied) {
      out.append(text.substr(copied, begin - copied));
      out.append(placeholder);
      copied = end;
      any = true;
    } else if (end > copied) {
      copied = end;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

namespace {

// Where the last private-key block of the text begins its body, when no
// end marker follows.
bool open_private_key(std::string_view text) {
  bool open = false;
  each_private_key(text, [&](Size, Size end) { open = end == NPOS; });
  return open;
}

// The start of an end marker of a private-key block.
Size private_key_end(std::string_view text) {
  for (Size at = text.find(PEM_END); at != NPOS; at = text.find(PEM_END, at + 1)) {
    Size const label = at + PEM_END.size();
    Size const dashes = text.find(PEM_DASHES, label);
    if (dashes != NPOS && private_key_label(text.substr(label, dashes - label))) return at;
  }
  return NPOS;
}

// A key of 4096 bits is some 50 lines: a block that never ends stops
// being followed after this many messages, so that a lone begin marker
// cannot hide the rest of a log.
constexpr int PRIVATE_KEY_LINES = 120;

void find_private_key_lines(std::span<std::string const> lines, std::vector<ArgumentSpan>& spans) {
  int open = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view const line = lines[i];
    if (open > 0) {
      Size const end = private_key_end(line);
      Size const body = end == NPOS ? line.size() : end;
      if (body > 0) spans.push_back({i, {0, body}});
      open = end == NPOS ? open - 1 : 0;
    }
    if (open_private_key(line)) open = PRIVATE_KEY_LINES;
  }
}

// Messages still taken as the body of a private key; 0 outside one.
std::atomic<int> g_private_key_lines{0};

}  // namespace

std::string mask_log_message(std::string_view message) {
  std::string text;
  if (g_private_key_lines.load() > 0) {
    Size const end = private_key_end(message);
    if (end == NPOS) {
      g_private_key_lines.fetch_sub(1);
      return std::string(REDACTED);
    }
    g_private_key_lines.store(0);
    text = std::string(REDACTED) + std::string(message.substr(end));
    message = text;
  }
  if (open_private_key(message)) g_private_key_lines.store(PRIVATE_KEY_LINES);
  return mask_secrets(message);
}

std::string mask_secrets(std::string_view text, std::uint64_t* count) {
  std::vector<Span> spans;
  find_secrets(text, spans);
  if (count != nullptr) *count += spans.size();
  return replace_spans(text, std::move(spans), REDACTED);
}

}  // namespace bundle
