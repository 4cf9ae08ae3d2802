/* The descriptor-level system calls: close, dup and its kin, fcntl, flock
 * and pipes. */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "runtime/port/qvs_fd.h"

QVS_HANDLER(qvs_sys_close) {
  int const fd = (int)call->a[0];
  qvs_lock();
  /* qvs_fd_release returns nothing and ignores a number that is not open, so the answer is taken
     first. Test and release share one hold of the lock: of two racing closes of one number, one
     gets 0 and the other -EBADF. */
  int const open = qvs_desc_of(fd) != 0;
  if (open) qvs_fd_release(fd);
  qvs_unlock();
  return open ? 0 : -EBADF;
}

static long dup_locked(int fd, int newfd, int cloexec) {
  /* qvs_fd_dup needs the lock. If newfd held the last reference to another record, that record's
     handles are closed by the unlock, or by the last unpin when an operation still uses it. */
  qvs_lock();
  long const r = qvs_fd_dup(fd, newfd, cloexec);
  qvs_unlock();
  return r;
}

QVS_HANDLER(qvs_sys_dup) { return dup_locked((int)call->a[0], -1, 0); }

/* A target beyond the table is -EBADF, never the lowest free number. */
static int target(long newfd) { return newfd < 0 || newfd >= QVS_FDS ? QVS_FDS : (int)newfd; }

/* The target is mapped because qvs_fd_dup reads a negative newfd as a request for the lowest free
   number: dup2(3, -1) passes 1024 and gets -EBADF. */
QVS_HANDLER(qvs_sys_dup2) { return dup_locked((int)call->a[0], target(call->a[1]), 0); }
QVS_HANDLER(qvs_sys_dup3) { return dup_locked((int)call->a[0], target(call->a[1]), (call->a[2] & O_CLOEXEC) != 0); }

static long record_lock(qvs_desc* d, int cmd, struct flock const* lock) {
  if (d->kind != QVS_KIND_FILE) return -EBADF;
  if (lock == 0) return -EFAULT;
  int64_t start = lock->l_start;
  if (lock->l_whence == SEEK_CUR) {
    uint64_t position = 0;
    if (qrv_fs_seek(d->file, 0, QRV_SEEK_CUR, &position) != QRV_OK) return -EINVAL;
    /* An offset relative to the current position becomes absolute: at position 100, l_start -20
       locks from 80, while -120 gives -20 and is refused below. */
    start += (int64_t)position;
  } else if (lock->l_whence != SEEK_SET) {
    return -EINVAL;
  }
  if (start < 0 || lock->l_len < 0) return -EINVAL;
  /* Both calls must exist before either is used, so no lock is taken that could not be given back. */
  if (qrv_fs_lock == 0 || qrv_fs_unlock == 0) return -ENOSYS;
  uint32_t const wait = cmd == F_SETLKW || cmd == F_OFD_SETLKW ? QRV_LOCK_WAIT : 0;
  qrv_status status;
  switch (lock->l_type) {
    case F_UNLCK: status = qrv_fs_unlock(d->file, (uint64_t)start, (uint64_t)lock->l_len); break;
    case F_RDLCK: status = qrv_fs_lock(d->file, (uint64_t)start, (uint64_t)lock->l_len, QRV_LOCK_SHARED | wait); break;
    case F_WRLCK:
      status = qrv_fs_lock(d->file, (uint64_t)start, (uint64_t)lock->l_len, QRV_LOCK_EXCLUSIVE | wait);
      break;
    default: return -EINVAL;
  }
  return status == QRV_OK ? 0 : -qvs_errno(status);
}

static long fcntl_on(int fd, qvs_desc* d, int cmd, long arg) {
  switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
      qvs_lock();
      /* The clamp works on the long, before the cast could cut off high bits. A minimum of QVS_FDS
         or more leaves nothing to scan and yields -EMFILE. The number found is not reserved, so
         the dup follows under the same lock. */
      long r = qvs_fd_alloc(arg < 0 ? 0 : arg >= QVS_FDS ? QVS_FDS : (int)arg);
      if (r >= 0) r = qvs_fd_dup(fd, (int)r, cmd == F_DUPFD_CLOEXEC);
      qvs_unlock();
      return r;
    }
    case F_GETFD: return qvs_fd_get_cloexec(fd) > 0 ? FD_CLOEXEC : 0;
    case F_SETFD: return qvs_fd_cloexec(fd, (int)(arg & FD_CLOEXEC));
    case F_GETFL: return d->status_flags;
    case F_SETFL:
      /* Non-blocking reads go through qrv_timeout_read, so the flag cannot be newly set without
         it. */
      if ((arg & O_NONBLOCK) && !(d->status_flags & O_NONBLOCK) && qrv_timeout_read == 0) return -ENOSYS;
      /* Two flags can change and the access mode stays: O_RDWR | O_NONBLOCK with arg O_APPEND
         becomes O_RDWR | O_APPEND. The flags live in the record, so duplicates of the number see
         the change. */
      d->status_flags = (d->status_flags & ~(O_APPEND | O_NONBLOCK)) | (int)(arg & (O_APPEND | O_NONBLOCK));
      return 0;
    case F_GETLK:
    case F_OFD_GETLK: return -ENOSYS;
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_SETLK:
    case F_OFD_SETLKW: return record_lock(d, cmd, (struct flock const*)arg);
    default: return -EINVAL;
  }
}

