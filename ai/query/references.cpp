// The reference search: the files that can see a symbol are opened and
// analysed before the engines are asked where it is used.
#include <algorithm>
#include <array>
#include <deque>
#include <format>
#include <limits>
#include <set>

#include "ai/query/files.h"
#include "ai/query/modules.h"
#include "ai/query/search.h"
#include "base/path.h"
#include "engine/clangd/workarounds.h"
#include "engine/native/index.h"
#include "orchestrator/workspace.h"
#include "project/include_roots.h"
#include "project/infer.h"
#include "project/sources.h"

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

// The headers, and the sources the database may not build, read below the
// root when a header's includers are traced.
constexpr std::array<std::string_view, 20> TRACED_EXTENSIONS = {
    ".h",   ".hh",  ".hpp",  ".hxx", ".h++",  ".H",    ".inl", ".ipp", ".cpp", ".cc",
    ".cxx", ".c++", ".cppm", ".ccm", ".cxxm", ".c++m", ".ixx", ".mpp", ".mxx", ".cp"};
// Files read for their #include lines when a header's includers are traced.
constexpr std::size_t MOST_TRACED_FILES = 8192;

// Whether an #include name can name the file: its path ends in the name's
// own path ("../" and "./" steps left out).
bool names_file(std::string name, std::string const& path) {
  std::ranges::replace(name, '\\', '/');
  while (name.starts_with("./") || name.starts_with("../")) name.erase(0, name.find('/') + 1);
  if (name.empty()) return false;
  std::string spelled = path;
  std::ranges::replace(spelled, '\\', '/');
  return spelled == name || spelled.ends_with("/" + name);
}

// Who includes what, read once per search from the #include lines of the
// index's sources and the headers below the root.
class Includes {
 public:
  explicit Includes(View& view) : view_(view) {}

  // Whether the files read stopped at the bound before the last: an
  // includer among the rest is not traced.
  bool cut() const { return cut_; }

  // The sources that include the header, directly or through other headers
  // of the project; headers between them are traced, not listed.
  std::vector<std::string> includers_of(std::string const& header) {
    read();
    std::vector<bool> taken(traced_.size(), false);
    std::vector<std::string> out;
    std::deque<std::string> queue{header};
    std::set<std::string> seen{view_.key_of(header)};
    while (!queue.empty()) {
      std::string target = std::move(queue.front());
      queue.pop_front();
      for (std::size_t i = 0; i < traced_.size(); ++i) {
        Traced const& file = traced_[i];
        if (taken[i] || !std::ranges::any_of(file.names, [&](std::string const& n) { return names_file(n, target); }))
          continue;
        taken[i] = true;
        if (!seen.insert(view_.key_of(file.path)).second) continue;
        if (file.source) out.push_back(file.path);
        queue.push_back(file.path);
      }
    }
    return out;
  }

 private:
  struct Traced {
    std::string path;
    bool source = false;
    std::vector<std::string> names;
  };

  void read() {
    if (read_) return;
    read_ = true;
    std::vector<std::string> sources = view_.index().files();
    std::set<std::string> indexed;
    for (std::string const& file : sources) indexed.insert(view_.key_of(file));
    // A source the database does not build can still use what a header
    // declares: it is an includer like the others, searched as the editor
    // would read it.
    std::vector<std::string> headers;
    for (std::string& file : base::files_under(view_.root(), TRACED_EXTENSIONS, project::SKIPPED_DIRECTORIES)) {
      if (!project::is_cxx_source_name(file))
        headers.push_back(std::move(file));
      else if (!indexed.contains(view_.key_of(file)))
        sources.push_back(std::move(file));
    }
    std::size_t files_read = 0;
    for (auto* list : {&sources, &headers}) {
      for (std::string& file : *list) {
        if (++files_read > MOST_TRACED_FILES) {
          cut_ = true;
          return;
        }
        std::vector<std::string> names = project::included_names(view_.text_of(file));
        if (!names.empty()) traced_.push_back({std::move(file), list == &sources, std::move(names)});
      }
    }
  }

  View& view_;
  bool read_ = false;
  bool cut_ = false;
  std::vector<Traced> traced_;
};

// The files to search for a symbol declared at `path`, asked from `asked`:
// `direct` see it in their own text (its file, the file asked from, the
// files that include its header), `imported` only through an import;
// `start` is the file the engine is asked in.
struct SearchFiles {
  std::string start;
  std::vector<std::string> direct;
  std::vector<std::string> imported;
  std::vector<std::string> overflow;
};

