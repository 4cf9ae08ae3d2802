// Processes: handles of children, of the own process and of processes opened
// by id; waiting, ending and describing them; channels (pipes); units
// (process groups); and the stop request of an interactive interrupt.
//
// A child is waited for through its pidfd, so a time-out is a poll, never a
// sleeping loop. Its exit status is reaped once and kept in its record, and a
// child whose handle is closed while it still runs is reaped later so no
// zombie is left behind.
//
// Once a unit is made this process becomes a child subreaper: a descendant
// whose parent ends is adopted by this process instead of by init, so one
// that left its unit's process group (setsid) and then lost its parent is
// still found, beneath this process, when the unit is ended. The adopted
// ones are reaped here; a process with units must therefore not fork
// children of its own outside the runtime and wait for them itself.
#include "runtime/linux/internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace qrv_linux;

namespace {

struct Proc {
  uint32_t generation = 0;
  bool used = false;
  uint8_t kind = QRV_PROCESS_KIND_PLAIN;
  int pid = 0;
  int pidfd = -1;
  bool reaped = false;
  bool lost = false;  // reaped by someone else: how it ended is unknown
  uint32_t status = 0;
  int32_t how = 0;
};

// Never destroyed: detached threads may still use processes while the
// process exits.
std::mutex& processes_lock() {
  static std::mutex* value = new std::mutex;
  return *value;
}
std::deque<Proc>& processes() {
  static std::deque<Proc>* value = new std::deque<Proc>;
  return *value;
}
std::vector<int>& orphans() {
  static std::vector<int>* value = new std::vector<int>;
  return *value;
}

uint64_t proc_handle(size_t index, Proc const& p) {
  return static_cast<uint64_t>(index + 1) | (static_cast<uint64_t>(p.generation & 0xFFFFFF) << 32) |
         (static_cast<uint64_t>(p.kind) << QRV_PROCESS_KIND_SHIFT);
}

uint8_t kind_of(uint64_t handle) { return static_cast<uint8_t>(handle >> QRV_PROCESS_KIND_SHIFT); }

// The record of a handle of kind 0, 2 or 3; nullptr when stale. Under processes_lock().
Proc* find(uint64_t handle) {
  uint8_t kind = kind_of(handle);
  if (kind != QRV_PROCESS_KIND_PLAIN && kind != QRV_PROCESS_KIND_OPENED && kind != QRV_PROCESS_KIND_CHILD) {
    return nullptr;
  }
  uint64_t low = handle & 0xFFFFFFFFu;
  if (low == 0 || low > processes().size()) return nullptr;
  Proc& p = processes()[low - 1];
  if (!p.used || p.kind != kind || (p.generation & 0xFFFFFF) != ((handle >> 32) & 0xFFFFFF)) return nullptr;
  return &p;
}

uint64_t add_record(Proc p) {
  std::lock_guard guard(processes_lock());
  size_t index = 0;
  while (index < processes().size() && processes()[index].used) ++index;
  if (index == processes().size()) processes().emplace_back();
  Proc& slot = processes()[index];
  uint32_t generation = slot.generation;
  slot = p;
  slot.generation = generation;
  slot.used = true;
  return proc_handle(index, slot);
}

void note_end(Proc& p, siginfo_t const& info) {
  p.reaped = true;
  if (info.si_code == CLD_EXITED) {
    p.how = QRV_ENDED_EXIT;
    p.status = static_cast<uint32_t>(info.si_status);
  } else {
    // Ended by a signal: reported as an abnormal end with 128 + the signal.
    p.how = QRV_ENDED_EXCEPTION;
    p.status = static_cast<uint32_t>(128 + info.si_status) & 0x7FFFFFFFu;
  }
}

// Reaps the child of p if it has ended. Under processes_lock().
void try_reap(Proc& p) {
  if (p.reaped || p.kind == QRV_PROCESS_KIND_OPENED) return;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG) == 0) {
    if (info.si_pid != 0) note_end(p, info);
  } else if (errno == ECHILD) {
    // Reaped by someone else: how it ended is unknown, never "exit 0".
    p.reaped = true;
    p.lost = true;
  }
}

