/* File operations on descriptors: reading and writing (plain, vectored,
 * positional, time-bounded), opening, seeking, truncating and flushing.
 * Every operation pins the record it uses, so a close racing with it
 * leaves the record (and its handles) alone until it is done. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>

#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_path.h"

/* Callers ask this before a read that must not block, since without the timed call they would only
   get -ENOSYS. */
int qvs_can_bound(void) { return qrv_timeout_read != 0; }

static long timed_result(int64_t r) {
  if (r == -QRV_EAGAIN) return -EAGAIN;
  return qvs_neg_errno(r);
}

long qvs_timed_read(qrv_stream stream, void* buffer, uint64_t count, uint64_t ns) {
  if (qrv_timeout_read == 0) return -ENOSYS;
  /* An empty transfer is answered without calling the runtime, but a missing timed call is
     reported first. */
  if (count == 0) return 0;
  return timed_result(qrv_timeout_read(stream, buffer, count, ns));
}

long qvs_timed_write(qrv_stream stream, void const* data, uint64_t count, uint64_t ns) {
  if (qrv_timeout_write == 0) return -ENOSYS;
  if (count == 0) return 0;
  return timed_result(qrv_timeout_write(stream, data, count, ns));
}

/* The held byte and the end mark are each taken by one atomic exchange:
 * two readers racing for what poll read ahead never both get it. */
int qvs_take_ahead(qvs_desc* d, void* buffer, uint64_t count) {
  if (d == 0) return 0;
  /* A zero-length request has no room for the byte, so it leaves it held for a later read. */
  if (count > 0) {
    int32_t const held = atomic_exchange(&d->held, 0);
    /* Bit 8 tells a held zero byte (0x100) from nothing held (0). A held 0x141 stores 0x41, as the
       cast drops the mark. */
    if (held & QVS_HELD_BYTE) {
      *(unsigned char*)buffer = (unsigned char)held;
      return 1;
    }
  }
  /* Reached only when no byte was handed over, so with both present the byte is delivered first
     and the end of stream by the following read. */
  if (atomic_exchange(&d->end_seen, 0)) return -1;
  return 0;
}

/* A file or pipe end opened for the other direction: -EBADF, as Linux
 * answers, not what the runtime's refusal would map to. */
static int wrong_direction(qvs_desc const* d, int writing) {
  /* Only files and channels are checked by their access mode; the other kinds pass. */
  if (d->kind != QVS_KIND_FILE && d->kind != QVS_KIND_CHANNEL) return 0;
  int const access = d->status_flags & O_ACCMODE;
  /* O_RDWR equals neither value, so it passes in both directions. */
  return writing ? access == O_RDONLY : access == O_WRONLY;
}

/* The stream reads and writes go through, or a negated errno. */
static long stream_for_transfer(qvs_desc const* d, qrv_stream* stream) {
  switch (d->kind) {
    case QVS_KIND_STREAM:
    case QVS_KIND_CHANNEL:
    case QVS_KIND_FILE: *stream = d->stream; return 0;
    case QVS_KIND_SOCKET:
      /* A socket record can exist without a stream; until it has one, transfers report -ENOTCONN. */
      if (d->stream == 0) return -ENOTCONN;
      *stream = d->stream;
      return 0;
    case QVS_KIND_FREE: return -EBADF;
    /* The null device would also land here, which is why the callers handle QVS_KIND_NULL before
       asking for a stream. */
    default: return -EISDIR;
  }
}

static long read_desc(qvs_desc* d, void* buffer, uint64_t count) {
  if (d->kind == QVS_KIND_NULL) return 0;
  qrv_stream stream;
  long r = stream_for_transfer(d, &stream);
  if (r < 0) return r;
  /* Kind and direction are tested before the count, so an empty read on a write-only descriptor
     still fails with -EBADF. */
  if (wrong_direction(d, 0)) return -EBADF;
  /* Returning here keeps an empty read from consuming the end mark, which qvs_take_ahead clears
     even for a count of 0. */
  if (count == 0) return 0;
  int const ahead = qvs_take_ahead(d, buffer, count);
  if (ahead < 0) return 0;
  if (ahead > 0) {
    r = 1;
    if (count > 1 && qvs_can_bound()) {
      /* The held byte already satisfies the read, so the rest is fetched with a bound of 1 ns
         instead of a wait. With count 10 and 4 more bytes ready, the result is 5. An error here is
         dropped, because the byte already taken must still be reported. */
      long const more = qvs_timed_read(stream, (char*)buffer + 1, count - 1, 1);
      if (more > 0) r += more;
    }
  } else if (d->status_flags & O_NONBLOCK) {
    /* The shortest bound, 1 ns, stands in for a non-blocking read; when nothing arrives in time,
       timed_result turns the runtime's status into -EAGAIN. */
    r = qvs_timed_read(stream, buffer, count, 1);
  } else {
    r = qvs_neg_errno(qrv_stream_read(stream, buffer, count));
  }
  /* Translation runs once over the whole result, so a byte read ahead by poll is translated along
     with the bytes after it. */
  if (r > 0 && qvs_term_translate != 0) qvs_term_translate(d, buffer, r);
  return r;
}

