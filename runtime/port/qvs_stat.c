/* The Linux struct stat of descriptors and names, made from the runtime's
 * file information. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_path.h"

/* Given by stat_desc to descriptors that are neither null, file nor directory, as no file
   information is asked for them. */
enum { KIND_OTHER = 4 };

static void fill_null(struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_nlink = 1;
  st->st_mode = S_IFCHR | 0666;
  /* Linux device number of the null device: major 1, minor 3, packed as 1 * 256 + 3. */
  st->st_rdev = 0x103;
  st->st_blksize = 4096;
}

static void fill_from(qrv_file_info const* info, struct stat* st) {
  memset(st, 0, sizeof *st);
  mode_t mode;
  int const writable = info->writable != 0;
  switch (info->kind) {
    case QRV_KIND_FILE: mode = S_IFREG | 0444 | (writable ? 0222 : 0); break;
    case QRV_KIND_DIRECTORY: mode = S_IFDIR | (writable ? 0777 : 0555); break;
    case QRV_KIND_LINK: mode = S_IFLNK | 0444 | (writable ? 0222 : 0); break;
    default: mode = S_IFCHR | 0444 | (writable ? 0222 : 0); break;
  }
  /* Execute bits are added only when the runtime marks its answer valid, so a writable executable
     file goes from 0666 to 0777. Directories already have theirs. */
  if (info->kind != QRV_KIND_DIRECTORY && (info->valid & QRV_INFO_EXECUTABLE) && info->executable) mode |= 0111;
  st->st_mode = mode;
  st->st_size = (off_t)info->bytes;
  /* Counted in 512-byte units, rounded up: 513 bytes give 2 blocks, 0 bytes give 0. */
  st->st_blocks = (blkcnt_t)((info->bytes + 511) / 512);
  st->st_blksize = 4096;
  st->st_nlink = 1;
  st->st_uid = 1000;
  st->st_gid = 1000;
  /* Nanoseconds split in two: 1500000000 becomes 1 s and 500000000 ns. The one modification time
     serves all three stamps. */
  struct timespec const t = {(time_t)(info->modified / 1000000000u), (long)(info->modified % 1000000000u)};
  st->st_atim = st->st_mtim = st->st_ctim = t;
  /* Without an identity both numbers stay 0 from the memset, so they cannot tell two such files
     apart. */
  if (info->valid & QRV_INFO_IDENTITY) {
    st->st_dev = (dev_t)info->volume;
    st->st_ino = (ino_t)info->index;
  }
}

static long stat_desc(qvs_desc const* d, struct stat* st) {
  if (d->kind == QVS_KIND_NULL) {
    fill_null(st);
    return 0;
  }
  qrv_file_info info = {.size = sizeof info};
  if (d->kind == QVS_KIND_FILE) {
    qrv_status const status = qrv_fs_file_info(d->file, 63, &info);
    if (status != QRV_OK) return -qvs_errno(status);
  } else if (d->kind == QVS_KIND_DIR) {
    /* A failed query is no error here: the open directory is still reported, as writable (0777)
       with size and times 0. */
    if (qrv_fs_info(d->directory, ".", 1, 0, 63, &info) != QRV_OK || info.kind != QRV_KIND_DIRECTORY)
      info = (qrv_file_info){.size = sizeof info, .kind = QRV_KIND_DIRECTORY, .writable = 1};
  } else {
    info = (qrv_file_info){.size = sizeof info, .kind = KIND_OTHER, .writable = 1};
  }
  fill_from(&info, st);
  /* Must follow fill_from, which sets the whole mode and would overwrite these. */
  if (d->kind == QVS_KIND_CHANNEL) {
    st->st_mode = S_IFIFO | 0600;
  } else if (d->kind == QVS_KIND_STREAM) {
    st->st_mode = (qrv_stream_props(d->stream) & 2) ? S_IFCHR | 0620 : S_IFIFO | 0600;
  } else if (d->kind == QVS_KIND_SOCKET) {
    st->st_mode = S_IFCHR | 0666;
  }
  return 0;
}

long do_fstat(int fd, struct stat* st) {
  if (st == 0) return -EFAULT;
  /* The pin holds the record while stat_desc reads it; errors come back through r so the unpin
     still runs. */
  qvs_desc* const d = qvs_desc_pin(fd);
  if (d == 0) return -EBADF;
  long const r = stat_desc(d, st);
  qvs_desc_unpin(d);
  return r;
}

long do_fstatat(int dirfd, char const* path, struct stat* st, int flags) {
  if (st == 0) return -EFAULT;
  /* An empty path with this flag means dirfd itself, so it is handled before any name is resolved. */
  if ((flags & AT_EMPTY_PATH) && path != 0 && path[0] == 0) return do_fstat(dirfd, st);
  if (qvs_null_name(dirfd, path)) {
    fill_null(st);
    return 0;
  }
  qvs_resolved_path resolved;
  int const r = qvs_resolve(dirfd, path, &resolved, 0);
  if (r < 0) return r;
  qrv_file_info info = {.size = sizeof info};
  uint64_t const nofollow = (flags & AT_SYMLINK_NOFOLLOW) ? QRV_INFO_NOFOLLOW : 0;
  qrv_status const status = qrv_fs_info(resolved.directory, resolved.name, resolved.length, nofollow, 63, &info);
  if (status != QRV_OK) return -qvs_errno(status);
  /* A missing name can come back as QRV_OK with this kind; unchecked, fill_from would need to give
     it a mode. */
  if (info.kind == QRV_KIND_NONE) return -ENOENT;
  fill_from(&info, st);
  return 0;
}

QVS_HANDLER(qvs_sys_stat) { return do_fstatat(AT_FDCWD, (char const*)call->a[0], (struct stat*)call->a[1], 0); }
QVS_HANDLER(qvs_sys_lstat) {
  return do_fstatat(AT_FDCWD, (char const*)call->a[0], (struct stat*)call->a[1], AT_SYMLINK_NOFOLLOW);
}
QVS_HANDLER(qvs_sys_fstat) { return do_fstat((int)call->a[0], (struct stat*)call->a[1]); }
QVS_HANDLER(qvs_sys_newfstatat) {
  return do_fstatat((int)call->a[0], (char const*)call->a[1], (struct stat*)call->a[2], (int)call->a[3]);
}
