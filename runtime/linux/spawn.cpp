// Starting programs: qrv_process_spawn on Linux.
//
// A child gets exactly what the request names: the three standard streams,
// the granted directories as descriptors 3, 4, ... (listed with their names
// in QRV_PREOPENS and their rights in QRV_GRANT_RIGHTS), the journals of
// journalled grants after them, and nothing else; the environment texts as
// given (or this process's own when no array is given; an empty array is an
// empty environment), with the runtime's own variables replaced.
// Everything the child needs is prepared before fork, because between fork
// and exec only async-signal-safe calls are allowed. The child reports a
// failure to start through a close-on-exec pipe, so a status is known before
// spawn returns.
//
// A tied child must not outlive this process. The kernel's parent-death
// signal follows the thread that forked, not the process, so tied children
// are forked by one helper thread that lives as long as the process.
//
// The child shares this process's memory until its exec (a vfork-style
// clone): a fork copied the page tables of the whole server for every
// program it ran, and made each later write of the parent fault once. Under
// the sanitizers a child is a fork, since their instrumented code would
// write the runtime state it shares with the parent.
#include "runtime/linux/internal.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace qrv_linux;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QRV_SPAWN_FORKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QRV_SPAWN_FORKS 1
#endif
#endif

// The child's own stack while it shares the parent's memory: it runs only
// child_main's few frames and system calls.
constexpr size_t CHILD_STACK_BYTES = 64 * 1024;

constexpr uint64_t ALLOWED_FLAGS = 0x1DF | QRV_SPAWN_CONFINE;
constexpr uint64_t CLASS_FLAGS = QRV_SPAWN_BALANCED | QRV_SPAWN_PERFORMANCE | QRV_SPAWN_ECONOMY;
constexpr size_t MAX_GRANT_RIGHTS_TEXT = 8191;

enum : int { REPORT_REGROUPED = 1, REPORT_FAILED = 2 };

struct Plan {
  std::vector<int> sources;  // descriptor for child fd i; -1 leaves it closed
  int work_dir = -1;
  int program = -1;
  std::string program_path;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report = -1;  // write end of the report pipe
  bool tied = false;
  pid_t parent = 0;
  int group = -1;    // -1 none, 0 a new group, else join this group
  int ruleset = -1;  // the Landlock ruleset a confined child restricts itself to
};

void report(int fd, int tag, int value) {
  int message[2] = {tag, value};
  ssize_t ignored = write(fd, message, sizeof message);
  (void)ignored;
}

