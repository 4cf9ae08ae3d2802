//===--- ModuleFileValidation.cpp - Whether a module file still holds -----===//
//
// A module file is valid for a prerequisite set when its content record
// holds, and clang's reader reads it with the set's published module files
// and finds every input unchanged. A full read of a large module file is
// slow, so its positive verdict is kept by the identities of the file and of
// its inputs, and a later question with the same identities is answered from
// it; an input one question found unchanged is not looked at again by the
// next within the recheck window. When a reason is asked for, a failed read
// is done again to say what clang complained of first.
//
//===----------------------------------------------------------------------===//

#include "Compiler.h"
#include "ModuleFileRecord.h"
#include "ModuleInputSources.h"
#include "ModuleMemoStore.h"
#include "ModulePrerequisites.h"
#include "support/Logger.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Lex/HeaderSearch.h"
#include "clang/Lex/Preprocessor.h"
#include "clang/Serialization/ASTReader.h"
#include "clang/Serialization/ModuleCache.h"
#include "llvm/Support/FormatVariadic.h"
#include <algorithm>
#include <chrono>

namespace clang {
namespace clangd {

void FirstProblemConsumer::HandleDiagnostic(DiagnosticsEngine::Level Level,
                                            const Diagnostic &Info) {
  DiagnosticConsumer::HandleDiagnostic(Level, Info);
  if (Level < Minimum || !FirstProblem.empty())
    return;
  llvm::SmallString<256> Message;
  Info.FormatDiagnostic(Message);
  std::string Text;
  if (Info.getLocation().isValid() && Info.hasSourceManager()) {
    PresumedLoc P = Info.getSourceManager().getPresumedLoc(Info.getLocation());
    if (P.isValid())
      Text = llvm::formatv("{0}:{1}:{2}: ", P.getFilename(), P.getLine(),
                           P.getColumn())
                 .str();
  }
  Text += Message.str();
  std::replace(Text.begin(), Text.end(), '\n', ' ');
  FirstProblem = std::move(Text);
}

namespace {

bool readModuleFileForValidation(
    llvm::StringRef ModuleFilePath, const ReusablePrerequisiteModules &Prereqs,
    llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> VFS,
    DiagnosticConsumer &Consumer, bool Complain, ModuleValidationCache *Cache,
    llvm::StringRef ChainKey) {
  HeaderSearchOptions HSOpts;
  Prereqs.adjustHeaderSearchOptionsForValidation(HSOpts);
  HSOpts.ForceCheckCXX20ModulesInputFiles = true;
  HSOpts.ValidateASTInputFilesContent = true;

  DiagnosticOptions DiagOpts;
  IntrusiveRefCntPtr<DiagnosticsEngine> Diags =
      CompilerInstance::createDiagnostics(*VFS, DiagOpts, &Consumer,
                                          /*ShouldOwnClient=*/false);
  LangOptions LangOpts;
  LangOpts.SkipODRCheckInGMF = true;
  FileManager FileMgr(FileSystemOptions(), VFS);
  SourceManager SourceMgr(*Diags, FileMgr);
  HeaderSearch HeaderInfo(HSOpts, SourceMgr, *Diags, LangOpts,
                          /*Target=*/nullptr);
  PreprocessorOptions PPOpts;
  TrivialModuleLoader ModuleLoader;
  Preprocessor PP(PPOpts, *Diags, LangOpts, SourceMgr, HeaderInfo,
                  ModuleLoader);
  std::shared_ptr<ModuleCache> ModCache = createCrossProcessModuleCache();
  PCHContainerOperations PCHOperations;
  CodeGenOptions CodeGenOpts;
  ASTReader Reader(PP, *ModCache, /*Context=*/nullptr,
                   PCHOperations.getRawReader(), CodeGenOpts, {},
                   /*isysroot=*/"", DisableValidationForModuleKind::None,
                   /*AllowASTWithCompilerErrors=*/false,
                   /*AllowConfigurationMismatch=*/false,
                   /*ValidateSystemInputs=*/false,
                   /*ForceValidateUserInputs=*/true,
                   /*ValidateASTInputFilesContent=*/true,
                   /*UseGlobalIndex=*/true);
  Reader.setListener(nullptr);
  bool Read = Reader.ReadAST(
                  ModuleFilePath, serialization::MK_MainFile, SourceLocation(),
                  Complain ? ASTReader::ARR_None : ASTReader::ARR_OutOfDate) ==
              ASTReader::Success;
  if (!Read || !Cache)
    return Read;

  auto Entry = std::make_shared<ModuleValidationCache::Entry>();
  bool Abandoned = false;
  for (serialization::ModuleFile &MF : Reader.getModuleManager()) {
    Reader.visitInputFiles(
        MF, /*IncludeSystem=*/false, /*Complain=*/false,
        [&](const serialization::InputFile &IF, bool) {
          if (Abandoned || !IF.getFile())
            return;
          FileEntryRef FE = *IF.getFile();
          llvm::StringRef Name = FE.getFileEntry().tryGetRealPathName();
          if (Name.empty())
            Name = FE.getName();
          auto Identity = fileIdentityOf(Name);
          if (!Identity || Identity->Size != uint64_t(FE.getSize()) ||
              Identity->Device != FE.getUniqueID().getDevice() ||
              Identity->Inode != FE.getUniqueID().getFile() ||
              Identity->ModifiedNanos / 1000000000 !=
                  int64_t(FE.getModificationTime())) {
            Abandoned = true;
            return;
          }
          Entry->Inputs.push_back({Name.str(), *Identity, ""});
        });
  }
  auto Module = fileIdentityOf(ModuleFilePath);
  if (Abandoned || Entry->Inputs.empty() || !Module)
    return true;
  Entry->Module = *Module;
  std::string Key =
      (ModuleFilePath + llvm::StringRef("\0", 1) + ChainKey).str();
  Cache->store(Key, std::move(Entry));
  return true;
}

// Inputs a verdict's check found unchanged. A verdict's inputs repeat those
// of its imports (the standard library's in every module's chain), so each is
// looked at once per recheck window, not once per verdict.
RecentInputChecks &unchangedInputs() {
  static RecentInputChecks Inputs;
  return Inputs;
}

bool isFreshVerdict(const ModuleValidationCache::Entry &E,
                    llvm::StringRef ModuleFilePath,
                    llvm::vfs::FileSystem &VFS) {
  uint64_t Epoch = ModuleInputSources::inputEpoch().load();
  auto Module = fileIdentityOf(ModuleFilePath);
  if (!Module || !(*Module == E.Module))
    return false;
  if (E.Check.holds()) {
    ++moduleInputCounters().StillHolding;
    return true;
  }
  for (const auto &In : E.Inputs) {
    if (unchangedInputs().holds(In.Path, In.Identity))
      continue;
    auto Status = VFS.status(In.Path);
    if (!Status || Status->getUniqueID().getDevice() != In.Identity.Device ||
        Status->getUniqueID().getFile() != In.Identity.Inode ||
        Status->getSize() != In.Identity.Size ||
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            Status->getLastModificationTime().time_since_epoch())
                .count() != In.Identity.ModifiedNanos)
      return false;
    auto Real = fileIdentityOf(In.Path);
    if (!Real || !(*Real == In.Identity))
      return false;
    unchangedInputs().note(In.Path, In.Identity, Epoch);
  }
  E.Check.note(Epoch);
  return true;
}

} // namespace

ModuleFileReads &moduleFileReads() {
  static ModuleFileReads Reads;
  return Reads;
}

bool ModuleFileReads::claim(llvm::StringRef Key,
                            std::shared_future<void> &Other) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto [It, New] = Reads.try_emplace(Key);
  if (!New) {
    Other = It->second.Ended;
    return false;
  }
  It->second.Ended = It->second.End.get_future().share();
  return true;
}

