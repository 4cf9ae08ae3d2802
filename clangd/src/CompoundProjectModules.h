//===--- CompoundProjectModules.h - Commands and scans together --*- C++-*-===//
//
// The project modules the compilation database hands out: the compile
// commands name module producers cheaply, and a dependency scan of a named
// producer confirms it; everything else is answered by scans.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_COMPOUNDPROJECTMODULES_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_COMPOUNDPROJECTMODULES_H

#include "CompileCommandsProjectModules.h"

namespace clang {
namespace clangd {

/// Never null. A CommandCache of another database (or none) is replaced by
/// a new one.
std::unique_ptr<ProjectModules>
getProjectModules(std::shared_ptr<const tooling::CompilationDatabase> Database,
                  const ThreadsafeFS &TFS,
                  std::shared_ptr<ProjectModulesCommandCache> CommandCache);

} // namespace clangd
} // namespace clang

#endif