[[noreturn]] void fail(int fd, int error) {
  report(fd, REPORT_FAILED, error);
  _exit(127);
}

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void child_main(Plan const& plan) {
  int total = static_cast<int>(plan.sources.size());
  int report_fd = plan.report;
  if (plan.tied) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parent) _exit(127);
  }
  if (plan.group == 0) {
    setpgid(0, 0);
  } else if (plan.group > 0 && setpgid(0, plan.group) != 0) {
    // The unit's group has no member left: this program continues it.
    setpgid(0, 0);
    report(report_fd, REPORT_REGROUPED, 0);
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  // No handler of the parent may run here, in memory the parent still uses:
  // every caught signal takes its default before the mask is lifted, as exec
  // would give it anyway; ignored ones stay ignored.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction current{};
    if (sigaction(s, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) sigaction(s, &dfl, nullptr);
  }
  if (plan.ruleset >= 0)
    if (int error = confine_self(plan.ruleset); error != 0) fail(report_fd, error);
  if (fchdir(plan.work_dir) != 0) fail(report_fd, errno);

  // Lift every source above the targets first, so no dup2 clobbers a source
  // that is still needed; then place them and close everything else.
  int base = total + 2;
  int lifted[64];
  for (int i = 0; i < total; ++i) {
    lifted[i] = plan.sources[static_cast<size_t>(i)] < 0
                    ? -1
                    : fcntl(plan.sources[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, base);
  }
  int report_high = fcntl(report_fd, F_DUPFD_CLOEXEC, base);
  int program_high = fcntl(plan.program, F_DUPFD_CLOEXEC, base);
  for (int i = 0; i < total; ++i) {
    if (lifted[i] >= 0) {
      dup2(lifted[i], i);
    } else {
      close(i);
    }
  }
  report_fd = total;
  dup3(report_high, report_fd, O_CLOEXEC);
  dup3(program_high, total + 1, O_CLOEXEC);
  if (syscall(SYS_close_range, static_cast<unsigned>(base), ~0u, 0) != 0) {
    for (int fd = base; fd < 65536; ++fd) close(fd);
  }

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  syscall(SYS_execveat, total + 1, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  // A script behind a close-on-exec descriptor cannot be run that way.
  if (errno == ENOENT && !plan.program_path.empty()) execve(plan.program_path.c_str(), plan.argv, plan.envp);
  fail(report_fd, errno);
}

#ifndef QRV_SPAWN_FORKS
int child_entry(void* plan) { child_main(*static_cast<Plan const*>(plan)); }
#endif

pid_t launch(Plan const& plan) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
#ifdef QRV_SPAWN_FORKS
  pid_t pid = fork();
  if (pid == 0) child_main(plan);
  int saved = errno;
#else
  // CLONE_VFORK holds this thread until the child has called exec or ended,
  // so the plan and the stack outlive the child's use of them.
  pid_t pid = -1;
  int saved = 0;
  void* stack =
      mmap(nullptr, CHILD_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    saved = errno;
  } else {
    pid = clone(child_entry, static_cast<char*>(stack) + CHILD_STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD,
                const_cast<Plan*>(&plan));
    saved = errno;
    munmap(stack, CHILD_STACK_BYTES);
  }
#endif
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

// Runs `work` on the one long-lived thread that forks tied children. The
// state is never destroyed: the thread still waits on it while the process
// exits.
struct Spawner {
  std::mutex serial;
  std::mutex lock;
  std::condition_variable changed;
  std::function<void()> const* pending = nullptr;
  bool finished = false;
};

void run_on_spawner(std::function<void()> const& work) {
  static Spawner* const s = [] {
    auto* made = new Spawner;
    std::thread([made] {
      std::unique_lock guard(made->lock);
      while (true) {
        made->changed.wait(guard, [made] { return made->pending != nullptr; });
        (*made->pending)();
        made->pending = nullptr;
        made->finished = true;
        made->changed.notify_all();
      }
    }).detach();
    return made;
  }();
  std::lock_guard one_at_a_time(s->serial);
  std::unique_lock guard(s->lock);
  s->finished = false;
  s->pending = &work;
  s->changed.notify_all();
  s->changed.wait(guard, [] { return s->finished; });
}

bool is_runtime_variable(std::string_view entry) {
  size_t eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  for (std::string_view own : {"QRV_PREOPENS", "QRV_GRANT_RIGHTS", "QRV_RESOURCES"}) {
    if (name.size() != own.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == own[i];
    }
    if (same) return true;
  }
  return false;
}

bool has_nul(char const* text, uint64_t length) { return length != 0 && std::memchr(text, 0, length) != nullptr; }

void append_entry(std::string& out, uint64_t first, uint64_t second, std::string_view bytes) {
  out += ';';
  out += std::to_string(first);
  out += ',';
  out += std::to_string(second);
  out += ',';
  out += bytes;
}

}  // namespace

extern "C" qrv_status qrv_process_spawn(qrv_spawn_options const* options, char const* program, uint64_t program_length,
                                        char const* const* arguments, uint64_t const* argument_lengths,
                                        uint64_t argument_count, char const* const* environment,
                                        uint64_t const* environment_lengths, uint64_t environment_count,
                                        qrv_spawn_streams const* streams, qrv_process* child) {
  // ---- Check the request --------------------------------------------------
  if (options == nullptr || child == nullptr) return QRV_EINVAL;
  int program_dir = handle_fd(options->program_directory, Kind::dir);
  int work_dir = handle_fd(options->working_directory, Kind::dir);
  std::string program_name;
  if (program_dir < 0 || work_dir < 0 || !relative_path(program, program_length, program_name)) return QRV_EINVAL;
  uint64_t flags = options->flags;
  if ((flags & ~ALLOWED_FLAGS) != 0) return QRV_ENOSYS;
  if ((flags & QRV_SPAWN_CONFINE) != 0 && landlock_abi() < 1) return QRV_ENOSYS;
  if (__builtin_popcountll(flags & CLASS_FLAGS) > 1) return QRV_EINVAL;

  std::vector<int> grant_fds;
  if (options->grants == nullptr) {
    if (options->grant_count != 0) return QRV_EINVAL;
  } else {
    if (options->grant_count > QRV_SPAWN_MAX_GRANTS) return QRV_EINVAL;
    for (uint64_t i = 0; i < options->grant_count; ++i) {
      qrv_grant const& g = options->grants[i];
      int fd = handle_fd(g.directory, Kind::dir);
      if (fd < 0 || g.name_length > QRV_MAX_NAME || (g.name == nullptr && g.name_length != 0) ||
          (g.name != nullptr && has_nul(g.name, g.name_length))) {
        return QRV_EINVAL;
      }
      grant_fds.push_back(fd);
    }
  }

  uint64_t const null_flags[3] = {QRV_SPAWN_NULL_STDIN, QRV_SPAWN_NULL_STDOUT, QRV_SPAWN_NULL_STDERR};
  int stream_fds[3] = {0, 1, 2};
  bool use_null[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    uint64_t given = streams == nullptr ? 0 : i == 0 ? streams->input : i == 1 ? streams->output : streams->error;
    use_null[i] = (flags & null_flags[i]) != 0;
    if (given != 0) {
      if (use_null[i]) return QRV_EINVAL;
      stream_fds[i] = stream_fd(given);
      if (stream_fds[i] < 0) return QRV_EINVAL;
    }
  }

  if (environment_count != 0 && (environment == nullptr || environment_lengths == nullptr)) return QRV_EINVAL;
  std::vector<std::string> env_texts;
  for (uint64_t i = 0; i < environment_count; ++i) {
    char const* entry = environment[i];
    uint64_t length = environment_lengths[i];
    if (entry == nullptr || length == 0 || has_nul(entry, length)) return QRV_EINVAL;
    void const* eq = std::memchr(entry + 1, '=', length - 1);
    if (length < 2 || eq == nullptr) return QRV_EINVAL;
    env_texts.emplace_back(entry, length);
  }

  if (argument_count != 0 && (arguments == nullptr || argument_lengths == nullptr)) return QRV_EINVAL;
  std::vector<std::string> arg_texts;
  for (uint64_t i = 0; i < argument_count; ++i) {
    if ((arguments[i] == nullptr && argument_lengths[i] != 0) ||
        (arguments[i] != nullptr && has_nul(arguments[i], argument_lengths[i]))) {
      return QRV_EINVAL;
    }
    arg_texts.emplace_back(arguments[i] == nullptr ? "" : std::string(arguments[i], argument_lengths[i]));
  }

  int group = -1;
  if (options->job != nullptr) {
    if (*options->job != 0) {
      group = job_group(*options->job);
      if (group < 0) return QRV_EINVAL;
    } else {
      group = 0;
    }
  }

  reap_orphans();

  // ---- Prepare everything the child needs --------------------------------
  int program_fd = open_beneath(program_dir, program_name, O_PATH, 0);
  if (program_fd < 0) return status_of_resolve_errno(errno);
  std::string program_path;
  {
    char proc[64], text[4096];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", program_fd);
    ssize_t n = readlink(proc, text, sizeof text);
    if (n > 0 && n < static_cast<ssize_t>(sizeof text)) program_path.assign(text, static_cast<size_t>(n));
  }
  if (arg_texts.empty()) arg_texts.push_back(program_path.empty() ? program_name : program_path);

  std::vector<int> journal_fds;
  std::string rights_text;
  std::string preopens_text = std::to_string(getpid());
  for (size_t i = 0; i < grant_fds.size(); ++i) {
    qrv_grant const& g = options->grants[i];
    std::string_view name(g.name == nullptr ? "" : g.name, g.name_length);
    append_entry(preopens_text, 3 + i, name.size(), name);
    uint32_t rights = 0;
    int journal = -1;
    std::string prefix;
    if (grant_describe(grant_fds[i], rights, journal, prefix)) {
      int64_t journal_target = -1;
      if (journal >= 0) {
        journal_target = static_cast<int64_t>(3 + grant_fds.size() + journal_fds.size());
        journal_fds.push_back(journal);
      }
      rights_text += ';';
      rights_text += std::to_string(i) + ',' + std::to_string(rights) + ',' + std::to_string(journal_target) + ',' +
                     std::to_string(prefix.size()) + ',' + prefix;
    }
  }
  if (rights_text.size() > MAX_GRANT_RIGHTS_TEXT) {
    close(program_fd);
    return QRV_EINVAL;
  }

  char const* class_text = nullptr;
  if ((flags & QRV_SPAWN_BALANCED) != 0)
    class_text = "balanced";
  else if ((flags & QRV_SPAWN_PERFORMANCE) != 0)
    class_text = "performance";
  else if ((flags & QRV_SPAWN_ECONOMY) != 0)
    class_text = "economy";
  else if (qrv_env_resources() == 1)
    class_text = "performance";
  else if (qrv_env_resources() == 2)
    class_text = "economy";

  // A given array, even one of no entries, is the whole environment; only a
  // null array inherits this process's own.
  std::vector<std::string> child_env;
  if (environment != nullptr) {
    for (std::string& entry : env_texts) {
      if (!is_runtime_variable(entry)) child_env.push_back(std::move(entry));
    }
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!is_runtime_variable(*e)) child_env.emplace_back(*e);
    }
  }
  if (options->grants != nullptr) {
    child_env.push_back("QRV_PREOPENS=" + preopens_text);
    if (!rights_text.empty()) child_env.push_back("QRV_GRANT_RIGHTS=" + std::to_string(getpid()) + rights_text);
  }
  if (class_text != nullptr) child_env.push_back(std::string("QRV_RESOURCES=") + class_text);

  std::vector<char*> argv, envp;
  for (std::string& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : child_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int null_fd = -1;
  if (use_null[0] || use_null[1] || use_null[2]) {
    null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      int saved = errno;
      close(program_fd);
      return status_of_errno(saved);
    }
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    int saved = errno;
    close(program_fd);
    if (null_fd >= 0) close(null_fd);
    return status_of_errno(saved);
  }

  // A confined child is held by the kernel to its grants, each with the
  // rights it was given.
  int ruleset = -1;
  if ((flags & QRV_SPAWN_CONFINE) != 0) {
    std::vector<std::pair<int, bool>> held;
    for (int fd : grant_fds) {
      uint32_t rights = 0;
      int journal = -1;
      std::string prefix;
      bool const described = grant_describe(fd, rights, journal, prefix);
      held.emplace_back(fd, described && (rights & QRV_RIGHT_READ_ONLY) != 0);
    }
    ruleset = confinement_ruleset(held, program_fd);
    if (ruleset < 0) {
      int saved = errno;
      close(program_fd);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      if (null_fd >= 0) close(null_fd);
      return status_of_errno(saved);
    }
  }

  Plan plan;
  plan.ruleset = ruleset;
  for (int i = 0; i < 3; ++i) plan.sources.push_back(use_null[i] ? null_fd : stream_fds[i]);
  for (int fd : grant_fds) plan.sources.push_back(fd);
  for (int fd : journal_fds) plan.sources.push_back(fd);
  plan.work_dir = work_dir;
  plan.program = program_fd;
  plan.program_path = program_path;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.report = pipe_fds[1];
  plan.tied = (flags & QRV_SPAWN_TIED) != 0;
  plan.parent = getpid();
  plan.group = group;

  // ---- Start ---------------------------------------------------------------
  std::shared_lock starting(starting_lock());
  pid_t pid = -1;
  int fork_error = 0;
  auto start = [&] {
    pid = launch(plan);
    fork_error = errno;
  };
  if (plan.tied) {
    run_on_spawner(start);
  } else {
    start();
  }
  close(pipe_fds[1]);
  close(program_fd);
  if (null_fd >= 0) close(null_fd);
  if (ruleset >= 0) close(ruleset);
  if (pid < 0) {
    close(pipe_fds[0]);
    return status_of_errno(fork_error);
  }

  bool regrouped = false;
  int start_error = 0;
  while (true) {
    int message[2];
    ssize_t n = read(pipe_fds[0], message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message[0] == REPORT_REGROUPED) regrouped = true;
    if (message[0] == REPORT_FAILED) start_error = message[1] == 0 ? EIO : message[1];
  }
  close(pipe_fds[0]);
  if (start_error != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return status_of_errno(start_error);
  }

  if (options->job != nullptr) {
    if (*options->job == 0) {
      *options->job = job_make(pid);
    } else if (regrouped) {
      job_set_group(*options->job, pid);
    }
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  *child = process_register_child(pid, pidfd, plan.tied);
  starting.unlock();
  return QRV_OK;
}
