/* Terminal control: only a standard stream the runtime calls a console is a
 * terminal. Run with PORT_CONSOLE set on a console 120 columns wide and 30
 * rows high, the image also checks the modes and the window size. */
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"

static void only_consoles_are_terminals(void) {
  struct termios t;
  struct winsize w;
  EXPECT_ERRNO(ioctl(900, TCGETS, &t), EBADF);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT(s >= 0);
  EXPECT_ERRNO(ioctl(s, TCGETS, &t), ENOTTY);
  EXPECT_ERRNO(ioctl(s, TIOCGWINSZ, &w), ENOTTY);
  EXPECT(!isatty(s));
  if (getenv("PORT_CONSOLE")) return;
  /* Under the test runner the standard streams are pipes or files. */
  EXPECT(!isatty(1));
  EXPECT_ERRNO(tcgetattr(1, &t), ENOTTY);
}

static void console_modes_and_size(void) {
  if (!getenv("PORT_CONSOLE")) return;
  EXPECT(isatty(0) && isatty(1));
  struct termios t;
  EXPECT(tcgetattr(0, &t) == 0);
  /* A fresh console: line input with echo and signals. */
  EXPECT(t.c_lflag == 0x803b);
  EXPECT(t.c_iflag & IXON);
  EXPECT(t.c_cc[VINTR] == 3 && t.c_cc[VEOF] == 4 && t.c_cc[VMIN] == 1);
  struct termios raw = t;
  cfmakeraw(&raw);
  EXPECT(tcsetattr(0, TCSANOW, &raw) == 0);
  struct termios now;
  EXPECT(tcgetattr(0, &now) == 0);
  EXPECT(now.c_lflag == 0);
  EXPECT(!(now.c_iflag & ICRNL));
  EXPECT(tcsetattr(0, TCSANOW, &t) == 0);
  EXPECT(tcgetattr(0, &now) == 0 && now.c_lflag == 0x803b);
  struct winsize w;
  EXPECT(ioctl(1, TIOCGWINSZ, &w) == 0);
  EXPECT(w.ws_row == 30 && w.ws_col == 120 && w.ws_xpixel == 0);
}

static check const g_checks[] = {
    {"only_consoles_are_terminals", only_consoles_are_terminals},
    {"console_modes_and_size", console_modes_and_size},
};
CONFORMANCE_AREA(terminal, g_checks)
