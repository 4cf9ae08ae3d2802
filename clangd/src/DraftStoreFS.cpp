//===--- DraftStoreFS.cpp - The editor's open drafts over a file system ---===//

#include "DraftStoreFS.h"
#include "llvm/Support/VirtualFileSystem.h"

namespace clang {
namespace clangd {

llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> DraftStoreFS::viewImpl() const {
  auto OFS = llvm::makeIntrusiveRefCnt<llvm::vfs::OverlayFileSystem>(
      Base.view(std::nullopt));
  OFS->pushOverlay(DirtyFiles.asVFS());
  return OFS;
}

std::optional<ModuleBuildFileSystemSnapshot>
DraftStoreFS::snapshotForModuleBuild() const {
  std::optional<ModuleBuildFileSystemSnapshot> Snapshot =
      Base.snapshotForModuleBuild();
  if (!Snapshot)
    return std::nullopt;
  // The texts are copied outside the store's lock: a draft changed from here
  // on does not reach this snapshot.
  std::vector<DraftStore::SnapshotFile> Drafts = DirtyFiles.snapshot();
  Snapshot->Files.reserve(Snapshot->Files.size() + Drafts.size());
  for (const DraftStore::SnapshotFile &Draft : Drafts)
    Snapshot->Files.push_back(
        {Draft.File, *Draft.Contents, static_cast<int64_t>(Draft.MTime)});
  return Snapshot;
}

} // namespace clangd
} // namespace clang
