/* The system calls the dispatcher answers itself: the system identity an
 * image sees, limits, time and sleeping, scheduling and the signal calls
 * (handlers are never installed; SIGPIPE reads as ignored). */
#include <errno.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>

#include "pthread_impl.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_internal.h"
#include "runtime/port/qvs_proc.h"
#include "runtime/port/qvs_thread.h"

#include <sys/stat.h>
/* Answers calls from the raw argument words in call->a and returns a result or a negated errno.
   Times travel as one nanosecond count and are split into seconds and a remainder only where the
   caller's structure is filled. The state kept here between calls is g_nice, which setpriority
   writes and getpriority reads. SIGALRM's action and deadline are kept by the alarm timer, which
   rt_sigaction and nanosleep call into. */
long do_fstatat(int dirfd, char const* path, struct stat* st, int flags);

enum { SIGNAL_PIPE = 13, SIGNAL_ALARM = 14, HANDLER_DEFAULT = 0, HANDLER_IGNORE = 1 };

static uint64_t timespec_ns(struct timespec const* t) {
  return (uint64_t)t->tv_sec * 1000000000u + (uint64_t)t->tv_nsec;
}

static void ns_timespec(uint64_t ns, struct timespec* t) {
  t->tv_sec = (time_t)(ns / 1000000000u);
  t->tv_nsec = (long)(ns % 1000000000u);
}

static long status_result(qrv_status status) { return status == QRV_OK ? 0 : -qvs_errno(status); }

/* The old action is filled in before the new one is judged, so a caller gets it even when the
   change is refused. Only a request for what already holds succeeds: ignoring for SIGPIPE, the
   default for other signals. SIGALRM is the exception, as its action can really change. */
QVS_HANDLER(qvs_sys_rt_sigaction) {
  long const signal = call->a[0];
  long const* action = (long const*)call->a[1];
  long* old = (long*)call->a[2];
  unsigned long const set_size = (unsigned long)call->a[3];
  if (old != 0) {
    if (set_size > 128) return -EINVAL;
    /* 24 bytes are the three words ahead of the signal mask; the mask takes set_size more, which
       is why that size is bounded first. */
    memset(old, 0, set_size + 24);
    if (signal == SIGNAL_PIPE) old[0] = HANDLER_IGNORE;
  }
  if (signal == SIGNAL_ALARM) return qvs_alarm_action(action, old);
  if (action != 0) {
    long const handler = action[0];
    if (handler == HANDLER_IGNORE) return signal == SIGNAL_PIPE ? 0 : -ENOSYS;
    if (handler == HANDLER_DEFAULT) return signal == SIGNAL_PIPE ? -ENOSYS : 0;
    return -ENOSYS;
  }
  return 0;
}

/* No mask is kept: a requested change is accepted without effect, and the old mask reads as empty. */
QVS_HANDLER(qvs_sys_rt_sigprocmask) {
  void* old = (void*)call->a[2];
  unsigned long const set_size = (unsigned long)call->a[3];
  if (set_size > 128) return -EINVAL;
  if (old != 0 && set_size != 0) memset(old, 0, set_size);
  return 0;
}

QVS_HANDLER(qvs_sys_sched_yield) {
  (void)call;
  qrv_task_yield();
  return 0;
}

/* A sleep that a handled alarm's deadline interrupts, as the signal would. */
QVS_HANDLER(qvs_sys_nanosleep) {
  struct timespec const* request = (struct timespec const*)call->a[0];
  struct timespec* remaining = (struct timespec*)call->a[1];
  if (request == 0) return -EFAULT;
  uint64_t const end = qrv_time_monotonic() + timespec_ns(request);
  for (;;) {
    uint64_t const now = qrv_time_monotonic();
    /* left stays 0 unless a handled alarm is still pending. The sleep is then cut to the nearer of
       the two times, so that the next pass can run the handler. A 5 s sleep with an alarm due in 2
       s sleeps 2 s, runs the handler and, without SA_RESTART, fails with about 3 s remaining. */
    uint64_t left = 0;
    int restart = 0;
    /* Asked before the end is tested, so an alarm that falls due together with the end of the
       sleep still gets its handler run. */
    if (qvs_alarm_due(&left, &restart) && !restart) {
      if (remaining != 0) ns_timespec(end > now ? end - now : 0, remaining);
      return -EINTR;
    }
    if (now >= end) break;
    qrv_time_sleep(left != 0 && left < end - now ? left : end - now);
  }
  if (remaining != 0) ns_timespec(0, remaining);
  return 0;
}

