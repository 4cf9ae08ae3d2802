/* Processes as the program sees them: wait4, getrusage, kill and the
 * signals a process sends itself, the own process id, process groups as
 * runtime jobs, and fork, which needs address spaces no runtime here offers.
 *
 * Signals are not delivered: one sent to the process itself ends it or is
 * ignored, one sent to a child ends the child. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_proc.h"

#pragma weak qrv_timeout_wait_process
#pragma weak qrv_process_self

static uint64_t g_children_cpu_ns;
static uint64_t g_children_peak;
static int32_t g_self_pid;
static int32_t g_told_pid = 1;
static qrv_job g_job;
static int g_job_held;

/* A wait4 for any child with several of them alive probes each in turn and
 * then waits this long on one before the next round, so the first child to
 * end is answered, not the first in the table. */
#define ANY_CHILD_WAIT_NS UINT64_C(10000000)

void __qvs_set_self_pid(int32_t pid) {
  g_told_pid = pid;
  __atomic_store_n(&g_self_pid, 0, __ATOMIC_RELAXED);
}

/* CPU time (valid bit 4) and peak commit (valid bit 0x10) of a process; 0
 * for what the runtime does not tell. */
static void usage_of(qrv_process process, uint64_t* cpu, uint64_t* peak) {
  qrv_process_info_record info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  *cpu = *peak = 0;
  if (qrv_process_info(process, QRV_PINFO_CPU | QRV_PINFO_COMMIT, &info) != QRV_OK) return;
  if (info.valid & QRV_PINFO_CPU) *cpu = info.cpu;
  if (info.valid & QRV_PINFO_COMMIT) *peak = info.peak_commit;
}

static void fill_rusage(struct rusage* usage, uint64_t cpu, uint64_t peak) {
  memset(usage, 0, sizeof *usage);
  usage->ru_utime.tv_sec = (time_t)(cpu / 1000000000u);
  usage->ru_utime.tv_usec = (suseconds_t)(cpu % 1000000000u / 1000u);
  usage->ru_maxrss = (long)(peak / 1024u);
}

long qvs_self_pid(void) {
  int32_t known = __atomic_load_n(&g_self_pid, __ATOMIC_RELAXED);
  if (known) return known;
  int32_t pid = g_told_pid;
  qrv_process self = 0;
  if (qrv_process_self && qrv_process_self(&self) == QRV_OK) {
    qrv_process_info_record info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if (qrv_process_info(self, QRV_PINFO_ID, &info) == QRV_OK && (info.valid & QRV_PINFO_ID) && info.id >= 1 &&
        info.id <= 2147483647u) {
      pid = (int32_t)info.id;
    }
    qrv_process_close(self);
  }
  __atomic_store_n(&g_self_pid, pid, __ATOMIC_RELAXED);
  return pid;
}

int64_t qvs_self_cpu_ns(void) {
  qrv_process self = 0;
  if (!qrv_process_self || qrv_process_self(&self) != QRV_OK) return -1;
  qrv_process_info_record info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  qrv_status s = qrv_process_info(self, QRV_PINFO_CPU, &info);
  qrv_process_close(self);
  return s == QRV_OK && (info.valid & QRV_PINFO_CPU) ? (int64_t)info.cpu : -1;
}

int qvs_other_runs(long pid) {
  if (pid < 1) return -1;
  qrv_process other = 0;
  qrv_status s = qrv_process_open_id((uint64_t)pid, &other);
  if (s == QRV_ENOENT) return 0;
  if (s != QRV_OK) return -1;
  qrv_process_info_record info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  s = qrv_process_info(other, QRV_PINFO_EXITED, &info);
  qrv_process_close(other);
  return s == QRV_OK && (info.valid & QRV_PINFO_EXITED) && info.exited ? 0 : 1;
}

/* Reaps a child whose wait answered code and how: usage, the handle closed,
 * the record freed, the status word written; answers its id. */
