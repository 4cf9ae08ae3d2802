/* The alarm timer: alarm, setitimer and getitimer of ITIMER_REAL, and the
 * SIGALRM action. One deadline on the monotonic clock.
 *
 * Signals are not delivered at any instruction here. With SIGALRM's default
 * action the process ends at the deadline, as the signal would end it: a
 * task of the port's own watches the deadline. With a handler, the handler
 * runs in the thread that is blocked in wait4 or a sleep when the deadline
 * passes, and that call fails with EINTR (or goes on with SA_RESTART), so
 * a parent that waits for a child with an alarm set can end the child at
 * the deadline. An ignored SIGALRM only clears the deadline. */
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "runtime/port/qvs_internal.h"
#include "runtime/port/qvs_proc.h"

enum { HANDLER_DEFAULT = 0, HANDLER_IGNORE = 1, RESTART = 0x10000000 };

static _Atomic uint64_t g_deadline;   /* monotonic ns, 0 for none */
static _Atomic uintptr_t g_handler;   /* HANDLER_* or the handler */
static _Atomic unsigned long g_flags; /* the action's flags */
static _Atomic uint32_t g_generation; /* changes with each new deadline or action */
static _Atomic int g_watching;

/* Ends the process once a deadline under the default action passes. */
static uint64_t watch(uint64_t argument) {
  (void)argument;
  for (;;) {
    uint32_t const generation = atomic_load(&g_generation);
    uint64_t const deadline = atomic_load(&g_deadline);
    uint64_t const now = qrv_time_monotonic();
    if (deadline != 0 && deadline <= now && atomic_load(&g_handler) == HANDLER_DEFAULT) {
      qvs_signal_self(SIGALRM);
      return 0;
    }
    /* Without a deadline, until the next one is set. */
    uint64_t const wait = deadline == 0 || atomic_load(&g_handler) != HANDLER_DEFAULT ? 0 : deadline - now;
    qrv_task_wait((uint32_t const*)&g_generation, generation, wait);
  }
}

static void changed(void) {
  atomic_fetch_add(&g_generation, 1);
  qrv_task_wake((uint32_t const*)&g_generation, UINT64_MAX, 0);
  if (atomic_load(&g_deadline) == 0 || atomic_load(&g_handler) != HANDLER_DEFAULT) return;
  int expected = 0;
  if (atomic_compare_exchange_strong(&g_watching, &expected, 1)) {
    uint64_t task = 0;
    if (qrv_task_start(watch, 0, &task) != QRV_OK) atomic_store(&g_watching, 0);
  }
}

/* The kernel's longest timer, in ns: a longer one is that long, and a
 * deadline past it is there, so a time meant as "never" does not wrap
 * round to a near one. */
#define LONGEST_NS ((uint64_t)INT64_MAX)
#define NS_PER_SECOND 1000000000u

/* A pending timer whose deadline has just passed still shows 1 us left, as
 * the kernel's does until its signal is sent. */
static uint64_t left_of(uint64_t deadline) {
  if (deadline == 0) return 0;
  uint64_t const now = qrv_time_monotonic();
  return deadline > now ? deadline - now : 1000u;
}

long qvs_alarm_action(long const* action, long* old) {
  if (old != 0) {
    old[0] = (long)atomic_load(&g_handler);
    old[1] = (long)atomic_load(&g_flags);
  }
  if (action != 0) {
    atomic_store(&g_handler, (uintptr_t)action[0]);
    atomic_store(&g_flags, (unsigned long)action[1]);
    if ((uintptr_t)action[0] == HANDLER_IGNORE) atomic_store(&g_deadline, 0);
    changed();
  }
  return 0;
}

/* Sets the deadline ns from now (0 clears it); the time that was left. */
static uint64_t arm(uint64_t ns) {
  uint64_t const now = qrv_time_monotonic();
  uint64_t const deadline = ns == 0 ? 0 : ns > LONGEST_NS - now ? LONGEST_NS : now + ns;
  uint64_t const before = atomic_exchange(&g_deadline, atomic_load(&g_handler) == HANDLER_IGNORE ? 0 : deadline);
  changed();
  return left_of(before);
}

int qvs_alarm_due(uint64_t* left, int* restart) {
  uint64_t const deadline = atomic_load(&g_deadline);
  uintptr_t const handler = atomic_load(&g_handler);
  *left = 0;
  if (deadline == 0 || handler == HANDLER_DEFAULT || handler == HANDLER_IGNORE) return 0;
  uint64_t const now = qrv_time_monotonic();
  if (deadline > now) {
    *left = deadline - now;
    return 0;
  }
  uint64_t expected = deadline;
  if (!atomic_compare_exchange_strong(&g_deadline, &expected, 0)) return 0;
  *restart = (atomic_load(&g_flags) & RESTART) != 0;
  ((void (*)(int))handler)(SIGALRM);
  return 1;
}

static long timer_values(long which, struct itimerval const* value, struct itimerval* old) {
  if (which != ITIMER_REAL) return -ENOSYS;
  if (value != 0 && (value->it_interval.tv_sec != 0 || value->it_interval.tv_usec != 0)) return -ENOSYS;
  if (value != 0 && (value->it_value.tv_sec < 0 || value->it_value.tv_usec < 0 || value->it_value.tv_usec >= 1000000))
    return -EINVAL;
  uint64_t left = 0;
  if (value != 0) {
    uint64_t const seconds = (uint64_t)value->it_value.tv_sec;
    left = arm(seconds >= LONGEST_NS / NS_PER_SECOND
                   ? LONGEST_NS
                   : seconds * NS_PER_SECOND + (uint64_t)value->it_value.tv_usec * 1000u);
  } else {
    left = left_of(atomic_load(&g_deadline));
  }
  if (old != 0) {
    memset(old, 0, sizeof *old);
    old->it_value.tv_sec = (time_t)(left / NS_PER_SECOND);
    old->it_value.tv_usec = (suseconds_t)(left % NS_PER_SECOND / 1000u);
  }
  return 0;
}

/* What was left, in whole seconds as the kernel's alarm gives them: rounded
 * to the nearest, half a second up, and never 0 while any time was left. */
QVS_HANDLER(qvs_sys_alarm) {
  uint64_t const left = arm((uint64_t)(unsigned)call->a[0] * NS_PER_SECOND);
  uint64_t seconds = left / NS_PER_SECOND;
  uint64_t const rest = left % NS_PER_SECOND;
  if (rest >= NS_PER_SECOND / 2 || (seconds == 0 && rest != 0)) ++seconds;
  return (long)(unsigned)seconds;
}

QVS_HANDLER(qvs_sys_setitimer) {
  return timer_values(call->a[0], (struct itimerval const*)call->a[1], (struct itimerval*)call->a[2]);
}

QVS_HANDLER(qvs_sys_getitimer) {
  struct itimerval* out = (struct itimerval*)call->a[1];
  if (out == 0) return -EFAULT;
  return timer_values(call->a[0], 0, out);
}
