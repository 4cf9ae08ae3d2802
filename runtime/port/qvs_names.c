/* The system calls that act on names: access, truncate, rename, mkdir,
 * rmdir and unlink, statfs, utimensat, copy_file_range, chmod, readlink and
 * symlink. Every name is resolved first; the runtime sees only a directory
 * handle and a relative name. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_path.h"

/* Carries out path-based system calls by resolving each name to a directory handle plus relative
   name and passing that pair to the runtime's file calls. Handlers unpack the raw arguments, and
   the static functions behind them do the work and return 0, a count or a negated errno. Optional
   runtime calls are compared with 0 before use, which leads to -ENOSYS, -EINVAL or another route
   to the same result. Copying between files works on descriptors instead, pinning both for the
   whole transfer. */
static long status_result(qrv_status status) { return status == QRV_OK ? 0 : -qvs_errno(status); }

/* Success from the runtime does not prove the name exists: a kind of QRV_KIND_NONE is how absence
   is reported, and it becomes -ENOENT here so callers need only test for a negative result. */
static long info_of(qvs_resolved_path const* p, uint64_t nofollow, uint32_t fields, qrv_file_info* info) {
  *info = (qrv_file_info){.size = sizeof *info};
  qrv_status const status = qrv_fs_info(p->directory, p->name, p->length, nofollow, fields, info);
  if (status != QRV_OK) return -qvs_errno(status);
  return info->kind == QRV_KIND_NONE ? -ENOENT : 0;
}

/* Existence alone satisfies a mode without W_OK or X_OK. Execute permission is refused only when
   the runtime marks the executable field as valid and it is clear; directories, and files for
   which the field is not valid, pass. */
static long do_access(int dirfd, char const* path, int mode) {
  if (qvs_null_name(dirfd, path)) return (mode & X_OK) ? -EACCES : 0;
  qvs_resolved_path p;
  qrv_file_info info;
  long r = qvs_resolve(dirfd, path, &p, 0);
  if (r == 0) r = info_of(&p, 0, 41, &info);
  if (r < 0) return r;
  if ((mode & W_OK) && !info.writable) return -EACCES;
  if ((mode & X_OK) && info.kind != QRV_KIND_DIRECTORY && (info.valid & QRV_INFO_EXECUTABLE) && !info.executable)
    return -EACCES;
  return 0;
}

static long do_truncate(char const* path, long length) {
  if (length < 0) return -EINVAL;
  qvs_resolved_path p;
  long const r = qvs_resolve(AT_FDCWD, path, &p, 0);
  if (r < 0) return r;
  qrv_file file = 0;
  qrv_status status = qrv_fs_open(p.directory, p.name, p.length, QRV_OPEN_READ | QRV_OPEN_WRITE, &file);
  if (status != QRV_OK) return -qvs_errno(status);
  status = qrv_fs_truncate(file, (uint64_t)length);
  /* Closed before the status is looked at, so a failed truncate does not leak the handle. */
  qrv_fs_close_file(file);
  return status_result(status);
}

/* renameat2: RENAME_NOREPLACE (1) is the only flag. */
static long do_rename(int olddirfd, char const* old, int newdirfd, char const* new, long flags) {
  if (flags & ~1L) return -EINVAL;
  qvs_resolved_path from, to;
  long r = qvs_resolve(olddirfd, old, &from, 0);
  if (r == 0) r = qvs_resolve(newdirfd, new, &to, 0);
  if (r < 0) return r;
  if (flags == 0)
    return status_result(qrv_fs_rename(from.directory, from.name, from.length, to.directory, to.name, to.length));
  /* There is no fallback to the plain rename, which lacks the no-replace condition. Both a missing
     call and QRV_ENOSYS come back as -EINVAL, the usual answer for a flag the filesystem does not
     support. */
  if (qrv_fs_rename_flags == 0) return -EINVAL;
  qrv_status const status = qrv_fs_rename_flags(from.directory, from.name, from.length, to.directory, to.name,
                                                to.length, QRV_RENAME_NOREPLACE);
  return status == QRV_ENOSYS ? -EINVAL : status_result(status);
}

static long do_mkdir(int dirfd, char const* path) {
  qvs_resolved_path p;
  long const r = qvs_resolve(dirfd, path, &p, 0);
  return r < 0 ? r : status_result(qrv_fs_mkdir(p.directory, p.name, p.length));
}

