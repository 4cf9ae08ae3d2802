//===--- ModuleRequest.h - What one modules-builder request sees -*- C++-*-===//
//
// Each request of the modules builder sees the project through a file system
// that shows the request's text (an unsaved draft, or only its leading part)
// as its main file, and asks which unit provides a module through a cache
// that outlives the request. While a file is edited only its module preamble
// (the #include preamble, the module declaration and the imports after it)
// is shown to the project; imports further down are picked up here.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEREQUEST_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEREQUEST_H

#include "ProjectModules.h"
#include "support/Path.h"
#include "support/ThreadsafeFS.h"
#include "clang/Basic/LangOptions.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "llvm/ADT/StringMap.h"
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace clang {
namespace clangd {

/// Which unit source provides a module, kept by the builder across requests.
/// Only non-empty paths are kept.
class ModuleSourceCache {
public:
  /// Names that no compile command or exactly one provides.
  std::optional<std::string> byName(llvm::StringRef Name);
  /// Names that several provide: the answer depends on the requiring file.
  std::optional<std::string> byRequirer(llvm::StringRef Name,
                                        llvm::StringRef Requirer);
  void setByName(llvm::StringRef Name, llvm::StringRef Source);
  void setByRequirer(llvm::StringRef Name, llvm::StringRef Requirer,
                     llvm::StringRef Source);
  /// Removes the entry only while it still holds Stale.
  void dropByName(llvm::StringRef Name, llvm::StringRef Stale);
  void dropByRequirer(llvm::StringRef Name, llvm::StringRef Requirer,
                      llvm::StringRef Stale);
  /// Whether a unit source is known for the name.
  bool knowsName(llvm::StringRef Name);

private:
  std::mutex Mutex;
  llvm::StringMap<std::string> SourcesByName;
  llvm::StringMap<llvm::StringMap<std::string>> SourcesByRequirer;
};

/// The project's modules for one request, with unit sources answered from the
/// builder's cache while the project still attributes them to the module.
class CachingProjectModules : public ProjectModules {
public:
  CachingProjectModules(std::unique_ptr<ProjectModules> Inner,
                        ModuleSourceCache &Cache)
      : Inner(std::move(Inner)), Cache(Cache) {}

  std::vector<std::string> getRequiredModules(PathRef File) override {
    return Inner->getRequiredModules(File);
  }
  std::string getModuleNameForSource(PathRef File) override {
    return Inner->getModuleNameForSource(File);
  }
  std::string getSourceForModuleName(llvm::StringRef ModuleName,
                                     PathRef RequiredSrcFile) override;
  ModuleNameState getModuleNameState(llvm::StringRef ModuleName) override {
    return Inner->getModuleNameState(ModuleName);
  }
  std::vector<std::string>
  getStandardLibraryUnits(llvm::StringRef ModuleName) override {
    return Inner->getStandardLibraryUnits(ModuleName);
  }
  std::optional<tooling::CompileCommand>
  getCompileCommand(PathRef File) override {
    return Inner->getCompileCommand(File);
  }
  ProjectModules &underlying() { return *Inner; }

private:
  std::unique_ptr<ProjectModules> Inner;
  ModuleSourceCache &Cache;
};

/// Shows Contents as the text of MainFile over Base. Views refer to this
/// object's text and must not outlive it.
class RequestModuleFS : public ThreadsafeFS {
public:
  RequestModuleFS(const ThreadsafeFS &Base, llvm::StringRef MainFile,
                  llvm::StringRef Contents)
      : Base(Base), MainFile(MainFile.str()), Contents(Contents.str()) {}

  std::optional<ModuleBuildFileSystemSnapshot>
  snapshotForModuleBuild() const override;

private:
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> viewImpl() const override;
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem>
  withMainFile(llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> FS) const;

  const ThreadsafeFS &Base;
  std::string MainFile;
  std::string Contents;
};

/// A draft cut into its module preamble and the imports of the rest.
struct DraftParts {
  /// The draft's leading bytes, up to the end of the module preamble.
  llvm::StringRef Preamble;
  /// Modules imported below it, in order of first appearance.
  std::vector<std::string> BodyImports;
};

/// Empty when the draft cannot be cut: the #include preamble does not end at
/// a line start, or a body line begins with a directive, a module
/// declaration or an import of anything but a plain dotted name. The cut
/// never falls inside a conditional block: one open where the #include
/// preamble ends belongs to the body.
std::optional<DraftParts> splitDraft(llvm::StringRef Draft,
                                     const LangOptions &Opts);
/// Appends the body imports not yet in Names.
void addBodyImports(std::vector<std::string> &Names,
                    const std::optional<DraftParts> &Parts);

/// The language options required module names are read with.
LangOptions moduleScanLangOptions();
/// What shows the project a draft: its module preamble when it can be cut.
llvm::StringRef requestContents(llvm::StringRef Draft,
                                const std::optional<DraftParts> &Parts);

/// Whether an invocation can take a preamble made only of includes: C++20
/// without Objective-C, and no module maps, module files or implicit PCH.
bool textualPreambleInvocation(const CompilerInvocation &CI);
/// The draft's #include preamble, short of any conditional block still open
/// where it ends; empty when it has none.
llvm::StringRef textualPreamble(llvm::StringRef Draft, const LangOptions &Opts);
/// Directory, file name and arguments equal; output and heuristic aside.
bool sameCompileCommand(const tooling::CompileCommand &A,
                        const tooling::CompileCommand &B);

} // namespace clangd
} // namespace clang

#endif
