/* Preopened directories, path resolution, the lexical path operations, the
 * null device and the absolute texts remembered for directory descriptors. */
#include "runtime/port/qvs_path.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "runtime/port/qvs_fd.h"

/* One directory that can be opened by name. name holds length bytes and then a NUL, so length is
   at most 4095; match compares by length, while other callers may read name as C text. */
typedef struct qvs_preopen_entry {
  qrv_dir handle;
  uint64_t length;
  char name[QVS_PATH_MAX];
} qvs_preopen_entry;

static qvs_preopen_entry g_pre[QVS_PREOPENS];
/* Entries 0 to g_npre - 1 are filled. The order matters, since entry 0 gives the starting current
   directory and the first of two equally long matches wins. */
static int g_npre;

#define PATH_SLOTS 64
#define SHORT_PATH 512
/* A slot keeps its text here when it is shorter than 512 bytes, otherwise in a heap copy in
   g_dirlong. At most one of the two is set, because clear_slot empties both before a new text is
   stored. */
static char g_dirpath[PATH_SLOTS][SHORT_PATH];
static char* g_dirlong[PATH_SLOTS];
/* The allocated size with its NUL, which qrv_free has to be given back along with the pointer. */
static uint64_t g_dirlong_size[PATH_SLOTS];
/* Nonzero while a record owns the slot, even if no text could be stored in it, so an empty text
   does not mean a free slot. */
static int32_t g_dirpath_used[PATH_SLOTS];

/* The current directory lives beside the preopens: loading them sets it. */
extern qrv_dir qvs_cwd_dir;
void qvs_cwd_set(qrv_dir handle, char const* text, uint64_t length);

static int is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* The third character has to be a separator, so "C:" and "C:x" give 0. The tests run left to right
   and stop at the NUL of a shorter text. */
int qvs_is_drive_path(char const* text) {
  return is_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

/* ---- loading -------------------------------------------------------- */

static void refuse_preopen(uint64_t index, char const* why) {
  /* The appends below are not bounds-checked. The prefix is 34 bytes, a 64-bit index at most 20
     digits and the longest reason 72, which with the space and the newline makes 128 of the 160; a
     longer reason needs a new count. */
  char line[160] = "quarvel-musl: preopened directory ";
  uint64_t n = strlen(line);
  char digits[24];
  int d = 0;
  /* The digits come out lowest first and are copied back in reverse: 120 is stored as 0, 2, 1.
     Testing after the step makes index 0 print as "0". */
  do digits[d++] = (char)('0' + index % 10), index /= 10;
  while (index != 0);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = ' ';
  uint64_t const w = strlen(why);
  memcpy(line + n, why, w);
  n += w;
  line[n++] = '\n';
  qrv_stream_write(qrv_stderr(), line, n);
}

/* A directory the runner hands over is never dropped without a word: one
 * the table cannot keep is named on standard error. */
void qvs_preopens_load(void) {
  g_npre = 0;
  uint64_t const count = qrv_fs_preopen_count();
  for (uint64_t n = 0; n < count; ++n) {
    qvs_preopen_entry* const e = &g_pre[g_npre];
    qrv_dir handle = 0;
    uint64_t length = 0;
    if (qrv_fs_preopen(n, &handle, e->name, QVS_PATH_MAX - 1, &length) != QRV_OK) continue;
    /* The call may report a length above the 4095 bytes offered. Storing the NUL at
       e->name[length] would then write outside the array, so this test has to come first. */
    if (length > QVS_PATH_MAX - 1) {
      refuse_preopen(n, "is not usable: its name is longer than 4095 bytes");
      continue;
    }
    if (g_npre == QVS_PREOPENS) {
      refuse_preopen(n, "is not usable: more preopened directories than the 32 this library keeps");
      continue;
    }
    e->name[length] = 0;
    e->length = length;
    e->handle = handle;
    /* Only a kept entry moves the count on, so the next directory overwrites whatever a skipped
       one left behind. */
    ++g_npre;
  }
  /* With nothing kept, the current directory stays as it was. */
  if (g_npre > 0) qvs_cwd_set(g_pre[0].handle, g_pre[0].name, g_pre[0].length);
}

/* Each out pointer may be null when the caller has no use for it. The name points into the table
   itself and is not a copy. */
int qvs_preopen(int i, qrv_dir* handle, char const** name, uint64_t* length) {
  if (i < 0 || i >= g_npre) return -EINVAL;
  if (handle != 0) *handle = g_pre[i].handle;
  if (name != 0) *name = g_pre[i].name;
  if (length != 0) *length = g_pre[i].length;
  return 0;
}

int qvs_preopen_count(void) { return g_npre; }

/* ---- lexical operations --------------------------------------------- */

static int normalise(char const* source, char* out, uint64_t capacity, int refuse_climb) {
  uint64_t n = 0;
  if (capacity == 0) return -ENAMETOOLONG;
  char const* p = source;
  while (*p != 0) {
    while (*p == '/') ++p;
    if (*p == 0) break;
    char const* start = p;
    while (*p != 0 && *p != '/') ++p;
    uint64_t const length = (uint64_t)(p - start);
    if (length == 1 && start[0] == '.') continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      /* Nothing is left to remove, so this ".." would climb above the start. It is either refused
         or dropped, the way "/.." is "/". */
      if (n == 0) {
        if (refuse_climb) return -EACCES;
        continue;
      }
      while (n > 0 && out[n - 1] != '/') --n;
      if (n > 0) --n;
      continue;
    }
    /* The 2 covers the joining '/' and the final NUL, so the write of out[n] after the loop stays
       in range too. */
    if (capacity < n + length + 2) return -ENAMETOOLONG;
    if (n > 0) out[n++] = '/';
    memcpy(out + n, start, length);
    n += length;
  }
  out[n] = 0;
  return 0;
}

