// libFuzzer target that runs admitted images end to end. An input that
// admission and the format rules accept, and that loads into private
// memory here (where the sanitizers watch the loader), is written as an
// image file and run by the Linux test loader in a traced child, bounded
// in time. Its instructions are made returns (0xc3) first: the image then
// does nothing of its own, neither calling the runtime with values it made
// up nor writing over the runner's memory, and what is left to fail is the
// runner's admission, loading, binding and its calls of the image. A fault
// in the image's instructions is the image's; a fault in the runner's code,
// or a call by the runner to memory that holds no instructions, is a crash
// of the runner: the target aborts with where it was, and libFuzzer keeps
// the input.
#include "runner/image/admit.h"
#include "runner/image/elf.h"
#include "runner/image/loader.h"
#include "tests/runner/image/fuzz/mmap_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A run that takes longer is ended: the image may well loop.
constexpr auto RUN_BOUND = std::chrono::seconds(2);

// How the runs ended, said when the fuzzer ends.
struct Tally {
  uint64_t runs = 0, exits = 0, image_faults = 0, other_signals = 0, bounded = 0;
  ~Tally() {
    if (runs != 0)
      std::fprintf(stderr,
                   "runner_run_fuzz: %llu runs end to end: %llu exited, %llu faulted in the image, %llu ended by "
                   "another signal, %llu ended at the time bound\n",
                   static_cast<unsigned long long>(runs), static_cast<unsigned long long>(exits),
                   static_cast<unsigned long long>(image_faults), static_cast<unsigned long long>(other_signals),
                   static_cast<unsigned long long>(bounded));
  }
};
Tally tally;

struct Mapping {
  uint64_t start, end;
  bool executable;
  std::string path;
};

std::vector<Mapping> mappings_of(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    size_t dash = range.find('-');
    out.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
                   permissions.size() > 2 && permissions[2] == 'x', path});
  }
  return out;
}

Mapping const* mapping_at(std::vector<Mapping> const& maps, uint64_t address) {
  for (auto const& m : maps)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

struct Folder {
  std::string path, image, cache;
  Folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "runner-run-fuzz-XXXXXX";
    path = mkdtemp(pattern.data());
    image = path + "/fuzz.qve";
    cache = path + "/cache";
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};
Folder& folder() {
  static Folder f;
  return f;
}

// Instructions of the image: copied into anonymous memory, or mapped from
// the image file. Every other executable mapping is the runner's program
// or a library of the system.
bool image_code(Mapping const* m) {
  return m != nullptr && m->executable && (m->path.empty() || m->path == folder().image);
}
bool runner_code(Mapping const* m) { return m != nullptr && m->executable && !image_code(m); }

uint64_t peek(pid_t pid, uint64_t address, bool* ok) {
  errno = 0;
  long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address), nullptr);
  *ok = errno == 0;
  return static_cast<uint64_t>(word);
}

[[noreturn]] void runner_crashed(char const* what, int signal, uint64_t at, std::vector<Mapping> const& maps,
                                 uint64_t caller) {
  auto where = [&](uint64_t address) {
    Mapping const* m = mapping_at(maps, address);
    char text[512];
    std::snprintf(text, sizeof text, "0x%llx (%s+0x%llx)", static_cast<unsigned long long>(address),
                  m == nullptr      ? "unmapped"
                  : m->path.empty() ? "anonymous"
                                    : m->path.c_str(),
                  static_cast<unsigned long long>(m == nullptr ? 0 : address - m->start));
    return std::string(text);
  };
  std::fprintf(stderr, "runner_run_fuzz: %s: signal %d at %s, return address %s\n", what, signal, where(at).c_str(),
               where(caller).c_str());
  std::abort();
}

// Decides a fault of the traced thread; returns only when it is the image's.
void judge_fault(pid_t process, pid_t thread, int signal) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, thread, nullptr, &regs) != 0) return;
  std::vector<Mapping> maps = mappings_of(process);
  Mapping const* at = mapping_at(maps, regs.rip);
  bool ok = false;
  uint64_t top = peek(thread, regs.rsp, &ok);
  if (image_code(at)) return;
  if (runner_code(at)) runner_crashed("the runner's code faulted", signal, regs.rip, maps, top);
  // No instructions there: whoever called it, by the return address it
  // left, made the jump.
  if (ok && runner_code(mapping_at(maps, top)))
    runner_crashed("the runner called memory that holds no instructions", signal, regs.rip, maps, top);