static long do_remove(int dirfd, char const* path) {
  qvs_resolved_path p;
  long const r = qvs_resolve(dirfd, path, &p, 0);
  return r < 0 ? r : status_result(qrv_fs_remove(p.directory, p.name, p.length));
}

static long do_statfs(char const* path, struct statfs* out) {
  if (out == 0) return -EFAULT;
  if (qrv_fs_capacity == 0) return -ENOSYS;
  qvs_resolved_path p;
  long const r = qvs_resolve(AT_FDCWD, path, &p, 0);
  if (r < 0) return r;
  qrv_dir dir = 0;
  /* Capacity is asked of a directory handle, so the directory the path resolved to is reopened as
     "." and closed again right after the query. */
  qrv_status status = qrv_fs_open_dir(p.directory, ".", 1, &dir);
  if (status != QRV_OK) return -qvs_errno(status);
  uint64_t total = 0, free_bytes = 0;
  status = qrv_fs_capacity(dir, &total, &free_bytes);
  qrv_fs_close_dir(dir);
  if (status != QRV_OK) return -qvs_errno(status);
  memset(out, 0, sizeof *out);
  out->f_bsize = 4096;
  out->f_frsize = 4096;
  /* Sizes are reported in whole 4096-byte blocks, rounded down: 10000 bytes count as 2 blocks. */
  out->f_blocks = total / 4096;
  out->f_bfree = out->f_bavail = free_bytes / 4096;
  out->f_namelen = 255;
  return 0;
}

/* Sets the time through an opened handle, for when the by-name call is absent or answers
   QRV_ENOSYS. Directories are opened for reading only, other kinds for reading and writing. */
static long set_modified_by_handle(qvs_resolved_path const* p, uint32_t kind, uint64_t ns) {
  if (qrv_fs_set_modified == 0) return -ENOSYS;
  qrv_file file = 0;
  uint32_t const mode = kind == QRV_KIND_DIRECTORY ? QRV_OPEN_READ : QRV_OPEN_READ | QRV_OPEN_WRITE;
  qrv_status status = qrv_fs_open(p->directory, p->name, p->length, mode, &file);
  if (status != QRV_OK) return -qvs_errno(status);
  status = qrv_fs_set_modified(file, ns);
  qrv_fs_close_file(file);
  return status_result(status);
}

/* Only the modification time can be set. */
static long do_utimensat(int dirfd, char const* path, struct timespec const* times) {
  uint64_t ns;
  if (times != 0) {
    /* Entry 1 is the modification time; entry 0, the access time, is not looked at. With
       UTIME_OMIT there is nothing left to do, so the call succeeds before the path is even
       resolved. */
    if (times[1].tv_nsec == UTIME_OMIT) return 0;
    if (times[1].tv_nsec == UTIME_NOW) {
      ns = qrv_time_wall();
    } else {
      if (times[1].tv_sec < 0 || times[1].tv_nsec < 0 || times[1].tv_nsec >= 1000000000) return -EINVAL;
      /* Seconds and nanoseconds are joined into one count: 2 s and 500000000 ns give 2500000000.
         The range check above keeps negative parts from turning into huge unsigned values. */
      ns = (uint64_t)times[1].tv_sec * 1000000000u + (uint64_t)times[1].tv_nsec;
    }
  } else {
    ns = qrv_time_wall();
  }
  /* A null path means the open file dirfd itself, so its handle is used directly and no name is
     resolved. */
  if (path == 0) {
    qvs_desc* const d = qvs_desc_pin(dirfd);
    long r;
    if (d == 0 || d->kind != QVS_KIND_FILE)
      r = -EBADF;
    else
      r = qrv_fs_set_modified == 0 ? -ENOSYS : status_result(qrv_fs_set_modified(d->file, ns));
    qvs_desc_unpin(d);
    return r;
  }
  qvs_resolved_path p;
  long r = qvs_resolve(dirfd, path, &p, 0);
  if (r < 0) return r;
  qrv_file_info info = {.size = sizeof info};
  qrv_status status = qrv_fs_info(p.directory, p.name, p.length, 0, QRV_INFO_KIND, &info);
  /* A runtime that cannot answer the kind query does not end the call; the time is still set, only
     without the early -ENOENT check. */
  if (status != QRV_OK && status != QRV_ENOSYS) return -qvs_errno(status);
  if (status == QRV_OK && info.kind == QRV_KIND_NONE) return -ENOENT;
  status = qrv_fs_set_modified_at != 0 ? qrv_fs_set_modified_at(p.directory, p.name, p.length, ns) : QRV_ENOSYS;
  if (status == QRV_ENOSYS) return set_modified_by_handle(&p, info.kind, ns);
  return status_result(status);
}