int qvs_normalise(char const* source, char* out, uint64_t capacity) { return normalise(source, out, capacity, 0); }
int qvs_normalise_below(char const* source, char* out, uint64_t capacity) {
  return normalise(source, out, capacity, 1);
}

/* The root of a text: "/" (length 1), a drive "X:/" (3), or none (0). */
static uint64_t root_of(char const* text) {
  if (text[0] == '/') return 1;
  if (qvs_is_drive_path(text)) return 3;
  return 0;
}

/* Splits off the root, normalises what follows and puts the root back, so ".." can never eat into
   "/" or "X:/". Joining "/a/b" and "../c" works on "a/b/../c" and gives "/a/c". A path with its
   own root makes base irrelevant. */
int qvs_join(char const* base, char const* path, char* out, uint64_t capacity) {
  char root[4] = {0};
  uint64_t root_length;
  char const* head = "";
  char const* rest;
  uint64_t const path_root = root_of(path);
  if (path_root != 0) {
    root_length = path_root;
    memcpy(root, path, root_length);
    rest = path + path_root;
  } else {
    root_length = root_of(base);
    memcpy(root, base, root_length);
    head = base + root_length;
    rest = path;
  }
  char work[QVS_PATH_MAX];
  uint64_t const head_length = strnlen(head, QVS_PATH_MAX);
  uint64_t const rest_length = strnlen(rest, QVS_PATH_MAX);
  uint64_t const separator = head_length > 0 && head[head_length - 1] != '/';
  /* strnlen stops at 4096, so an overlong or unterminated part fails here, before anything is
     copied into work. */
  if (head_length + separator + rest_length >= QVS_PATH_MAX - 1) return -ENAMETOOLONG;
  memcpy(work, head, head_length);
  if (separator) work[head_length] = '/';
  memcpy(work + head_length + separator, rest, rest_length);
  work[head_length + separator + rest_length] = 0;
  /* A backslash separates only under a drive root; elsewhere it is an ordinary character of a
     name. The change must precede qvs_normalise, which splits at '/' alone: "C:\x\..\y" becomes
     "C:/y". */
  if (root_length == 3)
    for (char* c = work; *c != 0; ++c)
      if (*c == '\\') *c = '/';
  if (root_length + 1 >= capacity) return -ENAMETOOLONG;
  for (uint64_t i = 0; i < root_length; ++i) out[i] = root[i] == '\\' ? '/' : root[i];
  return qvs_normalise(work, out + root_length, capacity - root_length);
}

/* ---- matching ------------------------------------------------------- */

static int is_drive_name(qvs_preopen_entry const* e) { return e->length > 1 && e->name[1] == ':'; }

/* Under a drive name, ASCII letters match in either case and the two slashes match each other;
   under other names only identical bytes match. */
static int same_char(char a, char b, int drive) {
  if (a == b) return 1;
  if (!drive) return 0;
  if ((a == '/' || a == '\\') && (b == '/' || b == '\\')) return 1;
  if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
  if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
  return a == b && is_letter(a);
}

static int is_separator(char c, int drive) { return c == '/' || (drive && c == '\\'); }

