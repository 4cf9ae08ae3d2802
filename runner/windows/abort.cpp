// Ending the process: abort with a message, and exit with a code. Neither
// runs library clean-up; an exit first writes out the access journal, which
// must not be lost.
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

namespace runner::windows {

void win_exit(int32_t code) {
  journal_flush();
  // No library clean-up may run after an image ends itself.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace runner::windows

using namespace runner::windows;

extern "C" {

void qrv_exit(int32_t code) { win_exit(code); }

void qrv_abort(const char* message, uint64_t length) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && message != nullptr && length != 0) {
    DWORD wrote = 0;
    WriteFile(err, message, length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(length), &wrote,
              nullptr);
    WriteFile(err, "\n", 1, &wrote, nullptr);
  }
  TerminateProcess(GetCurrentProcess(), 0xC0000409);
  ExitProcess(0xC0000409);
}

}  // extern "C"
