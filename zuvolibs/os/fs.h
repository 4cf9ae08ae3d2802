// Paths and files over preopened directories. The runtime opens nothing by
// an absolute path: every file is reached through a directory the program
// was given at start plus a relative name, so each operation first locates
// its path beneath one of them. Path spelling (drive letters, back slashes,
// UNC roots) follows os::host() at run time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/path.h"
#include "zuvolibs/os/error.h"

namespace os::fs {

// ---- Path spelling ----

// The path's text, byte for byte (paths hold UTF-8).
std::string utf8(std::filesystem::path const& p);
std::string generic_utf8(std::filesystem::path const& p);
std::filesystem::path from_utf8(std::string_view text);

// The process's current directory, as the system spells it.
std::expected<std::filesystem::path, os::error> current_directory();

// The path made absolute against the current directory; unchanged when it
// already is absolute or the current directory cannot be read. Not
// normalised. On Windows a path that starts at a separator, such as a Unix
// form passed on from another system, lies on the current directory's
// drive or share, as the system reads it.
std::filesystem::path absolute(std::filesystem::path const& p);

// The path's text in the one normal form of core::normalize_path, with the
// host's spelling rules: "/" separators, a drive letter in upper case.
std::string generic(std::filesystem::path const& p);
// generic() in the host's own spelling (back slashes on Windows).
std::string native(std::filesystem::path const& p);

// Whether the text is a path rather than a bare program name.
bool names_a_place(std::string_view text);

// ---- Preopened directories ----

struct located {
  std::uint64_t directory = 0;  // the preopened directory's handle; not owned
  std::string preopen;          // its name as the runtime reported it
  std::string relative;         // the rest, generic, "." for the directory itself
};

// The preopened directory that holds the path (longest name wins).
std::optional<located> locate(std::filesystem::path const& p);

// ---- Reading and writing ----

std::expected<std::string, os::error> read(std::filesystem::path const& p);
// A file longer than limit bytes is a too_large error.
std::expected<std::string, os::error> read(std::filesystem::path const& p, std::uint64_t limit);
// The file `relative` names below `folder`, opened through a handle on the
// folder: no link or ".." leads out of it, however the names change between
// a check and this read. A file longer than limit bytes is a too_large error.
std::expected<std::string, os::error> read_beneath(std::filesystem::path const& folder, std::string_view relative,
                                                   std::uint64_t limit);

// Reads the file from its start to its end in blocks of at most `block`
// bytes, handing each to `each` as it comes, so that memory stays bounded
// whatever the file's size. A failure part way is an error; what was handed
// on before it stays handed on.
std::expected<void, os::error> read_blocks(std::filesystem::path const& p, std::uint64_t block,
                                           std::function<void(std::string_view)> const& each);

// The first `head` and the last `tail` bytes of a file, without reading
// what lies between: a large file is looked at within a fixed budget. When
// the file holds no more than head + tail bytes, `head` holds all of it and
// `tail` is empty; `size` is the file's size when it was opened.
struct ends {
  std::string head;
  std::string tail;
  std::uint64_t size = 0;
};
std::expected<ends, os::error> read_ends(std::filesystem::path const& p, std::uint64_t head, std::uint64_t tail);

// Creates or truncates the file and writes the whole text.
std::expected<void, os::error> write(std::filesystem::path const& p, std::string_view text);

// Whether an atomic write waits for its bytes to reach the disk before the
// rename. `flushed` keeps the new content through a crash of the system.
// `unflushed` leaves that to the system's own write-back: readers still see
// the old or the new content, never a part, but a file written just before a
// power loss may come back empty. It is for records that such a crash makes
// stale anyway (a running process's lease, status and notes) and caches that
// are rebuilt when unreadable, where waiting for the disk (a tenth of a
// second and more on a busy volume) only holds up the writer.
enum class durability { flushed, unflushed };

// Writes a temporary file beside the target and renames it over the target,
// so readers see the old or the new content, never a part.
std::expected<void, os::error> write_atomic(std::filesystem::path const& p, std::string_view text,
                                            durability kept = durability::flushed);

// Appends the text to the file, creating the file when it is missing.
std::expected<void, os::error> append(std::filesystem::path const& p, std::string_view text);

// ---- Directories and names ----

// What a name in a directory is; the numbers are the runtime's kinds.
enum class kind : std::uint32_t { none = 0, file = 1, directory = 2, link = 3 };

struct entry {
  std::string name;
  kind type = kind::none;    // the entry itself: link for a symbolic link
  kind target = kind::none;  // what it leads to, links followed; none when dangling
};

// The entries of a directory, without "." and "..", in the system's order.
// An error when it cannot be opened for listing; what was found so far when
// the walk fails part way.
std::expected<std::vector<entry>, os::error> list(std::filesystem::path const& p);

// Creates the directory and every missing parent; an existing directory is
// success.
std::expected<void, os::error> create_directories(std::filesystem::path const& p);

// ---- File information ----

struct stamp {
  std::uint64_t size = 0;     // bytes
  std::int64_t modified = 0;  // nanoseconds since 1970, the runtime's clock
  friend bool operator==(stamp const&, stamp const&) = default;
};

struct identity {
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  friend bool operator==(identity const&, identity const&) = default;
};

std::expected<stamp, os::error> stamp_of(std::filesystem::path const& p);
std::expected<identity, os::error> identity_of(std::filesystem::path const& p);
// When the file's status last changed (nanoseconds since 1970; ctime on
// POSIX hosts). No call can set it back, so a file rewritten with its old
// size and modification time still shows a new one. No value where the host
// does not tell it.
std::optional<std::int64_t> change_time(std::filesystem::path const& p);

// The absolute, normalised path with its existing part resolved (links off
// Windows, short names on Windows). Never fails.
std::filesystem::path canonical(std::filesystem::path const& p);

// ---- Private folders and files, removal ----

// Creates the directory with every missing parent. The directories made here
// are open to their owner alone (0700 on POSIX hosts); existing ones are left
// as they are. Windows folders inherit the access of their parent.
std::expected<void, os::error> make_private_directories(std::filesystem::path const& p);
// write_atomic, the file readable and writable by its owner alone (0600 on
// POSIX hosts); the access is set on the temporary name, before the rename,
// so the target never shows its content to anyone else.
std::expected<void, os::error> write_atomic_private(std::filesystem::path const& p, std::string_view text,
                                                    durability kept = durability::flushed);
// Whether the file or directory belongs to another user than the one this
// program runs as; no value when that cannot be told (missing, or a host
// without POSIX owners).
std::optional<bool> owned_by_another_user(std::filesystem::path const& p);
// Whether users other than the owner may write in the file or directory:
// its mode lets every user write, or a group that is not this program's
// own (a user's private group, which the usual umask 002 grants, is not
// another user), on a file system that is not mounted read-only. No value
// when that cannot be told, as above.
std::optional<bool> writable_by_others(std::filesystem::path const& p);
// Renames a file or directory, replacing a file of the new name; both names
// must lie beneath one directory this program was given. Call it qualified:
// unqualified calls with path arguments also find std::filesystem's.
std::expected<void, os::error> rename(std::filesystem::path const& from, std::filesystem::path const& to);
// Removes one file or empty directory; a missing one is not_found.
std::expected<void, os::error> remove(std::filesystem::path const& p);
// Removes a directory with everything in it (links are removed, not
// followed); a missing one is no error.
std::expected<void, os::error> remove_tree(std::filesystem::path const& p);

// ---- Locks ----

// An exclusive lock on a whole file, held until the value is destroyed or
// the process ends, whichever comes first; the system drops it for a process
// that dies. It is the runtime's file lock: an open-file-description lock on
// Linux, LockFileEx on Windows, so two holders in one process conflict as
// two processes do. The file is created when missing and left in place.
class exclusive_lock {
 public:
  exclusive_lock() = default;
  exclusive_lock(exclusive_lock&& other) noexcept;
  exclusive_lock& operator=(exclusive_lock&& other) noexcept;
  exclusive_lock(exclusive_lock const&) = delete;
  exclusive_lock& operator=(exclusive_lock const&) = delete;
  ~exclusive_lock();