// `homes`: the files of the symbol's declaration and definition, the one
// looked from first (a module may declare a header's function anew).
SearchFiles files_to_search(View& view, Includes& includes, std::vector<std::string> const& homes,
                            std::string const& asked) {
  SearchFiles out;
  out.start = asked.empty() ? homes.front() : asked;
  std::set<std::string> keys;
  auto add = [&](std::vector<std::string>& list, std::string const& file) {
    if (keys.insert(view.key_of(file)).second) list.push_back(file);
  };
  for (std::string const& home : homes) add(out.direct, home);
  if (!asked.empty()) add(out.direct, asked);
  // The symbol's own files are always searched; what else sees it shares
  // the bound, its includers first.
  std::size_t const own = out.direct.size();
  std::vector<std::string> modules;
  for (std::string const& home : homes) {
    if (std::string module = view.module_of(home); !module.empty()) {
      modules.push_back(std::move(module));
      continue;
    }
    // A header: what includes it sees it, and what imports a module that
    // includes it may. A source outside every module has no includers.
    for (std::string const& file : includes.includers_of(home)) {
      add(out.direct.size() - own < MOST_SEARCHED_FILES ? out.direct : out.overflow, file);
      if (std::string module = view.module_of(file); !module.empty()) modules.push_back(std::move(module));
    }
  }
  std::size_t const taken = out.direct.size() - own;
  std::size_t room = MOST_SEARCHED_FILES > taken ? MOST_SEARCHED_FILES - taken : 0;
  for (std::string const& module : modules) {
    Neighbourhood neighbourhood = module_neighbourhood(view, module, MOST_SEARCHED_FILES);
    for (auto* list : {&neighbourhood.files, &neighbourhood.overflow}) {
      for (std::string const& file : *list) {
        if (keys.contains(view.key_of(file))) continue;
        if (out.imported.size() < room) {
          add(out.imported, file);
        } else {
          add(out.overflow, file);
        }
      }
    }
  }
  return out;
}

// The engine's diagnostics of the file say a module it imports was not
// found or not built.
bool lacks_a_module(View& view, std::string const& file) {
  return std::ranges::any_of(published_diagnostics(view, file), [](Diagnostic const& diagnostic) {
    return diagnostic.severity == spec::Severity::error &&
           engine::clangd::module_not_found_name(diagnostic.message).has_value();
  });
}

SearchScope open_search_scope(View& view, SearchFiles const& found, Deadline deadline) {
  SearchScope scope;
  std::vector<std::string> files = found.direct;
  files.insert(files.end(), found.imported.begin(), found.imported.end());
  for (std::string const& file : files) view.open(file);
  view.kernel().wait_until([&] { return all_fresh(view, files); }, milliseconds_left(deadline));
  std::vector<std::string> reasons;
  scope.searched_files = files.size();
  // An engine blind across modules finds the uses in the file it is asked
  // in and in what it indexes as plain code, not in a module's units nor
  // through an import. It is still asked, and what it finds there is kept;
  // the files are named so that the answer is not taken as all.
  std::set<std::string> blind_to;
  std::vector<std::string> hidden;
  std::string const start_key = view.key_of(found.start);
  for (std::size_t i = 0; i < files.size(); ++i) {
    bool imported = i >= found.direct.size();
    if (imported || (view.key_of(files[i]) != start_key && !view.module_of(files[i]).empty()))
      hidden.push_back(files[i]);
  }
  if (!hidden.empty()) {
    if (std::string reason = blind_across_modules(view); !reason.empty()) {
      for (std::string const& file : hidden) {
        scope.unsearched.push_back(view.display(file));
        blind_to.insert(view.key_of(file));
      }
      scope.searched_files -= hidden.size();
      reasons.push_back(std::move(reason));
    }
  }
  // What the compiler has not built by now is not searched: the answer
  // says so rather than waiting past its time. A file the engine does not
  // take now (set aside, left out of its database) counts as fresh, yet
  // nothing in it is searched either.
  // A file built without a module it imports was read only in part: what
  // it does with that module's names is not in the engine's answer.
  std::size_t unbuilt = 0;
  std::size_t untaken = 0;
  std::size_t partial = 0;
  auto& workspace = view.kernel().workspace();
  for (std::string const& file : files) {
    if (!workspace.core_engine_serves("textDocument/references", file)) {
      ++untaken;
    } else if (!diagnostics_fresh(view, file).fresh) {
      ++unbuilt;
    } else if (lacks_a_module(view, file)) {
      ++partial;
    } else {
      continue;
    }
    if (blind_to.contains(view.key_of(file))) continue;
    scope.unsearched.push_back(view.display(file));
    --scope.searched_files;
  }
  if (unbuilt != 0) reasons.push_back(std::format("{} of {} files were not built in time", unbuilt, files.size()));
  if (untaken != 0)
    reasons.push_back(std::format("{} of {} files are kept from the engine now", untaken, files.size()));
  if (partial != 0)
    reasons.push_back(std::format("{} of {} files were built without a module they import", partial, files.size()));
  scope.reason = base::join(reasons, "; ");
  for (std::string const& file : found.overflow) scope.unsearched.push_back(view.display(file));
  return scope;
}

