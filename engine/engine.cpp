#include "engine/engine.h"

namespace engine {

void Engine::warm(std::span<std::string const> /*paths*/) {}

void Engine::detach(json const& id) { cancel(id); }

bool Engine::busy_with(std::string_view /*path*/) const { return false; }

json Engine::report() const { return json::object(); }

bool Engine::restart_on_request() { return false; }

bool Engine::clear_cache_on_request(std::string_view) { return false; }

std::int64_t Engine::generation_started_at() const { return 0; }

}  // namespace engine
