/* Paths: the current directory, chdir and fchdir, names relative to a
 * directory descriptor, and realpath. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

/* Checks how names are resolved, often by reading the file a name reaches and comparing its text,
   which shows that the right file was found whatever its path looks like. has_text does this and
   answers 0 both for a file that cannot be opened and for one with other contents. The current
   directory is shared by the whole process, and the harness's scratch folder is relative to it, so
   a check that changes directory first opens "." and returns there with fchdir. Directory
   descriptors are closed again because they occupy a limited number of slots. */
static int has_text(char const* path, char const* text) {
  int const fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  char got[64] = {0};
  ssize_t const n = read(fd, got, sizeof got - 1);
  close(fd);
  return n == (ssize_t)strlen(text) && memcmp(got, text, (size_t)n) == 0;
}

static void current_directory(void) {
  char start[PATH_MAX];
  EXPECT(getcwd(start, sizeof start) == start && start[0] != 0);
  /* Whole, as programs that make relative names whole with it need: rooted
   * at '/' or at a drive. */
  EXPECT(start[0] == '/' || (start[1] == ':' && start[2] == '/'));
  size_t const n = strlen(start);
  char small[PATH_MAX];
  /* n bytes leave no room for the terminating zero, so this must fail; n + 1 is the exact fit. */
  EXPECT(getcwd(small, n) == NULL && errno == ERANGE);
  EXPECT(getcwd(small, n + 1) == small);
  /* With a null buffer getcwd allocates the result, which the caller frees. */
  char* copy = getcwd(NULL, 0);
  EXPECT(copy != NULL && strcmp(copy, start) == 0);
  free(copy);
  char dir[256], inner[300];
  conformance_folder("cwd", dir);
  snprintf(inner, sizeof inner, "%s/inner", dir);
  EXPECT(mkdir(inner, 0777) == 0);
  /* Opened before the first chdir, because this descriptor is the way back to the start. */
  int const back = open(".", O_RDONLY | O_DIRECTORY);
  EXPECT(chdir(inner) == 0);
  char now[PATH_MAX];
  EXPECT(getcwd(now, sizeof now) != NULL);
  /* "/inner" has 6 characters; the length test comes first so that the pointer cannot fall before
     the buffer. */
  EXPECT(strlen(now) > 6 && strcmp(now + strlen(now) - 6, "/inner") == 0);
  /* A bare name must land in the new current directory; from the parent the same file is then
     inner/here.txt. */
  EXPECT(conformance_write_text("here.txt", "here"));
  EXPECT(chdir("..") == 0);
  EXPECT(has_text("inner/here.txt", "here"));
  EXPECT_ERRNO(chdir("no-such-folder"), ENOENT);
  EXPECT(fchdir(back) == 0);
  EXPECT(getcwd(now, sizeof now) != NULL && strcmp(now, start) == 0);
  close(back);
}

static void relative_to_a_descriptor(void) {
  char dir[256], path[300];
  conformance_folder("at", dir);
  snprintf(path, sizeof path, "%s/sub", dir);
  EXPECT(mkdir(path, 0777) == 0);
  int const d = open(dir, O_RDONLY | O_DIRECTORY);
  EXPECT(d >= 0);
  /* "sub/.." leads back to dir, so the file must appear directly in it, as the full path below
     confirms. */
  int fd = openat(d, "sub/../f.txt", O_WRONLY | O_CREAT, 0666);
  EXPECT(fd >= 0 && write(fd, "at", 2) == 2);
  close(fd);
  snprintf(path, sizeof path, "%s/f.txt", dir);
  EXPECT(has_text(path, "at"));
  struct stat st;
  EXPECT(fstatat(d, "f.txt", &st, 0) == 0 && st.st_size == 2);
  EXPECT(mkdirat(d, "made", 0777) == 0 && unlinkat(d, "made", AT_REMOVEDIR) == 0);
  EXPECT(renameat(d, "f.txt", d, "g.txt") == 0 && faccessat(d, "g.txt", R_OK, 0) == 0);
  EXPECT_ERRNO(openat(1, "g.txt", O_RDONLY), ENOTDIR);
  /* A number that is not an open descriptor gives ENOTDIR too, not EBADF. */
  EXPECT_ERRNO(openat(777, "g.txt", O_RDONLY), ENOTDIR);
  /* An absolute name ignores the descriptor. */
  fd = openat(1, "/dev/null", O_RDONLY);
  EXPECT(fd >= 0);
  close(fd);
  close(d);
}

/* Every directory descriptor remembers its path in one of 64 slots; one
 * opened while all are taken still works, but cannot become the current
 * directory. */
static void path_slots_run_out(void) {
  char dir[256];
  conformance_folder("slots", dir);
  int open_dirs[64];
  /* However many slots were in use before, 64 more opens leave none for the next one. */
  for (int i = 0; i < 64; ++i) open_dirs[i] = open(dir, O_RDONLY | O_DIRECTORY);
  int const extra = open(dir, O_RDONLY | O_DIRECTORY);
  EXPECT(extra >= 0);
  struct stat st;
  /* Lookups relative to the descriptor need no slot; only fchdir below depends on the remembered
     path. */
  EXPECT(fstatat(extra, ".", &st, 0) == 0 && S_ISDIR(st.st_mode));
  EXPECT_ERRNO(fchdir(extra), ENOMEM);
  close(extra);
  /* Closing gives the slots back, so both descriptors opened next can serve fchdir again. */
  for (int i = 0; i < 64; ++i) close(open_dirs[i]);
  int const again = open(dir, O_RDONLY | O_DIRECTORY);
  int const back = open(".", O_RDONLY | O_DIRECTORY);
  EXPECT(fchdir(again) == 0 && fchdir(back) == 0);
  close(again);
  close(back);
}

