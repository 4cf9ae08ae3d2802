#include "engine/clangd/definitionfinder.h"

#include <algorithm>
#include <format>

#include "base/path.h"
#include "base/uri.h"
#include "engine/clangd/requestroad.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

std::optional<std::string> DefinitionFinder::text_of_(std::string const& path) const {
  for (DocumentView const& doc : host_->documents())
    if (!doc.path.empty() && base::same_path(doc.path, path, folds())) return std::string(doc.text);
  auto read = os::fs::read(os::fs::from_utf8(path), 64ull << 20);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<base::Position> DefinitionFinder::position_of_(json const* point) {
  if (point == nullptr || !point->is_object()) return std::nullopt;
  return base::Position{saturate32(lsp::int_at(*point, "line").value_or(0)),
                        saturate32(lsp::int_at(*point, "character").value_or(0))};
}

DeclarationKind DefinitionFinder::declaration_kind_at_(std::string const& path, json const* range) const {
  if (range == nullptr || !range->is_object()) return DeclarationKind::undecided;
  auto end = position_of_(lsp::find(*range, "end"));
  auto text = text_of_(path);
  if (!end || !text) return DeclarationKind::undecided;
  auto offset = base::offset_at(*text, *end);
  if (!offset) return DeclarationKind::undecided;
  return declaration_kind(*text, *offset);
}

bool DefinitionFinder::request_on_definition_(json const& request) const {
  json const* uri = lsp::find_path(request, {"params", "textDocument", "uri"});
  auto position = position_of_(lsp::find_path(request, {"params", "position"}));
  if (uri == nullptr || !uri->is_string() || !position) return false;
  std::string const path = host_->path_of_uri(uri->get<std::string>());
  if (path.empty()) return false;
  auto text = text_of_(path);
  if (!text) return false;
  auto offset = base::offset_at(*text, *position);
  if (!offset) return false;
  std::size_t end = *offset;
  while (end < text->size() && (base::is_identifier_char((*text)[end]) || (*text)[end] == '~')) ++end;
  return end > *offset && declaration_kind(*text, end) == DeclarationKind::definition;
}

// The declared functions behind every location of a result, or nothing
// when one location is not a declaration in a module interface unit; the
// modules of the locations go to `modules` (none then either).
std::vector<DeclarationSite> DefinitionFinder::declaration_sites_(json const& result,
                                                                  std::set<std::string>* modules) const {
  std::vector<DeclarationSite> sites;
  std::set<std::string> named;
  std::size_t visited = 0;
  bool failed = false;
  for_each_location_(result, [&](std::string const& uri, json const* range) {
    ++visited;
    std::string const path = host_->path_of_uri(uri);
    auto module = path.empty() ? state_.plan_tables.interface_modules.end()
                               : state_.plan_tables.interface_modules.find(key_of(path));
    if (module == state_.plan_tables.interface_modules.end() ||
        declaration_kind_at_(path, range) != DeclarationKind::declaration) {
      failed = true;
      return;
    }
    named.insert(module->second);
    auto start = position_of_(range != nullptr ? lsp::find(*range, "start") : nullptr);
    auto text = text_of_(path);
    if (!start || !text) return;
    auto offset = base::offset_at(*text, *start);
    if (!offset) return;
    if (auto function = declared_function_at(*text, *offset))
      sites.push_back({path, module->second, std::move(*function)});
  });
  if (visited == 0 || failed) return {};
  if (modules != nullptr) *modules = std::move(named);
  return sites;
}

json DefinitionFinder::lexical_definitions_(std::vector<DeclarationSite> const& sites) const {
  auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  json out = json::array();
  std::set<std::string> seen;
  for (DeclarationSite const& site : sites) {
    std::vector<std::string> paths;
    if (auto units = state_.plan_tables.units_by_module.find(site.module);
        units != state_.plan_tables.units_by_module.end())
      for (UnitOfModule const& unit : units->second) paths.push_back(unit.path);
    if (auto provider = state_.plan_tables.module_sources.find(site.module);
        provider != state_.plan_tables.module_sources.end())
      paths.push_back(provider->second);
    for (std::string const& path : paths) {
      auto text = text_of_(path);
      if (!text) continue;
      for (FunctionDefinition const& found : function_definitions(*text, site.function.name)) {
        if (!same_function(site.function, found)) continue;
        if (!seen.insert(std::format("{}:{}", key_of(path), found.begin)).second) continue;
        out.push_back(
            {{"uri", base::path_to_uri(path, style)},
             {"range",
              {{"start", {{"line", found.start_position.line}, {"character", found.start_position.character}}},
               {"end", {{"line", found.end_position.line}, {"character", found.end_position.character}}}}}});
      }
    }
  }
  return out;
}

// The URI of the editor's document of the file, when the editor has it.
std::optional<std::string> DefinitionFinder::editor_uri_of_(std::string_view key) const {
  for (DocumentView const& doc : host_->documents())
    if (!doc.path.empty() && key_of(doc.path) == key) return doc.uri;
  return std::nullopt;
}

// The candidate units of one module for a search: those that define the
// name first when a declared function is known, else those nearest to the
// interface.
std::vector<std::string> DefinitionFinder::definition_candidates_(std::string const& module,
                                                                  std::vector<DeclarationSite> const& sites) const {
  auto units = state_.plan_tables.units_by_module.find(module);
  if (units == state_.plan_tables.units_by_module.end()) return {};
  auto site = std::ranges::find(sites, module, &DeclarationSite::module);
  if (site != sites.end())
    return units_defining(
        site->function.name, units->second, [this](std::string_view path) { return text_of_(std::string(path)); }, 4);
  auto provider = state_.plan_tables.module_sources.find(module);
  return units_to_search(provider == state_.plan_tables.module_sources.end() ? std::string() : provider->second,
                         units->second, 4);
}

void DefinitionFinder::search(json const& request, Answer answer, Reply const& reply, Time deadline) {
  if (answer.kind != Answer::Kind::result || !state_.lifecycle.ready() || request_on_definition_(request)) {
    reply(std::move(answer));
    return;
  }
  std::set<std::string> modules;
  std::vector<DeclarationSite> sites = declaration_sites_(answer.payload, &modules);
  if (modules.empty()) {
    reply(std::move(answer));
    return;
  }
  Time const now = clock_.now();
  std::set<std::string, std::less<>> waiting;
  json opened = json::array();
  for (std::string const& module : modules) {
    for (std::string const& path : definition_candidates_(module, sites)) {
      std::string const key = key_of(path);
      if (auto uri = editor_uri_of_(key)) {
        if (state_.documents.awaits_first_diagnostics(*uri)) waiting.insert(key);
      } else if (BackgroundUnit* unit = background_units_.find(key)) {
        unit->used_at = now;
        if (!unit->built) waiting.insert(key);
      } else if (peer_.open_unit(path, module, now)) {
        waiting.insert(key);
        opened.push_back(path);
      }
    }
  }
  if (!waiting.empty()) {
    if (!opened.empty()) host_->record_event("definition-search", {{"modules", modules}, {"opened", opened}});
    searches_.add({request, std::move(answer.payload), reply, std::move(sites), std::move(waiting),
                   std::min(now + SEARCH_WAIT, deadline), deadline});
    return;
  }
  json locations = lexical_definitions_(sites);
  if (locations.empty()) {
    reply(std::move(answer));
    return;
  }
  host_->record_event("definition-lexical", {{"modules", modules}});
  reply(Answer::result(std::move(locations)));
}

// The units a search waited for are built, or its wait is over: clangd is
// asked once more, and what it still does not know the text tells.
void DefinitionFinder::ask_again_(DefinitionSearch search) {
  if (!state_.lifecycle.ready()) {
    search.reply(Answer::result(std::move(search.first_answer)));
    return;
  }
  Time const deadline = search.deadline;
  json request = std::move(search.request);
  peer_.ask_again(
      request,
      [this, search = std::move(search)](Answer second) mutable {
        bool const located = second.kind == Answer::Kind::result && !second.payload.is_null() &&
                             !(second.payload.is_array() && second.payload.empty());
        if (located && declaration_sites_(second.payload, nullptr).empty()) {
          search.reply(std::move(second));
          return;
        }
        json lexical = lexical_definitions_(search.sites);
        if (!lexical.empty()) {
          host_->record_event("definition-lexical", nullptr);
          search.reply(Answer::result(std::move(lexical)));
          return;
        }
        search.reply(located ? std::move(second) : Answer::result(std::move(search.first_answer)));
      },
      deadline);
}

// clangd published diagnostics for the file: searches waiting on it move on.
void DefinitionFinder::unit_built(std::string const& key) {
  for (DefinitionSearch& search : searches_.built(key)) ask_again_(std::move(search));
}

void DefinitionFinder::timers(Time now) {
  for (DefinitionSearch& search : searches_.due(now)) ask_again_(std::move(search));
}

// A held reply is always given: with clangd's first answer when clangd
// goes away or the engine ends.
void DefinitionFinder::answer_all() {
  for (DefinitionSearch& search : searches_.take_all())
    if (search.reply) search.reply(Answer::result(std::move(search.first_answer)));
}

void DefinitionFinderAdaptor::ask_again(nlohmann::json const& request, Reply reply, Time deadline) {
  road_.send(request, std::move(reply), deadline, false, false);
}

}  // namespace engine::clangd