static int rest_of(char const* text, uint64_t matched, int best, qvs_resolved_path* out);

/* The length of the component at text, up to '/' or the end. */
static uint64_t component(char const* text) {
  uint64_t n = 0;
  while (text[n] != 0 && text[n] != '/') ++n;
  return n;
}

static int is_component(char const* text, uint64_t n, char const* word) {
  return n == strlen(word) && memcmp(text, word, n) == 0;
}

static int is_number(char const* text, uint64_t n, long value) {
  if (n == 0 || n > 19 || value < 0) return 0;
  long got = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    got = got * 10 + (text[i] - '0');
  }
  return got == value;
}

/* Whether a whole, clean text lies in one of /proc's folders of this
 * process's descriptors (fd and fdinfo, of the process or of a thread). The
 * host lists the runner's descriptors there, numbered unlike this table, so
 * such a name would reach whatever the runner holds under the image's
 * number: a lock file, a pipe. They are absent for the image, and a program
 * that asks falls back as where /proc is missing (LLVM then asks realpath
 * of the file's name). */
static int names_own_descriptors(char const* text) {
  if (strncmp(text, "/proc/", 6) != 0) return 0;
  char const* at = text + 6;
  uint64_t n = component(at);
  /* qvs_self_pid may be absent at link time, hence the address test. The -1 used then can match no
     component, as is_number refuses negative values. */
  long const pid = qvs_self_pid != 0 ? qvs_self_pid() : -1;
  if (is_component(at, n, "thread-self")) {
    at += n;
  } else if (is_component(at, n, "self") || is_number(at, n, pid)) {
    /* Here at points to the '/' after the process name. "/proc/self/task/7/fd/3" skips "/task/7"
       and then finds "fd", while "/proc/self/fd/3" goes there directly. */
    at += n;
    /* A thread's folder under the process: every thread shares the table. */
    if (strncmp(at, "/task/", 6) == 0) {
      at += 6;
      n = component(at);
      if (n == 0) return 0;
      at += n;
    }
  } else {
    return 0;
  }
  if (*at != '/') return 0;
  ++at;
  n = component(at);
  return is_component(at, n, "fd") || is_component(at, n, "fdinfo");
}

/* Finds the longest preopened name that is a prefix of text at a component boundary. With "/" and
   "/home" loaded, "/home/x" goes to "/home" as "x", and "/etc" goes to "/" as "etc". The text has
   to be normalised already, because a ".." left in it would be compared as an ordinary name. */
static int match(char const* text, qvs_resolved_path* out) {
  if (names_own_descriptors(text)) return -ENOENT;
  int best = -1;
  for (int i = 0; i < g_npre; ++i) {
    qvs_preopen_entry const* e = &g_pre[i];
    /* An entry no longer than the current best cannot win. Skipping empty names also keeps
       e->name[k - 1] below in range. */
    if (e->length == 0 || (best >= 0 && e->length <= g_pre[best].length)) continue;
    int const drive = is_drive_name(e);
    uint64_t k = 0;
    while (k < e->length && text[k] != 0 && same_char(e->name[k], text[k], drive)) ++k;
    if (k != e->length) continue;
    /* The prefix has to end at a separator or at the end of the text, so "/home" does not take
       "/homework". A name that ends in a separator itself, such as "/", needs no further one. */
    if (!is_separator(e->name[k - 1], drive) && text[k] != 0 && !is_separator(text[k], drive)) continue;
    best = i;
  }
  if (best < 0) return -ENOENT;
  return rest_of(text, g_pre[best].length, best, out);
}

static int rest_of(char const* text, uint64_t matched, int best, qvs_resolved_path* out) {
  int const drive = is_drive_name(&g_pre[best]);
  char const* rest = text + matched;
  while (is_separator(*rest, drive)) ++rest;
  uint64_t length = strnlen(rest, QVS_PATH_MAX - 1);
  if (length == 0) {
    rest = ".";
    length = 1;
  }
  memcpy(out->name, rest, length);
  out->name[length] = 0;
  out->length = length;
  out->directory = g_pre[best].handle;
  return 0;
}

/* A path that needs no rewriting: no empty, "." or ".." component and no
 * trailing '/'. */
