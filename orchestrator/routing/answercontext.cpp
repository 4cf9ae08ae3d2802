// The text context of a question, read from the document text alone, and
// the key texts built from it.
#include <algorithm>
#include <array>
#include <format>

#include "cxx/lexer.h"
#include "orchestrator/hash.h"
#include "orchestrator/routing/answer.h"
#include "orchestrator/routing/completion.h"

namespace orchestrator::answer {

namespace {

bool ident(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// A copy of the first `limit` bytes with comments and literals blanked, so
// that offsets stay valid; line feeds stay, and so does a literal's prefix.
std::string code_only(std::string_view text, std::size_t limit) {
  std::string_view head = text.substr(0, std::min(limit, text.size()));
  std::string code(head);
  cxx::Lexer lexer(head, {.directives = cxx::Directives::lexed, .comments = true});
  while (auto t = lexer.next()) {
    std::size_t from = t->offset;
    if (t->kind == cxx::TokenKind::string_literal || t->kind == cxx::TokenKind::character_literal) {
      // Blanking starts at the quote, so of u8"ab" the u8 stays and four bytes turn to spaces.
      from += t->text.find_first_of("\"'");
    } else if (t->kind != cxx::TokenKind::comment) {
      continue;
    }
    for (std::size_t i = from; i < t->end(); ++i) {
      // enclosing_of counts line feeds to find a line, so a comment over several lines must keep
      // its own.
      if (code[i] != '\n') code[i] = ' ';
    }
  }
  return code;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!space(c)) out.push_back(c);
  }
  return out;
}

// The expression that ends just before pos, built from right to left.
std::string chain_before(std::string_view code, std::size_t pos) {
  // A turn takes either a name with the operator before it or a bracket group. For "a.b (1)->"
  // with pos at the arrow, the turns add "(1)", then ".b", then "a", giving "a.b(1)". The first
  // text that cannot go on the chain ends it, and what was built until then is returned.
  std::string out;
  while (pos > 0) {
    std::size_t i = pos;
    while (i > 0 && space(code[i - 1])) --i;
    if (i == 0) break;
    char c = code[i - 1];
    if (ident(c)) {
      std::size_t end = i;
      while (i > 0 && ident(code[i - 1])) --i;
      out.insert(0, code.substr(i, end - i));
      if (i == 0) break;
      while (i > 0 && space(code[i - 1])) --i;
      if (i == 0) break;
      char op = code[i - 1];
      if (op == '.') {
        out.insert(0, ".");
        pos = i - 1;
      } else if (op == '>' && i >= 2 && code[i - 2] == '-') {
        out.insert(0, "->");
        pos = i - 2;
      } else if (op == ':' && i >= 2 && code[i - 2] == ':') {
        out.insert(0, "::");
        pos = i - 2;
      } else {
        break;
      }
    } else if (c == ')' || c == ']' || c == '>') {
      char open = c == ')' ? '(' : c == ']' ? '[' : '<';
      // Just brackets of c's own kind are counted. For "f(g(1))" depth runs 1, 2, 1, 0, and j
      // stops at the first "(".
      std::size_t depth = 0, j = i;
      bool found = false;
      while (j > 0) {
        char b = code[--j];
        if (b == c)
          ++depth;
        else if (b == open && --depth == 0) {
          found = true;
          break;
        }
      }
      if (!found) break;
      out.insert(0, without_spaces(code.substr(j, i - j)));
      pos = j;
    } else {
      break;
    }
  }
  return out;
}

// Words that can stand before the first "(" of a block header without being a function's name.
// keyword_head gives such blocks no name, so enclosing_of passes over them to the function or type
// around them.
constexpr std::array<std::string_view, 12> BLOCKS = {"if",  "for",   "while",  "switch", "do",      "else",
                                                     "try", "catch", "return", "case",   "default", "requires"};

// The name of the block that a header opens, or empty if it has none. With a "(" it is the word
// before the first one, so "int A::f(int x)" gives "f"; otherwise it is a keyword with the name
// after it.
std::string keyword_head(std::string_view header) {
  std::size_t paren = header.find('(');
  if (paren != std::string_view::npos && header.find("](") == std::string_view::npos &&
      header.find("] (") == std::string_view::npos) {
    std::size_t end = paren;
    while (end > 0 && space(header[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && ident(header[begin - 1])) --begin;
    std::string name(header.substr(begin, end - begin));
    if (std::ranges::contains(BLOCKS, std::string_view(name))) return {};
    return name;
  }
  // The order decides when two keywords occur: "enum class E" gives "class E", since class is
  // tried before enum.
  for (std::string_view keyword : {"namespace", "class", "struct", "union", "enum"}) {
    std::size_t at = header.find(keyword);
    if (at == std::string_view::npos || (at > 0 && ident(header[at - 1]))) continue;
    std::size_t i = at + keyword.size();
    while (i < header.size() && space(header[i])) ++i;
    std::size_t begin = i;
    while (i < header.size() && (ident(header[i]) || header[i] == ':')) ++i;
    return std::format("{} {}", keyword, header.substr(begin, i - begin));
  }
  return {};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The innermost named block open at `end`: its scope text and brace offset.
std::pair<std::string, std::size_t> enclosing_of(std::string_view code, std::size_t end) {
  struct Open {
    std::string name;
    std::size_t brace;
  };
  std::vector<Open> stack;
  // Where the header of the next block starts: just after the last ";", "{" or "}". The text from
  // there up to a "{" is what keyword_head judges.
  std::size_t statement = 0;
  for (std::size_t i = 0; i < end; ++i) {
    char c = code[i];
    if (c == ';') {
      statement = i + 1;
    } else if (c == '{') {
      stack.push_back({keyword_head(trimmed(code.substr(statement, i - statement))), i});
      statement = i + 1;
    } else if (c == '}') {
      if (!stack.empty()) stack.pop_back();
      statement = i + 1;
    }
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->name.empty()) continue;
    // The zero-based line of the brace tells two blocks of one name apart, such as overloads. It
    // also means that lines added above a block change its scope text, and with it k1.
    auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(it->brace), '\n');
    return {std::format("{}@{}", it->name, line), it->brace};
  }
  return {"", 0};
}

}  // namespace

std::string_view name_of(Context::Place place) {
  // Indexed by the value of Place, so the order here must follow the enumerators. The names are
  // part of the k1 and k2 texts; a changed name would no longer match keys kept before.
  static constexpr std::array<std::string_view, 6> NAMES = {"member",      "arrow", "qualified",
                                                            "unqualified", "call",  "other"};
  auto i = static_cast<std::uint32_t>(place);
  return i < NAMES.size() ? NAMES[i] : "?";
}

// Reads the word at the position, what stands before it and the scope around it. Nothing comes
// back on an include line, in a comment or literal, or, for kinds that ask about a whole word,
// where there is none.
std::optional<Context> context_at(std::string_view text, base::Position position, Kind kind) {
  using Place = Context::Place;
  auto offset = base::offset_at(text, position);
  if (!offset) return std::nullopt;
  std::size_t at = *offset;
  if (completion::on_include_line(text, at)) return std::nullopt;
  std::size_t word_begin = at;
  while (word_begin > 0 && ident(text[word_begin - 1])) --word_begin;
  bool reaches_start = word_begin == 0;
  std::size_t word_end = at;
  // Completion and signature help end the word at the caret; the other kinds extend it to the
  // right as well.
  bool whole_word = kind != Kind::completion && kind != Kind::signature_help;
  if (whole_word) {
    while (word_end < text.size() && ident(text[word_end])) ++word_end;
    if (word_end == word_begin) return std::nullopt;
  }
  std::string code = code_only(text, std::min(word_end + 1, text.size()));
  auto blanked = [&](std::size_t i) { return i < code.size() && code[i] == ' ' && !space(text[i]); };
  for (std::size_t i = word_begin; i < std::min(word_end, code.size()); ++i) {
    if (blanked(i)) return std::nullopt;
  }
  if (at > 0 && blanked(at - 1)) return std::nullopt;

  Context context;
  context.word = std::string(text.substr(word_begin, word_end - word_begin));
  context.word_begin = word_begin;
  context.word_end = word_end;
  if (kind == Kind::signature_help) {
    // Walks left to the innermost "(" still open at the caret. A closing bracket raises depth and
    // its opener lowers it again, so finished calls are skipped: in "f(g(1), " the scan passes
    // "g(1)" and stops at the "(" after f.
    std::size_t depth = 0;
    std::optional<std::size_t> paren;
    for (std::size_t i = std::min(at, code.size()); i > 0; --i) {
      char c = code[i - 1];
      if (c == ')' || c == ']' || c == '}') {
        ++depth;
      } else if (c == '(' || c == '[' || c == '{') {
        if (depth > 0) {
          --depth;
        } else if (c == '(') {
          paren = i - 1;
          break;
        } else if (c == '{') {
          return std::nullopt;
        }
      } else if (c == ';' && depth == 0) {
        return std::nullopt;
      }
    }
    if (!paren || *paren == 0) return std::nullopt;
    // Commas count only outside inner brackets, template ones included: "f(g<a, b>(), " adds one,
    // for the second argument.
    std::size_t inner = 0;
    for (std::size_t i = *paren + 1; i < std::min(at, code.size()); ++i) {
      char c = code[i];
      if (c == '<' || c == '(' || c == '[' || c == '{')
        ++inner;
      else if ((c == '>' || c == ')' || c == ']' || c == '}') && inner > 0)
        --inner;
      else if (c == ',' && inner == 0)
        ++context.argument;
    }
    context.place = Place::call;
    context.chain = chain_before(code, *paren);
    if (context.chain.empty()) return std::nullopt;
  } else if (reaches_start) {
    context.place = Place::unqualified;
  } else {
    std::size_t i = std::min(word_begin, code.size());
    while (i > 0 && space(code[i - 1])) --i;
    context.place = Place::unqualified;
    if (i > 0) {
      std::size_t b = i - 1;
      char c = code[b];
      if (c == '.') {
        context.place = Place::member;
        context.chain = chain_before(code, b);
      } else if (b == 0) {
        context.place = Place::unqualified;
      } else if (c == ':' && code[b - 1] == ':') {
        context.place = Place::qualified;
        context.chain = chain_before(code, b - 1);
        // Nothing before the "::" means the global scope; storing the bare "::" keeps that apart
        // from an empty chain.
        if (context.chain.empty()) context.chain = "::";
      } else if (c == '>' && code[b - 1] == '-') {
        context.place = Place::arrow;
        context.chain = chain_before(code, b - 1);
      }
    }
    // Without the object's expression there is nothing to build a key on, as in the designated
    // initializer "{.x".
    if ((context.place == Place::member || context.place == Place::arrow) && context.chain.empty()) return std::nullopt;
  }
  std::size_t end = std::min<std::size_t>(word_begin, code.size());
  auto [scope, anchor] = enclosing_of(code, end);
  context.scope = std::move(scope);
  // The hash covers the code from the enclosing brace up to the word but not the word itself, so
  // typing more of it changes nothing, nor does an edit before the brace.
  context.local_hash = hash::fnv1a(std::string_view(code).substr(anchor, end - anchor)) + 0x9e3779b97f4a7c15ULL;
  return context;
}

// The key holds no position, so questions with the same scope, place and chain share one entry.
// The leading digit keeps the k1, k2 and k3 texts apart in the one store.
std::string k1(std::string_view uri, Kind kind, Context const& context) {
  std::string key =
      std::format("1|{}|{}|{}|{}|{}", uri, name_of(kind), context.scope, name_of(context.place), context.chain);
  // Kinds valued below 2 leave the word out, so one kept answer serves whatever has been typed so
  // far.
  if (static_cast<std::int32_t>(kind) >= 2) key += "|" + context.word;
  return key;
}

std::string k2(Kind kind, Context::Place place, std::string_view type_key) {
  return std::format("2|{}|{}|{}", name_of(kind), name_of(place), type_key);
}

// A key for a qualified name that leaves out the file it was asked in. The qualifier comes with
// its alias expanded, so "fs::path" and "std::filesystem::path" can meet in one entry.
std::optional<std::string> k3(Kind kind, Context const& context, std::string_view qualifier) {
  bool qualified = context.place == Context::Place::qualified ||
                   (kind == Kind::signature_help && context.chain.find("::") != std::string::npos);
  if (!qualified) return std::nullopt;
  std::string key = std::format("3|{}|{}", name_of(kind), qualifier);
  if (static_cast<std::int32_t>(kind) >= 2) key += "::" + context.word;
  return key;
}

std::string type_key(std::string_view type_name, std::string_view path, std::int32_t line) {
  return std::format("{}@{}:{}", type_name, path, line);
}

// Replaces the leading name of a chain if the text declares it as a namespace alias: with
// "namespace fs = std::filesystem;" the chain "fs::path" becomes "std::filesystem::path". The
// first fitting declaration counts, wherever it stands, and its target is not expanded again.
std::string expand_aliases(std::string_view text, std::string_view chain) {
  std::size_t sep = chain.find("::");
  std::string_view head = chain.substr(0, sep);
  if (head.empty()) return std::string(chain);
  std::string code = code_only(text, text.size());
  constexpr std::string_view NS = "namespace";
  for (std::size_t at = code.find(NS); at != std::string::npos; at = code.find(NS, at + 1)) {
    if (at > 0 && ident(code[at - 1])) continue;
    std::size_t i = at + NS.size();
    if (i >= code.size() || !space(code[i])) continue;
    while (i < code.size() && space(code[i])) ++i;
    std::size_t begin = i;
    while (i < code.size() && ident(code[i])) ++i;
    if (std::string_view(code).substr(begin, i - begin) != head) continue;
    while (i < code.size() && space(code[i])) ++i;
    if (i >= code.size() || code[i] != '=') continue;
    std::size_t semicolon = code.find(';', i);
    if (semicolon == std::string::npos) continue;
    std::string target = without_spaces(std::string_view(code).substr(i + 1, semicolon - i - 1));
    if (target.starts_with("::")) target.erase(0, 2);
    if (target.empty()) continue;
    if (sep == std::string_view::npos) return target;
    return target + std::string(chain.substr(sep));
  }
  return std::string(chain);
}

// Works out from the text alone what type a name was declared with, going back from offset to the
// nearest spot shaped like a declaration. "static std::map<int, A>& m;" gives "std::map<int, A>"
// for m.
std::optional<std::string> declared_type(std::string_view text, std::uint64_t offset, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string code = code_only(text, offset);
  if (code.empty()) return std::nullopt;
  for (std::size_t at = code.rfind(name); at != std::string::npos;
       at = at == 0 ? std::string::npos : code.rfind(name, at - 1)) {
    std::size_t after = at + name.size();
    if ((at > 0 && ident(code[at - 1])) || (after < code.size() && ident(code[after]))) continue;
    std::size_t next = after;
    while (next < code.size() && space(code[next])) ++next;
    // What follows the name tells a declaration from a use: "m." and "m(" are passed over, while
    // the end of the text is accepted.
    if (next < code.size() && std::string_view(")=,;[{").find(code[next]) == std::string_view::npos) continue;
    std::size_t start = at, depth = 0;
    while (start > 0) {
      char c = code[start - 1];
      // A comma inside angle brackets belongs to the type; at depth 0 it ends the walk, as between
      // two parameters.
      if (c == '>')
        ++depth;
      else if (c == '<' && depth > 0)
        --depth;
      else if (depth == 0 && std::string_view("(),.;={}").find(c) != std::string_view::npos)
        break;
      --start;
    }
    std::string type;
    for (std::size_t i = start; i < at; ++i) {
      if (space(code[i])) {
        if (!type.empty() && type.back() != ' ') type.push_back(' ');
      } else {
        type.push_back(code[i]);
      }
    }
    for (std::string_view word :
         {"const ", "constexpr ", "static ", "inline ", "mutable ", "volatile ", "thread_local ", "extern "}) {
      for (std::size_t w = type.find(word); w != std::string::npos && (w == 0 || type[w - 1] == ' ');
           w = type.find(word)) {
        type.erase(w, word.size());
      }
    }
    while (!type.empty() && (type.back() == ' ' || type.back() == '&' || type.back() == '*')) type.pop_back();
    while (!type.empty() && type.front() == ' ') type.erase(0, 1);
    // The nearest declaration hides older ones, so with auto the search ends here and does not go
    // on to another variable of the same name.
    if (type == "auto" || type.starts_with("auto ")) return std::nullopt;
    static constexpr std::array<std::string_view, 7> NOT_TYPES = {"return", "case",      "else",    "delete",
                                                                  "throw",  "co_return", "co_yield"};
    // These are uses, not declarations: "x = m;" leaves an empty type and "return m;" leaves the
    // word return. The search goes on further up.
    if (type.empty() || (type.size() >= 8 && type.starts_with("decltype")) ||
        type.find_first_of("().;=[]{}") != std::string::npos ||
        std::ranges::contains(NOT_TYPES, std::string_view(type)))
      continue;
    return type;
  }
  return std::nullopt;
}

}  // namespace orchestrator::answer
