// Symbols, their references and their calls, asked of the engines without an
// editor.
//
// find_symbols turns a SymbolTarget (an id from an earlier answer, a plain or
// qualified name, or a file position) into Symbol records: candidates come
// from the engines' workspace/symbol answer (and, when that has none, from
// the exported declarations of the workspace's interface units), the core
// engine's textDocument/symbolInfo gives the id and the declaration and
// definition, textDocument/hover the signature, type and documentation, and
// textDocument/definition a definition symbolInfo left out. A process-wide
// registry remembers where each id was found last, so a later lookup by id
// asks at that place first; it is the one thing here that is locked.
//
// find_references opens the files that can see the symbol (its module's
// units, its importers, the importers of modules that re-export it, up to 48;
// for a header's symbol the files that include the header and the
// neighbourhoods of the modules that do), and the file a position target
// asked from, waits for their analysis and asks for textDocument/references
// from that position, else from the declaration; find_calls
// places references inside the functions of their files' outlines (callers)
// or asks the call hierarchy (callees). With a core engine that does not
// find every use across modules, the files that see the symbol only through
// an import are still opened and asked, but named as not searched, with the
// reason.
//
// Everything runs on the thread that drives the view, bounded by one
// deadline that every wait and request inherits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/query/view.h"

namespace ai::query {

struct Symbol {
  std::string id;
  std::string name;
  std::string qualified_name;
  std::string kind;
  std::string module;
  std::optional<spec::Location> declaration;
  std::optional<spec::Location> definition;
  std::string signature;
  std::string type;
  std::string documentation;
  // Where a target by position asked from; the search starts there, as an
  // editor's does. Not written out.
  std::optional<spec::Location> asked_at;
  // The engine read the declaration as code it could not make sense of (a
  // header read without the files that include it).
  bool misread = false;

  // The declaration, else the definition; null without either.
  spec::Location const* look_from() const;
};

struct SymbolTarget {
  std::string id;
  std::string name;
  std::string file;
  std::int32_t line = 0;    // 1-based; below 1: no position
  std::int32_t column = 0;  // 1-based; below 1 counts as 1
  std::string kind;         // filters name searches
  std::string module;       // filters name searches
};

struct Symbols {
  spec::Snapshot snapshot;
  std::vector<Symbol> symbols;
  std::uint64_t total = 0;
  bool truncated = false;
};

Result<Symbols> find_symbols(View& view, SymbolTarget const& target, Limit limit, bool describe, Deadline deadline);
// Exactly one symbol other than a module (unless the target asks for a
// module kind), or "not-found" or "ambiguous" with the candidates.
Result<Symbol> resolve_symbol(View& view, SymbolTarget const& target, Deadline deadline);
// The order of answers: module, file, line, column, qualified name.
bool before(Symbol const& a, Symbol const& b);

json to_json(Symbol const& symbol);
json to_json(Symbols const& symbols);

// The parts of a hover's Markdown text.
struct HoverParts {
  std::string kind;
  std::string name;
  std::string type;
  std::string documentation;
  std::string signature;
  std::string scope;
};

HoverParts parse_hover(std::string_view text);
// The plain name an engine's symbol id (a USR) names; empty when none.
std::string name_from_usr(std::string_view usr);
// A hover kind word in the words of symbol kinds ("instance-method" is a
// "method"); other words unchanged.
std::string_view kind_from_hover(std::string_view word);

struct ReferenceGroup {
  std::string module;
  std::string file;
  std::vector<spec::Location> references;
};

// How far a search reached: the files searched, and the display paths of
// those that can see the symbol and were not (past the file cap, or out of
// the engine's sight); `reason` is empty unless the engine is why.
struct SearchScope {
  std::uint64_t searched_files = 0;
  std::vector<std::string> unsearched;
  std::string reason;
  // Not every file that can see the symbol is known (the trace of a header's
  // includers stopped at its bound).
  bool untraced = false;
  bool complete() const { return unsearched.empty() && !untraced; }
};

struct References {
  spec::Snapshot snapshot;
  Symbol symbol;
  std::vector<ReferenceGroup> groups;
  std::uint64_t total = 0;
  bool truncated = false;
  SearchScope scope;
};

// Files of the symbol's module neighbourhood opened and searched at most.
inline constexpr std::size_t MOST_SEARCHED_FILES = 48;

Result<References> find_references(View& view, SymbolTarget const& target, bool include_declaration, Limit limit,
                                   Deadline deadline);
json to_json(References const& references);

enum class CallDirection : std::int32_t { callers = 0, callees = 1 };

struct Call {
  Symbol symbol;
  std::vector<spec::Location> sites;
};

struct Calls {
  spec::Snapshot snapshot;
  Symbol symbol;
  CallDirection direction = CallDirection::callers;
  std::vector<Call> calls;
  std::uint64_t total = 0;
  bool truncated = false;
  SearchScope scope;
};

Result<Calls> find_calls(View& view, SymbolTarget const& target, CallDirection direction, Limit limit,
                         Deadline deadline);
json to_json(Calls const& calls);

}  // namespace ai::query
