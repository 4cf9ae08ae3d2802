// The loopback TCP listener of the workspace daemon and the client side that
// connects to it. Only 127.0.0.1 is ever used. Also the two ends of a
// connection and the system's table of TCP sockets with their owners, by
// which the daemon tells local peers apart: on loopback every peer has the
// same address, but not the same user.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvolibs/os/error.h"
#include "zuvolibs/os/ipc.h"

namespace os::net {

class loopback_listener {
 public:
  loopback_listener() = default;
  loopback_listener(loopback_listener&& other) noexcept;
  loopback_listener& operator=(loopback_listener&& other) noexcept;
  loopback_listener(loopback_listener const&) = delete;
  loopback_listener& operator=(loopback_listener const&) = delete;
  ~loopback_listener();

  // Port 0 lets the system choose a free port.
  static std::expected<loopback_listener, os::error> listen(std::uint16_t port);

  std::expected<os::ipc::connection, os::error> accept();
  // Waits at most `within` (at least 1 ms): no value when no client came.
  // An acceptor that must stop when asked waits in such slices, since no
  // other thread can safely wake a blocked accept.
  std::expected<std::optional<os::ipc::connection>, os::error> accept_for(std::chrono::milliseconds within);
  std::uint16_t port() const { return port_; }

 private:
  std::uint64_t handle_ = 0;
  std::uint16_t port_ = 0;
};

std::expected<os::ipc::connection, os::error> connect_loopback(std::uint16_t port);

// One end of a TCP connection. The address is dotted IPv4 text, an IPv6
// address mapped from IPv4 included ("127.0.0.1"), else eight groups of
// hexadecimal digits.
struct endpoint {
  std::string address;
  std::uint16_t port = 0;
  auto operator<=>(endpoint const&) const = default;
};

std::expected<endpoint, os::error> local_end(os::ipc::connection const& connection);
std::expected<endpoint, os::error> peer_end(os::ipc::connection const& connection);

struct tcp_socket {
  endpoint local;
  endpoint remote;
  std::uint32_t user = 0;
};

// The TCP sockets of the system and the users that own them: on Linux read
// from /proc/net/tcp and /proc/net/tcp6 (those of this network namespace);
// elsewhere none are known. Sockets in TIME_WAIT, which belong to nobody any
// more, are left out.
std::vector<tcp_socket> tcp_sockets();

// One such table, as Linux writes it: a heading line, then one socket a line
// with its addresses in hexadecimal words of the host's byte order. Lines
// that do not parse are skipped.
std::vector<tcp_socket> parse_tcp_table(std::string_view text);

}  // namespace os::net
