/* The heap's primitive layer: what mimalloc asks of an operating system,
 * answered with the runtime's memory, region, time, random, process and
 * stream functions.
 *
 * Two rules come from prepared copies. While a copy is made nothing is
 * asked that initialiser mode refuses (the clock reads 0, there are no
 * random bytes, process figures or standard-error output, and the options
 * come from the copy's empty environment). Memory that came with a restored
 * copy belongs to the copy: it stays in use but is never released,
 * decommitted or discarded. */
#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "runtime/port/qvs_heap.h"
/* mimalloc's headers after the settings it is built with. */
#include "mimalloc.h"
#include "mimalloc/internal.h"
#include "mimalloc/prim.h"
#include "runtime/interface/qrv.h"
#include "runtime/interface/snapshot.h"
#include "runtime/port/qvs_mem.h"

/* Weak, so a function the runner lacks has a null address and can be tested for before use. */
extern __typeof__(qrv_region_reserve) qrv_region_reserve __attribute__((__weak__));
extern __typeof__(qrv_region_commit) qrv_region_commit __attribute__((__weak__));
extern __typeof__(qrv_region_decommit) qrv_region_decommit __attribute__((__weak__));
extern __typeof__(qrv_region_discard) qrv_region_discard __attribute__((__weak__));
extern __typeof__(qrv_region_release) qrv_region_release __attribute__((__weak__));
extern __typeof__(qrv_region_props) qrv_region_props __attribute__((__weak__));
extern __typeof__(qrv_random_fill) qrv_random_fill __attribute__((__weak__));
extern __typeof__(qrv_process_self) qrv_process_self __attribute__((__weak__));

int qvs_malloc_option(char const* name, char* buffer, size_t size);

/* The unit of all rounding here; it must stay a power of two, because round_up masks with it. */
static uint64_t g_grain = 4096;
/* Nonzero when memory comes from the region calls rather than qrv_alloc. It has to keep its value
   once memory is handed out, since _mi_prim_free picks the matching release by it. */
static uint32_t g_regions;

static int making_copy(void) { return qvs_snapshot_state() == QRV_SNAPSHOT_MAKING; }

/* Works only for a power-of-two unit: 5000 with unit 4096 gives 8192. */
static uint64_t round_up(uint64_t n, uint64_t unit) { return (n + unit - 1) & ~(unit - 1); }

/* ---- memory ----------------------------------------------------------- */

void _mi_prim_mem_init(mi_os_mem_config_t* config) {
  uint64_t grain = qrv_memory_granularity();
  /* A granularity that is no power of two goes up to the next one: 5000 gives 8192, and 65536
     stays. */
  uint64_t power = 4096;
  while (power < grain) power <<= 1;
  g_grain = power;
  /* All six or none: memory reserved as a region must also be committed and released as one, so a
     partial set falls back to qrv_alloc. */
  g_regions = qrv_region_reserve && qrv_region_commit && qrv_region_decommit && qrv_region_discard &&
              qrv_region_release && qrv_region_props;
  config->page_size = (size_t)g_grain;
  config->alloc_granularity = (size_t)g_grain;
  config->large_page_size = 0;
  config->has_overcommit = g_regions ? (qrv_region_props() & 1) != 0 : false;
  /* A block must be given back whole, never in pieces. */
  config->has_partial_free = false;
  config->has_virtual_reserve = g_regions != 0;
}

/* The address hint and the wish for large pages are ignored. Without regions, commit and
   try_alignment are ignored too: the memory is usable at once, aligned to g_grain, and not
   reported as zeroed. */
int _mi_prim_alloc(void* hint_addr, size_t size, size_t try_alignment, bool commit, bool allow_large, bool* is_large,
                   bool* is_zero, void** addr) {
  *is_large = false;
  uint64_t const length = round_up(size, g_grain);
  if (g_regions) {
    uint64_t alignment = g_grain;
    /* Only a power of two above the grain is passed on; an alignment of 1 leaves the grain in
       force. */
    if (try_alignment > g_grain && (try_alignment & (try_alignment - 1)) == 0) alignment = try_alignment;
    *is_zero = true;
    *addr = (void*)(uintptr_t)qrv_region_reserve(length, alignment, commit ? 1 : 0);
    if (!*addr) return ENOMEM;
    /* Counted only after success, so a failed reservation does not shift the byte count. */
    qvs_count(QVS_STAT_REGION_RESERVES, 1);
    qvs_count(QVS_STAT_REGION_RESERVED_BYTES, length);
    return 0;
  }
  *is_zero = false;
  *addr = (void*)(uintptr_t)qrv_alloc(length, g_grain);
  return *addr ? 0 : ENOMEM;
}

/* Rounds the size just as _mi_prim_alloc did, so the length released equals the length obtained.
   Memory of a restored copy is reported as freed though it stays. */
int _mi_prim_free(void* addr, size_t size) {
  if (size == 0 || qvs_in_snapshot(addr)) return 0;
  uint64_t const length = round_up(size, g_grain);
  if (g_regions) {
    qrv_region_release(addr, length);
    qvs_count(QVS_STAT_REGION_RELEASES, 1);
    /* Adding the negated length in unsigned arithmetic subtracts it by wrap-around: 20480 reserved
       less 8192 leaves 12288. */
    qvs_count(QVS_STAT_REGION_RESERVED_BYTES, (uint64_t)0 - length);
  } else {
    qrv_free(addr, length, g_grain);
  }
  return 0;
}

int _mi_prim_commit(void* addr, size_t size, bool* is_zero) {
  *is_zero = false;
  /* Nothing to do here: such memory was never decommitted. is_zero stays false, so the heap clears
     it itself where zeros are needed. */
  if (!g_regions || qvs_in_snapshot(addr)) return 0;
  qvs_count(QVS_STAT_REGION_COMMITS, 1);
  return qrv_region_commit(addr, size) == QRV_OK ? 0 : ENOMEM;
}

