/* Starting programs: musl's posix_spawn and execve share one core that hands
 * the runtime the program, its arguments and environment, its standard
 * streams, its working directory and the directories it may reach.
 *
 * The port has no fork-and-exec, so file actions are carried out on the
 * child's behalf where the runtime can take them (standard streams, the null
 * device, the working directory) and refused with ENOSYS where it cannot.
 * The child sees exactly the granted directories as its preopens, the first
 * being its working directory.
 *
 * The descriptors whose streams the child gets stay pinned until it has
 * started, so a close on another thread cannot hand it a reused handle; the
 * global lock is taken only to reserve and release the child record, never
 * across the start, so one thread's spawn does not hold up every descriptor
 * change of the others. The record is reserved before the start and
 * committed after it. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_path.h"
#include "runtime/port/qvs_proc.h"

#pragma weak qrv_process_props

/* musl's file actions, as its posix_spawn_file_actions_add* functions make
 * them: a list whose head is the action added last. */
enum { FDOP_CLOSE = 1, FDOP_DUP2 = 2, FDOP_OPEN = 3, FDOP_CHDIR = 4, FDOP_FCHDIR = 5 };
struct fdop {
  struct fdop *next, *prev;
  int cmd, fd, srcfd, oflag;
  mode_t mode;
  char path[];
};

#define SPAWN_MAX_ENTRIES 512
#define SPAWN_MAX_FILES 8
#define SPAWN_MAX_PINS 16
#define SPAWN_TEXT QVS_PATH_MAX

/* What one spawn hands the runtime, in memory of its own so the lock can go
 * before the start. */
typedef struct spawn_call {
  qrv_stream streams[3];
  int explicit_streams;
  unsigned null_set;
  qrv_file files[SPAWN_MAX_FILES];
  int file_count;
  qrv_dir where; /* from a chdir or fchdir action, else 0 */
  char where_name[SPAWN_TEXT];
  uint64_t where_length;
  qrv_grant grants[QRV_SPAWN_MAX_GRANTS];
  uint64_t grant_count;
  qvs_desc* pins[SPAWN_MAX_PINS]; /* descriptors whose streams the child gets */
  int pin_count;
  qvs_resolved_path program;
  qvs_resolved_path at; /* a file action's path */
} spawn_call;

static uint64_t process_props(void) { return qrv_process_props ? qrv_process_props() : 0; }

static int place(spawn_call* call, int i, qrv_stream stream) {
  call->null_set &= ~(1u << i);
  if (stream == 0) return ENOSYS;
  if (stream == qvs_std_stream(i)) {
    call->streams[i] = 0;
    return 0;
  }
  call->streams[i] = stream;
  call->explicit_streams = 1;
  return 0;
}

/* The stream a child may get for descriptor fd of this process, its record
 * pinned until the child has started; a null record answers 0 with *is_null
 * set. */
static int stream_for_spawn(spawn_call* call, long fd, qrv_stream* stream, int* is_null) {
  *is_null = 0;
  if (call->pin_count == SPAWN_MAX_PINS) return ENOSYS;
  qvs_desc* d = qvs_desc_pin((int)fd);
  if (!d) return EBADF;
  call->pins[call->pin_count++] = d;
  switch (d->kind) {
    case QVS_KIND_NULL:
      *is_null = 1;
      *stream = 0;
      return 0;
    case QVS_KIND_STREAM:
    case QVS_KIND_CHANNEL:
    case QVS_KIND_FILE: *stream = d->stream; return 0;
    case QVS_KIND_SOCKET:
      if (!d->stream) return ENOTCONN;
      *stream = d->stream;
      return 0;
    default: return EBADF;
  }
}

static int seed(spawn_call* call) {
  for (int i = 0; i < 3; i++) {
    qrv_stream stream = 0;
    int is_null = 0;
    int e = stream_for_spawn(call, i, &stream, &is_null);
    if (e) return e;
    if (is_null) {
      call->streams[i] = 0;
      call->null_set |= 1u << i;
      continue;
    }
    if ((e = place(call, i, stream)) != 0) return e;
  }
  return 0;
}

