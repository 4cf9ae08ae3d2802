/* The allocation entry points and the heap's start, restart and end.
 *
 * The heap is mimalloc over the port's primitive layer (qvs_heap.c). The
 * image is linked with --wrap for malloc, calloc, realloc, aligned_alloc and
 * free, so every call, the library's own included, passes here first and is
 * counted when profiling is on; the library's internal names reach the heap
 * directly.
 *
 * The heap's options come from MIMALLOC_ variables, looked for only when
 * some variable starts with MIMALLOC_, compared without case. While a
 * prepared copy is made the environment is the copy's, so there are none. */
#include <pthread.h>
#include <stddef.h>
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

extern char** __environ;
extern __typeof__(qrv_env_resources) qrv_env_resources __attribute__((__weak__));

static void count_request(uint64_t bytes) {
  qvs_count(QVS_STAT_MALLOC_CALLS, 1);
  qvs_count(QVS_STAT_MALLOC_BYTES, bytes);
}

void* __wrap_malloc(size_t size) {
  count_request(size);
  return mi_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  count_request((uint64_t)count * size);
  return mi_calloc(count, size);
}

void* __wrap_realloc(void* pointer, size_t size) {
  count_request(size);
  return mi_realloc(pointer, size);
}

void* __wrap_aligned_alloc(size_t alignment, size_t size) {
  count_request(size);
  return mi_aligned_alloc(alignment, size);
}

void __wrap_free(void* pointer) {
  qvs_count(QVS_STAT_FREE_CALLS, 1);
  mi_free(pointer);
}

/* What --wrap leaves the plain names bound to, and the library's internal
 * names: the heap too, so no call reaches another allocator. */
void* malloc(size_t size) { return __wrap_malloc(size); }
void* calloc(size_t count, size_t size) { return __wrap_calloc(count, size); }
void* realloc(void* pointer, size_t size) { return __wrap_realloc(pointer, size); }
void* aligned_alloc(size_t alignment, size_t size) { return __wrap_aligned_alloc(alignment, size); }
void free(void* pointer) { __wrap_free(pointer); }
void* __libc_malloc(size_t size) { return __wrap_malloc(size); }
void* __libc_calloc(size_t count, size_t size) { return __wrap_calloc(count, size); }
void __libc_free(void* pointer) { __wrap_free(pointer); }
size_t malloc_usable_size(void* pointer) { return mi_usable_size(pointer); }

/* No process is ever forked here. */
void __malloc_atfork(int who) { (void)who; }

/* ---- options ---------------------------------------------------------- */

#define MOST_SCANNED 10000

static char** g_scanned;
static int g_has_own;

static int starts_without_case(char const* text, char const* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = (char)(a - 32);
    if (b >= 'a' && b <= 'z') b = (char)(b - 32);
    if (a != b || !a) return 0;
  }
  return 1;
}

int qvs_malloc_option(char const* name, char* buffer, size_t size) {
  char** vector = __environ;
  if (!name || !*name || !vector) return 0;
  if (vector != g_scanned) {
    int found = 0;
    for (size_t i = 0; i < MOST_SCANNED && vector[i] && !found; ++i)
      found = starts_without_case(vector[i], "MIMALLOC_", 9);
    g_has_own = found;
    g_scanned = vector;
  }
  if (!g_has_own) return 0;
  size_t length = strlen(name);
  for (size_t i = 0; i < MOST_SCANNED && vector[i]; ++i) {
    if (!starts_without_case(vector[i], name, length) || vector[i][length] != '=') continue;
    char const* value = vector[i] + length + 1;
    if (size) {
      size_t n = strlen(value);
      if (n >= size) n = size - 1;
      memcpy(buffer, value, n);
      buffer[n] = 0;
    }
    return 1;
  }
  return 0;
}

/* ---- start and end ---------------------------------------------------- */

/* Freed memory goes back to the runtime after a second, at once for the
 * economy resource class (asked only where the runtime may be asked). */
static void set_purge_delay(int ask_class) {
  int32_t const resources = ask_class && qrv_env_resources ? qrv_env_resources() : 0;
  mi_option_set_default(mi_option_purge_delay, resources == 2 ? 0 : 1000);
}

void __qvs_malloc_init(void) {
  int const making = qvs_snapshot_state() == QRV_SNAPSHOT_MAKING;
  set_purge_delay(!making);
  /* The initialisers' heap stays small inside a copy. */
  if (making) mi_option_set(mi_option_arena_reserve, 4096);
  _mi_process_load();
}

void __qvs_malloc_start(void) {
  mi_option_set(mi_option_arena_reserve, 1048576);
  set_purge_delay(1);
  /* The copy's seeds were weak: it had no random source. */
  mi_heap_t* heap = mi_prim_get_default_heap();
  if (mi_heap_is_initialized(heap)) _mi_random_reinit_if_weak(&heap->random);
}

void qvs_malloc_done(void) { _mi_process_done(); }
