/* The heap's entry points, over the port's anonymous mappings. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "harness.h"

/* Each size goes through malloc, realloc and calloc in turn. Growing to n * 2 + 1 bytes may move
   the block, so the old first and last bytes are checked through the new pointer. */
static void blocks_keep_their_bytes(void) {
  static size_t const sizes[] = {1, 16, 100, 4096, 70000, 1 << 20, 16 << 20};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    size_t const n = sizes[i];
    unsigned char* p = malloc(n);
    EXPECT(p != 0);
    if (!p) return;
    memset(p, 0x5a, n);
    unsigned char* q = realloc(p, n * 2 + 1);
    EXPECT(q != 0 && q[0] == 0x5a && q[n - 1] == 0x5a);
    free(q);
    unsigned char* z = calloc(n, 1);
    EXPECT(z != 0);
    if (!z) return;
    int zero = 1;
    /* Sampling every 511th byte keeps the 16 MiB case quick. The stride can miss the end (for n =
       100 it reads only byte 0), so the last byte is checked separately. */
    for (size_t j = 0; j < n; j += 511) zero &= z[j] == 0;
    EXPECT(zero && z[n - 1] == 0);
    free(z);
  }
}

static void aligned_blocks_are_aligned(void) {
  static size_t const alignments[] = {16, 64, 4096, 65536};
  for (size_t i = 0; i < sizeof alignments / sizeof alignments[0]; ++i) {
    size_t const a = alignments[i];
    void* p = aligned_alloc(a, 3 * a);
    EXPECT(p != 0 && (uintptr_t)p % a == 0);
    free(p);
    void* q = 0;
    EXPECT(posix_memalign(&q, a, 100) == 0 && (uintptr_t)q % a == 0);
    free(q);
  }
  /* Sizes the compiler cannot see and a result it must keep, so the call is
   * made and not folded away. */
  size_t volatile huge = (size_t)1 << 40;
  /* 2^40 * 2^40 is 2^80, which wraps to 0 in a 64-bit size_t. An unchecked product would pass for
     a tiny request and succeed. */
  void* volatile too_big = calloc(huge, huge);
  EXPECT(too_big == 0);
  free(too_big);
}

/* Returns 0 on success and 1 on a failed allocation or a damaged block. The argument seeds the
   sequence, so each thread makes different requests. */
static void* churns(void* argument) {
  unsigned char* kept[64] = {0};
  size_t sizes[64] = {0};
  uint64_t seed = (uintptr_t)argument;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    /* The top six bits pick a slot from 0 to 63. */
    int const at = (int)(seed >> 58);
    if (kept[at] && (kept[at][0] != (unsigned char)at || kept[at][sizes[at] - 1] != (unsigned char)at)) return (void*)1;
    free(kept[at]);
    /* At least 1 byte, so the sizes[at] - 1 index above stays in range. */
    sizes[at] = (seed >> 40) % 3000 + 1;
    kept[at] = malloc(sizes[at]);
    if (!kept[at]) return (void*)1;
    memset(kept[at], at, sizes[at]);
  }
  for (int i = 0; i < 64; ++i) free(kept[i]);
  return 0;
}

/* Threads allocating and freeing at once never see another's bytes. */
static void threads_share_the_heap(void) {
  pthread_t threads[6];
  for (uintptr_t i = 0; i < 6; ++i) EXPECT(pthread_create(&threads[i], 0, churns, (void*)(i + 1)) == 0);
  for (int i = 0; i < 6; ++i) {
    /* Starts as a failure, so a join that stores no result is not taken for success. */
    void* r = (void*)1;
    pthread_join(threads[i], &r);
    EXPECT(r == 0);
  }
}

static check const g_alloc[] = {
    {"blocks_keep_their_bytes", blocks_keep_their_bytes},
    {"aligned_blocks_are_aligned", aligned_blocks_are_aligned},
    {"threads_share_the_heap", threads_share_the_heap},
};
CONFORMANCE_AREA(alloc, g_alloc)
