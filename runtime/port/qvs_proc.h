/* The port's processes, terminal, sockets and polling as the system-call
 * dispatcher reaches them. Every function answers like the kernel: a
 * non-negative result or a negated errno value, unless its line says
 * otherwise. */
#ifndef QVS_PROC_H
#define QVS_PROC_H

#include <stdint.h>

#include "runtime/interface/qrv.h"

struct rusage;
struct pollfd;
struct sockaddr;
struct termios;
struct winsize;

/* ---- Child records ------------------------------------------------------
 * A fixed table ties the process ids a program sees to the runtime's process
 * handles. Guarded by the port's global lock (callers of reserve, commit and
 * release hold it; record_job takes it itself). */
#define QVS_CHILD_MAX 256

int __qvs_child_reserve(int32_t* pid);
/* Stores the started child's handle (and its job, 0 for none) in a reserved
 * record and answers its pid: the runtime's id when it tells one, else the
 * reserved pseudo-id. -1 for an index out of range. Asks the runtime for the
 * id before it stores anything, so it may be called without the lock. */
int32_t __qvs_child_commit(int index, qrv_process process, qrv_job job);
void __qvs_child_release(int index);
void __qvs_forget_children(void);
void __qvs_set_self_pid(int32_t pid);

/* The record of a live child by id (pid >= 1) or the first in table order
 * (pid < 1): its index, or -1. Taken without the lock: a record is freed
 * with a release store only after its handle was closed. */
int __qvs_child_find(int32_t pid);
/* The next live record after index `after` (-1 to start), or -1. */
int __qvs_child_next(int after);
int __qvs_child_job_of(int32_t pid, qrv_job* job);
/* Index-based views of a record found above. */
qrv_process __qvs_child_process(int index);
int32_t __qvs_child_pid(int index);
int __qvs_child_job(int index, qrv_job* job);
/* Frees a record whose handle the caller closed. */
void __qvs_child_free(int index);

/* ---- The alarm timer (qvs_alarm.c) --------------------------------------
 * The SIGALRM action, set and told as rt_sigaction's kernel record (handler
 * and flags words). */
long qvs_alarm_action(long const* action, long* old);
/* For a thread about to block: 1 when the alarm's deadline has passed and
 * its handler ran (the call answers -EINTR unless *restart), else 0 with
 * *left the time to the deadline of a handled alarm (0 for none). */
int qvs_alarm_due(uint64_t* left, int* restart);

/* ---- Processes --------------------------------------------------------- */
/* The address-space limit (RLIMIT_AS), soft and hard, UINT64_MAX for none;
 * setting one asks the runtime for a job memory limit: -ENOSYS where the
 * runtime keeps none, -EINVAL when soft > hard, -EPERM for a raised hard
 * limit. */
void qvs_memory_limits(uint64_t* soft, uint64_t* hard);
long qvs_set_memory_limits(uint64_t soft, uint64_t hard);
int __qvs_spawn_common(int32_t* pid, char const* path, void const* actions, void const* attributes, char* const argv[],
                       char* const envp[], int exec);
long __qvs_execve(char const* path, char* const argv[], char* const envp[]);
long __qvs_fork(void);
long do_wait4(long pid, int* status, long options, struct rusage* usage);
long do_getrusage(long who, struct rusage* usage);
long qvs_kill(long pid, long sig);
long qvs_signal_self(long sig);
long qvs_getpgid(long pid);
long qvs_setpgid(long pid, long pgid);
long qvs_self_pid(void);
int64_t qvs_self_cpu_ns(void);
int qvs_other_runs(long pid);

/* ---- Terminal ---------------------------------------------------------- */
long qvs_ioctl(long fd, unsigned long request, void* arg);
long qvs_termios_get(qrv_stream stream, struct termios* termios);
long qvs_termios_set(qrv_stream stream, struct termios const* termios);
long qvs_winsize_get(qrv_stream stream, struct winsize* winsize);
/* The input translations (ISTRIP 0x20, ICRNL 0x100) the read path applies to
 * console input; 0 for none. */
uint32_t qvs_term_alter(void);

/* ---- Sockets and polling -----------------------------------------------
 * qvs_poll, qvs_sock_send, qvs_sock_recv, qvs_sock_getopt and
 * qvs_sock_release are declared with the dispatcher's conversions
 * (qvs_internal.h). */
long qvs_sock_open(long domain, long type, long protocol);
long qvs_sock_bind(long fd, struct sockaddr const* address, long length);
long qvs_sock_listen(long fd, long backlog);
long qvs_sock_accept(long fd, struct sockaddr* address, uint32_t* length, long flags);
long qvs_sock_connect(long fd, struct sockaddr const* address, long length);
long qvs_sock_shutdown(long fd, long how);
long qvs_sock_setopt(long fd, long level, long name, void const* value, long length);
long qvs_sock_name(long fd, struct sockaddr* address, uint32_t* length, int peer);

#endif
