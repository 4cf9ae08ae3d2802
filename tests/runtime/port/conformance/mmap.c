/* Anonymous mappings and their release. */
#include <stdint.h>
#include <sys/mman.h>

#include "harness.h"

/* The runtime's own answer, which the mappings' grain is made from. */
uint64_t qrv_memory_granularity(void);

static size_t grain(void) {
  uint64_t const g = qrv_memory_granularity();
  size_t p = 4096;
  while (p < g) p <<= 1;
  return p;
}

static unsigned char* map(size_t length) {
  return mmap(0, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

static int all_zero(unsigned char const* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return 0;
  return 1;
}

static void one_byte_maps_a_zeroed_grain(void) {
  unsigned char* p = map(1);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  EXPECT((uintptr_t)p % grain() == 0 && all_zero(p, grain()));
  memset(p, 0xab, grain());
  EXPECT(munmap(p, 1) == 0);
  EXPECT_ERRNO(munmap(p, 1), EINVAL);
}

static void a_partial_unmap_keeps_the_range(void) {
  size_t const g = grain();
  unsigned char* p = map(2 * g);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  memset(p, 1, 2 * g);
  EXPECT(munmap(p + g, g) == 0);
  EXPECT(p[0] == 1 && p[g - 1] == 1);
  EXPECT_ERRNO(munmap(p + 1, g), EINVAL);
  EXPECT(munmap(p, 2 * g) == 0);
  EXPECT_ERRNO(munmap(p, 2 * g), EINVAL);
}

static void munmap_refuses_what_was_never_mapped(void) {
  static char outside[8192] __attribute__((aligned(4096)));
  EXPECT_ERRNO(munmap(outside, sizeof outside), EINVAL);
}

static void madvise_drops_or_keeps_contents(void) {
  size_t const g = grain();
  unsigned char* p = map(g);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  memset(p, 7, g);
  EXPECT(madvise(p, g, MADV_WILLNEED) == 0 && p[0] == 7 && p[g - 1] == 7);
  EXPECT(madvise(p, g, MADV_DONTNEED) == 0 && all_zero(p, g));
  p[1] = 3;
  EXPECT(madvise(p, g, MADV_FREE) == 0);
  EXPECT_ERRNO(madvise(p + 1, g, MADV_DONTNEED), EINVAL);
  EXPECT(munmap(p, g) == 0);
}

static void unsupported_mappings_are_refused(void) {
  EXPECT_ERRNO(mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0), ENOSYS);
  EXPECT_ERRNO(mmap((void*)0x10000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), ENOSYS);
  EXPECT_ERRNO(mmap((void*)0x10000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), ENOSYS);
  EXPECT_ERRNO(mmap(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), EINVAL);
  EXPECT_ERRNO(mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 100), EINVAL);
}

/* Many small ranges released in an order other than their making, as the
 * heap and thread stacks do: the sorted table keeps finding each one. */
static void many_ranges_come_and_go(void) {
  static unsigned char* kept[600];
  for (int i = 0; i < 600; ++i) {
    kept[i] = map(4096);
    EXPECT(kept[i] != MAP_FAILED);
    if (kept[i] == MAP_FAILED) return;
    kept[i][0] = (unsigned char)i;
  }
  for (int i = 0; i < 600; i += 2) EXPECT(munmap(kept[i], 4096) == 0);
  for (int i = 599; i > 0; i -= 2) EXPECT(kept[i][0] == (unsigned char)i && munmap(kept[i], 4096) == 0);
}

static check const g_mmap[] = {
    {"one_byte_maps_a_zeroed_grain", one_byte_maps_a_zeroed_grain},
    {"a_partial_unmap_keeps_the_range", a_partial_unmap_keeps_the_range},
    {"munmap_refuses_what_was_never_mapped", munmap_refuses_what_was_never_mapped},
    {"madvise_drops_or_keeps_contents", madvise_drops_or_keeps_contents},
    {"unsupported_mappings_are_refused", unsupported_mappings_are_refused},
    {"many_ranges_come_and_go", many_ranges_come_and_go},
};
CONFORMANCE_AREA(mmap, g_mmap)