// /proc/<pid>/stat fields from 3 on (after the command name).
bool read_stat(int pid, std::vector<std::string>& fields) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[2048];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return false;
  char const* close_paren = std::strrchr(line, ')');
  if (close_paren == nullptr) return false;
  fields.clear();
  std::string word;
  for (char const* c = close_paren + 1; *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\n') {
      if (!word.empty()) fields.push_back(word);
      word.clear();
    } else {
      word += *c;
    }
  }
  if (!word.empty()) fields.push_back(word);
  return fields.size() > 20;
}

uint64_t status_kib(int pid, char const* key) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  return proc_kib(path, key);
}

uint64_t boot_time_s() {
  FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return 0;
  char line[512];
  uint64_t value = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "btime ", 6) == 0) {
      value = std::strtoull(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// ---- Units ---------------------------------------------------------------

struct Job {
  uint32_t generation = 0;
  bool used = false;
  int pgid = 0;
  uint64_t made = 0;  // clock ticks since boot, as /proc/<pid>/stat counts a start
};

std::mutex& units_lock() {
  static std::mutex* value = new std::mutex;
  return *value;
}
std::vector<Job>& units() {
  static std::vector<Job>* value = new std::vector<Job>;
  return *value;
}

// Index 0 would give low bits 1, which callers treat as never valid.
constexpr uint64_t JOB_BASE = 2;

Job* find_job(uint64_t handle) {
  uint64_t low = handle & 0xFFFFFFFFu;
  if (low < JOB_BASE || low - JOB_BASE >= units().size() || (handle >> 56) != 0) return nullptr;
  Job& j = units()[low - JOB_BASE];
  if (!j.used || (j.generation & 0xFFFFFF) != ((handle >> 32) & 0xFFFFFF)) return nullptr;
  return &j;
}

// ---- Descendants ---------------------------------------------------------

std::atomic<bool> g_subreaper{false};

void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { g_subreaper.store(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0); });
}

uint64_t ticks_since_boot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * hz + static_cast<uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

struct Descendant {
  int pid = 0;
  int pgid = 0;
  uint64_t start = 0;
  bool zombie = false;
};

bool describe_descendant(int pid, Descendant& d) {
  std::vector<std::string> stat;
  // Fields from 3 on: state 3, pgrp 5, starttime 22.
  if (!read_stat(pid, stat)) return false;
  d.pid = pid;
  d.zombie = stat[0] == "Z";
  d.pgid = std::atoi(stat[2].c_str());
  d.start = std::strtoull(stat[19].c_str(), nullptr, 10);
  return true;
}

// A descendant found by a scan, held so that ending it later cannot reach a
// process that took its id after it went (one reaped by its own parent).
struct Member {
  int pid = 0;
  int pidfd = -1;
  bool gone = false;
};

Member hold_member(Descendant const& d) {
  Member m;
  m.pid = d.pid;
  m.pidfd = static_cast<int>(syscall(SYS_pidfd_open, d.pid, 0));
  if (m.pidfd < 0) {
    m.gone = errno == ESRCH;
    return m;
  }
  // The id may have changed hands between the scan and the open.
  Descendant again;
  if (!describe_descendant(d.pid, again) || again.start != d.start) m.gone = true;
  return m;
}

void end_member(Member& m) {
  if (m.pidfd >= 0) {
    if (!m.gone) syscall(SYS_pidfd_send_signal, m.pidfd, SIGKILL, nullptr, 0);
    close(m.pidfd);
    m.pidfd = -1;
    return;
  }
  // Kernels without pidfds: the id was checked by the scan just before.
  if (!m.gone) kill(m.pid, SIGKILL);
}

struct GroupMember {
  int pid = 0;
  int ppid = 0;
  bool zombie = false;
};

// Every process in a group, from the whole process list.
std::vector<GroupMember> group_members(int pgid) {
  std::vector<GroupMember> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::vector<std::string> stat;
    // Fields from 3 on: state 3, ppid 4, pgrp 5.
    if (!read_stat(static_cast<int>(pid), stat) || std::atoi(stat[2].c_str()) != pgid) continue;
    out.push_back({static_cast<int>(pid), std::atoi(stat[1].c_str()), stat[0] == "Z"});
  }
  closedir(proc);
  return out;
}

