/* Starting children: the conformance image starts itself again through the
 * loader (PORT_CHILD says what the child does), with its working directory
 * granted first; the exit status, a child that ends itself with SIGTERM,
 * wait4 for whichever child ends first, a wait an alarm interrupts, kill
 * of a child, and the refusals of what the runtime cannot do. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

/* The runtime's path of the loader running this image. */
int64_t qrv_env_loader(char* buffer, uint64_t capacity);

extern char** environ;
extern char* program_invocation_name;

#define PROBE "spawn-probe.txt"

/* The child's argument vector (the loader and this image) and environment
 * (this one's and the child's task). */
typedef struct child_args {
  char loader[4096];
  char* argv[3];
  char* envp[520];
  char task[64];
} child_args;

static void prepare(child_args* a, char const* task);
static child_args* exec_args(void);

/* What a child started by these checks does, before any check runs. */
__attribute__((constructor)) static void child_part(void) {
  char const* what = getenv("PORT_CHILD");
  if (!what) return;
  if (strcmp(what, "exit3") == 0) exit(3);
  if (strcmp(what, "exit7") == 0) exit(7);
  if (strcmp(what, "exec") == 0) {
    /* The new program's end is this process's end, with its status. */
    child_args* a = exec_args();
    prepare(a, "exit7");
    execve(a->argv[0], a->argv, a->envp);
    exit(98);
  }
  if (strcmp(what, "term") == 0) {
    kill(getpid(), SIGTERM);
    exit(1);
  }
  if (strcmp(what, "block") == 0) {
    /* Ends when its standard input does: the parent decides when. */
    char c;
    while (read(0, &c, 1) > 0) {
    }
    exit(4);
  }
  if (strcmp(what, "alarm") == 0) {
    /* The default action ends it at the deadline, blocked or not. */
    setitimer(ITIMER_REAL, &(struct itimerval){.it_value = {0, 100000}}, NULL);
    sleep(30);
    exit(5);
  }
  if (strcmp(what, "cwd") == 0) {
    char here[4096] = "?";
    char probe[32] = {0};
    if (!getcwd(here, sizeof here)) strcpy(here, "?");
    int fd = open(PROBE, O_RDONLY);
    if (fd >= 0 && read(fd, probe, sizeof probe - 1) < 0) probe[0] = 0;
    printf("%s|%s", here, probe);
    exit(0);
  }
  exit(99);
}

static child_args* exec_args(void) {
  static child_args a;
  return &a;
}

static void prepare(child_args* a, char const* task) {
  int64_t n = qrv_env_loader(a->loader, sizeof a->loader - 1);
  a->loader[n > 0 ? n : 0] = 0;
  a->argv[0] = a->loader;
  /* By its full path, so a child in another directory finds it too. */
  static char image[4096];
  if (!image[0] && !realpath(program_invocation_name, image)) strcpy(image, program_invocation_name);
  a->argv[1] = image;
  a->argv[2] = NULL;
  snprintf(a->task, sizeof a->task, "PORT_CHILD=%s", task);
  int k = 0;
  for (char** e = environ; *e && k < 500; e++) {
    if (strncmp(*e, "PORT_CHILD=", 11) != 0) a->envp[k++] = *e;
  }
  a->envp[k++] = a->task;
  a->envp[k] = NULL;
}

static pid_t start_with(char const* task, posix_spawn_file_actions_t const* actions, posix_spawnattr_t const* attr) {
  static child_args a;
  prepare(&a, task);
  pid_t pid = -1;
  int e = posix_spawn(&pid, a.loader, actions, attr, a.argv, a.envp);
  if (e) {
    char text[160];
    snprintf(text, sizeof text, "posix_spawn of a child (%s) gave %d", task, e);
    conformance_fail(__FILE__, __LINE__, text);
    return -1;
  }
  EXPECT(pid > 0);
  return pid;
}

static pid_t start(char const* task, posix_spawn_file_actions_t const* actions) {
  return start_with(task, actions, NULL);
}

/* A child with one end of a new pipe as its descriptor child_fd (0 takes the
 * read end, 1 the write end); *ours is the other end. */
