// Streams and terminals of the Windows runtime layer: the standard streams,
// reads and writes of files, pipes, consoles and sockets, flushing, and the
// mode and size of a console.
//
// A stream handle is the system's handle value itself. Its kind is asked on
// every call: a socket (which the system reports as a pipe) is transferred
// with overlapped I/O, text for a console goes through its UTF-16 interface
// so non-ASCII characters show, and everything else is a plain ReadFile or
// WriteFile. Windows has no signal for a pipe without reader: such a write
// fails with status 8 and the process goes on.
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

#include <cstring>

namespace runner::windows {
namespace {

constexpr DWORD LARGEST_PIECE = 0x7FFFFFFF;
constexpr uint64_t CONSOLE_CHUNK = 4096;
constexpr int CARRY_SLOTS = 4;

// Terminal mode bits of the runtime and the console flags behind them.
constexpr uint64_t MODE_LINE = 0x1;
constexpr uint64_t MODE_ECHO = 0x2;
constexpr uint64_t MODE_RAW = 0x4;
constexpr uint64_t MODE_VT_INPUT = 0x8;
constexpr uint64_t MODE_VT_OUTPUT = 0x10;

// A console's pending bytes: a UTF-8 sequence the last write cut in two.
struct CarrySlot {
  uint64_t console;
  unsigned char pending[4];
  uint32_t count;
};

SRWLOCK g_carry_lock = SRWLOCK_INIT;
CarrySlot g_carry[CARRY_SLOTS];

struct CarryLock {
  CarryLock() { AcquireSRWLockExclusive(&g_carry_lock); }
  ~CarryLock() { ReleaseSRWLockExclusive(&g_carry_lock); }
  CarryLock(CarryLock const&) = delete;
  CarryLock& operator=(CarryLock const&) = delete;
};

HANDLE stream_handle(qrv_stream stream) {
  if (stream == 0 || stream == ~uint64_t{0}) return nullptr;
  return reinterpret_cast<HANDLE>(stream);
}

bool is_socket(HANDLE h) { return GetFileType(h) == FILE_TYPE_PIPE && handle_is_socket(h); }

bool is_console_output(HANDLE h) {
  DWORD mode = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  return GetConsoleMode(h, &mode) && GetConsoleScreenBufferInfo(h, &info);
}

// The slot of a console, claimed on its first write; -1 when all are taken.
int carry_slot(uint64_t console, unsigned char* carry, uint32_t* carried) {
  CarryLock lock;
  *carried = 0;
  for (int i = 0; i < CARRY_SLOTS; ++i) {
    if (g_carry[i].console == console) {
      std::memcpy(carry, g_carry[i].pending, g_carry[i].count);
      *carried = g_carry[i].count;
      g_carry[i].count = 0;
      return i;
    }
  }
  for (int i = 0; i < CARRY_SLOTS; ++i) {
    if (g_carry[i].console == 0) {
      g_carry[i].console = console;
      g_carry[i].count = 0;
      return i;
    }
  }
  return -1;
}

BOOL write_console(HANDLE console, wchar_t const* text, DWORD units, DWORD* written) {
  return WriteConsoleW(console, text, units, written, nullptr);
}

}  // namespace

int64_t console_write(HANDLE console, unsigned char const* data, uint64_t length, ConsoleSink sink) {
  unsigned char chunk[CONSOLE_CHUNK];
  wchar_t wide[CONSOLE_CHUNK];
  uint32_t carried = 0;
  int slot = carry_slot(reinterpret_cast<uint64_t>(console), chunk, &carried);
  if (carried == 0 && length == 0) return 0;
  uint64_t used = 0;   // input bytes taken into chunks
  uint64_t shown = 0;  // input bytes of the chunks written out whole
  while (carried > 0 || used < length) {
    uint64_t fill = carried;
    uint64_t from_input = length - used < CONSOLE_CHUNK - fill ? length - used : CONSOLE_CHUNK - fill;
    std::memcpy(chunk + fill, data + used, from_input);
    fill += from_input;
    used += from_input;
    uint64_t held = utf8_incomplete_tail(chunk, fill);
    uint64_t rest = fill - held;
    unsigned char next[4];
    std::memcpy(next, chunk + rest, held);
    if (used == length && held > 0) {
      // Written in front of the next write to this console.
      if (slot >= 0) {
        CarryLock lock;
        std::memcpy(g_carry[slot].pending, next, held);
        g_carry[slot].count = static_cast<uint32_t>(held);
      }
      carried = 0;
    } else {
      carried = static_cast<uint32_t>(held);
    }
    if (rest > 0) {
      int units = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<char const*>(chunk), static_cast<int>(rest), wide,
                                      static_cast<int>(CONSOLE_CHUNK));
      if (units <= 0) return -QRV_EIO;
      int done = 0;
      while (done < units) {
        DWORD wrote = 0;
        if (!sink(console, wide + done, static_cast<DWORD>(units - done), &wrote)) {
          if (shown > 0) return static_cast<int64_t>(shown);
          return -win_error_status(GetLastError());
        }
        if (wrote == 0) break;  // the rest of this chunk is abandoned
        done += static_cast<int>(wrote);
      }
    }
    shown = used - carried;
    std::memcpy(chunk, next, carried);
  }
  return static_cast<int64_t>(length);
}

