// Timed operations: stream reads and writes, accepts, datagram receives and
// process waits with a limit on the wait.
//
// Every wait is on a handle: sockets are polled by the system (WSAPoll),
// processes waited for directly, and an anonymous pipe, which cannot be
// waited on itself, through a helper thread that makes a read of zero bytes
// of it: that read returns once data or the end of the pipe is there and
// takes nothing, and the wait is on the helper thread. A wait that runs out
// cancels the helper's read. Time-outs are nanoseconds honoured in whole
// milliseconds: 0 waits without limit, anything below 1 ms only looks
// whether the handle is ready, without waiting; poll over many descriptors
// probes each that way, and a millisecond per idle one would add up.
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

#include <algorithm>

namespace runner::windows {
namespace {

constexpr uint64_t NS_PER_MS = 1000000;
constexpr DWORD LONGEST_WAIT = 0x7FFFFFFF;
constexpr SIZE_T HELPER_STACK = 65536;

enum : LONG { ZERO_READ_IDLE = 0, ZERO_READ_RUNNING = 1, ZERO_READ_CANCELLED = 2 };

struct ZeroRead {
  HANDLE pipe;
  volatile LONG state;
};

DWORD WINAPI zero_read(void* parameter) {
  auto* request = static_cast<ZeroRead*>(parameter);
  if (InterlockedCompareExchange(&request->state, ZERO_READ_RUNNING, ZERO_READ_IDLE) != ZERO_READ_IDLE) return 0;
  char unused = 0;
  DWORD got = 0;
  ReadFile(request->pipe, &unused, 0, &got, nullptr);
  return 0;
}

// Waits until a pipe has data or has lost its writer: 0 ready, 2 timed out,
// or the status of the failure.
int32_t pipe_readable(HANDLE pipe, DWORD milliseconds) {
  ZeroRead request{pipe, ZERO_READ_IDLE};
  HANDLE helper = CreateThread(nullptr, HELPER_STACK, zero_read, &request, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (helper == nullptr) return win_error_status(GetLastError());
  DWORD waited = WaitForSingleObject(helper, milliseconds);
  int32_t status = waited == WAIT_OBJECT_0 ? QRV_OK : QRV_EAGAIN;
  if (waited != WAIT_OBJECT_0 &&
      InterlockedCompareExchange(&request.state, ZERO_READ_CANCELLED, ZERO_READ_IDLE) == ZERO_READ_RUNNING) {
    // The helper may not have reached the system's wait yet when the first
    // cancel comes; it is asked again until its read has ended.
    do {
      CancelSynchronousIo(helper);
    } while (WaitForSingleObject(helper, 1) == WAIT_TIMEOUT);
  }
  WaitForSingleObject(helper, INFINITE);
  CloseHandle(helper);
  return status;
}

// Readiness of a stream for reading or writing: 0 ready, 2 timed out, 7 a
// stream that cannot be waited on (a console or another device).
int32_t stream_wait(HANDLE h, bool write, uint64_t timeout) {
  DWORD milliseconds = wait_milliseconds(timeout);
  if (winsock_load() && handle_is_socket(h)) {
    int ready = socket_poll(reinterpret_cast<uint64_t>(h), write,
                            milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
    if (ready > 0) return QRV_OK;
    if (ready == 0) return QRV_EAGAIN;
    int32_t status = socket_error_status();
    return status == QRV_OK || status == QRV_EAGAIN ? status : QRV_ENOSYS;
  }
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_DISK) return QRV_OK;
  if (type != FILE_TYPE_PIPE) return QRV_ENOSYS;
  if (write) return QRV_OK;  // writes to pipes are not waited for
  DWORD available = 0;
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
    DWORD error = GetLastError();
    // The read that follows reports the end of input.
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? QRV_OK : QRV_ENOSYS;
  }
  // Without a limit the read itself waits.
  if (available > 0 || milliseconds == INFINITE) return QRV_OK;
  if (milliseconds == 0) return QRV_EAGAIN;
  return pipe_readable(h, milliseconds);
}

// A pipe the system cannot look into (PeekNamedPipe unsupported, as for the
// host's own pipes and sockets under a compatibility layer) is read by a
// helper thread into a buffer of the runner's; a timed read waits for that
// read, and a read that finds it pending or filled takes from it first, so
// no byte is lost or reordered whichever of the two comes next. The helper
// stays for the stream's later reads and reads only when asked: a thread
// per read cost a hover several milliseconds under the compatibility layer.
constexpr DWORD PENDING_PIECE = 65536;
constexpr int PENDING_STREAMS = 8;

struct PendingRead {
  HANDLE stream = nullptr;
  HANDLE wanted = nullptr;  // set to ask the helper for one read
  HANDLE done = nullptr;    // set once the helper's read has ended
  HANDLE helper = nullptr;  // the stream's helper, once one was needed
  bool reading = false;     // a read was asked and not yet taken
  char data[PENDING_PIECE];
  DWORD length = 0;
  DWORD offset = 0;
  DWORD error = 0;
  bool ended = false;  // end of input: every later read answers 0
};

SRWLOCK g_pending_lock = SRWLOCK_INIT;
PendingRead* g_pending[PENDING_STREAMS] = {};

PendingRead* pending_for(HANDLE h, bool make) {
  AcquireSRWLockExclusive(&g_pending_lock);
  PendingRead* found = nullptr;
  for (PendingRead* entry : g_pending)
    if (entry != nullptr && entry->stream == h) found = entry;
  if (found == nullptr && make) {
    for (PendingRead*& slot : g_pending) {
      if (slot != nullptr) continue;
      auto* entry = static_cast<PendingRead*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(PendingRead)));
      HANDLE done = entry == nullptr ? nullptr : CreateEventW(nullptr, TRUE, FALSE, nullptr);
      HANDLE wanted = done == nullptr ? nullptr : CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (wanted == nullptr) {
        if (done != nullptr) CloseHandle(done);
        if (entry != nullptr) HeapFree(GetProcessHeap(), 0, entry);
        break;
      }
      entry->stream = h;
      entry->done = done;
      entry->wanted = wanted;
      slot = found = entry;
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_pending_lock);
  return found;
}

// The helper: one read each time it is asked, until the end of input.
DWORD WINAPI pending_read(void* parameter) {
  auto* entry = static_cast<PendingRead*>(parameter);
  bool ended = false;
  while (!ended && WaitForSingleObject(entry->wanted, INFINITE) == WAIT_OBJECT_0) {
    DWORD got = 0;
    if (ReadFile(entry->stream, entry->data, PENDING_PIECE, &got, nullptr)) {
      entry->length = got;
      ended = got == 0;
    } else {
      DWORD error = GetLastError();
      ended = error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
      entry->error = ended ? 0 : error;
    }
    entry->ended = ended;
    SetEvent(entry->done);
  }
  return 0;
}

// Whether a pipe can only be read through a helper.
bool needs_pending_read(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_PIPE || (winsock_load() && handle_is_socket(h))) return false;
  DWORD available = 0;
  return !PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_NOT_SUPPORTED;
}

