/* The futex system call on the runtime's word waiting. Only what musl's
 * locks and condition variables use is emulated: wait with a relative
 * time-out, wake, and requeue as a plain wake (waking the waiters that would
 * have moved is allowed: they re-check their word). */
#include <errno.h>
#include <time.h>

#include "futex.h"
#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_mem.h"
#include "runtime/port/qvs_thread.h"

/* A time-out as the runtime's nanoseconds, where 0 means no limit: a zero or
 * negative time-out has already run out, so it becomes the shortest wait
 * rather than an endless one. */
static uint64_t timeout_ns(struct timespec const* t) {
  if (!t) return 0;
  if (t->tv_sec < 0 || (t->tv_sec == 0 && t->tv_nsec <= 0)) return 1;
  if ((uint64_t)t->tv_sec >= UINT64_MAX / 1000000000u - 1) return UINT64_MAX;
  return (uint64_t)t->tv_sec * 1000000000u + (uint64_t)t->tv_nsec;
}

static long wake(int volatile* address, uint64_t count) {
  uint64_t woken = 0;
  qrv_status status = qrv_task_wake((uint32_t const*)address, count, &woken);
  return status == QRV_OK ? (long)woken : -qvs_errno(status);
}

long __qvs_futex(int volatile* address, int op, int value, long fourth) {
  switch (op & ~(FUTEX_PRIVATE | FUTEX_CLOCK_REALTIME)) {
    case FUTEX_WAIT: {
      qvs_count(QVS_STAT_FUTEX_WAITS, 1);
      qrv_status status =
          qrv_task_wait((uint32_t const*)address, (uint32_t)value, timeout_ns((struct timespec const*)fourth));
      if (status == QRV_OK) return 0;
      return status == QRV_EAGAIN ? -ETIMEDOUT : -qvs_errno(status);
    }
    case FUTEX_WAKE: return wake(address, value < 0 ? UINT64_MAX : (uint64_t)value);
    case FUTEX_REQUEUE: {
      int moved = (int)fourth;
      if (value < 0 || moved < 0) return wake(address, UINT64_MAX);
      return wake(address, (uint64_t)value + (uint64_t)moved);
    }
    default: return -ENOSYS;
  }
}

QVS_HANDLER(qvs_sys_futex) {
  return __qvs_futex((int volatile*)call->a[0], (int)call->a[1], (int)call->a[2], call->a[3]);
}
