//===--- ModuleInputSources.h - Where module inputs come from ---*- C++-*-===//
//
// Checking every input of a module scan or a module file one by one costs a
// stat per header of the standard library and of every package. Inputs are
// classified by where they come from instead: a version directory of a
// managed package store is checked by its install markers, a system or
// toolchain input once per process, and a whole check that passed recently
// not at all while the client reports no file change.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEINPUTSOURCES_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEINPUTSOURCES_H

#include "clang/Tooling/CompilationDatabase.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace clang {
namespace clangd {

using ModuleScanDigest = std::array<uint8_t, 32>;

/// Per-thread counts of how module inputs were checked; they only grow, so
/// a reader reports the difference over a piece of work.
struct ModuleInputCounters {
  uint64_t OneByOne = 0;
  uint64_t ByPackage = 0;
  uint64_t SystemAlreadyChecked = 0;
  uint64_t PackageChecks = 0;
  uint64_t StillHolding = 0;
};
ModuleInputCounters &moduleInputCounters();

/// That an input check passed, valid while the recheck window lasts and no
/// file change was reported since the check began. Copies share the state.
class RecentInputCheck {
public:
  struct Shared {
    std::atomic<int64_t> Epoch{-1};
    std::atomic<int64_t> CheckedAtMillis{0};
  };
  RecentInputCheck() : State(std::make_shared<Shared>()) {}
  bool holds() const;
  /// EpochAtStart is the input epoch read before the check began.
  void note(uint64_t EpochAtStart) const;

private:
  std::shared_ptr<Shared> State;
};

struct FileIdentity {
  uint64_t Size = 0;
  int64_t ModifiedNanos = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  friend bool operator==(const FileIdentity &A, const FileIdentity &B) {
    return A.Size == B.Size && A.ModifiedNanos == B.ModifiedNanos &&
           A.Device == B.Device && A.Inode == B.Inode;
  }
  friend bool operator<(const FileIdentity &A, const FileIdentity &B) {
    return std::tie(A.Size, A.ModifiedNanos, A.Device, A.Inode) <
           std::tie(B.Size, B.ModifiedNanos, B.Device, B.Inode);
  }
};
/// Checks that passed, each by a key and the identity of what it checked as
/// the check began: one holds while that identity is unchanged and its
/// RecentInputCheck holds. Thread-safe.
class RecentInputChecks {
public:
  bool holds(llvm::StringRef Key, const FileIdentity &Seen);
  /// EpochAtStart is the input epoch read before the check began.
  void note(llvm::StringRef Key, const FileIdentity &Seen,
            uint64_t EpochAtStart);
  static constexpr size_t MaxKeys = 65536;

private:
  struct Held {
    FileIdentity Seen;
    RecentInputCheck Check;
  };
  std::mutex Mutex;
  llvm::StringMap<Held> Checks;
};

class ModuleInputSources {
public:
  enum class Class : uint8_t { Other = 0, ManagedPackage = 1, System = 2 };

  /// Normalized directories, each ending in one '/'.
  std::vector<std::string> Managed;
  std::vector<std::string> System;
  std::vector<std::string> User;
  std::vector<std::string> Toolchain;

  /// The key form of a module input: absolute against Base, without dot
  /// segments, with '/' separators and no trailing '/'.
  static std::string normalized(llvm::StringRef Path, llvm::StringRef Base);
  /// The one spelling a module unit's file goes by in scans, memos and
  /// module keys: under the Windows path style with '/' separators and the
  /// drive letter in upper case, as the system reads both either way; under
  /// the POSIX style the path as given, since there nothing else names the
  /// same file.
  static std::string fileSpelling(llvm::StringRef Path);
  /// The roots one compile command names.
  static ModuleInputSources forCommand(const tooling::CompileCommand &Command);
  /// For ManagedPackage, PackageDir (when given) receives the version
  /// directory.
  Class classifyNormalized(llvm::StringRef Path,
                           std::string *PackageDir = nullptr) const;
  /// Other for every path that names no Windows SDK or Visual Studio folder:
  /// such a path need not be normalized to be classified.
  bool onlyUserRoots() const {
    return Managed.empty() && System.empty() && Toolchain.empty();
  }
  static bool namesWindowsSystemFolder(llvm::StringRef Path) {
    return Path.contains_insensitive("windows kits") ||
           Path.contains_insensitive("microsoft visual studio");
  }
  /// A digest of the version's markers; none unless a package manager
  /// marked the version as installed.
  static std::optional<ModuleScanDigest>
  packageIdentity(llvm::StringRef PackageDir);

  static std::vector<std::string> getManagedRoots();
  static bool systemChecked(llvm::StringRef Path);
  static void noteSystemChecked(llvm::ArrayRef<std::string> Paths);

  static std::atomic<uint64_t> &inputEpoch();
  static std::atomic<int64_t> &recheckMillis();
  static std::vector<std::string> &managedRoots();
  static std::mutex &rootsMutex();
};

} // namespace clangd
} // namespace clang

#endif
