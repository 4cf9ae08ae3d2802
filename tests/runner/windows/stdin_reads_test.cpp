// Timed reads of a standard input the system cannot look into (a host
// socket under Wine, read through the runner's helper): stdin_reads.sh
// starts this child on such a socket and sends each piece only once the
// child has said it waits, so every read that runs out of time is followed
// by the piece it must not lose.
#include "runtime/interface/qrv.h"
#include "tests/runner/windows/helpers.h"

namespace {

// Echoes its input. Odd pieces are taken by a plain read that follows the
// timed read that ran out (it must get the helper's read under way), even
// ones by timed reads; the rest of a piece comes from the helper's buffer
// a few bytes at a time. After the end of input both kinds answer 0 again.
WINDOWS_CHILD(timed_stdin_echo) {
  qrv_stream in = qrv_stdin(), out = qrv_stdout(), err = qrv_stderr();
  char buffer[7];
  uint64_t pieces = 0;
  bool waiting = false;
  while (true) {
    int64_t got = qrv_timeout_read(in, buffer, sizeof buffer, 1000000);
    if (got == -QRV_EAGAIN) {
      if (!waiting) qrv_stream_write(err, "waiting\n", 8);
      waiting = true;
      if (pieces % 2 == 0) continue;
      got = qrv_stream_read(in, buffer, sizeof buffer);
    }
    CHILD_EXPECT(got >= 0);
    if (got == 0) break;
    if (waiting) ++pieces;
    waiting = false;
    CHILD_EXPECT(qrv_stream_write(out, buffer, static_cast<uint64_t>(got)) == got);
  }
  CHILD_EXPECT(qrv_timeout_read(in, buffer, sizeof buffer, 1000000) == 0);
  CHILD_EXPECT(qrv_stream_read(in, buffer, sizeof buffer) == 0);
  return 0;
}

}  // namespace