QVS_HANDLER(qvs_sys_fcntl) {
  int const fd = (int)call->a[0];
  /* The pin keeps the record and its handles alive through a lock request that may wait, even if
     fd is closed meanwhile. */
  qvs_desc* const d = qvs_desc_pin(fd);
  if (d == 0) return -EBADF;
  long const r = fcntl_on(fd, d, (int)call->a[1], call->a[2]);
  qvs_desc_unpin(d);
  return r;
}

QVS_HANDLER(qvs_sys_flock) {
  qvs_desc* const d = qvs_desc_pin((int)call->a[0]);
  if (d == 0) return -EBADF;
  long r;
  int const op = (int)call->a[1];
  uint32_t const wait = (op & LOCK_NB) ? 0 : QRV_LOCK_WAIT;
  if (d->kind != QVS_KIND_FILE) {
    r = -EINVAL;
  } else if (qrv_fs_lock == 0 || qrv_fs_unlock == 0) {
    r = -ENOSYS;
  } else {
    qrv_status status;
    switch (op & ~LOCK_NB) {
      /* flock covers the whole file, passed as offset 0 and length 0. */
      case LOCK_UN: status = qrv_fs_unlock(d->file, 0, 0); break;
      case LOCK_SH: status = qrv_fs_lock(d->file, 0, 0, QRV_LOCK_SHARED | wait); break;
      case LOCK_EX: status = qrv_fs_lock(d->file, 0, 0, QRV_LOCK_EXCLUSIVE | wait); break;
      /* -1 marks an unknown operation and becomes -EINVAL below, so this path also reaches the
         unpin. */
      default: status = -1; break;
    }
    r = status == -1 ? -EINVAL : status == QRV_OK ? 0 : -qvs_errno(status);
  }
  qvs_desc_unpin(d);
  return r;
}

static long make_pipe(int* fds, long flags) {
  if (flags & ~(long)(O_CLOEXEC | O_NONBLOCK)) return -EINVAL;
  if (fds == 0) return -EFAULT;
  if (qrv_process_channel == 0 || ((flags & O_NONBLOCK) && qrv_timeout_read == 0)) return -ENOSYS;
  qrv_stream ends[2];
  qrv_status const status = qrv_process_channel(&ends[0], &ends[1]);
  if (status != QRV_OK) return -qvs_errno(status);
  int const extra = (int)flags & (O_CLOEXEC | O_NONBLOCK);
  qvs_lock();
  int const reader = qvs_fd_alloc(0);
  /* The bind marks the number as taken, so the second search finds another one: with 0-2 open, the
     ends become 3 and 4. It also derives close-on-exec from the O_CLOEXEC bit in extra. */
  int r = reader < 0 ? reader : qvs_fd_bind(reader, QVS_KIND_CHANNEL, ends[0], 0, 0, O_RDONLY | extra);
  int writer = -1;
  int bound = r >= 0; /* the reader's record now owns ends[0] */
  if (bound) {
    writer = qvs_fd_alloc(0);
    r = writer < 0 ? writer : qvs_fd_bind(writer, QVS_KIND_CHANNEL, ends[1], 0, 0, O_WRONLY | extra);
    if (r < 0) qvs_fd_release(reader); /* its close of ends[0] runs at the unlock */
  }
  qvs_unlock();
  if (r < 0) {
    if (qrv_process_channel_close != 0) {
      /* Once bound, ends[0] is closed through its record, and closing it here too would close it
         twice. ends[1] has no owner on any failing path. */
      if (!bound) qrv_process_channel_close(ends[0]);
      qrv_process_channel_close(ends[1]);
    }
    return r;
  }
  fds[0] = reader;
  fds[1] = writer;
  return 0;
}

QVS_HANDLER(qvs_sys_pipe) { return make_pipe((int*)call->a[0], 0); }
QVS_HANDLER(qvs_sys_pipe2) { return make_pipe((int*)call->a[0], call->a[1]); }
