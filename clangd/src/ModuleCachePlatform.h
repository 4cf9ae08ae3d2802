//===--- ModuleCachePlatform.h - What the system offers module caches -----===//
//
// The one place where the module cache and the module build workers ask what
// the system provides. Everything here is static and computed once.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULECACHEPLATFORM_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULECACHEPLATFORM_H

#include "llvm/ADT/StringRef.h"
#include <cstdint>
#include <string>

namespace clang {
namespace clangd {

class ModuleCachePlatform {
public:
  struct Capabilities {
    bool openFileLocks = false;
    bool relativeDirectories = false;
    bool removalWhileOpen = false;
    // 0 none, 1 supervised, 2 hard.
    int workerBudget = 0;
    // 1 watched; anything else own.
    unsigned workerCeiling = 0;
  };

  /// The capabilities of this process, decided on first use.
  static const Capabilities &stated();
  /// The capabilities for the given process property bits.
  static Capabilities fromProcessProps(uint64_t Props);
  static std::string describe(const Capabilities &C);
  /// The open-file limit after raising the soft limit to the hard one, or 0.
  static uint64_t openFiles();
  /// The rule of openFiles for the given limits; SetBoth raises the soft
  /// limit to the hard one and answers whether that worked.
  template <typename SetBothFn>
  static uint64_t raiseOpenFiles(uint64_t Soft, uint64_t Hard,
                                 SetBothFn SetBoth) {
    if (Soft >= Hard)
      return Soft;
    return SetBoth(Hard) ? Hard : Soft;
  }
  /// Tries in the directory everything the owned module cache relies on:
  /// empty when all of it works, else the first failure's reason.
  static std::string measure(llvm::StringRef Directory);
  /// A whole-file open-file-description lock; 0 or the errno value.
  static int lock(int FD, bool Exclusive, bool Wait);
  /// Turns the exclusive lock of FD into a shared one.
  static int downgrade(int FD);
  /// The ledger lock, always exclusive.
  static int lockLedger(int FD, bool Wait);
  static int unlockLedger(int FD);
  static int syncData(int FD);
  /// The access a file is opened with to be flushed to stable storage:
  /// read-only, or read-write where the path style is Windows, whose flush
  /// needs write access.
  static int flushAccess();
  /// The first offset in [From, End) at which FD may hold data, or End
  /// when the system reports only a hole there (a hole reads as zero
  /// bytes). A system that cannot tell answers From.
  static uint64_t dataFrom(int FD, uint64_t From, uint64_t End);
  /// The first offset in [From, End) where the data from From ends (a
  /// hole begins), or End. A system that cannot tell answers End.
  static uint64_t holeFrom(int FD, uint64_t From, uint64_t End);
  /// Whether the owned module cache can live on a system with C.
  static bool providesOwnedCache(const Capabilities &C) {
    return C.openFileLocks && C.relativeDirectories && C.removalWhileOpen;
  }
};

} // namespace clangd
} // namespace clang

#endif
