/* Anonymous mappings from plain runtime blocks: what malloc and the rest of
 * the library need when no fuller memory area is linked. Each block is
 * recorded, so munmap answers only for a whole block it gave and EINVAL for
 * anything else; file mappings, fixed addresses and partial unmaps answer
 * as the kernel without them would. Weak: a memory area with regions and
 * file mappings replaces both handlers. */
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "runtime/port/qvs_internal.h"

#define BLOCKS 4096

static struct {
  uintptr_t address;
  uint64_t length;
} g_blocks[BLOCKS];

static uint64_t rounded(uint64_t length) {
  uint64_t const page = qvs_page_size();
  return (length + page - 1) & ~(page - 1);
}

__attribute__((__weak__)) QVS_HANDLER(qvs_sys_mmap) {
  uint64_t const length = (uint64_t)call->a[1];
  long const flags = call->a[3];
  if (length == 0 || length > (UINT64_C(1) << 46)) return -EINVAL;
  if (!(flags & MAP_ANONYMOUS) || (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE))) return -ENOSYS;
  uint64_t const size = rounded(length);
  qvs_lock();
  int slot = -1;
  for (int i = 0; i < BLOCKS && slot < 0; ++i)
    if (g_blocks[i].address == 0) slot = i;
  if (slot < 0) {
    qvs_unlock();
    return -ENOMEM;
  }
  g_blocks[slot].address = 1; /* taken while the block is made */
  qvs_unlock();
  void* const block = (void*)(uintptr_t)qrv_alloc(size, qvs_page_size());
  qvs_lock();
  g_blocks[slot].address = (uintptr_t)block;
  g_blocks[slot].length = size;
  qvs_unlock();
  if (block == 0) return -ENOMEM;
  memset(block, 0, size);
  return (long)block;
}

__attribute__((__weak__)) QVS_HANDLER(qvs_sys_munmap) {
  uintptr_t const address = (uintptr_t)call->a[0];
  uint64_t const size = rounded((uint64_t)call->a[1]);
  if (address == 0 || address % qvs_page_size() != 0) return -EINVAL;
  qvs_lock();
  int slot = -1;
  for (int i = 0; i < BLOCKS && slot < 0; ++i)
    if (g_blocks[i].address == address) slot = i;
  if (slot < 0 || g_blocks[slot].length != size) {
    qvs_unlock();
    return -EINVAL;
  }
  g_blocks[slot].address = 0;
  g_blocks[slot].length = 0;
  qvs_unlock();
  /* A block a restored copy brought along was never the runtime's to take. */
  if (!qvs_in_snapshot((void const*)address)) qrv_free((void*)address, size, qvs_page_size());
  return 0;
}
