//===------------------ ScanningProjectModules.cpp ---------------*- C++-*-===//
//
// Part of the LLVM Project, under the Apache License v2.0 with LLVM Exceptions.
// See https://llvm.org/LICENSE.txt for license information.
// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
//
//===----------------------------------------------------------------------===//
//
// Learns a project's modules by P1689 dependency scans of its sources. A scan
// whose inputs can all be recorded is memoized: it runs on a recording file
// system, and later questions about the same file, command and contents
// replay the recorded facts instead of preprocessing the file again.
//
//===----------------------------------------------------------------------===//

#include "GNUModuleCommands.h"
#include "ModuleDependencyScanCache.h"
#include "ModuleInputSources.h"
#include "ModuleMemoStore.h"
#include "ModuleScanManifest.h"
#include "ProjectModules.h"
#include "ScanningProjectModules.h"
#include "support/Cancellation.h"
#include "support/Logger.h"
#include "support/Path.h"
#include "clang/DependencyScanning/DependencyScanningService.h"
#include "clang/Driver/ToolChain.h"
#include "clang/Frontend/TextDiagnosticPrinter.h"
#include "clang/Tooling/DependencyScanningTool.h"
#include "llvm/Support/Path.h"
#include "llvm/TargetParser/Host.h"
#include "llvm/TargetParser/Triple.h"
#include <atomic>
#include <thread>

namespace clang::clangd {
namespace {

/// Whether every input of a scan of this command can be recorded: no
/// response files or plugins, and a target whose system headers the command
/// itself decides.
bool observableCommand(const tooling::CompileCommand &Cmd,
                       bool PlainJsonCommands) {
  const auto &Args = Cmd.CommandLine;
  if (!PlainJsonCommands || Args.empty())
    return false;
  for (llvm::StringRef A : Args) {
    if (A.empty())
      continue;
    if (A.starts_with("@") || A.starts_with("-fplugin=") ||
        A.starts_with("-fpass-plugin=") || A.starts_with("-Xclang=-load") ||
        A.starts_with("-Xclang=-plugin") || A.starts_with("-Xclang=-add-plugin") ||
        A == "-add-plugin" || A == "-plugin" || A == "-load")
      return false;
  }
  std::string Triple = llvm::sys::getDefaultTargetTriple();
  auto Name = driver::ToolChain::getTargetAndModeFromProgramName(Args.front());
  if (!Name.TargetPrefix.empty()) {
    if (!Name.TargetIsValid)
      return false;
    Triple = llvm::Triple::normalize(Name.TargetPrefix);
  }
  auto GnuMode = [](llvm::StringRef Mode) {
    return Mode == "--driver-mode=gcc" || Mode == "--driver-mode=g++";
  };
  if (Name.DriverMode && !GnuMode(Name.DriverMode))
    return false;
  bool Sysroot = false, SdkRoot = false, ToolsRoot = false;
  for (size_t I = 1; I < Args.size(); ++I) {
    llvm::StringRef A = Args[I];
    bool HasNext = I + 1 < Args.size();
    if (A == "native" || A.ends_with("=native") || A.starts_with("--cuda") ||
        A.starts_with("--hip") || A.starts_with("-fsycl") ||
        A.starts_with("-fopenmp-targets=") || A == "-xhip" || A == "-xcuda" ||
        A == "-arch" || A.starts_with("-Xarch_") || A.starts_with("--config") ||
        A.starts_with("--offload"))
      return false;
    if (A == "-x" && HasNext &&
        (llvm::StringRef(Args[I + 1]) == "hip" ||
         llvm::StringRef(Args[I + 1]) == "cuda"))
      return false;
    if (A.starts_with("--driver-mode=") && !GnuMode(A))
      return false;
    if (A == "--target" || A == "-target") {
      if (!HasNext)
        return false;
      Triple = llvm::Triple::normalize(Args[++I]);
    } else if (A.consume_front("--target=") || A.consume_front("-target=")) {
      Triple = llvm::Triple::normalize(A);
    } else if (A == "-isysroot" || A == "--sysroot") {
      Sysroot |= HasNext;
    } else if (A.starts_with("-isysroot") || A.starts_with("--sysroot=")) {
      Sysroot = true;
    } else if (A == "-Xmicrosoft-windows-sdk-root") {
      SdkRoot |= HasNext;
    } else if (A == "-Xmicrosoft-visualc-tools-root") {
      ToolsRoot |= HasNext;
    }
  }
  llvm::Triple T(Triple);
  if (T.isOSLinux())
    return !T.isAndroid();
  if (T.isOSWindows())
    return (T.getEnvironment() == llvm::Triple::UnknownEnvironment ||
            T.getEnvironment() == llvm::Triple::MSVC) &&
           SdkRoot && ToolsRoot;
  if (T.isOSDarwin() || T.getOS() == llvm::Triple::BridgeOS ||
      T.getOS() == llvm::Triple::DriverKit || T.getOS() == llvm::Triple::XROS ||
      T.getVendor() == llvm::Triple::Apple)
    return Sysroot;
  return false;
}

std::string cleanPath(llvm::StringRef P) {
  llvm::SmallString<256> S(P);
  llvm::sys::path::remove_dots(S, /*remove_dot_dot=*/true);
  std::string R = S.str().str();
  std::replace(R.begin(), R.end(), '\\', '/');
  return R;
}

/// A scanner to query the dependency information for C++20 Modules.
///
/// IMPORTANT NOTE: we assume that every module unit is only declared once in a
/// source file in the project. But the assumption is not strictly true even
/// besides the invalid projects. The language requires that every
/// module unit should be unique in a valid program. But a project can contain
/// multiple programs. Then it is valid that we can have multiple source files
/// declaring the same module in a project as long as these source files don't
/// interfere with each other.
class ModuleDependencyScanner {
public:
  ModuleDependencyScanner(
      std::shared_ptr<const clang::tooling::CompilationDatabase> CDB,
      const ThreadsafeFS &TFS, bool PlainJsonCommands)
      : CDB(CDB), OwnFS(TFS), TFS(&TFS), PlainJsonCommands(PlainJsonCommands) {}

