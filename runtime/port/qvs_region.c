/* The range table behind anonymous mappings (see qvs_region.h). Entries are
 * {start, length, plain}, sorted by start. A plain entry is a zeroed block of
 * qrv_alloc handed out when the runtime has no region functions; it is
 * recorded too, so that munmap of an address that was never mapped can be
 * refused instead of handing a stray pointer to qrv_free. No range is
 * reserved, released, decommitted or discarded with the table's lock held. */
#include "runtime/port/qvs_region.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_mem.h"

extern __typeof__(qrv_region_reserve) qrv_region_reserve __attribute__((__weak__));
extern __typeof__(qrv_region_commit) qrv_region_commit __attribute__((__weak__));
extern __typeof__(qrv_region_decommit) qrv_region_decommit __attribute__((__weak__));
extern __typeof__(qrv_region_discard) qrv_region_discard __attribute__((__weak__));
extern __typeof__(qrv_region_release) qrv_region_release __attribute__((__weak__));

typedef struct {
  uintptr_t start;
  uint64_t length;
  uint64_t plain;
} range;

static range* g_ranges;
static uint64_t g_count;
static uint64_t g_capacity;
static uint32_t g_lock;

int qvs_have_regions(void) {
  return qrv_region_release && qrv_region_discard && qrv_region_decommit && qrv_region_reserve && qrv_region_commit;
}

static uint64_t round_up(uint64_t n, uint64_t unit) { return (n + unit - 1) & ~(unit - 1); }

/* The first entry whose end lies above the address. */
static uint64_t search(uintptr_t address) {
  uint64_t low = 0, high = g_count;
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (g_ranges[mid].start + g_ranges[mid].length <= address)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

/* Called with the lock held; 0 when the array cannot grow. */
static int grow(void) { return qvs_table_room((void**)&g_ranges, &g_capacity, g_count, sizeof(range), 256); }

static int insert(uintptr_t start, uint64_t length, int plain) {
  qvs_mutex_lock(&g_lock, QVS_STAT_FUTEX_WAITS);
  int ok = grow();
  if (ok) {
    uint64_t at = search(start);
    memmove(g_ranges + at + 1, g_ranges + at, (g_count - at) * sizeof(range));
    g_ranges[at] = (range){start, length, (uint64_t)plain};
    ++g_count;
  }
  qvs_mutex_unlock(&g_lock);
  return ok;
}

/* Looks the entry containing the address up under the lock; removes it when
 * the span [address, end) covers it whole. 1 when found. */
static int lookup(uintptr_t address, uint64_t end, int remove, range* found, int* removed) {
  qvs_mutex_lock(&g_lock, QVS_STAT_FUTEX_WAITS);
  uint64_t at = search(address);
  int hit = at < g_count && g_ranges[at].start <= address;
  if (hit) {
    *found = g_ranges[at];
    *removed = 0;
    if (remove && address == found->start && end >= found->start + found->length) {
      memmove(g_ranges + at, g_ranges + at + 1, (g_count - at - 1) * sizeof(range));
      --g_count;
      *removed = 1;
    }
  }
  qvs_mutex_unlock(&g_lock);
  return hit;
}

long qvs_region_map(uint64_t length) {
  if (!length) return -EINVAL;
  if (!qvs_have_regions()) {
    if (length > UINT64_MAX - 4095) return -ENOMEM;
    uint64_t size = round_up(length, 4096);
    void* block = (void*)(uintptr_t)qrv_alloc(size, 4096);
    if (!block) return -ENOMEM;
    memset(block, 0, size);
    if (!insert((uintptr_t)block, size, 1)) {
      qrv_free(block, size, 4096);
      return -ENOMEM;
    }
    return (long)(uintptr_t)block;
  }
  uint64_t grain = qvs_page_size();
  if (length > UINT64_MAX - grain) return -ENOMEM;
  length = round_up(length, grain);
  uintptr_t start = (uintptr_t)qrv_region_reserve(length, grain, 1);
  if (!start) return -ENOMEM;
  if (!insert(start, length, 0)) {
    qrv_region_release((void*)start, length);
    return -ENOMEM;
  }
  qvs_count(QVS_STAT_REGION_RESERVES, 1);
  qvs_count(QVS_STAT_REGION_RESERVED_BYTES, length);
  return (long)start;
}

int qvs_region_unmap(uintptr_t address, uint64_t length, long* result) {
  uint64_t grain = qvs_have_regions() ? qvs_page_size() : 4096;
  range entry;
  int removed;
  uint64_t end = address + round_up(length, grain);
  if (end < address) end = UINT64_MAX;
  if (!lookup(address, end, 1, &entry, &removed)) return 0;
  *result = 0;
  if (address & (grain - 1)) {
    *result = -EINVAL;
    return 1;
  }
  if (removed) {
    if (entry.plain) {
      if (!qvs_in_snapshot((void*)entry.start)) qrv_free((void*)entry.start, entry.length, 4096);
    } else if (!qvs_in_snapshot((void*)entry.start)) {
      qrv_region_release((void*)entry.start, entry.length);
      qvs_count(QVS_STAT_REGION_RELEASES, 1);
      qvs_count(QVS_STAT_REGION_RESERVED_BYTES, (uint64_t)0 - entry.length);
    }
    return 1;
  }
  /* Part of a range: its pages are given back but its address space stays
   * reserved until an unmap covers all of it. A plain block cannot be given
   * back in part. */
  uintptr_t entry_end = entry.start + entry.length;
  uintptr_t span_end = end < entry_end ? end : entry_end;
  if (!entry.plain && span_end > address && !qvs_in_snapshot((void*)address)) {
    qrv_region_decommit((void*)address, span_end - address);
    qvs_count(QVS_STAT_REGION_DECOMMITS, 1);
  }
  return 1;
}

int qvs_region_advise(uintptr_t address, uint64_t length, int advice, long* result) {
  if (advice != MADV_DONTNEED && advice != MADV_FREE) return 0;
  uint64_t grain = qvs_have_regions() ? qvs_page_size() : 4096;
  range entry;
  int removed;
  if (!lookup(address, 0, 0, &entry, &removed)) return 0;
  *result = 0;
  if (address & (grain - 1)) {
    *result = -EINVAL;
    return 1;
  }
  uint64_t end = address + round_up(length, grain);
  if (end < address) end = UINT64_MAX;
  uintptr_t entry_end = entry.start + entry.length;
  uintptr_t span_end = end < entry_end ? end : entry_end;
  if (span_end <= address) return 1;
  uint64_t span = span_end - address;
  /* Without region functions, and in memory that came with a restored copy,
   * nothing can be given back: dropping the contents is done by hand. */
  if (entry.plain || qvs_in_snapshot((void*)address)) {
    if (advice == MADV_DONTNEED) memset((void*)address, 0, span);
    return 1;
  }
  qrv_status status;
  if (advice == MADV_FREE) {
    status = qrv_region_discard((void*)address, span);
    qvs_count(QVS_STAT_REGION_DISCARDS, 1);
  } else {
    status = qrv_region_decommit((void*)address, span);
    qvs_count(QVS_STAT_REGION_DECOMMITS, 1);
    if (status == QRV_OK) status = qrv_region_commit((void*)address, span);
    qvs_count(QVS_STAT_REGION_COMMITS, 1);
  }
  if (status != QRV_OK) *result = -qvs_errno(status);
  return 1;
}
