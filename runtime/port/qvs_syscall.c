/* The one system-call entry of an image: musl's every system call reaches
 * __qvs_syscall, which finds the handler by number in the table the rows
 * files fill (qvs_calls_*.h) and answers as the kernel would. A number
 * without a row answers -ENOSYS, reported once on standard error when
 * QUARVEL_MUSL_TRACE is "enosys". */
#include <errno.h>
#include <stdatomic.h>

#include "runtime/port/qvs_internal.h"

#define QVS_CALL_LIMIT 440

/* First the handlers' declarations, then the table. */
#define QVS_CALL(number, handler) QVS_HANDLER(handler);
#define QVS_QUIET(number)
#include "runtime/port/qvs_calls_core.h"
#include "runtime/port/qvs_calls_fd.h"
#include "runtime/port/qvs_calls_file.h"
#include "runtime/port/qvs_calls_mem.h"
#include "runtime/port/qvs_calls_net.h"
#include "runtime/port/qvs_calls_path.h"
#include "runtime/port/qvs_calls_poll.h"
#include "runtime/port/qvs_calls_proc.h"
#include "runtime/port/qvs_calls_term.h"
#include "runtime/port/qvs_calls_thread.h"
#undef QVS_CALL
#undef QVS_QUIET

static QVS_HANDLER(quiet_enosys) {
  (void)call;
  return -ENOSYS;
}

static qvs_handler* const g_calls[QVS_CALL_LIMIT] = {
#define QVS_CALL(number, handler) [number] = handler,
#define QVS_QUIET(number) [number] = quiet_enosys,
#include "runtime/port/qvs_calls_core.h"
#include "runtime/port/qvs_calls_fd.h"
#include "runtime/port/qvs_calls_file.h"
#include "runtime/port/qvs_calls_mem.h"
#include "runtime/port/qvs_calls_net.h"
#include "runtime/port/qvs_calls_path.h"
#include "runtime/port/qvs_calls_poll.h"
#include "runtime/port/qvs_calls_proc.h"
#include "runtime/port/qvs_calls_term.h"
#include "runtime/port/qvs_calls_thread.h"
#undef QVS_CALL
#undef QVS_QUIET
};

/* 0 undecided, 1 off, 2 on. Written once; a race only asks twice. */
static _Atomic int g_trace;
/* One bit per number up to 8191: set by the caller that reports it. */
static _Atomic unsigned char g_reported[1024];

static int trace_on(void) {
  int decided = atomic_load_explicit(&g_trace, memory_order_relaxed);
  if (decided == 0) {
    char value[16];
    int64_t const n = qrv_env_var("QUARVEL_MUSL_TRACE", 18, value, sizeof value);
    int on = n == 6;
    for (int i = 0; on && i < 6; ++i) on = value[i] == "enosys"[i];
    decided = on ? 2 : 1;
    atomic_store_explicit(&g_trace, decided, memory_order_relaxed);
  }
  return decided == 2;
}

static void trace_absent(long nr) {
  if (!trace_on()) return;
  if (nr >= 0 && nr <= 8191) {
    unsigned char const bit = (unsigned char)(1u << (nr & 7));
    if (atomic_fetch_or(&g_reported[nr >> 3], bit) & bit) return;
  }
  char line[80] = "quarvel-musl: no operation for system call ";
  uint64_t n = 43;
  if (nr < 0) line[n++] = '-';
  unsigned long magnitude = nr < 0 ? 0ul - (unsigned long)nr : (unsigned long)nr;
  char digits[24];
  int d = 0;
  do {
    digits[d++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  qrv_stream_write(qrv_stderr(), line, n);
}

void qvs_trace_banner(void) {
  if (trace_on()) qrv_stream_write(qrv_stderr(), "quarvel-musl 0.28.1\n", 20);
}

long __qvs_syscall(long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
  if (nr >= 0 && nr < QVS_CALL_LIMIT && g_calls[nr] != 0) {
    qvs_call const call = {nr, {a1, a2, a3, a4, a5, a6}};
    return g_calls[nr](&call);
  }
  trace_absent(nr);
  return -ENOSYS;
}

/* The entry of cancellation points; musl's own is assembly with a raw
 * system call. */
long __cancel(void);
long __syscall_cp_asm(int volatile* cancel, long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
  if (*cancel) return __cancel();
  return __qvs_syscall(nr, a1, a2, a3, a4, a5, a6);
}

/* The bounds musl's cancellation handler compares a signal's return address
 * with. Signals are never delivered in an image, so the range is empty and
 * a cancellation acted on there goes to __cancel. */
__asm__(
    ".text\n"
    ".globl __cp_begin\n.hidden __cp_begin\n"
    ".globl __cp_end\n.hidden __cp_end\n"
    ".globl __cp_cancel\n.hidden __cp_cancel\n"
    "__cp_begin:\n__cp_end:\n__cp_cancel:\n"
    "  jmp __cancel\n");