static int open_for_child(spawn_call* call, char const* path, int oflag, qrv_file* file) {
  if (call->file_count >= SPAWN_MAX_FILES) return ENOSYS;
  int e = qvs_resolve(AT_FDCWD, path, &call->at, 0);
  if (e) return -e;
  qrv_status s = qrv_fs_open(call->at.directory, call->at.name, call->at.length, qvs_open_flags(oflag), file);
  if (s != QRV_OK) return qvs_errno((uint32_t)s);
  call->files[call->file_count++] = *file;
  return 0;
}

/* A chdir or fchdir action's directory, named by its absolute text (empty
 * when it has none). */
static void set_where(spawn_call* call, qrv_dir dir, int dirfd, char const* path) {
  if (call->where) qrv_fs_close_dir(call->where);
  call->where = dir;
  call->where_length = 0;
  if (qvs_absolute(dirfd, path, call->where_name, SPAWN_TEXT) == 0) call->where_length = strlen(call->where_name);
}

static int run_action(spawn_call* call, struct fdop const* op) {
  switch (op->cmd) {
    case FDOP_CLOSE:
      /* The child receives no descriptor above 2 anyway. */
      return op->fd <= 2 ? ENOSYS : 0;
    case FDOP_DUP2: {
      if (op->fd > 2 || op->fd < 0) return ENOSYS;
      qrv_stream stream = 0;
      int is_null = 0;
      int e = stream_for_spawn(call, op->srcfd, &stream, &is_null);
      if (e) return e;
      if (is_null) {
        call->streams[op->fd] = 0;
        call->null_set |= 1u << op->fd;
        return 0;
      }
      return place(call, op->fd, stream);
    }
    case FDOP_OPEN: {
      if (op->fd > 2 || op->fd < 0) return ENOSYS;
      if (qvs_null_name(AT_FDCWD, op->path)) {
        call->streams[op->fd] = 0;
        call->null_set |= 1u << op->fd;
        return 0;
      }
      qrv_file file = 0;
      int e = open_for_child(call, op->path, op->oflag, &file);
      return e ? e : place(call, op->fd, qrv_fs_stream(file));
    }
    case FDOP_CHDIR: {
      /* Resolved against this process's current directory, not an earlier
       * action's: the actions run in this process. */
      int e = qvs_resolve(AT_FDCWD, op->path, &call->at, 0);
      if (e) return -e;
      qrv_dir dir = 0;
      qrv_status s = qrv_fs_open_dir(call->at.directory, call->at.name, call->at.length, &dir);
      if (s != QRV_OK) return qvs_errno((uint32_t)s);
      set_where(call, dir, AT_FDCWD, op->path);
      return 0;
    }
    case FDOP_FCHDIR: {
      qvs_desc* d = qvs_desc_pin(op->fd);
      qrv_status s = !d || d->kind != QVS_KIND_DIR ? QRV_OK : QRV_EINVAL;
      qrv_dir dir = 0;
      if (d && d->kind == QVS_KIND_DIR) s = qrv_fs_open_dir(d->directory, ".", 1, &dir);
      int bad = !d || d->kind != QVS_KIND_DIR;
      qvs_desc_unpin(d);
      if (bad) return EBADF;
      if (s != QRV_OK) return qvs_errno((uint32_t)s);
      set_where(call, dir, op->fd, ".");
      return 0;
    }
    default: return ENOSYS;
  }
}

static int run_actions(spawn_call* call, posix_spawn_file_actions_t const* actions) {
  struct fdop const* op = actions ? (struct fdop const*)actions->__actions : 0;
  while (op && op->next) op = op->next;
  for (; op; op = op->prev) {
    int e = run_action(call, op);
    if (e) return e;
  }
  return 0;
}

/* Members of the null set become the null device: by spawn flags where the
 * runtime takes them, else as an opened "/dev/null". Answers the flags. */
static int null_streams(spawn_call* call, uint64_t props, uint64_t* flags) {
  *flags = 0;
  if (!call->null_set) return 0;
  if (props & QRV_PROCESS_NULL_STREAMS) {
    if (call->null_set & 1) *flags |= QRV_SPAWN_NULL_STDIN;
    if (call->null_set & 2) *flags |= QRV_SPAWN_NULL_STDOUT;
    if (call->null_set & 4) *flags |= QRV_SPAWN_NULL_STDERR;
    return 0;
  }
  qrv_file file = 0;
  int e = open_for_child(call, "/dev/null", O_RDWR, &file);
  if (e) return e;
  for (int i = 0; i < 3; i++) {
    if ((call->null_set & (1u << i)) && (e = place(call, i, qrv_fs_stream(file))) != 0) return e;
  }
  return 0;
}

