/* The current directory: a directory handle and its absolute text, changed
 * by chdir and fchdir, read by getcwd and by the resolution of relative
 * paths. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_path.h"

qrv_dir qvs_cwd_dir;
static char g_cwd[QVS_PATH_MAX] = "/";

char const* qvs_cwd_path(void) { return g_cwd; }
qrv_dir qvs_cwd_handle(void) { return qvs_cwd_dir; }

void qvs_cwd_set(qrv_dir handle, char const* text, uint64_t length) {
  if (length > QVS_PATH_MAX - 1) length = QVS_PATH_MAX - 1;
  qvs_cwd_dir = handle;
  if (length == 0) {
    memcpy(g_cwd, "/", 2);
    return;
  }
  memcpy(g_cwd, text, length);
  g_cwd[length] = 0;
}

/* The previous handle is not closed: it may belong to a preopen or to a
 * descriptor. */
int qvs_chdir(int dirfd, char const* path) {
  char text[QVS_PATH_MAX];
  qrv_dir handle = 0;
  if (path != 0) {
    qvs_resolved_path resolved;
    int const r = qvs_resolve(AT_FDCWD, path, &resolved, 0);
    if (r < 0) return r;
    qrv_status const status = qrv_fs_open_dir(resolved.directory, resolved.name, resolved.length, &handle);
    if (status != QRV_OK) return -qvs_errno(status);
    char const* const base = path[0] == '/' || qvs_is_drive_path(path) ? "" : g_cwd;
    if (qvs_join(base, path, text, sizeof text) < 0) return -ENAMETOOLONG;
  } else {
    int const r = qvs_absolute(dirfd, ".", text, sizeof text);
    if (r == -ENOTDIR) return r;
    if (r < 0) return -ENOMEM;
    qvs_desc* const d = qvs_desc_pin(dirfd);
    if (d == 0 || d->kind != QVS_KIND_DIR) {
      qvs_desc_unpin(d);
      return -ENOTDIR;
    }
    if (qrv_fs_open_dir(d->directory, ".", 1, &handle) != QRV_OK) handle = d->directory;
    qvs_desc_unpin(d);
  }
  qvs_cwd_set(handle, text, strlen(text));
  return 0;
}

QVS_HANDLER(qvs_sys_getcwd) {
  char* const buffer = (char*)call->a[0];
  uint64_t const size = (uint64_t)call->a[1];
  uint64_t const n = strlen(g_cwd) + 1;
  if (size < n) return -ERANGE;
  if (buffer == 0) return -EFAULT;
  memcpy(buffer, g_cwd, n);
  return (long)n;
}

QVS_HANDLER(qvs_sys_chdir) {
  char const* const path = (char const*)call->a[0];
  return path == 0 ? -EFAULT : qvs_chdir(AT_FDCWD, path);
}
QVS_HANDLER(qvs_sys_fchdir) { return qvs_chdir((int)call->a[0], 0); }
