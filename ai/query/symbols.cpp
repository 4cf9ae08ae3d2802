// Symbol lookup: by position, by id through the known-symbol registry, and by
// name through the engines' workspace symbols.
#include "ai/query/symbols.h"

#include <algorithm>
#include <format>
#include <iterator>
#include <map>
#include <mutex>

#include "ai/query/files.h"
#include "ai/query/modules.h"
#include "ai/query/search.h"
#include "cxx/lexer.h"
#include "engine/native/index.h"
#include "project/scan.h"

namespace ai::query {

namespace detail {

bool may_define(std::string_view text, std::string_view name) {
  auto identifier_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  if (name.empty() || !std::ranges::all_of(name, identifier_byte) || (name[0] >= '0' && name[0] <= '9')) return true;
  cxx::Lexer lexer(text, {.directives = cxx::Directives::lexed});
  std::optional<cxx::Token> last;
  while (auto token = lexer.next()) {
    if (token->is(name)) return true;
    if (last && last->punct('#')) {
      if (token->punct('#') && last->end() == token->offset) return true;
      if (token->is("include") || token->is("include_next") || token->is("import") || token->is("embed")) return true;
    }
    last = token;
  }
  return false;
}

}  // namespace detail

namespace {

using detail::EMPTY_OBJECT;
using detail::member_or;

struct Candidate {
  std::string name;
  std::string container;
  std::int64_t kind = 0;
  std::string file;
  json range;
};

struct KnownSymbol {
  std::string file;
  std::int32_t line = 0;
  std::int32_t column = 0;
};

constexpr std::size_t MOST_KNOWN = 20000;
// Units of a symbol's module opened before its definition is asked for.
constexpr std::size_t MOST_DEFINITION_UNITS = 48;

std::mutex& known_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by known_mutex.
std::map<std::string, KnownSymbol>& known_symbols() {
  static std::map<std::string, KnownSymbol> known;
  return known;
}

std::string known_key(View const& view, std::string_view id) { return std::format("{}\n{}", view.root(), id); }

std::string without_trailing_scope(std::string text) {
  while (text.size() >= 2 && text.ends_with("::")) text.resize(text.size() - 2);
  return text;
}

std::string joined(std::string const& container, std::string const& name) {
  return container.empty() ? name : container + "::" + name;
}

Symbols one_symbol(View& view, Symbol symbol) {
  Symbols out;
  out.symbols.push_back(std::move(symbol));
  out.total = 1;
  out.snapshot = view.snapshot();
  return out;
}

std::optional<json> symbol_info(View& view, std::string const& path, json position, Deadline deadline) {
  view.open(path);
  auto answer =
      view.request("textDocument/symbolInfo",
                   json{{"textDocument", view.text_document(path)}, {"position", std::move(position)}}, deadline);
  if (!answer || !answer->is_array() || answer->empty() || !answer->front().is_object()) return std::nullopt;
  return answer->front();
}

void apply_symbol_info(View& view, Symbol& symbol, json const& entry) {
  if (auto usr = lsp::string_at(entry, "usr"); usr && !usr->empty()) symbol.id = *usr;
  if (auto name = lsp::string_at(entry, "name"); name && !name->empty()) symbol.name = *name;
  symbol.qualified_name =
      joined(without_trailing_scope(lsp::string_at(entry, "containerName").value_or("")), symbol.name);
  if (json const* range = lsp::find(entry, "declarationRange")) {
    if (auto place = view.location(*range)) symbol.declaration = std::move(*place);
  }
  if (json const* range = lsp::find(entry, "definitionRange")) {
    if (auto place = view.location(*range)) symbol.definition = std::move(*place);
  }
}

// The units of the module a file belongs to where a definition of `name`
// may lie; none for a file outside every module. The engine finds a
// definition only in the files it has built, and every unit left out is
// one build less to wait for.
std::vector<std::string> module_units(View& view, std::string const& path, std::string_view name) {
  std::string module = view.module_of(path);
  if (module.empty()) return {};
  std::string base = module.substr(0, module.find(':'));
  auto const& modules = view.index();
  std::vector<std::string> units;
  for (std::string const& file : modules.files()) {
    if (units.size() >= MOST_DEFINITION_UNITS) break;
    project::ScanResult const* scan = modules.scan_of(file);
    if (scan == nullptr || !scan->declaration || scan->declaration->name != base) continue;
    if (detail::may_define(view.text_of(file), name)) units.push_back(file);
  }
  return units;
}

// Opens the file and then the units of its module that may define `name`.
// The engine builds them side by side, so the definition asked after the
// file's own answer does not wait for a second round of builds.
void open_with_module_units(View& view, std::string const& path, std::string_view name) {
  view.open(path);
  for (std::string const& unit : module_units(view, path, name)) view.open(unit);
}

// A using-declaration's id ends in "@UD@" and its name, in whatever
// namespace it stands ("c:@UD@f" at file scope, "c:@N@lib@UD@f" in lib):
// nothing else is declared inside one.
bool names_a_using_declaration(std::string_view id) {
  return id.starts_with("c:") && id.find("@UD@") != std::string_view::npos;
}

void find_definition(View& view, Symbol& symbol, Deadline deadline) {
  if (symbol.definition || !symbol.declaration) return;
  std::string path = view.path_of(symbol.declaration->file);
  if (view.module_of(path).empty()) return;
  std::vector<std::string> units = module_units(view, path, symbol.name);
  for (std::string const& unit : units) view.open(unit);
  view.kernel().wait_until([&] { return all_fresh(view, units); }, milliseconds_left(deadline));
  auto answer =
      view.request("textDocument/definition",
                   json{{"textDocument", view.text_document(path)},
                        {"position", view.lsp_position(path, symbol.declaration->line, symbol.declaration->column)}},
                   deadline);
  if (!answer) return;
  json const* first = &*answer;
  if (answer->is_array()) {
    if (answer->empty()) return;
    first = &answer->front();
  }
  auto place = view.location(*first);
  if (!place || (place->file == symbol.declaration->file && place->line == symbol.declaration->line)) return;
  // A module's own symbol is defined in the module: the engine's index takes
  // a function of another module or of a header with the same signature for
  // it. A using-declaration names what another file defines.
  auto base_of = [&](std::string const& file) {
    std::string module = view.module_of(view.path_of(file));
    return module.substr(0, module.find(':'));
  };
  if (!names_a_using_declaration(symbol.id) && base_of(place->file) != base_of(symbol.declaration->file)) return;
  symbol.definition = std::move(*place);
}

std::string hover_text(json const& answer) {
  json const& contents = member_or(answer, "contents", json());
  if (contents.is_object()) return lsp::string_at(contents, "value").value_or("");
  if (contents.is_string()) return contents.get<std::string>();
  std::string text;
  if (contents.is_array()) {
    for (json const& part : contents) {
      if (part.is_string()) {
        text += part.get<std::string>();
      } else {
        text += lsp::string_at(part, "value").value_or("");
      }
    }
  }
  return text;
}

// Clang's text for an expression it could not make sense of.
constexpr std::string_view RECOVERY_EXPRESSION = "<recovery-expr>";

void describe(View& view, Symbol& symbol, Deadline deadline) {
  // The place asked from reads the declaration with what surrounds it; a
  // header opened alone may not (a concept taken for a variable).
  spec::Location const* from = symbol.asked_at ? &*symbol.asked_at : symbol.look_from();
  if (from == nullptr) return;
  std::string path = view.path_of(from->file);
  view.open(path);
  auto answer = view.request(
      "textDocument/hover",
      json{{"textDocument", view.text_document(path)}, {"position", view.lsp_position(path, from->line, from->column)}},
      deadline);
  if (!answer) return;
  HoverParts parts = parse_hover(answer->is_object() ? hover_text(*answer) : std::string());
  symbol.signature = parts.signature;
  symbol.type = parts.type;
  symbol.documentation = parts.documentation;
  if (symbol.kind.empty() || symbol.kind == "unknown") symbol.kind = std::string(kind_from_hover(parts.kind));
  if (symbol.name.empty()) symbol.name = parts.name;
  if (symbol.qualified_name.empty())
    symbol.qualified_name = parts.scope.empty() ? symbol.name : parts.scope + "::" + symbol.name;
  if (symbol.signature.contains(RECOVERY_EXPRESSION) || symbol.type.contains(RECOVERY_EXPRESSION)) {
    symbol.misread = true;
    view.note_not_authoritative(std::format(
        "The compiler read {} in {} without making sense of it ({}); what it says of the symbol may be wrong.",
        symbol.name.empty() ? std::string("the symbol") : symbol.name, from->file, symbol.signature));
  }
}

void finish(View& view, Symbol& symbol) {
  spec::Location const* from = symbol.look_from();
  if (from != nullptr && symbol.module.empty()) symbol.module = view.module_of(view.path_of(from->file));
  if (symbol.id.empty() || from == nullptr) return;
  KnownSymbol known{view.path_of(from->file), from->line, from->column};
  std::string key = known_key(view, symbol.id);
  std::lock_guard lock(known_mutex());
  auto& registry = known_symbols();
  if (registry.size() > MOST_KNOWN) registry.clear();
  registry[key] = std::move(known);
}

Result<Symbol> symbol_at(View& view, std::string const& path, std::int32_t line, std::int32_t column,
                         Deadline deadline) {
  auto entry = symbol_info(view, path, view.lsp_position(path, line, column), deadline);
  if (!entry) {
    std::string const place = std::format("{}:{}:{}", view.display(path), line, column);
    // An engine that is down answers nothing: that is no proof of absence.
    if (auto down = view.core_engine_down()) {
      return std::unexpected(
          Failure{"unavailable", std::format("no symbol found at {}, and the answer is incomplete: {}", place, *down),
                  nullptr});
    }
    // Nor is an engine that did not answer in time (building the modules
    // the file imports, on a cold start).
    if (!view.answered()) return std::unexpected(timed_out(std::format("what is at {}", place)));
    return std::unexpected(not_found(std::format("no symbol at {}", place)));
  }
  Symbol symbol;
  std::string const asked_text = view.text_of(path);
  symbol.asked_at =
      spec::location_in(asked_text, view.display(path), spec::lsp_position(asked_text, line, column), std::nullopt);
  apply_symbol_info(view, symbol, *entry);
  find_definition(view, symbol, deadline);
  if (!symbol.declaration && !symbol.definition) symbol.declaration = symbol.asked_at;
  describe(view, symbol, deadline);
  finish(view, symbol);
  return symbol;
}

// The editor's symbol kind of an exported declaration.
std::int64_t lsp_kind(engine::native::index::DeclarationKind kind) {
  using K = engine::native::index::DeclarationKind;
  switch (kind) {
    case K::function: return 12;
    case K::class_: return 5;
    case K::struct_:
    case K::union_: return 23;
    case K::enum_: return 10;
    case K::concept_: return 11;
    case K::alias: return 5;
    case K::variable: return 13;
    case K::namespace_: return 3;
    default: return 0;
  }
}

struct Name {
  std::string whole;
  std::string qualifier;
  std::string leaf;