static void grant(spawn_call* call, qrv_dir dir, char const* name, uint64_t length) {
  call->grants[call->grant_count].directory = dir;
  call->grants[call->grant_count].name = name;
  call->grants[call->grant_count].name_length = length;
  call->grant_count++;
}

/* The working directory first, named by its absolute text, then every
 * preopen of another name, up to the runtime's 16. */
static void grant_directories(spawn_call* call, qrv_dir where, char const* text, uint64_t length) {
  grant(call, where, text, length);
  qrv_dir dir = 0;
  char const* name = 0;
  uint64_t name_length = 0;
  for (int i = 0; call->grant_count < QRV_SPAWN_MAX_GRANTS && qvs_preopen(i, &dir, &name, &name_length) == 0; i++) {
    if (!dir || (name_length == length && memcmp(name, text, length) == 0)) continue;
    grant(call, dir, name, name_length);
  }
}

static void release_call(spawn_call* call) {
  for (int i = 0; i < call->pin_count; i++) qvs_desc_unpin(call->pins[i]);
  call->pin_count = 0;
  for (int i = 0; i < call->file_count; i++) qrv_fs_close_file(call->files[i]);
  call->file_count = 0;
  if (call->where) qrv_fs_close_dir(call->where);
  call->where = 0;
}

static uint64_t count_entries(char* const list[]) {
  uint64_t n = 0;
  while (list && list[n] && n < SPAWN_MAX_ENTRIES) n++;
  return n;
}

/* The argument and environment texts as pointer and length arrays. */
typedef struct spawn_texts {
  char const** pointers;
  uint64_t* lengths;
  uint64_t bytes;
} spawn_texts;

static int take_texts(spawn_texts* t, char* const argv[], uint64_t argc, char* const envp[], uint64_t envc) {
  uint64_t n = argc + envc;
  t->bytes = (n ? n : 1) * (sizeof(char const*) + sizeof(uint64_t));
  t->pointers = (char const**)(uintptr_t)qrv_alloc(t->bytes, 8);
  if (!t->pointers) return ENOMEM;
  t->lengths = (uint64_t*)(t->pointers + (n ? n : 1));
  for (uint64_t i = 0; i < argc; i++) t->pointers[i] = argv[i];
  for (uint64_t i = 0; i < envc; i++) t->pointers[argc + i] = envp[i];
  for (uint64_t i = 0; i < n; i++) t->lengths[i] = strlen(t->pointers[i]);
  return 0;
}

/* A program that is missing or a directory cannot start; a runtime that
 * cannot tell lets the start decide. */
static int check_program(qvs_resolved_path const* program) {
  qrv_file_info info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  qrv_status s = qrv_fs_info(program->directory, program->name, program->length, 0, QRV_INFO_KIND, &info);
  if (s == QRV_OK && info.kind == QRV_KIND_NONE) return ENOENT;
  if (s == QRV_OK && info.kind == QRV_KIND_DIRECTORY) return EACCES;
  return s == QRV_OK || s == QRV_ENOSYS ? 0 : qvs_errno(s);
}

