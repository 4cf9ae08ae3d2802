/* Processes: the own id, signals a process sends itself, children that do
 * not exist, and fork, which no runtime here can give. */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

static void own_process(void) {
  pid_t self = getpid();
  EXPECT(self > 0 && getpid() == self);
  EXPECT(getpgid(0) == self && getpgrp() == self && getsid(0) == self);
  EXPECT(kill(self, 0) == 0);
  /* Ignored signals come back at once; stop signals cannot be had. */
  EXPECT(kill(self, SIGCHLD) == 0 && kill(self, SIGWINCH) == 0 && raise(SIGURG) == 0);
  EXPECT_ERRNO(kill(self, SIGSTOP), ENOSYS);
  EXPECT_ERRNO(kill(self, 65), EINVAL);
}

static void no_children(void) {
  int status = 0;
  EXPECT_ERRNO(waitpid(-1, &status, 0), ECHILD);
  EXPECT_ERRNO(waitpid(4242, &status, WNOHANG), ECHILD);
  struct rusage u;
  memset(&u, 0xff, sizeof u);
  EXPECT(getrusage(RUSAGE_CHILDREN, &u) == 0 && u.ru_utime.tv_sec == 0 && u.ru_maxrss == 0);
  EXPECT(getrusage(RUSAGE_SELF, &u) == 0);
  EXPECT_ERRNO(getrusage(7, &u), EINVAL);
  EXPECT_ERRNO(fork(), ENOSYS);
  /* No process has this id, nor this group. */
  EXPECT_ERRNO(kill(2147483000, 0), ESRCH);
  EXPECT_ERRNO(kill(-2147483000, SIGTERM), ESRCH);
  EXPECT_ERRNO(setpgid(0, 12345), EPERM);
}

static check const g_checks[] = {
    {"own_process", own_process},
    {"no_children", no_children},
};
CONFORMANCE_AREA(processes, g_checks)
