// The workspace's module index and the native engine that reads it.
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

void Workspace::Impl::make_native_engine_(EngineFactories& /*factories*/) {}

void Workspace::Impl::index_update_(std::string const& /*path*/, std::string_view /*text*/) {}

void Workspace::Impl::native_items_(Job& /*job*/, base::Position /*position*/) {}

std::vector<std::string> Workspace::Impl::imports_of(std::string_view /*path*/) const { return {}; }

json Workspace::graph() const { return json::object(); }

json Workspace::module_info(std::string_view /*name*/) const { return nullptr; }

json Workspace::module_info_at(std::string_view /*path*/, base::Position /*position*/) const { return nullptr; }

}  // namespace orchestrator
