/* Terminal control: the Linux termios and window-size requests on the
 * runtime's console mode bits. Only a standard stream the runtime reports
 * as a console is a terminal; everything else answers ENOTTY, so isatty is
 * false for files, pipes, sockets and redirected streams.
 *
 * The one piece of state is the input translation the console cannot make
 * itself in raw input (ISTRIP, ICRNL); the read path applies it. */
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_proc.h"

#pragma weak qrv_terminal_get_mode
#pragma weak qrv_terminal_set_mode
#pragma weak qrv_terminal_size

/* The runtime's console mode bits. */
enum { MODE_LINE = 1, MODE_ECHO = 2, MODE_RAW = 4, MODE_VT_INPUT = 8 };

static uint32_t g_term_alter;

uint32_t qvs_term_alter(void) { return __atomic_load_n(&g_term_alter, __ATOMIC_RELAXED); }

long qvs_termios_get(qrv_stream stream, struct termios* t) {
  if (!t) return -EFAULT;
  if (!qrv_terminal_get_mode) return -ENOTTY;
  uint64_t mode = 0;
  qrv_status s = qrv_terminal_get_mode(stream, &mode);
  if (s != QRV_OK) return -qvs_errno((uint32_t)s);
  memset(t, 0, sizeof *t);
  t->c_iflag = ((mode & MODE_VT_INPUT) ? 0 : ICRNL) | qvs_term_alter() | ((mode & MODE_RAW) ? 0 : IXON);
  t->c_oflag = OPOST | ONLCR;
  t->c_cflag = B38400 | CS8 | CREAD;
  t->c_lflag = ((mode & MODE_LINE) ? ICANON | ECHOE | ECHOK : 0) | ((mode & MODE_ECHO) ? ECHO : 0) |
               ((mode & MODE_RAW) ? 0 : ISIG | IEXTEN);
  static unsigned char const cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22};
  memcpy(t->c_cc, cc, sizeof cc);
  return 0;
}

long qvs_termios_set(qrv_stream stream, struct termios const* t) {
  if (!t) return -EFAULT;
  if (!qrv_terminal_set_mode) return -ENOTTY;
  uint32_t mode = ((t->c_lflag & ICANON) ? MODE_LINE : 0) | ((t->c_lflag & ECHO) ? MODE_ECHO : 0) |
                  ((t->c_lflag & ISIG) ? 0 : MODE_RAW);
  uint32_t translations = t->c_iflag & (ISTRIP | INLCR | IGNCR | ICRNL);
  int emulate = !(t->c_lflag & (ICANON | ECHO)) && translations && !(translations & (INLCR | IGNCR));
  if (!translations || emulate) mode |= MODE_VT_INPUT;
  qrv_status s = qrv_terminal_set_mode(stream, mode);
  if (s != QRV_OK) return -qvs_errno((uint32_t)s);
  /* Carried out by the read path only where the console really delivers
   * virtual-terminal input, in which it makes no translation itself. */
  uint64_t now = 0;
  int delivered =
      emulate && qrv_terminal_get_mode && qrv_terminal_get_mode(stream, &now) == QRV_OK && (now & MODE_VT_INPUT);
  __atomic_store_n(&g_term_alter, delivered ? translations : 0, __ATOMIC_RELAXED);
  return 0;
}

long qvs_winsize_get(qrv_stream stream, struct winsize* w) {
  if (!w) return -EFAULT;
  uint64_t columns = 0, rows = 0;
  if (!qrv_terminal_size || qrv_terminal_size(stream, &columns, &rows) != QRV_OK) columns = rows = 0;
  memset(w, 0, sizeof *w);
  w->ws_row = (unsigned short)rows;
  w->ws_col = (unsigned short)columns;
  return 0;
}

long qvs_ioctl(long fd, unsigned long request, void* arg) {
  qvs_desc* d = qvs_desc_pin((int)fd);
  if (!d) return -EBADF;
  qrv_stream stream = d->stream;
  int console = d->kind == QVS_KIND_STREAM && (qrv_stream_props(stream) & 1);
  qvs_desc_unpin(d);
  if (!console) return -ENOTTY;
  switch (request) {
    case TCGETS: return qvs_termios_get(stream, (struct termios*)arg);
    case TCSETS:
    case TCSETSW:
    case TCSETSF: return qvs_termios_set(stream, (struct termios const*)arg);
    case TIOCGWINSZ: return qvs_winsize_get(stream, (struct winsize*)arg);
    default: return -ENOTTY;
  }
}

void qvs_term_translate(qvs_desc const* d, unsigned char* bytes, long n) {
  uint32_t alter = qvs_term_alter();
  if (n <= 0 || !alter || d->kind != QVS_KIND_STREAM || !(qrv_stream_props(d->stream) & 1)) return;
  for (long i = 0; i < n; i++) {
    if (alter & ISTRIP) bytes[i] &= 0x7f;
    if ((alter & ICRNL) && bytes[i] == '\r') bytes[i] = '\n';
  }
}

QVS_HANDLER(qvs_sys_ioctl) { return qvs_ioctl(call->a[0], (unsigned long)call->a[1], (void*)call->a[2]); }
