// Model source names.
#include "ai/model/settings.h"

namespace ai::model {

std::optional<SourceKind> parse_source(std::string_view name) {
  if (name == "none") return SourceKind::none;
  if (name == "agent") return SourceKind::agent;
  if (name == "mcp-sampling" || name == "mcp_sampling") return SourceKind::mcp_sampling;
  if (name == "client") return SourceKind::client;
  if (name == "gateway") return SourceKind::gateway;
  return std::nullopt;
}

}  // namespace ai::model
