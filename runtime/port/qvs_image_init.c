/* The library's one-time start-up in an image: the page size, the random
 * block behind AT_RANDOM, the auxiliary vector, the main thread's
 * descriptor, arguments and environment, the stack guard, the descriptor
 * table, the trace banner and the profiling counters. It runs as the first
 * initialiser, on the first context, before any other thread exists. */
#include <elf.h>
#include <string.h>

#include "libc.h"
#include "pthread_impl.h"
#include "runtime/interface/snapshot.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_internal.h"
#include "runtime/port/qvs_mem.h"

/* The allocator's start, and its settings for a started process after a
 * restore; the allocator area provides them. */
void __qvs_malloc_init(void) __attribute__((__weak__));
void __qvs_malloc_start(void) __attribute__((__weak__));
void __qvs_prof_init(void);

static unsigned char g_libc_up;
static uint64_t g_page_size = 4096;
static unsigned char g_random[16];
static size_t g_auxv[7];

/* The main thread's area: a 16-byte module vector, then its descriptor. */
static _Alignas(16) unsigned char builtin_tls[288];
_Static_assert(16 + sizeof(struct pthread) <= sizeof builtin_tls, "the main thread's descriptor fits");

uint64_t qvs_page_size(void) { return g_page_size; }

static uint64_t page_size_from(uint64_t granularity) {
  if (granularity <= 4096) return 4096;
  if ((granularity & (granularity - 1)) == 0) return granularity;
  uint64_t size = 4096;
  while (size < granularity) {
    if (size > UINT64_MAX / 2) return 4096;
    size *= 2;
  }
  return size;
}

/* The 16 bytes behind AT_RANDOM seed the stack guard and the library's
 * hashing, so they come from the system's generator; a clock-seeded
 * xorshift stands in only when the runtime offers none. */
static void draw_random(void) {
  if (qrv_random_fill != 0 && qrv_random_fill(g_random, sizeof g_random) == QRV_OK) return;
  uint64_t state = qrv_time_wall() ^ (qrv_time_monotonic() * UINT64_C(0x9E3779B97F4A7C15)) ^ (uint64_t)&g_random;
  if (state == 0) state = UINT64_C(0x2545F4914F6CDD1D);
  for (int i = 0; i < 16; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    g_random[i] = (unsigned char)(state >> 24);
  }
}

static void fill_auxv(void) {
  memset(g_auxv, 0, sizeof g_auxv);
  g_auxv[0] = AT_PAGESZ;
  g_auxv[1] = (size_t)g_page_size;
  g_auxv[2] = AT_RANDOM;
  g_auxv[3] = (size_t)g_random;
  g_auxv[4] = AT_NULL;
  libc.auxv = g_auxv;
}

static void set_up_main_thread(void) {
  libc.tls_head = 0;
  libc.tls_cnt = 0;
  libc.tls_size = 240;
  libc.tls_align = 16;
  libc.can_do_threads = 1;
  memset(builtin_tls, 0, sizeof builtin_tls);
  uintptr_t* const modules = (uintptr_t*)builtin_tls;
  struct pthread* const td = (struct pthread*)(builtin_tls + 16);
  td->self = td;
  td->dtv = modules;
  td->prev = td->next = td;
  td->detach_state = DT_JOINABLE;
  td->locale = &libc.global_locale;
  td->robust_list.head = &td->robust_list.head;
  /* Thread ids come from one counter in which the main thread is 1, so no
   * two threads share one, whatever the runtime's task values are. */
  td->tid = 1;
  __qvs_set_tp(td);
}

/* While a prepared copy is made the runner answers only what a copy can
 * carry, so the start is reduced to memory: no arguments, environment,
 * random bytes, stack guard, streams, banner or counters, which belong to
 * each start and come after a restore. AT_RANDOM stays zero. */
static void start_for_copy(void) {
  fill_auxv();
  set_up_main_thread();
  qvs_table_init_memory();
  if (__qvs_malloc_init != 0) __qvs_malloc_init();
}

void qvs_start_restored(uint64_t context) {
  /* First: until the context's state moves to this task, nothing of the
   * library can find its thread. The main thread keeps id 1. */
  __qvs_rebind_context(context);
  draw_random();
  __qvs_init_env();
  __init_ssp(g_random);
  qvs_table_init_streams();
  qvs_trace_banner();
  __qvs_prof_init();
  if (__qvs_malloc_start != 0) __qvs_malloc_start();
}

void __qvs_libc_init(void) {
  if (g_libc_up) return;
  g_libc_up = 1;
  g_page_size = page_size_from(qrv_memory_granularity());
  libc.page_size = (size_t)g_page_size;
  if (qvs_snapshot_state() == QRV_SNAPSHOT_MAKING) {
    start_for_copy();
    return;
  }
  draw_random();
  fill_auxv();
  __qvs_init_env();
  set_up_main_thread();
  __init_ssp(g_random);
  qvs_table_init();
  qvs_trace_banner();
  __qvs_prof_init();
  if (__qvs_malloc_init != 0) __qvs_malloc_init();
}
