//===--- ModuleFileBuild.h - Compiling one module unit ------------*-
// C++-*-===//
//
// One module unit compiled into a module file: in a supervised worker where
// the options ask for one, else in clangd, then published at its path by a
// rename that never replaces what another builder published there first.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEFILEBUILD_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEFILEBUILD_H

#include "ModuleBuildWorker.h"
#include "ModulePrerequisites.h"
#include "support/ThreadsafeFS.h"
#include "clang/Tooling/CompilationDatabase.h"
#include "llvm/Support/Error.h"
#include <memory>

namespace clang {
namespace clangd {

/// Builds the unit with Cmd on the module files of BuiltModuleFiles into
/// ModuleFilePath. AlreadyPublished tells that another builder's file was
/// there first and is the one handed back. An owned output (a generation of
/// the owned cache) is written under the staged name in its own folder, and
/// its content record says it is owned.
llvm::Expected<std::shared_ptr<BuiltModuleFile>>
buildModuleFile(llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
                tooling::CompileCommand Cmd, llvm::StringRef ModuleFilePath,
                const ThreadsafeFS &TFS,
                const ReusablePrerequisiteModules &BuiltModuleFiles,
                const ModuleBuildWorkerOptions &Options, bool &AlreadyPublished,
                bool OwnedOutput);

} // namespace clangd
} // namespace clang

#endif