// Whether the group is still the unit's: some process in it descends from
// `self`, or its leader is gone and what is left was orphaned before this
// process became their reaper. An id handed on to an unrelated group comes
// with that group's own leader at its head. Asked of the whole process list,
// as the children lists can miss one that is being handed to a new parent.
bool group_is_ours(int pgid, int self) {
  std::vector<GroupMember> const members = group_members(pgid);
  bool led = false;
  for (GroupMember const& m : members) {
    if (m.pid == pgid) led = true;
    int parent = m.ppid;
    std::vector<std::string> stat;
    for (int depth = 0; depth < 64 && parent > 1 && parent != self; ++depth) {
      if (!read_stat(parent, stat)) break;
      parent = std::atoi(stat[1].c_str());
    }
    if (parent == self) return true;
  }
  return !members.empty() && !led;
}

// The children of a process, from the children lists of all its threads.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return out;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    char file[128];
    std::snprintf(file, sizeof file, "/proc/%d/task/%s/children", pid, entry->d_name);
    FILE* f = std::fopen(file, "re");
    if (f == nullptr) continue;
    int child = 0;
    while (std::fscanf(f, "%d", &child) == 1) out.push_back(child);
    std::fclose(f);
  }
  closedir(tasks);
  return out;
}

// The children this process started through the runtime and still holds.
std::vector<int> registered_children() {
  std::lock_guard guard(processes_lock());
  std::vector<int> out;
  for (Proc const& p : processes()) {
    if (p.used && !p.reaped && p.kind != QRV_PROCESS_KIND_OPENED) out.push_back(p.pid);
  }
  for (int pid : orphans()) out.push_back(pid);
  return out;
}

bool contains(std::vector<int> const& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Reaps adopted descendants that have ended. Under starting_lock().
void reap_adopted() {
  if (!g_subreaper.load()) return;
  std::vector<int> registered = registered_children();
  for (int child : children_of(getpid())) {
    Descendant d;
    if (contains(registered, child) || !describe_descendant(child, d) || !d.zombie) continue;
    waitpid(child, nullptr, WNOHANG);
  }
}

// A process started with SIGCHLD ignored would have its children reaped by
// the kernel, and every exit status would be lost; take the default back.
[[gnu::constructor]] void keep_exit_statuses() {
  struct sigaction current{};
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) std::signal(SIGCHLD, SIG_DFL);
}

// ---- Stop requests -------------------------------------------------------

std::atomic<uint32_t> g_stop_flag{0};
std::atomic<int> g_stop_signal{0};

