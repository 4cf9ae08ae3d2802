/* mmap, munmap, msync and madvise on the runtime's memory: file mappings go
 * to the mapped-file table, private anonymous mappings to the range table;
 * munmap and its companions ask the mapped files first, then the ranges. */
#include <errno.h>
#include <sys/mman.h>

#include "runtime/port/qvs_internal.h"
#include "runtime/port/qvs_map.h"
#include "runtime/port/qvs_region.h"

long do_mmap(long address, long length, long protection, long flags, long fd, long offset) {
  if (fd >= 0 && !(flags & MAP_ANONYMOUS))
    return qvs_map_file((uintptr_t)address, (uint64_t)length, (int)protection, (int)flags, (int)fd, offset);
  /* Only what the library and ordinary programs ask for: private anonymous
   * memory wherever it lands. The protection is not kept; the memory is
   * readable and writable. */
  long const wanted = MAP_PRIVATE | MAP_ANONYMOUS;
  if (address || offset || fd >= 0 || (flags & (wanted | MAP_SHARED | MAP_FIXED)) != wanted) return -ENOSYS;
  if (!length) return -EINVAL;
  return qvs_region_map((uint64_t)length);
}

QVS_HANDLER(qvs_sys_mmap) { return do_mmap(call->a[0], call->a[1], call->a[2], call->a[3], call->a[4], call->a[5]); }

QVS_HANDLER(qvs_sys_munmap) {
  uintptr_t const address = (uintptr_t)call->a[0];
  uint64_t const length = (uint64_t)call->a[1];
  long result = 0;
  if (qvs_map_unmap(address, length, &result)) return result;
  if (qvs_region_unmap(address, length, &result)) return result;
  /* Never mapped here: refused, never freed as if it were a block of ours. */
  return -EINVAL;
}

QVS_HANDLER(qvs_sys_msync) {
  long result = 0;
  if (qvs_map_sync((uintptr_t)call->a[0], (uint64_t)call->a[1], &result)) return result;
  return 0;
}

QVS_HANDLER(qvs_sys_madvise) {
  long result = 0;
  if (qvs_region_advise((uintptr_t)call->a[0], (uint64_t)call->a[1], (int)call->a[2], &result)) return result;
  return 0;
}
