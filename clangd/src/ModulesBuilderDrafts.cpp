//===--- ModulesBuilderDrafts.cpp - Questions about a file's draft --------===//
//
// The modules builder answers for a file as the editor holds it: the draft's
// module preamble is shown to the project in the file's place, and imports
// further down the draft are added to what the project says. These questions
// build nothing; they read the builder's compilation database and its cache
// of which unit provides which module.
//
//===----------------------------------------------------------------------===//

#include "ModuleRequest.h"
#include "ModulesBuilder.h"
#include "ModulesBuilderDetail.h"
#include "llvm/ADT/STLExtras.h"
#include <algorithm>

namespace clang {
namespace clangd {

namespace {

/// The file's project modules, reading through the request's file system.
std::unique_ptr<ProjectModules>
requestModules(const GlobalCompilationDatabase &CDB, PathRef File,
               const ThreadsafeFS &TFS) {
  std::unique_ptr<ProjectModules> MDB = CDB.getProjectModules(File);
  if (MDB)
    MDB->setFileSystem(TFS);
  return MDB;
}

/// The project's inputs of the draft's #include preamble, for an invocation
/// and command that such a preamble can serve.
std::optional<ProjectModules::VerifiedInputs>
textualPreambleInputs(ProjectModules &MDB, PathRef File,
                      const ThreadsafeFS &TFS, llvm::StringRef Draft,
                      const tooling::CompileCommand &Cmd,
                      const CompilerInvocation &CI) {
  if (!textualPreambleInvocation(CI))
    return std::nullopt;
  std::optional<tooling::CompileCommand> Own = MDB.getCompileCommand(File);
  if (!Own || !sameCompileCommand(*Own, Cmd))
    return std::nullopt;
  llvm::StringRef Textual = textualPreamble(Draft, CI.getLangOpts());
  if (Textual.empty())
    return std::nullopt;
  RequestModuleFS Request(TFS, File, Textual);
  MDB.setFileSystem(Request);
  return MDB.getVerifiedInputs(File, /*TextualOnly=*/true);
}

/// A question about a file as its draft: the project is shown the draft's
/// module preamble, and the imports below it are added to its answer.
struct DraftQuestion {
  DraftQuestion(const GlobalCompilationDatabase &CDB, PathRef File,
                const ThreadsafeFS &TFS, llvm::StringRef Draft,
                const LangOptions &Opts)
      : Parts(splitDraft(Draft, Opts)),
        Request(TFS, File, requestContents(Draft, Parts)),
        Modules(requestModules(CDB, File, Request)) {}

  std::vector<std::string> requiredNames(ProjectModules &Asked, PathRef File) {
    std::vector<std::string> Names = Asked.getRequiredModules(File);
    addBodyImports(Names, Parts);
    return Names;
  }

  std::optional<DraftParts> Parts;
  RequestModuleFS Request;
  std::unique_ptr<ProjectModules> Modules;
};

} // namespace

bool ModulesBuilder::isBuildableModule(PathRef File, llvm::StringRef ModuleName,
                                       const ThreadsafeFS &TFS,
                                       llvm::StringRef Draft) {
  RequestModuleFS Request(TFS, File, Draft);
  std::unique_ptr<ProjectModules> MDB = requestModules(getCDB(), File, Request);
  if (!MDB)
    return false;
  CachingProjectModules Caching(std::move(MDB), getSourceCache());
  return isBuildable(getCDB(), Caching, ModuleName, File);
}

std::vector<std::string>
ModulesBuilder::getRequiredModuleNames(PathRef File, const ThreadsafeFS &TFS,
                                       llvm::StringRef Draft) {
  DraftQuestion Q(getCDB(), File, TFS, Draft, moduleScanLangOptions());
  if (!Q.Modules)
    return {};
  return Q.requiredNames(*Q.Modules, File);
}

bool ModulesBuilder::hasBuildableRequiredModules(PathRef File,
                                                 const ThreadsafeFS &TFS,
                                                 llvm::StringRef Draft) {
  DraftQuestion Q(getCDB(), File, TFS, Draft, moduleScanLangOptions());
  if (!Q.Modules)
    return false;
  CachingProjectModules Caching(std::move(Q.Modules), getSourceCache());
  std::vector<std::string> Names = Q.requiredNames(Caching.underlying(), File);
  llvm::sort(Names);
  // Names whose unit is known already are the cheapest to confirm.
  std::stable_partition(Names.begin(), Names.end(), [&](const std::string &N) {
    return getSourceCache().knowsName(N);
  });
  return llvm::any_of(Names, [&](const std::string &N) {
    return isBuildable(getCDB(), Caching, N, File);
  });
}

std::pair<std::vector<std::string>,
          std::optional<ProjectModules::VerifiedInputs>>
ModulesBuilder::getCompletionInputs(PathRef File, const ThreadsafeFS &TFS,
                                    llvm::StringRef Draft,
                                    const tooling::CompileCommand &Cmd,
                                    const CompilerInvocation &CI) {
  DraftQuestion Q(getCDB(), File, TFS, Draft, CI.getLangOpts());
  if (!Q.Modules)
    return {};
  auto [Names, Inputs] = Q.Modules->getRequiredModulesAndInputs(File);
  addBodyImports(Names, Q.Parts);
  // The inputs of the whole module preamble are not handed back: only
  // those of the #include part serve a textual preamble.
  if (!Inputs)
    return {std::move(Names), std::nullopt};
  return {std::move(Names),
          textualPreambleInputs(*Q.Modules, File, TFS, Draft, Cmd, CI)};
}

std::optional<ProjectModules::VerifiedInputs>
ModulesBuilder::getTextualPreambleInputs(PathRef File, const ThreadsafeFS &TFS,
                                         llvm::StringRef Draft,
                                         const tooling::CompileCommand &Cmd,
                                         const CompilerInvocation &CI) {
  if (!textualPreambleInvocation(CI))
    return std::nullopt;
  DraftQuestion Q(getCDB(), File, TFS, Draft, CI.getLangOpts());
  if (!Q.Modules || !Q.Modules->getVerifiedInputs(File, /*TextualOnly=*/false))
    return std::nullopt;
  return textualPreambleInputs(*Q.Modules, File, TFS, Draft, Cmd, CI);
}

} // namespace clangd
} // namespace clang
