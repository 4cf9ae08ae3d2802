/* The snapshot record as the memory sources read it. The record itself is
 * the runner's interface; this weak definition keeps images that are never
 * made into prepared copies working, and gives way to the start-up's own. */
#include "runtime/port/qvs_mem.h"

__attribute__((__weak__)) qrv_snapshot_record __qvrun_snapshot;

int qvs_snapshot_state(void) { return (int)(uint32_t)__atomic_load_n(&__qvrun_snapshot.state, __ATOMIC_RELAXED); }

int qvs_in_snapshot(void const* address) {
  uintptr_t const p = (uintptr_t)address;
  return qvs_snapshot_state() == 2 && p >= __qvrun_snapshot.start && p - __qvrun_snapshot.start < __qvrun_snapshot.size;
}