void ModuleFileReads::end(llvm::StringRef Key) {
  std::promise<void> End;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto It = Reads.find(Key);
    if (It == Reads.end())
      return;
    End = std::move(It->second.End);
    Reads.erase(It);
  }
  End.set_value();
}

bool IsModuleFileUpToDate(llvm::StringRef ModuleFilePath,
                          const ReusablePrerequisiteModules &Prereqs,
                          llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> VFS,
                          std::string *Reason) {
  // Before anything reads it: a file damaged in place keeps its size and
  // time, and clang's reader may crash on it; and clang does not notice a
  // header that now shadows what the build found.
  if (!moduleFileRecordHolds(ModuleFilePath, Reason))
    return false;
  std::string ChainKey;
  Prereqs.getValidationChainKey(ChainKey);
  std::string Key =
      (ModuleFilePath + llvm::StringRef("\0", 1) + ChainKey).str();
  // A verdict kept by the last session spares reading the whole file.
  awaitModuleMemos();
  ModuleValidationCache &Cache = getModuleValidationCache();
  auto Verdict = [&] {
    if (auto Entry = Cache.lookup(Key)) {
      if (isFreshVerdict(*Entry, ModuleFilePath, *VFS)) {
        log("Module file {0} is up to date via the validation cache",
            ModuleFilePath);
        return true;
      }
      Cache.eraseIfSame(Key, Entry.get());
    }
    return false;
  };
  if (Verdict())
    return true;
  // Every request that follows an import chain asks for its newest module
  // file at about the same time, and a full read costs a little for each
  // module the file imports: one of them reads, the others take its verdict.
  std::shared_future<void> Other;
  bool Reading = moduleFileReads().claim(Key, Other);
  if (!Reading) {
    Other.wait();
    if (Verdict())
      return true;
  }
  IgnoreDiagnostics Ignore;
  bool Read = readModuleFileForValidation(ModuleFilePath, Prereqs, VFS, Ignore,
                                          /*Complain=*/false, &Cache, ChainKey);
  if (Reading)
    moduleFileReads().end(Key);
  if (Read)
    return true;
  if (!Reason)
    return false;
  FirstProblemConsumer First(DiagnosticsEngine::Warning);
  readModuleFileForValidation(ModuleFilePath, Prereqs, VFS, First,
                              /*Complain=*/true, nullptr, "");
  *Reason = First.FirstProblem.empty()
                ? "the module file could not be validated"
                : First.FirstProblem;
  return false;
}

} // namespace clangd
} // namespace clang
