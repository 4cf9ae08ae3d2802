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
#include <vector>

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
  std::string workspace_folder;
  std::string working_directory;
  std::string key;
  std::string token;
  std::int64_t grace_seconds = 86400;
  std::uint64_t per_workspace = 0;
  std::uint64_t total = 0;
};

SweepStart prepare_sweep(Workspace& workspace, lsp::json const& request);
// Runs on a thread other than the session thread: {origin, command, dryRun,
// bytes, files, instances, failed, report}.
lsp::json run_prepared_sweep(SweepStart start);

// Bytes freed.
std::uint64_t reset_cache(Workspace& workspace);
// The kept report of the last cache task while at most 30 s old; an older
// one is answered and refreshed by a report-only task; without one the
// report is made now.
lsp::json cache_report(Workspace& workspace);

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

namespace orchestrator::cache {

// The byte limits of the module caches; all bits set is unlimited.
struct Budget {
  std::uint64_t per_workspace = 4ULL << 30;
  std::uint64_t total = 16ULL << 30;
};

// What a sweep removed (or, in a dry run, would remove).
struct Sweep {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t instances = 0;
  std::uint64_t failed = 0;
  Sweep& operator+=(Sweep const& other);
};

// The budget from the texts of cache.maxBytes and cache.totalBytes: empty
// texts give the defaults, and a text that does not parse is logged and
// gives its default too.
Budget budget_from(std::string_view per_workspace, std::string_view total);

// A workspace folder unused this long, with no live lease, loses its kept
// tokens, answers and models to the budget sweep.
inline constexpr std::int64_t UNUSED_WORKSPACE_MS = 90LL * 86400 * 1000;
// Temporary files ("*.tmp-*") left this long (nanoseconds) were abandoned by
// a writer that ended mid-way.
inline constexpr std::int64_t LEFTOVER_TEMP_NS = 3600LL * 1'000'000'000;

// A live instance uses the folder: a lease heartbeat within 30 s of now, or
// an instance record (its own or one below instances/) within 60 s.
bool workspace_open(std::string_view workspace_folder, std::int64_t now_ms);
// The engine cache contexts of a working directory, and a context's modules
// root (cdb/.cache/clangd/modules).
std::vector<std::string> contexts_of(std::string_view directory);
std::string modules_root(std::string_view context);

// Removes the instance folders below instances/ that are set aside or whose
// instance is gone (see rename_dead_instances); a dry run only counts.
Sweep sweep_instances(std::string_view workspace_folder, std::int64_t now_ms, std::int64_t grace_seconds,
                      bool dry_run);
// Removes the versioned copies of module files below the root (a name of
// the module's file with "-<8 digits>-<6 digits>-<digits>" before ".pcm",
// beside the plain file) last changed before `older_than` on the file clock.
Sweep sweep_copies(std::string_view modules_root, std::int64_t older_than, bool dry_run);
// Keeps all workspace folders together under the total: folders no live
// instance uses, least recently changed first, lose their versioned module
// copies; those unused for 90 days also lose their tokens, answers and
// models, their lease checked once more just before. Abandoned temporary
// files older than an hour go in every folder. The caller's own folder
// keeps everything but its abandoned temporary files.
Sweep enforce_budget(std::string_view workspaces_directory, Budget const& budget, std::string_view own_key,
                     std::int64_t now_ms);
// The cache report of one working directory: {"bytes", "level" ("ok",
// "near" past 80 % of the per-workspace limit, "over"), "copies" {"count",
// "bytes"}, "instances" {"count", "bytes"}, "limits" {"perWorkspace",
// "total"}, "token"}.
lsp::json report(std::string_view working_directory, Budget const& budget, std::int64_t now_ms,
                 std::string_view token);

}  // namespace orchestrator::cache