static pid_t start_piped(char const* task, int child_fd, int* ours) {
  int p[2];
  EXPECT(pipe2(p, O_CLOEXEC) == 0);
  int theirs = child_fd == 0 ? p[0] : p[1];
  *ours = child_fd == 0 ? p[1] : p[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs, child_fd);
  pid_t pid = start(task, &fa);
  posix_spawn_file_actions_destroy(&fa);
  close(theirs);
  return pid;
}

static void refusals(void) {
  child_args a;
  prepare(&a, "exit3");
  pid_t pid;
  EXPECT(posix_spawn(&pid, ".", NULL, NULL, a.argv, a.envp) == EACCES);
  EXPECT(posix_spawn(&pid, "no-such-program", NULL, NULL, a.argv, a.envp) == ENOENT);
  EXPECT(posix_spawnp(&pid, "no-such-program", NULL, NULL, a.argv, a.envp) == ENOSYS);
  static char* many[513];
  for (int i = 0; i < 512; i++) many[i] = a.loader;
  EXPECT(posix_spawn(&pid, a.loader, NULL, NULL, many, a.envp) == E2BIG);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_RESETIDS);
  EXPECT(posix_spawn(&pid, a.loader, NULL, &attr, a.argv, a.envp) == ENOSYS);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 5);
  EXPECT(posix_spawn(&pid, a.loader, NULL, &attr, a.argv, a.envp) == ENOSYS);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 1);
  EXPECT(posix_spawn(&pid, a.loader, &fa, NULL, a.argv, a.envp) == ENOSYS);
  posix_spawn_file_actions_destroy(&fa);
  /* One argument fewer than the bound starts (what the child's runner then
   * keeps of them is its own bound). */
  for (int i = 2; i < 511; i++) many[i] = "x";
  many[1] = a.argv[1];
  many[511] = NULL;
  EXPECT(posix_spawn(&pid, a.loader, NULL, NULL, many, a.envp) == 0);
  int status = -1;
  EXPECT(waitpid(pid, &status, 0) == pid);
}

static void exit_status(void) {
  /* A close action above 2 has nothing to do and is accepted. */
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 5);
  pid_t pid = start("exit3", &fa);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT(kill(pid, 0) == 0);
  int status = -1;
  EXPECT(waitpid(pid, &status, 0) == pid);
  EXPECT(status == 0x300);
  EXPECT_ERRNO(waitpid(pid, &status, 0), ECHILD);
}

static void execve_ends_with_the_new_programs_status(void) {
  pid_t pid = start("exec", NULL);
  int status = -1;
  EXPECT(waitpid(pid, &status, 0) == pid);
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

static void sigterm_to_itself_gives_143(void) {
  pid_t pid = start("term", NULL);
  int status = -1;
  EXPECT(waitpid(pid, &status, 0) == pid);
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 143);
}

/* Two children blocked on their input: wait4 for any child has none to
 * answer; the second in the table ends first and is the answer. */
static void any_child_is_the_first_that_ended(void) {
  int feed_a = -1, feed_b = -1;
  pid_t a = start_piped("block", 0, &feed_a);
  pid_t b = start_piped("block", 0, &feed_b);
  int status = -1;
  EXPECT(waitpid(-1, &status, WNOHANG) == 0);
  close(feed_b);
  EXPECT(waitpid(-1, &status, 0) == b);
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  EXPECT(kill(a, 0) == 0);
  EXPECT(kill(a, SIGTERM) == 0);
  EXPECT(waitpid(a, &status, 0) == a);
  EXPECT(!(WIFEXITED(status) && WEXITSTATUS(status) == 4));
  close(feed_a);
}

static sig_atomic_t volatile g_alarms;
static void count_alarm(int signal) { g_alarms += signal == SIGALRM; }

/* A wait with a deadline, as a parent that bounds its child waits: a handled
 * alarm interrupts the wait at the deadline, and the child is ended then. */
