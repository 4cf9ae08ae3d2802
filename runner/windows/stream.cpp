// Streams and terminals of the Windows runtime layer: the standard streams,
// plain reads and writes of files and pipes, and flushing. Terminal modes and
// sizes are not available in this build yet (status 7).
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

namespace runner::windows {

namespace {

HANDLE stream_handle(qrv_stream stream) {
  if (stream == 0 || stream == ~uint64_t{0}) return nullptr;
  return reinterpret_cast<HANDLE>(stream);
}

}  // namespace
}  // namespace runner::windows

using namespace runner::windows;

extern "C" {

qrv_stream qrv_stdin(void) { return reinterpret_cast<uint64_t>(GetStdHandle(STD_INPUT_HANDLE)); }
qrv_stream qrv_stdout(void) { return reinterpret_cast<uint64_t>(GetStdHandle(STD_OUTPUT_HANDLE)); }
qrv_stream qrv_stderr(void) { return reinterpret_cast<uint64_t>(GetStdHandle(STD_ERROR_HANDLE)); }

uint64_t qrv_stream_props(qrv_stream stream) {
  (void)stream;
  return 0;
}

qrv_status qrv_stream_flush(qrv_stream stream) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr) return QRV_EINVAL;
  // Only disk files hold written data back; flushing a pipe would wait until
  // the reader has taken everything.
  if (GetFileType(h) != FILE_TYPE_DISK) return QRV_OK;
  if (FlushFileBuffers(h)) return QRV_OK;
  return win_error_status(GetLastError());
}

int64_t qrv_stream_read(qrv_stream stream, void* buffer, uint64_t capacity) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr || (buffer == nullptr && capacity != 0)) return -1;
  DWORD got = 0;
  DWORD want = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
  if (ReadFile(h, buffer, want, &got, nullptr)) return got;
  DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return -win_error_status(error);
}

int64_t qrv_stream_write(qrv_stream stream, const void* data, uint64_t length) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr || (data == nullptr && length != 0)) return -1;
  uint64_t done = 0;
  while (done < length) {
    uint64_t rest = length - done;
    DWORD piece = rest > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(rest);
    DWORD wrote = 0;
    if (!WriteFile(h, static_cast<const char*>(data) + done, piece, &wrote, nullptr)) {
      if (done > 0) break;
      return -win_error_status(GetLastError());
    }
    if (wrote == 0) break;
    done += wrote;
  }
  return static_cast<int64_t>(done);
}

qrv_status qrv_terminal_get_mode(qrv_stream, uint64_t*) { return QRV_ENOSYS; }
uint64_t qrv_terminal_props(qrv_stream) { return 0; }
qrv_status qrv_terminal_set_mode(qrv_stream, uint32_t) { return QRV_ENOSYS; }
qrv_status qrv_terminal_size(qrv_stream, uint64_t*, uint64_t*) { return QRV_ENOSYS; }

}  // extern "C"
