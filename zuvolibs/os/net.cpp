// The loopback listener and the client connection to it.
#include "zuvolibs/os/net.h"

#include <algorithm>
#include <format>

#include "runtime/interface/qrv.h"

namespace os::net {

namespace {

qrv_address loopback(std::uint16_t port) {
  qrv_address address{};
  address.address[0] = 127;
  address.address[3] = 1;
  address.length = QRV_ADDRESS_IPV4;
  address.port = port;
  return address;
}

}  // namespace

loopback_listener::loopback_listener(loopback_listener&& other) noexcept : handle_(other.handle_), port_(other.port_) {
  other.handle_ = 0;
}

loopback_listener& loopback_listener::operator=(loopback_listener&& other) noexcept {
  if (this != &other) {
    if (handle_ != 0) qrv_net_close_listener(handle_);
    handle_ = other.handle_;
    port_ = other.port_;
    other.handle_ = 0;
  }
  return *this;
}

loopback_listener::~loopback_listener() {
  if (handle_ != 0) qrv_net_close_listener(handle_);
}

std::expected<loopback_listener, os::error> loopback_listener::listen(std::uint16_t port) {
  qrv_address address = loopback(port);
  qrv_listener handle = 0;
  qrv_status status = qrv_net_listen(&address, &handle);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, std::format("listening on 127.0.0.1:{}", port)));
  loopback_listener listener;
  listener.handle_ = handle;
  qrv_address local{};
  if (qrv_net_listener_local(handle, &local) == QRV_OK)
    listener.port_ = static_cast<std::uint16_t>(local.port & 0xffff);
  return listener;
}

std::expected<os::ipc::connection, os::error> loopback_listener::accept() {
  if (handle_ == 0) return std::unexpected(os::make_error(os::condition::closed, "accepting on a closed listener"));
  qrv_connection handle = 0;
  qrv_status status = qrv_net_accept(handle_, &handle);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "accepting a loopback connection"));
  return os::ipc::connection::adopt(handle);
}

std::expected<std::optional<os::ipc::connection>, os::error> loopback_listener::accept_for(
    std::chrono::milliseconds within) {
  if (handle_ == 0) return std::unexpected(os::make_error(os::condition::closed, "accepting on a closed listener"));
  // Longer than the runtime can wait anyway; keeps the product in range.
  constexpr std::int64_t LONGEST_MS = INT64_C(1) << 40;
  auto const ms = std::clamp<std::int64_t>(within.count(), 1, LONGEST_MS);
  qrv_connection handle = 0;
  qrv_status status = qrv_timeout_accept(handle_, static_cast<std::uint64_t>(ms) * 1000000u, &handle);
  if (status == QRV_EAGAIN) return std::optional<os::ipc::connection>();
  // A runtime without bounded waits: the accept blocks, as it did before.
  if (status == QRV_ENOSYS) {
    auto blocking = accept();
    if (!blocking) return std::unexpected(blocking.error());
    return std::optional<os::ipc::connection>(std::move(*blocking));
  }
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "accepting a loopback connection"));
  return std::optional<os::ipc::connection>(os::ipc::connection::adopt(handle));
}

std::expected<os::ipc::connection, os::error> connect_loopback(std::uint16_t port) {
  qrv_address address = loopback(port);
  qrv_connection handle = 0;
  qrv_status status = qrv_net_connect(&address, &handle);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, std::format("connecting to 127.0.0.1:{}", port)));
  return os::ipc::connection::adopt(handle);
}

}  // namespace os::net
