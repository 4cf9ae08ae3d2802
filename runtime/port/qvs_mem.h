/* What the memory and thread sources share: the profiling counters they
 * bump and the state of the snapshot record (qvs_in_snapshot, the test for
 * memory that came with a restored prepared copy, is in qvs_internal.h). */
#ifndef QVS_MEM_H
#define QVS_MEM_H

#include <stdint.h>

#include "runtime/port/qvs_internal.h"

/* Slots of __qvs_stat, in the order the counters are registered. */
enum {
  QVS_STAT_MALLOC_CALLS = 0,
  QVS_STAT_MALLOC_BYTES = 1,
  QVS_STAT_FREE_CALLS = 2,
  QVS_STAT_REGION_RESERVES = 3,
  QVS_STAT_REGION_RELEASES = 4,
  QVS_STAT_REGION_RESERVED_BYTES = 5,
  QVS_STAT_REGION_COMMITS = 6,
  QVS_STAT_REGION_DECOMMITS = 7,
  QVS_STAT_REGION_DISCARDS = 8,
  QVS_STAT_FUTEX_WAITS = 9
};

extern uint32_t __qvs_prof_on;
extern uint64_t __qvs_stat[11];

/* Counted only while profiling is on, with a locked addition. */
static inline void qvs_count(int counter, uint64_t amount) {
  if (__atomic_load_n(&__qvs_prof_on, __ATOMIC_RELAXED))
    __atomic_fetch_add(&__qvs_stat[counter], amount, __ATOMIC_RELAXED);
}

/* Makes room for one more entry in a table of count entries of the given
 * size: when it is full, an array of twice the capacity (first entries at
 * first) from qrv_alloc takes the entries, and the old array is freed unless
 * a restored copy holds it. 0 when memory is short (the table is unchanged). */
int qvs_table_room(void** array, uint64_t* capacity, uint64_t count, uint64_t entry, uint64_t first);

/* The state of the image's snapshot record: 0 a normal start, 1 a prepared
 * copy is being made, 2 restored from one. */
int qvs_snapshot_state(void);

#endif
