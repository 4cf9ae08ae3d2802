// Tasks: threads, waiting on and waking a 32-bit word (futexes), priority,
// the current stack and processor counts.
#include "runtime/linux/internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <unordered_set>
#include <utility>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct TaskRecord {
  qrv_task_function function;
  uint64_t argument;
  pthread_t thread;
};

// Live task records, so a value that is not a live task is refused rather
// than followed as a pointer.
struct Tasks {
  std::mutex lock;
  std::unordered_set<uint64_t> live;
};

// Never destroyed: tasks may still start or end while the process exits.
Tasks& tasks() {
  static Tasks* t = new Tasks;
  return *t;
}

void* task_entry(void* raw) {
  auto* record = static_cast<TaskRecord*>(raw);
  record->function(record->argument);
  return nullptr;
}

constexpr uint64_t DEFAULT_STACK = 0x840000;  // 8 MiB plus 256 KiB

int32_t start(qrv_task_function function, uint64_t argument, uint64_t stack_size, uint64_t* task) {
  if (function == nullptr || task == nullptr) return QRV_EINVAL;
  if (stack_size > 0x400000000000ull) return QRV_ENOMEM;
  uint64_t rounded = (stack_size + 0xFFFF) & ~static_cast<uint64_t>(0xFFFF);
  uint64_t reserve = rounded <= 0x800000 ? DEFAULT_STACK : rounded + 0x40000;
  auto* record = new (std::nothrow) TaskRecord{function, argument, {}};
  if (record == nullptr) return QRV_ENOMEM;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, reserve);
  int rc = pthread_create(&record->thread, &attr, task_entry, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return qrv_linux::status_of_errno(rc);
  }
  {
    std::lock_guard guard(tasks().lock);
    tasks().live.insert(reinterpret_cast<uint64_t>(record));
  }
  *task = reinterpret_cast<uint64_t>(record);
  return QRV_OK;
}

int start_nice = [] {
  errno = 0;
  int n = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? n : 0;
}();

}  // namespace

extern "C" {

qrv_status qrv_task_start(qrv_task_function function, uint64_t argument, uint64_t* task) {
  return start(function, argument, 0, task);
}

qrv_status qrv_task_start_sized(qrv_task_function function, uint64_t argument, uint64_t stack_size, uint64_t* task) {
  return start(function, argument, stack_size, task);
}

qrv_status qrv_task_join(uint64_t task) {
  {
    // Taken out at once: a task is joined exactly once.
    std::lock_guard guard(tasks().lock);
    if (tasks().live.erase(task) == 0) return QRV_EINVAL;
  }
  auto* record = reinterpret_cast<TaskRecord*>(task);
  int rc = pthread_join(record->thread, nullptr);
  delete record;
  return rc == 0 ? QRV_OK : qrv_linux::status_of_errno(rc);
}

namespace {
// The thread's id, asked of the kernel once per thread: images ask for it on
// every lock their C library takes. A child made by fork runs on a thread of
// its own, so it asks again.
thread_local pid_t t_task_id = 0;
void forget_task_id() { t_task_id = 0; }
}  // namespace

uint64_t qrv_task_current(void) {
  if (t_task_id == 0) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_task_id); });
    t_task_id = gettid();
  }
  return static_cast<uint64_t>(t_task_id);
}

void qrv_task_yield(void) { sched_yield(); }

qrv_status qrv_task_wait(uint32_t const* word, uint32_t expected, uint64_t timeout_ns) {
  if (word == nullptr) return QRV_EINVAL;
  timespec relative{static_cast<time_t>(timeout_ns / 1000000000u), static_cast<long>(timeout_ns % 1000000000u)};
  long rc = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout_ns == 0 ? nullptr : &relative, nullptr, 0);
  if (rc == 0 || errno == EAGAIN || errno == EINTR) return QRV_OK;
  if (errno == ETIMEDOUT) return QRV_EAGAIN;
  return qrv_linux::status_of_errno(errno);
}

qrv_status qrv_task_wake(uint32_t const* word, uint64_t count, uint64_t* woken) {
  if (woken != nullptr) *woken = count;
  if (word == nullptr || count == 0) return word == nullptr ? QRV_EINVAL : QRV_OK;
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count == 1 ? 1 : INT_MAX, nullptr, nullptr, 0);
  return QRV_OK;
}

qrv_status qrv_task_set_priority(uint64_t level) {
  if (level > 2) return QRV_EINVAL;
  int nice_value = level == 0 ? start_nice : level == 1 ? start_nice + 5 : 19;
  if (nice_value > 19) nice_value = 19;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value) != 0) {
    return qrv_linux::status_of_errno(errno);
  }
  return QRV_OK;
}

qrv_status qrv_task_stack(uint64_t* base, uint64_t* size) {
  if (base == nullptr || size == nullptr) return QRV_EINVAL;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return QRV_EIO;
  void* address = nullptr;
  size_t length = 0;
  int rc = pthread_attr_getstack(&attr, &address, &length);
  pthread_attr_destroy(&attr);
  if (rc != 0 || length == 0) return QRV_EIO;
  *base = reinterpret_cast<uint64_t>(address);
  *size = length;
  return QRV_OK;
}

uint64_t qrv_task_parallelism(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

uint64_t qrv_task_cores(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  std::set<std::pair<long, long>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    long ids[2] = {-1, -1};
    char const* files[2] = {"physical_package_id", "core_id"};
    for (int i = 0; i < 2; ++i) {
      char path[128];
      std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/%s", cpu, files[i]);
      if (FILE* f = std::fopen(path, "re")) {
        if (std::fscanf(f, "%ld", &ids[i]) != 1) ids[i] = -1;
        std::fclose(f);
      }
    }
    if (ids[1] < 0) return 0;
    cores.insert({ids[0], ids[1]});
  }
  return cores.size();
}

uint64_t qrv_task_props(void) { return 31; }

}  // extern "C"