QVS_HANDLER(qvs_sys_clock_nanosleep) {
  long const clock = call->a[0];
  struct timespec const* request = (struct timespec const*)call->a[2];
  if (request == 0) return -EFAULT;
  uint64_t sleep = timespec_ns(request);
  if (call->a[1] & TIMER_ABSTIME) {
    uint64_t const now = clock == CLOCK_REALTIME ? qrv_time_wall() : qrv_time_monotonic();
    /* An absolute time becomes a relative one: 10 s asked for at 7 s sleeps 3 s. A time already
       past gives 0, since the unsigned difference would otherwise wrap to a huge sleep. */
    sleep = sleep > now ? sleep - now : 0;
  }
  if (sleep != 0) qrv_time_sleep(sleep);
  return 0;
}

/* Six 65-byte fields; the domain name is not written. */
QVS_HANDLER(qvs_sys_uname) {
  char* fields = (char*)call->a[0];
  if (fields == 0) return -EFAULT;
  static char const* const values[5] = {"quarvel", "quarvel", "0.28.1", "quarvel", "unknown"};
  for (int i = 0; i < 5; ++i) {
    size_t const n = strlen(values[i]);
    /* n + 1 takes the terminating zero along; the rest of each field keeps what the caller had
       there. */
    memcpy(fields + 65 * i, values[i], n + 1);
  }
  return 0;
}

QVS_HANDLER(qvs_sys_gettimeofday) {
  long* tv = (long*)call->a[0];
  if (tv != 0) {
    uint64_t const now = qrv_time_wall();
    tv[0] = (long)(now / 1000000000u);
    tv[1] = (long)(now % 1000000000u / 1000u);
  }
  return 0;
}

QVS_HANDLER(qvs_sys_user_id) {
  (void)call;
  return 1000;
}

QVS_HANDLER(qvs_sys_getppid) {
  (void)call;
  return 0;
}

QVS_HANDLER(qvs_sys_setsid) {
  (void)call;
  return -EPERM;
}

/* The calling thread's id from its descriptor; before the library is up,
 * the runtime's task value (0 and 1 read as 1). */
static long own_tid(void) {
  struct pthread const* self = __qvs_get_tp();
  if (self != 0) return self->tid;
  uint32_t const task = (uint32_t)qrv_task_current();
  return task <= 1 ? 1 : task;
}

QVS_HANDLER(qvs_sys_gettid) {
  (void)call;
  return own_tid();
}

/* The levels in use are 0 to 2, reached from nice values in setpriority and from policies in
   sched_setscheduler. */
static qrv_status set_level(uint64_t level) { return qrv_task_set_priority(level); }

/* The nice value last set, which the runtime's three levels cannot tell back. */
static _Atomic long g_nice;

QVS_HANDLER(qvs_sys_setpriority) {
  long const which = call->a[0], who = call->a[1], priority = call->a[2];
  if (which != 0) return -EPERM;
  /* qvs_self_pid is tested for null before it is called; without it, only a who of 0 can name this
     process. */
  if (who != 0 && (qvs_self_pid == 0 || who != qvs_self_pid())) return -EPERM;
  if (priority < 0) return -EACCES;
  long const nice = priority > 19 ? 19 : priority;
  /* Nice 0 is level 0, 1 to 18 are level 1 and 19 is level 2. So 5 sets level 1, and 25 is first
     cut to 19 and sets level 2. */
  long const r = status_result(set_level(nice == 0 ? 0 : nice < 19 ? 1 : 2));
  /* Stored only on success, so getpriority does not report a value the runtime refused. */
  if (r == 0) atomic_store(&g_nice, nice);
  return r;
}

