//===--- TextualModulePreamble.cpp - Preambles built from text alone -------===//

#include "TextualModulePreamble.h"
#include "support/Cancellation.h"
#include "support/Logger.h"
#include "llvm/ADT/STLExtras.h"

namespace clang {
namespace clangd {

bool sameVerifiedInputs(const ProjectModules::VerifiedInputs &A,
                        const ProjectModules::VerifiedInputs &B) {
  return A.Database == B.Database && A.ScanKey == B.ScanKey;
}

bool textualModuleInputsHold(
    const std::optional<ProjectModules::VerifiedInputs> &Built,
    TextualPreambleProof *Proof, const ProjectModules::VerifiedInputs &Current,
    llvm::vfs::FileSystem &FS, PathRef File) {
  if (!Built)
    return false;
  if (sameVerifiedInputs(*Built, Current))
    return true;
  // Another database object may name other commands: its scans prove
  // nothing about this preamble.
  if (!Proof || Current.Database != Built->Database || !Proof->Manifest)
    return false;
  {
    std::lock_guard<std::mutex> Lock(Proof->Mutex);
    if (llvm::is_contained(Proof->AcceptedKeys, Current.ScanKey))
      return true;
  }
  // Replayed outside the lock: two threads may both replay and append.
  if (!Proof->Manifest->matches(FS, File))
    return false;
  vlog("Textual module preamble of {0} still holds under another scan key",
       File);
  std::lock_guard<std::mutex> Lock(Proof->Mutex);
  if (Proof->AcceptedKeys.size() >= TextualPreambleProof::MaxAcceptedKeys)
    Proof->AcceptedKeys.erase(Proof->AcceptedKeys.begin());
  Proof->AcceptedKeys.push_back(Current.ScanKey);
  return true;
}

bool auditLiveFiles(const ModuleScanRecordingFS::LiveFiles *Live,
                    const ModuleScanManifest &Manifest, uint64_t Budget) {
  if (!Live || !Manifest.Complete)
    return false;
  if (isCancelled())
    return false;
  for (uint64_t Slot = 0; Slot < Live->NextUnused; ++Slot) {
    if (isCancelled())
      return false;
    llvm::vfs::File *F = Live->Files[Slot];
    if (!F)
      continue;
    auto Status = F->status();
    if (!Status || !Status->isRegularFile() || Status->getSize() > Budget)
      return false;
    auto Name = F->getName();
    if (!Name)
      return false;
    auto Buffer = F->getBuffer(*Name, /*FileSize=*/-1,
                               /*RequiresNullTerminator=*/true,
                               /*IsVolatile=*/true);
    if (!Buffer || (*Buffer)->getBufferSize() > Budget)
      return false;
    Budget -= (*Buffer)->getBufferSize();
    if (!Manifest.Complete)
      return false;
  }
  return Manifest.Complete && !isCancelled();
}

} // namespace clangd
} // namespace clang
