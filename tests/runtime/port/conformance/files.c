/* File operations: reading and writing, positions, the null device, stat,
 * names (rename, unlink, mkdir, chmod, times, copies), locks and listing a
 * directory twice with rewinddir. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "harness.h"

/* Exercises descriptor and path calls on real files and compares their results, errno values and
   file contents with fixed expectations. The checks that need files first take a fresh folder from
   conformance_folder, while null_device works on the device names alone. Within a check the order
   of lines matters, because a line often depends on the position, size or names that earlier ones
   left behind. A failed expectation is recorded and the check carries on. The table at the end
   hands the checks to the harness, which runs them in table order. */
static void read_write_and_positions(void) {
  char dir[256], path[300];
  conformance_folder("rw", dir);
  snprintf(path, sizeof path, "%s/a.txt", dir);
  int const fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  /* Descriptors 0 to 2 belong to the standard streams, so a new file must come after them. O_EXCL
     succeeds because the folder is empty. */
  EXPECT(fd >= 3);
  EXPECT(write(fd, "hello world", 11) == 11);
  EXPECT(lseek(fd, 0, SEEK_CUR) == 11);
  /* "world" starts at index 6 of "hello world"; reading its 5 bytes ends at 11, so the next read
     meets the end of the file and gives 0. */
  EXPECT(lseek(fd, 6, SEEK_SET) == 6);
  char got[16] = {0};
  EXPECT(read(fd, got, 5) == 5 && memcmp(got, "world", 5) == 0);
  EXPECT(read(fd, got, 5) == 0);
  EXPECT(pwrite(fd, "W", 1, 6) == 1);
  EXPECT(pread(fd, got, 5, 6) == 5 && memcmp(got, "World", 5) == 0);
  EXPECT(lseek(fd, 0, SEEK_CUR) == 11); /* positional calls leave the position */
  EXPECT_ERRNO(pread(fd, got, 1, -1), EINVAL);
  /* The two parts lie side by side in got, so the 3 + 3 bytes read can be compared as one run of
     6. */
  struct iovec v[2] = {{got, 3}, {got + 3, 3}};
  EXPECT(preadv(fd, v, 2, 0) == 6 && memcmp(got, "hello ", 6) == 0);
  /* The position was 11, past the new end; seeking from the end proves that the size is now 4. */
  EXPECT(ftruncate(fd, 4) == 0 && lseek(fd, 0, SEEK_END) == 4);
  EXPECT(fsync(fd) == 0);
  EXPECT(close(fd) == 0);
  /* Closing left the file in place, so an exclusive create of the same name must fail. */
  EXPECT_ERRNO(open(path, O_RDWR | O_CREAT | O_EXCL, 0666), EEXIST);
  int const ro = open(path, O_RDONLY);
  EXPECT_ERRNO(write(ro, "x", 1), EBADF);
  close(ro);
  EXPECT(truncate(path, 2) == 0);
  struct stat st;
  EXPECT(stat(path, &st) == 0 && st.st_size == 2);
  EXPECT_ERRNO(open("no-such-folder/file", O_RDONLY), ENOENT);
}

static void null_device(void) {
  /* Extra dots and slashes name the same device, so the three spellings must behave alike. */
  char const* const names[] = {"/dev/null", "/dev/./null", "/dev//null"};
  for (unsigned i = 0; i < sizeof names / sizeof names[0]; ++i) {
    int const fd = open(names[i], O_RDWR);
    EXPECT(fd >= 0);
    char byte;
    EXPECT(write(fd, "abc", 3) == 3);
    EXPECT(read(fd, &byte, 1) == 0);
    /* The device has no position: a seek to 5 still answers 0. */
    EXPECT(lseek(fd, 5, SEEK_SET) == 0);
    EXPECT(pwrite(fd, "ab", 2, 7) == 2 && pread(fd, &byte, 1, 0) == 0);
    struct stat st;
    /* The mode is compared whole, so the file type and the permission bits must both match. */
    EXPECT(fstat(fd, &st) == 0 && st.st_mode == (S_IFCHR | 0666) && st.st_rdev == 0x103);
    close(fd);
  }
  /* The device counts as an existing file although nothing created it. */
  EXPECT_ERRNO(open("/dev/null", O_CREAT | O_EXCL | O_WRONLY, 0666), EEXIST);
  EXPECT_ERRNO(open("/dev/null", O_DIRECTORY), ENOTDIR);
  EXPECT_ERRNO(access("/dev/null", X_OK), EACCES);
  EXPECT(access("/dev/null", R_OK | W_OK) == 0);
  /* Device names are case-sensitive. */
  EXPECT_ERRNO(open("/dev/NULL", O_RDONLY), ENOENT);
}