uint64_t utf8_incomplete_tail(unsigned char const* chunk, uint64_t length) {
  uint64_t look = length < 4 ? length : 4;
  for (uint64_t back = 1; back <= look; ++back) {
    unsigned char c = chunk[length - back];
    if (c >= 0x80 && c <= 0xBF) continue;
    uint64_t needs = c < 0x80 ? 1 : c <= 0xDF ? (c >= 0xC0 ? 2 : 1) : c <= 0xEF ? 3 : c <= 0xF7 ? 4 : 1;
    return needs > back ? back : 0;
  }
  return 0;
}

bool overlapped_transfer(HANDLE h, void* buffer, uint32_t length, bool write, uint32_t* transferred, uint32_t* error) {
  *transferred = 0;
  *error = 0;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    *error = GetLastError();
    return false;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD bytes = 0;
  BOOL done =
      write ? WriteFile(h, buffer, length, &bytes, &overlapped) : ReadFile(h, buffer, length, &bytes, &overlapped);
  bool ok = true;
  if (done) {
    *transferred = bytes;
  } else if (GetLastError() != ERROR_IO_PENDING) {
    *error = GetLastError();
    ok = false;
  } else if (GetOverlappedResult(h, &overlapped, &bytes, TRUE)) {
    *transferred = bytes;
  } else {
    *error = GetLastError();
    ok = false;
  }
  CloseHandle(event);
  return ok;
}

}  // namespace runner::windows

using namespace runner::windows;

extern "C" {

qrv_stream qrv_stdin(void) { return reinterpret_cast<uint64_t>(GetStdHandle(STD_INPUT_HANDLE)); }
qrv_stream qrv_stdout(void) { return reinterpret_cast<uint64_t>(GetStdHandle(STD_OUTPUT_HANDLE)); }
qrv_stream qrv_stderr(void) { return reinterpret_cast<uint64_t>(GetStdHandle(STD_ERROR_HANDLE)); }

uint64_t qrv_stream_props(qrv_stream stream) {
  HANDLE h = stream_handle(stream);
  DWORD mode = 0;
  return h != nullptr && GetConsoleMode(h, &mode) ? 1 : 0;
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
  if (h == nullptr || (buffer == nullptr && capacity != 0)) return -QRV_EINVAL;
  DWORD want = capacity > LARGEST_PIECE ? LARGEST_PIECE : static_cast<DWORD>(capacity);
  bool socket = is_socket(h);
  DWORD error = 0;
  if (socket) {
    if (read_shutdown_test(stream)) return 0;
    uint32_t got = 0, failure = 0;
    if (overlapped_transfer(h, buffer, want, false, &got, &failure)) return got;
    // A read that another thread's shutdown cancelled ends as end of input.
    if (read_shutdown_test(stream)) return 0;
    error = failure;
  } else {
    bool taken = false;
    int64_t pending = pending_stream_read(h, buffer, want, &taken);
    if (taken) return pending;
    DWORD got = 0;
    if (ReadFile(h, buffer, want, &got, nullptr)) return got;
    error = GetLastError();
  }
  // A pipe whose writer has gone reads as end of input.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return -win_error_status(error);
}

int64_t qrv_stream_write(qrv_stream stream, void const* data, uint64_t length) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr || (data == nullptr && length != 0)) return -QRV_EINVAL;
  if (length == 0) return 0;
  bool socket = is_socket(h);
  if (!socket && is_console_output(h)) {
    return console_write(h, static_cast<unsigned char const*>(data), length, write_console);
  }
  uint64_t done = 0;
  while (done < length) {
    uint64_t rest = length - done;
    DWORD piece = rest > LARGEST_PIECE ? LARGEST_PIECE : static_cast<DWORD>(rest);
    void* at = const_cast<char*>(static_cast<char const*>(data)) + done;
    uint32_t wrote = 0, error = 0;
    bool ok = false;
    if (socket) {
      ok = overlapped_transfer(h, at, piece, true, &wrote, &error);
    } else {
      DWORD plain = 0;
      ok = WriteFile(h, at, piece, &plain, nullptr) != 0;
      wrote = plain;
      if (!ok) error = GetLastError();
    }
    if (!ok) {
      if (done > 0) break;
      return -win_error_status(error);
    }
    if (wrote == 0) break;
    done += wrote;
  }
  return static_cast<int64_t>(done);
}