static long write_desc(qvs_desc* d, void const* data, uint64_t count) {
  /* The null device accepts everything and reports the full count without touching data. */
  if (d->kind == QVS_KIND_NULL) return (long)count;
  qrv_stream stream;
  long const r = stream_for_transfer(d, &stream);
  if (r < 0) return r;
  if (wrong_direction(d, 1)) return -EBADF;
  if (count == 0) return 0;
  if (d->status_flags & O_NONBLOCK) return qvs_timed_write(stream, data, count, 1);
  return qvs_neg_errno(qrv_stream_write(stream, data, count));
}

long do_read(int fd, void* buffer, uint64_t count) {
  /* The pin spans the whole transfer. A close from another thread then frees the number at once,
     but the handles are closed only at the unpin. */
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

/* The vectors in order through the record's stream until one moves less
 * than it holds; an error counts only when nothing was moved before it. */
static long move_vectors(qvs_desc* d, struct iovec const* v, long n, int writing) {
  long total = 0;
  for (long i = 0; i < n; ++i) {
    if (v[i].iov_len == 0) continue;
    long const r = writing ? write_desc(d, v[i].iov_base, v[i].iov_len) : read_desc(d, v[i].iov_base, v[i].iov_len);
    /* With two vectors of 100 bytes where the second fails, the caller gets 100, not the error. */
    if (r < 0) return total > 0 ? total : r;
    total += r;
    /* A short transfer ends the call: going on would wait for more input, or leave a gap in the
       data written. */
    if ((uint64_t)r < v[i].iov_len) break;
  }
  return total;
}

static long vectors(qvs_call const* call, int writing) {
  long const n = call->a[2];
  if (n < 1) return 0;
  if (n > 1024) return -EINVAL;
  /* One pin serves all the vectors, so they reach the same record even if the number is closed or
     bound again between two of them. */
  qvs_desc* const d = qvs_desc_pin((int)call->a[0]);
  if (d == 0) return -EBADF;
  long const r = move_vectors(d, (struct iovec const*)call->a[1], n, writing);
  qvs_desc_unpin(d);
  return r;
}

QVS_HANDLER(qvs_sys_readv) { return vectors(call, 0); }
QVS_HANDLER(qvs_sys_writev) { return vectors(call, 1); }

/* ---- positional transfers ------------------------------------------- */

static long transfer_at(qvs_desc* d, struct iovec const* v, long count, int64_t offset, int writing) {
  if (d->kind == QVS_KIND_NULL) {
    if (!writing) return 0;
    long sum = 0;
    for (long i = 0; i < count; ++i) sum += (long)v[i].iov_len;
    return sum;
  }
  long total = 0;
  /* Both calls are required, whichever direction is asked for; otherwise the seeking path below is
     taken. */
  if (qrv_fs_read_at != 0 && qrv_fs_write_at != 0) {
    for (long i = 0; i < count; ++i) {
      if (v[i].iov_len == 0) continue;
      /* Each vector starts where the previous one ended: at offset 4096, after a full vector of
         512 bytes, the next goes to 4608. The file's own position takes no part. */
      uint64_t const at = (uint64_t)offset + (uint64_t)total;
      int64_t const r = writing ? qrv_fs_write_at(d->file, v[i].iov_base, v[i].iov_len, at)
                                : qrv_fs_read_at(d->file, v[i].iov_base, v[i].iov_len, at);
      if (r < 0) return total > 0 ? total : qvs_neg_errno(r);
      total += (long)r;
      if ((uint64_t)r < v[i].iov_len) break;
    }
    return total;
  }
  /* Without positional calls: seek, move and seek back under the lock, so
   * two such transfers do not interleave. */
  qvs_lock();
  uint64_t saved = 0, ignored = 0;
  qrv_status status = qrv_fs_seek(d->file, 0, QRV_SEEK_CUR, &saved);
  /* The position is moved only once the old one is known, so a failure of the first seek leaves
     nothing to restore. */
  if (status == QRV_OK) status = qrv_fs_seek(d->file, offset, QRV_SEEK_SET, &ignored);
  if (status != QRV_OK) {
    qvs_unlock();
    return -qvs_errno(status);
  }
  total = move_vectors(d, v, count, writing);
  /* The position is restored even when the transfer failed. The result of this seek is ignored,
     since the bytes have already moved and their count must be returned. */
  qrv_fs_seek(d->file, (int64_t)saved, QRV_SEEK_SET, &ignored);
  qvs_unlock();
  return total;
}

static long do_transfer_at(int fd, struct iovec const* v, long count, int64_t offset, int writing) {
  /* The kind is tested before the arguments, so a pipe answers -ESPIPE even for a negative offset.
     Only files and the null device reach transfer_at, which uses d->file without a check of its
     own. */
  qvs_desc* const d = qvs_desc_pin(fd);
  if (d == 0) return -EBADF;
  long r;
  if (d->kind != QVS_KIND_FILE && d->kind != QVS_KIND_NULL)
    r = -ESPIPE;
  else if (offset < 0 || count < 0)
    r = -EINVAL;
  else
    r = transfer_at(d, v, count, offset, writing);
  qvs_desc_unpin(d);
  return r;
}

QVS_HANDLER(qvs_sys_pread64) {
  /* A plain buffer becomes a list of one vector, so single and vectored calls share one path. */
  struct iovec const one = {(void*)call->a[1], (size_t)call->a[2]};
  return do_transfer_at((int)call->a[0], &one, 1, call->a[3], 0);
}
QVS_HANDLER(qvs_sys_pwrite64) {
  struct iovec const one = {(void*)call->a[1], (size_t)call->a[2]};
  return do_transfer_at((int)call->a[0], &one, 1, call->a[3], 1);
}
QVS_HANDLER(qvs_sys_preadv) {
  return do_transfer_at((int)call->a[0], (struct iovec const*)call->a[1], call->a[2], call->a[3], 0);
}
QVS_HANDLER(qvs_sys_pwritev) {
  return do_transfer_at((int)call->a[0], (struct iovec const*)call->a[1], call->a[2], call->a[3], 1);
}

/* ---- opening -------------------------------------------------------- */

static long bind_new(int kind, qrv_stream stream, qrv_file file, qrv_dir directory, int flags, char const* text) {
  /* The search reserves nothing, so it and the bind must share one hold of the lock, or two opens
     could pick the same number. On failure the handles stay with the caller, which has to close
     them. */
  qvs_lock();
  int fd = qvs_fd_alloc(0);
  if (fd >= 0) fd = qvs_fd_bind(fd, kind, stream, file, directory, flags);
  /* The path is stored before the lock is dropped, so the number cannot be released or bound again
     in between. */
  if (fd >= 0 && text != 0) qvs_dir_remember(fd, text);
  qvs_unlock();
  return fd;
}

static long open_directory(int dirfd, char const* path, qrv_dir directory, int flags) {
  char text[QVS_PATH_MAX];
  /* Failing to build the absolute path does not fail the open; the directory is then bound without
     a remembered path. */
  int const known = qvs_absolute(dirfd, path, text, sizeof text) == 0;
  long const fd = bind_new(QVS_KIND_DIR, 0, 0, directory, flags, known ? text : 0);
  /* No record took the handle, so it is closed here or it would leak. */
  if (fd < 0) qrv_fs_close_dir(directory);
  return fd;
}

long do_openat(int dirfd, char const* path, int flags) {
  /* The null device is recognized by name before the path is resolved, and its record holds no
     runtime handles, so there is nothing to close later. */
  if (qvs_null_name(dirfd, path)) {
    if (flags & O_DIRECTORY) return -ENOTDIR;
    /* Only the two flags together demand a new file; O_CREAT alone opens the existing device. */
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return -EEXIST;
    return bind_new(QVS_KIND_NULL, 0, 0, 0, flags, 0);
  }
  qvs_resolved_path resolved;
  int const r = qvs_resolve(dirfd, path, &resolved, 0);
  if (r < 0) return r;
  if (flags & O_NOFOLLOW) {
    qrv_file_info info = {.size = sizeof info};
    /* The query looks at the name itself, not at what it links to. If the query fails, nothing is
       refused here and the open below reports its own error. */
    if (qrv_fs_info(resolved.directory, resolved.name, resolved.length, QRV_INFO_NOFOLLOW, QRV_INFO_KIND, &info) ==
            QRV_OK &&
        info.kind == QRV_KIND_LINK)
      return -ELOOP;
  }
  if (flags & O_DIRECTORY) {
    qrv_dir directory = 0;
    qrv_status const status = qrv_fs_open_dir(resolved.directory, resolved.name, resolved.length, &directory);
    if (status != QRV_OK) return -qvs_errno(status);
    return open_directory(dirfd, path, directory, flags);
  }
  qrv_file file = 0;
  qrv_status status = qrv_fs_open(resolved.directory, resolved.name, resolved.length, qvs_open_flags(flags), &file);
  /* A runtime may refuse a directory as a file with "permission denied"
   * rather than "is a directory"; the name's kind tells them apart. */
  if (status == QRV_EACCES) {
    qrv_file_info info = {.size = sizeof info};
    if (qrv_fs_info(resolved.directory, resolved.name, resolved.length, 0, QRV_INFO_KIND, &info) == QRV_OK &&
        info.kind == QRV_KIND_DIRECTORY)
      status = QRV_EISDIR;
  }
  /* A directory opened without O_DIRECTORY is opened again as one, so its record has the directory
     kind and can be listed. */
  if (status == QRV_EISDIR) {
    qrv_dir directory = 0;
    status = qrv_fs_open_dir(resolved.directory, resolved.name, resolved.length, &directory);
    if (status != QRV_OK) return -qvs_errno(status);
    return open_directory(dirfd, path, directory, flags);
  }
  if (status != QRV_OK) return -qvs_errno(status);
  /* The record keeps both the file and the stream made from it. Transfers use the stream, while
     seeks, locks and the final close use the file. */
  long const fd = bind_new(QVS_KIND_FILE, qrv_fs_stream(file), file, 0, flags, 0);
  if (fd < 0) qrv_fs_close_file(file);
  return fd;
}

QVS_HANDLER(qvs_sys_open) { return do_openat(AT_FDCWD, (char const*)call->a[0], (int)call->a[1]); }
QVS_HANDLER(qvs_sys_openat) { return do_openat((int)call->a[0], (char const*)call->a[1], (int)call->a[2]); }

/* ---- seeking, truncating, flushing ---------------------------------- */

/* A directory seeks only back to its start, which starts its listing over:
 * that is what rewinddir asks. */
static long seek_desc(qvs_desc* d, int64_t offset, int whence) {
  switch (d->kind) {
    case QVS_KIND_FILE: {
      /* whence is handed to the runtime unchanged, so its values 0 to 2 must mean the same there
         as in the system call. */
      if (whence < 0 || whence > 2) return -EINVAL;
      uint64_t position = 0;
      qrv_status const status = qrv_fs_seek(d->file, offset, whence, &position);
      return status == QRV_OK ? (long)position : -qvs_errno(status);
    }
    case QVS_KIND_NULL: return 0;
    case QVS_KIND_DIR:
      if (offset != 0 || whence != SEEK_SET) return -EINVAL;
      /* The listing state is reset as a whole under the lock; a pending entry left behind would
         belong to the old listing. */
      qvs_lock();
      d->listing = 0;
      d->listing_started = 0;
      d->pending_entry = 0;
      qvs_unlock();
      return 0;
    default: return -ESPIPE;
  }
}

QVS_HANDLER(qvs_sys_lseek) {
  qvs_desc* const d = qvs_desc_pin((int)call->a[0]);
  if (d == 0) return -EBADF;
  long const r = seek_desc(d, call->a[1], (int)call->a[2]);
  qvs_desc_unpin(d);
  return r;
}

QVS_HANDLER(qvs_sys_ftruncate) {
  qvs_desc* const d = qvs_desc_pin((int)call->a[0]);
  if (d == 0) return -EBADF;
  long r;
  if (d->kind == QVS_KIND_NULL)
    r = -EINVAL;
  else if (d->kind != QVS_KIND_FILE)
    r = -EBADF;
  else if (call->a[1] < 0)
    r = -EINVAL;
  else {
    /* Only a file record with a length of 0 or more gets here, so the cast to unsigned cannot turn
       a negative length into a huge one. */
    qrv_status const status = qrv_fs_truncate(d->file, (uint64_t)call->a[1]);
    r = status == QRV_OK ? 0 : -qvs_errno(status);
  }
  qvs_desc_unpin(d);
  return r;
}

QVS_HANDLER(qvs_sys_fsync) {
  qvs_desc* const d = qvs_desc_pin((int)call->a[0]);
  if (d == 0) return -EBADF;
  qrv_stream stream = 0;
  long r = d->kind == QVS_KIND_NULL ? -EISDIR : stream_for_transfer(d, &stream);
  if (r == 0) {
    /* The flush works on the stream, so a record without a usable one, such as an unconnected
       socket, has already been answered with an error. */
    qrv_status const status = qrv_stream_flush(stream);
    r = status == QRV_OK ? 0 : -qvs_errno(status);
  }
  qvs_desc_unpin(d);
  return r;
}
