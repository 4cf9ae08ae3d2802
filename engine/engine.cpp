#include "engine/engine.h"

#include "base/path.h"

namespace engine {

void Engine::warm(std::span<std::string const> /*paths*/) {}

void Engine::detach(json const& id) { cancel(id); }

bool Engine::busy_with(std::string_view /*path*/) const { return false; }

json Engine::report() const { return json::object(); }

bool Engine::restart_on_request() { return false; }

bool Engine::clear_cache_on_request(std::string_view) { return false; }

std::int64_t Engine::generation_started_at() const { return 0; }

void Engine::payload_checked() {}

bool Engine::version_known(std::string const&) { return true; }

std::vector<DocumentView> Host::documents_at(std::string_view key) const {
  std::vector<DocumentView> out;
  if (key.empty()) return out;
  bool const fold = base::host_folds_case();
  for (DocumentView& view : documents())
    if (!view.path.empty() && base::path_key(view.path, fold) == key) out.push_back(std::move(view));
  return out;
}

}  // namespace engine