/* needs_recommit tells the heap whether to call _mi_prim_commit before using the range again. It
   is false where nothing was decommitted. */
int _mi_prim_decommit(void* addr, size_t size, bool* needs_recommit) {
  if (!g_regions || qvs_in_snapshot(addr)) {
    *needs_recommit = false;
    return 0;
  }
  *needs_recommit = true;
  qvs_count(QVS_STAT_REGION_DECOMMITS, 1);
  return qrv_region_decommit(addr, size) == QRV_OK ? 0 : EINVAL;
}

/* Drops the contents but leaves the range usable without a new commit, unlike _mi_prim_decommit. */
int _mi_prim_reset(void* addr, size_t size) {
  if (!g_regions || qvs_in_snapshot(addr)) return 0;
  qvs_count(QVS_STAT_REGION_DISCARDS, 1);
  return qrv_region_discard(addr, size) == QRV_OK ? 0 : EINVAL;
}

/* Guard pages are off in this build; the runtime has no protection call. */
int _mi_prim_protect(void* addr, size_t size, bool protect) { return 0; }

/* Always refused, so the heap falls back to ordinary memory. */
int _mi_prim_alloc_huge_os_pages(void* hint_addr, size_t size, int numa_node, bool* is_zero, void** addr) {
  *is_zero = false;
  *addr = NULL;
  return ENOMEM;
}

size_t _mi_prim_numa_node(void) { return 0; }

size_t _mi_prim_numa_node_count(void) { return 1; }

/* ---- time, process figures, output, options, randomness --------------- */

mi_msecs_t _mi_prim_clock_now(void) {
  if (making_copy()) return 0;
  /* Nanoseconds to whole milliseconds, rounded down: 2500000 gives 2. */
  return (mi_msecs_t)(qrv_time_monotonic() / 1000000u);
}

/* Fields the runtime cannot supply keep the values the caller put in, which is why each group is
   written only when its valid bit is set. Committed memory stands in for the resident size. */
void _mi_prim_process_info(mi_process_info_t* info) {
  if (making_copy() || !qrv_process_self) return;
  uint64_t self = 0;
  if (qrv_process_self(&self) != QRV_OK) return;
  qrv_process_info_record record;
  memset(&record, 0, sizeof record);
  record.size = sizeof record;
  if (qrv_process_info(self, QRV_PINFO_CPU | QRV_PINFO_COMMIT, &record) == QRV_OK) {
    if (record.valid & QRV_PINFO_CPU) info->utime = (mi_msecs_t)(record.cpu / 1000000u);
    if (record.valid & QRV_PINFO_COMMIT) {
      info->current_rss = (size_t)record.commit;
      info->peak_rss = (size_t)record.peak_commit;
    }
  }
  /* Reached whether or not the query succeeded, so the opened handle does not leak. */
  qrv_process_close(self);
}

void _mi_prim_out_stderr(char const* message) {
  if (making_copy()) return;
  qrv_stream_write(qrv_stderr(), message, strlen(message));
}

/* True only when the variable was found; a value too long for the buffer arrives cut short and
   terminated. */
bool _mi_prim_getenv(char const* name, char* result, size_t result_size) {
  return qvs_malloc_option(name, result, result_size) != 0;
}

/* On false the heap seeds itself weakly; after a restore __qvs_malloc_start reseeds the default
   heap if its seed was weak. */
bool _mi_prim_random_buf(void* buffer, size_t length) {
  if (!qrv_random_fill || making_copy()) return false;
  return qrv_random_fill(buffer, length) == QRV_OK;
}

/* ---- threads ---------------------------------------------------------- */

#define NO_KEY ((pthread_key_t) - 1)

/* Holds NO_KEY until a key exists, as 0 can be a valid key. */
static pthread_key_t g_done_key = NO_KEY;

/* The key's destructor: pthreads runs it at thread exit with the heap stored by
   _mi_prim_thread_associate_default_heap, and the heap's thread state is then wound up. */
static void thread_done(void* value) {
  if (value) _mi_thread_done((mi_heap_t*)value);
}

/* The key is published with release order, so a thread that loads it with acquire sees it fully
   created. If creation fails, NO_KEY stays and no heap is tied to thread exit. */
void _mi_prim_thread_init_auto_done(void) {
  pthread_key_t key;
  if (pthread_key_create(&key, thread_done) == 0) __atomic_store_n(&g_done_key, key, __ATOMIC_RELEASE);
}

void _mi_prim_thread_done_auto_done(void) {
  /* The exchange lets just one caller take the key, so it cannot be deleted twice. Deleting a key
     runs no destructors. */
  pthread_key_t const key = __atomic_exchange_n(&g_done_key, NO_KEY, __ATOMIC_ACQ_REL);
  if (key != NO_KEY) pthread_key_delete(key);
}

/* Storing a null heap cancels the exit work, because destructors are not run for null values. */
void _mi_prim_thread_associate_default_heap(mi_heap_t* heap) {
  pthread_key_t const key = __atomic_load_n(&g_done_key, __ATOMIC_ACQUIRE);
  if (key != NO_KEY) pthread_setspecific(key, heap);
}

bool _mi_prim_thread_is_in_threadpool(void) { return false; }

/* The heap is not redirected from elsewhere: the entry points call it. */
bool _mi_is_redirected(void) { return false; }

/* Nothing needs preparing, so it reports success and no message. */
bool _mi_allocator_init(char const** message) {
  if (message) *message = NULL;
  return true;
}

void _mi_allocator_done(void) {}
