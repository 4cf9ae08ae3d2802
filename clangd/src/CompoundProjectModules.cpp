//===--- CompoundProjectModules.cpp - Commands and scans together ---------===//

#include "CompoundProjectModules.h"
#include "ScanningProjectModules.h"
#include "llvm/Support/Path.h"

namespace clang {
namespace clangd {
namespace {

class CompoundProjectModules : public ProjectModules {
public:
  CompoundProjectModules(
      std::shared_ptr<const tooling::CompilationDatabase> Database,
      const ThreadsafeFS &OwnFS,
      std::shared_ptr<ProjectModulesCommandCache> CommandCache)
      : Database(std::move(Database)), OwnFS(OwnFS),
        CommandCache(std::move(CommandCache)) {}

  std::vector<std::string> getRequiredModules(PathRef File) override {
    return ScanningMember->getRequiredModules(File);
  }
  std::string getModuleNameForSource(PathRef File) override {
    return ScanningMember->getModuleNameForSource(File);
  }
  std::optional<VerifiedInputs> getVerifiedInputs(PathRef File,
                                                  bool TextualOnly) override {
    return ScanningMember->getVerifiedInputs(File, TextualOnly);
  }
  std::pair<std::vector<std::string>, std::optional<VerifiedInputs>>
  getRequiredModulesAndInputs(PathRef File) override {
    return ScanningMember->getRequiredModulesAndInputs(File);
  }

  /// A producer the commands name wins only when a scan of it confirms the
  /// module's name; otherwise the scans decide.
  std::string getSourceForModuleName(llvm::StringRef ModuleName,
                                     PathRef RequiredSrcFile) override {
    std::string Source =
        CommandMember->getSourceForModuleName(ModuleName, RequiredSrcFile);
    if (!Source.empty() &&
        ScanningMember->getModuleNameForSource(Source) == ModuleName)
      return Source;
    return ScanningMember->getSourceForModuleName(ModuleName, RequiredSrcFile);
  }

  ModuleNameState getModuleNameState(llvm::StringRef ModuleName) override {
    ModuleNameState State = CommandMember->getModuleNameState(ModuleName);
    if (State != ModuleNameState::Unknown)
      return State;
    return ScanningMember->getModuleNameState(ModuleName);
  }

  std::optional<tooling::CompileCommand>
  getCompileCommand(PathRef File) override {
    return getCompileCommandForFile(*Database, File, Mangler);
  }

  /// Every standard library names the file of its module after the module
  /// (libc++'s std.cppm, libstdc++'s std.cc, the MSVC STL's std.ixx).
  std::vector<std::string>
  getStandardLibraryUnits(llvm::StringRef ModuleName) override {
    if (ModuleName != "std" && ModuleName != "std.compat")
      return {};
    std::lock_guard<std::mutex> Lock(CommandCache->Mutex);
    auto [It, New] = CommandCache->StandardLibraryUnits.try_emplace(ModuleName);
    if (New)
      for (std::string &File : Database->getAllFiles())
        if (llvm::sys::path::stem(File) == ModuleName)
          It->second.push_back(std::move(File));
    return It->second;
  }

  void setCommandMangler(CommandMangler M) override {
    Mangler = std::move(M);
    ManglerIdentity = nullptr;
    forwardCommandMangler();
  }

  void setCommandManglerIdentity(const void *Identity) override {
    ManglerIdentity = Identity;
    CommandMember->setCommandManglerIdentity(Identity);
  }

  /// Members are made afresh for every file system; what they learnt lives
  /// on in the command cache and the scan cache.
  void setFileSystem(const ThreadsafeFS &TFS) override {
    CommandMember = std::make_unique<CompileCommandsProjectModules>(
        Database, &TFS, CommandCache);
    // The scanning member keeps the database's own file system beside the
    // request's, which tells it which files the request shows as drafts.
    ScanningMember = scanningProjectModules(Database, OwnFS,
                                            CommandCache->PlainJsonCommands);
    if (&TFS != &OwnFS)
      ScanningMember->setFileSystem(TFS);
    forwardCommandMangler();
  }

private:
  void forwardCommandMangler() {
    auto Forward = [this](tooling::CompileCommand &Command, PathRef File) {
      if (Mangler)
        Mangler(Command, File);
    };
    CommandMember->setCommandMangler(Forward);
    if (ManglerIdentity)
      CommandMember->setCommandManglerIdentity(ManglerIdentity);
    ScanningMember->setCommandMangler(Forward);
  }

  std::shared_ptr<const tooling::CompilationDatabase> Database;
  const ThreadsafeFS &OwnFS;
  std::shared_ptr<ProjectModulesCommandCache> CommandCache;
  std::unique_ptr<ProjectModules> CommandMember;
  std::unique_ptr<ProjectModules> ScanningMember;
  CommandMangler Mangler;
  const void *ManglerIdentity = nullptr;
};

} // namespace

std::unique_ptr<ProjectModules>
getProjectModules(std::shared_ptr<const tooling::CompilationDatabase> Database,
                  const ThreadsafeFS &TFS,
                  std::shared_ptr<ProjectModulesCommandCache> CommandCache) {
  if (!CommandCache || CommandCache->Database != Database)
    CommandCache = std::make_shared<ProjectModulesCommandCache>(
        Database, /*PlainJsonCommands=*/false);
  auto Compound = std::make_unique<CompoundProjectModules>(
      std::move(Database), TFS, std::move(CommandCache));
  Compound->setFileSystem(TFS);
  return Compound;
}

} // namespace clangd
} // namespace clang