void on_stop_signal(int signal) {
  g_stop_signal.store(signal);
  g_stop_flag.store(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_stop_flag), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

namespace qrv_linux {

uint64_t process_register_child(int pid, int pidfd, bool tied) {
  Proc p;
  p.kind = tied ? QRV_PROCESS_KIND_CHILD : QRV_PROCESS_KIND_PLAIN;
  p.pid = pid;
  p.pidfd = pidfd;
  return add_record(p);
}

void reap_orphans() {
  {
    std::lock_guard guard(processes_lock());
    std::erase_if(orphans(), [](int pid) {
      int rc = waitpid(pid, nullptr, WNOHANG);
      return rc != 0;
    });
  }
  std::unique_lock starting(starting_lock(), std::try_to_lock);
  // A spawn that is starting a child reaps again at its next call.
  if (starting.owns_lock()) reap_adopted();
}

std::shared_mutex& starting_lock() {
  static std::shared_mutex* value = new std::shared_mutex;
  return *value;
}

int32_t process_wait_ms(uint64_t process, int timeout_ms, uint32_t* status, int32_t* how) {
  int pid, pidfd;
  {
    std::lock_guard guard(processes_lock());
    Proc* p = find(process);
    if (p == nullptr) return QRV_EINVAL;
    if (p->kind == QRV_PROCESS_KIND_OPENED) return QRV_ENOSYS;
    try_reap(*p);
    if (p->lost) return QRV_EIO;
    if (p->reaped) {
      if (status != nullptr) *status = p->status;
      if (how != nullptr) *how = p->how;
      return QRV_OK;
    }
    pid = p->pid;
    pidfd = p->pidfd;
  }
  if (pidfd >= 0) {
    int rc = poll_one(pidfd, POLLIN, timeout_ms);
    if (rc == 0) return QRV_EAGAIN;
    if (rc < 0) return status_of_errno(errno);
  } else {
    if (timeout_ms >= 0) return QRV_ENOSYS;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  std::lock_guard guard(processes_lock());
  Proc* p = find(process);
  if (p == nullptr) return QRV_EINVAL;
  try_reap(*p);
  if (!p->reaped || p->lost) return QRV_EIO;
  if (status != nullptr) *status = p->status;
  if (how != nullptr) *how = p->how;
  return QRV_OK;
}

int job_group(uint64_t job) {
  std::lock_guard guard(units_lock());
  Job* j = find_job(job);
  return j == nullptr ? -1 : j->pgid;
}

uint64_t job_make(int pgid) {
  become_subreaper();
  std::lock_guard guard(units_lock());
  size_t index = 0;
  while (index < units().size() && units()[index].used) ++index;
  if (index == units().size()) units().emplace_back();
  Job& j = units()[index];
  j.used = true;
  j.pgid = pgid;
  // A tick early, so a program started in the tick the unit was made counts.
  j.made = ticks_since_boot() - 1;
  return (index + JOB_BASE) | (static_cast<uint64_t>(j.generation & 0xFFFFFF) << 32);
}

void job_set_group(uint64_t job, int pgid) {
  std::lock_guard guard(units_lock());
  if (Job* j = find_job(job)) j->pgid = pgid;
}

}  // namespace qrv_linux

extern "C" {

qrv_status qrv_process_self(qrv_process* process) {
  if (process == nullptr) return QRV_EINVAL;
  *process = (static_cast<uint64_t>(QRV_PROCESS_KIND_SELF) << QRV_PROCESS_KIND_SHIFT) | static_cast<uint64_t>(getpid());
  return QRV_OK;
}

qrv_status qrv_process_open_id(uint64_t process_id, qrv_process* process) {
  if (process_id == 0 || process == nullptr) return QRV_EINVAL;
  if (process_id > INT_MAX) return QRV_ENOENT;
  int pid = static_cast<int>(process_id);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return QRV_ENOENT;
    if (errno != ENOSYS) return status_of_errno(errno);
    if (kill(pid, 0) != 0 && errno == ESRCH) return QRV_ENOENT;
  }
  Proc p;
  p.kind = QRV_PROCESS_KIND_OPENED;
  p.pid = pid;
  p.pidfd = pidfd;
  *process = add_record(p);
  return QRV_OK;
}

void qrv_process_close(qrv_process process) {
  if (kind_of(process) == QRV_PROCESS_KIND_SELF) return;
  {
    std::lock_guard guard(processes_lock());
    Proc* p = find(process);
    if (p == nullptr) return;
    try_reap(*p);
    if (!p->reaped && p->kind != QRV_PROCESS_KIND_OPENED) orphans().push_back(p->pid);
    if (p->pidfd >= 0) close(p->pidfd);
    p->pidfd = -1;
    p->used = false;
    ++p->generation;
  }
  reap_orphans();
}

qrv_status qrv_process_terminate(qrv_process process) {
  std::lock_guard guard(processes_lock());
  Proc* p = find(process);
  if (p == nullptr) return QRV_EINVAL;
  if (p->kind == QRV_PROCESS_KIND_OPENED) return QRV_ENOSYS;
  try_reap(*p);
  if (p->reaped) return QRV_OK;
  // Not reaped yet, so the pid still names our child (alive or a zombie).
  if (kill(p->pid, SIGKILL) != 0 && errno != ESRCH) return status_of_errno(errno);
  return QRV_OK;
}

qrv_status qrv_process_wait(qrv_process process, uint32_t* status, int32_t* how) {
  return process_wait_ms(process, -1, status, how);
}

qrv_status qrv_process_info(qrv_process process, uint32_t fields, qrv_process_info_record* record) {
  if (record == nullptr || record->size < 8) return QRV_EINVAL;
  int pid;
  bool exited = false;
  if (kind_of(process) == QRV_PROCESS_KIND_SELF) {
    if ((process & 0x00FFFFFFFFFFFFFFull) != static_cast<uint64_t>(getpid())) return QRV_EINVAL;
    pid = getpid();
  } else {
    std::lock_guard guard(processes_lock());
    Proc* p = find(process);
    if (p == nullptr) return QRV_EINVAL;
    try_reap(*p);
    pid = p->pid;
    exited = p->reaped;
  }
  qrv_process_info_record info{};
  info.valid = QRV_PINFO_ID | QRV_PINFO_EXITED;
  info.id = static_cast<uint64_t>(pid);
  std::vector<std::string> stat;
  bool have_stat = !exited && read_stat(pid, stat);
  if (have_stat && stat[0] == "Z") exited = true;
  if (!have_stat && kind_of(process) == QRV_PROCESS_KIND_OPENED) exited = true;
  info.exited = exited ? 1 : 0;
  if (have_stat) {
    // Fields counted from 3 (state) on: minflt 10, majflt 12, utime 14,
    // stime 15, starttime 22.
    uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    auto field = [&stat](size_t number) { return std::strtoull(stat[number - 3].c_str(), nullptr, 10); };
    if ((fields & QRV_PINFO_START) != 0 && hz != 0 && record->size >= 24) {
      uint64_t ticks = field(22);
      uint64_t since_1970 = boot_time_s() * 1000000000u + ticks / hz * 1000000000u + ticks % hz * 1000000000u / hz;
      info.start = since_1970 + 11644473600ull * 1000000000u;
      info.valid |= QRV_PINFO_START;
    }
    if ((fields & QRV_PINFO_CPU) != 0 && hz != 0 && record->size >= 32) {
      uint64_t ticks = field(14) + field(15);
      info.cpu = ticks / hz * 1000000000u + ticks % hz * 1000000000u / hz;
      info.valid |= QRV_PINFO_CPU;
    }
    if ((fields & QRV_PINFO_COMMIT) != 0 && record->size >= 56 && !exited) {
      info.commit = status_kib(pid, "VmRSS");
      uint64_t peak = status_kib(pid, "VmHWM");
      info.peak_commit = peak > info.commit ? peak : info.commit;
      info.valid |= QRV_PINFO_COMMIT;
    }
    if ((fields & QRV_PINFO_FAULTS) != 0 && record->size >= 72) {
      info.page_faults = field(10) + field(12);
      if (info.page_faults != 0) info.valid |= QRV_PINFO_FAULTS;
    }
  }
  fill_record(record, info);
  return QRV_OK;
}

uint64_t qrv_process_props(void) {
  return QRV_PROCESS_STREAMS | QRV_PROCESS_GRANTS | QRV_PROCESS_TIED | QRV_PROCESS_JOBS | QRV_PROCESS_NULL_STREAMS |
         (qrv_linux::landlock_abi() >= 1 ? QRV_PROCESS_CONFINE : 0);
}

qrv_status qrv_process_channel(qrv_stream* read_end, qrv_stream* write_end) {
  if (read_end == nullptr || write_end == nullptr) return QRV_EINVAL;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return status_of_errno(errno);
  uint64_t r = handle_make(fds[0], Kind::pipe);
  uint64_t w = handle_make(fds[1], Kind::pipe);
  if (r == 0 || w == 0) {
    close(fds[0]);
    close(fds[1]);
    return QRV_ENOSPC;
  }
  *read_end = r;
  *write_end = w;
  return QRV_OK;
}

void qrv_process_channel_close(qrv_stream end) {
  int fd = handle_retire(end, Kind::pipe);
  if (fd >= 0) close(fd);
}

uint64_t qrv_process_stop_requested(void) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  });
  return reinterpret_cast<uint64_t>(&g_stop_flag);
}

