//===----------------- ModulesBuilder.h --------------------------*- C++-*-===//
//
// Part of the LLVM Project, under the Apache License v2.0 with LLVM Exceptions.
// See https://llvm.org/LICENSE.txt for license information.
// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
//
//===----------------------------------------------------------------------===//
//
// Experimental support for C++20 Modules.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULES_BUILDER_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULES_BUILDER_H

#include "GlobalCompilationDatabase.h"
#include "ProjectModules.h"
#include "support/Context.h"
#include "support/Path.h"
#include "support/ThreadsafeFS.h"
#include "support/Threading.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringMap.h"
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace clang {
namespace clangd {

/// Store all the needed module files information to parse a single
/// source file. e.g.,
///
///   ```
///   // a.cppm
///   export module a;
///
///   // b.cppm
///   export module b;
///   import a;
///
///   // c.cppm
///   export module c;
///   import b;
///   ```
///
/// For the source file `c.cppm`, an instance of the class will store
/// the module files for `a.cppm` and `b.cppm`. But the module file for `c.cppm`
/// won't be stored. Since it is not needed to parse `c.cppm`.
///
/// Users should only get PrerequisiteModules from
/// `ModulesBuilder::buildPrerequisiteModulesFor(...)`.
///
/// Users can detect whether the PrerequisiteModules is still up to date by
/// calling the `canReuse()` member function.
///
/// The users should call `adjustHeaderSearchOptions(...)` to update the
/// compilation commands to select the built module files first. Before calling
/// `adjustHeaderSearchOptions()`, users should call `canReuse()` first to check
/// if all the stored module files are valid. In case they are not valid,
/// users should call `ModulesBuilder::buildPrerequisiteModulesFor(...)` again
/// to get the new PrerequisiteModules.
class PrerequisiteModules {
public:
  /// Change commands to load the module files recorded in this
  /// PrerequisiteModules first.
  virtual void
  adjustHeaderSearchOptions(HeaderSearchOptions &Options) const = 0;

  /// Whether or not the built module files are up to date.
  /// Note that this can only be used after building the module files.
  virtual bool
  canReuse(const CompilerInvocation &CI,
           llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem>) const = 0;

  /// The modules these module files were built for: the draft's direct
  /// imports then (the set also holds what those import).
  virtual std::vector<std::string> getRequiredModuleNames() const { return {}; }

  virtual ~PrerequisiteModules() = default;
};

/// True in the context of a request the background index makes: the module
/// builds it needs wait behind those of the files open in the editor. What
/// is built, and how, stays the same.
extern Key<bool> BackgroundIndexRequestKey;

/// This class handles building module files for a given source file.
///
/// Module files are kept under a module cache root shared by every clangd of
/// the project and reused while they are valid. Questions about a file can
/// bring the file's unsaved text (the draft), which is then read instead of
/// the file on disk.
class ModulesBuilder {
public:
  ModulesBuilder(const GlobalCompilationDatabase &CDB);
  ~ModulesBuilder();

  ModulesBuilder(const ModulesBuilder &) = delete;
  ModulesBuilder(ModulesBuilder &&) = delete;

  ModulesBuilder &operator=(const ModulesBuilder &) = delete;
  ModulesBuilder &operator=(ModulesBuilder &&) = delete;

  /// Never empty: reusable module files, or a failed set.
  std::unique_ptr<PrerequisiteModules>
  buildPrerequisiteModulesFor(PathRef File, const ThreadsafeFS &TFS);
  /// The same, with File read as Draft.
  std::unique_ptr<PrerequisiteModules>
  buildPrerequisiteModulesFor(PathRef File, const ThreadsafeFS &TFS,
                              llvm::StringRef Draft);

  /// The prerequisites of File as Draft if they are ready within Timeout,
  /// else empty while the build goes on in the background; empty as well
  /// when the build under way was started for another draft. TFS must
  /// outlive the background build (see stopBackgroundBuilds).
  std::unique_ptr<PrerequisiteModules>
  buildPrerequisiteModulesWithin(PathRef File, const ThreadsafeFS &TFS,
                                 llvm::StringRef Draft,
                                 std::chrono::milliseconds Timeout);
  /// Cancels the background builds and waits until they have ended.
  void stopBackgroundBuilds();

  bool isBuildableModule(PathRef File, llvm::StringRef ModuleName,
                         const ThreadsafeFS &TFS, llvm::StringRef Draft);
  /// The modules Draft imports: those of its module preamble, then those
  /// imported further down.
  std::vector<std::string> getRequiredModuleNames(PathRef File,
                                                  const ThreadsafeFS &TFS,
                                                  llvm::StringRef Draft);
  bool hasBuildableRequiredModules(PathRef File, const ThreadsafeFS &TFS,
                                   llvm::StringRef Draft);

  /// The modules Draft requires, and the project's verified inputs of its
  /// textual (#include) preamble.
  std::pair<std::vector<std::string>,
            std::optional<ProjectModules::VerifiedInputs>>
  getCompletionInputs(PathRef File, const ThreadsafeFS &TFS,
                      llvm::StringRef Draft, const tooling::CompileCommand &Cmd,
                      const CompilerInvocation &CI);
  std::optional<ProjectModules::VerifiedInputs>
  getTextualPreambleInputs(PathRef File, const ThreadsafeFS &TFS,
                           llvm::StringRef Draft,
                           const tooling::CompileCommand &Cmd,
                           const CompilerInvocation &CI);

private:
  /// Draft, when given, is what TFS shows for File.
  std::unique_ptr<PrerequisiteModules>
  buildPrerequisites(PathRef File, const ThreadsafeFS &TFS,
                     std::optional<llvm::StringRef> Draft);

  class ModulesBuilderImpl;
  struct BoundedBuild;
  friend struct ModulesBuilderTestAccess;

  std::unique_ptr<ModulesBuilderImpl> Impl;
  std::mutex BoundedBuildsMutex;
  llvm::StringMap<std::shared_ptr<BoundedBuild>> BoundedBuilds;
  AsyncTaskRunner BackgroundTasks;
};

} // namespace clangd
} // namespace clang

#endif
