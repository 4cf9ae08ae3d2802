/* The mapped-file table (see qvs_map.h), guarded by the port's global lock;
 * the runtime maps, syncs and releases views with the lock dropped. */
#include "runtime/port/qvs_map.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_mem.h"

/* Backs file mmap with views obtained from the runtime and remembers each one in a growable table.
   Mapping pins the descriptor, checks it against the file's size, asks for a view starting on a
   granule boundary and records both the caller's address and the view's. Unmapping and syncing
   look the address up again to recover the whole view. The runtime calls are weak, so each entry
   point tests for the ones it needs first. */
extern __typeof__(qrv_map_file) qrv_map_file __attribute__((__weak__));
extern __typeof__(qrv_map_release) qrv_map_release __attribute__((__weak__));
extern __typeof__(qrv_map_sync) qrv_map_sync __attribute__((__weak__));

#define GRANULE UINT64_C(65536)

typedef struct {
  uintptr_t address;
  uint64_t length;
  uintptr_t view;
  uint64_t view_length;
} mapped;

static mapped* g_regions;
static uint64_t g_count;
static uint64_t g_capacity;

static int grow(void) { return qvs_table_room((void**)&g_regions, &g_capacity, g_count, sizeof(mapped), 64); }

/* The record containing the address, under the lock; -1 when none. */
static int64_t find(uintptr_t address) {
  for (uint64_t i = 0; i < g_count; ++i)
    if (address >= g_regions[i].address && address - g_regions[i].address < g_regions[i].length) return (int64_t)i;
  return -1;
}

static long map_pinned(qvs_desc const* desc, uint64_t length, int protection, int flags, uint64_t offset);

long qvs_map_file(uintptr_t address, uint64_t length, int protection, int flags, int fd, int64_t offset) {
  (void)address;
  if (!qrv_map_file || !qrv_map_release) return -ENOSYS;
  if (flags & MAP_FIXED) return -EOPNOTSUPP;
  if (protection & PROT_EXEC) return -EACCES;
  if (!(flags & (MAP_SHARED | MAP_PRIVATE))) return -EINVAL;
  if (!length || offset < 0) return -EINVAL;
  qvs_desc* desc = qvs_desc_pin(fd);
  if (!desc) return -EBADF;
  long const r = map_pinned(desc, length, protection, flags, (uint64_t)offset);
  qvs_desc_unpin(desc);
  return r;
}

static long map_pinned(qvs_desc const* desc, uint64_t length, int protection, int flags, uint64_t offset) {
  if (desc->kind != QVS_KIND_FILE) return -ENODEV;
  qrv_file const file = desc->file;
  qrv_file_info info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  qrv_status status = qrv_fs_file_info(file, QRV_INFO_SIZE, &info);
  if (status != QRV_OK) return -qvs_errno(status);
  if (offset >= info.bytes) return -ENXIO;
  uint64_t granule = offset & ~(GRANULE - 1);
  uint64_t inside = offset - granule;
  /* The view starts at the granule below the offset and ends no later than the file. Offset 70000
     with length 100 gives granule 65536, inside 4464 and view_length 4564. A sum that wraps is
     pinned to UINT64_MAX, which the next line then cuts to the bytes left in the file. */
  uint64_t view_length = inside + length < inside ? UINT64_MAX : inside + length;
  if (view_length > info.bytes - granule) view_length = info.bytes - granule;
  uint64_t mode = ((protection & PROT_WRITE) ? 1 : 0) + ((flags & MAP_SHARED) ? 2 : 0);
  void* view = 0;
  status = qrv_map_file(file, granule, view_length, mode, &view);
  if (status == QRV_ENOSYS) return -ENODEV;
  if (status != QRV_OK) return -qvs_errno(status);
  uintptr_t given = (uintptr_t)view + inside;
  qvs_lock();
  int ok = grow();
  if (ok) g_regions[g_count++] = (mapped){given, length, (uintptr_t)view, view_length};
  qvs_unlock();
  /* Without a record no later munmap could find the view, so it is given back here. */
  if (!ok) {
    qrv_map_release(view, view_length);
    return -ENOMEM;
  }
  return (long)given;
}

int qvs_map_unmap(uintptr_t address, uint64_t length, long* result) {
  (void)length;
  if (!qrv_map_release) return 0;
  qvs_lock();
  int64_t at = find(address);
  if (at < 0) {
    qvs_unlock();
    return 0;
  }
  mapped record = g_regions[at];
  if (address != record.address) {
    qvs_unlock();
    *result = -EINVAL;
    return 1;
  }
  /* The last record fills the hole. Order carries no meaning because find scans the whole table,
     but indexes do not survive an unmap, hence the copy taken above. */
  g_regions[at] = g_regions[--g_count];
  qvs_unlock();
  /* The whole view goes, whatever length was asked. */
  qrv_map_release((void*)record.view, record.view_length);
  *result = 0;
  return 1;
}

int qvs_map_sync(uintptr_t address, uint64_t length, long* result) {
  (void)length;
  if (!qrv_map_sync) return 0;
  qvs_lock();
  int64_t at = find(address);
  /* Copied while locked, since another thread may move or remove the entry once the lock is
     dropped. */
  mapped record = at < 0 ? (mapped){0, 0, 0, 0} : g_regions[at];
  qvs_unlock();
  if (at < 0) return 0;
  qrv_status status = qrv_map_sync((void*)record.view, record.view_length);
  *result = status == QRV_OK ? 0 : -qvs_errno(status);
  return 1;
}
