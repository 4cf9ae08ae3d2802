// Model source names.
#include "ai/model/settings.h"

namespace ai::model {

std::string_view to_string(SourceKind kind) {
  switch (kind) {
    case SourceKind::agent: return "agent";
    case SourceKind::mcp_sampling: return "mcp-sampling";
    case SourceKind::client: return "client";
    case SourceKind::gateway: return "gateway";
    default: return "none";
  }
}

std::optional<SourceKind> parse_source(std::string_view name) {
  if (name == "none") return SourceKind::none;
  if (name == "agent") return SourceKind::agent;
  if (name == "mcp-sampling" || name == "mcp_sampling") return SourceKind::mcp_sampling;
  if (name == "client") return SourceKind::client;
  if (name == "gateway") return SourceKind::gateway;
  return std::nullopt;
}

}  // namespace ai::model
