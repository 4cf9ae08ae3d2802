// The first load's compiler probes, run ahead of it.
#include "orchestrator/model/probeahead.h"

#include <algorithm>

#include "base/home.h"
#include "base/path.h"
#include "project/infer.h"
#include "project/providers.h"
#include "toolchain/probe.h"

namespace orchestrator {

namespace {

// A larger database takes long enough to read that the load, reading it
// too, gains nothing from a copy read beside it.
constexpr std::uint64_t DATABASE_SIZE_LIMIT = 4u << 20;

// As the model load bounds each probe command.
constexpr std::int64_t PROBE_LIMIT_MS = 20000;

}  // namespace

std::string probe_cache_file() {
  base::PathStyle style = base::host_path_style();
  return base::join_path(base::join_path(base::cache_directory(), "toolchains", style), "probe.json", style);
}

std::optional<std::string> database_to_probe_ahead(SessionOptions const& options, std::string_view root) {
  if (!options.trusted || options.discovery_mode == "off" || options.compiler == "kit" || !options.database.empty())
    return std::nullopt;
  if (!std::ranges::contains(options.discovery_providers, "compile-commands")) return std::nullopt;
  auto claim = project::CompileCommandsProvider().detect(root);
  if (!claim || claim->compile_commands.empty()) return std::nullopt;
  return claim->compile_commands;
}

void probe_database_ahead(std::string const& database) {
  toolchain::ProbeCache const kept(probe_cache_file());
  project::probe_compile_commands_ahead(database, toolchain::process_runner(PROBE_LIMIT_MS), &kept,
                                        DATABASE_SIZE_LIMIT);
}

}  // namespace orchestrator