/* As the kernel answers: 20 minus the nice value, which the C library turns
 * back. */
QVS_HANDLER(qvs_sys_getpriority) {
  long const which = call->a[0], who = call->a[1];
  if (which != 0) return -ESRCH;
  if (who != 0 && (qvs_self_pid == 0 || who != qvs_self_pid())) return -ESRCH;
  /* g_nice stays within 0 to 19, so the answer is 20 down to 1 and cannot be mistaken for a
     negated errno. */
  return 20 - atomic_load(&g_nice);
}

/* sysinfo: the memory the runtime tells and the time since the monotonic
 * clock's start; loads, swap and the process count are not known. */
QVS_HANDLER(qvs_sys_sysinfo) {
  struct sysinfo* out = (struct sysinfo*)call->a[0];
  if (out == 0) return -EFAULT;
  memset(out, 0, sizeof *out);
  out->uptime = (long)(qrv_time_monotonic() / 1000000000u);
  qrv_memory_info_record memory = {.size = sizeof memory};
  /* Both low bits must be set before either figure is used. Otherwise the two stay 0 and the call
     still succeeds. */
  if (qrv_memory_info(&memory) == QRV_OK && (memory.valid & 3) == 3) {
    out->totalram = memory.total;
    out->freeram = memory.available;
  }
  out->procs = 1;
  out->mem_unit = 1;
  return 0;
}

QVS_HANDLER(qvs_sys_sched_setscheduler) {
  long const pid = call->a[0];
  if (pid != 0 && pid != own_tid()) return -EPERM;
  /* Bit 30 is dropped before matching, so 0x40000003 sets level 1 just as 3 does. */
  switch (call->a[1] & ~0x40000000L) {
    case 0: return status_result(set_level(0));
    case 3: return status_result(set_level(1));
    case 5: return status_result(set_level(2));
    case 1:
    case 2: return -EPERM;
    default: return -EINVAL;
  }
}

QVS_HANDLER(qvs_sys_sched_getaffinity) {
  unsigned long const length = (unsigned long)call->a[1];
  unsigned char* mask = (unsigned char*)call->a[2];
  if (mask == 0 || length < 8) return -EINVAL;
  uint64_t const n = qrv_task_parallelism();
  if (n == 0) return -ENOSYS;
  memset(mask, 0, length);
  /* Processors beyond what the caller's mask can hold are left out. */
  uint64_t const bits = n < 8 * (uint64_t)length ? n : 8 * (uint64_t)length;
  for (uint64_t i = 0; i < bits; ++i) mask[i / 8] |= (unsigned char)(1u << (i % 8));
  /* The result is the number of mask bytes in use, in whole 8-byte words: 12 processors set bits 0
     to 11 and return 8, and 65 return 16. */
  return (long)(((bits + 63) / 8) & ~7ull);
}

/* On failure ns is left unwritten, so the caller must test the result before using it. */
static int process_cpu_ns(uint64_t* ns) {
  qrv_process self;
  if (qrv_process_self(&self) != QRV_OK) return -1;
  qrv_process_info_record info = {.size = sizeof info};
  qrv_status const status = qrv_process_info(self, QRV_PINFO_CPU, &info);
  /* Closed before the status is looked at, so the handle is given back on failure too. */
  qrv_process_close(self);
  if (status != QRV_OK || (info.valid & QRV_PINFO_CPU) == 0) return -1;
  *ns = info.cpu;
  return 0;
}

QVS_HANDLER(qvs_sys_clock_gettime) {
  unsigned long const clock = (unsigned long)call->a[0];
  struct timespec* out = (struct timespec*)call->a[1];
  uint64_t ns;
  switch (clock) {
    case 0:
    case 5: ns = qrv_time_wall(); break;
    case 2:
      if (process_cpu_ns(&ns) != 0) return -EINVAL;
      break;
    case 3: return -EINVAL;
    /* Any clock not named above reads as the monotonic one instead of failing. */
    default: ns = qrv_time_monotonic(); break;
  }
  if (out == 0) return -EFAULT;
  ns_timespec(ns, out);
  return 0;
}

