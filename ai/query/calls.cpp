// The call hierarchy: callers from the references placed in their files'
// outlines, callees from the engine's outgoing calls.
#include <format>
#include <map>

#include "ai/query/search.h"

namespace ai::query {

namespace {

using detail::EMPTY_ARRAY;
using detail::EMPTY_OBJECT;
using detail::member_or;

struct Enclosing {
  std::string name;
  std::string qualified_name;
  std::int64_t kind = 0;
  json selection_range;
};

bool function_like(std::int64_t kind) { return kind == 6 || kind == 9 || kind == 12 || kind == 25; }
bool scope_giving(std::int64_t kind) { return kind == 3 || kind == 5 || kind == 10 || kind == 23; }

std::pair<std::int64_t, std::int64_t> point(json const& position) {
  return {lsp::int_at(position, "line").value_or(0), lsp::int_at(position, "character").value_or(0)};
}

void find_enclosing(json const& outline, json const& position, std::string const& prefix,
                    std::optional<Enclosing>& found) {
  if (!outline.is_array()) return;
  auto at = point(position);
  for (json const& element : outline) {
    if (!element.is_object()) continue;
    json const& range = member_or(element, "range", EMPTY_OBJECT);
    if (at < point(member_or(range, "start", EMPTY_OBJECT)) || point(member_or(range, "end", EMPTY_OBJECT)) < at)
      continue;
    std::int64_t kind = lsp::int_at(element, "kind").value_or(0);
    std::string name = lsp::string_at(element, "name").value_or("");
    std::string qualified = prefix.empty() ? name : prefix + "::" + name;
    if (function_like(kind))
      found = Enclosing{name, qualified, kind, member_or(element, "selectionRange", EMPTY_OBJECT)};
    find_enclosing(member_or(element, "children", EMPTY_ARRAY), position, scope_giving(kind) ? qualified : prefix,
                   found);
  }
}

Result<std::vector<Call>> callers(View& view, Symbol const& symbol, SearchScope& scope, Deadline deadline) {
  auto found = detail::references_of(view, symbol, false, deadline);
  if (!found) return std::unexpected(std::move(found.error()));
  scope = std::move(found->second);
  std::map<std::string, json> outlines;
  std::map<std::string, std::size_t> index_of;
  std::vector<Call> calls;
  for (auto& reference : found->first) {
    auto outline = outlines.find(reference.path);
    if (outline == outlines.end()) {
      auto answer = view.request("textDocument/documentSymbol",
                                 json{{"textDocument", view.text_document(reference.path)}}, deadline);
      outline = outlines.emplace(reference.path, answer ? std::move(*answer) : json::array()).first;
    }
    std::optional<Enclosing> enclosing;
    find_enclosing(outline->second, member_or(reference.range, "start", EMPTY_OBJECT), "", enclosing);
    if (!enclosing) continue;
    std::string key = reference.path + "\n" + lsp::dump(enclosing->selection_range);
    auto [slot, fresh] = index_of.emplace(key, calls.size());
    if (fresh) {
      Call call;
      call.symbol.name = enclosing->name;
      call.symbol.qualified_name = enclosing->qualified_name;
      call.symbol.kind = std::string(symbol_kind_name(enclosing->kind));
      call.symbol.definition = view.location(reference.path, enclosing->selection_range);
      call.symbol.module = reference.module;
      calls.push_back(std::move(call));
    }
    calls[slot->second].sites.push_back(std::move(reference.location));
  }
  return calls;
}

// The callee's qualified name: an engine that already qualifies its detail
// ("ui::Widget::f" for f) is taken as it is.
std::string callee_name(std::string detail, std::string const& name) {
  while (detail.size() >= 2 && detail.ends_with("::")) detail.resize(detail.size() - 2);
  if (detail.empty()) return name;
  if (detail == name || detail.ends_with("::" + name)) return detail;
  return detail + "::" + name;
}

Result<std::vector<Call>> callees(View& view, Symbol const& symbol, SearchScope& scope, Deadline deadline) {
  spec::Location const* from = symbol.definition ? &*symbol.definition : symbol.look_from();
  if (from == nullptr)
    return std::unexpected(not_found(std::format("{} has no location to look from", symbol.qualified_name)));
  std::string path = view.path_of(from->file);
  view.open(path);
  auto prepared = view.request(
      "textDocument/prepareCallHierarchy",
      json{{"textDocument", view.text_document(path)}, {"position", view.lsp_position(path, from->line, from->column)}},
      deadline);
  if (!prepared) return std::unexpected(timed_out("textDocument/prepareCallHierarchy"));
  if (!prepared->is_array() || prepared->empty())
    return std::unexpected(not_found(std::format("{} is not something that calls", symbol.qualified_name)));
  json item = prepared->front();
  std::string caller_path = view.path_of_uri(lsp::string_at(item, "uri").value_or("")).value_or(path);
  auto answer = view.request("callHierarchy/outgoingCalls", json{{"item", std::move(item)}}, deadline);
  if (!answer) return std::unexpected(timed_out("the call hierarchy"));
  scope = SearchScope{1, {}, {}};
  std::vector<Call> calls;
  if (!answer->is_array()) return calls;
  for (json const& element : *answer) {
    json const& to = member_or(element, "to", EMPTY_OBJECT);
    auto p = view.path_of_uri(lsp::string_at(to, "uri").value_or(""));
    if (!p) continue;
    Call call;
    call.symbol.name = lsp::string_at(to, "name").value_or("");
    call.symbol.kind = std::string(symbol_kind_name(lsp::int_at(to, "kind").value_or(0)));
    call.symbol.qualified_name = callee_name(lsp::string_at(to, "detail").value_or(""), call.symbol.name);
    call.symbol.definition = view.location(*p, member_or(to, "selectionRange", EMPTY_OBJECT));
    call.symbol.module = view.module_of(*p);
    json const& ranges = member_or(element, "fromRanges", EMPTY_ARRAY);
    if (ranges.is_array()) {
      for (json const& range : ranges) call.sites.push_back(view.location(caller_path, range));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

Result<Calls> find_calls(View& view, SymbolTarget const& target, CallDirection direction, Limit limit,
                         Deadline deadline) {
  if (!view.has_core_engine()) {
    view.refresh();
    return std::unexpected(no_core_engine());
  }
  auto symbol = resolve_symbol(view, target, deadline);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  Calls out;
  auto calls = direction == CallDirection::callers ? callers(view, *symbol, out.scope, deadline)
                                                   : callees(view, *symbol, out.scope, deadline);
  if (!calls) return std::unexpected(std::move(calls.error()));
  out.calls = std::move(*calls);
  std::ranges::sort(out.calls, [](Call const& a, Call const& b) { return before(a.symbol, b.symbol); });
  out.total = out.calls.size();
  out.truncated = limit < out.total;
  if (out.truncated) out.calls.resize(static_cast<std::size_t>(limit));
  out.snapshot = view.snapshot();
  out.symbol = std::move(*symbol);
  out.direction = direction;
  return out;
}

json to_json(Calls const& calls) {
  json list = json::array();
  for (Call const& call : calls.calls) {
    json sites = json::array();
    for (auto const& site : call.sites) sites.push_back(spec::to_json(site));
    list.push_back({{"symbol", to_json(call.symbol)}, {"sites", std::move(sites)}});
  }
  return json{{"snapshot", spec::to_json(calls.snapshot)},
              {"symbol", to_json(calls.symbol)},
              {"direction", calls.direction == CallDirection::callers ? "callers" : "callees"},
              {"calls", std::move(list)},
              {"total", calls.total},
              {"truncated", calls.truncated},
              {"scope", detail::to_json(calls.scope)}};
}

}  // namespace ai::query
