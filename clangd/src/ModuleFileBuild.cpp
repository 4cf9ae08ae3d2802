//===--- ModuleFileBuild.cpp - Compiling one module unit ------------------===//
//
// A build writes to a temporary name beside its destination (the owned
// cache's staged name for an owned output) and renames it into place without
// replacing: two builders of one module file, in two processes, leave the
// first one's file, and the second hands that one back. A published file gets
// its content record, which every later reuse checks before it reads.
//
//===----------------------------------------------------------------------===//

#include "ModuleFileBuild.h"
#include "Compiler.h"
#include "ModuleFileRecord.h"
#include "ModulesBuilderOptions.h"
#include "support/Logger.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Frontend/FrontendActions.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

namespace clang {
namespace clangd {

llvm::Expected<std::shared_ptr<BuiltModuleFile>>
buildModuleFile(llvm::StringRef ModuleName, llvm::StringRef ModuleUnitFileName,
                tooling::CompileCommand Cmd, llvm::StringRef ModuleFilePath,
                const ThreadsafeFS &TFS,
                const ReusablePrerequisiteModules &BuiltModuleFiles,
                const ModuleBuildWorkerOptions &Options, bool &AlreadyPublished,
                bool OwnedOutput) {
  AlreadyPublished = false;
  if (auto C = cancelledNow())
    return std::move(*C);
  llvm::StringRef Dir = llvm::sys::path::parent_path(ModuleFilePath);
  if (std::error_code EC = llvm::sys::fs::create_directories(
          Dir, true, llvm::sys::fs::perms(0770)))
    return builderError(llvm::formatv(
        "Failed to create module cache directory {0}: {1}", Dir, EC.message()));
  llvm::SmallString<256> Temp;
  if (OwnedOutput) {
    Temp = Dir;
    llvm::sys::path::append(Temp, "staged.pcm");
  } else {
    llvm::sys::fs::createUniquePath(ModuleFilePath + ".tmp-%%-%%-%%-%%-%%-%%",
                                    Temp, /*MakeAbsolute=*/false);
  }
  std::string TempPath = Temp.str().str();
  llvm::scope_exit RemoveTemp([&] {
    if (!TempPath.empty() && !keepModuleFilesForDebugging())
      llvm::sys::fs::remove(TempPath);
  });
  Cmd.Output = TempPath;

  ParseInputs Inputs;
  Inputs.TFS = &TFS;
  Inputs.CompileCommand = std::move(Cmd);
  IgnoreDiagnostics IgnoreDiags;
  auto CI = buildCompilerInvocation(Inputs, IgnoreDiags);
  if (!CI)
    return builderError("Failed to build compiler invocation");
  bool Bounded =
      Options.OutputLimitBytes != 0 || Options.CaptureLimitBytes != 0;
  if (Bounded) {
    // The owned generation's builder writes no dependency file of its own;
    // any other side output makes a bounded build refuse the command.
    if (OwnedOutput)
      CI->getDependencyOutputOpts().OutputFile.clear();
    if (llvm::Error E = validateBoundedModuleBuildOutputs(*CI))
      return std::move(E);
  }
  auto FS = Inputs.TFS->view(Inputs.CompileCommand.Directory);
  auto Buf = FS->getBufferForFile(Inputs.CompileCommand.Filename);
  if (!Buf)
    return builderError("Failed to create buffer");
  if (auto C = cancelledNow())
    return std::move(*C);

  CI->getLangOpts().SkipODRCheckInGMF = true;
  CI->getHeaderSearchOpts().ValidateASTInputFilesContent = true;
  BuiltModuleFiles.adjustHeaderSearchOptions(CI->getHeaderSearchOpts());
  CI->getFrontendOpts().OutputFile = TempPath;

  auto Worker = buildModuleInWorker(*CI, (*Buf)->getBuffer(), TFS,
                                    Inputs.CompileCommand.Directory, Options);
  if (!Worker) {
    if (auto C = cancelledNow()) {
      llvm::consumeError(Worker.takeError());
      return std::move(*C);
    }
    return Worker.takeError();
  }
  std::string AbsentNames;
  if (*Worker) {
    const ModuleBuildWorkerResult &R = **Worker;
    AbsentNames = R.AbsentNames;
    if (R.Usage)
      log("Module worker built {0} in {1} ms: CPU {2} ms, peak {3} MiB",
          ModuleName, R.ElapsedMilliseconds, R.Usage->CpuMicroseconds / 1000,
          R.Usage->PeakResidentKiB >> 10);
    else
      log("Module worker built {0} in {1} ms", ModuleName,
          R.ElapsedMilliseconds);
    if (auto C = cancelledNow())
      return std::move(*C);
  } else {
    FirstProblemConsumer First(DiagnosticsEngine::Error);
    auto Clang = prepareCompilerInstance(std::move(CI), /*Preamble=*/nullptr,
                                         std::move(*Buf), std::move(FS), First);
    if (!Clang)
      return builderError("Failed to prepare compiler instance");
    if (auto C = cancelledNow())
      return std::move(*C);
    GenerateReducedModuleInterfaceAction Action;
    Clang->ExecuteAction(Action);
    if (auto C = cancelledNow())
      return std::move(*C);
    if (Clang->getDiagnostics().hasErrorOccurred()) {
      vlog("Failed to compile {0} with command: {1}", ModuleUnitFileName,
           llvm::join(Inputs.CompileCommand.CommandLine, " "));
      std::string Used = BuiltModuleFiles.getAsString();
      if (!Used.empty())
        vlog("The actual used module files built by clangd is {0}", Used);
      return builderError(llvm::formatv(
          "Failed to compile {0}. Use '--log=verbose' to view detailed failure "
          "reasons. It is helpful to use '--debug-modules-builder' flag to "
          "keep the clangd's built module files to reproduce the failure "
          "for debugging. Remember to remove them after debugging.{1}",
          ModuleUnitFileName,
          First.FirstProblem.empty() ? ""
                                     : " First error: " + First.FirstProblem));
    }
  }
  // An older record goes, unless another builder's file (and with it its
  // record) is already there.
  if (!llvm::sys::fs::exists(ModuleFilePath))
    llvm::sys::fs::remove(ModuleFilePath + ".inputs");
  // Another builder's file at the destination is kept, never replaced.
  if (::renameat2(AT_FDCWD, TempPath.c_str(), AT_FDCWD,
                  ModuleFilePath.str().c_str(), RENAME_NOREPLACE) == 0) {
    TempPath.clear();
    // Its content digest, checked before any later reuse reads it.
    if (llvm::Error E =
            writeModuleFileRecord(ModuleFilePath, OwnedOutput, AbsentNames))
      elog("Module file {0} has no content record: {1}", ModuleFilePath,
           std::move(E));
  } else {
    int Err = errno;
    if (llvm::sys::fs::exists(ModuleFilePath))
      AlreadyPublished = true;
    else
      return builderError(llvm::formatv(
          "Failed to publish module file {0}: {1}", ModuleFilePath,
          std::error_code(Err, std::generic_category()).message()));
  }
  return BuiltModuleFile::make(ModuleName, ModuleFilePath);
}

} // namespace clangd
} // namespace clang
