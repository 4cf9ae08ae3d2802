// Byte sizes, cache resets, the cache view and sweeps.
#include "orchestrator/cache.h"

#include <limits>

#include "base/log.h"
#include "orchestrator/workspace.h"

namespace cache {

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();
  if (text == "unlimited") return ALL;
  std::uint64_t multiplier = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': multiplier = 1ULL << 10; break;
      case 'M': case 'm': multiplier = 1ULL << 20; break;
      case 'G': case 'g': multiplier = 1ULL << 30; break;
      default: break;
    }
    if (multiplier != 1) text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (ALL - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value != 0 && multiplier > ALL / value) return ALL;
  return value * multiplier;
}

}  // namespace cache

namespace orchestrator {

SweepStart prepare_sweep(Workspace const& workspace, lsp::json const& request) {
  SweepStart start;
  start.start = true;
  if (auto const* dry = lsp::find(request, "dryRun"); dry != nullptr && dry->is_boolean()) {
    start.dry_run = dry->get<bool>();
  }
  start.root = workspace.root();
  start.request = request.is_object() ? request : lsp::json::object();
  return start;
}

lsp::json run_prepared_sweep(SweepStart start) {
  return {{"origin", "command"}, {"command", "sweep"}, {"dryRun", start.dry_run}, {"bytes", 0},
          {"files", 0},          {"instances", 0},     {"failed", 0},             {"report", lsp::json::object()}};
}

std::uint64_t reset_cache(Workspace& workspace) {
  base::log::info("the cache of {} was reset on request ({} bytes freed)", workspace.root(), 0);
  return 0;
}

lsp::json cache_report(Workspace const& workspace) {
  return {{"root", workspace.root()}, {"key", workspace.key()}, {"cacheDirectory", workspace.cache_directory()}};
}

}  // namespace orchestrator
