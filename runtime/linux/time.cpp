// Clocks and sleeping.
#include "runtime/linux/internal.h"

#include <cerrno>
#include <ctime>

namespace {

uint64_t read_clock(clockid_t id) {
  timespec t{};
  if (clock_gettime(id, &t) != 0 || t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

extern "C" {

uint64_t qrv_time_monotonic(void) { return read_clock(CLOCK_MONOTONIC); }

uint64_t qrv_time_monotonic_granularity(void) {
  timespec t{};
  if (clock_getres(CLOCK_MONOTONIC, &t) != 0) return 1;
  uint64_t ns = static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  return ns == 0 ? 1 : ns;
}

uint64_t qrv_time_props(void) { return 5; }

uint64_t qrv_time_wall(void) { return read_clock(CLOCK_REALTIME); }

void qrv_time_sleep(uint64_t nanoseconds) {
  if (nanoseconds == 0) return;
  timespec left{static_cast<time_t>(nanoseconds / 1000000000u), static_cast<long>(nanoseconds % 1000000000u)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // extern "C"