/* Moves a file to the caller's explicit offset after storing its current position in saved, so the
   caller can put it back. A null offset means the descriptor's own position is used, and then
   saved is left alone. */
static long position_at(qvs_desc* d, int64_t const* offset, uint64_t* saved) {
  if (offset == 0) return 0;
  uint64_t ignored = 0;
  if (qrv_fs_seek(d->file, 0, QRV_SEEK_CUR, saved) != QRV_OK) return -EIO;
  if (*offset < 0 || qrv_fs_seek(d->file, *offset, QRV_SEEK_SET, &ignored) != QRV_OK) return -EIO;
  return 0;
}

static long do_copy_file_range(int in, int64_t* off_in, int out, int64_t* off_out, uint64_t length, long flags) {
  if (flags != 0) return -EINVAL;
  if (length == 0) return 0;
  qvs_desc* const from = qvs_desc_pin(in);
  qvs_desc* const to = qvs_desc_pin(out);
  long r = 0;
  uint64_t saved_in = 0, saved_out = 0, ignored = 0;
  int placed_in = 0, placed_out = 0;
  if (from == 0 || to == 0) {
    r = -EBADF;
  } else if (from->kind != QVS_KIND_FILE || to->kind != QVS_KIND_FILE) {
    r = -EINVAL;
  } else {
    r = position_at(from, off_in, &saved_in);
    /* Set only when the position was really moved, so the cleanup below restores exactly the sides
       that were changed, even if placing the output fails after the input was placed. */
    placed_in = r == 0 && off_in != 0;
    if (r == 0) {
      r = position_at(to, off_out, &saved_out);
      placed_out = r == 0 && off_out != 0;
    }
  }
  long copied = 0;
  if (r == 0) {
    char chunk[8192];
    while ((uint64_t)copied < length) {
      /* Each round takes at most one buffer: a length of 20000 is copied as 8192, 8192 and 3616
         bytes. End of input gives got 0, which ends the loop without an error. */
      uint64_t const want = length - (uint64_t)copied < sizeof chunk ? length - (uint64_t)copied : sizeof chunk;
      long const got = do_read(in, chunk, want);
      if (got <= 0) {
        r = got;
        break;
      }
      long const put = do_write(out, chunk, (uint64_t)got);
      if (put < 0) {
        r = put;
        break;
      }
      copied += put;
      if (put < got) {
        r = -EIO;
        break;
      }
    }
  }
  /* With an explicit offset the caller's variable advances by the bytes copied, while the file's
     own position goes back to where it was. */
  if (placed_in) {
    *off_in += copied;
    qrv_fs_seek(from->file, (int64_t)saved_in, QRV_SEEK_SET, &ignored);
  }
  if (placed_out) {
    *off_out += copied;
    qrv_fs_seek(to->file, (int64_t)saved_out, QRV_SEEK_SET, &ignored);
  }
  qvs_desc_unpin(from);
  qvs_desc_unpin(to);
  /* Progress outranks a later failure: an error shows only when nothing was copied. */
  return copied > 0 ? copied : r;
}

/* Calls without a directory argument pass AT_FDCWD and so share one implementation with their
   directory-relative forms. */
long do_scratch_call(qvs_call const* call) {
  long const* a = call->a;
  switch (call->nr) {
    case 21: return do_access(AT_FDCWD, (char const*)a[0], (int)a[1]);
    case 269:
    case 439: return do_access((int)a[0], (char const*)a[1], (int)a[2]);
    case 76: return do_truncate((char const*)a[0], a[1]);
    case 82: return do_rename(AT_FDCWD, (char const*)a[0], AT_FDCWD, (char const*)a[1], 0);
    case 264: return do_rename((int)a[0], (char const*)a[1], (int)a[2], (char const*)a[3], 0);
    case 316: return do_rename((int)a[0], (char const*)a[1], (int)a[2], (char const*)a[3], a[4]);
    case 83: return do_mkdir(AT_FDCWD, (char const*)a[0]);
    case 258: return do_mkdir((int)a[0], (char const*)a[1]);
    case 84:
    case 87: return do_remove(AT_FDCWD, (char const*)a[0]);
    case 263: return do_remove((int)a[0], (char const*)a[1]);
    case 137: return do_statfs((char const*)a[0], (struct statfs*)a[1]);
    case 280: return do_utimensat((int)a[0], (char const*)a[1], (struct timespec const*)a[2]);
    case 326: return do_copy_file_range((int)a[0], (int64_t*)a[1], (int)a[2], (int64_t*)a[3], (uint64_t)a[4], a[5]);
    default: return -ENOSYS;
  }
}