int __qvs_spawn_common(int32_t* pid, char const* path, void const* actions, void const* attributes, char* const argv[],
                       char* const envp[], int exec) {
  if (!pid || !path) return EINVAL;
  posix_spawnattr_t const* attr = (posix_spawnattr_t const*)attributes;
  int new_group = 0;
  if (attr) {
    if (attr->__flags & ~(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) return ENOSYS;
    if ((attr->__flags & POSIX_SPAWN_SETPGROUP) && attr->__pgrp != 0) return ENOSYS;
    /* posix_spawnp's search of PATH is not the runtime's to make. */
    if (attr->__fn) return ENOSYS;
    new_group = (attr->__flags & POSIX_SPAWN_SETPGROUP) != 0;
  }
  spawn_call* call = (spawn_call*)(uintptr_t)qrv_alloc(sizeof(spawn_call), 8);
  if (!call) return ENOMEM;
  memset(call, 0, sizeof *call);
  qvs_resolved_path* program = &call->program;
  int e = -qvs_resolve(AT_FDCWD, path, program, 0);
  if (!e) e = check_program(program);
  uint64_t argc = count_entries(argv), envc = count_entries(envp);
  if (!e && (argc >= SPAWN_MAX_ENTRIES || envc >= SPAWN_MAX_ENTRIES)) e = E2BIG;
  spawn_texts texts = {0, 0, 0};
  if (!e) e = take_texts(&texts, argv, argc, envp, envc);

  uint64_t props = process_props(), flags = 0;
  if (!e) e = seed(call);
  if (!e) e = run_actions(call, (posix_spawn_file_actions_t const*)actions);
  if (!e) e = null_streams(call, props, &flags);
  if (!e && call->explicit_streams && !(props & QRV_PROCESS_STREAMS)) e = ENOSYS;
  int32_t reserved_pid = 0;
  int record = -1;
  if (!e) {
    qvs_lock();
    record = __qvs_child_reserve(&reserved_pid);
    qvs_unlock();
    if (record < 0) e = EAGAIN;
  }
  qrv_dir where = call->where;
  char const* where_text = call->where_name;
  uint64_t where_length = call->where_length;
  if (!e && !where) {
    where = qvs_cwd_handle();
    where_text = qvs_cwd_path();
    where_length = where_text ? strlen(where_text) : 0;
  }
  if (!e && (props & QRV_PROCESS_GRANTS) && where_length) grant_directories(call, where, where_text, where_length);

  qrv_process child = 0;
  qrv_job job = 0;
  if (!e) {
    qrv_spawn_options options;
    memset(&options, 0, sizeof options);
    options.program_directory = program->directory;
    options.working_directory = where;
    options.job = new_group && (props & QRV_PROCESS_JOBS) ? &job : 0;
    options.grants = call->grant_count ? call->grants : 0;
    options.grant_count = call->grant_count;
    options.flags = flags | (exec && (props & QRV_PROCESS_TIED) ? QRV_SPAWN_TIED : 0);
    qrv_spawn_streams streams = {call->streams[0], call->streams[1], call->streams[2]};
    qrv_status s = qrv_process_spawn(&options, program->name, program->length, texts.pointers, texts.lengths, argc,
                                     texts.pointers + argc, texts.lengths + argc, envc,
                                     call->explicit_streams ? &streams : 0, &child);
    if (s != QRV_OK) e = qvs_errno((uint32_t)s);
  }
  release_call(call);
  qrv_free(call, sizeof(spawn_call), 8);
  if (texts.pointers) qrv_free(texts.pointers, texts.bytes, 8);
  if (e) {
    if (record >= 0) {
      qvs_lock();
      __qvs_child_release(record);
      qvs_unlock();
    }
    return e;
  }
  int32_t id = __qvs_child_commit(record, child, job);
  *pid = id > 0 ? id : reserved_pid;
  return 0;
}

int posix_spawn(pid_t* restrict pid, char const* restrict path, posix_spawn_file_actions_t const* actions,
                posix_spawnattr_t const* restrict attributes, char* const argv[restrict], char* const envp[restrict]) {
  int32_t id = 0;
  int e = __qvs_spawn_common(pid ? &id : 0, path, actions, attributes, argv, envp, 0);
  if (!e) *pid = id;
  return e;
}

long __qvs_execve(char const* path, char* const argv[], char* const envp[]) {
  int32_t pid = 0;
  int e = __qvs_spawn_common(&pid, path, 0, 0, argv, envp, 1);
  if (e) return -e;
  __qvs_close_all_for_exec();
  int status = 0;
  if (do_wait4(pid, &status, 0, 0) < 0) qrv_exit(127);
  int code = (status & 0x7f) ? 128 + (status & 0x7f) : (status >> 8) & 0xff;
  qrv_exit(code);
  return 0;
}

QVS_HANDLER(qvs_sys_execve) {
  return __qvs_execve((char const*)call->a[0], (char* const*)call->a[1], (char* const*)call->a[2]);
}
