// Shared machinery of the Linux implementation of the runtime interface.
//
// Every area file (fs.cpp, process.cpp, net.cpp, ...) builds on the same few
// pieces: the table that tags descriptor numbers with generations so that a
// closed handle is refused after the kernel reuses its number, the map from
// errno values to runtime statuses, the relative-name check, the resolution
// of names beneath a directory without escaping it, and the grants registry
// that carries read-only and journalled rights. Nothing here is visible to
// callers of the runtime interface; only this folder and its Linux-only
// tests include it.
#pragma once

#include "runtime/interface/qrv.h"

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrv_linux {

// ---- Handles -------------------------------------------------------------

// What a descriptor number currently stands for. A handle is accepted only by
// functions that expect its kind, so a file handle is no directory handle.
enum class Kind : uint8_t {
  none = 0,
  file = 1,
  dir = 2,
  pipe = 3,
  connection = 4,
  listener = 5,
  standard = 6,  // the three standard streams
  datagram = 7,
};

// Descriptors at or above this number cannot be handed out.
inline constexpr int MAX_FD = 1 << 20;

// The handle of descriptor `fd` as kind `kind`: fd + 1 in bits 0-31 and the
// descriptor's generation in bits 32-55. Records the kind. 0 when fd is out
// of range.
uint64_t handle_make(int fd, Kind kind);

// The descriptor behind a handle of the given kind, or -1 when the handle is
// 0, stale, foreign or of another kind.
int handle_fd(uint64_t handle, Kind kind);

// The descriptor behind a stream handle (a file, pipe, connection or
// standard stream), or -1.
int stream_fd(uint64_t handle);

// Takes the handle out of service: decodes it, bumps the generation so the
// value is refused from now on, and answers the descriptor for the caller to
// close, or -1 when the handle was not valid (then nothing changes).
int handle_retire(uint64_t handle, Kind kind);

// The stream handle of descriptor fd as it is registered now (any kind).
uint64_t stream_handle_of(int fd);

// Per-descriptor flag: the reading side of a connection was shut down.
void set_read_shut(int fd, bool shut);
bool read_shut(int fd);

// ---- Statuses --------------------------------------------------------------

// The runtime status of an errno value (3 for anything without a closer code).
int32_t status_of_errno(int error);
inline int64_t negated(int32_t status) { return -static_cast<int64_t>(status); }
// The status of a failed read or write through a descriptor that passed its
// handle check: EBADF then means it was not opened for that direction, which
// is access denied.
int32_t status_of_transfer_errno(int error);

// The copy rule of text results: copies min(text, capacity) bytes unless the
// buffer is null or the capacity 0, and answers the full length.
int64_t copy_text(std::string_view text, char* buffer, uint64_t capacity);

// Copies the first min(size, sizeof(T)) bytes of `local` into `*record`,
// leaving its size field as the caller set it.
template <typename T>
void fill_record(T* record, T local) {
  uint32_t size = record->size;
  local.size = size;
  uint64_t n = size < sizeof(T) ? size : sizeof(T);
  __builtin_memcpy(static_cast<void*>(record), &local, n);
}

// ---- Names -----------------------------------------------------------------

// A relative name checked and turned into a path the kernel takes: "\" made
// "/", zero-terminated. False for an invalid name (null, empty, leading
// separator, ":", an empty or ".." component, a NUL byte, over 4095 bytes).
bool relative_path(char const* name, uint64_t length, std::string& out);
bool relative_name_valid(char const* name, uint64_t length);

// Opens `path` beneath directory descriptor `dirfd`: no absolute names, no
// "..", and symbolic links only while they stay beneath. Beneath the
// file-system root itself, absolute links resolve against the root. Answers
// the new descriptor or -1 with errno set (EXDEV when the name tried to
// escape).
int open_beneath(int dirfd, std::string const& path, int flags, unsigned mode);

// Splits a checked path into its parent directory, opened beneath dirfd as an
// O_PATH descriptor, and its last component. Answers the parent descriptor
// (the caller closes it) or -1 with errno set.
int open_parent(int dirfd, std::string const& path, std::string& last);

// The status for a failed resolution: an escape is access denied.
int32_t status_of_resolve_errno(int error);

// Linux-only tests switch the component-wise resolver on to exercise it on
// kernels that have openat2.
void force_resolve_fallback(bool on);

// ---- Grants ----------------------------------------------------------------

// Rights of a directory descriptor (QRV_RIGHT_*), 0 when unrestricted.
uint32_t grant_rights(int dirfd);
// Registers `child`, opened as `name` beneath `parent`, with parent's rights
// and root.
void grant_inherit(int parent, int child, std::string const& name);
// Registers a directory handed down by the parent with its own root.
void grant_register(int fd, uint32_t rights, int journal_fd, std::string_view prefix);
// Forgets a directory before it is closed.
void grant_drop(int fd);
// What spawn hands to a child: rights, the journal descriptor (-1 for none)
// and the journal path of the directory. False for an unregistered directory.
bool grant_describe(int fd, uint32_t& rights, int& journal_fd, std::string& prefix);
// One access record for `name` under `dirfd`, when the directory is journalled.
void journal_record(int dirfd, char letter, std::string_view name);
// Writes out every journal with its end record; runs once per process.
void journal_flush();

// ---- Preopens --------------------------------------------------------------

// Fixes the list of preopened directories on first use; answers the count.
uint64_t preopens_init();
// When dirfd is the default list's current directory (a list that holds the
// root as well), the same path as named from the root; false for any other
// descriptor.
bool default_directory_from_root(int dirfd, std::string const& path, std::string& from_root);

// ---- Landlock ------------------------------------------------------------

// The kernel's Landlock ABI version, 0 when it has none.
int landlock_abi();
// A ruleset allowing the grants (descriptor, read-only), the program's file
// and what any program needs to run; -1 with errno on failure.
int confinement_ruleset(std::vector<std::pair<int, bool>> const& grants, int program);
// In the child before exec: system calls only. 0, or the error number.
int confine_self(int ruleset);

// ---- Processes and units -------------------------------------------------

// A new process handle for a child started by spawn (kind 0, or 3 when tied).
// pidfd may be -1 on kernels without pidfds.
uint64_t process_register_child(int pid, int pidfd, bool tied);
// Polls one descriptor for `events`, resuming after signals until the time
// is up; timeout_ms < 0 waits without limit. Answers poll's result: above 0
// when ready, 0 on time-out, -1 with errno set.
int poll_one(int fd, short events, int timeout_ms);
// Waits for a process; timeout_ms < 0 waits without limit. Answers 2 when
// the time ran out.
int32_t process_wait_ms(uint64_t process, int timeout_ms, uint32_t* status, int32_t* how);
// Reaps children whose handles were closed while they still ran, and,
// once this process is a subreaper, descendants it adopted that have ended.
void reap_orphans();
// Held shared by spawn from before its fork until the child is registered,
// and exclusively by whatever tells registered children from adopted ones,
// so a child that is just being started is never taken for adopted.
std::shared_mutex& starting_lock();
// The process group behind a unit handle, or -1 when the handle is invalid.
int job_group(uint64_t job);
// A new unit handle for process group pgid, and re-pointing an existing one
// (a unit whose group died is continued by the next program put into it).
uint64_t job_make(int pgid);
void job_set_group(uint64_t job, int pgid);

// ---- Names beneath directory handles ---------------------------------------

// A name beneath a directory handle, checked: the directory's descriptor,
// the name as a relative path and the directory's grant rights.
struct Named {
  int dirfd = -1;
  std::string path;
  uint32_t rights = 0;
};
// QRV_OK; 1 for a bad handle or name; 6 when `changing` beneath a read-only grant.
int32_t named(uint64_t directory, char const* name, uint64_t name_length, bool changing, Named& out);
// The status of a failed lookup of a checked name (errno `error`); a name
// found absent is recorded in the directory's journal.
int32_t lookup_failed(Named const& target, int error);

// ---- /proc files -----------------------------------------------------------

// The value of a "Key: N kB" line of a /proc file, in bytes; 0 when absent.
uint64_t proc_kib(char const* path, char const* key);

}  // namespace qrv_linux