  bool admits(Candidate const& candidate) const {
    if (candidate.kind == 2) return candidate.name == whole;
    if (candidate.name != leaf) return false;
    return qualifier.empty() || candidate.container == qualifier || candidate.container.ends_with("::" + qualifier);
  }
};

// The engines' workspace symbols for one query text that the name admits;
// nothing when no answer came in time.
std::optional<std::vector<Candidate>> asked_candidates(View& view, Name const& name, std::string const& query,
                                                       Deadline deadline) {
  auto answer = view.request("workspace/symbol", json{{"query", query}}, deadline);
  if (!answer) return std::nullopt;
  std::vector<Candidate> out;
  if (!answer->is_array()) return out;
  for (json const& element : *answer) {
    if (!element.is_object()) continue;
    Candidate candidate;
    candidate.name = lsp::string_at(element, "name").value_or("");
    candidate.container = without_trailing_scope(lsp::string_at(element, "containerName").value_or(""));
    candidate.kind = lsp::int_at(element, "kind").value_or(0);
    json const& location = member_or(element, "location", EMPTY_OBJECT);
    auto uri = lsp::string_at(location, "uri");
    if (!uri) continue;
    auto path = view.path_of_uri(*uri);
    if (!path) continue;
    candidate.file = std::move(*path);
    candidate.range = member_or(location, "range", EMPTY_OBJECT);
    if (name.admits(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

// The exported declarations of the workspace's interface units that the name
// admits, as candidates.
std::vector<Candidate> exported_candidates(View& view, Name const& name) {
  std::vector<Candidate> out;
  for (ExportedPlace const& place : exported_named(view, name.leaf)) {
    auto const& declaration = place.declaration;
    Candidate candidate;
    candidate.name = declaration.name;
    std::string_view qualified = declaration.qualified_name;
    if (qualified.ends_with(declaration.name)) qualified.remove_suffix(declaration.name.size());
    candidate.container = without_trailing_scope(std::string(qualified));
    candidate.kind = lsp_kind(declaration.kind);
    candidate.file = view.path_of(place.file);
    candidate.range =
        json{{"start", {{"line", declaration.range.start.line}, {"character", declaration.range.start.character}}},
             {"end", {{"line", declaration.range.end.line}, {"character", declaration.range.end.character}}}};
    if (name.admits(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

std::string candidate_module(View& view, Candidate const& candidate) {
  return candidate.kind == 2 ? candidate.name : view.module_of(candidate.file);
}

Result<std::vector<Candidate>> candidates_by_name(View& view, std::string_view text, Deadline deadline) {
  Name name;
  name.whole = std::string(text);
  if (auto split = text.rfind("::"); split != std::string_view::npos) {
    name.qualifier = without_trailing_scope(std::string(text.substr(0, split)));
    name.leaf = std::string(text.substr(split + 2));
  } else {
    name.leaf = name.whole;
  }
  if (name.leaf.empty()) return std::unexpected(invalid_arguments("a symbol name is empty"));
  // An engine may know nothing of a module's exported names until it has
  // read an importer; the module index knows where they are declared, and
  // the core engine can tell what is there. Without one, the agents' lookup
  // answers from the index itself, with the declarations' text.
  std::vector<Candidate> exported;
  if (view.has_core_engine()) exported = exported_candidates(view, name);
  // Where the module index names the files, those are what the question
  // needs: the engine's answer is taken as its index stands (the snapshot
  // says when it is still being built), not after the whole index, which
  // on a first query can take minutes on a busy machine.
  if (exported.empty()) {
    view.settle_index(deadline);
  } else {
    open_with_module_units(view, exported.front().file, name.leaf);
    view.begin_index(deadline, exported.front().file);
  }
  // The engines cap their answer (clangd at 100 symbols), so a short leaf
  // can crowd the one wanted out: the qualified text is asked first.
  std::optional<std::vector<Candidate>> asked;
  // An empty answer that was not the engines' own proves nothing absent.
  bool unanswered = false;
  if (!name.qualifier.empty()) {
    asked = asked_candidates(view, name, name.whole, deadline);
    if (!asked) return std::unexpected(timed_out("workspace/symbol"));
    unanswered = !view.answered();
  }
  if (!asked || asked->empty()) {
    asked = asked_candidates(view, name, name.leaf, deadline);
    if (!asked) return std::unexpected(timed_out("workspace/symbol"));
    unanswered = unanswered || !view.answered();
  }
  // The engine places a symbol where it is defined when it knows that, and
  // the index where it is declared: one of its module under the same name
  // is the same symbol.
  auto module_base = [&](Candidate const& candidate) {
    std::string module = candidate_module(view, candidate);
    return module.substr(0, module.find(':'));
  };
  std::vector<std::string> answered_bases;
  if (!exported.empty()) std::ranges::transform(*asked, std::back_inserter(answered_bases), module_base);
  std::size_t answered = asked->size();
  for (Candidate& candidate : exported) {
    std::string base = module_base(candidate);
    bool known = false;
    for (std::size_t i = 0; i < answered && !known; ++i) {
      Candidate const& other = (*asked)[i];
      known = other.name == candidate.name && other.container == candidate.container && answered_bases[i] == base;
    }
    if (!known) asked->push_back(std::move(candidate));
  }
  if (asked->empty() && unanswered) return std::unexpected(timed_out("workspace/symbol"));
  return std::move(*asked);
}

bool module_admits(std::string_view filter, std::string_view module) {
  return module == filter ||
         (module.size() > filter.size() && module.starts_with(filter) && module[filter.size()] == ':');
}

Result<Symbols> by_id(View& view, SymbolTarget const& target, bool describe_symbol, Deadline deadline) {
  if (!view.has_core_engine()) return std::unexpected(no_core_engine());
  std::optional<KnownSymbol> known;
  {
    std::lock_guard lock(known_mutex());
    auto& registry = known_symbols();
    if (auto it = registry.find(known_key(view, target.id)); it != registry.end()) known = it->second;
  }
  if (known) {
    auto symbol = symbol_at(view, known->file, known->line, known->column, deadline);
    if (symbol && symbol->id == target.id) return one_symbol(view, std::move(*symbol));
  }
  std::string name = !target.name.empty() ? target.name : name_from_usr(target.id);
  if (name.empty()) return std::unexpected(not_found(std::format("no symbol with identifier {}", target.id)));
  auto candidates = candidates_by_name(view, name, deadline);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  bool unanswered = false;  // an engine that did not answer proves no candidate another symbol
  for (Candidate const& candidate : *candidates) {
    auto entry = symbol_info(view, candidate.file, member_or(candidate.range, "start", EMPTY_OBJECT), deadline);
    if (!entry && !view.answered()) unanswered = true;
    if (!entry || lsp::string_at(*entry, "usr") != target.id) continue;
    Symbol symbol;
    symbol.kind = std::string(symbol_kind_name(candidate.kind));
    apply_symbol_info(view, symbol, *entry);
    if (describe_symbol) describe(view, symbol, deadline);
    finish(view, symbol);
    return one_symbol(view, std::move(symbol));
  }
  if (unanswered) return std::unexpected(timed_out(std::format("which symbol has identifier {}", target.id)));
  return std::unexpected(not_found(std::format("no symbol with identifier {}", target.id)));
}

Result<Symbols> by_name(View& view, SymbolTarget const& target, Limit limit, bool describe_symbol, Deadline deadline) {
  if (target.name.empty())
    return std::unexpected(invalid_arguments("name a symbol by id, by name, or by file, line and column"));
  auto candidates = candidates_by_name(view, target.name, deadline);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::vector<Candidate> kept;
  for (Candidate& candidate : *candidates) {
    if (!target.kind.empty() && symbol_kind_name(candidate.kind) != target.kind) continue;
    if (!target.module.empty() && !module_admits(target.module, candidate_module(view, candidate))) continue;
    kept.push_back(std::move(candidate));
  }
  Symbols out;
  out.total = kept.size();
  bool core = view.has_core_engine();
  for (Candidate const& candidate : kept) {
    if (out.symbols.size() >= limit) break;
    Symbol symbol;
    symbol.name = candidate.name;
    symbol.kind = std::string(symbol_kind_name(candidate.kind));
    symbol.qualified_name = joined(candidate.container, candidate.name);
    spec::Location place = view.location(candidate.file, candidate.range);
    if (candidate.kind == 2) {
      symbol.module = candidate.name;
      symbol.declaration = std::move(place);
    } else if (core) {
      auto start = member_or(candidate.range, "start", EMPTY_OBJECT);
      if (auto entry = symbol_info(view, candidate.file, start, deadline)) apply_symbol_info(view, symbol, *entry);
      if (!symbol.declaration && !symbol.definition) symbol.declaration = std::move(place);
      find_definition(view, symbol, deadline);
      if (describe_symbol) describe(view, symbol, deadline);
    } else {
      symbol.declaration = std::move(place);
    }
    finish(view, symbol);
    // One id in two modules (or a module and a header) is two symbols: the
    // engine's ids leave out the module a declaration is attached to.
    auto base_of = [](std::string const& module) { return module.substr(0, module.find(':')); };
    auto same = symbol.id.empty() ? out.symbols.end() : std::ranges::find_if(out.symbols, [&](Symbol const& other) {
      return other.id == symbol.id && base_of(other.module) == base_of(symbol.module);
    });
    if (same == out.symbols.end()) {
      out.symbols.push_back(std::move(symbol));
      continue;
    }
    if (!same->declaration) same->declaration = std::move(symbol.declaration);
    if (!same->definition) same->definition = std::move(symbol.definition);
    if (same->signature.empty()) same->signature = std::move(symbol.signature);
    if (same->documentation.empty()) same->documentation = std::move(symbol.documentation);
    --out.total;
  }
  out.truncated = out.total > out.symbols.size();
  std::ranges::sort(out.symbols, before);
  out.snapshot = view.snapshot();
  return out;
}

std::tuple<std::string const&, std::string_view, std::int32_t, std::int32_t, std::string const&> sort_key(
    Symbol const& symbol) {
  spec::Location const* from = symbol.look_from();
  if (from == nullptr) return {symbol.module, std::string_view(), 0, 0, symbol.qualified_name};
  return {symbol.module, from->file, from->line, from->column, symbol.qualified_name};
}

}  // namespace

spec::Location const* Symbol::look_from() const {
  if (declaration) return &*declaration;
  if (definition) return &*definition;
  return nullptr;
}

bool before(Symbol const& a, Symbol const& b) { return sort_key(a) < sort_key(b); }

Result<Symbols> find_symbols(View& view, SymbolTarget const& target, Limit limit, bool describe_symbol,
                             Deadline deadline) {
  view.refresh();
  view.settle(deadline);
  if (!target.file.empty() && target.line >= 1) {
    if (!view.has_core_engine()) return std::unexpected(no_core_engine());
    std::string path = view.path_of(target.file);
    if (view.text_of(path).empty())
      return std::unexpected(invalid_arguments(std::format("no such file: {}", target.file)));
    auto symbol = symbol_at(view, path, target.line, std::max(target.column, 1), deadline);
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    return one_symbol(view, std::move(*symbol));
  }
  if (!target.id.empty()) return by_id(view, target, describe_symbol, deadline);
  return by_name(view, target, limit, describe_symbol, deadline);
}

Result<Symbol> resolve_symbol(View& view, SymbolTarget const& target, Deadline deadline) {
  auto found = find_symbols(view, target, 20, false, deadline);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<Symbol> left;
  for (Symbol& symbol : found->symbols) {
    if (target.kind == "module" || symbol.kind != "module") left.push_back(std::move(symbol));
  }
  std::string named = !target.name.empty() ? target.name : target.id;
  if (left.empty()) return std::unexpected(not_found(std::format("no symbol named {}", named)));
  if (left.size() == 1) return std::move(left.front());
  // The message lists them, so a person reading only the error line has
  // the ids to choose from.
  json candidates = json::array();
  std::string listed;
  for (Symbol const& symbol : left) {
    candidates.push_back(to_json(symbol));
    spec::Location const* at = symbol.look_from();
    listed += std::format("\n  {} {} {}", symbol.id.empty() ? "(no id)" : symbol.id, symbol.kind,
                          at != nullptr ? std::format("{}:{}", at->file, at->line) : std::string("(no place)"));
  }
  return std::unexpected(Failure{
      "ambiguous", std::format("{} symbols are named {}; name one by its id:{}", left.size(), target.name, listed),
      std::move(candidates)});
}

json to_json(Symbol const& symbol) {
  json out{{"kind", symbol.kind}, {"name", symbol.name}, {"qualifiedName", symbol.qualified_name}};
  if (symbol.declaration) out["declaration"] = spec::to_json(*symbol.declaration);
  if (symbol.definition) out["definition"] = spec::to_json(*symbol.definition);
  if (!symbol.documentation.empty()) out["documentation"] = symbol.documentation;
  if (!symbol.id.empty()) out["id"] = symbol.id;
  if (!symbol.module.empty()) out["module"] = symbol.module;
  if (!symbol.signature.empty()) out["signature"] = symbol.signature;
  if (!symbol.type.empty()) out["type"] = symbol.type;
  return out;
}

json to_json(Symbols const& symbols) {
  json list = json::array();
  for (Symbol const& symbol : symbols.symbols) list.push_back(to_json(symbol));
  return json{{"snapshot", spec::to_json(symbols.snapshot)},
              {"symbols", std::move(list)},
              {"total", symbols.total},
              {"truncated", symbols.truncated}};
}

}  // namespace ai::query
