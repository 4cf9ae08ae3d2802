// What the engines last said of the open documents' diagnostics.
#include "orchestrator/documents/enginediagnostics.h"

#include <utility>

namespace orchestrator {

bool EngineDiagnostics::is_core(std::string_view engine) const { return core_ != nullptr && core_->id() == engine; }

void EngineDiagnostics::keep(std::string_view engine, std::string const& uri, lsp::json diagnostics,
                             std::optional<std::int64_t> version) {
  auto it = by_engine_.find(engine);
  if (it == by_engine_.end())
    it = by_engine_.emplace(std::string(engine), std::map<std::string, lsp::json, std::less<>>{}).first;
  it->second[uri] = std::move(diagnostics);
  if (is_core(engine)) core_versions_[uri] = version.value_or(-1);
}

void EngineDiagnostics::forget(std::string_view engine, std::string_view uri) {
  if (auto it = by_engine_.find(engine); it != by_engine_.end()) {
    if (auto said = it->second.find(uri); said != it->second.end()) it->second.erase(said);
  }
  if (auto it = core_versions_.find(uri); it != core_versions_.end()) core_versions_.erase(it);
}

void EngineDiagnostics::forget(std::string_view uri) {
  if (auto it = core_versions_.find(uri); it != core_versions_.end()) core_versions_.erase(it);
  for (auto& [engine, by_uri] : by_engine_) {
    if (auto said = by_uri.find(uri); said != by_uri.end()) by_uri.erase(said);
  }
}

void EngineDiagnostics::drop(std::string_view engine) {
  if (auto it = by_engine_.find(engine); it != by_engine_.end()) by_engine_.erase(it);
  if (is_core(engine)) core_versions_.clear();
}

lsp::json EngineDiagnostics::said_of(std::string_view uri) const {
  lsp::json said = lsp::json::array();
  for (auto const& [engine, by_uri] : by_engine_) {
    auto it = by_uri.find(uri);
    if (it == by_uri.end() || !it->second.is_array()) continue;
    said.insert(said.end(), it->second.begin(), it->second.end());
  }
  return said;
}

lsp::json const* EngineDiagnostics::core_of(std::string_view uri) const {
  if (core_ == nullptr) return nullptr;
  auto by_engine = by_engine_.find(core_->id());
  if (by_engine == by_engine_.end()) return nullptr;
  auto it = by_engine->second.find(uri);
  return it == by_engine->second.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> EngineDiagnostics::core_version_of(std::string_view uri) const {
  auto it = core_versions_.find(uri);
  if (it == core_versions_.end()) return std::nullopt;
  return it->second;
}

std::size_t EngineDiagnostics::count_of(std::string_view engine) const {
  auto it = by_engine_.find(engine);
  return it == by_engine_.end() ? 0 : it->second.size();
}

}  // namespace orchestrator
