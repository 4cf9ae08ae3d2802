//===--- ModuleBuildBundle.cpp - A generation's bundle --------------------===//
//
// The inventory of a generation directory: every entry checked against what
// a bundle may hold, the charged bytes summed and the tree's description
// digested, so that a reader can tell the bundle is still as published.
//
//===----------------------------------------------------------------------===//

#include "ModuleBuildCache.h"
#include "ModuleBuildCacheDetail.h"
#include "ModuleBuildWorker.h"
#include "ModuleCachePlatform.h"
#include "support/Logger.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "clang/Lex/HeaderSearchOptions.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/LockFileManager.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/SHA256.h"
#include "llvm/Support/xxhash.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace clang {
namespace clangd {
namespace owned {

// Walks a generation directory from an open descriptor, refuses an entry the bundle layout has no
// place for, and later flushes the accepted files to disk. Each accepted entry is kept with its
// relative path, device, inode and a shared descriptor of its parent directory, so later steps
// find it by parent and last name rather than by a full path. Directories come before their
// contents in that list. The same pass sums the bytes of payload and module files and hashes each
// entry's metadata, not its contents.
bool isImplicitCachePath(llvm::StringRef Path) {
  for (auto It = llvm::sys::path::begin(Path), End = llvm::sys::path::end(Path);
       It != End; ++It)
    if (*It == "module-cache")
      return true;
  return false;
}

// Compares type, device and inode only, so a file rewritten in place still matches while another
// inode under the same name does not. A failed fstatat, as for an entry already deleted, reads as
// no match.
bool bundleNodeMatches(const BundleNode &Node) {
  if (!Node.parent)
    return false;
  std::string Name = llvm::sys::path::filename(Node.relativePath).str();
  struct stat S;
  if (::fstatat(*Node.parent, Name.c_str(), &S, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  bool Dir = S_ISDIR(S.st_mode);
  return (Dir || S_ISREG(S.st_mode)) && Dir == Node.isDirectory &&
         uint64_t(S.st_dev) == Node.device && uint64_t(S.st_ino) == Node.inode;
}

namespace {

// One walk builds one inventory: Out, Hash and Units carry over through the recursion. AllowStaged
// accepts staged.pcm and drops the demand that both markers be present, because an interrupted
// removal may have deleted them already.
struct Walk {
  bool AllowStaged = false;
  BundleInventory Out;
  llvm::SHA256 Hash;
  size_t Units = 0;

  llvm::Error visit(int FD, const std::string &Path, unsigned Depth) {
    // The caller closes FD when the recursion returns, but the nodes listed here must still reach
    // their parent, so they share a duplicate that closes with the last of them.
    int Dup = ::fcntl(FD, F_DUPFD_CLOEXEC, 0);
    if (Dup < 0)
      return ioError(errno);
    auto Shared = std::shared_ptr<int>(new int(Dup), [](int *P) {
      ::close(*P);
      delete P;
    });
    if (!AllowStaged) {
      if (Path == "workers" &&
          !markerHolds(FD, "owned.root", "clangd-worker-root-v1\n"))
        return failure("bundle ownership marker missing");
      if (Depth == 2 &&
          !markerHolds(FD, "bundle.unit", "clangd-worker-bundle-v1\n"))
        return failure("bundle ownership marker missing");
    }
    // The limit covers the entire tree: with 10 entries left, a directory of 11 names fails.
    size_t const Room = Out.nodes.size() < MaxBundleEntries
                            ? MaxBundleEntries - Out.nodes.size()
                            : 0;
    auto Listed = listDirectory(FD, Room);
    if (!Listed)
      return Listed.takeError();
    if (Listed->size() > Room)
      return failure("bundle inventory entry limit");
    std::vector<std::string> Names = std::move(*Listed);
    // Directory reading order is not fixed; without the sort the same tree could give two digests.
    std::sort(Names.begin(), Names.end());
    bool InCache = isImplicitCachePath(Path);
    for (const std::string &Name : Names) {
      std::string Child = Depth == 0 ? Name : Path + "/" + Name;
      if (Child.size() > 1023 || Out.nodes.size() >= MaxBundleEntries)
        return failure("bundle inventory path/entry limit");
      struct stat S;
      if (::fstatat(FD, Name.c_str(), &S, AT_SYMLINK_NOFOLLOW) != 0)
        return ioError(errno);
      bool IsDir = S_ISDIR(S.st_mode);
      if (!IsDir && !S_ISREG(S.st_mode))
        return failure("bundle contains foreign, aliased or nonregular output");
      bool Counted = false;
      llvm::StringRef N(Name);
      if (Depth == 0) {
        if (IsDir) {
          if (N != "workers")
            return failure("unknown bundle directory");
        } else if (N == "payload.pcm") {
          Counted = true;
          Out.payloadSize = uint64_t(S.st_size);
        } else if (N == "payload.pcm.inputs" ||
                   (N == "staged.pcm" && AllowStaged)) {
          Counted = true;
        } else if (N != "owned.generation") {
          return failure("unknown generation payload");
        }
      } else if (Depth == 1) {
        if (IsDir) {
          // Units counts over the whole walk, so a second unit- folder raises it to 2 and fails.
          if (!N.starts_with("unit-") || ++Units > 1)
            return failure("unknown bundle directory");
        } else if (N != "owned.root" ||
                   !markerHolds(FD, Name.c_str(), "clangd-worker-root-v1\n")) {
          return failure("unknown bundle root marker");
        }
      } else if (Depth == 2) {
        if (IsDir) {
          if (N != "module-cache")
            return failure("unknown bundle directory");
        } else if (N != "bundle.unit" ||
                   !markerHolds(FD, Name.c_str(), "clangd-worker-bundle-v1\n")) {
          return failure("worker capture/startup payload remains");
        }
      } else if (IsDir) {
        // Depth 3 lists module-cache itself, so subfolders are accepted at depths 3, 4 and 5, and
        // one met at depth 6 is refused.
        if (!InCache || Depth > 5)
          return failure("unknown bundle directory");
      } else {
        if (!InCache ||
            !(llvm::sys::path::extension(N) == ".pcm" || N == "modules.idx" ||
              N == "modules.timestamp") ||
            Out.implicitOutputs >= MaxImplicitOutputs)
          return failure("unknown or excessive implicit bundle output");
        // modules.idx and modules.timestamp count here too, both as outputs and as bytes.
        ++Out.implicitOutputs;
        Counted = true;
      }
      Out.nodes.push_back(
          {Child, IsDir, uint64_t(S.st_dev), uint64_t(S.st_ino), Shared});
      // A NUL can't occur in a file name, so it keeps the fields apart: size 1 then time 23 can't
      // read as size 12 then time 3. The modification time lets a rewrite of equal length show in
      // the digest.
      std::string Description = Child;
      // The node's type, not its permissions: a clangd loaded by a runner
      // reads the same files through a runtime that has no permission bits,
      // and a bundle one clangd published must be the same bundle to the
      // other.
      for (int64_t V :
           {int64_t(S.st_mode & S_IFMT), int64_t(S.st_dev), int64_t(S.st_ino),
            int64_t(S.st_size), int64_t(S.st_mtim.tv_sec),
            int64_t(S.st_mtim.tv_nsec)}) {
        Description.push_back('\0');
        Description += std::to_string(V);
      }
      Description.push_back('\0');
      Hash.update(llvm::StringRef(Description));
      if (IsDir) {
        int Sub = ::openat(FD, Name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat SS;
        // The name may have passed to another directory between fstatat and openat; the opened one
        // must be the one just hashed.
        if (Sub < 0 || ::fstat(Sub, &SS) != 0 || !sameNode(S, SS)) {
          if (Sub >= 0)
            ::close(Sub);
          return failure("bundle directory identity changed");
        }
        llvm::Error E = visit(Sub, Child, Depth + 1);
        ::close(Sub);
        if (E)
          return E;
      } else if (Counted) {
        // Unsigned addition wraps, so a sum smaller than the running total means overflow.
        if (S.st_size < 0 ||
            Out.totalBytes + uint64_t(S.st_size) < Out.totalBytes)
          return failure("bundle size overflow");
        Out.totalBytes += uint64_t(S.st_size);
      }
    }
    return llvm::Error::success();
  }
};

} // namespace

// Fails as a whole: on an error no partial inventory is returned. DirectoryFD stays the caller's
// to close, as the nodes hold duplicates.
llvm::Expected<BundleInventory> inventoryBundle(int DirectoryFD,
                                                bool AllowStaged) {
  Walk W;
  W.AllowStaged = AllowStaged;
  if (llvm::Error E = W.visit(DirectoryFD, "", 0))
    return std::move(E);
  auto Final = W.Hash.final();
  std::copy(Final.begin(), Final.end(), W.Out.treeDigest.begin());
  return std::move(W.Out);
}

// Identity is checked twice, before the open and on the opened descriptor, so the flush reaches
// the inode that was inventoried. Directories are opened and compared, regular files also flushed.
llvm::Error syncBundle(const BundleInventory &Inventory) {
  for (const BundleNode &Node : Inventory.nodes) {
    if (!bundleNodeMatches(Node))
      return failure("bundle identity changed before durability");
    std::string Name = llvm::sys::path::filename(Node.relativePath).str();
    int FD = ::openat(*Node.parent, Name.c_str(),
                      (Node.isDirectory ? O_RDONLY | O_DIRECTORY
                                        : ModuleCachePlatform::flushAccess()) |
                          O_NOFOLLOW | O_CLOEXEC);
    if (FD < 0)
      return ioError(errno, "open bundle node for durability");
    struct stat S;
    if (::fstat(FD, &S) != 0) {
      // close may overwrite errno, so it is saved first.
      int E = errno;
      ::close(FD);
      return ioError(E, "stat bundle node for durability");
    }
    if (uint64_t(S.st_dev) != Node.device || uint64_t(S.st_ino) != Node.inode) {
      ::close(FD);
      return failure("bundle identity changed while opening for durability");
    }
    if (!Node.isDirectory && ::fsync(FD) != 0) {
      int E = errno;
      ::close(FD);
      return ioError(E, "sync bundle payload");
    }
    ::close(FD);
  }
  return llvm::Error::success();
}

} // namespace owned
} // namespace clangd
} // namespace clang