// Waits up to the limit for the entry's read (asking for one when none is
// under way) and takes what it read: the count, 0 at the end of input, or
// minus the status (EAGAIN once the limit has passed).
int64_t take_pending(PendingRead* entry, void* buffer, uint64_t capacity, DWORD milliseconds) {
  // While a read is under way only the helper writes the entry.
  if (!entry->reading && entry->ended) return 0;
  if (!entry->reading && entry->offset == entry->length) {
    if (entry->helper == nullptr) {
      entry->helper =
          CreateThread(nullptr, HELPER_STACK, pending_read, entry, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
      if (entry->helper == nullptr) return -win_error_status(GetLastError());
    }
    entry->length = entry->offset = entry->error = 0;
    ResetEvent(entry->done);
    entry->reading = true;
    SetEvent(entry->wanted);
  }
  if (entry->reading) {
    if (WaitForSingleObject(entry->done, milliseconds) != WAIT_OBJECT_0) return -QRV_EAGAIN;
    entry->reading = false;
    if (entry->error != 0) {
      DWORD error = entry->error;
      entry->error = 0;
      return -win_error_status(error);
    }
    if (entry->ended) return 0;
  }
  DWORD n = static_cast<DWORD>(std::min<uint64_t>(capacity, entry->length - entry->offset));
  CopyMemory(buffer, entry->data + entry->offset, n);
  entry->offset += n;
  return n;
}

HANDLE stream_of(qrv_stream stream) {
  if (stream == 0 || stream == ~uint64_t{0}) return nullptr;
  return reinterpret_cast<HANDLE>(stream);
}

}  // namespace

