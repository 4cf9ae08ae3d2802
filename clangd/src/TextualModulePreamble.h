//===--- TextualModulePreamble.h - Preambles built from text alone -*- C++-*-===//
//
// A file that imports modules of the project may still keep a preamble of
// normal length when its leading #includes can be compiled from text alone
// (no module file loaded). Such a preamble holds only while the module
// inputs the project's scan verified and everything its compile observed
// still hold: the proof below carries that record, and the functions here
// decide whether a built preamble may be kept and reused.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_TEXTUALMODULEPREAMBLE_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_TEXTUALMODULEPREAMBLE_H

#include "ModuleScanManifest.h"
#include "ProjectModules.h"
#include "support/Path.h"
#include "llvm/Support/VirtualFileSystem.h"
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace clang {
namespace clangd {

/// What an audited textual module preamble's compile observed, shared by
/// every copy of the preamble. Completion and the preamble thread may check
/// it at once: AcceptedKeys is read and changed only under Mutex.
struct TextualPreambleProof {
  static constexpr size_t MaxAcceptedKeys = 16;
  std::shared_ptr<const ModuleScanManifest> Manifest;
  std::mutex Mutex;
  /// Scan keys under which the manifest was found to hold again, oldest
  /// first.
  std::vector<std::string> AcceptedKeys;
};

/// The same database object and an equal scan key.
bool sameVerifiedInputs(const ProjectModules::VerifiedInputs &A,
                        const ProjectModules::VerifiedInputs &B);

/// Whether a preamble built with the textual inputs Built (and its Proof)
/// still serves Current: the same inputs, a key accepted before, or the
/// proof's manifest replaying on FS (File is not checked: it is the draft).
bool textualModuleInputsHold(
    const std::optional<ProjectModules::VerifiedInputs> &Built,
    TextualPreambleProof *Proof, const ProjectModules::VerifiedInputs &Current,
    llvm::vfs::FileSystem &FS, PathRef File);

/// Reads again every recorded file the compile still keeps open, so that
/// the manifest holds what a later reader of those files gets; false when
/// one cannot be read, all of them pass Budget bytes, the manifest is no
/// longer complete or the request is cancelled.
bool auditLiveFiles(const ModuleScanRecordingFS::LiveFiles *Live,
                    const ModuleScanManifest &Manifest,
                    uint64_t Budget = 32ull << 20);

} // namespace clangd
} // namespace clang

#endif