qrv_status qrv_terminal_get_mode(qrv_stream stream, uint64_t* mode) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr || mode == nullptr) return QRV_EINVAL;
  DWORD console = 0;
  if (!GetConsoleMode(h, &console)) return QRV_ENOSYS;
  CONSOLE_SCREEN_BUFFER_INFO info;
  uint64_t bits = 0;
  if (GetConsoleScreenBufferInfo(h, &info)) {
    if (console & ENABLE_VIRTUAL_TERMINAL_PROCESSING) bits |= MODE_VT_OUTPUT;
  } else {
    if (console & ENABLE_LINE_INPUT) bits |= MODE_LINE;
    if (console & ENABLE_ECHO_INPUT) bits |= MODE_ECHO;
    if ((console & ENABLE_PROCESSED_INPUT) == 0) bits |= MODE_RAW;
    if ((console & ENABLE_VIRTUAL_TERMINAL_INPUT) && (console & ENABLE_LINE_INPUT) == 0) bits |= MODE_VT_INPUT;
  }
  *mode = bits;
  return QRV_OK;
}

qrv_status qrv_terminal_set_mode(qrv_stream stream, uint32_t bits) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr) return QRV_EINVAL;
  DWORD current = 0;
  if (!GetConsoleMode(h, &current)) return QRV_ENOSYS;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(h, &info)) {
    DWORD wanted = (bits & MODE_VT_OUTPUT) ? current | ENABLE_VIRTUAL_TERMINAL_PROCESSING
                                           : current & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // A console that refuses the change still answers: callers fall back to
    // plain text.
    if (wanted != current) SetConsoleMode(h, wanted);
    return QRV_OK;
  }
  DWORD mode = current & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  if (bits & MODE_LINE) mode |= ENABLE_LINE_INPUT;
  if (bits & MODE_ECHO) mode |= ENABLE_ECHO_INPUT;
  if ((bits & MODE_RAW) == 0) mode |= ENABLE_PROCESSED_INPUT;
  bool asked = (bits & MODE_VT_INPUT) != 0;
  bool reported = (current & ENABLE_VIRTUAL_TERMINAL_INPUT) && (current & ENABLE_LINE_INPUT) == 0;
  if (!asked) {
    mode &= ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_INPUT);
  } else if (!reported && (bits & MODE_LINE) == 0) {
    if (SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_INPUT)) return QRV_OK;
    mode &= ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_INPUT);
  }
  return SetConsoleMode(h, mode) ? QRV_OK : QRV_ENOSYS;
}

qrv_status qrv_terminal_size(qrv_stream stream, uint64_t* columns, uint64_t* rows) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr || columns == nullptr || rows == nullptr) return QRV_EINVAL;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(h, &info)) return QRV_ENOSYS;
  *columns = static_cast<uint64_t>(info.srWindow.Right - info.srWindow.Left + 1);
  *rows = static_cast<uint64_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
  return QRV_OK;
}

uint64_t qrv_terminal_props(qrv_stream stream) {
  HANDLE h = stream_handle(stream);
  if (h == nullptr) return 0;
  DWORD mode = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  uint64_t kind = GetConsoleMode(h, &mode) ? 1 : 0;
  return GetConsoleScreenBufferInfo(h, &info) ? kind + 2 : kind;
}

}  // extern "C"
