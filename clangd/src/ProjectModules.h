//===------------------ ProjectModules.h -------------------------*- C++-*-===//
//
// Part of the LLVM Project, under the Apache License v2.0 with LLVM Exceptions.
// See https://llvm.org/LICENSE.txt for license information.
// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_PROJECTMODULES_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_PROJECTMODULES_H

#include "support/Function.h"
#include "support/Path.h"
#include "support/ThreadsafeFS.h"
#include "clang/Tooling/CompilationDatabase.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clang {
namespace clangd {

/// An interface to query the modules information in the project.
/// Users should get instances of `ProjectModules` from
/// `GlobalCompilationDatabase::getProjectModules(PathRef)`.
///
/// Currently, the modules information includes:
/// - Given a source file, what are the required modules.
/// - Given a module name and a required source file, what is
///   the corresponding source file.
///
/// Note that there can be multiple source files declaring the same module
/// in a valid project. C++ asks that every module unit's name be unique
/// within one program, but a project can hold several programs, which may
/// each have a unit of the same name as long as they do not meet.
///
/// A module name should be in the format:
/// `<primary-module-name>[:partition-name]`. So module names covers partitions.
///
/// Questions that read files read them through the file system last given
/// with setFileSystem, so a request can show a file's unsaved text.
class ProjectModules {
public:
  using CommandMangler =
      llvm::unique_function<void(tooling::CompileCommand &, PathRef) const>;

  /// The inputs a scan of a file checked: the scan's database (compared by
  /// identity) and the key of its memo, never empty.
  struct VerifiedInputs {
    std::shared_ptr<const tooling::CompilationDatabase> Database;
    std::string ScanKey;
  };
  enum class ModuleNameState : unsigned { Unknown = 0, Unique = 1, Ambiguous = 2 };

  virtual std::vector<std::string> getRequiredModules(PathRef File) = 0;
  virtual std::string getModuleNameForSource(PathRef File) = 0;
  /// With TextualOnly, nothing for a file that imports modules.
  virtual std::optional<VerifiedInputs> getVerifiedInputs(PathRef File,
                                                          bool TextualOnly) {
    return std::nullopt;
  }
  virtual std::string getSourceForModuleName(llvm::StringRef ModuleName,
                                             PathRef RequiredSrcFile) = 0;
  /// How many producer sources the compile commands name for the module.
  virtual ModuleNameState getModuleNameState(llvm::StringRef ModuleName) {
    return ModuleNameState::Unknown;
  }

  virtual void setCommandMangler(CommandMangler Mangler) {}
  /// Equal tokens stand for the same mangling; cleared by setCommandMangler.
  virtual void setCommandManglerIdentity(const void *Identity) {}

  virtual ~ProjectModules() = default;

  virtual void setFileSystem(const ThreadsafeFS &TFS) {}
  virtual std::optional<tooling::CompileCommand>
  getCompileCommand(PathRef File) {
    return std::nullopt;
  }
  virtual std::pair<std::vector<std::string>, std::optional<VerifiedInputs>>
  getRequiredModulesAndInputs(PathRef File) {
    return {getRequiredModules(File), getVerifiedInputs(File, false)};
  }
};

} // namespace clangd
} // namespace clang

#endif
