//===--- ModuleSourceLock.h - One unit's builds, one at a time ---*- C++-*-===//
//
// The builds of one module unit are serialised across threads and processes
// by a lock named after the unit's source: a lock file beside an anchor file,
// or, where the system makes no links (Windows under the runtime), an
// exclusive open-file lock on the anchor, which the system drops with its
// owner. A lock is broken only when its owner is a process of this host
// that has ended.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESOURCELOCK_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESOURCELOCK_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Error.h"
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace llvm {
class LockFileManager;
} // namespace llvm

namespace clang {
namespace clangd {

class ModuleSourceLock {
public:
  /// Waits until Deadline (steadyNanos) or until the request is cancelled.
  /// A lock whose owner has ended is broken after StaleBreakSeconds of
  /// waiting; 0 never breaks one.
  static llvm::Expected<std::unique_ptr<ModuleSourceLock>>
  acquire(llvm::StringRef LockPath, int64_t Deadline,
          unsigned StaleBreakSeconds);
  /// Tries the lock once, without waiting, as acquire takes it: null when
  /// another holder has it. Holders in this process hold the lock file or
  /// the anchor's lock too, so the try needs no gate of its own.
  static llvm::Expected<std::unique_ptr<ModuleSourceLock>>
  tryAcquire(llvm::StringRef LockPath);
  ~ModuleSourceLock();
  ModuleSourceLock(const ModuleSourceLock &) = delete;
  ModuleSourceLock &operator=(const ModuleSourceLock &) = delete;

private:
  struct LocalGate;
  explicit ModuleSourceLock(int Anchor);
  static llvm::Expected<int> openAnchor(llvm::StringRef LockPath);
  /// Waits for the threads of this process that hold the lock.
  std::optional<llvm::Error> enterGate(llvm::StringRef LockPath,
                                       int64_t Deadline, unsigned &Waited);
  /// Counts one user of the gate out; the last forgets it.
  static void leaveGate(LocalGate &Entered, const std::string &Path);
  /// The gates by lock path, under GatesMutex.
  static std::map<std::string, std::shared_ptr<LocalGate>> &gates();

  int Anchor;
  /// None when the lock is the anchor's open-file lock.
  std::unique_ptr<llvm::LockFileManager> Manager;
  /// Held from enterGate until the lock is released.
  std::shared_ptr<LocalGate> Gate;
  std::string GatePath;
};

} // namespace clangd
} // namespace clang

#endif
