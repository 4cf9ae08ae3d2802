// The runner's cache folders: the system cache folder and the per-boot
// folder, opened (and created) only through the runtime's directory
// handles; files kept for later runs, written under a temporary name and
// renamed over their target; and the image identity that names an image's
// cache files, remembered per image path in the digests folder.
#pragma once

#include "runner/image/text.h"
#include "runtime/interface/qrv.h"

#include <cstdint>

namespace runner {

struct RunnerState;

// What names one image's per-boot files for one run: the per-boot folder,
// this boot's base, the image identity and the stem made of both.
struct PlacementRecord {
  qrv_dir directory;
  uint8_t owned;  // the handle is new and must be closed by the run
  uint64_t base;
  uint8_t identity[32];
  char stem[64];
};

inline constexpr uint64_t CACHE_NAME = 96;  // 95 bytes and the NUL

// An opened cache folder: its handle, and whether it is a new one.
struct CacheDir {
  qrv_dir directory;
  uint8_t owned;
};

// What the platform checks and sets on the runner's own cache folders and
// files, through their handles. What the runner reads back from a folder or
// file that another user owns or can write could have been put there by
// that user, so it is not used; what the runner makes is its user's alone
// (a snapshot holds the values of environment variables). A null member
// checks or sets nothing.
struct CacheGuard {
  // Why the open folder or file may not be used, or null.
  char const* (*folder_fault)(qrv_dir directory);
  char const* (*file_fault)(qrv_file file);
  // Leaves a folder or file the runner just made readable and writable by
  // its user alone.
  void (*private_folder)(qrv_dir directory);
  void (*private_file)(qrv_file file);
};
// The guard every cache function uses from now on (null: none).
void set_cache_guard(CacheGuard const* guard);
// "qvrun: <where> <why>; it is not used" on standard error, where is the
// resolved name of name below directory.
void say_not_used(qrv_dir directory, char const* name, char const* why);

// Opens path (split at '/' and '\') below base, which must exist, and then
// names below it, each created when missing; every folder of names, and
// the last handle, must pass the guard (a word on standard error when one
// does not). The last handle is the result.
bool open_dir_path(qrv_dir base, char const* path, char const* const* names, int count, CacheDir* out);
// The system cache folder (by the runtime's system name), which must
// exist, followed by first/second.
bool system_cache_dir(char const* first, char const* second, CacheDir* out);
// The per-boot folder: QVRUN_CACHE (a full path whose last folder alone may
// be made), else XDG_RUNTIME_DIR/qvrun, else the system cache folder's
// qvrun/placed. A QVRUN_CACHE folder is the runner's only when it made it or
// found it empty: it then holds the marker OWN_FOLDER_MARKER, and a folder
// that holds other files without it is not used (it is someone's folder,
// whose files a new boot would otherwise clear).
inline constexpr char OWN_FOLDER_MARKER[] = ".qvrun-cache";
bool placed_cache_dir(PlacementRecord* record);
void close_cache_dir(CacheDir* dir);

// Replaces name with data, never leaving a partly written file under it;
// the file is its user's alone.
bool write_file_atomic(qrv_dir directory, char const* name, void const* data, uint64_t size);
// The same, the content written piece by piece by fill (false gives the
// write up, and nothing is left under name or the temporary name), for
// content too large to hold in memory at once.
bool write_file_atomic_by(qrv_dir directory, char const* name, bool (*fill)(qrv_stream stream, void* context),
                          void* context);
// Writes all size bytes to stream; false when a write fails.
bool stream_write_all(qrv_stream stream, void const* data, uint64_t size);

// Files whose bytes are checked before they are used: "<name>.digest"
// beside them holds the SHA-256 of the bytes as made (64 lower-case
// hexadecimal digits). It is written first, so a reader that finds the new
// digest with the old bytes takes them as changed, never the reverse.
inline constexpr char DIGEST_SUFFIX[] = ".digest";
bool write_checked_file(qrv_dir directory, char const* name, void const* data, uint64_t size);
// Whether the runner may replace name with a checked file: nothing is
// there, or a file it wrote as one (its digest is beside it). A file
// without its digest is somebody else's, and stays as it is.
bool replaceable_checked_file(qrv_dir directory, char const* name);
// Whether bytes are those name was made with, by its digest file.
bool checked_content(qrv_dir directory, char const* name, uint8_t const* bytes, uint64_t size);
// The same for the bytes of an open file, checked in full once per version
// of the file: "<name>.stamp" then remembers the file's stamp (below) and
// the digest it was found to have, and while both still hold the bytes are
// not read again. A file modified in the last two seconds is not stamped,
// as its time may not change at a write in the same tick.
inline constexpr char STAMP_SUFFIX[] = ".stamp";
bool checked_file(qrv_dir directory, char const* name, qrv_file file, uint8_t const* bytes, uint64_t size);
// False, with a word on standard error, when the open file fails the guard.
bool file_is_own(qrv_dir directory, char const* name, qrv_file file);
// Keeps a cache folder bounded: temporary files of interrupted writes whose
// writer is gone are removed (a writer holds a lock on its temporary; where
// locks cannot tell, one modified before temporary_before goes), then the
// oldest other files until at most most_files and most_bytes remain (0: no
// bound); keep is never removed. Only names own allows are touched, and
// temporaries of them (null: names that begin with 32 lower-case
// hexadecimal digits, as the runner's cache files do).
struct CacheBounds {
  uint64_t most_files;
  uint64_t most_bytes;
  uint64_t temporary_before;
  char const* keep;
  bool (*own)(char const* name, uint64_t length) = nullptr;
};
void sweep_cache_dir(qrv_dir directory, CacheBounds const& bounds);
// A temporary file that an interrupted write older than this left behind
// goes at the next sweep even where locks cannot tell that its writer is
// gone; a younger one may still be written.
inline constexpr uint64_t TEMPORARY_AGE = uint64_t{3600} * 1000000000;

// Names of the runner's own files in the per-boot folder: "boot" and its
// digest, the folder's marker, and a stem followed by ".qvseg", ".qvsnap"
// or ".sealing" (with ".digest" or ".stamp" after it or not). The boot
// files are those that a stem names.
bool per_boot_name(char const* name, uint64_t length);
bool boot_file_name(char const* name, uint64_t length);
// "." + a name own allows + "." + 16 hexadecimal digits + ".tmp".
bool own_temporary(char const* name, uint64_t length, bool (*own)(char const* name, uint64_t length));

// At most capacity - 1 bytes and a NUL; -1 when the file cannot be opened
// or fails the guard, another negative value when reading fails.
int64_t read_small_file(qrv_dir directory, char const* name, char* buffer, uint64_t capacity);
// "." + name + "." + 16 hexadecimal digits + ".tmp", cut at 255 bytes.
void temporary_name(char const* name, uint8_t const random[8], char* out, uint64_t capacity);
// The stem followed by suffix, cut at 95 bytes (out holds CACHE_NAME).
void cache_file_name(PlacementRecord const* record, char const* suffix, char* out);

// The image's SHA-256 as run, into the record's identity; for the image
// named on the command line it is remembered in qvrun/digests under the
// file's stamp.
bool image_identity(RunnerState const* state, uint8_t const* bytes, uint64_t size, PlacementRecord* record);

// 16 hexadecimal digits of a digest of the first and last 64 KiB of a
// file, a part of its stamp.
void file_ends_digest(uint8_t const* bytes, uint64_t size, char out[17]);
// What a file's stamp is made of. Size and modification time can be put
// back after a change; the change time cannot, and a replacement changes
// the index: a file without all of them is not remembered.
inline constexpr uint32_t STAMP_FIELDS = QRV_INFO_SIZE | QRV_INFO_MODIFIED | QRV_INFO_IDENTITY | QRV_INFO_CHANGED;
inline bool stamp_known(qrv_file_info const& info) { return (info.valid & STAMP_FIELDS) == STAMP_FIELDS; }
// Adds what says a file's bytes are those seen before: its volume, index,
// size, modification time and change time, then the digest of its ends,
// spaced.
void add_file_stamp(TextBuffer* text, qrv_file_info const& info, uint8_t const* bytes, uint64_t size);

// Lower-case hexadecimal digits of bytes, then a NUL.
void hex_digits(uint8_t const* bytes, uint64_t count, char* out);
// The 16 lower-case hexadecimal digits of value, leading zeros kept, then a
// NUL.
void hex_word(uint64_t value, char* out);

}  // namespace runner
