// The reference search: the files that can see a symbol are opened and
// analysed before the engines are asked where it is used.
#include <algorithm>
#include <format>
#include <set>

#include "ai/query/files.h"
#include "ai/query/modules.h"
#include "ai/query/search.h"
#include "orchestrator/workspace.h"

namespace ai::query {

namespace detail {

json const& member_or(json const& value, std::string_view key, json const& fallback) {
  json const* found = lsp::find(value, key);
  return found != nullptr ? *found : fallback;
}

namespace {

// Why the core engine's references cannot be taken as complete beyond the
// file asked about; empty when they can.
std::string blind_across_modules(View& view) {
  auto traits = view.kernel().workspace().core_engine_traits();
  if (!traits || traits->finds_uses_across_modules) return {};
  auto status = view.kernel().workspace().core_engine_status();
  std::string engine = status ? status->engine : std::string("the engine");
  if (status && !status->version.empty() && status->version != "unknown") engine += " " + status->version;
  return std::format("{} does not find every use across modules", engine);
}

SearchScope open_search_scope(View& view, std::string const& path, Deadline deadline) {
  SearchScope scope;
  std::vector<std::string> files;
  std::vector<std::string> overflow;
  std::string module = view.module_of(path);
  std::string key = view.key_of(path);
  if (module.empty()) {
    files.push_back(path);
  } else {
    Neighbourhood neighbourhood = module_neighbourhood(view, module, MOST_SEARCHED_FILES);
    files = std::move(neighbourhood.files);
    overflow = std::move(neighbourhood.overflow);
    if (std::ranges::none_of(files, [&](std::string const& file) { return view.key_of(file) == key; }))
      files.push_back(path);
  }
  for (std::string const& file : files) view.open(file);
  view.kernel().wait_until([&] { return all_fresh(view, files); }, milliseconds_left(deadline));
  std::vector<std::string> reasons;
  scope.searched_files = files.size();
  bool blind = false;
  if (files.size() > 1) {
    // The engine is still asked about the other files, and what it finds
    // there is kept; they are named so that the answer is not taken as all.
    if (std::string reason = blind_across_modules(view); !reason.empty()) {
      for (std::string const& file : files)
        if (view.key_of(file) != key) scope.unsearched.push_back(view.display(file));
      scope.searched_files = 1;
      reasons.push_back(std::move(reason));
      blind = true;
    }
  }
  // What the compiler has not built by now is not searched: the answer
  // says so rather than waiting past its time. A file the engine does not
  // take now (set aside, left out of its database) counts as fresh, yet
  // nothing in it is searched either.
  std::size_t unbuilt = 0;
  std::size_t untaken = 0;
  auto& workspace = view.kernel().workspace();
  for (std::string const& file : files) {
    if (!workspace.core_engine_serves("textDocument/references", file)) {
      ++untaken;
    } else if (diagnostics_fresh(view, file).fresh) {
      continue;
    } else {
      ++unbuilt;
    }
    if (blind && view.key_of(file) != key) continue;
    scope.unsearched.push_back(view.display(file));
    --scope.searched_files;
  }
  if (unbuilt != 0) reasons.push_back(std::format("{} of {} files were not built in time", unbuilt, files.size()));
  if (untaken != 0)
    reasons.push_back(std::format("{} of {} files are kept from the engine now", untaken, files.size()));
  scope.reason = base::join(reasons, "; ");
  for (std::string const& file : overflow) scope.unsearched.push_back(view.display(file));
  return scope;
}

}  // namespace

Result<std::pair<std::vector<Reference>, SearchScope>> references_of(View& view, Symbol const& symbol,
                                                                     bool include_declaration, Deadline deadline) {
  spec::Location const* from = symbol.look_from();
  if (from == nullptr)
    return std::unexpected(not_found(std::format("{} has no location to look from", symbol.qualified_name)));
  // An engine that is down (paused after crashes, say) answers nothing
  // however long it is waited for: the answer comes at once, with no use
  // found and the search marked incomplete, as a symbol's is.
  if (auto down = view.core_engine_down()) {
    SearchScope scope;
    scope.unsearched.push_back(view.display(view.path_of(from->file)));
    scope.reason = std::format("the answer is incomplete: {}", *down);
    return std::pair{std::vector<Reference>{}, std::move(scope)};
  }
  // A quarter of the time left is kept for the engine's answer, so that a
  // project still being built gives what is known, marked incomplete.
  auto const left = std::max(deadline - Clock::now(), Clock::duration::zero());
  Deadline const search_by = deadline - left / 4;
  view.settle_index(deadline - left / 2);
  std::string path = view.path_of(from->file);
  SearchScope scope = open_search_scope(view, path, search_by);
  json params{{"textDocument", view.text_document(path)},
              {"position", view.lsp_position(path, from->line, from->column)},
              {"context", {{"includeDeclaration", include_declaration}}}};
  auto answer = view.request("textDocument/references", std::move(params), deadline);
  if (!answer) return std::unexpected(timed_out("textDocument/references"));
  std::vector<Reference> references;
  if (answer->is_array()) {
    for (json const& entry : *answer) {
      auto p = view.path_of_uri(lsp::string_at(entry, "uri").value_or(""));
      if (!p) continue;
      Reference reference;
      reference.path = std::move(*p);
      reference.range = member_or(entry, "range", EMPTY_OBJECT);
      reference.location = view.location(reference.path, reference.range);
      reference.module = view.module_of(reference.path);
      references.push_back(std::move(reference));
    }
  }
  std::ranges::sort(references, [](Reference const& a, Reference const& b) {
    return std::tie(a.module, a.location.file, a.location.line, a.location.column) <
           std::tie(b.module, b.location.file, b.location.line, b.location.column);
  });
  auto repeats = std::ranges::unique(references, {}, &Reference::location);
  references.erase(repeats.begin(), repeats.end());
  return std::pair{std::move(references), std::move(scope)};
}

json to_json(SearchScope const& scope) {
  json out{{"searchedFiles", scope.searched_files}, {"complete", scope.complete()}, {"unsearched", scope.unsearched}};
  if (!scope.reason.empty()) out["reason"] = scope.reason;
  return out;
}

}  // namespace detail

Result<References> find_references(View& view, SymbolTarget const& target, bool include_declaration, Limit limit,
                                   Deadline deadline) {
  if (!view.has_core_engine()) {
    view.refresh();
    return std::unexpected(no_core_engine());
  }
  auto symbol = resolve_symbol(view, target, deadline);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  auto found = detail::references_of(view, *symbol, include_declaration, deadline);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& [references, scope] = *found;
  References out;
  out.total = references.size();
  out.truncated = out.total > limit;
  if (out.truncated) references.resize(static_cast<std::size_t>(limit));
  for (auto& reference : references) {
    if (out.groups.empty() || out.groups.back().file != reference.location.file)
      out.groups.push_back({reference.module, reference.location.file, {}});
    out.groups.back().references.push_back(std::move(reference.location));
  }
  out.snapshot = view.snapshot();
  out.symbol = std::move(*symbol);
  out.scope = std::move(scope);
  return out;
}

json to_json(References const& references) {
  json groups = json::array();
  for (auto const& group : references.groups) {
    json sites = json::array();
    for (auto const& site : group.references)
      sites.push_back({{"line", site.line}, {"column", site.column}, {"text", site.text}});
    json item{{"file", group.file}, {"references", std::move(sites)}};
    if (!group.module.empty()) item["module"] = group.module;
    groups.push_back(std::move(item));
  }
  return json{{"snapshot", spec::to_json(references.snapshot)},
              {"symbol", to_json(references.symbol)},
              {"groups", std::move(groups)},
              {"total", references.total},
              {"truncated", references.truncated},
              {"scope", detail::to_json(references.scope)}};
}

}  // namespace ai::query
