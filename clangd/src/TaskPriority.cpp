//===--- TaskPriority.cpp - The runtime's thread priority call -----------===//
//
// When clangd runs on the runtime, the runtime binds the priority call. A
// build that runs on Linux directly carries this one, with the runtime's
// meaning of the levels: the thread's nice value as the process started, five
// more, or the lowest. It is weak so that a program (a test) may bring its
// own.
//
//===----------------------------------------------------------------------===//

#include "TaskPriority.h"
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

// An image binds the runtime's own call instead.
#ifndef MARNEL_RUNTIME_IMAGE
namespace {

// Read before any thread lowers its own.
const int StartNice = [] {
  errno = 0;
  int Nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? Nice : 0;
}();

int32_t statusOf(int Error) {
  switch (Error) {
  case EINVAL:
    return 1;
  case EPERM:
  case EACCES:
    return 6;
  case ESRCH:
    return 9;
  default:
    return 3;
  }
}

} // namespace

extern "C" __attribute__((weak)) int32_t qrv_task_set_priority(uint64_t level) {
  if (level > 2)
    return 1;
  int Nice = level == 0 ? StartNice : level == 1 ? StartNice + 5 : 19;
  if (Nice > 19)
    Nice = 19;
  // On Linux a nice value belongs to the thread named by its own id.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), Nice) != 0)
    return statusOf(errno);
  return 0;
}
#endif // MARNEL_RUNTIME_IMAGE

namespace clang {
namespace clangd {

std::optional<uint64_t> runtimePriorityLevel(llvm::ThreadPriority Priority) {
  switch (Priority) {
  case llvm::ThreadPriority::Background:
    return 2;
  case llvm::ThreadPriority::Low:
    return 1;
  case llvm::ThreadPriority::Default:
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// The level this thread last set through setThreadPriorityLevel; a thread
// starts at the normal one.
thread_local uint64_t LevelSet = 0;
} // namespace

int32_t setThreadPriorityLevel(uint64_t Level) {
  int32_t Status = qrv_task_set_priority(Level);
  if (Status == 0)
    LevelSet = Level;
  return Status;
}

std::optional<int> currentThreadNice() {
#ifdef MARNEL_RUNTIME_IMAGE
  // The runtime's levels cannot be read back, but clangd sets them only
  // through setThreadPriorityLevel: the level this thread set, in the nice
  // values the levels give on Linux (the start's, five more, the lowest).
  return LevelSet == 0 ? 0 : LevelSet == 1 ? 5 : 19;
#else
  errno = 0;
  int Nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0)
    return std::nullopt;
  return Nice;
#endif
}

} // namespace clangd
} // namespace clang
