// The loopback TCP listener of the workspace daemon and the client side that
// connects to it. Only 127.0.0.1 is ever used.
#pragma once

#include <cstdint>
#include <expected>

#include "zuvolibs/os/error.h"
#include "zuvolibs/os/ipc.h"

namespace os::net {

class loopback_listener {
 public:
  loopback_listener() = default;
  loopback_listener(loopback_listener&& other) noexcept;
  loopback_listener& operator=(loopback_listener&& other) noexcept;
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;
  ~loopback_listener();

  // Port 0 lets the system choose a free port.
  static std::expected<loopback_listener, os::error> listen(std::uint16_t port);

  std::expected<os::ipc::connection, os::error> accept();
  std::uint16_t port() const { return port_; }

 private:
  std::uint64_t handle_ = 0;
  std::uint16_t port_ = 0;
};

std::expected<os::ipc::connection, os::error> connect_loopback(std::uint16_t port);

} // namespace os::net