  /// Later scans read through FS; what was learnt through another one is
  /// forgotten.
  void setFileSystem(const ThreadsafeFS &FS);
  /// Forgets every answer: they were found through another command mangler
  /// or file system.
  void forgetAnswers();

  /// The file's command as the scans use it.
  std::optional<tooling::CompileCommand>
  getCompileCommand(PathRef FilePath,
                    const ProjectModules::CommandMangler &Mangler) const;

  /// Scanning the single file specified by \param FilePath.
  std::optional<ModuleScanResult>
  scan(PathRef FilePath, const ProjectModules::CommandMangler &Mangler);

  /// Scanning every source file in the current project to get the
  /// <module-name> to <module-unit-source> map.
  void globalScan(const ProjectModules::CommandMangler &Mangler);

  /// Get the source file from the module name. This function should only be
  /// called after globalScan.
  PathRef getSourceForModuleName(llvm::StringRef ModuleName) const;

  /// Return the direct required modules. Indirect required modules are not
  /// included.
  std::vector<std::string>
  getRequiredModules(PathRef File,
                     const ProjectModules::CommandMangler &Mangler);

private:
  std::optional<ModuleScanResult> runScan(const tooling::CompileCommand &Cmd,
                                          PathRef FilePath,
                                          llvm::vfs::FileSystem &FS,
                                          ModuleScanManifest *Manifest);
  std::optional<ModuleScanResult> answer(PathRef FilePath,
                                         const tooling::CompileCommand &Cmd,
                                         ModuleScanResult Result);
  std::optional<ModuleScanResult>
  scanOnce(PathRef FilePath, const ProjectModules::CommandMangler &Mangler);
  /// A scan's command and result before answer() registers it; it touches
  /// nothing of this instance, so several may run at once.
  struct Unanswered {
    tooling::CompileCommand Cmd;
    ModuleScanResult Result;
  };
  std::optional<Unanswered>
  scanUnanswered(PathRef FilePath,
                 const ProjectModules::CommandMangler &Mangler);
  const ThreadsafeFS &scannedThrough(PathRef FilePath,
                                     llvm::StringRef Directory,
                                     bool &FromDraft) const;

  std::shared_ptr<const clang::tooling::CompilationDatabase> CDB;
  // The database's own file system, and the one scans read through.
  const ThreadsafeFS &OwnFS;
  const ThreadsafeFS *TFS;
  const bool PlainJsonCommands;

