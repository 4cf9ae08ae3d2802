//===--- CompileCommandsProjectModules.h - Modules named by commands -*-C++-*-//
//
// A build system that compiles modules explicitly writes down in its
// compile commands which command produces which module file and, in the
// consumers' -fmodule-file=<name>=<path> arguments, the module's name. Those
// commands answer "which source provides module M" without scanning any
// source. The producers of a database are indexed once and shared by every
// request through the database's command cache.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_COMPILECOMMANDSPROJECTMODULES_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_COMPILECOMMANDSPROJECTMODULES_H

#include "ProjectModules.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include <mutex>

namespace clang {
namespace clangd {

/// What one compile command says about modules.
struct ParsedCompileCommandInfo {
  std::string Source;
  /// The module file the command writes, if it is a producer.
  std::optional<std::string> ModuleFile;
  /// Module name to module file, from -fmodule-file=<name>=<path>.
  llvm::StringMap<std::string> RequiredModuleFiles;
};

/// One file of the database with its first command.
struct ProviderCommand {
  std::string File;
  std::optional<tooling::CompileCommand> Command;
  friend bool operator==(const ProviderCommand &A, const ProviderCommand &B) {
    return A.File == B.File && A.Command.has_value() == B.Command.has_value() &&
           (!A.Command || *A.Command == *B.Command);
  }
};

/// Keys are case-folded where paths are case-insensitive.
struct ProviderIndex {
  llvm::StringMap<std::string> ProducerByModuleFile;
  llvm::StringMap<llvm::StringSet<>> SourcesByModuleName;
  struct LearntName {
    std::string Name;
    bool Conflict = false;
  };
  llvm::StringMap<LearntName> ModuleNameBySource;
};

/// Shared by every project-modules object of one database object.
struct ProjectModulesCommandCache {
  ProjectModulesCommandCache(
      std::shared_ptr<const tooling::CompilationDatabase> Database,
      bool PlainJsonCommands)
      : Database(std::move(Database)), PlainJsonCommands(PlainJsonCommands) {}

  const std::shared_ptr<const tooling::CompilationDatabase> Database;
  std::mutex Mutex;
  std::shared_ptr<std::vector<ProviderCommand>> Commands;
  std::vector<ProviderCommand> IndexedCommands;
  std::shared_ptr<const ProviderIndex> Index;
  std::shared_ptr<std::vector<ProviderCommand>> IndexedFrom;
  const void *IndexedIdentity = nullptr;
  /// The database's files named after a standard library module, by the
  /// module's name: the database never changes, so each is looked for once.
  llvm::StringMap<std::vector<std::string>> StandardLibraryUnits;
  /// The database was parsed from a JSON file none of whose arguments names
  /// a response file: scans of its commands can be recorded whole.
  const bool PlainJsonCommands;
};

std::optional<tooling::CompileCommand>
getCompileCommandForFile(const tooling::CompilationDatabase &CDB, PathRef File,
                         const ProjectModules::CommandMangler &Mangler);
std::optional<ParsedCompileCommandInfo>
parseCompileCommandInfo(tooling::CompileCommand Command, const ThreadsafeFS &TFS);
/// Absolute against Directory, without dot segments, with '/' separators.
std::string normalizePath(llvm::StringRef Path, llvm::StringRef Directory);

class CompileCommandsProjectModules : public ProjectModules {
public:
  CompileCommandsProjectModules(
      std::shared_ptr<const tooling::CompilationDatabase> Database,
      const ThreadsafeFS *TFS,
      std::shared_ptr<ProjectModulesCommandCache> CommandCache);

  std::vector<std::string> getRequiredModules(PathRef File) override;
  std::string getModuleNameForSource(PathRef File) override;
  std::string getSourceForModuleName(llvm::StringRef ModuleName,
                                     PathRef RequiredSrcFile) override;
  ModuleNameState getModuleNameState(llvm::StringRef ModuleName) override;
  void setCommandMangler(CommandMangler M) override;
  void setCommandManglerIdentity(const void *Identity) override;

  std::optional<ParsedCompileCommandInfo> parseFileCommand(PathRef File) const;
  void indexProducerCommands();

private:
  std::shared_ptr<const tooling::CompilationDatabase> Database;
  const ThreadsafeFS *TFS;
  CommandMangler Mangler;
  const void *ManglerIdentity = nullptr;
  std::shared_ptr<ProjectModulesCommandCache> CommandCache;
  std::shared_ptr<const ProviderIndex> Index;
};

} // namespace clangd
} // namespace clang

#endif
