#include "orchestrator/incidents/autobundles.h"

#include <algorithm>

namespace orchestrator {

bool AutoBundles::unrecoverable(std::string_view code) {
  return std::ranges::find(UNRECOVERABLE_ISSUES, code) != std::end(UNRECOVERABLE_ISSUES);
}

void AutoBundles::issue_shown(std::string_view code) {
  if (!request_ || !unrecoverable(code) || written_.contains(code)) return;
  if (!requested_.emplace(code).second) return;
  request_(std::string(code));
}

void AutoBundles::attach(lsp::json& issues) const {
  auto attach = [&](lsp::json& issue) {
    std::string const code = lsp::string_at(issue, "code").value_or("");
    if (!unrecoverable(code)) return;
    if (auto it = written_.find(code); it != written_.end()) issue["bundle"] = it->second;
  };
  if (issues.is_array()) {
    for (lsp::json& issue : issues) attach(issue);
  } else if (issues.is_object()) {
    for (auto& [name, issue] : issues.items()) attach(issue);
  }
}

}  // namespace orchestrator