QVS_HANDLER(qvs_sys_clock_getres) {
  struct timespec* out = (struct timespec*)call->a[1];
  if (out != 0) ns_timespec(qrv_time_monotonic_granularity(), out);
  return 0;
}

QVS_HANDLER(qvs_sys_exit_group) {
  /* Has to come before qrv_exit, after which nothing more of this process runs. */
  __qvs_reap_threads();
  qrv_exit((int32_t)call->a[0]);
  return 0;
}

/* prlimit of this process: open files are the descriptor table's limit and
 * the address space the runtime's job memory limit; other resources are
 * neither told nor set. */
QVS_HANDLER(qvs_sys_prlimit64) {
  long const pid = call->a[0], resource = call->a[1];
  uint64_t const* wanted = (uint64_t const*)call->a[2];
  uint64_t* old = (uint64_t*)call->a[3];
  if (pid != 0 && (qvs_self_pid == 0 || pid != qvs_self_pid())) return -EPERM;
  uint64_t soft, hard;
  switch (resource) {
    /* The limits are read before any change, so old receives the previous pair even when the same
       call sets a new one. A refused change returns before old is written. */
    case RLIMIT_NOFILE: qvs_fd_limits(&soft, &hard); break;
    case RLIMIT_AS: qvs_memory_limits(&soft, &hard); break;
    /* Setting any other resource is refused, reading one is unsupported, and a call that does
       neither succeeds. */
    default: return wanted != 0 ? -EPERM : old != 0 ? -ENOSYS : 0;
  }
  if (wanted != 0) {
    long const r = resource == RLIMIT_NOFILE ? qvs_fd_set_limits(wanted[0], wanted[1])
                                             : qvs_set_memory_limits(wanted[0], wanted[1]);
    if (r < 0) return r;
  }
  if (old != 0) {
    old[0] = soft;
    old[1] = hard;
  }
  return 0;
}

QVS_HANDLER(qvs_sys_getrandom) {
  if (qrv_random_fill == 0) return -ENOSYS;
  uint64_t const length = (uint64_t)call->a[1];
  qrv_status const status = qrv_random_fill((void*)call->a[0], length);
  /* The whole length or an error; a partial count is not returned. */
  return status == QRV_OK ? (long)length : -qvs_errno(status);
}

/* statx: the basic statistics, described as fstatat describes the file. */
QVS_HANDLER(qvs_sys_statx) {
  unsigned char* out = (unsigned char*)call->a[4];
  if (out == 0) return -EFAULT;
  struct stat st;
  long const r = do_fstatat((int)call->a[0], (char const*)call->a[1], &st, (int)call->a[2]);
  if (r < 0) return r;
  /* Clears the whole 256-byte record, so fields not written below read as 0. It comes after the
     lookup, so a failed call leaves the caller's buffer alone. */
  memset(out, 0, 256);
  /* The same mask is reported whatever fields the caller asked for. */
  uint32_t const u32[] = {0x7ff, 4096};
  memcpy(out, u32, 8);           /* mask, block size */
  uint64_t const attributes = 0; /* none known */
  memcpy(out + 8, &attributes, 8);
  uint32_t const ids[] = {(uint32_t)st.st_nlink, st.st_uid, st.st_gid};
  memcpy(out + 16, ids, 12); /* links, user, group */
  uint16_t const mode = (uint16_t)st.st_mode;
  memcpy(out + 28, &mode, 2);
  uint64_t const sizes[] = {st.st_ino, (uint64_t)st.st_size, (uint64_t)st.st_blocks};
  memcpy(out + 32, sizes, 24); /* inode, size, blocks */
  int64_t const seconds = st.st_mtim.tv_sec;
  uint32_t const nanoseconds = (uint32_t)st.st_mtim.tv_nsec;
  /* All four times carry the modification time, at offsets 64, 80, 96 and 112, with the
     nanoseconds 8 bytes into each. */
  for (int i = 0; i < 4; ++i) { /* access, birth, change, modification */
    memcpy(out + 64 + 16 * i, &seconds, 8);
    memcpy(out + 72 + 16 * i, &nanoseconds, 4);
  }
  return 0;
}
