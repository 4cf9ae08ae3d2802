/* Child process records: the process ids a program sees, tied to the
 * runtime's process handles of the children spawn started.
 *
 * A record is reserved before its child starts and committed once the child
 * runs, so a full table refuses a spawn before anything is started, and a
 * retry after a refusal cannot start the same child twice. Reserved records
 * hold no handle yet and are invisible to wait4 and kill. */
#include <stdint.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_proc.h"

typedef struct qvs_child {
  uint32_t used;
  int32_t pid;
  qrv_process process; /* 0 until committed */
  qrv_job job;
  uint32_t has_job;
} qvs_child;

static qvs_child g_child[QVS_CHILD_MAX];
static int32_t g_next_pid = 1000;

int __qvs_child_reserve(int32_t* pid) {
  for (int i = 0; i < QVS_CHILD_MAX; i++) {
    if (__atomic_load_n(&g_child[i].used, __ATOMIC_ACQUIRE)) continue;
    g_child[i].pid = ++g_next_pid;
    g_child[i].process = 0;
    g_child[i].job = 0;
    g_child[i].has_job = 0;
    __atomic_store_n(&g_child[i].used, 1, __ATOMIC_RELEASE);
    if (pid) *pid = g_child[i].pid;
    return i;
  }
  return -1;
}

int32_t __qvs_child_commit(int index, qrv_process process, qrv_job job) {
  if (index < 0 || index >= QVS_CHILD_MAX) return -1;
  qvs_child* c = &g_child[index];
  qrv_process_info_record info = {0};
  info.size = sizeof info;
  if (qrv_process_info(process, QRV_PINFO_ID, &info) == QRV_OK && (info.valid & QRV_PINFO_ID) && info.id >= 1 &&
      info.id <= 2147483647u) {
    c->pid = (int32_t)info.id;
  }
  c->job = job;
  c->has_job = job != 0;
  /* Last, so a lock-free reader that sees the handle sees the rest. */
  __atomic_store_n(&c->process, process, __ATOMIC_RELEASE);
  return c->pid;
}

void __qvs_child_release(int index) {
  if (index < 0 || index >= QVS_CHILD_MAX) return;
  g_child[index].process = 0;
  __atomic_store_n(&g_child[index].used, 0, __ATOMIC_RELEASE);
}

void __qvs_child_free(int index) { __qvs_child_release(index); }

void __qvs_forget_children(void) {
  for (int i = 0; i < QVS_CHILD_MAX; i++) __qvs_child_release(i);
}

int __qvs_child_find(int32_t pid) {
  for (int i = 0; i < QVS_CHILD_MAX; i++) {
    qvs_child* c = &g_child[i];
    if (!__atomic_load_n(&c->used, __ATOMIC_ACQUIRE) || !__atomic_load_n(&c->process, __ATOMIC_ACQUIRE)) continue;
    if (pid < 1 || c->pid == pid) return i;
  }
  return -1;
}

int __qvs_child_next(int after) {
  for (int i = after + 1; i < QVS_CHILD_MAX; i++) {
    qvs_child* c = &g_child[i];
    if (__atomic_load_n(&c->used, __ATOMIC_ACQUIRE) && __atomic_load_n(&c->process, __ATOMIC_ACQUIRE)) return i;
  }
  return -1;
}

qrv_process __qvs_child_process(int index) { return __atomic_load_n(&g_child[index].process, __ATOMIC_ACQUIRE); }

int32_t __qvs_child_pid(int index) { return g_child[index].pid; }

int __qvs_child_job(int index, qrv_job* job) {
  if (!g_child[index].has_job) return 0;
  *job = g_child[index].job;
  return 1;
}

/* The job of a live child whose id is pid, for kill of a process group. */
int __qvs_child_job_of(int32_t pid, qrv_job* job) {
  int i = __qvs_child_find(pid);
  return pid >= 1 && i >= 0 && __qvs_child_job(i, job);
}
