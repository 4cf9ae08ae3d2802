//===--- CompileCommandsProjectModules.cpp - Modules named by commands ----===//

#include "CompileCommandsProjectModules.h"
#include "Config.h"
#include "support/Logger.h"
#include "support/Path.h"
#include "clang/Tooling/Tooling.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Path.h"
#include "llvm/TargetParser/Host.h"
#include "llvm/TargetParser/Triple.h"

namespace clang {
namespace clangd {
namespace {

// Turns the module flags in compile commands into answers about which source produces which
// module. A command is mangled, its response files are expanded, and its arguments become a
// source, a module file and a map of required names; the index then joins producers to consumers
// through the module file's path. Each object holds its own pointer to an index, while the command
// cache, guarded by its mutex, shares the inventory and the last published index between objects.
// Setting a mangler or an identity drops the pointer, and the next lookup that needs the index
// fetches or rebuilds it.
std::string folded(llvm::StringRef Path) { return maybeCaseFoldPath(Path); }

// An index of commands with response-file arguments would depend on files
// the commands do not show; such an index is never shared.
bool publishable(const std::vector<ProviderCommand> &Commands) {
  // Runs on the mangled commands, so an '@' argument the mangler added counts too.
  for (const ProviderCommand &P : Commands)
    if (P.Command)
      for (llvm::StringRef A : P.Command->CommandLine)
        if (!A.empty() && A.front() == '@')
          return false;
  return true;
}

} // namespace

// Works on the text alone and resolves no links: "../m/a.pcm" against "/p/build" becomes
// "/p/m/a.pcm". An empty path stays empty instead of turning into the directory, and a relative
// path with no directory stays relative.
std::string normalizePath(llvm::StringRef Path, llvm::StringRef Directory) {
  if (Path.empty())
    return "";
  llvm::SmallString<256> Out;
  if (!llvm::sys::path::is_absolute(Path) && !Directory.empty()) {
    Out = Directory;
    llvm::sys::path::append(Out, Path);
  } else {
    Out = Path;
  }
  llvm::sys::path::remove_dots(Out, /*remove_dot_dot=*/true);
  std::string S = Out.str().str();
  // Producers and consumers may spell separators differently; their paths are compared as strings,
  // so one spelling is needed.
  std::replace(S.begin(), S.end(), '\\', '/');
  return S;
}

std::optional<tooling::CompileCommand>
getCompileCommandForFile(const tooling::CompilationDatabase &CDB, PathRef File,
                         const ProjectModules::CommandMangler &Mangler) {
  auto Commands = CDB.getCompileCommands(File);
  if (Commands.empty())
    return std::nullopt;
  // A file with several commands is represented by its first, the same choice the inventory makes.
  tooling::CompileCommand Command = std::move(Commands.front());
  if (Mangler)
    Mangler(Command, File);
  return Command;
}

// Takes the command by value because expansion rewrites its argument list. The result always holds
// a value, which indexProducerCommands relies on when it dereferences it unchecked.
std::optional<ParsedCompileCommandInfo>
parseCompileCommandInfo(tooling::CompileCommand Command, const ThreadsafeFS &TFS) {
  auto FS = TFS.view(std::nullopt);
  llvm::cl::TokenizerCallback Tokenizer =
      llvm::Triple(llvm::sys::getProcessTriple()).isOSWindows()
          ? llvm::cl::TokenizeWindowsCommandLine
          : llvm::cl::TokenizeGNUCommandLine;
  // Must come before the loop: the module flags may themselves stand in a response file.
  tooling::addExpandedResponseFiles(Command.CommandLine, Command.Directory,
                                    Tokenizer, *FS);
  ParsedCompileCommandInfo Info;
  const std::string &Dir = Command.Directory;
  Info.Source = normalizePath(Command.Filename, Dir);
  const auto &Args = Command.CommandLine;
  bool Precompile = false;
  // Argument 0 is the compiler. When several arguments name the module file, the last one wins.
  for (size_t I = 1; I < Args.size(); ++I) {
    llvm::StringRef A = Args[I];
    bool HasNext = I + 1 < Args.size();
    if (A == "--precompile") {
      Precompile = true;
    } else if (A == "-fmodule-output" && HasNext) {
      Info.ModuleFile = normalizePath(Args[++I], Dir);
    } else if (A.consume_front("-fmodule-output=")) {
      Info.ModuleFile = normalizePath(A, Dir);
    } else if (Precompile && A == "-o" && HasNext) {
      // An -o names a module file only for a precompile; in other commands it is the ordinary
      // output and is passed over.
      Info.ModuleFile = normalizePath(Args[++I], Dir);
    } else if (Precompile && A.size() > 2 && A.starts_with("-o")) {
      Info.ModuleFile = normalizePath(A.drop_front(2), Dir);
    } else if (A.consume_front("-fmodule-file=")) {
      // Splits at the first '=': "M=/b/M.pcm" gives M and /b/M.pcm. Without an '=' the whole text
      // lands in Name, the sizes are equal, and the argument, which names no module, is skipped.
      auto [Name, Path] = A.split('=');
      if (Name.size() != A.size() && !Name.empty() && !Path.empty())
        Info.RequiredModuleFiles[Name] = normalizePath(Path, Dir);
    }
  }
  return Info;
}

CompileCommandsProjectModules::CompileCommandsProjectModules(
    std::shared_ptr<const tooling::CompilationDatabase> Database,
    const ThreadsafeFS *TFS,
    std::shared_ptr<ProjectModulesCommandCache> CommandCache)
    : Database(std::move(Database)), TFS(TFS),
      CommandCache(std::move(CommandCache)) {}

// Clears the identity as well, since it stood for the previous mangler; an identity therefore has
// to be set after its mangler.
void CompileCommandsProjectModules::setCommandMangler(CommandMangler M) {
  Mangler = std::move(M);
  ManglerIdentity = nullptr;
  Index = nullptr;
}

void CompileCommandsProjectModules::setCommandManglerIdentity(
    const void *Identity) {
  ManglerIdentity = Identity;
  Index = nullptr;
}

std::optional<ParsedCompileCommandInfo>
CompileCommandsProjectModules::parseFileCommand(PathRef File) const {
  auto Command = getCompileCommandForFile(*Database, File, Mangler);
  if (!Command)
    return std::nullopt;
  return parseCompileCommandInfo(std::move(*Command), *TFS);
}

void CompileCommandsProjectModules::indexProducerCommands() {
  if (Index)
    return;
  // Flag edits of the configuration change the commands behind the
  // mangler's back, so its identity alone no longer stands for them.
  const void *Identity =
      Config::current().CompileFlags.Edits.empty() ? ManglerIdentity : nullptr;
  ProjectModulesCommandCache &Cache = *CommandCache;
  std::shared_ptr<std::vector<ProviderCommand>> Commands;
  {
    // The first caller builds the inventory while others wait on the lock; later callers reuse it.
    std::lock_guard<std::mutex> Lock(Cache.Mutex);
    if (!Cache.Commands) {
      auto Inventory = std::make_shared<std::vector<ProviderCommand>>();
      for (std::string &File : Database->getAllFiles()) {
        auto Found = Database->getCompileCommands(File);
        // The name is moved out only after the lookup above has used it. A file without a command
        // keeps an entry with no value.
        ProviderCommand P{std::move(File), std::nullopt};
        if (!Found.empty())
          P.Command = std::move(Found.front());
        Inventory->push_back(std::move(P));
      }
      vlog("Module provider inventory: {0} files", Inventory->size());
      Cache.Commands = std::move(Inventory);
    }
    Commands = Cache.Commands;
  }
  if (Identity) {
    std::lock_guard<std::mutex> Lock(Cache.Mutex);
    // The same inventory under the same identity would mangle to the same commands, so mangling
    // and comparing are both skipped.
    if (Cache.Index && Cache.IndexedFrom == Commands &&
        Cache.IndexedIdentity == Identity) {
      vlog("Module provider index reused unmangled: {0} commands",
           Commands->size());
      Index = Cache.Index;
      return;
    }
  }

  // Mangling works on a copy because the shared inventory has to stay unmangled for other
  // manglers, and it runs without the lock held.
  std::vector<ProviderCommand> Mangled = *Commands;
  if (Mangler)
    for (ProviderCommand &P : Mangled)
      if (P.Command)
        Mangler(*P.Command, P.File);
  bool Publishable = publishable(Mangled);

  std::shared_ptr<const ProviderIndex> Built;
  {
    std::lock_guard<std::mutex> Lock(Cache.Mutex);
    // Without a matching identity, the full mangled commands decide whether the index still fits.
    // The lock is held through a rebuild, so a second request with equal commands waits and then
    // finds the result.
    if (Publishable && Cache.Index && Cache.IndexedCommands == Mangled) {
      vlog("Module provider index reused: {0} commands",
           Cache.IndexedCommands.size());
      Built = Cache.Index;
    } else {
      // The recorded inventory and identity vouch for the cached index, so they are withdrawn
      // before it may be replaced.
      Cache.IndexedFrom = nullptr;
      Cache.IndexedIdentity = nullptr;
      auto New = std::make_shared<ProviderIndex>();
      std::vector<ParsedCompileCommandInfo> Records;
      Records.reserve(Mangled.size());
      for (const ProviderCommand &P : Mangled) {
        if (!P.Command)
          continue;
        auto Info = parseCompileCommandInfo(*P.Command, *TFS);
        if (Info->ModuleFile)
          New->ProducerByModuleFile[folded(*Info->ModuleFile)] = Info->Source;
        Records.push_back(std::move(*Info));
      }
      // A second pass, because a consumer may be listed before the producer of its module file.
      for (const ParsedCompileCommandInfo &Info : Records) {
        for (const auto &Required : Info.RequiredModuleFiles) {
          llvm::StringRef Name = Required.getKey();
          const std::string &ModuleFile = Required.getValue();
          auto Producer = New->ProducerByModuleFile.find(folded(ModuleFile));
          // No command in the database writes this module file, so the name teaches nothing about
          // a source.
          if (Producer == New->ProducerByModuleFile.end())
            continue;
          const std::string &Source = Producer->getValue();
          // A set, so many consumers of one producer count once. If M maps to a.pcm in one command
          // and b.pcm in another, with different producers, the set has two sources and M is
          // ambiguous.
          New->SourcesByModuleName[Name].insert(folded(Source));
          ProviderIndex::LearntName &Learnt =
              New->ModuleNameBySource[folded(Source)];
          // The first name learnt is kept. If one consumer calls x.pcm A and another calls it B,
          // its source is marked as conflicting, and the flag keeps further mismatches from being
          // logged again.
          if (Learnt.Name.empty()) {
            Learnt.Name = Name.str();
          } else if (Learnt.Name != Name && !Learnt.Conflict) {
            elog("Detected conflicting module names ('{0}' and '{1}') for the "
                 "same module file {2} produced by source {3}",
                 Learnt.Name, Name, ModuleFile, Source);
            Learnt.Conflict = true;
          }
        }
      }
      vlog("Module provider index rebuilt: {0} commands", Mangled.size());
      if (Publishable) {
        Cache.IndexedCommands = std::move(Mangled);
        Cache.Index = New;
      }
      Built = std::move(New);
    }
  }
  if (Identity) {
    std::lock_guard<std::mutex> Lock(Cache.Mutex);
    // The lock was released in between, so another request may have published a different index,
    // and an unpublished one was never stored. The identity is recorded only for the index it
    // belongs to.
    if (Cache.Index == Built) {
      Cache.IndexedFrom = Commands;
      Cache.IndexedIdentity = Identity;
    }
  }
  Index = std::move(Built);
}

// Reads just this file's command and needs no index. The names come in the map's order, not the
// order of the arguments.
std::vector<std::string>
CompileCommandsProjectModules::getRequiredModules(PathRef File) {
  std::vector<std::string> Names;
  if (auto Info = parseFileCommand(File))
    for (const auto &Required : Info->RequiredModuleFiles)
      Names.push_back(Required.getKey().str());
  return Names;
}

std::string CompileCommandsProjectModules::getModuleNameForSource(PathRef File) {
  indexProducerCommands();
  // The index keys are normalized and folded, so the lookup has to treat the path the same way.
  auto It = Index->ModuleNameBySource.find(folded(normalizePath(File, "")));
  if (It == Index->ModuleNameBySource.end() || It->getValue().Conflict)
    return "";
  return It->getValue().Name;
}

std::string
CompileCommandsProjectModules::getSourceForModuleName(llvm::StringRef ModuleName,
                                                      PathRef RequiredSrcFile) {
  auto Info = parseFileCommand(RequiredSrcFile);
  if (!Info)
    return "";
  // The lookup goes through the requiring file's own command, so two consumers that map one name
  // to different module files each reach their own producer.
  auto Required = Info->RequiredModuleFiles.find(ModuleName);
  if (Required == Info->RequiredModuleFiles.end())
    return "";
  indexProducerCommands();
  auto It = Index->ProducerByModuleFile.find(folded(Required->getValue()));
  return It == Index->ProducerByModuleFile.end() ? "" : It->getValue();
}

ProjectModules::ModuleNameState
CompileCommandsProjectModules::getModuleNameState(llvm::StringRef ModuleName) {
  indexProducerCommands();
  auto It = Index->SourcesByModuleName.find(ModuleName);
  if (It == Index->SourcesByModuleName.end())
    return ModuleNameState::Unknown;
  // An entry is created together with its first source, so the set is never empty here.
  return It->getValue().size() == 1 ? ModuleNameState::Unique
                                    : ModuleNameState::Ambiguous;
}

} // namespace clangd
} // namespace clang
