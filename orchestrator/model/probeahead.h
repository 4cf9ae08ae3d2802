// The compiler probes of a workspace's first model load, started by the
// session at initialize while the engine's version is still being asked:
// on a first start both cost a compiler's (or clangd's) start, and one after
// the other they held the first answer for both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/workspace.h"

namespace orchestrator {

// <cache directory>/toolchains/probe.json, the probes every load keeps.
std::string probe_cache_file();

// The root compile_commands.json whose probes a first load of `root` would
// run, when it may run them at all (a trusted session that discovers the
// build and probes compilers) and no explicit database replaces it.
std::optional<std::string> database_to_probe_ahead(SessionOptions const& options, std::string_view root);

// Runs that database's probes which the probe cache does not hold yet, on
// the calling thread, for the load to take (toolchain/probe_ahead.h).
void probe_database_ahead(std::string const& database);

}  // namespace orchestrator