static void real_paths(void) {
  char dir[256], path[300];
  conformance_folder("real", dir);
  snprintf(path, sizeof path, "%s/r.txt", dir);
  EXPECT(conformance_write_text(path, "real"));
  char resolved[PATH_MAX];
  EXPECT(realpath(path, resolved) == resolved);
  EXPECT(has_text(resolved, "real"));
  /* The result uses forward slashes only. */
  EXPECT(strchr(resolved, '\\') == NULL);
  /* Dot components are taken as open takes them. */
  char dotted[360], again[PATH_MAX];
  snprintf(dotted, sizeof dotted, "%s/sub", dir);
  EXPECT(mkdir(dotted, 0777) == 0);
  snprintf(dotted, sizeof dotted, "%s/sub/.././r.txt", dir);
  EXPECT(realpath(dotted, again) == again && strcmp(again, resolved) == 0);
  /* The folders on the way exist but the last name does not, and realpath requires it to. */
  snprintf(dotted, sizeof dotted, "%s/sub/../no-such-file", dir);
  EXPECT(realpath(dotted, again) == NULL && errno == ENOENT);
  /* Also past a link, where the kernel's ".." would leave from the link's
   * target: realpath names the file that open reaches. */
  char target[300], link[300];
  snprintf(target, sizeof target, "%s/elsewhere", dir);
  EXPECT(mkdir(target, 0777) == 0);
  snprintf(target, sizeof target, "%s/elsewhere/deep", dir);
  EXPECT(mkdir(target, 0777) == 0);
  snprintf(path, sizeof path, "%s/elsewhere/r.txt", dir);
  EXPECT(conformance_write_text(path, "other"));
  snprintf(link, sizeof link, "%s/link", dir);
  /* Where links cannot be made, this part is passed over without a failure. */
  if (symlink(target, link) == 0) {
    /* The link points to elsewhere/deep. Taking ".." as text drops "link" and reaches dir/r.txt,
       which says "real"; following the link first would reach elsewhere/r.txt, which says "other".
       The contents therefore tell which rule was used. */
    snprintf(dotted, sizeof dotted, "%s/link/../r.txt", dir);
    EXPECT(has_text(dotted, "real"));
    EXPECT(realpath(dotted, again) == again && has_text(again, "real"));
  }
  EXPECT(realpath("no-such-file", resolved) == NULL && errno == ENOENT);
  EXPECT(realpath("", resolved) == NULL && errno == ENOENT);
  /* A null buffer makes realpath allocate the result, which is freed below. */
  char* heap = realpath("/dev/null", NULL);
  EXPECT(heap != NULL && strcmp(heap, "/dev/null") == 0);
  free(heap);
}

/* The host's /proc folders of a process's descriptors number the runner's
 * descriptors, not the image's: reaching them would name another file. */
static void proc_descriptor_folders(void) {
  char dir[256], path[300];
  conformance_folder("procfd", dir);
  snprintf(path, sizeof path, "%s/held.txt", dir);
  EXPECT(conformance_write_text(path, "held"));
  int const fd = open(path, O_RDONLY);
  EXPECT(fd >= 0);
  /* Five spellings of the descriptor's entry: by self, by thread, by process id, by task id and
     through fdinfo. The descriptor stays open throughout, so ENOENT cannot come from a closed
     number. */
  char names[5][80];
  snprintf(names[0], sizeof names[0], "/proc/self/fd/%d", fd);
  snprintf(names[1], sizeof names[1], "/proc/thread-self/fd/%d", fd);
  snprintf(names[2], sizeof names[2], "/proc/%ld/fd/%d", (long)getpid(), fd);
  snprintf(names[3], sizeof names[3], "/proc/self/task/%ld/fd/%d", (long)gettid(), fd);
  snprintf(names[4], sizeof names[4], "/proc/self/fdinfo/%d", fd);
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char got[PATH_MAX];
    EXPECT_ERRNO(readlink(names[i], got, sizeof got), ENOENT);
    EXPECT_ERRNO(open(names[i], O_RDONLY), ENOENT);
  }
  EXPECT_ERRNO(access("/proc/self/fd", F_OK), ENOENT);
  /* Dot components must not open a way round to the same folder. */
  EXPECT_ERRNO(open("/proc/self/./fd/../fd", O_RDONLY | O_DIRECTORY), ENOENT);
  close(fd);
}

int qvs_preopen_attenuate(char const* name, uint64_t flags, char const* journal_path);

static void attenuating_an_unknown_preopen(void) {
  /* The function reports failure as the C calls do, with -1 and errno, so the same macro fits. */
  EXPECT_ERRNO(qvs_preopen_attenuate("/no/such/preopen", 1, NULL), ENOENT);
}

static check const checks[] = {
    {"attenuating_an_unknown_preopen", attenuating_an_unknown_preopen},
    {"current_directory", current_directory},
    {"relative_to_a_descriptor", relative_to_a_descriptor},
    {"path_slots_run_out", path_slots_run_out},
    {"proc_descriptor_folders", proc_descriptor_folders},
    {"real_paths", real_paths},
};
CONFORMANCE_AREA(paths, checks)
