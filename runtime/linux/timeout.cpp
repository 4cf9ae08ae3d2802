// Timed operations: stream reads and writes, accepts, datagram receives and
// process waits with a limit on the wait.
//
// Every wait is a poll on the descriptor (a pidfd for processes), so waiting
// costs no processor time. Time-outs are nanoseconds honoured in whole
// milliseconds: 0 waits without limit, anything below 1 ms only looks
// whether the descriptor is ready, without waiting.
#include "runtime/linux/internal.h"

#include <cerrno>
#include <ctime>

#include <poll.h>

using namespace qrv_linux;

namespace {

int milliseconds_of(uint64_t ns) {
  if (ns == 0) return -1;
  if (ns < 1000000) return 0;
  uint64_t ms = ns / 1000000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

uint64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// 0 when ready (or hung up: the operation that follows reports it), 2 on
// time-out, else a status.
int32_t wait_ready(int fd, short events, uint64_t timeout_ns) {
  int rc = poll_one(fd, events, milliseconds_of(timeout_ns));
  if (rc > 0) return QRV_OK;
  return rc == 0 ? QRV_EAGAIN : status_of_errno(errno);
}

}  // namespace

int qrv_linux::poll_one(int fd, short events, int timeout_ms) {
  uint64_t deadline = timeout_ms < 0 ? 0 : now_ms() + static_cast<uint64_t>(timeout_ms);
  while (true) {
    pollfd pfd{fd, events, 0};
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc >= 0 || errno != EINTR) return rc;
    if (timeout_ms >= 0) {
      uint64_t now = now_ms();
      if (now >= deadline) return 0;
      timeout_ms = static_cast<int>(deadline - now);
    }
  }
}

extern "C" {

uint64_t qrv_timeout_granularity(void) { return QRV_TIMEOUT_GRANULARITY_NS; }

int64_t qrv_timeout_read(qrv_stream stream, void* buffer, uint64_t capacity, uint64_t timeout_ns) {
  if (capacity == 0) return 0;
  int fd = stream_fd(stream);
  if (fd < 0) return negated(QRV_EINVAL);
  if (read_shut(fd)) return 0;
  if (int32_t s = wait_ready(fd, POLLIN, timeout_ns); s != QRV_OK) return negated(s);
  return qrv_stream_read(stream, buffer, capacity);
}

int64_t qrv_timeout_write(qrv_stream stream, void const* data, uint64_t length, uint64_t timeout_ns) {
  if (length == 0) return 0;
  int fd = stream_fd(stream);
  if (fd < 0) return negated(QRV_EINVAL);
  if (int32_t s = wait_ready(fd, POLLOUT, timeout_ns); s != QRV_OK) return negated(s);
  return qrv_stream_write(stream, data, length);
}

qrv_status qrv_timeout_accept(qrv_listener listener, uint64_t timeout_ns, qrv_connection* connection) {
  int fd = handle_fd(listener, Kind::listener);
  if (fd < 0 || connection == nullptr) return QRV_EINVAL;
  if (int32_t s = wait_ready(fd, POLLIN, timeout_ns); s != QRV_OK) return s;
  return qrv_net_accept(listener, connection);
}

int64_t qrv_timeout_recv_from(qrv_socket socket, void* buffer, uint64_t capacity, qrv_address* sender,
                              uint64_t timeout_ns) {
  int fd = handle_fd(socket, Kind::datagram);
  if (fd < 0) return negated(QRV_EINVAL);
  if (int32_t s = wait_ready(fd, POLLIN, timeout_ns); s != QRV_OK) return negated(s);
  return qrv_datagram_recv_from(socket, buffer, capacity, sender);
}

qrv_status qrv_timeout_wait_process(qrv_process process, uint64_t timeout_ns, uint32_t* status, int32_t* how) {
  return process_wait_ms(process, milliseconds_of(timeout_ns), status, how);
}

}  // extern "C"
