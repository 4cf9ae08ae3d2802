// Keeping the per-user cache directory within bounds: which workspace and
// instance folders are still in use, the sweeps that remove what no engine
// needs any more, the byte budget over all workspace folders, and the cache
// report of one workspace folder with the two prompts built from it.
//
// Everything here is a free function without state: each call looks at the
// file system afresh. Several server processes may sweep one cache at once
// without a lock; what keeps a running instance's files safe is
//
// - liveness by process identity: a lease or instance record that names its
//   process (id and start identity) is alive exactly while that process
//   runs, however old its time stamp (a stopped or debugged server keeps its
//   folder); only a record without an identity is judged by the clock;
// - the two-step removal of instance folders: renamed to "<name>.trash-<x>"
//   by a live instance first, removed by a later sweep once nothing in them
//   changed for a minute and their record, read again, names no live
//   process;
// - the read leases of the changed clangd: a module-file copy whose
//   "<copy>.lease" another process holds locked is never removed; an
//   unlocked lease goes with its copy.
//
// What an engine keeps in a context (its module caches, which module files
// are copies, what a killed engine process left) the cache asks of the
// engine's layout (engine/disklayout.h), passed to every call that looks.
//
// Paths are texts joined in the host's style. Walks list directories in name
// order, never follow links (a link is measured and removed as a file) and
// treat what cannot be read as absent. Nothing here throws or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/disklayout.h"
#include "lsp/jsonrpc.h"

namespace orchestrator::cache {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

// Byte limits of the module caches; UNLIMITED turns a limit off.
struct Budget {
  std::uint64_t per_workspace = 4ULL << 30;
  std::uint64_t total = 16ULL << 30;
};

// What one sweep removed or, in a dry run, would remove.
struct Sweep {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t instances = 0;
  std::uint64_t failed = 0;
  Sweep& operator+=(Sweep const& other);
};

struct Removed {
  std::uint64_t bytes = 0;
  std::uint64_t failed = 0;
};

// "unlimited" gives UNLIMITED; decimal digits with at most one last K, M or
// G (either case, powers of 1024) give the product, UNLIMITED when it passes
// 64 bits; anything else (a sign, a space, "4GB", the empty text, digits
// beyond 64 bits) gives none.
std::optional<std::uint64_t> parse_bytes(std::string_view text);

// A live instance uses the folder: its lease, its instance record or one
// below instances/ is alive (see above; the lease's clock window is 30 s,
// the records' 60 s).
bool workspace_open(std::string_view workspace_folder, WallTime now);
// A live instance other than the one working in `working_directory` uses
// the folder: they share its module cache.
bool others_open(std::string_view workspace_folder, std::string_view working_directory, WallTime now);

// The child directories of <folder>/contexts, in name order.
std::vector<std::string> contexts_of(std::string_view workspace_folder);
// Bytes of the files below a directory; 0 for anything else.
std::uint64_t tree_bytes(std::string_view path);
// Removes a file or a whole tree depth-first: the bytes met (also of files
// that would not go) and the entries that would not go.
Removed remove_tree(std::string_view path);

// Removes the versioned module-file copies below the root last written
// before `older_than` (file clock, nanoseconds), each with its unlocked
// lease; a copy whose lease is held stays. A dry run removes nothing and
// counts what a run would remove.
Sweep sweep_copies(engine::DiskLayout const& disk, std::string_view modules_root, std::int64_t older_than,
                   bool dry_run);

// Renames the folders below <folder>/instances whose instance is gone to
// "<folder>.trash-<suffix>" and returns how many. A folder without a record
// is gone when nothing in it was written within `grace_seconds`.
std::uint64_t rename_dead_instances(std::string_view workspace_folder, std::int64_t now_ms, std::string_view suffix,
                                    std::int64_t grace_seconds);
// Removes the instance folders whose instance is gone, and the folders set
// aside once they have rested a minute and their record names no live
// process, each with its engine's abandoned private folders.
Sweep sweep_instances(engine::DiskLayout const& disk, std::string_view workspace_folder, WallTime now,
                      std::int64_t grace_seconds, bool dry_run);
// Removes the private folder of every context's engine process that ended
// without it (its server was killed), with the record that names it; one
// whose process runs, or whose record names no process, stays.
Sweep sweep_abandoned_folders(engine::DiskLayout const& disk, std::string_view workspace_folder, bool dry_run);
// Removes the module builds of every context beyond the two newest of each
// command.
Sweep sweep_stale_builds(engine::DiskLayout const& disk, std::string_view workspace_folder, bool dry_run);
// Removes the trash folder of every context.
Sweep sweep_trash(std::string_view workspace_folder, bool dry_run);

// Holds all workspace folders together under budget.total as far as their
// versioned copies allow. Only folders no live instance uses, other than
// own_key, give anything up, least recently written first, each tested for
// liveness again right before it does; a folder once begun loses all its
// copies. Published module files are never removed here, so the total may
// stay above the limit.
Sweep enforce_budget(engine::DiskLayout const& disk, std::string_view workspaces_directory, Budget const& budget,
                     std::string_view own_key, WallTime now);

// The cache report of one workspace folder (what it holds, by kind, against
// budget.per_workspace); `own_token` marks the caller's instance folder.
lsp::json report(engine::DiskLayout const& disk, std::string_view workspace_folder, Budget const& budget, WallTime now,
                 std::string_view own_token);

// The troubleshooting prompts, filled from a facts object; a missing,
// empty or non-text fact reads "(unknown)".
std::string agent_prompt(lsp::json const& facts);
std::string issue_prompt(lsp::json const& facts);

// Whether a lease or instance record is alive at now_ms: one that names its
// process (pid above 0, a start identity) while that process runs; one that
// does not while its time lies within `window_ms` of now, either side.
bool record_alive(std::int64_t pid, std::string_view started, std::int64_t at, std::int64_t now_ms,
                  std::int64_t window_ms);

}  // namespace orchestrator::cache
