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
#include "llvm/ADT/IntrusiveRefCntPtr.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/VirtualOutputBackend.h"
#include <functional>

namespace clang {
namespace clangd {

/// Whether Path lies strictly below Unit, by their components alone.
bool moduleBuildWorkerPathInUnit(
    llvm::StringRef Unit, llvm::StringRef Path,
    llvm::sys::path::Style Style = llvm::sys::path::Style::native);

struct ModuleBuildWorkerOutput {
  llvm::IntrusiveRefCntPtr<llvm::vfs::OutputBackend> Backend;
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
