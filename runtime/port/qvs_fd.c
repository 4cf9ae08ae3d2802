/* The descriptor table, its records, the port's global lock and the
 * deferred closing that keeps runtime close calls out of the lock. */
#include "runtime/port/qvs_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

extern uint32_t __qvs_prof_on;
extern uint64_t __qvs_stat[11];

typedef struct fd_entry {
  int32_t desc;
  int32_t cloexec;
} fd_entry;

static fd_entry g_fd[QVS_FDS];
/* What each number names for lock-free pinning: generation << 32 | record
 * index + 1, 0 for a free number. Written under the lock with g_fd. */
static _Atomic uint64_t g_fd_names[QVS_FDS];
static qvs_desc g_desc[QVS_FDS];
static qrv_stream g_std_stream[3];

#define SETTLING 32
typedef struct settling {
  uint64_t task;
  qvs_desc desc;
} settling;
static settling g_settling[SETTLING];
static int g_settling_n;

static uint32_t g_lock;

/* ---- status codes --------------------------------------------------- */

int qvs_errno(qrv_status status) {
  static unsigned char const table[QRV_STATUS_LAST + 1] = {0,      EINVAL,    EAGAIN, EIO,     ENOMEM,
                                                           ENOSPC, EACCES,    ENOSYS, EPIPE,   ENOENT,
                                                           EEXIST, ENOTEMPTY, EISDIR, ENOTDIR, ENOEXEC};
  if (status < 0 || status > QRV_STATUS_LAST) return EIO;
  return table[status];
}

long qvs_neg_errno(int64_t result) {
  if (result >= 0) return (long)result;
  if (result < -(int64_t)QRV_STATUS_LAST) return -EIO;
  return -qvs_errno((qrv_status)-result);
}

uint32_t qvs_open_flags(int flags) {
  uint32_t out;
  switch (flags & (O_ACCMODE | O_PATH)) {
    case O_RDONLY: out = QRV_OPEN_READ; break;
    case O_WRONLY: out = QRV_OPEN_WRITE; break;
    default: out = QRV_OPEN_READ | QRV_OPEN_WRITE; break;
  }
  if (flags & O_CREAT) out |= QRV_OPEN_CREATE;
  if (flags & O_EXCL) out |= QRV_OPEN_EXCLUSIVE;
  if (flags & O_TRUNC) out |= QRV_OPEN_TRUNCATE;
  if (flags & O_APPEND) out |= QRV_OPEN_APPEND;
  return out;
}

/* ---- the lock ------------------------------------------------------- */