  // Whether the scanner has scanned the project globally.
  bool GlobalScanned = false;

  // Map module name to source file path.
  llvm::StringMap<std::string> ModuleNameToSource;

  // The answers of this instance, which serves one request: a file asked
  // again within it (after the whole project was scanned, say) is answered
  // as it was, like a memo checked in the same epoch.
  llvm::StringMap<std::optional<ModuleScanResult>> Answers;
};

std::optional<ModuleScanResult>
ModuleDependencyScanner::runScan(const tooling::CompileCommand &Cmd,
                                 PathRef FilePath, llvm::vfs::FileSystem &FS,
                                 ModuleScanManifest *Manifest) {
  // A service of its own, so that its file-system cache hides no question
  // from the recording.
  dependencies::DependencyScanningService Service(
      dependencies::ScanningMode::CanonicalPreprocessing,
      dependencies::ScanningOutputFormat::P1689);
  tooling::DependencyScanningTool ScanningTool(
      Service, llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem>(&FS));

  std::string S;
  llvm::raw_string_ostream OS(S);
  DiagnosticOptions DiagOpts;
  DiagOpts.ShowCarets = false;
  TextDiagnosticPrinter DiagConsumer(OS, DiagOpts);
  std::string MakeformatOutput, MakeformatOutputPath;
  std::optional<tooling::P1689Rule> Rule =
      ScanningTool.getP1689ModuleDependencyFile(
          Cmd, Cmd.Directory, MakeformatOutput, MakeformatOutputPath,
          DiagConsumer);
  ModuleScanResult Result;
  if (!Rule) {
    bool Errors = DiagConsumer.getNumErrors() > 0;
    vlog("Module dependency scan failure admission: {0} (observable={1}, "
         "errors={2}, complete={3}, probes={4})",
         FilePath, Manifest != nullptr, Errors,
         Manifest && Manifest->Complete,
         Manifest ? Manifest->observations().size() : 0);
    OS.flush();
    Result.Failure = S;
    // Only a failure the compiler counted is worth remembering.
    if (Manifest && (!Errors || isCancelled()))
      Manifest->Complete = false;
    return Result;
  }
  if (Rule->Provides)
    Result.ModuleName = Rule->Provides->ModuleName;
  for (auto &Required : Rule->Requires)
    Result.RequiredModules.push_back(Required.ModuleName);
  return Result;
}

std::optional<ModuleScanResult>
ModuleDependencyScanner::answer(PathRef FilePath,
                                const tooling::CompileCommand &Cmd,
                                ModuleScanResult Result) {
  if (Result.Failure) {
    elog("Scanning modules dependencies for {0} failed: {1}", FilePath,
         *Result.Failure);
    std::string Line;
    for (const auto &A : Cmd.CommandLine)
      Line += A + " ";
    elog("The command line the scanning tool use is: {0}", Line);
    return std::nullopt;
  }
  if (Result.ModuleName) {
    auto [Iter, Inserted] =
        ModuleNameToSource.try_emplace(*Result.ModuleName, FilePath);
    if (!Inserted && !pathEqual(cleanPath(Iter->second), cleanPath(FilePath)))
      elog("Detected multiple source files ({0}, {1}) declaring the same "
           "module: '{2}'. "
           "Now clangd may find the wrong source in such case.",
           Iter->second, FilePath, *Result.ModuleName);
  }
  return Result;
}

std::optional<ModuleScanResult>
ModuleDependencyScanner::scan(PathRef FilePath,
                              const ProjectModules::CommandMangler &Mangler) {
  auto Known = Answers.find(FilePath);
  if (Known != Answers.end())
    return Known->second;
  std::optional<ModuleScanResult> Result = scanOnce(FilePath, Mangler);
  if (!isCancelled())
    Answers[FilePath] = Result;
  return Result;
}

void ModuleDependencyScanner::setFileSystem(const ThreadsafeFS &FS) {
  if (&FS == TFS)
    return;
  TFS = &FS;
  forgetAnswers();
}

void ModuleDependencyScanner::forgetAnswers() {
  GlobalScanned = false;
  ModuleNameToSource.clear();
  Answers.clear();
}

std::optional<tooling::CompileCommand> ModuleDependencyScanner::getCompileCommand(
    PathRef FilePath, const ProjectModules::CommandMangler &Mangler) const {
  auto Candidates = CDB->getCompileCommands(FilePath);
  if (Candidates.empty())
    return std::nullopt;
  // Choose the first candidates as the compile commands as the file.
  // Following the same logic with
  // DirectoryBasedGlobalCompilationDatabase::getCompileCommand.
  tooling::CompileCommand Cmd = std::move(Candidates.front());
  if (Mangler)
    Mangler(Cmd, FilePath);
  return Cmd;
}

/// A file the request shows otherwise than the database's own file system
/// (an editor's draft) is scanned apart from the disk's, unless its text is
/// the disk's: that is scanned as the disk's.
const ThreadsafeFS &
ModuleDependencyScanner::scannedThrough(PathRef FilePath,
                                        llvm::StringRef Directory,
                                        bool &FromDraft) const {
  FromDraft = false;
  if (TFS == &OwnFS)
    return OwnFS;
  auto Shown = TFS->view(Directory), Own = OwnFS.view(Directory);
  auto Here = Shown->status(FilePath), There = Own->status(FilePath);
  if (!Here && !There)
    return *TFS;
  if (Here && There && Here->getUniqueID() == There->getUniqueID() &&
      Here->getSize() == There->getSize() &&
      Here->getLastModificationTime() == There->getLastModificationTime())
    return *TFS;
  if (Here && There && Here->getSize() == There->getSize()) {
    auto A = Shown->getBufferForFile(FilePath), B = Own->getBufferForFile(FilePath);
    if (A && B && (*A)->getBuffer() == (*B)->getBuffer())
      return OwnFS;
  }
  FromDraft = true;
  return *TFS;
}

std::optional<ModuleScanResult>
ModuleDependencyScanner::scanOnce(PathRef FilePath,
                                  const ProjectModules::CommandMangler &Mangler) {
  std::optional<Unanswered> Found = scanUnanswered(FilePath, Mangler);
  if (!Found)
    return std::nullopt;
  return answer(FilePath, Found->Cmd, std::move(Found->Result));
}

std::optional<ModuleDependencyScanner::Unanswered>
ModuleDependencyScanner::scanUnanswered(
    PathRef FilePath, const ProjectModules::CommandMangler &Mangler) {
  std::optional<tooling::CompileCommand> Command =
      getCompileCommand(FilePath, Mangler);
  if (!Command)
    return std::nullopt;
  tooling::CompileCommand Cmd = std::move(*Command);

  bool Observable = observableCommand(Cmd, PlainJsonCommands);
  // Scans of an editor's text are memoized apart from the disk's, and never
  // kept between sessions.
  bool FromDraft = false;
  const ThreadsafeFS &Through = scannedThrough(FilePath, Cmd.Directory, FromDraft);
  auto FS = Through.view(PathRef(Cmd.Directory));
  translateGNUStdModuleProducer(Cmd, FilePath, *FS);
  // The module preamble of a draft is often empty: it declares and imports
  // nothing, and is not worth a scan or a memo.
  if (FromDraft) {
    auto Shown = FS->getBufferForFile(FilePath);
    if (Shown && (*Shown)->getBuffer().empty())
      return Unanswered{Cmd, ModuleScanResult()};
  }
  ModuleScanDigest Environment = wholeEnvironmentDigest();
  ModuleScanDigest MainDigest{};
  if (Observable) {
    auto Main = FS->getBufferForFile(FilePath, /*FileSize=*/-1,
                                     /*RequiresNullTerminator=*/true,
                                     /*IsVolatile=*/false);
    if (Main)
      MainDigest = ModuleScanManifest::fingerprint((*Main)->getBuffer());
    else
      Observable = false;
  }
  ModuleDependencyScanCache &Cache = getModuleDependencyScanCache();
  // Published when the scan returns, after its store: waiters then find the
  // memo (or, after a failure or a decline, scan for themselves).
  ModuleDependencyScanCache::PublicationFlight Flight;
  if (Observable) {
    // What an earlier session kept is worth a short wait at start.
    awaitModuleMemos();
    if (auto Hit = Cache.lookup(CDB, FilePath, Cmd, MainDigest, *FS, FromDraft))
      return Unanswered{Cmd, std::move(*Hit)};
    // Another thread scanning the same input stores what this scan would:
    // waiting a little for it is cheaper than preprocessing the file twice.
    Flight = Cache.acquireFlight(CDB, FilePath, Cmd, MainDigest, Environment,
                                 FromDraft);
    if (Flight.joined()) {
      vlog("Module dependency scan publication wait: {0}", FilePath);
      Flight.wait(Cache.flightWait());
    }
    if (isCancelled())
      return std::nullopt;
    if (auto Hit = Cache.lookup(CDB, FilePath, Cmd, MainDigest, *FS, FromDraft))
      return Unanswered{Cmd, std::move(*Hit)};
  }
  vlog("Module dependency scan memo miss: {0}", FilePath);

  if (!Observable) {
    auto Result = runScan(Cmd, FilePath, *FS, nullptr);
    if (!Result)
      return std::nullopt;
    return Unanswered{Cmd, std::move(*Result)};
  }

  auto Manifest = std::make_shared<ModuleScanManifest>();
  Manifest->Sources = std::make_shared<const ModuleInputSources>(
      ModuleInputSources::forCommand(Cmd));
  Manifest->RecordedAt = std::chrono::system_clock::now();
  if (auto CWD = FS->getCurrentWorkingDirectory())
    Manifest->WorkingDirectory = *CWD;
  else
    Manifest->Complete = false;
  llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> Recording(
      new ModuleScanRecordingFS(FS, Manifest));
  auto Result = runScan(Cmd, FilePath, *Recording, Manifest.get());
  if (!Result)
    return std::nullopt;
  Recording.reset();
  std::string Key = Cache.store(CDB, FilePath, Cmd, MainDigest, Environment,
                               std::move(*Manifest), *Result,
                               *Through.view(PathRef(Cmd.Directory)), FromDraft);
  Result->ScanKey = std::move(Key);
  return Unanswered{Cmd, std::move(*Result)};
}

void ModuleDependencyScanner::globalScan(
    const ProjectModules::CommandMangler &Mangler) {
  if (GlobalScanned)
    return;

  // Each scan, or replay of a memo, checks every input it observed, and a
  // project has hundreds of files: they are scanned on a few threads, then
  // answered in the database's order, so the names map as one scan after
  // the other would have made it.
  std::vector<std::string> Files = CDB->getAllFiles();
  std::vector<size_t> Work;
  for (size_t I = 0; I < Files.size(); ++I)
    if (!Answers.count(Files[I]))
      Work.push_back(I);
  std::vector<std::optional<Unanswered>> Found(Files.size());
  std::atomic<size_t> Next{0};
  const Context &Parent = Context::current();
  auto Run = [&] {
    for (size_t K; (K = Next++) < Work.size();)
      Found[Work[K]] = scanUnanswered(Files[Work[K]], Mangler);
  };
  size_t Helpers = std::min<size_t>(4, Work.size() / 8 + 1) - 1;
  std::vector<ModuleInputCounters> Counted(Helpers);
  std::vector<std::thread> Threads;
  for (size_t T = 0; T < Helpers; ++T)
    Threads.emplace_back([&, T] {
      WithContext Scope(Parent.clone());
      Run();
      // A new thread's counts start at zero: all of them are its share's.
      Counted[T] = moduleInputCounters();
    });
  Run();
  for (std::thread &T : Threads)
    T.join();
  // A request reports how its inputs were checked from its own thread's
  // counts.
  ModuleInputCounters &Mine = moduleInputCounters();
  for (const ModuleInputCounters &C : Counted) {
    Mine.OneByOne += C.OneByOne;
    Mine.ByPackage += C.ByPackage;
    Mine.SystemAlreadyChecked += C.SystemAlreadyChecked;
    Mine.PackageChecks += C.PackageChecks;
    Mine.StillHolding += C.StillHolding;
  }

  for (size_t I = 0; I < Files.size(); ++I) {
    if (Answers.count(Files[I]))
      continue;
    std::optional<ModuleScanResult> Result;
    if (Found[I])
      Result = answer(Files[I], Found[I]->Cmd, std::move(Found[I]->Result));
    if (!isCancelled())
      Answers[Files[I]] = Result;
  }
  GlobalScanned = true;
}

PathRef ModuleDependencyScanner::getSourceForModuleName(
    llvm::StringRef ModuleName) const {
  assert(
      GlobalScanned &&
      "We should only call getSourceForModuleName after calling globalScan()");

  if (auto It = ModuleNameToSource.find(ModuleName);
      It != ModuleNameToSource.end())
    return It->second;

  return {};
}

std::vector<std::string> ModuleDependencyScanner::getRequiredModules(
    PathRef File, const ProjectModules::CommandMangler &Mangler) {
  auto ScanningResult = scan(File, Mangler);
  if (!ScanningResult)
    return {};

  return ScanningResult->RequiredModules;
}
} // namespace

class ScanningAllProjectModules : public ProjectModules {
public:
  ScanningAllProjectModules(
      std::shared_ptr<const clang::tooling::CompilationDatabase> CDB,
      const ThreadsafeFS &TFS, bool PlainJsonCommands)
      : CDB(CDB), Scanner(CDB, TFS, PlainJsonCommands) {}