int32_t qrv_process_end_as_requested(void) {
  if (g_stop_flag.load() == 0) return 1;
  int signal = g_stop_signal.load();
  std::signal(signal, SIG_DFL);
  raise(signal);
  _exit(128 + signal);
}

// ---- Units ----------------------------------------------------------------

qrv_status qrv_process_job_enter(qrv_job* job) {
  if (job == nullptr) return QRV_EINVAL;
  if (*job != 0) {
    int pgid = job_group(*job);
    if (pgid < 0) return QRV_EINVAL;
    return setpgid(0, pgid) == 0 ? QRV_OK : status_of_errno(errno);
  }
  if (setpgid(0, 0) != 0) return status_of_errno(errno);
  *job = job_make(getpid());
  return QRV_OK;
}

qrv_status qrv_process_job_terminate(qrv_job job) {
  int pgid = 0;
  uint64_t made = 0;
  std::vector<int> other_groups;
  {
    std::lock_guard guard(units_lock());
    Job* j = find_job(job);
    if (j == nullptr) return QRV_EINVAL;
    pgid = j->pgid;
    made = j->made;
    for (Job const& other : units()) {
      if (other.used && &other != j) other_groups.push_back(other.pgid);
    }
  }
  if (pgid <= 0) return QRV_EINVAL;
  // The members are found before any of them is ended, while each still has
  // its parent: those in the unit's group, everything descended from them
  // (a grandchild that left the group included), and adopted descendants of
  // no other unit started since this one was made.
  std::unique_lock starting(starting_lock());
  std::vector<int> registered = registered_children();
  std::vector<Member> members;
  std::vector<int> adopted;
  std::vector<std::pair<int, bool>> pending{{getpid(), false}};
  int const self = getpid();
  // The group id is signalled only while a descendant still holds it: once
  // its last member has gone the id is free, and the kernel may hand it to an
  // unrelated process that leads a group of its own.
  bool group_held = false;
  while (!pending.empty()) {
    auto [parent, parent_member] = pending.back();
    pending.pop_back();
    for (int child : children_of(parent)) {
      Descendant d;
      if (!describe_descendant(child, d)) continue;
      if (d.pgid == pgid) group_held = true;
      bool stray = parent == self && !contains(registered, child);
      bool member = parent_member || d.pgid == pgid || (stray && d.start >= made && !contains(other_groups, d.pgid));
      if (member && !d.zombie) members.push_back(hold_member(d));
      if (member && stray) adopted.push_back(child);
      pending.emplace_back(child, member);
    }
  }
  qrv_status result = QRV_OK;
  // Not closed here: between the check and kill(-pgid) the group's last
  // member can go and an unrelated process take its id as a group of its
  // own, which would then be killed. Linux has no pidfd for a group, and
  // holding a member's pidfd does not keep the id from being reused; only
  // an unreaped member would, and the runtime's other threads may reap one
  // meanwhile. The window is a few system calls wide, and the kernel hands
  // out ids in turn, so a reuse within it needs the whole id space to wrap
  // around first. The members held above are signalled through their
  // pidfds below, which no reuse can misdirect.
  if ((group_held || group_is_ours(pgid, self)) && kill(-pgid, SIGKILL) != 0 && errno != ESRCH)
    result = status_of_errno(errno);
  for (Member& m : members) end_member(m);
  {
    // Adopted ones are reaped once they have gone.
    std::lock_guard guard(processes_lock());
    for (int pid : adopted) orphans().push_back(pid);
  }
  return result;
}

