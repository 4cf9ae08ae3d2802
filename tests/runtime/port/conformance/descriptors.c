/* The descriptor table: the standard streams, dup and its kin, fcntl,
 * pipes, and running out of numbers. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "harness.h"

static void standard_streams(void) {
  EXPECT(fcntl(0, F_GETFL) == O_RDONLY);
  EXPECT(fcntl(1, F_GETFL) == O_WRONLY);
  EXPECT(fcntl(2, F_GETFL) == O_WRONLY);
  EXPECT(fcntl(1, F_GETFD) == 0);
}

static void dup_and_kin(void) {
  int const fd = dup(1);
  EXPECT(fd >= 3);
  EXPECT(fcntl(fd, F_SETFD, FD_CLOEXEC) == 0);
  EXPECT(dup2(fd, fd) == fd);
  EXPECT(fcntl(fd, F_GETFD) == FD_CLOEXEC); /* dup2 onto itself changes nothing */
  EXPECT(dup3(fd, 40, O_CLOEXEC) == 40 && fcntl(40, F_GETFD) == FD_CLOEXEC);
  EXPECT(dup2(1, 40) == 40 && fcntl(40, F_GETFD) == 0);
  EXPECT(write(40, "", 0) == 0);
  EXPECT(close(40) == 0 && close(fd) == 0);
  EXPECT_ERRNO(close(fd), EBADF);
  EXPECT_ERRNO(dup(900), EBADF);
  EXPECT_ERRNO(dup2(1, 1024), EBADF);
  EXPECT_ERRNO(dup2(1, -1), EBADF);
  EXPECT_ERRNO(fcntl(1, F_DUPFD, 1024), EMFILE);
  int const above = fcntl(1, F_DUPFD_CLOEXEC, 100);
  EXPECT(above >= 100 && fcntl(above, F_GETFD) == FD_CLOEXEC);
  close(above);
}

/* A description shared by two numbers outlives either of them. */
static void shared_descriptions(void) {
  int a[2], b[2];
  EXPECT(pipe(a) == 0 && pipe(b) == 0);
  int const keep = dup(b[1]);
  EXPECT(dup2(a[1], b[1]) == b[1]); /* b's write end lives on in keep */
  EXPECT(write(keep, "b", 1) == 1 && write(b[1], "a", 1) == 1);
  char got = 0;
  EXPECT(read(b[0], &got, 1) == 1 && got == 'b');
  EXPECT(read(a[0], &got, 1) == 1 && got == 'a');
  close(keep);
  EXPECT(read(b[0], &got, 1) == 0); /* its last writer gone */
  close(a[1]);
  EXPECT(write(b[1], "x", 1) == 1); /* a's write end lives on in b[1] */
  close(b[1]);
  EXPECT(read(a[0], &got, 1) == 1 && got == 'x');
  EXPECT(read(a[0], &got, 1) == 0);
  close(a[0]);
  close(b[0]);
}

static void fcntl_commands(void) {
  int fds[2];
  EXPECT(pipe(fds) == 0);
  EXPECT(fcntl(fds[1], F_SETFL, O_APPEND | O_NONBLOCK | O_RDWR) == 0);
  EXPECT((fcntl(fds[1], F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK)) == (O_WRONLY | O_APPEND | O_NONBLOCK));
  struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_END};
  EXPECT_ERRNO(fcntl(fds[0], F_GETLK, &lock), ENOSYS);
  EXPECT_ERRNO(fcntl(fds[0], F_SETLK, &lock), EBADF); /* not a file */
  EXPECT_ERRNO(flock(fds[0], LOCK_EX), EINVAL);
  EXPECT_ERRNO(fcntl(fds[0], 9999), EINVAL);
  close(fds[0]);
  close(fds[1]);
}

static void pipes(void) {
  int fds[2];
  EXPECT_ERRNO(pipe2(fds, O_DIRECT), EINVAL);
  EXPECT(pipe2(fds, O_CLOEXEC) == 0);
  EXPECT(fcntl(fds[0], F_GETFD) == FD_CLOEXEC && fcntl(fds[1], F_GETFD) == FD_CLOEXEC);
  EXPECT((fcntl(fds[0], F_GETFL) & O_ACCMODE) == O_RDONLY && (fcntl(fds[1], F_GETFL) & O_ACCMODE) == O_WRONLY);
  EXPECT(write(fds[1], "pipe", 4) == 4);
  char got[8] = {0};
  EXPECT(read(fds[0], got, sizeof got) == 4 && memcmp(got, "pipe", 4) == 0);
  EXPECT_ERRNO(write(fds[0], "x", 1), EBADF);
  EXPECT_ERRNO(lseek(fds[0], 0, SEEK_SET), ESPIPE);
  EXPECT_ERRNO(pread(fds[0], got, 1, 0), ESPIPE);
  /* The writer gone: the reader sees the end. */
  EXPECT(close(fds[1]) == 0);
  EXPECT(read(fds[0], got, sizeof got) == 0);
  close(fds[0]);
}

static void running_out_of_numbers(void) {
  int taken[1024];
  int n = 0;
  int fd;
  while ((fd = dup(1)) >= 0) taken[n++] = fd;
  EXPECT(errno == EMFILE);
  EXPECT(n == 1024 - 3);
  int fds[2];
  EXPECT_ERRNO(open("/dev/null", O_RDONLY), EMFILE);
  EXPECT_ERRNO(pipe(fds), EMFILE);
  /* One number free: a pipe needs two, and leaves the one free. */
  int const freed = taken[--n];
  close(freed);
  EXPECT_ERRNO(pipe(fds), EMFILE);
  EXPECT(dup(1) == freed);
  close(freed);
  while (n > 0) close(taken[--n]);
  EXPECT((fd = dup(1)) == 3);
  close(fd);
}

static check const checks[] = {
    {"standard_streams", standard_streams},
    {"dup_and_kin", dup_and_kin},
    {"shared_descriptions", shared_descriptions},
    {"fcntl_commands", fcntl_commands},
    {"pipes", pipes},
    {"running_out_of_numbers", running_out_of_numbers},
};
CONFORMANCE_AREA(descriptors, checks)