static int clean_absolute(char const* path) {
  uint64_t const n = strnlen(path, QVS_PATH_MAX);
  if (n == 0 || n > QVS_PATH_MAX - 1) return 0;
  if (n > 1 && path[n - 1] == '/') return 0;
  for (char const* c = path; *c != 0; ++c) {
    if (*c != '/') continue;
    char const* next = c + 1;
    if (*next == '/') return 0;
    if (next[0] == '.' && (next[1] == '/' || next[1] == 0)) return 0;
    if (next[0] == '.' && next[1] == '.' && (next[2] == '/' || next[2] == 0)) return 0;
  }
  return 1;
}

/* Gives 0 when the record has no slot or its slot holds no text. Callers then have only the
   directory handle to work from. */
static char const* remembered(qvs_desc const* d) {
  if (d->path_slot < 0 || d->path_slot >= PATH_SLOTS) return 0;
  if (g_dirlong[d->path_slot] != 0) return g_dirlong[d->path_slot];
  return g_dirpath[d->path_slot][0] != 0 ? g_dirpath[d->path_slot] : 0;
}

/* Turns a path into a handle and a relative name. Absolute, drive and current-directory paths
   become a full text that is matched against the preopens; a descriptor's path does so only if its
   text is remembered. */
int qvs_resolve(int dirfd, char const* path, qvs_resolved_path* out, int allow_empty) {
  if (path == 0) return -EFAULT;
  if (path[0] == 0 && !allow_empty) return -ENOENT;
  char text[QVS_PATH_MAX];
  if (path[0] == '/') {
    /* A text that is clean already is matched where it stands, without a copy through the stack
       buffer. */
    if (clean_absolute(path)) return match(path, out);
    int const r = qvs_join("", path, text, sizeof text);
    return r < 0 ? r : match(text, out);
  }
  if (qvs_is_drive_path(path)) {
    int const r = qvs_join("", path, text, sizeof text);
    return r < 0 ? r : match(text, out);
  }
  if (dirfd == AT_FDCWD) {
    int const r = qvs_join(qvs_cwd_path(), path, text, sizeof text);
    return r < 0 ? r : match(text, out);
  }
  /* The record stays pinned until its remembered text or its handle has been copied out, so every
     way out below this line has to unpin. */
  qvs_desc* const d = qvs_desc_pin(dirfd);
  if (d == 0 || d->kind != QVS_KIND_DIR) {
    qvs_desc_unpin(d);
    return -ENOTDIR;
  }
  char const* const base = remembered(d);
  int r;
  if (base != 0) {
    /* The joined text is matched afresh, so "../x" may leave this directory and land under any
       preopened one. */
    r = qvs_join(base, path, text, sizeof text);
    if (r == 0) r = match(text, out);
  } else {
    /* Without a text the parent is unknown, so a ".." that climbs above the handle gives -EACCES
       instead of being dropped. */
    r = qvs_normalise_below(path, out->name, sizeof out->name);
    if (r == 0) {
      /* "" and "a/.." both normalise to the empty text, but the name must never be empty. The two
         bytes are the dot and its NUL. */
      if (out->name[0] == 0) memcpy(out->name, ".", 2);
      out->length = strlen(out->name);
      out->directory = d->directory;
    }
  }
  qvs_desc_unpin(d);
  return r;
}

int qvs_absolute(int dirfd, char const* path, char* buffer, uint64_t capacity) {
  if (path == 0) return -EFAULT;
  if (path[0] == '/' || qvs_is_drive_path(path)) return qvs_join("", path, buffer, capacity);
  if (dirfd == AT_FDCWD) return qvs_join(qvs_cwd_path(), path, buffer, capacity);
  qvs_desc* const d = qvs_desc_pin(dirfd);
  int r;
  if (d == 0 || d->kind != QVS_KIND_DIR) {
    r = -ENOTDIR;
  } else {
    char const* const base = remembered(d);
    /* The handle alone cannot tell where the directory lies, so no absolute text can be made. */
    r = base == 0 ? -ENOENT : qvs_join(base, path, buffer, capacity);
  }
  qvs_desc_unpin(d);
  return r;
}

/* Answers 1 if the path comes to "/dev/null" by its text alone; nothing is looked up. Any failure
   on the way counts as 0. */
