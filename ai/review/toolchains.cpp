#include "ai/review/toolchains.h"

namespace ai::review {

query::Result<ToolchainComparison> compare_toolchains(query::View&, const std::vector<std::string>& toolchains,
                                                      query::Deadline) {
  if (toolchains.size() < 2) {
    return std::unexpected(query::invalid_arguments("name at least two toolchains to compare"));
  }
  return std::unexpected(
      query::Failure{"unavailable", "cross-toolchain comparison is not available in this build", nullptr});
}

query::json to_json(const ToolchainComparison& comparison) {
  query::json divergences = query::json::array();
  for (const Divergence& divergence : comparison.divergences) {
    divergences.push_back(query::json{
        {"toolchain", divergence.toolchain},
        {"others", divergence.others},
        {"diagnostic", query::json{{"severity", divergence.diagnostic.severity},
                                   {"message", divergence.diagnostic.message},
                                   {"location", spec::to_json(divergence.diagnostic.location)}}}});
  }
  return query::json{{"builds", comparison.builds}, {"divergences", std::move(divergences)}};
}

}  // namespace ai::review
