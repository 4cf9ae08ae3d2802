/* Room in the memory areas' growable tables (see qvs_mem.h). */
#include <string.h>

#include "runtime/port/qvs_mem.h"

/* Ensures a slot for entry number count: a full table moves to one twice as large, or of first
   entries; a failed allocation returns 0, old table kept. */
int qvs_table_room(void** array, uint64_t* capacity, uint64_t count, uint64_t entry, uint64_t first) {
  if (count < *capacity) return 1;
  uint64_t const wanted = *capacity ? *capacity * 2 : first;
  void* bigger = (void*)(uintptr_t)qrv_alloc(wanted * entry, 8);
  if (!bigger) return 0;
  if (count) memcpy(bigger, *array, count * entry);
  if (*array && !qvs_in_snapshot(*array)) qrv_free(*array, *capacity * entry, 8);
  *array = bigger;
  *capacity = wanted;
  return 1;
}
