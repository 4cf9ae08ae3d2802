// Entry of the Linux-only runtime tests: runs the tests, or acts as the child
// a test asked for when started with the child flag.
#include "runtime/linux/internal.h"
#include "tests/runtime/conformance/support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

using conformance::out;

int child_main(std::vector<std::string> const& args) {
  std::string const mode = args.empty() ? "" : args[0];
  if (mode == "sleep") {
    qrv_time_sleep(UINT64_C(60000000000));
    return 0;
  }
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && std::atoi(name.c_str()) != own) out(name + "\n");
    }
    closedir(d);
    return 0;
  }
  if (mode == "preopens") {
    conformance::print_preopens();
    return 0;
  }
  if (mode == "regrant") {
    // Hands preopened directory 0 on to a grandchild under a new name.
    conformance::ChildRequest request;
    request.arguments = {"preopens"};
    request.grants = {qrv_grant{conformance::preopen(0), "/again", 6}};
    out(conformance::run_child(request).output);
    return 0;
  }
  if ((mode == "open" || mode == "create") && args.size() == 2) {
    // A file named by its path, as a program that knows nothing of its
    // grants would: 0, or the error.
    int const fd = mode == "open" ? open(args[1].c_str(), O_RDONLY | O_CLOEXEC)
                                  : open(args[1].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  }
  if (mode == "read" && args.size() == 2) {
    qrv_file file = 0;
    qrv_status s = qrv_fs_open(conformance::preopen(0), args[1].data(), args[1].size(), QRV_OPEN_READ, &file);
    if (s == QRV_OK) qrv_fs_close_file(file);
    return s;
  }
  if (mode == "tied-sleeper") {
    // Starts a tied grandchild from a task that then ends (the tie must hold
    // past the thread that asked), reports its id and whether it still runs,
    // and ends without waiting for it.
    static qrv_process child = 0;
    static qrv_status started = QRV_EIO;
    uint64_t task = 0;
    qrv_task_start(
        [](uint64_t) -> uint64_t {
          started = conformance::start_child({"sleep"}, QRV_SPAWN_TIED, &child);
          return 0;
        },
        0, &task);
    qrv_task_join(task);
    if (started != QRV_OK) return 1;
    qrv_time_sleep(100000000);
    uint32_t status = 0;
    int32_t how = 0;
    bool running = qrv_timeout_wait_process(child, 1, &status, &how) == QRV_EAGAIN;
    qrv_process_info_record info{};
    info.size = sizeof info;
    qrv_process_info(child, 0, &info);
    out(std::to_string(info.id) + (running ? " running\n" : " ended\n"));
    return 0;
  }
  if (mode == "end-unit-of-group" && args.size() == 2) {
    // A unit that recorded a group id it no longer owns, as when its last
    // member ended and the id went to another process.
    uint64_t job = qrv_linux::job_make(std::atoi(args[1].c_str()));
    qrv_status s = qrv_process_job_terminate(job);
    qrv_process_job_close(job);
    return s;
  }
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "wait-exit") {
    qrv_process child = 0;
    if (conformance::start_child({"exit", "5"}, 0, &child) != QRV_OK) return 1;
    uint32_t status = 0;
    int32_t how = -1;
    qrv_status s = qrv_process_wait(child, &status, &how);
    out(std::to_string(s) + " " + std::to_string(status) + " " + std::to_string(how) + "\n");
    return 0;
  }
  if (mode == "stop") {
    // An interrupt is only noted once asked for; ending as requested then
    // ends the way the interrupt would have.
    auto* word = reinterpret_cast<uint32_t const*>(qrv_process_stop_requested());
    if (*word != 0 || qrv_process_end_as_requested() != 1) return 2;
    raise(SIGTERM);
    qrv_task_wait(word, 0, 1000000000);
    out(*word == 1 ? "noted\n" : "missed\n");
    qrv_process_end_as_requested();
    return 3;
  }
  if (mode == "crash") {
    std::signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 0;
  }
  if (mode == "orphan" && args.size() == 2) {
    // Hands the directory args[1] to a grandchild as its one preopened
    // directory, the way a spawning runtime does, and ends soon after, so
    // the grandchild fixes its list once its parent has gone.
    int dir = open(args[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 1;
    std::vector<std::string> texts = {"QRV_PREOPENS=" + std::to_string(getpid()) + ";3,2,/g"};
    std::vector<std::string> all = {"/proc/self/exe", conformance::CHILD_FLAG, "orphaned"};
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, dir, 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    qrv_time_sleep(200000000);
    return rc == 0 ? 0 : 1;
  }
  if (mode == "orphaned") {
    pid_t first = getppid();
    for (int i = 0; i < 10000 && getppid() == first; ++i) qrv_time_sleep(1000000);
    conformance::print_preopens();
    return 0;
  }
  if (mode == "count-env") {
    out(std::to_string(qrv_env_var_count()) + "\n");
    return 0;
  }
  return 99;
}

}  // namespace

int main(int argc, char** argv) { return conformance::test_main(argc, argv, child_main); }
