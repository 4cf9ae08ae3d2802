/* The system-call dispatcher: numbers without an operation, the identity
 * and limits an image sees, the signal calls, time. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

/* SYS_brk and SYS_mprotect are real Linux calls, yet they are refused just like the numbers that
   name nothing. */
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

/* The limits apply to the whole process, so the open-file limit is put back to 1024 before later
   checks run. */
static void limits(void) {
  struct rlimit r = {0, 0};
  EXPECT(getrlimit(RLIMIT_NOFILE, &r) == 0);
  EXPECT(r.rlim_cur == 1024 && r.rlim_max == 1024);
  /* The soft limit of open files holds: no number at or above it is given. */
  int const first = dup(2);
  EXPECT(first >= 0 && close(first) == 0);
  /* dup gives the lowest free number, so this leaves room for four more. If first is 3, soft is 7:
     3, 4, 5 and 6 are given and the fifth dup fails. */
  rlim_t const soft = (rlim_t)first + 4;
  EXPECT(setrlimit(RLIMIT_NOFILE, &(struct rlimit){soft, 1024}) == 0);
  EXPECT(getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur == soft && r.rlim_max == 1024);
  int fds[5], n = 0;
  while (n < 5 && (fds[n] = dup(2)) >= 0) ++n;
  EXPECT(n == 4 && fds[3] == (int)soft - 1);
  /* n < 5 comes first because fds[5] would lie outside the array if all five calls succeeded. */
  EXPECT(n < 5 && fds[n] == -1 && errno == EMFILE);
  while (n > 0) close(fds[--n]);
  /* A soft limit above the hard one is invalid in itself; raising the hard limit, on the next
     line, is well formed but not permitted. */
  EXPECT_ERRNO(setrlimit(RLIMIT_NOFILE, &(struct rlimit){2048, 1024}), EINVAL);
  EXPECT_ERRNO(setrlimit(RLIMIT_NOFILE, &(struct rlimit){1024, 2048}), EPERM);
  EXPECT(setrlimit(RLIMIT_NOFILE, &(struct rlimit){1024, 1024}) == 0);
  EXPECT(dup2(2, 1000) == 1000 && close(1000) == 0);
  /* The address space is the runtime's job memory limit, which neither
   * loader here keeps: a clear error, and no limit reported that nothing
   * holds. */
  EXPECT(getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur == RLIM_INFINITY && r.rlim_max == RLIM_INFINITY);
  /* r still holds the unlimited values just read, so this asks for no change and must succeed even
     where a real ceiling is refused. */
  EXPECT(setrlimit(RLIMIT_AS, &r) == 0);
  rlim_t const ceiling = (rlim_t)1 << 34;
  /* Either answer passes, provided getrlimit agrees with it: an accepted ceiling of 16 GiB is
     reported back, a refused one leaves the limit infinite. */
  if (setrlimit(RLIMIT_AS, &(struct rlimit){ceiling, ceiling}) == 0) {
    EXPECT(getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur == ceiling && r.rlim_max == ceiling);
  } else {
    EXPECT(errno == ENOSYS);
    EXPECT(getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur == RLIM_INFINITY);
  }
  /* Any process id but the caller's own is refused, even for reading. */
  EXPECT_ERRNO(prlimit(getpid() + 1, RLIMIT_NOFILE, NULL, &r), EPERM);
  EXPECT_ERRNO(getrlimit(RLIMIT_STACK, &r), ENOSYS);
  EXPECT_ERRNO(setrlimit(RLIMIT_STACK, &r), EPERM);
}

static void system_information(void) {
  struct sysinfo info;
  EXPECT(sysinfo(&info) == 0);
  EXPECT(info.mem_unit == 1 && info.totalram > 0 && info.freeram <= info.totalram);
  EXPECT(info.procs >= 1);
}

/* Ignoring a signal is accepted and remembered, while installing a handler function is refused. */
static void signals(void) {
  struct sigaction old;
  EXPECT(sigaction(SIGPIPE, &(struct sigaction){.sa_handler = SIG_IGN}, NULL) == 0);
  EXPECT(sigaction(SIGPIPE, NULL, &old) == 0);
  EXPECT(old.sa_handler == SIG_IGN);
  /* identity serves only as a function address here. signal fails with SIG_ERR, which is turned
     into the -1 that the other errno checks work with. */
  EXPECT_ERRNO(signal(SIGINT, (void (*)(int))identity) == SIG_ERR ? -1 : 0, ENOSYS);
}

static void clocks(void) {
  struct timespec t;
  EXPECT(clock_gettime(CLOCK_REALTIME, &t) == 0 && t.tv_sec > 1600000000);
  struct timespec a, b;
  EXPECT(clock_gettime(CLOCK_MONOTONIC, &a) == 0);
  EXPECT(nanosleep(&(struct timespec){0, 1000000}, NULL) == 0);
  EXPECT(clock_gettime(CLOCK_MONOTONIC, &b) == 0);
  /* Nanoseconds count only when the seconds are equal, since tv_nsec starts again from 0 at each
     new second. */
  EXPECT(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec > a.tv_nsec));
  EXPECT_ERRNO(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t), EINVAL);
}

static void scheduling_and_masks(void) {
  cpu_set_t set;
  EXPECT(sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 1);
  EXPECT(sched_yield() == 0);
  sigset_t old;
  /* Every bit starts set, so SIGINT reads as unblocked only if the call really wrote the mask. */
  memset(&old, 0xff, sizeof old);
  EXPECT(sigprocmask(SIG_BLOCK, NULL, &old) == 0 && !sigismember(&old, SIGINT));
  EXPECT(clock() >= 0);
  EXPECT(setpriority(PRIO_PROCESS, 0, 5) == 0);
  /* getpriority can return -1 as a valid priority, so errno has to be cleared beforehand to tell a
     result from an error. */
  errno = 0;
  EXPECT(getpriority(PRIO_PROCESS, 0) == 5 && errno == 0);
  EXPECT_ERRNO(setpriority(PRIO_PROCESS, 0, -1), EACCES);
  EXPECT_ERRNO(setpriority(PRIO_USER, 0, 0), EPERM);
  /* Going back from 5 to 0 is allowed, although -1 was refused above. */
  EXPECT(setpriority(PRIO_PROCESS, 0, 0) == 0);
  EXPECT(getpriority(PRIO_PROCESS, 0) == 0);
  fd_set reads;
  FD_ZERO(&reads);
  /* The raw call hands the count of 1025, one past the 1024 descriptors, straight to the
     dispatcher. */
  EXPECT_ERRNO(syscall(SYS_select, 1025, &reads, NULL, NULL, NULL), EINVAL);
}

static void random_bytes(void) {
  unsigned char a[32] = {0}, b[32] = {0};
  EXPECT(getentropy(a, sizeof a) == 0 && getentropy(b, sizeof b) == 0);
  /* Two honest 32-byte draws match with a chance of 1 in 2^256, so equal buffers mean the source
     repeats or wrote nothing. */
  EXPECT(memcmp(a, b, sizeof a) != 0);
}

static check const checks[] = {
    {"unknown_numbers_answer_enosys", unknown_numbers_answer_enosys},
    {"identity", identity},
    {"limits", limits},
    {"system_information", system_information},
    {"signals", signals},
    {"clocks", clocks},
    {"scheduling_and_masks", scheduling_and_masks},
    {"random_bytes", random_bytes},
};
CONFORMANCE_AREA(dispatch, checks)
