/* Descriptors used by one thread while another closes and reuses them. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <unistd.h>

#include "harness.h"

#define READERS 3
#define CYCLES 20000
#define FILE_BYTES 4096

static int g_shared_fd;
static atomic_int g_done;
static atomic_int g_started;
static atomic_int g_wrong;
static atomic_int g_failed;
static atomic_long g_reads;

static int fill(char const* path, char letter) {
  char bytes[FILE_BYTES];
  memset(bytes, letter, sizeof bytes);
  int const fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -1;
  ssize_t const n = write(fd, bytes, sizeof bytes);
  close(fd);
  return n == (ssize_t)sizeof bytes ? 0 : -1;
}

/* Reads the shared number by both kinds of read: every byte must come
 * from one of the two files the number is ever bound to. */
static void* read_shared(void* argument) {
  (void)argument;
  atomic_fetch_add(&g_started, 1);
  for (long i = 0; !atomic_load(&g_done); ++i) {
    char got[64];
    ssize_t const n = i % 2 ? pread(g_shared_fd, got, sizeof got, 0) : read(g_shared_fd, got, sizeof got);
    if (n < 0) {
      atomic_fetch_add(&g_failed, 1);
      continue;
    }
    atomic_fetch_add(&g_reads, 1);
    for (ssize_t k = 0; k < n; ++k)
      if (got[k] != 'A' && got[k] != 'C') atomic_fetch_add(&g_wrong, 1);
  }
  return 0;
}

/* One number is always open, bound by turns to A and to C. Between the
 * two, B is opened and closed on another number: it takes the record (and
 * the runtime handle) A just gave up, unless a reader still holds them, and
 * A takes them again after B. A read that found A must finish on A, never
 * reach B; and since the number is never closed, no read may fail. */
static void close_racing_read(void) {
  char dir[256], a[300], b[300], c[300];
  conformance_folder("race", dir);
  snprintf(a, sizeof a, "%s/a", dir);
  snprintf(b, sizeof b, "%s/b", dir);
  snprintf(c, sizeof c, "%s/c", dir);
  EXPECT(fill(a, 'A') == 0 && fill(b, 'B') == 0 && fill(c, 'C') == 0);
  int const c_fd = open(c, O_RDONLY);
  g_shared_fd = open(a, O_RDONLY);
  EXPECT(c_fd >= 3 && g_shared_fd > c_fd);
  pthread_t readers[READERS];
  for (int i = 0; i < READERS; ++i) EXPECT(pthread_create(&readers[i], 0, read_shared, 0) == 0);
  while (atomic_load(&g_started) < READERS) sched_yield();
  int opened = 1;
  for (int i = 0; i < CYCLES && opened; ++i) {
    EXPECT(dup2(c_fd, g_shared_fd) == g_shared_fd);
    int const b_fd = open(b, O_RDONLY);
    char got = 0;
    opened = pread(b_fd, &got, 1, 0) == 1 && got == 'B';
    sched_yield(); /* lets readers run while B holds what A gave up */
    close(b_fd);
    int const a_fd = open(a, O_RDONLY);
    opened = opened && a_fd >= 0;
    EXPECT(dup2(a_fd, g_shared_fd) == g_shared_fd);
    close(a_fd);
  }
  atomic_store(&g_done, 1);
  for (int i = 0; i < READERS; ++i) EXPECT(pthread_join(readers[i], 0) == 0);
  EXPECT(opened);
  EXPECT(atomic_load(&g_wrong) == 0);
  EXPECT(atomic_load(&g_failed) == 0); /* the number never stopped being open */
  EXPECT(atomic_load(&g_reads) > 0);
  close(g_shared_fd);
  close(c_fd);
}

#define PIPE_BYTES 20000

static int g_pipe_in;
static atomic_long g_taken;
static atomic_long g_sum;

/* Waits with poll, which reads a byte ahead, then reads one byte. */
static void* poll_and_take(void* argument) {
  (void)argument;
  for (;;) {
    struct pollfd p = {g_pipe_in, POLLIN, 0};
    if (poll(&p, 1, -1) != 1) break;
    unsigned char byte;
    ssize_t const n = read(g_pipe_in, &byte, 1);
    if (n != 1) break;
    atomic_fetch_add(&g_taken, 1);
    atomic_fetch_add(&g_sum, byte);
  }
  return 0;
}

/* Readers polling one pipe at once: each byte written is taken exactly
 * once, whichever reader's poll read it ahead. */
static void pollers_share_a_pipe(void) {
  int p[2];
  EXPECT(pipe(p) == 0);
  g_pipe_in = p[0];
  pthread_t readers[READERS];
  for (int i = 0; i < READERS; ++i) EXPECT(pthread_create(&readers[i], 0, poll_and_take, 0) == 0);
  long sum = 0;
  for (int i = 0; i < PIPE_BYTES; ++i) {
    unsigned char const byte = (unsigned char)(i * 7 + 1);
    sum += byte;
    EXPECT(write(p[1], &byte, 1) == 1);
  }
  close(p[1]);
  for (int i = 0; i < READERS; ++i) EXPECT(pthread_join(readers[i], 0) == 0);
  EXPECT(atomic_load(&g_taken) == PIPE_BYTES);
  EXPECT(atomic_load(&g_sum) == sum);
  close(p[0]);
}

static check const g_checks[] = {
    {"close_racing_read", close_racing_read},
    {"pollers_share_a_pipe", pollers_share_a_pipe},
};
CONFORMANCE_AREA(races, g_checks)