// The files where a use of the name cannot be the symbol's: the engine's
// index takes a function of a module and one of a header with the same
// signature for one. A module's symbol is seen only where the module is;
// a header's is not in a file that sees another module's declaration of
// the name and neither the header nor its modules.
std::set<std::string> others_of_the_name(View& view, Includes& includes, Symbol const& symbol,
                                         std::vector<std::string> const& homes, SearchFiles const& found,
                                         std::vector<Reference> const& references) {
  std::set<std::string> visible;
  for (auto const* list : {&found.direct, &found.imported, &found.overflow})
    for (std::string const& file : *list) visible.insert(view.key_of(file));
  std::set<std::string> others;
  if (std::ranges::none_of(homes, [&](std::string const& home) { return view.module_of(home).empty(); })) {
    // Another file sees a module's symbol only where a file that sees it
    // includes that file.
    std::set<std::string> checked;
    for (Reference const& reference : references) {
      std::string key = view.key_of(reference.path);
      if (visible.contains(key) || !checked.insert(key).second) continue;
      if (std::ranges::none_of(includes.includers_of(reference.path),
                               [&](std::string const& file) { return visible.contains(view.key_of(file)); }))
        others.insert(std::move(key));
    }
    return others;
  }
  std::set<std::string> modules;
  for (ExportedPlace const& place : exported_named(view, symbol.name)) {
    if (!visible.contains(view.key_of(place.file))) modules.insert(place.unit.substr(0, place.unit.find(':')));
  }
  for (std::string const& module : modules) {
    Neighbourhood neighbourhood = module_neighbourhood(view, module, std::numeric_limits<std::size_t>::max());
    for (std::string const& file : neighbourhood.files)
      if (!visible.contains(view.key_of(file))) others.insert(view.key_of(file));
  }
  return others;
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
  // Asked from a position, the search starts there, as an editor's does:
  // the engine reads a header's declaration in the context of that file.
  spec::Location const* start = symbol.asked_at ? &*symbol.asked_at : from;
  std::string start_path = view.path_of(start->file);
  Includes includes(view);
  std::vector<std::string> homes{path};
  if (symbol.definition) {
    std::string defined = view.path_of(symbol.definition->file);
    if (view.key_of(defined) != view.key_of(path)) homes.push_back(std::move(defined));
  }
  SearchFiles const found = files_to_search(view, includes, homes, symbol.asked_at ? start_path : std::string());
  SearchScope scope = open_search_scope(view, found, search_by);
  // A header's includers past the bound of files traced are unknown, and so
  // is whether the list holds all uses.
  if (includes.cut()) {
    scope.untraced = true;
    std::string const why = std::format(
        "the project has more than {} sources and headers, and the includers among the rest were not "
        "traced",
        MOST_TRACED_FILES);
    scope.reason = scope.reason.empty() ? why : std::format("{}; {}", scope.reason, why);
  }
  json params{{"textDocument", view.text_document(start_path)},
              {"position", view.lsp_position(start_path, start->line, start->column)},
              {"context", {{"includeDeclaration", include_declaration}}}};
  auto answer = view.request("textDocument/references", std::move(params), deadline);
  if (!answer) return std::unexpected(timed_out("textDocument/references"));
  // What stands in for an engine that did not answer is no search at all.
  if (!view.answered()) {
    std::string const asked = view.display(start_path);
    if (!std::ranges::contains(scope.unsearched, asked)) scope.unsearched.push_back(asked);
    if (scope.searched_files > 0) --scope.searched_files;
    std::string const why = "the engine did not answer in time";
    scope.reason = scope.reason.empty() ? why : std::format("{}; {}", why, scope.reason);
  }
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
  std::set<std::string> const others = others_of_the_name(view, includes, symbol, homes, found, references);
  std::erase_if(references, [&](Reference const& reference) { return others.contains(view.key_of(reference.path)); });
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
