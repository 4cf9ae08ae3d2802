/* The final path of a name as the runtime sees it, for realpath: 0 when
 * the library is to walk the path itself. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "runtime/port/qvs_path.h"

/* A name with "." or ".." components is made whole lexically first, as
 * every other call of the port resolves it (qvs_resolve), so realpath names
 * the file that open would reach; one question to the runtime, where the
 * library's own walk would ask after every component of the name. */
long __qvs_realpath(char const* path, char* out, size_t capacity) {
  if (path == 0 || path[0] == 0 || qrv_fs_resolved_name == 0) return 0;
  if (qvs_null_name(AT_FDCWD, path)) {
    if (capacity < 10) return -ENAMETOOLONG;
    memcpy(out, "/dev/null", 10);
    return 9;
  }
  qvs_resolved_path p;
  if (qvs_resolve(AT_FDCWD, path, &p, 0) != 0) return 0;
  int64_t const n = qrv_fs_resolved_name(p.directory, p.name, p.length, out, capacity);
  if (n == -QRV_ENOSYS) return 0;
  if (n < 0) return qvs_neg_errno(n);
  if ((uint64_t)n >= capacity) return -ENAMETOOLONG;
  out[n] = 0;
  if (n >= 3 && out[1] == ':' && (out[2] == '/' || out[2] == '\\'))
    for (int64_t i = 2; i < n; ++i)
      if (out[i] == '\\') out[i] = '/';
  return (long)n;
}