static void an_alarm_interrupts_a_wait_for_a_child(void) {
  EXPECT(alarm(5) == 0);
  struct itimerval left;
  EXPECT(getitimer(ITIMER_REAL, &left) == 0 && left.it_value.tv_sec >= 4 && left.it_value.tv_sec <= 5);
  EXPECT(alarm(0) == 5);
  EXPECT(getitimer(ITIMER_REAL, &left) == 0 && left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0);
  EXPECT_ERRNO(setitimer(ITIMER_PROF, &left, NULL), ENOSYS);

  struct sigaction handled = {.sa_handler = count_alarm}, old;
  EXPECT(sigaction(SIGALRM, &handled, &old) == 0 && old.sa_handler == SIG_DFL);
  int feed = -1;
  pid_t pid = start_piped("block", 0, &feed);
  g_alarms = 0;
  EXPECT(setitimer(ITIMER_REAL, &(struct itimerval){.it_value = {0, 200000}}, NULL) == 0);
  int status = -1;
  EXPECT_ERRNO(waitpid(pid, &status, 0), EINTR);
  EXPECT(g_alarms == 1);
  EXPECT(kill(pid, SIGKILL) == 0);
  EXPECT(waitpid(pid, &status, 0) == pid);
  EXPECT(!(WIFEXITED(status) && WEXITSTATUS(status) == 4));
  close(feed);
  /* A sleep is interrupted the same way. */
  EXPECT(setitimer(ITIMER_REAL, &(struct itimerval){.it_value = {0, 100000}}, NULL) == 0);
  struct timespec rest = {0, 0};
  EXPECT(nanosleep(&(struct timespec){30, 0}, &rest) == -1 && errno == EINTR && rest.tv_sec > 20);
  EXPECT(g_alarms == 2);
  EXPECT(sigaction(SIGALRM, &(struct sigaction){.sa_handler = SIG_DFL}, NULL) == 0);

  /* Under the default action the alarm ends its process. */
  pid = start("alarm", NULL);
  EXPECT(waitpid(pid, &status, 0) == pid);
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGALRM);
}

/* A new process group is a job of the child's own, which kill of the group
 * ends. */
