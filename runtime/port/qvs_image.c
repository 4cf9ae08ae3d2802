/* What the image offers the runner besides its entry: the initialiser
 * array headed by qvs_image_init, so the library is up before any static
 * initialiser of the program, and the finaliser array holding only
 * qvs_malloc_done. The profiling counters the runner reads live here too. */
#include <stdatomic.h>

#include "runtime/port/qvs_internal.h"

void qvs_image_init(void) { __qvs_libc_init(); }

/* Ends the allocator; the allocator area gives the real one. */
__attribute__((__weak__)) void qvs_malloc_done(void) {}

/* ".init_array.0" sorts before every prioritised and plain entry. */
__attribute__((section(".init_array.0"), used)) static void (*const g_first_init)(void) = qvs_image_init;
__attribute__((section(".fini_array"), used)) static void (*const g_only_fini)(void) = qvs_malloc_done;

/* DT_INIT and DT_FINI name a function that does nothing. */
void _init(void) {}
void _fini(void) {}

uint32_t __qvs_prof_on;
uint64_t __qvs_stat[11];
char const* const __qvs_stat_names[11] = {"libc.malloc.calls",    "libc.malloc.bytes",     "libc.free.calls",
                                          "libc.region.reserves", "libc.region.releases",  "libc.region.reserved_bytes",
                                          "libc.region.commits",  "libc.region.decommits", "libc.region.discards",
                                          "libc.futex.waits",     "libc.fd.lock_waits"};

static uint64_t length_of(char const* text) {
  uint64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void __qvs_prof_init(void) {
  __qvs_prof_on = 0;
  if (qrv_prof_active == 0 || qrv_prof_counter == 0 || qrv_prof_active() == 0) return;
  for (int i = 0; i < 11; ++i)
    if (qrv_prof_counter(__qvs_stat_names[i], length_of(__qvs_stat_names[i]), &__qvs_stat[i]) != QRV_OK) return;
  __qvs_prof_on = 1;
}
