//===--- ModulePrerequisites.h - The prerequisite sets of a file -*- C++-*-===//
//
// What the modules builder hands back for a file: a failed set, which is
// never reused, or the module files its imports need with the modules that
// could not be built and why. A set can be reused while its command is the
// one it was made under, no failed unit source changed, and every module file
// still validates; and how a module file is judged valid against a set is
// here too, since building, reusing and prebuilt files all ask it.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEPREREQUISITES_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEPREREQUISITES_H

#include "ModuleFiles.h"
#include "ModulesBuilder.h"
#include "clang/Basic/Diagnostic.h"
#include "clang/Lex/HeaderSearchOptions.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringSet.h"
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clang {
namespace clangd {

class FailedPrerequisiteModules : public PrerequisiteModules {
public:
  void adjustHeaderSearchOptions(HeaderSearchOptions &) const override {}
  bool
  canReuse(const CompilerInvocation &,
           llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem>) const override {
    return false;
  }
};

class ReusablePrerequisiteModules : public PrerequisiteModules {
public:
  struct FailedModule {
    std::string ModuleName;
    std::string FailedSource;
    std::optional<std::pair<uint64_t, int64_t>> FailedSourceStatus;
    std::string Reason;
  };

  ReusablePrerequisiteModules() = default;
  ReusablePrerequisiteModules(const ReusablePrerequisiteModules &) = default;

  void adjustHeaderSearchOptions(HeaderSearchOptions &Options) const override {
    for (const auto &MF : RequiredModules)
      Options.PrebuiltModuleFiles.insert_or_assign(
          MF->getModuleName().str(), MF->getModuleFilePath().str());
  }
  /// Module files are validated against the kept files their imports were
  /// built against, not against this reader's private copies.
  void
  adjustHeaderSearchOptionsForValidation(HeaderSearchOptions &Options) const {
    for (const auto &MF : RequiredModules)
      Options.PrebuiltModuleFiles.insert_or_assign(
          MF->getModuleName().str(), MF->getPublishedSourcePath().str());
  }

  bool canReuse(const CompilerInvocation &CI,
                llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem>) const override;

  /// The direct imports only: what they import in turn is held too, but a
  /// draft that names the same imports needs the same set.
  std::vector<std::string> getRequiredModuleNames() const override {
    std::vector<std::string> Names;
    for (const auto &N : RequiredNames)
      Names.push_back(N.getKey().str());
    return Names;
  }

  void getValidationChainKey(std::string &Key) const {
    std::vector<std::pair<std::string, std::string>> Pairs;
    for (const auto &MF : RequiredModules)
      Pairs.emplace_back(MF->getModuleName().str(),
                         MF->getPublishedSourcePath().str());
    llvm::sort(Pairs);
    for (const auto &[Name, Path] : Pairs)
      Key += Name + "=" + Path + ";";
  }
  /// Names each module file by its content digest where one is known, else
  /// by its identity; fails when a producer is gone.
  llvm::Expected<std::string> getBuildChainKey() const;

  std::string getAsString() const {
    std::string Result;
    for (const auto &MF : RequiredModules)
      Result += ("-fmodule-file=" + MF->getModuleName() + "=" +
                 MF->getModuleFilePath() + " ")
                    .str();
    return Result;
  }

  bool isModuleUnitBuilt(llvm::StringRef Name) const {
    return BuiltModuleNames.contains(Name);
  }
  bool isFailed(llvm::StringRef Name) const {
    return FailedNames.contains(Name);
  }
  const FailedModule *failure(llvm::StringRef Name) const {
    for (const auto &F : FailedModules)
      if (F.ModuleName == Name)
        return &F;
    return nullptr;
  }
  void addModuleFile(std::shared_ptr<const ModuleFile> MF) {
    BuiltModuleNames.insert(MF->getModuleName());
    RequiredModules.emplace_back(std::move(MF));
  }
  void addFailure(FailedModule F) {
    FailedNames.insert(F.ModuleName);
    FailedModules.push_back(std::move(F));
  }
  const llvm::SmallVector<FailedModule, 2> &failures() const {
    return FailedModules;
  }
  const llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8> &files() const {
    return RequiredModules;
  }
  const llvm::StringSet<> &heldNames() const { return BuiltModuleNames; }
  /// A copy holding only the module files of the given names and those not
  /// planned at all.
  std::shared_ptr<ReusablePrerequisiteModules>
  restrictedTo(const std::vector<std::string> &Dependencies,
               const llvm::StringSet<> &Planned) const;
  void setRequiredNames(const std::vector<std::string> &Names) {
    RequiredNames.clear();
    for (const auto &N : Names)
      RequiredNames.insert(N);
  }
  /// The set is not reused once the counter moved on.
  void setCommandGeneration(const std::atomic<uint64_t> *Counter) {
    CommandGeneration = Counter;
    RecordedGeneration = Counter ? Counter->load() : 0;
  }

private:
  llvm::SmallVector<FailedModule, 2> FailedModules;
  llvm::StringSet<> FailedNames;
  llvm::SmallVector<std::shared_ptr<const ModuleFile>, 8> RequiredModules;
  llvm::StringSet<> BuiltModuleNames;
  llvm::StringSet<> RequiredNames;
  const std::atomic<uint64_t> *CommandGeneration = nullptr;
  uint64_t RecordedGeneration = 0;
};

/// Whether the module file can be read with the set's module files and its
/// inputs are unchanged; Reason, when given, says why not. A positive verdict
/// is kept by the identities of the file and its inputs, and spares the next
/// full read (ModuleFileValidation.cpp).
bool IsModuleFileUpToDate(llvm::StringRef ModuleFilePath,
                          const ReusablePrerequisiteModules &Prereqs,
                          llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> VFS,
                          std::string *Reason = nullptr);

/// Keeps the text of the first diagnostic at or above a level, on one line,
/// with its place.
class FirstProblemConsumer : public DiagnosticConsumer {
public:
  explicit FirstProblemConsumer(DiagnosticsEngine::Level Minimum)
      : Minimum(Minimum) {}
  void HandleDiagnostic(DiagnosticsEngine::Level Level,
                        const Diagnostic &Info) override;
  std::string FirstProblem;

private:
  DiagnosticsEngine::Level Minimum;
};

} // namespace clangd
} // namespace clang

#endif