  ~ScanningAllProjectModules() override = default;

  std::vector<std::string> getRequiredModules(PathRef File) override {
    return Scanner.getRequiredModules(File, Mangler);
  }

  void setCommandMangler(CommandMangler Mangler) override {
    this->Mangler = std::move(Mangler);
    // The commands change with the mangler, and so may every answer.
    Scanner.forgetAnswers();
  }

  void setFileSystem(const ThreadsafeFS &TFS) override {
    Scanner.setFileSystem(TFS);
  }

  std::optional<tooling::CompileCommand>
  getCompileCommand(PathRef File) override {
    return Scanner.getCompileCommand(File, Mangler);
  }

  // getModuleNameState keeps the interface's answer: this project places a
  // module by name alone (the requiring file is not used, below), so an
  // answer per requiring file would be the same answer, and counting the
  // providers would cost every request a scan of the whole project.

  /// RequiredSourceFile is not used intentionally. See the comments of
  /// ModuleDependencyScanner for detail.
  std::string getSourceForModuleName(llvm::StringRef ModuleName,
                                     PathRef RequiredSourceFile) override {
    Scanner.globalScan(Mangler);
    return Scanner.getSourceForModuleName(ModuleName).str();
  }

  std::string getModuleNameForSource(PathRef File) override {
    auto ScanningResult = Scanner.scan(File, Mangler);
    if (!ScanningResult || !ScanningResult->ModuleName)
      return {};

    return *ScanningResult->ModuleName;
  }

