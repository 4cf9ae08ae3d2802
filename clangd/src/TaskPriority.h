//===--- TaskPriority.h - The runtime's thread priority call ----*- C++-*-===//
//
// The priority of the calling thread, set through the runtime interface
// rather than LLVM's own call: 0 normal, 1 below normal, 2 background. Any
// other level answers status 1 (invalid argument) and changes nothing; 0 is
// success, any other status a refused or failed change.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_TASKPRIORITY_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_TASKPRIORITY_H

#include "llvm/Support/Threading.h"
#include <cstdint>
#include <optional>

extern "C" int32_t qrv_task_set_priority(uint64_t level);

namespace clang {
namespace clangd {

/// The runtime level of a task's thread priority; none for the normal one,
/// which needs no call.
std::optional<uint64_t> runtimePriorityLevel(llvm::ThreadPriority Priority);

/// Sets the calling thread's level through the runtime and remembers it on
/// success; the runtime's status.
int32_t setThreadPriorityLevel(uint64_t Level);

/// The calling thread's nice value (higher runs later): where the system
/// tells it, the system's; on the runtime, whose levels cannot be read
/// back, that of the level the thread last set by setThreadPriorityLevel.
std::optional<int> currentThreadNice();

} // namespace clangd
} // namespace clang

#endif
