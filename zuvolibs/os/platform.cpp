// The host platform, read once from the runtime's system name.
#include "zuvolibs/os/platform.h"

#include <atomic>
#include <cstring>

#include "runtime/interface/qrv.h"

namespace os {

namespace {

// -1 when no test override is set, else the platform's value.
std::atomic<int> g_override{-1};

// The runtime's system names are short; a longer one is none of ours.
constexpr std::size_t SYSTEM_NAME_CAPACITY = 31;

platform read_system_name() {
  char buffer[SYSTEM_NAME_CAPACITY + 1] = {};
  std::int64_t length = qrv_env_system(buffer, SYSTEM_NAME_CAPACITY);
  if (length == 5 && std::memcmp(buffer, "macos", 5) == 0) return platform::macos;
  if (length == 7 && std::memcmp(buffer, "windows", 7) == 0) return platform::windows;
  return platform::linux;
}

}  // namespace

std::uint64_t usable_processors() {
  std::uint64_t const n = qrv_task_parallelism();
  return n == 0 ? 1 : n;
}

namespace detail {

platform detected_host() {
  static platform const kept = read_system_name();
  return kept;
}

void set_host_for_testing(std::optional<platform> host) {
  g_override.store(host ? static_cast<int>(*host) : -1, std::memory_order_release);
}

}  // namespace detail

platform host() {
  int forced = g_override.load(std::memory_order_acquire);
  if (forced >= 0) return static_cast<platform>(forced);
  return detail::detected_host();
}

}  // namespace os