static void a_new_group_ends_together(void) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int p[2];
  EXPECT(pipe2(p, O_CLOEXEC) == 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  pid_t pid = start_with("block", &fa, &attr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(p[0]);
  EXPECT(kill(-pid, 0) == 0);
  EXPECT(kill(-pid, SIGTERM) == 0);
  int status = -1;
  EXPECT(waitpid(pid, &status, 0) == pid);
  EXPECT(!(WIFEXITED(status) && WEXITSTATUS(status) == 4));
  close(p[1]);
}

/* What a "cwd" child printed, read to its end, and its exit status; with
 * silenced, a later action opens the null device as its output. */
static void child_output(posix_spawn_file_actions_t* fa, int silenced, char* got, size_t size, int* status) {
  int p[2];
  EXPECT(pipe2(p, O_CLOEXEC) == 0);
  posix_spawn_file_actions_adddup2(fa, p[1], 1);
  if (silenced) posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = start("cwd", fa);
  close(p[1]);
  size_t n = 0;
  memset(got, 0, size);
  for (long r; n < size - 1 && (r = read(p[0], got + n, size - 1 - n)) > 0;) n += (size_t)r;
  close(p[0]);
  EXPECT(waitpid(pid, status, 0) == pid);
}

static void expect_text(int line, char const* got, char const* want) {
  if (strcmp(got, want) == 0) return;
  char text[8400];
  snprintf(text, sizeof text, "the child saw \"%s\", not \"%s\"", got, want);
  conformance_fail(__FILE__, line, text);
}

/* A "cwd" child, in the directory sub of this one when sub is given (by a
 * chdir action and a second, relative one: both resolve against this
 * process's current directory, not against each other), sees that
 * directory as its current one, with the file made there in it. */
static void child_sees(int line, char const* sub) {
  char probe[256], text[64];
  snprintf(probe, sizeof probe, "%s%s" PROBE, sub ? sub : "", sub ? "/" : "");
  snprintf(text, sizeof text, "probe-%s", sub ? sub : "here");
  if (sub) EXPECT(mkdir(sub, 0755) == 0 || errno == EEXIST);
  int fd = open(probe, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT(fd >= 0 && write(fd, text, strlen(text)) == (long)strlen(text));
  close(fd);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (sub) {
    posix_spawn_file_actions_addchdir_np(&fa, sub);
    posix_spawn_file_actions_addchdir_np(&fa, sub);
  }
  char got[8192], here[4096] = {0}, want[8400];
  int status = -1;
  child_output(&fa, 0, got, sizeof got, &status);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT(status == 0);
  EXPECT(getcwd(here, sizeof here) != NULL);
  if (!sub) {
    snprintf(want, sizeof want, "%s|%s", here, text);
  } else {
    snprintf(want, sizeof want, "%s/%s|%s", here, sub, text);
  }
  expect_text(line, got, want);
  unlink(probe);
  if (sub) rmdir(sub);
}

static void working_directory_is_granted(void) { child_sees(__LINE__, NULL); }

/* The last action on a descriptor decides: the null device after the pipe
 * leaves the pipe empty. */
static void null_device_as_output(void) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  char got[64];
  int status = -1;
  child_output(&fa, 1, got, sizeof got, &status);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT(status == 0);
  expect_text(__LINE__, got, "");
}
static void chdir_actions_resolve_here(void) { child_sees(__LINE__, "spawn-sub"); }

/* Past the child table's 256 records spawn answers EAGAIN before anything
 * starts: the refused child's output goes to a pipe, whose far end nothing
 * holds once the call is refused. The others wait on one pipe, so none ends
 * early, and all end when it closes. Only where PORT_MANY_CHILDREN asks for
 * it: 256 processes are too many for every loader. */
static void children_past_the_table_are_refused(void) {
  if (!getenv("PORT_MANY_CHILDREN")) return;
  enum { TABLE = 256 };
  static pid_t pids[TABLE];
  int feed[2];
  EXPECT(pipe2(feed, O_CLOEXEC) == 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, feed[0], 0);
  int started = 0;
  while (started < TABLE && (pids[started] = start("block", &fa)) > 0) ++started;
  posix_spawn_file_actions_destroy(&fa);
  EXPECT(started == TABLE);
  int out[2];
  EXPECT(pipe2(out, O_CLOEXEC) == 0);
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  child_args a;
  prepare(&a, "cwd");
  pid_t extra = -1;
  EXPECT(posix_spawn(&extra, a.loader, &fa, NULL, a.argv, a.envp) == EAGAIN);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  char got[8];
  EXPECT(read(out[0], got, sizeof got) == 0); /* no child holds the far end */
  close(out[0]);
  close(feed[1]);
  close(feed[0]);
  for (int i = 0; i < started; ++i) {
    int status = -1;
    EXPECT(waitpid(pids[i], &status, 0) == pids[i] && WIFEXITED(status) && WEXITSTATUS(status) == 4);
  }
  /* The records came back with the children. */
  pid_t again = start("exit3", NULL);
  int status = -1;
  EXPECT(again > 0 && waitpid(again, &status, 0) == again && WEXITSTATUS(status) == 3);
}

static check const g_checks[] = {
    {"refusals", refusals},
    {"exit_status", exit_status},
    {"sigterm_to_itself_gives_143", sigterm_to_itself_gives_143},
    {"execve_ends_with_the_new_programs_status", execve_ends_with_the_new_programs_status},
    {"any_child_is_the_first_that_ended", any_child_is_the_first_that_ended},
    {"an_alarm_interrupts_a_wait_for_a_child", an_alarm_interrupts_a_wait_for_a_child},
    {"working_directory_is_granted", working_directory_is_granted},
    {"chdir_actions_resolve_here", chdir_actions_resolve_here},
    {"null_device_as_output", null_device_as_output},
    {"a_new_group_ends_together", a_new_group_ends_together},
    {"children_past_the_table_are_refused", children_past_the_table_are_refused},
};
CONFORMANCE_AREA(spawn, g_checks)
