// The cross-toolchain comparison as the review reads it: one build per
// toolchain and the diagnostics only some toolchains give. The builds
// themselves are run by the edit verification; until a build runner is
// linked into the review, compare_toolchains answers "unavailable" and the
// review records that as its toolchain failure.
#pragma once

#include <string>
#include <vector>

#include "ai/query/view.h"
#include "spec/query.h"

namespace ai::review {

struct DivergentDiagnostic {
  std::string severity;
  std::string message;
  spec::Location location;
};

struct Divergence {
  std::string toolchain;            // the one that rejects the code
  std::vector<std::string> others;  // the ones that build the project
  DivergentDiagnostic diagnostic;
};

struct ToolchainComparison {
  query::json builds = query::json::array();
  std::vector<Divergence> divergences;
};

query::Result<ToolchainComparison> compare_toolchains(query::View& view, const std::vector<std::string>& toolchains,
                                                      query::Deadline deadline);
query::json to_json(const ToolchainComparison& comparison);

}  // namespace ai::review
