// Cache folders, atomic replacement, small reads and the image identity.
#include "runner/image/cache.h"

#include "core/sha256.h"
#include "runner/archive/manifest.h"
#include "runner/archive/run_archive.h"
#include "runner/image/run.h"
#include "runner/image/sources.h"
#include "runner/image/text.h"

#include <initializer_list>

namespace runner {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

constexpr uint64_t COMPONENT_MOST = 1099;
constexpr uint64_t NAME_MOST = 1098;

CacheGuard const* the_guard = nullptr;

}  // namespace

void say_not_used(qrv_dir directory, char const* name, char const* why) {
  char where[1024];
  int64_t n = qrv_fs_resolved_name(directory, name, text_length(name), where, sizeof where - 1);
  where[n > 0 && static_cast<uint64_t>(n) < sizeof where ? n : 0] = 0;
  char line[1280];
  TextBuffer text = text_start(line, sizeof line);
  text_add(&text, "qvrun: ");
  text_add(&text, where[0] != 0 ? where : name);
  text_add(&text, " ");
  text_add(&text, why);
  text_add(&text, "; it is not used\n");
  qrv_stream_write(qrv_stderr(), line, text.length);
}

namespace {

bool folder_is_own(qrv_dir directory) {
  char const* fault =
      the_guard != nullptr && the_guard->folder_fault != nullptr ? the_guard->folder_fault(directory) : nullptr;
  if (fault == nullptr) return true;
  say_not_used(directory, ".", fault);
  return false;
}

enum class walked { opened, missing, refused };

// One step of the walk: open the folder, and when it is the runner's own
// (make), create it when missing and check it. The previous handle goes
// unless it is the base.
walked step_into(qrv_dir base, qrv_dir* current, char const* name, uint64_t length, bool make) {
  qrv_dir next = 0;
  bool made = false;
  walked result = walked::opened;
  if (qrv_fs_open_dir(*current, name, length, &next) != QRV_OK) {
    // Another runner may make it at the same moment: open it either way.
    made = make && qrv_fs_mkdir(*current, name, length) == QRV_OK;
    if (!make || qrv_fs_open_dir(*current, name, length, &next) != QRV_OK) result = walked::missing;
  }
  if (result == walked::opened && made && the_guard != nullptr && the_guard->private_folder != nullptr)
    the_guard->private_folder(next);
  if (result == walked::opened && make && !folder_is_own(next)) {
    qrv_fs_close_dir(next);
    result = walked::refused;
  }
  if (*current != base) qrv_fs_close_dir(*current);
  *current = result == walked::opened ? next : base;
  return result;
}

// A path that names its folder from a root: "/..." or "\\...", or a drive
// letter, ':' and a separator. Anything else would be taken from the
// current folder, which is no place for a cache.
bool full_path(char const* path) {
  if (is_separator(path[0])) return true;
  bool letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
  return letter && path[1] == ':' && is_separator(path[2]);
}

// Whether a component is a name Windows gives to a device in every folder
// (NUL, CON, COM1, ...: the part before the first dot, blanks after it
// ignored, compared without case).
bool device_name(char const* name, uint64_t length) {
  char upper[8];
  uint64_t n = 0;
  while (n < length && name[n] != '.') ++n;
  while (n > 0 && name[n - 1] == ' ') --n;
  if (n < 3 || n > 7) return false;
  for (uint64_t i = 0; i < n; ++i)
    upper[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
  upper[n] = 0;
  for (char const* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (text_equal(upper, device)) return true;
  bool numbered = n == 4 && upper[3] >= '0' && upper[3] <= '9';
  upper[3] = 0;
  return numbered && (text_equal(upper, "COM") || text_equal(upper, "LPT"));
}

bool names_a_device(char const* path) {
  for (char const* p = path; *p != 0;) {
    while (is_separator(*p)) ++p;
    char const* start = p;
    while (*p != 0 && !is_separator(*p)) ++p;
    if (p != start && device_name(start, static_cast<uint64_t>(p - start))) return true;
  }
  return false;
}

// value of the variable into buffer when it has 1 to most bytes.
bool variable(char const* name, char* buffer, uint64_t most) {
  int64_t length = qrv_env_var(name, text_length(name), buffer, most + 1);
  if (length < 1 || static_cast<uint64_t>(length) > most) return false;
  buffer[length] = 0;
  return true;
}

// A folder the session names, followed by the runner's own names; a value
// that is not a full path is ignored, as the session's conventions say.
bool open_resolved(char const* path, char const* const* names, int count, CacheDir* out) {
  qrv_dir directory = 0;
  char const* rest = nullptr;
  if (!full_path(path) || !resolve_preopened_path(path, &directory, &rest)) return false;
  return open_dir_path(directory, rest, names, count, out);
}

constexpr char HEX[] = "0123456789abcdef";
constexpr uint64_t DIGESTS_MOST = 1024;
constexpr uint64_t END_SPAN = 65536;

bool decode_hex(char const* text, uint8_t* out, uint64_t count) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (uint64_t i = 0; i < count; ++i) {
    int high = value(text[2 * i]), low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// The identity of the image named on the command line, remembered under
// the file's metadata.
bool command_line_identity(RunnerState const* state, uint8_t const* bytes, uint64_t size, uint8_t* identity) {
  // The file still held is asked first: it is the file whose bytes these
  // are, and asking it needs no walk to the path.
  uint32_t const fields = STAMP_FIELDS;
  ImageFile const& file = state->command_line_file;
  qrv_file_info info{};
  info.size = sizeof info;
  qrv_status asked = QRV_EINVAL;
  if (file.owned != 0) {
    asked = qrv_fs_file_info(file.handle, fields, &info);
  } else {
    qrv_dir directory = 0;
    char const* rest = nullptr;
    if (!resolve_preopened_path(state->command_line_path, &directory, &rest)) return false;
    asked = qrv_fs_info(directory, rest, text_length(rest), 0, fields, &info);
  }
  bool known = asked == QRV_OK && stamp_known(info);
  if (!known) {
    core::sha256_digest(bytes, size, identity);
    return true;
  }
  char key[160];
  TextBuffer text = text_start(key, sizeof key);
  add_file_stamp(&text, info, bytes, size);
  text_add(&text, " ");

  uint8_t path_digest[32];
  core::sha256_digest(state->command_line_path, text_length(state->command_line_path), path_digest);
  char name[33];
  hex_digits(path_digest, 16, name);
  CacheDir digests{};
  bool opened = system_cache_dir("qvrun", "digests", &digests);
  if (opened) {
    char held[256];
    int64_t length = read_small_file(digests.directory, name, held, sizeof held);
    if (length == static_cast<int64_t>(text.length + 64) && text_starts_with(held, key) &&
        decode_hex(held + text.length, identity, 32)) {
      close_cache_dir(&digests);
      return true;
    }
  }
  core::sha256_digest(bytes, size, identity);
  if (opened) {
    char content[160 + 65];
    TextBuffer line = text_start(content, sizeof content);
    text_add(&line, key);
    char digits[65];
    hex_digits(identity, 32, digits);
    text_add(&line, digits);
    // One file per image path ever run: the oldest go beyond the bound.
    if (write_file_atomic(digests.directory, name, content, line.length))
      sweep_cache_dir(digests.directory, {DIGESTS_MOST, 0, qrv_time_wall() - TEMPORARY_AGE, name});
    close_cache_dir(&digests);
  }
  return true;
}

}  // namespace

void hex_digits(uint8_t const* bytes, uint64_t count, char* out) {
  for (uint64_t i = 0; i < count; ++i) {
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 15];
  }
  out[2 * count] = 0;
}

void file_ends_digest(uint8_t const* bytes, uint64_t size, char out[17]) {
  core::Sha256Context context;
  core::sha256_init(&context);
  uint64_t head = size < END_SPAN ? size : END_SPAN;
  core::sha256_update(&context, bytes, head);
  if (size > head) {
    uint64_t tail = size - head < END_SPAN ? size - head : END_SPAN;
    core::sha256_update(&context, bytes + size - tail, tail);
  }
  uint8_t digest[32];
  core::sha256_final(&context, digest);
  hex_digits(digest, 8, out);
}

void add_file_stamp(TextBuffer* text, qrv_file_info const& info, uint8_t const* bytes, uint64_t size) {
  for (uint64_t number : {info.volume, info.index, info.bytes, info.modified, info.changed}) {
    text_add_decimal(text, number);
    text_add(text, " ");
  }
  char ends[17];
  file_ends_digest(bytes, size, ends);
  text_add(text, ends);
}

void hex_word(uint64_t value, char* out) {
  for (int i = 0; i < 16; ++i) out[i] = HEX[(value >> (60 - 4 * i)) & 15];
  out[16] = 0;
}

namespace {

walked open_walk(qrv_dir base, char const* path, char const* const* names, int count, CacheDir* out) {
  qrv_dir current = base;
  char const* p = path == nullptr ? "" : path;
  while (*p != 0) {
    while (is_separator(*p)) ++p;
    char const* start = p;
    while (*p != 0 && !is_separator(*p)) ++p;
    uint64_t length = static_cast<uint64_t>(p - start);
    if (length == 0) continue;
    if (length > COMPONENT_MOST) length = COMPONENT_MOST;
    if (walked w = step_into(base, &current, start, length, false); w != walked::opened) return w;
  }
  bool checked = false;
  for (int i = 0; i < count; ++i) {
    if (names[i] == nullptr || names[i][0] == 0) continue;
    uint64_t length = text_length(names[i]);
    if (length > NAME_MOST) length = NAME_MOST;
    if (walked w = step_into(base, &current, names[i], length, true); w != walked::opened) return w;
    checked = true;
  }
  // The folder used is checked even when the runner made none of it.
  if (!checked && !folder_is_own(current)) {
    if (current != base) qrv_fs_close_dir(current);
    return walked::refused;
  }
  *out = {current, static_cast<uint8_t>(current != base)};
  return walked::opened;
}

}  // namespace

void set_cache_guard(CacheGuard const* guard) { the_guard = guard; }

bool open_dir_path(qrv_dir base, char const* path, char const* const* names, int count, CacheDir* out) {
  return open_walk(base, path, names, count, out) == walked::opened;
}

namespace {

// What the marker says: that qvrun made the folder, and which folder it is
// (its volume and index), so that a marker copied with a folder, or one
// written by hand, does not make another folder the runner's. Where the
// system gives no identity of the folder the words alone are the marker.
void marker_text(qrv_dir directory, char* out, uint64_t capacity) {
  TextBuffer text = text_start(out, capacity);
  text_add(&text, "a cache folder of qvrun");
  qrv_file_info info{};
  info.size = sizeof info;
  if (qrv_fs_info(directory, ".", 1, 0, QRV_INFO_IDENTITY, &info) == QRV_OK && (info.valid & QRV_INFO_IDENTITY) != 0) {
    text_add(&text, ": ");
    text_add_decimal(&text, info.volume);
    text_add(&text, " ");
    text_add_decimal(&text, info.index);
  }
  text_add(&text, "\n");
}

constexpr uint64_t MARKER_MOST = 96;

// Whether the folder holds the marker the runner writes for it (through
// the guard: the marker is its user's own, written by no one else).
bool marked(qrv_dir directory, char const* expected) {
  char held[MARKER_MOST];
  int64_t n = read_small_file(directory, OWN_FOLDER_MARKER, held, sizeof held);
  return n >= 0 && static_cast<uint64_t>(n) == text_length(expected) && text_equal(held, expected);
}

// Whether the folder lists no entry at all.
bool folder_is_empty(qrv_dir directory) {
  uint64_t listing = 0;
  if (qrv_fs_list_begin(directory, &listing) != QRV_OK) return false;
  // A listing ends only when it is read to its end.
  bool empty = true;
  while (listing != 0) {
    char name[256];
    uint64_t length = 0;
    int32_t kind = 0;
    if (qrv_fs_list_next(directory, &listing, name, sizeof name, &length, &kind) != QRV_OK) return false;
    if (listing != 0) empty = false;
  }
  return empty;
}

enum class claimed { own, foreign, unmarked };

// A folder the runner made, or found empty, carries its marker; one that
// holds anything else without it (a marker of other content too) is
// somebody's own.
claimed claim_folder(qrv_dir directory) {
  char expected[MARKER_MOST];
  marker_text(directory, expected, sizeof expected);
  if (marked(directory, expected)) return claimed::own;
  if (!folder_is_empty(directory)) return claimed::foreign;
  // Two runners may claim it at once: either marker will do.
  if (write_file_atomic(directory, OWN_FOLDER_MARKER, expected, text_length(expected)) || marked(directory, expected))
    return claimed::own;
  return claimed::unmarked;
}

// QVRUN_CACHE is this program's own setting, so one that cannot be used is
// said on standard error before the next folder is taken: a folder named
// the Unix way under Windows would otherwise be passed over without a word.
// (XDG_RUNTIME_DIR belongs to the session; a Unix one under Wine falls
// through quietly.)
bool own_cache_dir(CacheDir* out) {
  char path[1024];
  int64_t length = qrv_env_var("QVRUN_CACHE", 11, path, sizeof path - 1);
  if (length < 1) return false;
  char line[1280];
  TextBuffer text = text_start(line, sizeof line);
  text_add(&text, "qvrun: QVRUN_CACHE");
  if (static_cast<uint64_t>(length) > sizeof path - 1) {
    text_add(&text, " is longer than 1023 bytes");
  } else {
    path[length] = 0;
    text_add(&text, "=");
    text_add(&text, path);
    qrv_dir directory = 0;
    char const* rest = nullptr;
    if (!full_path(path)) {
      text_add(&text, " is not a full path");
    } else if (host_is("windows") && names_a_device(path)) {
      text_add(&text, " names a device");
    } else if (!resolve_preopened_path(path, &directory, &rest)) {
      text_add(&text, " is beneath no directory this program was given");
      if (host_is("windows") && is_separator(path[0]) && !is_separator(path[1]))
        text_add(&text, " (a folder is named here with its drive, such as C:/cache)");
    } else {
      // The folder itself is this program's to make; the folders above it
      // are the user's and must exist.
      char parent[1024];
      text_compose(parent, sizeof parent, rest, nullptr, nullptr);
      uint64_t end = text_length(parent);
      while (end > 0 && is_separator(parent[end - 1])) parent[--end] = 0;
      uint64_t last = end;
      while (last > 0 && !is_separator(parent[last - 1])) --last;
      char const* name[] = {parent + last};
      if (last > 0) parent[last - 1] = 0;
      walked w = open_walk(directory, last > 0 ? parent : "", name, 1, out);
      claimed const claim = w == walked::opened ? claim_folder(out->directory) : claimed::foreign;
      if (w == walked::opened && claim == claimed::own) return true;
      // The walk said why a folder it found is not used.
      if (w == walked::refused) return false;
      if (w == walked::opened) {
        close_cache_dir(out);
        // An empty folder whose marker cannot be written (a full disk) is
        // no one else's: it is said as it is.
        text_add(&text, claim == claimed::unmarked ? " cannot be marked as this program's: its marker cannot be written"
                                                   : " holds files this program did not make");
      } else {
        text_add(&text, " cannot be opened or made");
      }
    }
  }
  text_add(&text, "; it is not used\n");
  qrv_stream_write(qrv_stderr(), line, text.length);
  return false;
}

}  // namespace

bool system_cache_dir(char const* first, char const* second, CacheDir* out) {
  bool windows = host_is("windows");
  bool macos = host_is("macos");
  char path[1200];
  char const* suffix = nullptr;
  // ~/.cache is made when missing, as the conventions for it say; HOME
  // itself must exist.
  bool home_cache = false;
  bool found = false;
  if (windows) {
    found = variable("LOCALAPPDATA", path, 959);
  } else if (macos) {
    found = variable("HOME", path, 959);
    suffix = "/Library/Caches";
  } else {
    found = variable("XDG_CACHE_HOME", path, 959) && full_path(path);
    if (!found) {
      found = variable("HOME", path, 959);
      home_cache = true;
    }
  }
  if (!found) return false;
  uint64_t length = text_length(path);
  if (is_separator(path[length - 1])) path[--length] = 0;
  if (suffix != nullptr) {
    TextBuffer text{path, sizeof path, length};
    text_add(&text, suffix);
  }
  if (home_cache) {
    char const* names[] = {".cache", first, second};
    return open_resolved(path, names, 3, out);
  }
  char const* names[] = {first, second};
  return open_resolved(path, names, 2, out);
}

bool placed_cache_dir(PlacementRecord* record) {
  char path[1024];
  CacheDir dir{};
  char const* qvrun[] = {"qvrun"};
  bool opened = own_cache_dir(&dir) ||
                (variable("XDG_RUNTIME_DIR", path, 1023) && open_resolved(path, qvrun, 1, &dir)) ||
                system_cache_dir("qvrun", "placed", &dir);
  if (!opened) return false;
  record->directory = dir.directory;
  record->owned = dir.owned;
  return true;
}

void close_cache_dir(CacheDir* dir) {
  if (dir->owned) qrv_fs_close_dir(dir->directory);
  *dir = {};
}

void temporary_name(char const* name, uint8_t const random[8], char* out, uint64_t capacity) {
  char digits[17];
  hex_digits(random, 8, digits);
  TextBuffer text = text_start(out, capacity < 256 ? capacity : 256);
  text_add(&text, ".");
  text_add(&text, name);
  text_add(&text, ".");
  text_add(&text, digits);
  text_add(&text, ".tmp");
}

bool write_file_atomic(qrv_dir directory, char const* name, void const* data, uint64_t size) {
  struct whole {
    void const* data;
    uint64_t size;
  } content{data, size};
  return write_file_atomic_by(
      directory, name,
      [](qrv_stream stream, void* context) {
        auto const* c = static_cast<whole const*>(context);
        return stream_write_all(stream, c->data, c->size);
      },
      &content);
}

bool stream_write_all(qrv_stream stream, void const* data, uint64_t size) {
  auto const* bytes = static_cast<uint8_t const*>(data);
  uint64_t written = 0;
  while (written < size) {
    int64_t n = qrv_stream_write(stream, bytes + written, size - written);
    if (n <= 0) return false;
    written += static_cast<uint64_t>(n);
  }
  return true;
}

bool write_file_atomic_by(qrv_dir directory, char const* name, bool (*fill)(qrv_stream stream, void* context),
                          void* context) {
  uint8_t random[8];
  if (qrv_random_fill(random, sizeof random) != QRV_OK) return false;
  char temporary[256];
  temporary_name(name, random, temporary, sizeof temporary);
  uint64_t temporary_length = text_length(temporary);
  qrv_file file = 0;
  if (qrv_fs_open(directory, temporary, temporary_length, QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_TRUNCATE,
                  &file) != QRV_OK)
    return false;
  if (the_guard != nullptr && the_guard->private_file != nullptr) the_guard->private_file(file);
  // Held while the temporary is written: a sweep that can take it knows
  // the writer is gone (killed part-way).
  bool const locked = qrv_fs_lock(file, 0, 0, QRV_LOCK_EXCLUSIVE) == QRV_OK;
  bool const filled = fill(qrv_fs_stream(file), context);
  if (locked) qrv_fs_unlock(file, 0, 0);
  qrv_fs_close_file(file);
  if (filled && qrv_fs_rename(directory, temporary, temporary_length, directory, name, text_length(name)) == QRV_OK)
    return true;
  qrv_fs_remove(directory, temporary, temporary_length);
  return false;
}

namespace {

struct SweptFile {
  char name[CACHE_NAME];
  uint64_t bytes;
  uint64_t modified;
};
constexpr uint64_t SWEEP_MOST = 1024;

bool is_temporary(char const* name, uint64_t length) {
  return length >= 23 && name[0] == '.' && text_equal(name + length - 4, ".tmp");
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool hex_run(char const* text, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (!lower_hex(text[i])) return false;
  return true;
}

bool hex_named(char const* name, uint64_t length) { return length >= 32 && hex_run(name, 32); }

// Whether the length bytes at name are exactly text.
bool name_is(char const* name, uint64_t length, char const* text) {
  uint64_t n = text_length(text);
  if (length != n) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (name[i] != text[i]) return false;
  return true;
}

// A temporary written to in the last two seconds may be between its last
// write and its rename, after its writer let the lock go.
constexpr uint64_t TEMPORARY_QUIET = uint64_t{2} * 1000000000;

// Whether the writer of a temporary is gone: its lock can be had, or,
// where locks cannot tell, it is older than before.
bool writer_gone(qrv_dir directory, char const* name, uint64_t length, uint64_t modified, uint64_t before) {
  uint64_t const now = qrv_time_wall();
  if (modified >= now || now - modified < TEMPORARY_QUIET) return false;
  qrv_file file = 0;
  if (qrv_fs_open(directory, name, length, QRV_OPEN_WRITE, &file) != QRV_OK) return modified < before;
  qrv_status const locked = qrv_fs_lock(file, 0, 0, QRV_LOCK_EXCLUSIVE);
  if (locked == QRV_OK) qrv_fs_unlock(file, 0, 0);
  qrv_fs_close_file(file);
  if (locked == QRV_OK) return true;
  return locked != QRV_EAGAIN && modified < before;
}

}  // namespace

bool boot_file_name(char const* name, uint64_t length) {
  constexpr uint64_t STEM = 32 + 1 + 16;
  if (length <= STEM || !hex_run(name, 32) || name[32] != '-' || !hex_run(name + 33, 16)) return false;
  char const* rest = name + STEM;
  uint64_t left = length - STEM;
  for (char const* kind : {".qvseg", ".qvsnap", ".sealing"}) {
    uint64_t n = text_length(kind);
    if (left < n || !name_is(rest, n, kind)) continue;
    return left == n || name_is(rest + n, left - n, DIGEST_SUFFIX) || name_is(rest + n, left - n, STAMP_SUFFIX);
  }
  return false;
}

bool per_boot_name(char const* name, uint64_t length) {
  return boot_file_name(name, length) || name_is(name, length, "boot") || name_is(name, length, "boot.digest") ||
         name_is(name, length, OWN_FOLDER_MARKER);
}

bool own_temporary(char const* name, uint64_t length, bool (*own)(char const* name, uint64_t length)) {
  // "." + name + "." + 16 digits + ".tmp"
  if (!is_temporary(name, length) || name[length - 21] != '.' || !hex_run(name + length - 20, 16)) return false;
  return own(name + 1, length - 22);
}

void sweep_cache_dir(qrv_dir directory, CacheBounds const& bounds) {
  // Only the first SWEEP_MOST files listed are candidates; every sweep
  // still brings the folder closer to its bounds.
  auto* files = reinterpret_cast<SweptFile*>(qrv_alloc(sizeof(SweptFile) * SWEEP_MOST, 16));
  if (files == nullptr) return;
  bool (*own)(char const*, uint64_t) = bounds.own != nullptr ? bounds.own : hex_named;
  uint64_t taken = 0, count = 0, total = 0;
  uint64_t listing = 0;
  if (qrv_fs_list_begin(directory, &listing) == QRV_OK) {
    char name[256];
    while (listing != 0) {
      uint64_t length = 0;
      qrv_file_info info{};
      info.size = sizeof info;
      if (qrv_fs_list_next_info(directory, &listing, name, sizeof name - 1, &length,
                                QRV_INFO_KIND | QRV_INFO_SIZE | QRV_INFO_MODIFIED, &info) != QRV_OK)
        break;
      if (listing == 0 || length == 0 || length >= sizeof name) continue;
      name[length] = 0;
      if (info.kind != QRV_KIND_FILE) continue;
      if (is_temporary(name, length)) {
        if (own_temporary(name, length, own) && (info.valid & QRV_INFO_MODIFIED) != 0 &&
            writer_gone(directory, name, length, info.modified, bounds.temporary_before))
          qrv_fs_remove(directory, name, length);
        continue;
      }
      if (!own(name, length)) continue;
      ++count;
      total += info.bytes;
      if (taken == SWEEP_MOST || length >= CACHE_NAME) continue;
      if (bounds.keep != nullptr && text_equal(name, bounds.keep)) continue;
      SweptFile& file = files[taken++];
      text_compose(file.name, sizeof file.name, name, nullptr, nullptr);
      file.bytes = info.bytes;
      file.modified = info.modified;
    }
  }
  auto over = [&] {
    return (bounds.most_files != 0 && count > bounds.most_files) ||
           (bounds.most_bytes != 0 && total > bounds.most_bytes);
  };
  while (over() && taken != 0) {
    uint64_t oldest = 0;
    for (uint64_t i = 1; i < taken; ++i)
      if (files[i].modified < files[oldest].modified) oldest = i;
    if (qrv_fs_remove(directory, files[oldest].name, text_length(files[oldest].name)) == QRV_OK) {
      --count;
      total -= files[oldest].bytes;
    }
    files[oldest] = files[--taken];
  }
  qrv_free(files, sizeof(SweptFile) * SWEEP_MOST, 16);
}

int64_t read_small_file(qrv_dir directory, char const* name, char* buffer, uint64_t capacity) {
  if (capacity == 0) return -1;
  buffer[0] = 0;
  qrv_file file = 0;
  if (qrv_fs_open(directory, name, text_length(name), QRV_OPEN_READ, &file) != QRV_OK) return -1;
  if (!file_is_own(directory, name, file)) {
    qrv_fs_close_file(file);
    return -1;
  }
  qrv_stream stream = qrv_fs_stream(file);
  uint64_t used = 0;
  int64_t status = 0;
  while (used < capacity - 1) {
    uint64_t asked = capacity - 1 - used;
    int64_t n = qrv_stream_read(stream, buffer + used, asked);
    if (n == 0) break;
    if (n < 0) {
      status = n;
      break;
    }
    used += static_cast<uint64_t>(n);
    // A file answers short only at its end: no second call to learn it.
    if (static_cast<uint64_t>(n) < asked) break;
  }
  qrv_fs_close_file(file);
  buffer[used] = 0;
  // A read that fails must stay distinguishable from a missing file.
  if (status < 0) return status == -1 ? -2 : status;
  return static_cast<int64_t>(used);
}

bool file_is_own(qrv_dir directory, char const* name, qrv_file file) {
  char const* fault = the_guard != nullptr && the_guard->file_fault != nullptr ? the_guard->file_fault(file) : nullptr;
  if (fault == nullptr) return true;
  say_not_used(directory, name, fault);
  return false;
}

namespace {

void digest_name(char const* name, char* out, uint64_t capacity) {
  text_compose(out, capacity, name, DIGEST_SUFFIX, nullptr);
}

}  // namespace

bool write_checked_file(qrv_dir directory, char const* name, void const* data, uint64_t size) {
  uint8_t digest[32];
  core::sha256_digest(data, size, digest);
  char digits[65];
  hex_digits(digest, 32, digits);
  char digest_file[CACHE_NAME + sizeof DIGEST_SUFFIX];
  digest_name(name, digest_file, sizeof digest_file);
  return write_file_atomic(directory, digest_file, digits, 64) && write_file_atomic(directory, name, data, size);
}

namespace {

// The digest "<name>.digest" records: its 64 digits and their bytes.
bool recorded_digest(qrv_dir directory, char const* name, char digits[65], uint8_t recorded[32]) {
  char digest_file[CACHE_NAME + sizeof DIGEST_SUFFIX];
  digest_name(name, digest_file, sizeof digest_file);
  char held[80];
  if (read_small_file(directory, digest_file, held, sizeof held) != 64 || !decode_hex(held, recorded, 32)) return false;
  text_compose(digits, 65, held, nullptr, nullptr);
  return true;
}

bool digest_matches(uint8_t const* bytes, uint64_t size, uint8_t const recorded[32]) {
  uint8_t actual[32];
  core::sha256_digest(bytes, size, actual);
  uint8_t differ = 0;
  for (int i = 0; i < 32; ++i) differ |= static_cast<uint8_t>(recorded[i] ^ actual[i]);
  return differ == 0;
}

constexpr uint64_t STAMP_TEXT = 192;

// The open file as it is now, with the digest its bytes were found to
// have, and its modification time: false when the file's stamp is not
// known in full, or its size is not that of the bytes.
bool file_stamp(qrv_file file, uint8_t const* bytes, uint64_t size, char const* digits, char* out, uint64_t* modified) {
  qrv_file_info info{};
  info.size = sizeof info;
  if (qrv_fs_file_info(file, STAMP_FIELDS, &info) != QRV_OK || !stamp_known(info) || info.bytes != size) return false;
  TextBuffer text = text_start(out, STAMP_TEXT);
  add_file_stamp(&text, info, bytes, size);
  text_add(&text, " ");
  text_add(&text, digits);
  *modified = info.modified;
  return true;
}

constexpr uint64_t STAMP_AGE = uint64_t{2} * 1000000000;

}  // namespace

bool checked_file(qrv_dir directory, char const* name, qrv_file file, uint8_t const* bytes, uint64_t size) {
  char digits[65];
  uint8_t recorded[32];
  if (!recorded_digest(directory, name, digits, recorded)) return false;
  char stamp_file[CACHE_NAME + sizeof STAMP_SUFFIX];
  text_compose(stamp_file, sizeof stamp_file, name, STAMP_SUFFIX, nullptr);
  char before[STAMP_TEXT];
  uint64_t modified = 0;
  bool const stamped = file_stamp(file, bytes, size, digits, before, &modified);
  if (stamped) {
    char held[STAMP_TEXT];
    if (read_small_file(directory, stamp_file, held, sizeof held) == static_cast<int64_t>(text_length(before)) &&
        text_equal(held, before))
      return true;
  }
  if (!digest_matches(bytes, size, recorded)) return false;
  // Stamped only when nothing changed the file while it was read, and when
  // its time is older than a file system's coarsest clock: a write within
  // the same tick would keep the time and be vouched for.
  char after[STAMP_TEXT];
  uint64_t const now = qrv_time_wall();
  if (stamped && file_stamp(file, bytes, size, digits, after, &modified) && text_equal(before, after) &&
      modified < now && now - modified > STAMP_AGE)
    write_file_atomic(directory, stamp_file, before, text_length(before));
  return true;
}

bool replaceable_checked_file(qrv_dir directory, char const* name) {
  qrv_file_info info{};
  info.size = sizeof info;
  if (qrv_fs_info(directory, name, text_length(name), QRV_INFO_NOFOLLOW, QRV_INFO_KIND, &info) != QRV_OK) return false;
  if ((info.valid & QRV_INFO_KIND) != 0 && info.kind == QRV_KIND_NONE) return true;
  if (info.kind != QRV_KIND_FILE) return false;
  // Another user's file is not replaced even where the runner may.
  qrv_file file = 0;
  if (qrv_fs_open(directory, name, text_length(name), QRV_OPEN_READ, &file) != QRV_OK) return false;
  bool const own = the_guard == nullptr || the_guard->file_fault == nullptr || the_guard->file_fault(file) == nullptr;
  qrv_fs_close_file(file);
  char digits[65];
  uint8_t recorded[32];
  return own && recorded_digest(directory, name, digits, recorded);
}

bool checked_content(qrv_dir directory, char const* name, uint8_t const* bytes, uint64_t size) {
  char digits[65];
  uint8_t recorded[32];
  return recorded_digest(directory, name, digits, recorded) && digest_matches(bytes, size, recorded);
}

void cache_file_name(PlacementRecord const* record, char const* suffix, char* out) {
  TextBuffer text = text_start(out, CACHE_NAME);
  text_add(&text, record->stem);
  text_add(&text, suffix);
}

bool image_identity(RunnerState const* state, uint8_t const* bytes, uint64_t size, PlacementRecord* record) {
  if (state == nullptr || bytes == nullptr) return false;
  // An archive member is what its manifest says it is.
  ArchiveState const* archive = state->archive;
  if (archive != nullptr && archive->manifest != nullptr) {
    char const* member = nullptr;
    bool in_archive = bytes >= archive->bytes && static_cast<uint64_t>(bytes - archive->bytes) <= archive->size &&
                      size <= archive->size - static_cast<uint64_t>(bytes - archive->bytes);
    if (in_archive && archive->last_member[0] != 0) member = archive->last_member;
    for (auto const& slot : archive->slots)
      if (member == nullptr && slot.member[0] != 0 && slot.file.data == bytes) member = slot.member;
    if (member != nullptr)
      return manifest_digest(archive->manifest, archive->manifest_size, member, text_length(member),
                             record->identity) == 1;
  }
  ImageFile const& file = state->command_line_file;
  bool inside = state->command_line_path[0] != 0 && file.data != nullptr && bytes >= file.data &&
                static_cast<uint64_t>(bytes - file.data) <= file.size &&
                size <= file.size - static_cast<uint64_t>(bytes - file.data);
  if (!inside) return false;
  return command_line_identity(state, bytes, size, record->identity);
}

}  // namespace runner
