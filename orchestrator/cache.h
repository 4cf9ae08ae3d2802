// Cache maintenance as the session asks for it: byte-size texts, the reset
// of a workspace's cache, its entry of the editor's cache view, sweeps
// prepared on the session thread and run on a worker, and the upkeep of the
// workspace folders: setting aside the folders of instances that are gone.
//
// The module caches themselves are kept by the engines; until the
// workspace keeps a cache budget and cache tasks of its own, a reset frees
// nothing and a sweep finds nothing to remove, and both say so in numbers.
//
// A shared instance works in `instances/<token>` of its workspace folder and
// removes it when it shuts down; one that crashed leaves it behind. The owner
// renames such folders by "{}.trash-{}" (the folder, then its own token) so
// that a later sweep removes them, and so that no instance that comes back
// finds half its files gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace orchestrator {
class Workspace;
}

namespace orchestrator::cache {

// "unlimited" gives all bits set; digits with at most one K, M or G suffix
// (either case) multiply by 1024, 1024² or 1024³, saturating at all bits
// set; anything else, the empty text and digits beyond 64 bits give none.
std::optional<std::uint64_t> parse_bytes(std::string_view text);

}  // namespace orchestrator::cache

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

namespace orchestrator::cache {

// Renames the folders below `<workspace_folder>/instances` whose instance is
// gone and returns how many. With an instance.json the record decides
// (instance_record_gone: a live process keeps its folder, an `at` in the
// future never condemns it); without one, a folder none of whose files
// changed within `grace_seconds` is gone. Folders already set aside are
// skipped, and errors skip the folder.
std::uint64_t rename_dead_instances(std::string_view workspace_folder, std::int64_t now_ms, std::string_view token,
                                    std::int64_t grace_seconds);

}  // namespace orchestrator::cache
