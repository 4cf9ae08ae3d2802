// The standard streams, one runtime call per operation: callers loop and
// keep frames whole themselves.
#include "zuvolibs/os/stdio.h"

#include <algorithm>
#include <mutex>

#include "runtime/interface/qrv.h"

namespace os::stdio {

namespace {

std::mutex g_output_failure_lock;
std::optional<os::error> g_output_failure;

std::expected<void, os::error> write_stream(qrv_stream stream, std::string_view bytes, std::string_view what) {
  if (bytes.empty()) return {};
  std::int64_t wrote = qrv_stream_write(stream, bytes.data(), bytes.size());
  if (wrote < 0) return std::unexpected(os::from_qrv(static_cast<int>(-wrote), what));
  if (static_cast<std::uint64_t>(wrote) != bytes.size())
    return std::unexpected(os::make_error(os::condition::io_error, what));
  return {};
}

}  // namespace

namespace detail {

std::expected<std::string, os::error> read_once(std::uint64_t stream, std::uint64_t n, std::string_view what) {
  std::string buffer(static_cast<std::size_t>(n), '\0');
  std::int64_t got = qrv_stream_read(stream, buffer.data(), n);
  if (got == -QRV_EPIPE) return std::string();
  if (got < 0) return std::unexpected(os::from_qrv(static_cast<int>(-got), what));
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

std::expected<std::optional<std::string>, os::error> read_once_for(std::uint64_t stream, std::uint64_t n,
                                                                   std::chrono::milliseconds within,
                                                                   std::string_view what) {
  std::string buffer(static_cast<std::size_t>(n), '\0');
  // Longer than the runtime can wait anyway; keeps the product in range.
  constexpr std::int64_t LONGEST_MS = INT64_C(1) << 40;
  std::uint64_t const ns =
      within.count() <= 0 ? 1
                          : static_cast<std::uint64_t>(std::min<std::int64_t>(within.count(), LONGEST_MS)) * 1000000u;
  std::int64_t got = qrv_timeout_read(stream, buffer.data(), n, ns);
  if (got >= 0) {
    buffer.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>(std::move(buffer));
  }
  if (got == -QRV_EPIPE) return std::optional<std::string>(std::string());
  if (got == -QRV_EAGAIN) return std::optional<std::string>();
  if (got == -QRV_ENOSYS) {
    auto blocking = read_once(stream, n, what);
    if (!blocking) return std::unexpected(blocking.error());
    return std::optional<std::string>(std::move(*blocking));
  }
  return std::unexpected(os::from_qrv(static_cast<int>(-got), what));
}

}  // namespace detail

std::expected<std::string, os::error> read_input(std::uint64_t n) {
  return detail::read_once(qrv_stdin(), n, "reading standard input");
}

std::expected<std::optional<std::string>, os::error> read_input_for(std::uint64_t n, std::chrono::milliseconds within) {
  return detail::read_once_for(qrv_stdin(), n, within, "reading standard input");
}

std::expected<void, os::error> write_output(std::string_view bytes) {
  auto written = write_stream(qrv_stdout(), bytes, "writing standard output");
  if (!written) {
    std::lock_guard lock(g_output_failure_lock);
    if (!g_output_failure) g_output_failure = written.error();
  }
  return written;
}

std::expected<std::size_t, os::error> write_output_for(std::string_view bytes, std::chrono::milliseconds within) {
  if (bytes.empty()) return 0;
  // A pipe that has room takes this much without blocking, whoever reads it.
  constexpr std::size_t SLICE = 4096;
  std::uint64_t const ns = within.count() <= 0 ? 1 : static_cast<std::uint64_t>(within.count()) * 1000000u;
  std::int64_t wrote = qrv_timeout_write(qrv_stdout(), bytes.data(), std::min(bytes.size(), SLICE), ns);
  if (wrote >= 0) return static_cast<std::size_t>(wrote);
  if (wrote == -QRV_EAGAIN) return 0;
  if (wrote == -QRV_ENOSYS) {
    if (auto written = write_output(bytes); !written) return std::unexpected(written.error());
    return bytes.size();
  }
  auto failure = os::from_qrv(static_cast<int>(-wrote), "writing standard output");
  std::lock_guard lock(g_output_failure_lock);
  if (!g_output_failure) g_output_failure = failure;
  return std::unexpected(failure);
}

std::optional<os::error> output_failure() {
  std::lock_guard lock(g_output_failure_lock);
  return g_output_failure;
}

std::expected<void, os::error> write_error(std::string_view bytes) {
  return write_stream(qrv_stderr(), bytes, "writing standard error");
}

}  // namespace os::stdio