void qvs_mutex_lock(uint32_t* word, int counter) {
  if (__atomic_compare_exchange_n(word, &(uint32_t){0}, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  for (int i = 0; i < 32; ++i) {
    for (int twice = 0; twice < 2; ++twice) {
      if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 &&
          __atomic_compare_exchange_n(word, &(uint32_t){0}, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
      __builtin_ia32_pause();
    }
  }
  while (__atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE) != 0) {
    if (__qvs_prof_on && counter >= 0) __atomic_fetch_add(&__qvs_stat[counter], 1, __ATOMIC_RELAXED);
    if (qrv_task_wait(word, 2, 0) == QRV_ENOSYS) qrv_task_yield();
  }
}

void qvs_mutex_unlock(uint32_t* word) {
  if (__atomic_exchange_n(word, 0, __ATOMIC_RELEASE) == 2) qrv_task_wake(word, 1, 0);
}

void qvs_lock(void) { qvs_mutex_lock(&g_lock, 10); }

/* ---- records -------------------------------------------------------- */

/* Clears a record but keeps its generation in the use word. */
static void reset(qvs_desc* d) {
  uint64_t const generation = atomic_load(&d->uses) & ~(QVS_BOUND | QVS_PINS);
  memset(d, 0, sizeof *d);
  atomic_store(&d->uses, generation);
  d->path_slot = -1;
  d->socket_slot = -1;
}

static void name_number(int fd, int index) {
  g_fd[fd].desc = index;
  uint64_t const generation = index < 0 ? 0 : atomic_load(&g_desc[index].uses) >> 32;
  atomic_store(&g_fd_names[fd], index < 0 ? 0 : generation << 32 | (uint64_t)(index + 1));
}

static void close_now(qvs_desc const* d) {
  switch (d->kind) {
    case QVS_KIND_DIR: qrv_fs_close_dir(d->directory); break;
    case QVS_KIND_FILE: qrv_fs_close_file(d->file); break;
    case QVS_KIND_CHANNEL:
      if (qrv_process_channel_close != 0) qrv_process_channel_close(d->stream);
      break;
    case QVS_KIND_SOCKET:
      if (qvs_sock_release != 0) qvs_sock_release(d->socket_slot);
      break;
    default: break;
  }
}

/* Under the lock, once a record is unbound and has no pins: its
 * handles are queued for the calling task's next unlock (a socket is
 * released at once), and the record is free for the next bind. */
static void finish(qvs_desc* d) {
  if (d->kind == QVS_KIND_SOCKET) {
    close_now(d);
  } else if (d->kind == QVS_KIND_CHANNEL || d->kind == QVS_KIND_FILE || d->kind == QVS_KIND_DIR) {
    if (g_settling_n < SETTLING) {
      g_settling[g_settling_n].task = qrv_task_current();
      g_settling[g_settling_n].desc = *d;
      ++g_settling_n;
    } else {
      close_now(d);
    }
  }
  if (d->path_slot >= 0 && qvs_path_slot_free != 0) qvs_path_slot_free(d->path_slot);
  reset(d);
}

/* The last reference unbinds the record; whoever sees it unbound with no
 * pins left (this, or the last unpin) finishes it, exactly once. */
static void drop_reference(int index) {
  if (index < 0 || index >= QVS_FDS) return;
  qvs_desc* const d = &g_desc[index];
  if (--d->refs > 0) return;
  uint64_t const before = atomic_fetch_and(&d->uses, ~QVS_BOUND);
  if ((before & QVS_PINS) == 0) finish(d);
}

void qvs_unlock(void) {
  if (g_settling_n == 0) {
    qvs_mutex_unlock(&g_lock);
    return;
  }
  uint64_t const task = qrv_task_current();
  qvs_desc mine[SETTLING];
  int n = 0;
  for (int i = 0; i < g_settling_n;) {
    if (g_settling[i].task != task) {
      ++i;
      continue;
    }
    mine[n++] = g_settling[i].desc;
    g_settling[i] = g_settling[--g_settling_n];
  }
  qvs_mutex_unlock(&g_lock);
  for (int i = 0; i < n; ++i) close_now(&mine[i]);
}

static _Atomic uint32_t g_fd_soft = QVS_FDS, g_fd_hard = QVS_FDS;

int qvs_fd_alloc(int min) {
  if (min < 0) min = 0;
  int const limit = (int)atomic_load(&g_fd_soft);
  for (int fd = min; fd < limit; ++fd)
    if (g_fd[fd].desc < 0) return fd;
  return -EMFILE;
}

void qvs_fd_limits(uint64_t* soft, uint64_t* hard) {
  *soft = atomic_load(&g_fd_soft);
  *hard = atomic_load(&g_fd_hard);
}

long qvs_fd_set_limits(uint64_t soft, uint64_t hard) {
  if (soft > hard) return -EINVAL;
  qvs_lock();
  long result = 0;
  if (hard > atomic_load(&g_fd_hard)) {
    result = -EPERM;
  } else {
    atomic_store(&g_fd_hard, (uint32_t)hard);
    atomic_store(&g_fd_soft, (uint32_t)soft);
  }
  qvs_unlock();
  return result;
}

int qvs_fd_bind(int fd, int kind, qrv_stream stream, qrv_file file, qrv_dir directory, int flags) {
  if (fd < 0 || fd >= QVS_FDS) return -EBADF;
  int index = -1;
  for (int i = 0; i < QVS_FDS; ++i) {
    if ((atomic_load(&g_desc[i].uses) & (QVS_BOUND | QVS_PINS)) == 0) {
      index = i;
      break;
    }
  }
  if (index < 0) return -ENFILE;
  qvs_desc* const d = &g_desc[index];
  reset(d);
  atomic_store(&d->uses, ((atomic_load(&d->uses) >> 32) + 1) << 32 | QVS_BOUND);
  d->refs = 1;
  d->kind = kind;
  d->status_flags = flags;
  d->stream = stream;
  d->file = file;
  d->directory = directory;
  int const before = g_fd[fd].desc;
  name_number(fd, index);
  g_fd[fd].cloexec = (flags & O_CLOEXEC) != 0;
  if (before >= 0) drop_reference(before);
  return fd;
}

void qvs_fd_release(int fd) {
  if (fd < 0 || fd >= QVS_FDS || g_fd[fd].desc < 0) return;
  int const index = g_fd[fd].desc;
  name_number(fd, -1);
  g_fd[fd].cloexec = 0;
  drop_reference(index);
}

qvs_desc* qvs_desc_of(int fd) {
  if (fd < 0 || fd >= QVS_FDS || g_fd[fd].desc < 0) return 0;
  return &g_desc[g_fd[fd].desc];
}

/* A record found unbound or rebound is gone from this number only when the
 * number still names it: a dup2 onto the number names the new record before
 * it lets the old one go, so the number is tried again then and an open
 * number never reads as closed. */
qvs_desc* qvs_desc_pin(int fd) {
  if (fd < 0 || fd >= QVS_FDS) return 0;
  uint64_t name = atomic_load(&g_fd_names[fd]);
  for (;;) {
    if (name == 0) return 0;
    qvs_desc* const d = &g_desc[(uint32_t)name - 1];
    uint64_t uses = atomic_load(&d->uses);
    while ((uses >> 32) == (name >> 32) && (uses & QVS_BOUND)) {
      if ((uses & QVS_PINS) == QVS_PINS) return 0;
      if (atomic_compare_exchange_weak(&d->uses, &uses, uses + 1)) return d;
    }
    uint64_t const now = atomic_load(&g_fd_names[fd]);
    if (now == name) return 0;
    name = now;
  }
}

/* The last pin of an unbound record is given back under the lock and the
 * record finished there: given back first, the record would look free to
 * a bind before it is finished. No pin can be added meanwhile: the record
 * is unbound. */
void qvs_desc_unpin(qvs_desc* d) {
  if (d == 0) return;
  uint64_t uses = atomic_load(&d->uses);
  for (;;) {
    if ((uses & QVS_PINS) == 1 && !(uses & QVS_BOUND)) {
      qvs_lock();
      atomic_fetch_sub(&d->uses, 1);
      finish(d);
      qvs_unlock();
      return;
    }
    if (atomic_compare_exchange_weak(&d->uses, &uses, uses - 1)) return;
  }
}

int qvs_fd_dup(int fd, int newfd, int cloexec) {
  if (qvs_desc_of(fd) == 0) return -EBADF;
  if (newfd < 0) {
    newfd = qvs_fd_alloc(0);
    if (newfd < 0) return newfd;
  }
  if (newfd >= QVS_FDS) return -EBADF;
  if (newfd == fd) return fd;
  int const index = g_fd[fd].desc;
  int const before = g_fd[newfd].desc;
  ++g_desc[index].refs;
  name_number(newfd, index);
  g_fd[newfd].cloexec = cloexec != 0;
  if (before >= 0) drop_reference(before);
  return newfd;
}

int qvs_fd_cloexec(int fd, int flag) {
  if (qvs_desc_of(fd) == 0) return -EBADF;
  g_fd[fd].cloexec = flag != 0;
  return 0;
}

int qvs_fd_get_cloexec(int fd) {
  if (qvs_desc_of(fd) == 0) return -EBADF;
  return g_fd[fd].cloexec;
}

qrv_stream qvs_std_stream(int i) { return i >= 0 && i < 3 ? g_std_stream[i] : 0; }

/* The records are left as the image holds them, zero: a zero record is
 * free, and a bind resets the one it takes. Resetting all of them wrote to
 * every page of the table, hundreds of KiB of fresh memory, at each start. */
void qvs_table_init_memory(void) {
  for (int fd = 0; fd < QVS_FDS; ++fd) {
    g_fd[fd].cloexec = 0;
    name_number(fd, -1);
  }
}

void qvs_table_init_streams(void) {
  g_std_stream[0] = qrv_stdin();
  g_std_stream[1] = qrv_stdout();
  g_std_stream[2] = qrv_stderr();
  qvs_lock();
  for (int fd = 0; fd < 3; ++fd)
    qvs_fd_bind(fd, QVS_KIND_STREAM, g_std_stream[fd], 0, 0, fd == 0 ? O_RDONLY : O_WRONLY);
  qvs_unlock();
  if (qvs_preopens_load != 0) qvs_preopens_load();
}

void qvs_table_init(void) {
  qvs_table_init_memory();
  qvs_table_init_streams();
}

void __qvs_close_all_for_exec(void) {
  qvs_lock();
  for (int fd = 0; fd < QVS_FDS; ++fd) qvs_fd_release(fd);
  qvs_unlock();
}
