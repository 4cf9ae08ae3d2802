/* File operations on descriptors: reading and writing. */
#include <errno.h>
#include <fcntl.h>

#include "runtime/port/qvs_fd.h"

static long read_desc(qvs_desc* d, void* buffer, uint64_t count) {
  if ((d->status_flags & O_ACCMODE) == O_WRONLY) return -EBADF;
  switch (d->kind) {
    case QVS_KIND_NULL: return 0;
    case QVS_KIND_DIR: return -EISDIR;
    case QVS_KIND_FREE: return -EBADF;
    default: break;
  }
  if (count == 0) return 0;
  unsigned char* out = buffer;
  int32_t const held = atomic_exchange(&d->held, 0);
  if (held & QVS_HELD_BYTE) {
    out[0] = (unsigned char)held;
    if (count == 1) return 1;
    int64_t const more = qrv_stream_read(d->stream, out + 1, count - 1);
    return more > 0 ? 1 + (long)more : 1;
  }
  if (atomic_exchange(&d->end_seen, 0)) return 0;
  long const got = qvs_neg_errno(qrv_stream_read(d->stream, buffer, count));
  return qvs_term_input != 0 ? qvs_term_input(d, buffer, got) : got;
}

static long write_desc(qvs_desc* d, void const* data, uint64_t count) {
  if ((d->status_flags & O_ACCMODE) == O_RDONLY) return -EBADF;
  switch (d->kind) {
    case QVS_KIND_NULL: return (long)count;
    case QVS_KIND_DIR: return -EISDIR;
    case QVS_KIND_FREE: return -EBADF;
    default: break;
  }
  if (count == 0) return 0;
  return qvs_neg_errno(qrv_stream_write(d->stream, data, count));
}

long do_read(int fd, void* buffer, uint64_t count) {
  qvs_desc* const d = qvs_desc_pin(fd);
  if (d == 0) return -EBADF;
  long const r = read_desc(d, buffer, count);
  qvs_desc_unpin(d);
  return r;
}

long do_write(int fd, void const* data, uint64_t count) {
  qvs_desc* const d = qvs_desc_pin(fd);
  if (d == 0) return -EBADF;
  long const r = write_desc(d, data, count);
  qvs_desc_unpin(d);
  return r;
}

QVS_HANDLER(qvs_sys_read) { return do_read((int)call->a[0], (void*)call->a[1], (uint64_t)call->a[2]); }
QVS_HANDLER(qvs_sys_write) { return do_write((int)call->a[0], (void const*)call->a[1], (uint64_t)call->a[2]); }

struct vector {
  void* base;
  uint64_t length;
};

/* readv and writev: the vectors in order until one moves less than it
 * holds; an error counts only when nothing was moved before it. */
static long vectors(qvs_call const* call, int writing) {
  int const fd = (int)call->a[0];
  struct vector const* v = (struct vector const*)call->a[1];
  long const n = call->a[2];
  if (n < 0 || n > 1024) return -EINVAL;
  qvs_desc* const d = qvs_desc_pin(fd);
  if (d == 0) return -EBADF;
  long total = 0;
  for (long i = 0; i < n; ++i) {
    if (v[i].length == 0) continue;
    long const r = writing ? write_desc(d, v[i].base, v[i].length) : read_desc(d, v[i].base, v[i].length);
    if (r < 0) {
      if (total == 0) total = r;
      break;
    }
    total += r;
    if ((uint64_t)r < v[i].length) break;
  }
  qvs_desc_unpin(d);
  return total;
}

QVS_HANDLER(qvs_sys_readv) { return vectors(call, 0); }
QVS_HANDLER(qvs_sys_writev) { return vectors(call, 1); }
