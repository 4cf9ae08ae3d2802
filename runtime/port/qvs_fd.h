/* The descriptor table: 1024 Linux-style descriptor numbers, each pointing
 * at a shared description record (an open file description), over the
 * runtime's stream, file and directory handles.
 *
 * A record in use by an operation is pinned (qvs_desc_pin): closing its
 * last descriptor then only unbinds it, and the handles are closed and the
 * record freed when the last pin goes, so an operation racing with close
 * never reaches a record reused for another file. Pinning takes no lock:
 * a record's use word holds its generation (bumped at every bind), a bound
 * bit and the pin count, and a descriptor number names a record together
 * with the generation it was bound in, so a pin taken through a number
 * whose record has since been freed or bound again fails instead. */
#ifndef QVS_FD_H
#define QVS_FD_H

#include <stdatomic.h>

#include "runtime/port/qvs_internal.h"

#define QVS_FDS 1024

enum {
  QVS_KIND_FREE = 0,
  QVS_KIND_STREAM = 1,
  QVS_KIND_CHANNEL = 2,
  QVS_KIND_FILE = 3,
  QVS_KIND_DIR = 4,
  QVS_KIND_SOCKET = 5,
  QVS_KIND_NULL = 6
};

/* A byte read ahead by poll and owed to the next read: bit 8 set with the
 * byte in bits 0-7. Taken by an atomic exchange, so two readers never both
 * get it. */
#define QVS_HELD_BYTE 0x100

#define QVS_BOUND UINT64_C(0x80000000)
#define QVS_PINS UINT64_C(0x7fffffff)

typedef struct qvs_desc {
  int32_t refs; /* descriptor numbers pointing here (under the lock) */
  /* generation << 32 | QVS_BOUND while refs > 0 | pins; free when the low
   * 32 bits are 0 */
  _Atomic uint64_t uses;
  int32_t kind;
  int32_t status_flags;
  qrv_stream stream;
  qrv_file file;
  qrv_dir directory;
  uint64_t listing;
  int32_t listing_started;
  int32_t path_slot;
  int32_t pending_entry;
  uint32_t pending_kind;
  char pending_name[256];
  int32_t socket_slot;
  _Atomic int32_t held;     /* QVS_HELD_BYTE | byte, or 0 */
  _Atomic int32_t end_seen; /* poll saw end of stream; the next read reports 0 once */
  _Atomic uint32_t probing; /* 1 while a poll reads ahead, 2 with pollers waiting for it */
} qvs_desc;

/* Under the global lock: the lowest free number >= max(min, 0) below the
 * descriptor limit, or -EMFILE; only finds it. */
int qvs_fd_alloc(int min);
/* The descriptor limit, soft and hard: numbers at or above the soft one are
 * not handed out. Both start at QVS_FDS, the table's size. */
void qvs_fd_limits(uint64_t* soft, uint64_t* hard);
/* Sets both; -EINVAL when soft > hard, -EPERM when hard is above the hard
 * limit in force (a hard limit is only ever lowered). */
long qvs_fd_set_limits(uint64_t soft, uint64_t hard);
/* Under the global lock: binds fd to a new record; -EBADF or -ENFILE. */
int qvs_fd_bind(int fd, int kind, qrv_stream stream, qrv_file file, qrv_dir directory, int flags);
/* Under the global lock: unbinds fd and drops its reference. */
void qvs_fd_release(int fd);
/* Under the global lock: the record fd points at, or null. */
qvs_desc* qvs_desc_of(int fd);

/* The record fd points at, pinned, or null when fd is not open; every
 * pin is given back with qvs_desc_unpin. */
qvs_desc* qvs_desc_pin(int fd);
void qvs_desc_unpin(qvs_desc* desc);

qrv_stream qvs_std_stream(int i);
/* Called by qvs_table_init_streams once 0-2 are bound (the path area). */
void qvs_preopens_load(void) __attribute__((__weak__));
/* Called when a record with a path slot is freed (the path area). */
void qvs_path_slot_free(int slot) __attribute__((__weak__));

/* The global lock's algorithm on any word; contended waits are counted in
 * the profiling counter given (-1: none). */
void qvs_mutex_lock(uint32_t* word, int counter);
void qvs_mutex_unlock(uint32_t* word);

/* Under the global lock: dup onto newfd (-1: the lowest free number). */
int qvs_fd_dup(int fd, int newfd, int cloexec);
int qvs_fd_cloexec(int fd, int flag);
int qvs_fd_get_cloexec(int fd);
void qvs_table_init_streams(void);
void __qvs_close_all_for_exec(void);

/* File operations shared by the file, directory and socket areas
 * (qvs_file.c). */
long do_read(int fd, void* buffer, uint64_t count);
long do_write(int fd, void const* data, uint64_t count);
int qvs_can_bound(void);
long qvs_timed_read(qrv_stream stream, void* buffer, uint64_t count, uint64_t ns);
long qvs_timed_write(qrv_stream stream, void const* data, uint64_t count, uint64_t ns);
/* What poll read ahead: 1 with the byte in buffer[0], -1 for an end of
 * stream poll saw, 0 for nothing. */
int qvs_take_ahead(qvs_desc* desc, void* buffer, uint64_t count);
/* The terminal's input translation of bytes just read (the terminal area). */
void qvs_term_translate(qvs_desc const* desc, unsigned char* bytes, long count) __attribute__((__weak__));

/* Linux open flags to the runtime's open flags. */
uint32_t qvs_open_flags(int flags);

#endif