int64_t pending_stream_read(HANDLE h, void* buffer, uint64_t capacity, bool* taken) {
  PendingRead* entry = pending_for(h, false);
  *taken = entry != nullptr;
  return entry == nullptr ? 0 : take_pending(entry, buffer, capacity, INFINITE);
}

DWORD wait_milliseconds(uint64_t nanoseconds) {
  if (nanoseconds == 0) return INFINITE;
  if (nanoseconds < NS_PER_MS) return 0;
  uint64_t ms = nanoseconds / NS_PER_MS;
  return ms > LONGEST_WAIT ? LONGEST_WAIT : static_cast<DWORD>(ms);
}

}  // namespace runner::windows

using namespace runner::windows;

extern "C" {

uint64_t qrv_timeout_granularity(void) { return QRV_TIMEOUT_GRANULARITY_NS; }

int64_t qrv_timeout_read(qrv_stream stream, void* buffer, uint64_t capacity, uint64_t timeout_ns) {
  if (capacity == 0) return 0;
  HANDLE h = stream_of(stream);
  if (h == nullptr) return -QRV_EINVAL;
  if (winsock_load() && read_shutdown_test(stream) && handle_is_socket(h)) return 0;
  if (PendingRead* entry = pending_for(h, false))
    return take_pending(entry, buffer, capacity, wait_milliseconds(timeout_ns));
  int32_t s = stream_wait(h, false, timeout_ns);
  if (s == QRV_ENOSYS && needs_pending_read(h)) {
    if (PendingRead* entry = pending_for(h, true))
      return take_pending(entry, buffer, capacity, wait_milliseconds(timeout_ns));
  }
  if (s != QRV_OK) return -s;
  return qrv_stream_read(stream, buffer, capacity);
}

int64_t qrv_timeout_write(qrv_stream stream, void const* data, uint64_t length, uint64_t timeout_ns) {
  if (length == 0) return 0;
  HANDLE h = stream_of(stream);
  if (h == nullptr) return -QRV_EINVAL;
  if (int32_t s = stream_wait(h, true, timeout_ns); s != QRV_OK) return -s;
  return qrv_stream_write(stream, data, length);
}

qrv_status qrv_timeout_accept(qrv_listener listener, uint64_t timeout_ns, qrv_connection* connection) {
  if (connection == nullptr || listener == 0) return QRV_EINVAL;
  HANDLE h = handle_decode(listener);
  if (h == nullptr) return QRV_EINVAL;
  if (!winsock_load()) return QRV_ENOSYS;
  DWORD milliseconds = wait_milliseconds(timeout_ns);
  int ready =
      socket_poll(reinterpret_cast<uint64_t>(h), false, milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
  if (ready == 0) return QRV_EAGAIN;
  if (ready < 0) {
    int32_t status = socket_error_status();
    if (status != QRV_OK) return status;
  }
  return qrv_net_accept(listener, connection);
}

int64_t qrv_timeout_recv_from(qrv_socket socket, void* buffer, uint64_t capacity, qrv_address* sender,
                              uint64_t timeout_ns) {
  HANDLE h = socket == 0 ? nullptr : handle_decode(socket);
  if (h == nullptr) return -QRV_EINVAL;
  if (!winsock_load()) return -QRV_ENOSYS;
  DWORD milliseconds = wait_milliseconds(timeout_ns);
  int ready =
      socket_poll(reinterpret_cast<uint64_t>(h), false, milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
  if (ready == 0) return -QRV_EAGAIN;
  if (ready < 0) {
    int32_t status = socket_error_status();
    if (status != QRV_OK) return -status;
  }
  return qrv_datagram_recv_from(socket, buffer, capacity, sender);
}

qrv_status qrv_timeout_wait_process(qrv_process process, uint64_t timeout_ns, uint32_t* status, int32_t* how) {
  HANDLE h = process_native(process);
  if (h == nullptr) return QRV_EINVAL;
  DWORD waited = WaitForSingleObject(h, wait_milliseconds(timeout_ns));
  if (waited == WAIT_OBJECT_0) return qrv_process_wait(process, status, how);
  if (waited == WAIT_TIMEOUT) return QRV_EAGAIN;
  return win_error_status(GetLastError());
}

}  // extern "C"
