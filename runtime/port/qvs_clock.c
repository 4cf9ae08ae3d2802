/* clock_gettime without a system call for the clocks the runtime answers
 * directly; every other clock goes through the dispatcher. */
#include <time.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_mem.h"
#include "syscall.h"

static int split(uint64_t ns, struct timespec* out) {
  out->tv_sec = (time_t)(ns / 1000000000u);
  out->tv_nsec = (long)(ns % 1000000000u);
  return 0;
}

int __clock_gettime(clockid_t clock, struct timespec* out) {
  switch (clock) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME: return split(qrv_time_monotonic(), out);
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE: return split(qrv_time_wall(), out);
    default: return (int)__syscall_ret((unsigned long)__syscall(SYS_clock_gettime, clock, out));
  }
}

int clock_gettime(clockid_t clock, struct timespec* out) __attribute__((alias("__clock_gettime")));