  // Takes the lock without waiting: would_block when another holder has it.
  static std::expected<exclusive_lock, os::error> try_take(std::filesystem::path const& p);
  // The same on a file that must exist already: a missing one is not_found
  // and is not made, for probing a lock that another program creates.
  static std::expected<exclusive_lock, os::error> try_take_existing(std::filesystem::path const& p);

  bool held() const { return file_ != 0; }
  void release();

 private:
  explicit exclusive_lock(std::uint64_t file) : file_(file) {}
  std::uint64_t file_ = 0;  // the runtime's file handle; 0 when not held
};

namespace detail {

// absolute() against the given current directory.
std::filesystem::path absolute_against(std::string_view current, std::filesystem::path const& p);

// The path as error texts spell it: its text with "/" as the separator, so
// on a Windows host every back slash becomes a slash; elsewhere unchanged.
std::string slashed(std::filesystem::path const& p);

// The kind of the named object (following links); no value when it cannot
// be asked.
std::optional<kind> kind_of(std::filesystem::path const& p);

// The names in a directory, without "." and ".."; no value when it cannot
// be opened for listing, what was found so far when the walk fails.
std::optional<std::vector<std::string>> list_directory(std::filesystem::path const& p);

// Replaces the source of a temporary name's 8 bytes; the source answers no
// value to act as a failing random generator. An empty function restores
// the runtime's generator.
// Replaces the runtime's preopened directories, as (handle, name) rows in
// index order, for locate(); no value restores the runtime's table.
void set_preopens_for_testing(std::optional<std::vector<std::pair<std::uint64_t, std::string>>> rows);

void set_temporary_bytes_for_testing(std::function<std::optional<std::array<std::uint8_t, 8>>()> source);

}  // namespace detail

}  // namespace os::fs
