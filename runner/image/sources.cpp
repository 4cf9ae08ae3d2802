// Image paths under the preopened directories, held image files and the
// search for needed images.
#include "runner/image/sources.h"

#include "runner/image/text.h"

#include <atomic>
#include <initializer_list>

namespace runner {

namespace {

// While this is null, read_image_file opens through qrv_fs_open.
ImageOpen the_open = nullptr;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Folds ASCII letters only; other bytes compare as they are.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the preopened name that prefixes path, or -1 when it does not.
int64_t prefix_match(char const* name, uint64_t length, char const* path) {
  // A slash and a backslash count as equal. The path's end is tested first, so path[length] below
  // is within the string.
  for (uint64_t i = 0; i < length; ++i) {
    char a = name[i], b = path[i];
    if (b == 0) return -1;
    if (is_separator(a) && is_separator(b)) continue;
    if (fold(a) != fold(b)) return -1;
  }
  // The match must end at a component boundary: "C:/data" matches "c:\data\x" with 7, but not
  // "C:/database". A name that itself ends in a separator, such as "C:/", needs no further one.
  char next = path[length];
  if (next == 0 || is_separator(next) || is_separator(name[length - 1])) return static_cast<int64_t>(length);
  return -1;
}

// The preopened directories as last listed. A listing asks the system for
// its drives on every call, a round trip each, and a start resolves several
// paths; the list only ever grows by drive roots, so a path that matches a
// remembered name matches it in the present list too, and only a miss asks
// again.
struct KnownPreopens {
  static constexpr uint32_t MOST = 32;
  // Spin lock over the fields below, taken by known_take and released by known_give; the acquire
  // and release orders make one holder's writes visible to the next.
  std::atomic<uint32_t> flag{0};
  uint32_t count = 0;
  // False until a listing fits, and lookups then miss whatever count says.
  bool filled = false;
  struct entry {
    qrv_dir handle;
    uint64_t index;
    uint16_t length;
    char name[1024];
  } entries[MOST];
};
KnownPreopens g_known;

void known_take() {
  while (g_known.flag.exchange(1, std::memory_order_acquire) != 0) {
  }
}
void known_give() { g_known.flag.store(0, std::memory_order_release); }

bool known_preopen(qrv_dir* zero) {
  known_take();
  // Unreadable directories are skipped when listing, so the first entry need not be directory 0;
  // its recorded index decides.
  bool found = g_known.filled && g_known.count > 0 && g_known.entries[0].index == 0;
  if (found) *zero = g_known.entries[0].handle;
  known_give();
  return found;
}

bool known_match(char const* path, int64_t* best, qrv_dir* handle) {
  known_take();
  for (uint32_t i = 0; g_known.filled && i < g_known.count; ++i) {
    auto const& e = g_known.entries[i];
    int64_t matched = prefix_match(e.name, e.length, path);
    // The longest name wins, so a directory given beneath another one takes the paths under it.
    // Among equal lengths the first listed stays.
    if (matched > *best) {
      *best = matched;
      *handle = e.handle;
    }
  }
  known_give();
  return *best >= 0;
}

// Lists the preopened directories into the memory above; false when the
// list is longer than it holds.
bool remember_preopens() {
  uint64_t count = qrv_fs_preopen_count();
  known_take();
  // Cleared before the entries are overwritten, and set again only if the whole list fits.
  g_known.filled = false;
  g_known.count = 0;
  for (uint64_t i = 0; i < count && count <= KnownPreopens::MOST; ++i) {
    auto& e = g_known.entries[g_known.count];
    uint64_t length = 0;
    // A skipped directory does not advance count, so the next one reuses its entry.
    if (qrv_fs_preopen(i, &e.handle, e.name, sizeof e.name, &length) != QRV_OK) continue;
    if (length == 0 || length > 1023) continue;
    e.index = i;
    e.length = static_cast<uint16_t>(length);
    ++g_known.count;
  }
  g_known.filled = count <= KnownPreopens::MOST;
  known_give();
  return count <= KnownPreopens::MOST;
}

constexpr uint64_t FIRST_BLOCK = 1048576;

bool on_windows() {
  char system[8];
  return qrv_env_system(system, sizeof system) == 7 && text_starts_with(system, "windows");
}

// Returns zero so that a caller can write the message and return false in one statement.
int cut_message(char* message, uint64_t capacity, char const* a, char const* b) {
  text_compose(message, capacity, a, b, nullptr);
  return 0;
}

}  // namespace

void set_image_open(ImageOpen open) { the_open = open; }

bool resolve_preopened_path(char const* path, uint64_t* directory, char const** rest) {
  if (path == nullptr || directory == nullptr || rest == nullptr) return false;
  // A leading separator or a drive colon makes the path absolute and sends it to the name matching
  // below. Other paths are taken relative to preopened directory 0.
  bool absolute = is_separator(path[0]) || (path[0] != 0 && path[1] == ':');
  if (!absolute) {
    qrv_dir handle = 0;
    if (!known_preopen(&handle) && qrv_fs_preopen(0, &handle, nullptr, 0, nullptr) != QRV_OK) return false;
    char const* p = path;
    while (p[0] == '.' && is_separator(p[1])) p += 2;
    *directory = handle;
    *rest = p;
    return true;
  }
  int64_t best = -1;
  qrv_dir best_handle = 0;
  // A miss lists the directories again: a drive may have come since.
  if (!known_match(path, &best, &best_handle) && !(remember_preopens() && known_match(path, &best, &best_handle))) {
    uint64_t count = qrv_fs_preopen_count();
    char name[1024];
    // Runs only when there are more directories than the memory holds; a shorter list has already
    // been searched in full.
    for (uint64_t i = 0; i < count && count > KnownPreopens::MOST; ++i) {
      qrv_dir handle = 0;
      uint64_t length = 0;
      if (qrv_fs_preopen(i, &handle, name, sizeof name, &length) != QRV_OK) continue;
      if (length == 0 || length > 1023) continue;
      int64_t matched = prefix_match(name, length, path);
      if (matched > best) {
        best = matched;
        best_handle = handle;
      }
    }
  }
  if (best < 0) return false;
  // For the directory "C:/data", the path "C:/data/img/a.qve" leaves "img/a.qve". The rest points
  // into the caller's path, so it lasts no longer than that string.
  char const* p = path + best;
  while (is_separator(*p)) ++p;
  *directory = best_handle;
  *rest = p;
  return true;
}

bool read_image_file(char const* path, ImageFile* file, char* message, uint64_t capacity) {
  *file = {};
  qrv_dir directory = 0;
  char const* rest = nullptr;
  if (!resolve_preopened_path(path, &directory, &rest)) {
    // A Unix habit (a shell under Wine, MSYS2) names the image by a path
    // without a drive, which names no directory under Windows.
    if (is_separator(path[0]) && !is_separator(path[1]) && on_windows())
      return cut_message(message, capacity, path,
                         " is beneath no directory this program was given (an image is named here with its drive, "
                         "such as C:/folder/image.qve)");
    return cut_message(message, capacity, path, " is beneath no directory this program was given");
  }
  qrv_file handle = 0;
  uint64_t length = text_length(rest);
  qrv_status opened = the_open != nullptr ? the_open(directory, rest, length, &handle)
                                          : qrv_fs_open(directory, rest, length, QRV_OPEN_READ, &handle);
  if (opened != QRV_OK) return cut_message(message, capacity, path, " cannot be opened");
  qrv_file_info info{};
  info.size = sizeof info;
  // An unknown or zero size skips the mapping and falls to the reading loop.
  if (qrv_fs_file_info(handle, QRV_INFO_SIZE, &info) == QRV_OK && (info.valid & QRV_INFO_SIZE) && info.bytes > 0) {
    void* view = nullptr;
    // A mapped file keeps its handle open and owned, with a heap capacity of 0; release_image_file
    // tells the two kinds apart by that capacity.
    if (qrv_map_file(handle, 0, info.bytes, QRV_MAP_COPY, &view) == QRV_OK && view != nullptr) {
      *file = {static_cast<uint8_t*>(view), info.bytes, 0, handle, 1};
      return true;
    }
  }
  // Files that cannot be mapped (pipes, empty files) are read whole.
  qrv_stream stream = qrv_fs_stream(handle);
  uint64_t capacity_bytes = FIRST_BLOCK;
  auto* block = reinterpret_cast<uint8_t*>(qrv_alloc(capacity_bytes, 16));
  uint64_t used = 0;
  bool failed = block == nullptr;
  bool no_memory = failed;
  while (!failed) {
    // Grows before reading, since a full block would leave a read of zero bytes, whose result of 0
    // would pass for the end. A 3 MiB pipe goes from 1 to 2 to 4 MiB.
    if (used == capacity_bytes) {
      auto* larger =
          capacity_bytes > UINT64_MAX / 2 ? nullptr : reinterpret_cast<uint8_t*>(qrv_alloc(2 * capacity_bytes, 16));
      // The old block and its capacity are still unchanged here, so the cleanup below frees it
      // with the right size.
      if (larger == nullptr) {
        failed = no_memory = true;
        break;
      }
      for (uint64_t i = 0; i < used; ++i) larger[i] = block[i];
      qrv_free(block, capacity_bytes, 16);
      block = larger;
      capacity_bytes *= 2;
    }
    int64_t n = qrv_stream_read(stream, block + used, capacity_bytes - used);
    if (n == 0) break;
    if (n < 0)
      failed = true;
    else
      used += static_cast<uint64_t>(n);
  }
  // The contents are in memory by now, so the handle is closed on success and failure alike, and
  // the result owns none.
  qrv_fs_close_file(handle);
  if (failed) {
    if (block != nullptr) qrv_free(block, capacity_bytes, 16);
    if (no_memory) return cut_message(message, capacity, "no memory for ", path);
    return cut_message(message, capacity, path, " cannot be read");
  }
  *file = {block, used, capacity_bytes, 0, 0};
  return true;
}

void release_image_file(ImageFile* file) {
  if (file->data != nullptr) {
    // The capacity, not the size, picks the way of release: an empty file that was read has size 0
    // but still holds a heap block.
    if (file->heap_capacity == 0)
      qrv_map_release(file->data, file->size);
    else
      qrv_free(file->data, file->heap_capacity, 16);
  }
  if (file->owned) qrv_fs_close_file(file->handle);
  *file = {};
}

// Joins up to three parts, skipping null and empty ones, and adds a slash only where the text so
// far does not end in a separator: "lib" and "a.qve" give "lib/a.qve". The result is usable only
// when this returns true.
bool join_path(char* buffer, uint64_t capacity, char const* first, char const* second, char const* third) {
  if (capacity == 0) return false;
  uint64_t at = 0;
  buffer[0] = 0;
  for (char const* part : {first, second, third}) {
    if (part == nullptr || part[0] == 0) continue;
    if (at != 0 && !is_separator(buffer[at - 1])) {
      if (at + 1 >= capacity) return false;
      buffer[at++] = '/';
    }
    uint64_t length = text_length(part);
    // Equality is refused too, because the terminating zero needs a byte.
    if (length >= capacity - at) return false;
    for (uint64_t i = 0; i < length; ++i) buffer[at++] = part[i];
    buffer[at] = 0;
  }
  return true;
}

void directory_of(char const* path, char* out, uint64_t capacity) {
  TextBuffer text = text_start(out, capacity);
  uint64_t length = path == nullptr ? 0 : text_length(path);
  if (length > 1023) length = 1023;
  uint64_t cut = UINT64_MAX;
  for (uint64_t i = 0; i < length; ++i)
    if (is_separator(path[i])) cut = i;
  if (cut == UINT64_MAX) {
    text_add(&text, ".");
    return;
  }
  // A separator at position 0 is kept, so "/a.qve" gives "/", while "C:/img/a.qve" gives "C:/img"
  // without its last separator. A path without a separator gave "." above.
  text_add_bytes(&text, path, cut == 0 ? 1 : cut);
}

bool host_is(char const* name) {
  char system[16];
  int64_t length = qrv_env_system(system, sizeof system);
  // Equal length together with the prefix test makes this a whole-name comparison.
  return length >= 0 && static_cast<uint64_t>(length) == text_length(name) && text_starts_with(system, name);
}

bool search_image_path(char const* search_directory, char const* name, ImageFile* file, char* found,
                       uint64_t capacity) {
  char candidate[2048];
  char ignored[256];
  // A candidate that is too long or cannot be read just counts as a miss, and its message is
  // dropped. On success the file is held by the caller, who must release it.
  auto attempt = [&](char const* a, char const* b, char const* c) {
    if (!join_path(candidate, sizeof candidate, a, b, c)) return false;
    if (!read_image_file(candidate, file, ignored, sizeof ignored)) return false;
    text_compose(found, capacity, candidate, nullptr, nullptr);
    return true;
  };
  // The given directory goes before QVRUN_PATH, and its plain name before its lib folders; the
  // first readable file ends the search.
  if (search_directory != nullptr && search_directory[0] != 0) {
    if (attempt(search_directory, name, nullptr) || attempt(search_directory, "lib/x86_64", name) ||
        attempt(search_directory, "lib", name))
      return true;
  }
  char value[4096];
  int64_t length = qrv_env_var("QVRUN_PATH", 10, value, sizeof value - 1);
  // An unset or empty variable ends the search, and so does one too long for the buffer, rather
  // than searching a cut list. The limit of 4095 leaves room for the zero.
  if (length < 1 || length > 4095) return false;
  value[length] = 0;
  // Windows paths carry a colon after the drive, so the list is split at semicolons there.
  char separator = host_is("windows") ? ';' : ':';
  for (int64_t start = 0; start <= length;) {
    int64_t end = start;
    while (end < length && value[end] != separator) ++end;
    // Ends the entry in place so it can serve as a string. For "a:b" the entries start at 0 and 2,
    // and the next start, 4, is past the length 3. Empty entries are skipped.
    value[end] = 0;
    if (end > start && (attempt(value + start, "x86_64", name) || attempt(value + start, name, nullptr))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace runner
