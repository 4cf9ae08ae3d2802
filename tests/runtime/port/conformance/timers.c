/* The alarm timer's answers where they are the kernel's own: how long a
 * timer may be, and how alarm rounds what was left. The host build of this
 * area runs the same checks against the kernel itself.
 *
 * Where an answer depends on the time that passed between two calls, that
 * time is measured around them and the check is made only inside a margin
 * that leaves one answer possible, so a slow machine skips a check rather
 * than failing it. */
#define _GNU_SOURCE
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, ms % 1000 * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void no_alarm(int signal) { (void)signal; }

/* Far more seconds than nanoseconds fit in 64 bits, as programs write
 * "never": the kernel takes its longest timer instead (some 292 years),
 * which does not fire while the program runs. */
static void a_timer_longer_than_the_longest_is_the_longest(void) {
  struct itimerval never = {.it_value = {18446744074, 0}}, left;
  EXPECT(setitimer(ITIMER_REAL, &never, NULL) == 0);
  /* Past where the seconds, wrapped round as nanoseconds, would end. */
  sleep_ms(500);
  EXPECT(getitimer(ITIMER_REAL, &left) == 0 && left.it_value.tv_sec >= 9000000000);
  EXPECT(setitimer(ITIMER_REAL, &(struct itimerval){.it_value = {LONG_MAX, 999999}}, &left) == 0);
  EXPECT(left.it_value.tv_sec >= 9000000000);
  EXPECT(setitimer(ITIMER_REAL, &(struct itimerval){{0, 0}, {0, 0}}, &left) == 0);
  EXPECT(left.it_value.tv_sec >= 9000000000);
  EXPECT(getitimer(ITIMER_REAL, &left) == 0 && left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0);
}

/* alarm gives what was left rounded to the nearest second, half a second
 * up, and 1 rather than 0 while any time was left. */
static void alarm_rounds_what_was_left_to_the_nearest_second(void) {
  uint64_t start = now_ns();
  EXPECT(alarm(10) == 0);
  sleep_ms(600);
  unsigned left = alarm(0);
  /* 0.6 s to 1.4 s later, between 8.6 s and 9.4 s were left. */
  if (now_ns() - start < 1400000000u) EXPECT(left == 9);

  start = now_ns();
  EXPECT(setitimer(ITIMER_REAL, &(struct itimerval){.it_value = {2, 300000}}, NULL) == 0);
  left = alarm(0);
  if (now_ns() - start < 250000000u) EXPECT(left == 2);

  /* Under half a second, with a handler in case it fires on a slow machine. */
  struct sigaction handled = {.sa_handler = no_alarm}, old;
  EXPECT(sigaction(SIGALRM, &handled, &old) == 0);
  start = now_ns();
  EXPECT(setitimer(ITIMER_REAL, &(struct itimerval){.it_value = {0, 400000}}, NULL) == 0);
  left = alarm(0);
  if (now_ns() - start < 350000000u) EXPECT(left == 1);
  EXPECT(alarm(0) == 0);
  EXPECT(sigaction(SIGALRM, &old, NULL) == 0);
}

static check const CHECKS[] = {
    {"a_timer_longer_than_the_longest_is_the_longest", a_timer_longer_than_the_longest_is_the_longest},
    {"alarm_rounds_what_was_left_to_the_nearest_second", alarm_rounds_what_was_left_to_the_nearest_second},
};
CONFORMANCE_AREA(timers, CHECKS)