static void stat_fields(void) {
  char dir[256], path[300];
  conformance_folder("stat", dir);
  snprintf(path, sizeof path, "%s/f", dir);
  EXPECT(conformance_write_text(path, "0123456789"));
  struct stat st;
  EXPECT(stat(path, &st) == 0);
  /* Ten bytes round up to one 512-byte block. The owner and group are fixed numbers here. */
  EXPECT(S_ISREG(st.st_mode) && st.st_size == 10 && st.st_blocks == 1 && st.st_uid == 1000 && st.st_gid == 1000);
  /* The file was written a moment ago, so a time left at zero would fail this lower bound. */
  EXPECT(st.st_mtime > 1600000000);
  EXPECT(stat(dir, &st) == 0 && S_ISDIR(st.st_mode));
  int fds[2];
  EXPECT(pipe(fds) == 0);
  EXPECT(fstat(fds[0], &st) == 0 && st.st_mode == (S_IFIFO | 0600));
  close(fds[0]);
  close(fds[1]);
  EXPECT(fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
  int const fd = open(path, O_RDONLY);
  struct stat by_fd;
  /* With AT_EMPTY_PATH and an empty name, the descriptor itself is the file asked about. */
  EXPECT(fstatat(fd, "", &by_fd, AT_EMPTY_PATH) == 0 && by_fd.st_size == 10);
  close(fd);
  EXPECT_ERRNO(stat("no-such-file", &st), ENOENT);
  struct statx sx;
  int const again = open(path, O_RDONLY);
  EXPECT(statx(again, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0);
  EXPECT(sx.stx_size == 10 && S_ISREG(sx.stx_mode) && sx.stx_mtime.tv_sec == sx.stx_atime.tv_sec);
  /* Without the flag an empty name is an error, even though the descriptor is good. */
  EXPECT_ERRNO(statx(again, "", 0, STATX_BASIC_STATS, &sx), ENOENT);
  close(again);
}

static void names(void) {
  char dir[256], a[300], b[300], sub[300];
  conformance_folder("names", dir);
  snprintf(a, sizeof a, "%s/a", dir);
  snprintf(b, sizeof b, "%s/b", dir);
  snprintf(sub, sizeof sub, "%s/sub", dir);
  EXPECT(conformance_write_text(a, "A") && conformance_write_text(b, "B"));
  /* Exchange is refused although both names exist, and both files must stay as they were for the
     next lines. */
  EXPECT_ERRNO(renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE), EINVAL);
  EXPECT_ERRNO(renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE), EEXIST);
  EXPECT(access(a, F_OK) == 0);
  /* Nothing is called sub yet, so NOREPLACE lets the move through. The next line moves the file
     back, which also frees sub for the mkdir below. */
  EXPECT(renameat2(AT_FDCWD, a, AT_FDCWD, sub, RENAME_NOREPLACE) == 0);
  EXPECT(renameat2(AT_FDCWD, sub, AT_FDCWD, a, 0) == 0);
  /* A plain rename replaces the existing b; afterwards only b is left. */
  EXPECT(rename(a, b) == 0);
  EXPECT_ERRNO(access(a, F_OK), ENOENT);
  EXPECT(access(b, R_OK | W_OK) == 0);
  EXPECT(mkdir(sub, 0777) == 0);
  EXPECT_ERRNO(mkdir(sub, 0777), EEXIST);
  EXPECT(rmdir(sub) == 0);
  EXPECT(chmod(b, 0666) == 0);
  EXPECT(utimensat(AT_FDCWD, b, (struct timespec[2]){{0, UTIME_OMIT}, {0, UTIME_OMIT}}, 0) == 0);
  /* The first entry is the access time, which is left alone; the second sets the modification time
     that stat reads back. */
  EXPECT(utimensat(AT_FDCWD, b, (struct timespec[2]){{0, UTIME_OMIT}, {1700000000, 0}}, 0) == 0);
  struct stat st;
  EXPECT(stat(b, &st) == 0 && st.st_mtime == 1700000000);
  EXPECT(unlink(b) == 0);
  EXPECT_ERRNO(unlink(b), ENOENT);
}

static void copies_keep_positions(void) {
  char dir[256], from[300], to[300];
  conformance_folder("copy", dir);
  snprintf(from, sizeof from, "%s/from", dir);
  snprintf(to, sizeof to, "%s/to", dir);
  EXPECT(conformance_write_text(from, "abcdefgh"));
  int const in = open(from, O_RDONLY);
  int const out = open(to, O_RDWR | O_CREAT, 0666);
  off_t off_in = 2, off_out = 0;
  EXPECT(copy_file_range(in, &off_in, out, &off_out, 4, 0) == 4);
  /* Four bytes from offset 2 are "cdef", so the offsets advance to 2 + 4 = 6 and 0 + 4 = 4. The
     descriptors' own positions stay at 0, which is why the read below starts at the beginning of
     the copy. */
  EXPECT(off_in == 6 && off_out == 4);
  EXPECT(lseek(in, 0, SEEK_CUR) == 0 && lseek(out, 0, SEEK_CUR) == 0);
  char got[8] = {0};
  EXPECT(read(out, got, sizeof got) == 4 && memcmp(got, "cdef", 4) == 0);
  /* The last argument is the flags, which must be 0. */
  EXPECT_ERRNO(copy_file_range(in, NULL, out, NULL, 1, 1), EINVAL);
  close(in);
  close(out);
}

