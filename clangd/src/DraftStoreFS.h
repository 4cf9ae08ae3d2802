//===--- DraftStoreFS.h - The editor's open drafts over a file system -----===//
//
// The server's view with dirty headers: every open draft shown over a base
// file system. A module build in a worker process sees the same drafts: the
// view's snapshot is its base's plus one file per open draft.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_DRAFTSTOREFS_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_DRAFTSTOREFS_H

#include "DraftStore.h"
#include "support/ThreadsafeFS.h"

namespace clang {
namespace clangd {

class DraftStoreFS : public ThreadsafeFS {
public:
  DraftStoreFS(const ThreadsafeFS &Base, const DraftStore &Drafts)
      : Base(Base), DirtyFiles(Drafts) {}

  /// No value when the base cannot be shown to another process; otherwise
  /// the base's files, then every open draft with the time it was last set.
  std::optional<ModuleBuildFileSystemSnapshot>
  snapshotForModuleBuild() const override;

private:
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> viewImpl() const override;

  const ThreadsafeFS &Base;
  const DraftStore &DirtyFiles;
};

} // namespace clangd
} // namespace clang

#endif
