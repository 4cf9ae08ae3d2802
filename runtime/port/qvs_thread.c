/* Threads over the runtime's tasks.
 *
 * musl creates a thread with clone on a stack it mapped itself; here the new
 * thread is a runtime task on the runtime's own stack, and the mapping musl
 * prepared only holds the thread descriptor and its thread-specific data.
 * Each started thread has a record on the started list until a later
 * thread creation finds it finished, joins its task and frees it. A thread
 * ends either by returning from its function or by system call 60, which
 * jumps back to the task entry; both paths clear and wake the word musl
 * gave for clearing at exit. */
#include <limits.h>
#include <setjmp.h>
#include <stdarg.h>
#include <string.h>

#include "pthread_impl.h"
#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_mem.h"
#include "runtime/port/qvs_thread.h"

extern __typeof__(qrv_task_start_sized) qrv_task_start_sized __attribute__((__weak__));

typedef struct qvs_thread {
  int (*function)(void*);
  void* argument;
  uintptr_t tp;
  int volatile* clear_on_exit;
  int tid;
  uint64_t task;
  jmp_buf resume;
  int finished;
  struct qvs_thread* next;
} qvs_thread;

static qvs_thread* qvs_done;
/* The main thread is 1; every created thread takes the next number. */
static int g_tid = 1;

static void release_record(qvs_thread* t) {
  if (!qvs_in_snapshot(t)) qrv_free(t, sizeof *t, 8);
}

/* Joins and frees every finished thread; the lock is never held while a
 * task is joined. */
static void reap(void) {
  qvs_lock();
  for (qvs_thread** link = &qvs_done; *link;) {
    qvs_thread* t = *link;
    if (!__atomic_load_n(&t->finished, __ATOMIC_ACQUIRE)) {
      link = &t->next;
      continue;
    }
    *link = t->next;
    qvs_unlock();
    qrv_task_join(t->task);
    release_record(t);
    qvs_lock();
    link = &qvs_done;
  }
  qvs_unlock();
}

void __qvs_reap_threads(void) { reap(); }

static uint64_t task_entry(uint64_t argument) {
  qvs_thread* volatile t = (qvs_thread*)(uintptr_t)argument;
  __qvs_set_tp((void*)t->tp);
  __qvs_set_self(t);
  if (!setjmp(t->resume)) t->function(t->argument);
  /* Marked before the joiner is woken: a join that returns and then exits
   * must find this task ready to be joined, or the exit's reaping passes it
   * by and the task is left unjoined. Joining waits for the task to end, so
   * the record is still freed only after this function returns. */
  __atomic_store_n(&t->finished, 1, __ATOMIC_RELEASE);
  if (t->clear_on_exit) {
    uint64_t woken;
    __atomic_store_n(t->clear_on_exit, 0, __ATOMIC_SEQ_CST);
    qrv_task_wake((uint32_t const*)t->clear_on_exit, 1, &woken);
  }
  __qvs_release_context();
  return 0;
}

int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...) {
  (void)stack;
  (void)flags;
  va_list rest;
  va_start(rest, argument);
  int* parent_tid = va_arg(rest, int*);
  uintptr_t tp = va_arg(rest, uintptr_t);
  int volatile* clear_on_exit = va_arg(rest, int*);
  va_end(rest);

  reap();
  qvs_thread* t = (qvs_thread*)(uintptr_t)qrv_alloc(sizeof *t, 8);
  if (!t) return -EAGAIN;
  memset(t, 0, sizeof *t);
  t->function = function;
  t->argument = argument;
  t->tp = tp;
  t->clear_on_exit = clear_on_exit;

  qvs_lock();
  /* Past the largest id the numbers start again above the first thread's. */
  g_tid = g_tid == INT_MAX ? 2 : g_tid + 1;
  t->tid = g_tid;
  qvs_unlock();
  if (parent_tid) *parent_tid = t->tid;

  uint64_t stack_size = tp ? ((struct pthread*)tp)->stack_size : 0;
  qrv_status status = qrv_task_start_sized
                          ? qrv_task_start_sized(task_entry, (uint64_t)(uintptr_t)t, stack_size, &t->task)
                          : qrv_task_start(task_entry, (uint64_t)(uintptr_t)t, &t->task);
  if (status != QRV_OK) {
    release_record(t);
    return -EAGAIN;
  }
  int tid = t->tid;
  qvs_lock();
  t->next = qvs_done;
  qvs_done = t;
  qvs_unlock();
  return tid;
}

QVS_HANDLER(qvs_sys_exit) { __qvs_task_exit((int)call->a[0]); }

_Noreturn void __qvs_task_exit(int code) {
  qvs_thread* self = __qvs_get_self();
  if (!self) {
    reap();
    qrv_exit(code);
    __builtin_unreachable();
  }
  longjmp(self->resume, 1);
}

/* The thread runs on the runtime's stack, so its own mapping can go before
 * it ends. */
_Noreturn void __unmapself(void* base, size_t size) {
  __syscall(SYS_munmap, base, size);
  __qvs_task_exit(0);
}

int __qvs_current_tid(void) {
  qvs_thread* self = __qvs_get_self();
  return self ? self->tid : 0;
}