  std::optional<VerifiedInputs> getVerifiedInputs(PathRef File,
                                                  bool TextualOnly) override {
    return verifiedInputs(Scanner.scan(File, Mangler), TextualOnly);
  }

  std::pair<std::vector<std::string>, std::optional<VerifiedInputs>>
  getRequiredModulesAndInputs(PathRef File) override {
    auto Result = Scanner.scan(File, Mangler);
    std::vector<std::string> Required;
    if (Result)
      Required = Result->RequiredModules;
    return {std::move(Required), verifiedInputs(Result, false)};
  }

private:
  /// Only a memoized scan of a file that declares no module has inputs a
  /// preamble can be checked against.
  std::optional<VerifiedInputs>
  verifiedInputs(const std::optional<ModuleScanResult> &Result,
                 bool TextualOnly) const {
    if (!Result || Result->ModuleName || Result->ScanKey.empty() ||
        (TextualOnly && !Result->RequiredModules.empty()))
      return std::nullopt;
    return VerifiedInputs{CDB, Result->ScanKey};
  }

  std::shared_ptr<const clang::tooling::CompilationDatabase> CDB;
  ModuleDependencyScanner Scanner;
  CommandMangler Mangler;
};

std::unique_ptr<ProjectModules> scanningProjectModules(
    std::shared_ptr<const clang::tooling::CompilationDatabase> CDB,
    const ThreadsafeFS &TFS, bool PlainJsonCommands) {
  return std::make_unique<ScanningAllProjectModules>(CDB, TFS,
                                                     PlainJsonCommands);
}

} // namespace clang::clangd
