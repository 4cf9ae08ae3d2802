/* The system-call dispatcher: numbers without an operation, the identity
 * and limits an image sees, the signal calls, time. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

static void unknown_numbers_answer_enosys(void) {
  long const numbers[] = {335, 440, -1, SYS_brk, SYS_mprotect};
  for (unsigned i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) EXPECT_ERRNO(syscall(numbers[i]), ENOSYS);
}

static void identity(void) {
  struct utsname u;
  EXPECT(uname(&u) == 0);
  EXPECT(strcmp(u.sysname, "quarvel") == 0);
  EXPECT(strcmp(u.release, "0.28.1") == 0);
  EXPECT(strcmp(u.machine, "unknown") == 0);
  EXPECT(getuid() == 1000 && getgid() == 1000 && geteuid() == 1000 && getegid() == 1000);
  EXPECT(getppid() == 0);
  EXPECT_ERRNO(setsid(), EPERM);
  EXPECT(gettid() == 1); /* the main thread */
}

static void limits(void) {
  struct rlimit r = {0, 0};
  EXPECT(getrlimit(RLIMIT_NOFILE, &r) == 0);
  EXPECT(r.rlim_cur == 1024 && r.rlim_max == 1024);
  EXPECT_ERRNO(setrlimit(RLIMIT_NOFILE, &r), EPERM);
  EXPECT_ERRNO(getrlimit(RLIMIT_STACK, &r), ENOSYS);
}

static void signals(void) {
  struct sigaction old;
  EXPECT(sigaction(SIGPIPE, &(struct sigaction){.sa_handler = SIG_IGN}, NULL) == 0);
  EXPECT(sigaction(SIGPIPE, NULL, &old) == 0);
  EXPECT(old.sa_handler == SIG_IGN);
  EXPECT_ERRNO(signal(SIGINT, (void (*)(int))identity) == SIG_ERR ? -1 : 0, ENOSYS);
}

static void clocks(void) {
  struct timespec t;
  EXPECT(clock_gettime(CLOCK_REALTIME, &t) == 0 && t.tv_sec > 1600000000);
  struct timespec a, b;
  EXPECT(clock_gettime(CLOCK_MONOTONIC, &a) == 0);
  EXPECT(nanosleep(&(struct timespec){0, 1000000}, NULL) == 0);
  EXPECT(clock_gettime(CLOCK_MONOTONIC, &b) == 0);
  EXPECT(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec > a.tv_nsec));
  EXPECT_ERRNO(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t), EINVAL);
}

static void scheduling_and_masks(void) {
  cpu_set_t set;
  EXPECT(sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 1);
  EXPECT(sched_yield() == 0);
  sigset_t old;
  memset(&old, 0xff, sizeof old);
  EXPECT(sigprocmask(SIG_BLOCK, NULL, &old) == 0 && !sigismember(&old, SIGINT));
  EXPECT(clock() >= 0);
  EXPECT(setpriority(PRIO_PROCESS, 0, 5) == 0);
  EXPECT_ERRNO(setpriority(PRIO_PROCESS, 0, -1), EACCES);
  EXPECT_ERRNO(setpriority(PRIO_USER, 0, 0), EPERM);
  EXPECT(setpriority(PRIO_PROCESS, 0, 0) == 0);
  fd_set reads;
  FD_ZERO(&reads);
  EXPECT_ERRNO(syscall(SYS_select, 1025, &reads, NULL, NULL, NULL), EINVAL);
}

static void random_bytes(void) {
  unsigned char a[32] = {0}, b[32] = {0};
  EXPECT(getentropy(a, sizeof a) == 0 && getentropy(b, sizeof b) == 0);
  EXPECT(memcmp(a, b, sizeof a) != 0);
}

static check const checks[] = {
    {"unknown_numbers_answer_enosys", unknown_numbers_answer_enosys},
    {"identity", identity},
    {"limits", limits},
    {"signals", signals},
    {"clocks", clocks},
    {"scheduling_and_masks", scheduling_and_masks},
    {"random_bytes", random_bytes},
};
CONFORMANCE_AREA(dispatch, checks)
