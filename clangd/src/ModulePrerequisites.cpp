//===--- ModulePrerequisites.cpp - The prerequisite sets of a file --------===//
//
// When a prerequisite set can be reused, the key its module files give the
// builds made on them, and the part of a set one build is given.
//
//===----------------------------------------------------------------------===//

#include "ModulePrerequisites.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/Support/FormatVariadic.h"
#include <chrono>

namespace clang {
namespace clangd {

bool ReusablePrerequisiteModules::canReuse(
    const CompilerInvocation &,
    llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> VFS) const {
  if (CommandGeneration && CommandGeneration->load() != RecordedGeneration)
    return false;
  for (const auto &F : FailedModules) {
    if (F.FailedSource.empty())
      continue;
    auto Status = VFS->status(F.FailedSource);
    if (bool(Status) != F.FailedSourceStatus.has_value())
      return false;
    if (Status && (Status->getSize() != F.FailedSourceStatus->first ||
                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                       Status->getLastModificationTime().time_since_epoch())
                           .count() != F.FailedSourceStatus->second))
      return false;
  }
  for (const auto &MF : RequiredModules) {
    llvm::StringRef Path = MF->getModuleFilePath();
    const auto &Identity = MF->getPublishedSourceIdentity();
    if (Identity) {
      auto Now = fileIdentityOf(MF->getPublishedSourcePath());
      if (Now && *Now == *Identity)
        Path = MF->getPublishedSourcePath();
    }
    if (!IsModuleFileUpToDate(Path, *this, VFS))
      return false;
  }
  return true;
}

llvm::Expected<std::string>
ReusablePrerequisiteModules::getBuildChainKey() const {
  std::vector<const ModuleFile *> Sorted;
  for (const auto &MF : RequiredModules)
    Sorted.push_back(MF.get());
  llvm::stable_sort(Sorted, [](const ModuleFile *A, const ModuleFile *B) {
    return A->getModuleName() < B->getModuleName();
  });
  std::string Key;
  for (const ModuleFile *MF : Sorted) {
    std::optional<FileIdentity> Identity = MF->getPublishedSourceIdentity();
    llvm::StringRef ToRead = MF->getModuleFilePath();
    bool Published = true;
    if (!Identity) {
      Identity = fileIdentityOf(MF->getPublishedSourcePath());
      if (!Identity)
        return builderError("Module prerequisite producer is unavailable");
      ToRead = MF->getPublishedSourcePath();
      Published = false;
    }
    if (auto Digest = producerDigest(*Identity, ToRead, Published))
      Key += llvm::formatv("{0}:{1}:{2};", MF->getModuleName(), Identity->Size,
                           *Digest)
                 .str();
    else
      Key += llvm::formatv("{0}:{1}:{2}:{3}:{4};", MF->getModuleName(),
                           Identity->Size, Identity->Device, Identity->Inode,
                           Identity->ModifiedNanos)
                 .str();
  }
  return Key;
}

std::shared_ptr<ReusablePrerequisiteModules>
ReusablePrerequisiteModules::restrictedTo(
    const std::vector<std::string> &Dependencies,
    const llvm::StringSet<> &Planned) const {
  auto Copy = std::make_shared<ReusablePrerequisiteModules>(*this);
  Copy->RequiredModules.clear();
  Copy->BuiltModuleNames.clear();
  for (const auto &MF : RequiredModules) {
    llvm::StringRef Name = MF->getModuleName();
    if (!Planned.contains(Name) || llvm::is_contained(Dependencies, Name))
      Copy->addModuleFile(MF);
  }
  return Copy;
}

} // namespace clangd
} // namespace clang
