//===--- ModuleBuildWorkerBudget.h - Memory shared by all module workers --===//
//
// The address-space ceiling bounds each worker alone; the budget bounds them
// together. It is a child group made under a delegated cgroup-v2 folder with
// its memory.max set to the budget's bytes; each worker moves itself into
// the group before it reads anything, so the kernel charges every page of
// every worker of this clangd to the one limit and ends the worker that goes
// over it (its build fails, the server lives).
//
// The parent hands a worker the group as a token on its command line:
// "<version>:<bytes>:<parent pid>:<group path>".
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDWORKERBUDGET_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDWORKERBUDGET_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Error.h"
#include <cstdint>
#include <memory>
#include <string>

namespace clang {
namespace clangd {

class ModuleBuildWorkerMemoryBudget {
public:
  /// Removes the group; the kernel refuses while a worker is still in it,
  /// and the folder then stays for the delegating manager to take.
  ~ModuleBuildWorkerMemoryBudget();
  std::string bootstrapToken() const;
  const std::string &group() const { return Group; }
  uint64_t bytes() const { return Bytes; }

private:
  friend llvm::Expected<std::shared_ptr<ModuleBuildWorkerMemoryBudget>>
  createModuleBuildWorkerMemoryBudget(llvm::StringRef Root, uint64_t Bytes);
  uint64_t Version = 1;
  uint64_t Bytes = 0;
  uint64_t Parent = 0;
  std::string Group;
};

/// Makes the budget's group under Root, a delegated cgroup-v2 folder whose
/// memory controller this process may enable for its children.
llvm::Expected<std::shared_ptr<ModuleBuildWorkerMemoryBudget>>
createModuleBuildWorkerMemoryBudget(llvm::StringRef Root, uint64_t Bytes);

/// Moves this process into the budget the token names; an empty token is
/// no budget.
llvm::Error enterModuleBuildWorkerMemoryBudget(llvm::StringRef Token);

} // namespace clangd
} // namespace clang

#endif