static long reap(int index, uint32_t code, int32_t how, int* status, struct rusage* usage) {
  qrv_process process = __qvs_child_process(index);
  int32_t pid = __qvs_child_pid(index);
  uint64_t cpu, peak;
  usage_of(process, &cpu, &peak);
  __atomic_fetch_add(&g_children_cpu_ns, cpu, __ATOMIC_RELAXED);
  uint64_t seen = __atomic_load_n(&g_children_peak, __ATOMIC_RELAXED);
  while (peak > seen &&
         !__atomic_compare_exchange_n(&g_children_peak, &seen, peak, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  if (usage) fill_rusage(usage, cpu, peak);
  qrv_process_close(process);
  __qvs_child_free(index);
  if (status) *status = how == QRV_ENDED_EXIT ? (int)((code << 8) & 0xffff) : (int)(code & 0x7f);
  return pid;
}

/* One look at a child without waiting: 1 ended (code and how set), 0 still
 * running, or a negated errno. */
static long probe(int index, uint32_t* code, int32_t* how) {
  qrv_status s = qrv_timeout_wait_process(__qvs_child_process(index), 1, code, how);
  if (s == QRV_EAGAIN) return 0;
  return s == QRV_OK ? 1 : -qvs_errno((uint32_t)s);
}

long do_wait4(long pid, int* status, long options, struct rusage* usage) {
  int index = __qvs_child_find(pid < 1 ? 0 : (int32_t)pid);
  if (index < 0) return -ECHILD;
  uint32_t code = 0;
  int32_t how = 0;
  if (options & WNOHANG) {
    if (!qrv_timeout_wait_process) return -ENOSYS;
    for (; index >= 0; index = pid < 1 ? __qvs_child_next(index) : -1) {
      long r = probe(index, &code, &how);
      if (r < 0) return r;
      if (r == 1) return reap(index, code, how, status, usage);
    }
    return 0;
  }
  if (pid >= 1 || !qrv_timeout_wait_process || __qvs_child_next(index) < 0) {
    /* A handled alarm's deadline interrupts the wait, as the signal would. */
    for (;;) {
      uint64_t left = 0;
      int restart = 0;
      if (qvs_alarm_due(&left, &restart)) {
        if (restart) continue;
        return -EINTR;
      }
      qrv_status s = left == 0 || !qrv_timeout_wait_process
                         ? qrv_process_wait(__qvs_child_process(index), &code, &how)
                         : qrv_timeout_wait_process(__qvs_child_process(index), left, &code, &how);
      if (s == QRV_EAGAIN && left != 0) continue;
      if (s != QRV_OK) return -qvs_errno((uint32_t)s);
      return reap(index, code, how, status, usage);
    }
  }
  /* Several children: whichever ends first is the answer. */
  for (;;) {
    uint64_t left = 0;
    int restart = 0;
    if (qvs_alarm_due(&left, &restart) && !restart) return -EINTR;
    int first = __qvs_child_find(0);
    if (first < 0) return -ECHILD;
    for (int i = first; i >= 0; i = __qvs_child_next(i)) {
      long r = probe(i, &code, &how);
      if (r < 0) return r;
      if (r == 1) return reap(i, code, how, status, usage);
    }
    qrv_status s = qrv_timeout_wait_process(__qvs_child_process(first), ANY_CHILD_WAIT_NS, &code, &how);
    if (s == QRV_OK) return reap(first, code, how, status, usage);
    if (s != QRV_EAGAIN) return -qvs_errno((uint32_t)s);
  }
}

long do_getrusage(long who, struct rusage* usage) {
  if (!usage) return -EFAULT;
  if (who == RUSAGE_CHILDREN) {
    fill_rusage(usage, __atomic_load_n(&g_children_cpu_ns, __ATOMIC_RELAXED),
                __atomic_load_n(&g_children_peak, __ATOMIC_RELAXED));
    return 0;
  }
  if (who != RUSAGE_SELF) return -EINVAL;
  uint64_t cpu = 0, peak = 0;
  qrv_process self = 0;
  if (qrv_process_self && qrv_process_self(&self) == QRV_OK) {
    usage_of(self, &cpu, &peak);
    qrv_process_close(self);
  }
  fill_rusage(usage, cpu, peak);
  return 0;
}

long qvs_signal_self(long sig) {
  if (sig == 0) return 0;
  if (sig < 0 || sig > 64) return -EINVAL;
  switch (sig) {
    case 32:
    case 33:
    case 34:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU: return -ENOSYS;
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH: return 0;
    case SIGABRT: qrv_abort("", 0); return 0;
    default: qrv_exit((int32_t)(128 + sig)); return 0;
  }
}

long qvs_kill(long pid, long sig) {
  if (pid >= -1) {
    int index = pid >= 1 ? __qvs_child_find((int32_t)pid) : -1;
    if (index >= 0) {
      if (sig == 0) return 0;
      qrv_status s = qrv_process_terminate(__qvs_child_process(index));
      return s == QRV_OK ? 0 : -qvs_errno((uint32_t)s);
    }
    if (pid == 0 || pid == -1 || pid == qvs_self_pid()) return qvs_signal_self(sig);
    if (qvs_other_runs(pid) < 1) return -ESRCH;
    return sig == 0 ? 0 : -EPERM;
  }
  qrv_job job = 0;
  if (__qvs_child_job_of((int32_t)-pid, &job) || (g_job_held && -pid == qvs_self_pid() && (job = g_job) != 0)) {
    if (sig == 0) return 0;
    qrv_status s = qrv_process_job_terminate(job);
    return s == QRV_OK ? 0 : -qvs_errno((uint32_t)s);
  }
  return -ESRCH;
}

long qvs_getpgid(long pid) {
  if (pid == 0 || pid == qvs_self_pid()) return qvs_self_pid();
  if (pid >= 1 && __qvs_child_find((int32_t)pid) >= 0) return pid;
  return qvs_other_runs(pid) == 1 ? pid : -ESRCH;
}

long qvs_setpgid(long pid, long pgid) {
  if ((pid != 0 && pid != qvs_self_pid()) || (pgid != 0 && pgid != qvs_self_pid())) return -EPERM;
  qrv_job job = 0;
  qrv_status s = qrv_process_job_enter(&job);
  if (s == QRV_ENOSYS) return 0;
  if (s != QRV_OK) return -qvs_errno((uint32_t)s);
  g_job = job;
  g_job_held = 1;
  return 0;
}

/* The address-space limit is the runtime's memory limit of a job the
 * process enters for it, as setpgid enters one. A runtime that cannot hold a
 * job to a limit says so before the process changes its job, and the call
 * fails rather than leave a limit that nothing keeps. */
static uint64_t g_memory_soft = UINT64_MAX, g_memory_hard = UINT64_MAX;

void qvs_memory_limits(uint64_t* soft, uint64_t* hard) {
  qvs_lock();
  *soft = g_memory_soft;
  *hard = g_memory_hard;
  qvs_unlock();
}

long qvs_set_memory_limits(uint64_t soft, uint64_t hard) {
  if (soft > hard) return -EINVAL;
  qvs_lock();
  long result = 0;
  if (hard > g_memory_hard) {
    result = -EPERM;
  } else if (soft != g_memory_soft || hard != g_memory_hard) {
    if ((qrv_process_props() & QRV_PROCESS_JOB_MEMORY_ENFORCED) == 0) {
      result = -ENOSYS;
    } else {
      qrv_status s = QRV_OK;
      if (!g_job_held) {
        qrv_job job = 0;
        s = qrv_process_job_enter(&job);
        if (s == QRV_OK) {
          g_job = job;
          g_job_held = 1;
        }
      }
      /* The soft limit is the one that holds; the hard one only bounds it. */
      if (s == QRV_OK) s = qrv_process_job_limit(g_job, QRV_JOB_LIMIT_MEMORY, soft);
      if (s == QRV_OK) {
        g_memory_soft = soft;
        g_memory_hard = hard;
      }
      result = s == QRV_OK ? 0 : -qvs_errno((uint32_t)s);
    }
  }
  qvs_unlock();
  return result;
}

/* fork needs a runtime that starts a copy of the address space; none of this
 * system's runtimes does, so musl's fork fails with ENOSYS. */
long __qvs_fork(void) { return -ENOSYS; }

/* ---- Dispatcher entries ---------------------------------------------------- */

QVS_HANDLER(qvs_sys_getpid) { return qvs_self_pid(); }
QVS_HANDLER(qvs_sys_fork) { return __qvs_fork(); }
QVS_HANDLER(qvs_sys_wait4) { return do_wait4(call->a[0], (int*)call->a[1], call->a[2], (struct rusage*)call->a[3]); }
QVS_HANDLER(qvs_sys_kill) { return qvs_kill(call->a[0], call->a[1]); }
QVS_HANDLER(qvs_sys_getrusage) { return do_getrusage(call->a[0], (struct rusage*)call->a[1]); }
QVS_HANDLER(qvs_sys_setpgid) { return qvs_setpgid(call->a[0], call->a[1]); }
QVS_HANDLER(qvs_sys_getpgid) { return qvs_getpgid(call->a[0]); }
QVS_HANDLER(qvs_sys_tkill) { return qvs_signal_self(call->a[1]); }
QVS_HANDLER(qvs_sys_tgkill) { return qvs_signal_self(call->a[2]); }