int qvs_null_name(int dirfd, char const* path) {
  if (path == 0 || path[0] == 0) return 0;
  uint64_t n = strnlen(path, QVS_PATH_MAX);
  if (n >= QVS_PATH_MAX) return 0;
  while (n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\')) --n;
  uint64_t start = n;
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
  char const* last = path + start;
  uint64_t const length = n - start;
  /* A cheap look at the last component spares most paths the full join. "." and ".." have to pass,
     because "/dev/null/." and "/dev/null/x/.." also normalise to "/dev/null". */
  int const plausible = length == 0 || (length == 4 && memcmp(last, "null", 4) == 0) ||
                        (length == 1 && last[0] == '.') || (length == 2 && memcmp(last, "..", 2) == 0);
  if (!plausible) return 0;
  char text[QVS_PATH_MAX];
  if (qvs_absolute(dirfd, path, text, sizeof text) != 0) return 0;
  return strcmp(text, "/dev/null") == 0;
}

/* ---- remembered texts ----------------------------------------------- */

static void clear_slot(int slot) {
  /* A text that qvs_in_snapshot reports as its own is only forgotten, not handed to qrv_free. */
  if (g_dirlong[slot] != 0 && !qvs_in_snapshot(g_dirlong[slot])) qrv_free(g_dirlong[slot], g_dirlong_size[slot], 1);
  g_dirlong[slot] = 0;
  g_dirlong_size[slot] = 0;
  g_dirpath[slot][0] = 0;
}

/* An index out of range is ignored, so a record without a slot can pass its negative path_slot. */
void qvs_path_slot_free(int slot) {
  if (slot < 0 || slot >= PATH_SLOTS) return;
  clear_slot(slot);
  g_dirpath_used[slot] = 0;
}

void qvs_dir_remember(int fd, char const* path) {
  qvs_desc* const d = qvs_desc_of(fd);
  if (d == 0 || d->kind != QVS_KIND_DIR) return;
  /* A record that has a slot keeps it, and the new text replaces the old one. If all 64 are taken
     the record goes without, and qvs_resolve works from its handle. */
  if (d->path_slot < 0) {
    for (int i = 0; i < PATH_SLOTS; ++i) {
      if (!g_dirpath_used[i]) {
        g_dirpath_used[i] = 1;
        d->path_slot = i;
        break;
      }
    }
    if (d->path_slot < 0) return;
  }
  int const slot = d->path_slot;
  /* Clearing comes before the copy, so path must not point into this slot's own text. */
  clear_slot(slot);
  uint64_t const length = strlen(path);
  if (length < SHORT_PATH) {
    memcpy(g_dirpath[slot], path, length + 1);
    return;
  }
  char* const copy = (char*)(uintptr_t)qrv_alloc(length + 1, 1);
  /* The slot stays owned but empty, which remembered reports as no text. */
  if (copy == 0) return;
  memcpy(copy, path, length + 1);
  g_dirlong[slot] = copy;
  g_dirlong_size[slot] = length + 1;
}

/* ---- attenuation ---------------------------------------------------- */

int qvs_preopen_attenuate(char const* name, uint64_t flags, char const* journal_path) {
  /* The name has to equal a preopened name byte for byte; unlike in match, "/home/x" does not find
     "/home". Failures set errno and return -1, where the resolving functions return a negated
     errno. */
  uint64_t const length = strlen(name);
  int index = -1;
  for (int i = 0; i < g_npre && index < 0; ++i)
    if (g_pre[i].length == length && memcmp(g_pre[i].name, name, length) == 0) index = i;
  if (index < 0) return errno = ENOENT, -1;
  /* The call may be absent at link time, and a handle may lack the property; both give EOPNOTSUPP
     before a journal is opened. */
  if (qrv_fs_dir_attenuate == 0 || (qrv_fs_props(g_pre[index].handle) & QRV_FS_ATTENUATE) == 0)
    return errno = EOPNOTSUPP, -1;
  qrv_attenuation request = {.size = sizeof request, .rights = flags, .journal = 0};
  if (flags & QRV_RIGHT_JOURNALLED) {
    int const fd = open(journal_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    qvs_desc* const d = qvs_desc_pin(fd);
    if (d == 0 || d->kind != QVS_KIND_FILE) {
      qvs_desc_unpin(d);
      return errno = EINVAL, -1;
    }
    request.journal = d->file;
    qvs_desc_unpin(d);
  }
  qrv_dir narrowed = 0;
  qrv_status const status = qrv_fs_dir_attenuate(g_pre[index].handle, &request, &narrowed);
  if (status != QRV_OK) return errno = qvs_errno(status), -1;
  /* The current directory may hold the same handle and has to move to the narrowed one too, or
     relative paths would keep the wider rights. The comparison needs the old handle, so it comes
     before the entry is overwritten. */
  if (qvs_cwd_dir == g_pre[index].handle) qvs_cwd_dir = narrowed;
  g_pre[index].handle = narrowed;
  return 0;
}
