// Cache maintenance as the session asks for it: byte-size texts, the reset
// of a workspace's cache, its entry of the editor's cache view, and sweeps
// prepared on the session thread and run on a worker.
//
// The module caches themselves are kept by the engines; until the
// workspace keeps a cache budget and cache tasks of its own, a reset frees
// nothing and a sweep finds nothing to remove, and both say so in numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace orchestrator {
class Workspace;
}

namespace cache {

// "unlimited" gives all bits set; digits with at most one K, M or G suffix
// (either case) multiply by 1024, 1024² or 1024³, saturating at all bits
// set; anything else, the empty text and digits beyond 64 bits give none.
std::optional<std::uint64_t> parse_bytes(std::string_view text);

}  // namespace cache

namespace orchestrator {

// A sweep prepared for one workspace, moved to the sweep worker.
struct SweepStart {
  bool start = false;
  bool dry_run = false;
  std::string root;
  lsp::json request;
};

SweepStart prepare_sweep(Workspace const& workspace, lsp::json const& request);
// Runs on a thread other than the session thread: {origin, command, dryRun,
// bytes, files, instances, failed, report}.
lsp::json run_prepared_sweep(SweepStart start);

// Bytes freed.
std::uint64_t reset_cache(Workspace& workspace);
lsp::json cache_report(Workspace const& workspace);

}  // namespace orchestrator
