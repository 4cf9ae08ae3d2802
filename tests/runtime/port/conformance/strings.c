/* The C library's scans over text whose terminator is the last readable
 * byte before a reserved range that faults on any access: a scan reads ahead
 * only inside pages that hold a byte it was asked about, also when its count
 * reaches past the text, as strnlen's bound does. */
#include <stdint.h>
#include <string.h>

#include "harness.h"

/* The runtime's own regions: a range reserved whole, its first grain made
 * readable, the rest left to fault. */
uint64_t qrv_memory_granularity(void);
uint64_t qrv_region_reserve(uint64_t size, uint64_t alignment, uint64_t commit);
int32_t qrv_region_commit(void* address, uint64_t size);
void qrv_region_release(void* address, uint64_t size);

static void scans_stop_before_an_unreadable_page(void) {
  uint64_t const g = qrv_memory_granularity();
  uint64_t const base = qrv_region_reserve(2 * g, g, 0);
  EXPECT(base != 0);
  if (base == 0) return;
  char* const readable_end = (char*)(uintptr_t)base + g;
  EXPECT(qrv_region_commit((void*)(uintptr_t)base, g) == 0);
  for (size_t len = 0; len <= 300 && len < g; ++len) {
    char* const s = readable_end - len - 1;
    for (size_t i = 0; i < len; ++i) s[i] = (char)('a' + i % 26);
    s[len] = 0;
    EXPECT(strlen(s) == len);
    EXPECT(strnlen(s, 4096) == len);
    EXPECT(memchr(s, 0, 4096) == s + len);
    EXPECT(strchr(s, '#') == 0);
    EXPECT(strcmp(s, s) == 0);
    if (len > 0) EXPECT(memchr(s, s[len - 1], 4096) == memchr(s, s[len - 1], len));
  }
  qrv_region_release((void*)(uintptr_t)base, 2 * g);
}

static check const g_strings[] = {
    {"scans_stop_before_an_unreadable_page", scans_stop_before_an_unreadable_page},
};
CONFORMANCE_AREA(strings, g_strings)
