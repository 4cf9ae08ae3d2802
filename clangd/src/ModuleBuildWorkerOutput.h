//===--- ModuleBuildWorkerOutput.h - A worker's outputs within its bytes --===//
//
// A worker with an output limit writes every file through one output
// backend that admits only fresh paths strictly inside its private unit, at
// most a number of them, and charges each byte against the limit as it is
// written (a rewrite below what a file already holds costs nothing). A write
// over the limit is dropped, the file is discarded when kept, and the commit
// after the compile refuses the whole output: no compile can fill the disk
// before anything looks at its size.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDWORKEROUTPUT_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDWORKEROUTPUT_H

#include "clang/Frontend/FrontendActions.h"
#include "clang/Serialization/InMemoryModuleCache.h"
#include "clang/Serialization/ModuleCache.h"
#include "llvm/ADT/IntrusiveRefCntPtr.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/VirtualOutputBackend.h"
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace clang {
namespace clangd {

/// Whether Path lies strictly below Unit, by their components alone.
bool moduleBuildWorkerPathInUnit(
    llvm::StringRef Unit, llvm::StringRef Path,
    llvm::sys::path::Style Style = llvm::sys::path::Style::native);

/// The module cache of a bounded compile. Its unit is private to one
/// process, so its locks are owned at once and take no file, its validation
/// times live in memory and nothing is pruned; every module file it writes
/// goes through the bounded backend, admitted and charged like any output.
///
/// Clang 22 writes an implicitly built module file itself, through the
/// output backend of the compiler instance it makes for that module, which
/// is never the bounded one. So the cache takes each such file when clang
/// gives back the build's lock: it reads the file, removes it and writes it
/// again through the backend, with the modification time clang's reader
/// saw put back. A file refused there is gone, and the commit fails.
class BoundedCache final : public ModuleCache {
public:
  /// Refuse marks the whole output as refused.
  BoundedCache(llvm::IntrusiveRefCntPtr<llvm::vfs::OutputBackend> Backend,
               std::function<void()> Refuse)
      : Backend(std::move(Backend)), Refuse(std::move(Refuse)) {}

  void prepareForGetLock(llvm::StringRef) override {}
  std::unique_ptr<llvm::AdvisoryLock> getLock(llvm::StringRef ModuleFilename) override;
  std::time_t getModuleTimestamp(llvm::StringRef ModuleFilename) override;
  void updateModuleTimestamp(llvm::StringRef ModuleFilename) override;
  void maybePrune(llvm::StringRef, time_t, time_t) override {}
  InMemoryModuleCache &getInMemoryModuleCache() override { return InMemory; }
  const InMemoryModuleCache &getInMemoryModuleCache() const override {
    return InMemory;
  }

  /// Writes Buffer to Path through the backend; a refusal is "no space on
  /// device" (28).
  std::error_code writeModuleFile(llvm::StringRef Path, llvm::StringRef Buffer,
                                  off_t &Size, std::time_t &ModTime);
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>>
  readModuleFile(llvm::StringRef Path, off_t &Size, std::time_t &ModTime);
  /// Charges a module file clang wrote past the backend (see above).
  void adopt(llvm::StringRef Path);

private:
  llvm::IntrusiveRefCntPtr<llvm::vfs::OutputBackend> Backend;
  std::function<void()> Refuse;
  InMemoryModuleCache InMemory;
  std::mutex Mutex;
  llvm::StringMap<std::time_t> Timestamps;
};

struct ModuleBuildWorkerOutput {
  llvm::IntrusiveRefCntPtr<llvm::vfs::OutputBackend> Backend;
  /// The module cache the compiler instance is made with.
  std::shared_ptr<BoundedCache> Cache;
  /// After the compile: an error once anything was refused.
  std::function<llvm::Error()> Commit;
};

ModuleBuildWorkerOutput createModuleBuildWorkerOutput(llvm::StringRef Unit,
                                                      uint64_t LimitBytes,
                                                      unsigned MaxFiles);

/// The reduced module interface action whose module file is written through
/// the compiler instance's output backend.
class BoundedReducedAction : public GenerateReducedModuleInterfaceAction {
  std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance &CI,
                                                 llvm::StringRef InFile) override;
};

} // namespace clangd
} // namespace clang

#endif
