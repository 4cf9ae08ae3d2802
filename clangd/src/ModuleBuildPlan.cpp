//===--- ModuleBuildPlan.cpp - The order modules are built in -------------===//
//
// Which modules a file needs built, each after the modules it imports, as the
// project's modules tell; a module the project has no unit for stays textual,
// and one is buildable when its unit has a command or a project.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilderDetail.h"
#include "support/Cancellation.h"
#include "support/Logger.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/Support/FormatVariadic.h"
#include <algorithm>
#include <functional>

namespace clang {
namespace clangd {

char ModuleUnitNotFound::ID;

void ModuleUnitNotFound::log(llvm::raw_ostream &OS) const {
  OS << "Don't get the module unit for module " << ModuleName << ": " << Reason;
}

bool isBuildable(const GlobalCompilationDatabase &CDB, ProjectModules &MDB,
                 llvm::StringRef ModuleName, PathRef RequiredSrcFile) {
  std::string Unit = MDB.getSourceForModuleName(ModuleName, RequiredSrcFile);
  if (Unit.empty())
    return false;
  if (CDB.getCompileCommand(Unit))
    return true;
  auto Info = CDB.getProjectInfo(Unit);
  return Info && !Info->SourceRoot.empty();
}

llvm::Expected<std::vector<ModuleBuildNode>>
getModuleBuildPlan(PathRef File, ProjectModules &MDB,
                   llvm::ArrayRef<std::string> ModuleNames,
                   const llvm::StringSet<> &Held) {
  llvm::StringMap<unsigned> Levels;
  llvm::StringSet<> Visiting;
  llvm::StringMap<std::vector<std::string>> Deps;
  std::vector<ModuleBuildNode> Nodes;

  std::function<llvm::Error(llvm::StringRef)> Expand =
      [&](llvm::StringRef Name) -> llvm::Error {
    if (int Reason = isCancelled())
      return llvm::make_error<CancelledError>(Reason);
    if (Levels.count(Name))
      return llvm::Error::success();
    if (Held.contains(Name)) {
      Levels[Name] = 0;
      return llvm::Error::success();
    }
    if (Visiting.contains(Name))
      return llvm::createStringError(
          llvm::formatv("Cyclic module dependency involving {0}", Name));
    Visiting.insert(Name);
    llvm::scope_exit Leave([&] { Visiting.erase(Name); });
    std::string Unit = MDB.getSourceForModuleName(Name, File);
    if (Unit.empty())
      return llvm::make_error<ModuleUnitNotFound>(
          Name.str(), "no unit source in this project");
    unsigned Level = 0;
    std::vector<std::string> List;
    for (const std::string &Import : MDB.getRequiredModules(Unit)) {
      if (llvm::Error E = Expand(Import))
        return E;
      Level = std::max(Level, Levels[Import] + 1);
      List.push_back(Import);
      auto D = Deps.find(Import);
      if (D != Deps.end())
        List.insert(List.end(), D->second.begin(), D->second.end());
    }
    llvm::sort(List);
    List.erase(std::unique(List.begin(), List.end()), List.end());
    Deps.try_emplace(Name, List);
    Levels[Name] = Level;
    Nodes.push_back({Name.str(), Unit, Level, std::move(List)});
    return llvm::Error::success();
  };

  for (const std::string &Name : ModuleNames) {
    llvm::Error E = Expand(Name);
    if (!E)
      continue;
    std::string Others;
    llvm::Error Rest = llvm::handleErrors(
        std::move(E), [&](const ModuleUnitNotFound &M) {
          elog("Keeping import of third-party module {0} textual; no module "
               "unit for it in this project",
               M.ModuleName);
        });
    if (Rest)
      return std::move(Rest);
  }
  return Nodes;
}

void deferToLatestLevels(std::vector<ModuleBuildNode> &Plan) {
  unsigned Deepest = 0;
  for (const ModuleBuildNode &Node : Plan)
    Deepest = std::max(Deepest, Node.Level);
  // Finish order puts every module after its imports, so walking it back
  // meets every dependent of a module before the module. A module's level
  // never falls below what its imports need: each dependent is at least
  // one deeper than the module was.
  llvm::StringMap<unsigned> Latest;
  for (ModuleBuildNode &Node : llvm::reverse(Plan)) {
    auto It = Latest.find(Node.ModuleName);
    Node.Level = It == Latest.end() ? Deepest : It->second;
    for (const std::string &Import : Node.Dependencies) {
      auto [At, New] = Latest.try_emplace(Import, Node.Level - 1);
      if (!New)
        At->second = std::min(At->second, Node.Level - 1);
    }
  }
}

} // namespace clangd
} // namespace clang