QVS_HANDLER(qvs_sys_scratch) { return do_scratch_call(call); }

/* Maps permission bits onto the two facts the runtime knows, writable and executable. A writable
   plain file counts as 0666 and an executable one as 0777; read-only files count as 0444 and 0555.
   Asking for the current mode succeeds with no change. From 0666, 0777 sets the executable mark;
   from 0777, 0666 clears it. Other modes, such as 0755 there, get -ENOSYS, since write permission
   cannot be changed here. */
static long do_chmod(int dirfd, char const* path, mode_t mode) {
  qvs_resolved_path p;
  qrv_file_info info;
  long r = qvs_resolve(dirfd, path, &p, 0);
  if (r == 0) r = info_of(&p, 0, 41, &info);
  if (r < 0) return r;
  mode &= 07777;
  if (info.kind == QRV_KIND_DIRECTORY) return mode == (info.writable ? 0777u : 0555u) ? 0 : -ENOSYS;
  mode_t const base = info.writable ? 0666 : 0444;
  mode_t const current = (info.valid & QRV_INFO_EXECUTABLE) && info.executable ? base | 0111 : base;
  if (mode == current) return 0;
  if (qrv_fs_set_executable_at == 0) return -ENOSYS;
  if (mode == base) return status_result(qrv_fs_set_executable_at(p.directory, p.name, p.length, 0));
  if (mode == (current | 0111)) return status_result(qrv_fs_set_executable_at(p.directory, p.name, p.length, 1));
  return -ENOSYS;
}

QVS_HANDLER(qvs_sys_chmod) { return do_chmod(AT_FDCWD, (char const*)call->a[0], (mode_t)call->a[1]); }
QVS_HANDLER(qvs_sys_fchmodat) { return do_chmod((int)call->a[0], (char const*)call->a[1], (mode_t)call->a[2]); }

static long do_readlink(int dirfd, char const* path, char* buffer, long size) {
  if (qvs_null_name(dirfd, path)) return -EINVAL;
  if (size <= 0) return -EINVAL;
  qvs_resolved_path p;
  qrv_file_info info;
  long r = qvs_resolve(dirfd, path, &p, 0);
  /* The link itself must be examined, not what it points at, or the kind would not be
     QRV_KIND_LINK. */
  if (r == 0) r = info_of(&p, QRV_INFO_NOFOLLOW, QRV_INFO_KIND, &info);
  if (r < 0) return r;
  if (info.kind != QRV_KIND_LINK) return -EINVAL;
  if (qrv_fs_link_read == 0) return -ENOSYS;
  int64_t const n = qrv_fs_link_read(p.directory, p.name, p.length, buffer, (uint64_t)size);
  if (n < 0) return qvs_neg_errno(n);
  /* A result larger than the buffer is reported as the buffer's size, so the caller sees a cut
     target as a full buffer. No terminating zero is added here. */
  return n < size ? (long)n : size;
}

QVS_HANDLER(qvs_sys_readlink) { return do_readlink(AT_FDCWD, (char const*)call->a[0], (char*)call->a[1], call->a[2]); }
QVS_HANDLER(qvs_sys_readlinkat) {
  return do_readlink((int)call->a[0], (char const*)call->a[1], (char*)call->a[2], call->a[3]);
}

/* Only linkpath is resolved. The target text is handed on as given, so it need not name anything
   that exists. */
static long do_symlink(char const* target, int dirfd, char const* linkpath) {
  if (target == 0 || linkpath == 0) return -EFAULT;
  qvs_resolved_path p;
  long const r = qvs_resolve(dirfd, linkpath, &p, 0);
  if (r < 0) return r;
  if (qrv_fs_link_create == 0) return -ENOSYS;
  return status_result(qrv_fs_link_create(p.directory, p.name, p.length, target, strlen(target), QRV_LINK_FILE));
}

QVS_HANDLER(qvs_sys_symlink) { return do_symlink((char const*)call->a[0], AT_FDCWD, (char const*)call->a[1]); }
QVS_HANDLER(qvs_sys_symlinkat) { return do_symlink((char const*)call->a[0], (int)call->a[1], (char const*)call->a[2]); }
