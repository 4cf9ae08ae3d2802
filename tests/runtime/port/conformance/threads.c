/* Threads over the runtime's tasks, the futex emulation under their locks,
 * and the clocks. */
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1

static void* returns(void* argument) { return (void*)((uintptr_t)argument * 3); }

static void* exits(void* argument) {
  pthread_exit((void*)((uintptr_t)argument * 5));
  return 0;
}

/* Both ways of ending hand the result to the joiner, and every join comes
 * back: the ending thread cleared and woke the word it was given. */
static void joins_what_threads_return(void) {
  pthread_t threads[16];
  for (uintptr_t i = 0; i < 16; ++i) EXPECT(pthread_create(&threads[i], 0, i % 2 ? exits : returns, (void*)i) == 0);
  for (uintptr_t i = 0; i < 16; ++i) {
    void* result = 0;
    EXPECT(pthread_join(threads[i], &result) == 0);
    EXPECT((uintptr_t)result == i * (i % 2 ? 5 : 3));
  }
}

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_ended;

static void* ends_detached(void* argument) {
  (void)argument;
  pthread_mutex_lock(&g_mutex);
  ++g_ended;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_mutex);
  return 0;
}

/* Detached threads give their own mappings back as they end, and the
 * threads started later reuse what the ended ones held. */
static void detached_threads_end_on_their_own(void) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < 150; ++i) {
    pthread_t t;
    EXPECT(pthread_create(&t, &attr, ends_detached, 0) == 0);
  }
  pthread_attr_destroy(&attr);
  pthread_mutex_lock(&g_mutex);
  while (g_ended < 150) pthread_cond_wait(&g_cond, &g_mutex);
  pthread_mutex_unlock(&g_mutex);
}

static long g_total;

static void* adds(void* argument) {
  (void)argument;
  for (int i = 0; i < 10000; ++i) {
    pthread_mutex_lock(&g_mutex);
    ++g_total;
    pthread_mutex_unlock(&g_mutex);
  }
  return 0;
}

static void a_contended_mutex_loses_nothing(void) {
  pthread_t threads[8];
  g_total = 0;
  for (int i = 0; i < 8; ++i) EXPECT(pthread_create(&threads[i], 0, adds, 0) == 0);
  for (int i = 0; i < 8; ++i) pthread_join(threads[i], 0);
  EXPECT(g_total == 80000);
}

static pthread_mutex_t g_owned;
static int g_relock;

static void* relocks(void* argument) {
  (void)argument;
  g_relock = pthread_mutex_trylock(&g_owned);
  return 0;
}

/* An error-checking mutex knows its owner by thread id: a thread that shared
 * the first thread's id would be taken for the owner. */
static void each_thread_has_its_own_id(void) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&g_owned, &attr);
  pthread_mutex_lock(&g_owned);
  EXPECT(pthread_mutex_lock(&g_owned) == EDEADLK);
  for (int i = 0; i < 20; ++i) {
    pthread_t t;
    g_relock = -1;
    EXPECT(pthread_create(&t, 0, relocks, 0) == 0);
    pthread_join(t, 0);
    EXPECT(g_relock == EBUSY);
  }
  pthread_mutex_unlock(&g_owned);
}

static int g_scheduled = -1;

static void* schedules_itself(void* argument) {
  (void)argument;
  struct sched_param const normal = {0};
  g_scheduled = pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  return 0;
}

/* A thread names itself by the id the library gave it. */
static void a_thread_sets_its_own_scheduling(void) {
  pthread_t t;
  EXPECT(pthread_create(&t, 0, schedules_itself, 0) == 0 && pthread_join(t, 0) == 0);
  EXPECT(g_scheduled == 0);
  struct sched_param const normal = {0};
  EXPECT(pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal) == 0);
}

static long futex(int* word, int op, int value, struct timespec const* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, 0, 0);
}

/* A zero time-out has already run out: it must not become a wait without
 * limit. */
static void futex_waits_time_out(void) {
  int word = 1;
  struct timespec const one_ms = {0, 1000000}, zero = {0, 0};
  EXPECT(futex(&word, FUTEX_WAIT, 2, &one_ms) == 0);
  EXPECT_ERRNO(futex(&word, FUTEX_WAIT, 1, &one_ms), ETIMEDOUT);
  EXPECT_ERRNO(futex(&word, FUTEX_WAIT, 1, &zero), ETIMEDOUT);
  EXPECT(futex(&word, FUTEX_WAKE, INT_MAX, 0) == INT_MAX);
  EXPECT_ERRNO(futex(&word, 9, 1, 0), ENOSYS);
}

static void a_timed_condition_wait_times_out(void) {
  struct timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_nsec += 2000000;
  if (at.tv_nsec >= 1000000000) at.tv_sec += 1, at.tv_nsec -= 1000000000;
  pthread_mutex_lock(&g_mutex);
  EXPECT(pthread_cond_timedwait(&g_cond, &g_mutex, &at) == ETIMEDOUT);
  pthread_mutex_unlock(&g_mutex);
}

static void clocks_read(void) {
  struct timespec a, b;
  EXPECT(clock_gettime(CLOCK_MONOTONIC, &a) == 0 && clock_gettime(CLOCK_MONOTONIC, &b) == 0);
  EXPECT(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec));
  EXPECT(clock_gettime(CLOCK_REALTIME, &a) == 0 && a.tv_sec > 1600000000);
  clockid_t const monotonic[] = {CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME, CLOCK_REALTIME_COARSE};
  for (unsigned i = 0; i < sizeof monotonic / sizeof monotonic[0]; ++i)
    EXPECT(clock_gettime(monotonic[i], &a) == 0 && a.tv_nsec < 1000000000);
}

static check const g_threads[] = {
    {"joins_what_threads_return", joins_what_threads_return},
    {"detached_threads_end_on_their_own", detached_threads_end_on_their_own},
    {"a_contended_mutex_loses_nothing", a_contended_mutex_loses_nothing},
    {"each_thread_has_its_own_id", each_thread_has_its_own_id},
    {"a_thread_sets_its_own_scheduling", a_thread_sets_its_own_scheduling},
    {"futex_waits_time_out", futex_waits_time_out},
    {"a_timed_condition_wait_times_out", a_timed_condition_wait_times_out},
    {"clocks_read", clocks_read},
};
CONFORMANCE_AREA(threads, g_threads)