#else
  (void)process, (void)thread, (void)signal;
#endif
}

bool is_fault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP;
}

// Runs the Linux test loader on the image file, traced, every thread of it.
void run_end_to_end() {
  Folder const& f = folder();
  std::string program = MARNEL_QVLOAD, image = "fuzz.qve", argument = "a";
  std::string snapshot = "QVRUN_SNAPSHOT=0", cache = "QVRUN_CACHE=" + f.cache;
  char* argv[] = {program.data(), image.data(), argument.data(), nullptr};
  char* envp[] = {snapshot.data(), cache.data(), nullptr};
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    rlimit cpu{2, 2}, file{1 << 20, 1 << 20}, core{0, 0};
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_FSIZE, &file);
    setrlimit(RLIMIT_CORE, &core);
    if (chdir(f.path.c_str()) != 0) _exit(126);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execve(argv[0], argv, envp);
    _exit(126);
  }
  ++tally.runs;
  auto const deadline = std::chrono::steady_clock::now() + RUN_BOUND;
  bool started = false, faulted = false;
  for (;;) {
    int status = 0;
    pid_t thread = waitpid(-1, &status, __WALL | WNOHANG);
    if (thread < 0) break;
    if (thread == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ++tally.bounded;
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        while (waitpid(-1, &status, __WALL) > 0) {
        }
        break;
      }
      usleep(200);
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (thread != child) continue;
      if (!faulted) ++(WIFEXITED(status) ? tally.exits : tally.other_signals);
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    if (!started) {
      started = true;
      ptrace(PTRACE_SETOPTIONS, child, nullptr,
             reinterpret_cast<void*>(PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC));
      ptrace(PTRACE_CONT, child, nullptr, nullptr);
      continue;
    }
    // Events (exec, a new thread) and a new thread's first stop pass.
    if ((status >> 16) != 0 || signal == SIGSTOP) {
      ptrace(PTRACE_CONT, thread, nullptr, nullptr);
      continue;
    }
    if (is_fault(signal)) {
      judge_fault(child, thread, signal);
      ++tally.image_faults;
      faulted = true;
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(SIGKILL)));
      continue;
    }
    ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
  }
  // Whatever the image started goes with it.
  kill(-child, SIGKILL);
  int status = 0;
  while (waitpid(-1, &status, __WALL | WNOHANG) > 0) {
  }
}

void ignore(char const*, void*) {}
bool any(char const*, void*) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  char text[256];
  if (!runner::admit_image(data, size, "fuzz", nullptr, text, sizeof text)) return 0;
  if (runner::elf_validate(data, size, nullptr, any, ignore, nullptr) != 0) return 0;
  runner::ImageSummary summary;
  if (runner::image_facts(data, size, &summary, text) != 0 || summary.extent > (uint64_t{64} << 20)) return 0;
  runner::LoaderHost host = fuzz_host::make();
  runner::MappedImage* image = nullptr;
  char message[runner::LOADER_MESSAGE];
  if (runner::load_image(data, size, nullptr, &host, nullptr, &image, message) != 0) return 0;
  runner::unload_image(image);
  std::string bytes(reinterpret_cast<char const*>(data), size);
  runner::ElfImage view;
  runner::elf_view(data, size, &view, nullptr, 0);
  for (uint64_t i = 0; i < runner::elf_phnum(view); ++i) {
    runner::ProgramHeader ph = runner::elf_phdr(view, i);
    if (ph.type == runner::PT_LOAD && (ph.flags & runner::PF_X) != 0 && runner::fits(size, ph.offset, ph.filesz))
      bytes.replace(ph.offset, ph.filesz, ph.filesz, '\xc3');
  }
  {
    std::ofstream out(folder().image, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  run_end_to_end();
  return 0;
}
