#include "orchestrator/documents/openpaths.h"

#include "base/path.h"
#include "project/scan.h"
#include "project/sources.h"

namespace orchestrator {

void OpenPaths::opened(std::string const& uri, std::string const& path) {
  if (path.empty()) return;
  Shown& shown = by_key_[base::path_key(path, fold_)];
  if (shown.uris.empty()) shown.path = path;
  if (!shown.uris.insert(uri).second) return;
  if (project::is_cxx_source_name(path) && base::is_within(path, root_, fold_)) ++sources_[path];
  if (project::is_build_program_source(path)) build_programs_[uri] = path;
}

void OpenPaths::closed(std::string const& uri, std::string const& path) {
  if (path.empty()) return;
  auto shown = by_key_.find(base::path_key(path, fold_));
  if (shown == by_key_.end() || shown->second.uris.erase(uri) == 0) return;
  if (shown->second.uris.empty()) by_key_.erase(shown);
  if (auto source = sources_.find(path); source != sources_.end() && --source->second == 0) sources_.erase(source);
  build_programs_.erase(uri);
}

std::set<std::string, std::less<>> const* OpenPaths::uris_of_key(std::string_view key) const {
  auto shown = by_key_.find(key);
  return shown == by_key_.end() ? nullptr : &shown->second.uris;
}

std::string const* OpenPaths::path_of_key(std::string_view key) const {
  auto shown = by_key_.find(key);
  return shown == by_key_.end() ? nullptr : &shown->second.path;
}

}  // namespace orchestrator