static void locks(void) {
  char dir[256], path[300];
  conformance_folder("locks", dir);
  snprintf(path, sizeof path, "%s/lock", dir);
  EXPECT(conformance_write_text(path, "locked"));
  int const fd = open(path, O_RDWR);
  EXPECT(flock(fd, LOCK_EX | LOCK_NB) == 0);
  EXPECT(flock(fd, LOCK_UN) == 0);
  EXPECT(flock(fd, LOCK_SH) == 0 && flock(fd, LOCK_UN) == 0);
  EXPECT_ERRNO(flock(fd, 64), EINVAL);
  struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 3};
  EXPECT(fcntl(fd, F_SETLK, &lock) == 0);
  lock.l_type = F_UNLCK;
  EXPECT(fcntl(fd, F_SETLK, &lock) == 0);
  /* Nothing has been read, so the position is 0 and the range starts at byte 1; length 0 means up
     to the end of the file, however far it grows. */
  lock = (struct flock){.l_type = F_RDLCK, .l_whence = SEEK_CUR, .l_start = 1, .l_len = 0};
  EXPECT(fcntl(fd, F_SETLKW, &lock) == 0);
  lock.l_type = F_UNLCK;
  EXPECT(fcntl(fd, F_SETLK, &lock) == 0);
  /* The rest of the structure was accepted just above, so SEEK_END alone causes the refusal. */
  lock.l_whence = SEEK_END;
  EXPECT_ERRNO(fcntl(fd, F_SETLK, &lock), EINVAL);
  EXPECT_ERRNO(fcntl(fd, F_SETLK, NULL), EFAULT);
  close(fd);
}

/* Counts from the stream's current place to its end, "." and ".." included if they are listed.
   saw_x is written only when "x" turns up, so the caller must clear it before each pass. */
static int count_entries(DIR* d, int* saw_x) {
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, "x") == 0) *saw_x = e->d_type == DT_REG;
    ++n;
  }
  return n;
}

static void listing_and_rewinddir(void) {
  char dir[256], path[300];
  conformance_folder("listing", dir);
  for (char const* name = "xyz"; *name != 0; ++name) {
    snprintf(path, sizeof path, "%s/%c", dir, *name);
    EXPECT(conformance_write_text(path, ""));
  }
  DIR* d = opendir(dir);
  EXPECT(d != NULL);
  if (d == NULL) return;
  int saw_x = 0;
  int const first = count_entries(d, &saw_x);
  /* At least 3 rather than exactly 3, since the dot entries may be counted too. */
  EXPECT(first >= 3 && saw_x);
  rewinddir(d);
  /* Without this reset, the result of the first pass would hide an "x" missing from the second. */
  saw_x = 0;
  EXPECT(count_entries(d, &saw_x) == first && saw_x);
  closedir(d);
  /* A buffer too small for one entry, then a larger one that gets it. */
  int const fd = open(dir, O_RDONLY | O_DIRECTORY);
  char buffer[512];
  EXPECT(syscall(SYS_getdents64, fd, buffer, 8) == -1 && errno == EINVAL);
  EXPECT(syscall(SYS_getdents64, fd, buffer, sizeof buffer) > 0);
  close(fd);
  /* A directory opened without O_DIRECTORY is still a directory. */
  int const plain = open(dir, O_RDONLY);
  struct stat st;
  EXPECT(plain >= 0 && fstat(plain, &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_ERRNO(read(plain, buffer, 1), EISDIR);
  close(plain);
  /* Descriptor 1 is standard output, not a directory. */
  EXPECT_ERRNO(syscall(SYS_getdents64, 1, buffer, sizeof buffer), ENOTDIR);
}

static check const checks[] = {
    {"read_write_and_positions", read_write_and_positions},
    {"null_device", null_device},
    {"stat_fields", stat_fields},
    {"names", names},
    {"copies_keep_positions", copies_keep_positions},
    {"locks", locks},
    {"listing_and_rewinddir", listing_and_rewinddir},
};
/* The area name becomes part of the constructor's name and of the printed lines; the count comes
   from sizeof, so the table must be a true array. */
CONFORMANCE_AREA(files, checks)
