/* The allocation entry points and the allocator's start and end.
 *
 * The heap is the library's own allocator, which takes its memory through
 * mmap and so from the range table's reserved ranges. The image is linked
 * with --wrap for malloc, calloc, realloc, aligned_alloc and free, so every
 * call, the library's own included, passes here first and is counted when
 * profiling is on.
 *
 * Of the allocator options in MIMALLOC_ variables only MIMALLOC_SHOW_STATS
 * still means something over this allocator: it prints the allocation
 * figures when the image ends. Options are looked for only when some variable starts
 * with MIMALLOC_, compared without case, and never while a prepared copy is
 * made (the environment is not read then). */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_mem.h"

extern char** __environ;
extern __typeof__(qrv_process_self) qrv_process_self __attribute__((__weak__));

void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
void __real_free(void* pointer);

static int g_show_stats;
/* Calls, bytes asked and frees, kept while MIMALLOC_SHOW_STATS asks for them
 * whether or not profiling is on. */
static uint64_t g_own[3];

static void count(int counter, uint64_t amount) {
  qvs_count(counter, amount);
  if (g_show_stats) __atomic_fetch_add(&g_own[counter], amount, __ATOMIC_RELAXED);
}

static void count_request(uint64_t bytes) {
  count(QVS_STAT_MALLOC_CALLS, 1);
  count(QVS_STAT_MALLOC_BYTES, bytes);
}

void* __wrap_malloc(size_t size) {
  count_request(size);
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  count_request((uint64_t)count * size);
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* pointer, size_t size) {
  count_request(size);
  return __real_realloc(pointer, size);
}

void* __wrap_aligned_alloc(size_t alignment, size_t size) {
  count_request(size);
  return __real_aligned_alloc(alignment, size);
}

void __wrap_free(void* pointer) {
  count(QVS_STAT_FREE_CALLS, 1);
  __real_free(pointer);
}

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

static int option_on(char const* name) {
  char value[16];
  if (!qvs_malloc_option(name, value, sizeof value)) return 0;
  return value[0] == '1' || starts_without_case(value, "TRUE", 5) || starts_without_case(value, "YES", 4) ||
         starts_without_case(value, "ON", 3);
}

static void out_stderr(char const* text, size_t length) {
  if (qvs_snapshot_state() == 1) return;
  qrv_stream_write(qrv_stderr(), text, length);
}

/* ---- start and end ---------------------------------------------------- */

static void read_options(void) {
  if (qvs_snapshot_state() == 1) return;
  g_show_stats = option_on("MIMALLOC_SHOW_STATS");
}

void __qvs_malloc_init(void) { read_options(); }

void __qvs_malloc_start(void) { read_options(); }

/* The figures MIMALLOC_SHOW_STATS asks for: the calls counted and the
 * process's committed memory. */
void qvs_malloc_done(void) {
  if (!g_show_stats || qvs_snapshot_state() == 1) return;
  char line[256];
  int n = snprintf(line, sizeof line, "malloc: %llu calls, %llu bytes asked, %llu frees\n",
                   (unsigned long long)g_own[QVS_STAT_MALLOC_CALLS], (unsigned long long)g_own[QVS_STAT_MALLOC_BYTES],
                   (unsigned long long)g_own[QVS_STAT_FREE_CALLS]);
  if (n > 0) out_stderr(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  uint64_t self = 0;
  if (!qrv_process_self || qrv_process_self(&self) != QRV_OK) return;
  qrv_process_info_record record;
  memset(&record, 0, sizeof record);
  record.size = sizeof record;
  if (qrv_process_info(self, 0x14, &record) == QRV_OK && (record.valid & 0x10)) {
    n = snprintf(line, sizeof line, "malloc: %llu bytes committed, %llu at the peak\n",
                 (unsigned long long)record.commit, (unsigned long long)record.peak_commit);
    if (n > 0) out_stderr(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  }
  qrv_process_close(self);
}
