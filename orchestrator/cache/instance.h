// Which server instance owns a workspace folder, and where every other one
// keeps its files.
//
// Several servers may serve one workspace root at once: two editor windows,
// an editor and a command-line run, a server still shutting down while its
// successor starts. They share `<cache>/workspaces/<key>`. The instance that
// holds the lease owns that folder; every other one works in
// `instances/<token>` below it, so that status, startup records and engine
// contexts never collide.
//
// Ownership rests on two things. `owner.lease` holds the owner's token and a
// heartbeat that it rewrites every 10 seconds, so that readers (the status
// command, the cache maintenance) see who owns the folder and since when.
// Beside it, `owner.lock` is locked exclusively by the owner for its whole
// life: the system drops that lock when the owner's process ends, and no
// second process can take it meanwhile, so two instances can never both own
// the folder, whatever the clocks and the heartbeat say. The lock lies on a
// file of its own because a Windows lock also bars others from reading the
// locked bytes, and `owner.lease` must stay readable to everyone.
//
// Every instance records itself in `instance.json` of its working directory.
// Files that other processes read are replaced atomically and are private to
// the user (0600), as are the folders made here (0700).
//
// All operations run on the session thread of their own process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using LeaseClock = std::chrono::sys_time<std::chrono::microseconds>;

class WorkspaceLease {
 public:
  // A heartbeat older than this lets a successor take the folder over.
  static constexpr std::int64_t STALE_MS = 30000;
  // How far ahead of this clock the heartbeat of a lease that names no
  // process may be (another machine's clock on a shared folder).
  static constexpr std::int64_t AHEAD_MS = 5000;

  // Decides once whether this instance owns the folder or shares it. Never
  // fails: file errors only show in the outcome, and the working directory
  // it gives is usable either way.
  static WorkspaceLease acquire(std::string_view directory, LeaseClock now, std::string_view root);

  // The owner rewrites its lease and record; a shared instance only its
  // record. An owner that finds another token in the lease stops renewing
  // for good and leaves that owner's files alone.
  void renew(LeaseClock now);
  // Once: a shared instance removes its working directory; the owner removes
  // its lease, record and status only while the lease still names it, then
  // gives up its lock. Later calls, and renew after it, do nothing.
  void release();

  std::string const& directory() const { return working_directory_; }
  std::string const& workspace_directory() const { return workspace_directory_; }
  std::string const& root() const { return root_; }
  std::string const& token() const { return token_; }
  // Shared: another live instance owns the folder. Unwritable: nobody could
  // take the lease because the folder cannot be written (a read-only or full
  // file system, a file in the way); the reason says which.
  bool shared() const { return shared_ && unwritable_.empty(); }
  std::string const& unwritable() const { return unwritable_; }
  // False once renew found a foreign token in the lease.
  bool renewing() const { return !released_ && !superseded_; }
  std::string status_path() const;

 private:
  std::string workspace_directory_;
  std::string root_;
  std::string working_directory_;
  std::string token_;
  bool shared_ = false;
  bool released_ = false;
  bool superseded_ = false;
  std::string unwritable_;
  os::fs::exclusive_lock lock_;
};

// The record of `owner.lease` as read back; missing members are empty or 0.
struct Lease {
  std::string token;
  std::int64_t heartbeat = 0;  // ms since the Unix epoch
  std::int64_t pid = 0;
  std::string started;  // the owner's identity text, "qv:<start>"
};

// No value for a missing or unreadable file, text that is not a JSON object,
// or a known member of the wrong type.
std::optional<Lease> read_lease(std::string_view directory);

struct ProcessIdentity {
  std::int64_t pid = 0;
  std::string started;  // "qv:" and the start time in nanoseconds
};

// None when the program's id or start time is 0.
std::optional<ProcessIdentity> identity_of(os::process::program const& program);

// Whether the process a lease or record names no longer runs, or its id now
// belongs to another process. A pid of 0 or less or an empty identity counts
// as alive, as does a process the system cannot describe for any reason but
// "not found".
bool lease_owner_gone(std::int64_t pid, std::string_view identity);

// Whether a lease read back keeps its folder from a newcomer: a token, a
// heartbeat younger than the stale window, and a process that still runs;
// a lease that names no process is held only while its heartbeat is not
// ahead of the clock by more than AHEAD_MS.
bool lease_held(Lease const& lease, std::int64_t now_ms);

// Refuses a cache directory whose top-level files (the payload's integrity
// record, the clock, the toolchain probes) someone else could have put
// there: one that belongs to another user ("cache-directory-foreign") or
// that other users may write in ("cache-directory-open"). One that does not
// exist yet is no refusal; nothing is made or changed.
std::expected<void, base::Error> check_cache_directory(std::string_view directory);
// Makes the cache directory (0700 when made here), then checks it as above;
// one that cannot be made is "cache-directory".
std::expected<void, base::Error> claim_cache_directory(std::string_view directory);
// Whether the error is a refusal of check_cache_directory, not a directory
// that could not be made.
bool cache_directory_refused(base::Error const& error);

}  // namespace orchestrator