void qrv_process_job_close(qrv_job job) {
  std::lock_guard guard(units_lock());
  Job* j = find_job(job);
  if (j == nullptr) return;
  j->used = false;
  ++j->generation;
}

qrv_status qrv_process_job_usage(qrv_job job, qrv_job_usage_record* record) {
  if (record == nullptr || record->size < 8) return QRV_EINVAL;
  int pgid = job_group(job);
  if (pgid <= 0) return QRV_EINVAL;
  uint32_t live = 0;
  for (GroupMember const& m : group_members(pgid)) {
    if (!m.zombie) ++live;
  }
  if (live == 0) return QRV_EINVAL;
  qrv_job_usage_record usage{};
  usage.live = live;
  fill_record(record, usage);
  return QRV_OK;
}

// Memory limits and named units need facilities this layer does not use.
qrv_status qrv_process_job_limit(qrv_job job, uint64_t kind, uint64_t) {
  if (kind != QRV_JOB_LIMIT_MEMORY || job_group(job) < 0) return QRV_EINVAL;
  return QRV_ENOSYS;
}
qrv_status qrv_process_job_create(qrv_job*, char*, uint64_t, uint64_t*) { return QRV_ENOSYS; }
qrv_status qrv_process_job_open(char const*, uint64_t, qrv_job*) { return QRV_ENOSYS; }
qrv_status qrv_process_job_observe(qrv_job, char const*, uint64_t, int32_t* state) {
  if (state == nullptr) return QRV_EINVAL;
  *state = 0;
  return QRV_ENOSYS;
}
qrv_status qrv_process_job_retire(qrv_job, char const*, uint64_t, qrv_job_holder const*, int32_t* result) {
  if (result == nullptr) return QRV_EINVAL;
  *result = 0;
  return QRV_ENOSYS;
}

}  // extern "C"
