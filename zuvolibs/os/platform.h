// The host platform, decided at run time from the runtime's system name. The
// same program image runs on Linux, macOS and Windows, so every choice that
// depends on the host asks os::host() instead of the preprocessor.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

// GNU dialects predefine "linux" as a macro, which would break the names
// os::platform::linux and os::linux.
#ifdef linux
#undef linux
#endif

namespace os {

enum class platform : int { linux = 0, macos = 1, windows = 2 };

// Worked out on the first call (thread-safe) and kept for the process.
platform host();

// The processors this process may run on (its affinity mask, not every
// processor the machine has), at least 1.
std::uint64_t usable_processors();

// Calls f with the compile-time constant P when the host is P.
template <platform P, typename F>
void on(F&& f) {
  if (host() == P) f(std::integral_constant<platform, P>{});
}

namespace detail {

// The host answer as read from the runtime, bypassing any test override.
platform detected_host();

// Tests make the library answer as another host so that the Windows and
// macOS branches run on any machine. No value restores the real answer.
void set_host_for_testing(std::optional<platform> host);

// Sets the override for the life of a scope.
class HostOverride {
 public:
  explicit HostOverride(platform host) { set_host_for_testing(host); }
  ~HostOverride() { set_host_for_testing(std::nullopt); }
  HostOverride(HostOverride const&) = delete;
  HostOverride& operator=(HostOverride const&) = delete;
};

}  // namespace detail

}  // namespace os
