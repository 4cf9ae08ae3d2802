//===--- ModuleBuildCache.cpp - Module files shared by every clangd -------===//

#include "ModuleBuildCache.h"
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
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace clang {
namespace clangd {

char ModuleCachePressure::ID;

void ModuleCachePressure::log(llvm::raw_ostream &OS) const {
  OS << "owned module cache: payload or generation admission exhausted";
}

namespace owned {

uint64_t checksumOf(const Record &R) {
  return llvm::xxh3_64bits(llvm::ArrayRef<uint8_t>(
      reinterpret_cast<const uint8_t *>(&R), offsetof(Record, checksum)));
}

bool isValid(const Record &R) {
  const char *Bytes = reinterpret_cast<const char *>(&R);
  return R.sequence != 0 && R.checksum == checksumOf(R) && R.state <= 5 &&
         Bytes[240] == 0 && Bytes[1264] == 0 && Bytes[123] == 0 &&
         llvm::StringRef(R.payloadName) == "payload.pcm";
}

std::optional<Record> newestRecord(const Record &Copy0, const Record &Copy1) {
  bool V0 = isValid(Copy0), V1 = isValid(Copy1);
  if (V0 && V1)
    return Copy0.sequence >= Copy1.sequence ? Copy0 : Copy1;
  if (V0)
    return Copy0;
  if (V1)
    return Copy1;
  return std::nullopt;
}

std::string digest(llvm::StringRef Key) {
  auto Hash = llvm::SHA256::hash(llvm::ArrayRef<uint8_t>(
      reinterpret_cast<const uint8_t *>(Key.data()), Key.size()));
  static const char *Hex = "0123456789abcdef";
  std::string Out;
  for (uint8_t B : Hash) {
    Out.push_back(Hex[B >> 4]);
    Out.push_back(Hex[B & 15]);
  }
  return Out;
}

std::string generationName(unsigned Slot, uint64_t Generation) {
  return llvm::formatv("generation-{0}-{1}", Slot, Generation).str();
}

std::string marker(unsigned Slot, const Record &R) {
  return llvm::formatv("clangd-owned-generation-v2\n{0}\n{1}\n{2}\n{3}\n", Slot,
                       R.generation, R.leaseDevice, R.leaseInode)
      .str();
}

llvm::Error failure(const llvm::Twine &Text) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(),
                                 "owned module cache: " + Text.str());
}

llvm::Error ioError(int Errno, llvm::StringRef Context) {
  std::error_code EC(Errno ? Errno : EIO, std::generic_category());
  if (Context.empty())
    return llvm::errorCodeToError(EC);
  return llvm::createStringError(EC, "%s: %s", Context.str().c_str(),
                                 EC.message().c_str());
}

namespace {

// Moves exactly Length bytes at Offset, resuming after interrupts and short
// transfers; a transfer of nothing is an I/O error.
template <typename Transfer, typename Byte>
bool exactTransfer(Transfer Step, int FD, Byte *P, size_t Length,
                   off_t Offset) {
  while (Length) {
    ssize_t N = Step(FD, P, Length, Offset);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0) {
      if (N == 0)
        errno = EIO;
      return false;
    }
    P += N;
    Length -= size_t(N);
    Offset += N;
  }
  return true;
}

bool exactWrite(int FD, const void *Bytes, size_t Length, off_t Offset) {
  return exactTransfer(::pwrite, FD, static_cast<const char *>(Bytes), Length,
                       Offset);
}

bool exactRead(int FD, void *Buffer, size_t Length, off_t Offset) {
  return exactTransfer(::pread, FD, static_cast<char *>(Buffer), Length,
                       Offset);
}

off_t slotOffset(unsigned Slot) {
  return off_t(40 + uint64_t(Slot) * SlotBytes);
}

bool sameNode(const struct stat &A, const struct stat &B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

/// Names in a directory (without "." and ".."), through a fresh open of it.
llvm::Expected<std::vector<std::string>> listDirectory(int FD) {
  int Dup = ::openat(FD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dup < 0)
    return ioError(errno);
  DIR *D = ::fdopendir(Dup);
  if (!D) {
    int E = errno;
    ::close(Dup);
    return ioError(E);
  }
  std::vector<std::string> Names;
  errno = 0;
  while (struct dirent *Entry = ::readdir(D)) {
    llvm::StringRef Name(Entry->d_name);
    if (Name != "." && Name != "..")
      Names.push_back(Name.str());
    errno = 0;
  }
  int E = errno;
  ::closedir(D);
  if (E)
    return ioError(E);
  return Names;
}

bool markerHolds(int DirFD, const char *Name, llvm::StringRef Text) {
  int FD = ::openat(DirFD, Name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (FD < 0)
    return false;
  struct stat S;
  char Buffer[129];
  bool Holds = Text.size() <= 128 && ::fstat(FD, &S) == 0 &&
               S_ISREG(S.st_mode) && uint64_t(S.st_size) == Text.size() &&
               exactRead(FD, Buffer, Text.size(), 0) &&
               llvm::StringRef(Buffer, Text.size()) == Text;
  ::close(FD);
  return Holds;
}

} // namespace

bool isImplicitCachePath(llvm::StringRef Path) {
  for (auto It = llvm::sys::path::begin(Path), End = llvm::sys::path::end(Path);
       It != End; ++It)
    if (*It == "module-cache")
      return true;
  return false;
}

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

struct Walk {
  bool AllowStaged = false;
  BundleInventory Out;
  llvm::SHA256 Hash;
  size_t Units = 0;

  llvm::Error visit(int FD, const std::string &Path, unsigned Depth) {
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
    std::vector<std::string> Names;
    {
      int Listing =
          ::openat(FD, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (Listing < 0)
        return ioError(errno);
      DIR *D = ::fdopendir(Listing);
      if (!D) {
        int E = errno;
        ::close(Listing);
        return ioError(E);
      }
      errno = 0;
      while (struct dirent *Entry = ::readdir(D)) {
        llvm::StringRef Name(Entry->d_name);
        if (Name == "." || Name == "..") {
          errno = 0;
          continue;
        }
        if (Out.nodes.size() + Names.size() >= MaxBundleEntries) {
          ::closedir(D);
          return failure("bundle inventory entry limit");
        }
        Names.push_back(Name.str());
        errno = 0;
      }
      int E = errno;
      ::closedir(D);
      if (E)
        return ioError(E);
    }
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
        if (!InCache || Depth > 5)
          return failure("unknown bundle directory");
      } else {
        if (!InCache ||
            !(llvm::sys::path::extension(N) == ".pcm" || N == "modules.idx" ||
              N == "modules.timestamp") ||
            Out.implicitOutputs >= MaxImplicitOutputs)
          return failure("unknown or excessive implicit bundle output");
        ++Out.implicitOutputs;
        Counted = true;
      }
      Out.nodes.push_back(
          {Child, IsDir, uint64_t(S.st_dev), uint64_t(S.st_ino), Shared});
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

llvm::Error syncBundle(const BundleInventory &Inventory) {
  for (const BundleNode &Node : Inventory.nodes) {
    if (!bundleNodeMatches(Node))
      return failure("bundle identity changed before durability");
    std::string Name = llvm::sys::path::filename(Node.relativePath).str();
    int FD = ::openat(*Node.parent, Name.c_str(),
                      (Node.isDirectory ? O_RDONLY | O_DIRECTORY : O_RDONLY) |
                          O_NOFOLLOW | O_CLOEXEC);
    if (FD < 0)
      return ioError(errno, "open bundle node for durability");
    struct stat S;
    if (::fstat(FD, &S) != 0) {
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

using namespace owned;

struct ModuleBuildCache::Impl {
  std::string Root;
  std::mutex Mutex;
  uint32_t CollectCursor = 0;
  llvm::StringMap<unsigned> LookupHints;
  /// Slots whose published generation a lookup of this handle found
  /// changed: collection looks at them first, and forgets one once a look
  /// at it was not held off by someone using it.
  std::set<unsigned> Changed;
  int RootFD = -1;
  int LedgerFD = -1;
  Header Head;

  ~Impl() {
    if (LedgerFD >= 0)
      ::close(LedgerFD);
    if (RootFD >= 0)
      ::close(RootFD);
  }

  bool rootMatches() const {
    struct stat A, B;
    return ::fstat(RootFD, &A) == 0 && ::lstat(Root.c_str(), &B) == 0 &&
           S_ISDIR(B.st_mode) && sameNode(A, B);
  }
  bool ledgerMatches() const {
    struct stat A, B;
    return ::fstat(LedgerFD, &A) == 0 &&
           ::fstatat(RootFD, "ledger-v1", &B, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(B.st_mode) && sameNode(A, B);
  }
  unsigned slots() const { return unsigned(Head.slots); }
  /// The per-source locks beside the cache: the only place a source guard
  /// read from the shared ledger may name.
  std::string lockFolder() const {
    llvm::SmallString<256> P(llvm::sys::path::parent_path(Root));
    llvm::sys::path::append(P, ".locks");
    return P.str().str();
  }

  llvm::Expected<Record> read(unsigned Slot) {
    if (!rootMatches() || !ledgerMatches())
      return failure("namespace or ledger identity changed");
    Record Copies[2];
    if (!exactRead(LedgerFD, &Copies[0], sizeof(Record), slotOffset(Slot)) ||
        !exactRead(LedgerFD, &Copies[1], sizeof(Record),
                   slotOffset(Slot) + off_t(sizeof(Record))))
      return failure("truncated ledger");
    auto Current = newestRecord(Copies[0], Copies[1]);
    if (!Current)
      return failure("ambiguous ledger record");
    return *Current;
  }

  llvm::Error write(unsigned Slot, Record R) {
    if (R.sequence + 1 == 0)
      return failure("record sequence exhausted");
    ++R.sequence;
    R.reserved0 = ~uint64_t(0);
    R.reserved1 = 0;
    R.checksum = checksumOf(R);
    if (!exactWrite(LedgerFD, &R, sizeof(Record),
                    slotOffset(Slot) + off_t((R.sequence & 1) * sizeof(Record))))
      return ioError(errno);
    if (int E = ModuleCachePlatform::syncData(LedgerFD))
      return ioError(E);
    return llvm::Error::success();
  }

  /// Reads up to 16 slots a transfer and calls Each(slot, record) in order.
  template <typename EachFn> llvm::Error scanRecords(EachFn Each) {
    auto Batch = std::make_unique<Record[]>(32);
    for (unsigned First = 0; First < slots(); First += 16) {
      unsigned Count = std::min(16u, slots() - First);
      if (!exactRead(LedgerFD, Batch.get(), Count * SlotBytes, slotOffset(First)))
        return failure("truncated ledger");
      for (unsigned I = 0; I < Count; ++I) {
        auto Current = newestRecord(Batch[2 * I], Batch[2 * I + 1]);
        if (!Current)
          return failure("ambiguous ledger record");
        if (llvm::Error E = Each(First + I, *Current))
          return E;
      }
    }
    return llvm::Error::success();
  }

  llvm::Expected<int> lease(unsigned Slot, bool Exclusive, bool Create) {
    std::string Name = llvm::formatv("lease-{0}", Slot).str();
    int FD = ::openat(RootFD, Name.c_str(),
                      O_RDWR | O_NOFOLLOW | O_CLOEXEC | (Create ? O_CREAT : 0),
                      0600);
    if (FD < 0)
      return ioError(errno);
    struct stat S;
    if (::fstat(FD, &S) != 0 || !S_ISREG(S.st_mode)) {
      ::close(FD);
      return failure("unrecognized lease");
    }
    if (int E = ModuleCachePlatform::lock(FD, Exclusive, false)) {
      ::close(FD);
      return ioError(E);
    }
    return FD;
  }

  bool leaseMatches(unsigned Slot, int FD, const Record &R) const {
    struct stat A, B;
    std::string Name = llvm::formatv("lease-{0}", Slot).str();
    if (::fstat(FD, &A) != 0 ||
        ::fstatat(RootFD, Name.c_str(), &B, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(B.st_mode) || !sameNode(A, B))
      return false;
    return R.leaseInode == 0 || (uint64_t(A.st_dev) == R.leaseDevice &&
                                 uint64_t(A.st_ino) == R.leaseInode);
  }

  /// The open generation directory of a record, once its identity and
  /// marker are confirmed.
  llvm::Expected<int> generation(unsigned Slot, const Record &R) {
    if (!rootMatches())
      return failure("namespace identity changed");
    std::string Name = generationName(Slot, R.generation);
    int FD = ::openat(RootFD, Name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (FD < 0)
      return llvm::errorCodeToError(
          std::error_code(errno, std::generic_category()));
    struct stat S;
    if (::fstat(FD, &S) != 0 || !S_ISDIR(S.st_mode) ||
        uint64_t(S.st_dev) != R.directoryDevice ||
        uint64_t(S.st_ino) != R.directoryInode) {
      ::close(FD);
      return failure("generation identity changed");
    }
    int M = ::openat(FD, "owned.generation", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (M < 0) {
      int E = errno;
      ::close(FD);
      return ioError(E);
    }
    ::close(M);
    if (!markerHolds(FD, "owned.generation", marker(Slot, R))) {
      ::close(FD);
      return failure("unrecognized generation marker");
    }
    return FD;
  }

  /// What of a published generation no longer is as its record says:
  /// "payload" or "bundle", or empty when both are as they were published.
  /// A changed generation is handed out to nobody again.
  llvm::Expected<llvm::StringRef> changedSincePublication(int G,
                                                          const Record &R) {
    struct stat S;
    if (::fstatat(G, "payload.pcm", &S, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(S.st_mode) || uint64_t(S.st_size) != R.payloadSize)
      return "payload";
    auto Inv = inventoryBundle(G, false);
    if (!Inv)
      return Inv.takeError();
    if (Inv->totalBytes != R.charged ||
        Inv->payloadSize != uint64_t(S.st_size) ||
        Inv->implicitOutputs != R.implicitOutputs ||
        !std::equal(Inv->treeDigest.begin(), Inv->treeDigest.end(),
                    R.bundleHash))
      return "bundle";
    return "";
  }

  /// F under the mutex and the ledger lock (waiting).
  template <typename T, typename Fn> T locked(Fn F) {
    std::lock_guard<std::mutex> Guard(Mutex);
    if (int E = ModuleCachePlatform::lockLedger(LedgerFD, true))
      return ioError(E);
    T Result = F();
    ModuleCachePlatform::unlockLedger(LedgerFD);
    return Result;
  }

  /// Writes R under both locks; R's sequence follows the stored one.
  llvm::Error writeLocked(unsigned Slot, Record &R) {
    llvm::Error E = locked<llvm::Error>([&] { return write(Slot, R); });
    if (!E)
      ++R.sequence;
    return E;
  }

  llvm::Expected<bool> clean(unsigned Slot, Record &R);
  llvm::Expected<bool> removeGeneration(unsigned Slot, Record &R);
  /// One step of collection: the slot reclaimed, left for now because
  /// someone holds it, due to go but held off by its module's build or by
  /// what its folder still holds, or passed over.
  enum class Collected { Reclaimed, Busy, Waiting, Passed };
  llvm::Expected<Collected> collectSlot(unsigned Slot, bool Pressure,
                                        llvm::StringRef Locks);
  bool removeUnrecorded(unsigned Slot, const Record &R);
};

// A reservation whose generation folder was never recorded: the reserving
// process ended between the slot's two record writes. Its folder, when it
// was made, is removed only if its marker names this reservation and it holds
// nothing but what a reservation writes; any other folder of that name is
// left alone, and the slot is freed either way: the next reservation of the
// slot takes the next generation number and never meets that folder.
bool ModuleBuildCache::Impl::removeUnrecorded(unsigned Slot, const Record &R) {
  std::string Name = generationName(Slot, R.generation);
  int G = ::openat(RootFD, Name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (G < 0)
    return errno == ENOENT && rootMatches();
  bool Removed = false;
  if (markerHolds(G, "owned.generation", marker(Slot, R))) {
    auto Names = listDirectory(G);
    if (!Names) {
      llvm::consumeError(Names.takeError());
    } else if (llvm::all_of(*Names, [](const std::string &N) {
                 return N == "owned.generation" || N == "staged.pcm";
               })) {
      ::unlinkat(G, "staged.pcm", 0);
      ::unlinkat(G, "owned.generation", 0);
      Removed = ::unlinkat(RootFD, Name.c_str(), AT_REMOVEDIR) == 0;
    }
  }
  ::close(G);
  if (!Removed)
    vlog("Owned module cache {0}: left {1}, which no record names", Root, Name);
  return true;
}

llvm::Expected<bool> ModuleBuildCache::Impl::clean(unsigned Slot, Record &R) {
  std::string Name = generationName(Slot, R.generation);
  if (R.directoryDevice == 0 || R.directoryInode == 0) {
    if (!removeUnrecorded(Slot, R))
      return false;
  } else {
    // A generation folder that is already gone counts as cleaned.
    struct stat S;
    bool Gone = rootMatches() &&
                ::fstatat(RootFD, Name.c_str(), &S, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT;
    if (!Gone) {
      auto Removed = removeGeneration(Slot, R);
      if (!Removed || !*Removed)
        return Removed;
    }
  }
  if (R.state != Cleaned) {
    R.state = Cleaned;
    if (llvm::Error E = writeLocked(Slot, R))
      return std::move(E);
  }
  return true;
}

llvm::Expected<bool> ModuleBuildCache::Impl::removeGeneration(unsigned Slot,
                                                              Record &R) {
  std::string Name = generationName(Slot, R.generation);
  auto GOr = generation(Slot, R);
  if (!GOr) {
    llvm::consumeError(GOr.takeError());
    return false;
  }
  int G = *GOr;
  auto CloseG = llvm::make_scope_exit([&] { ::close(G); });
  std::optional<BundleInventory> Inventory;
  struct stat S;
  if (::fstatat(G, "workers", &S, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return false;
  } else if (!S_ISDIR(S.st_mode)) {
    return false;
  } else {
    // Units whose builder ended go first; a live one keeps the generation.
    // Units are made only under the generation's lease, which is held here
    // alone, so a unit without its marker is one its maker left half made.
    if (R.state != Cleaning) {
      llvm::SmallString<256> Workers(Root);
      llvm::sys::path::append(Workers, Name, "workers");
      if (auto Collected = ModuleBuildWorkerCollector(Workers.str())
                               .collect(32, /*NoneBeingMade=*/true);
          !Collected) {
        llvm::consumeError(Collected.takeError());
        return false;
      }
    }
    int W = ::openat(G, "workers", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (W < 0)
      return false;
    auto CloseW = llvm::make_scope_exit([&] { ::close(W); });
    auto Names = listDirectory(W);
    if (!Names)
      return Names.takeError();
    if (Names->empty() || (Names->size() == 1 && (*Names)[0] == "owned.root")) {
      if ((::unlinkat(W, "owned.root", 0) != 0 && errno != ENOENT) ||
          ::unlinkat(G, "workers", AT_REMOVEDIR) != 0)
        return false;
    } else {
      auto Inv = inventoryBundle(G, R.state == Cleaning);
      if (!Inv) {
        llvm::consumeError(Inv.takeError());
        return false;
      }
      if (R.state == Published &&
          (Inv->totalBytes != R.charged || Inv->payloadSize != R.payloadSize ||
           Inv->implicitOutputs != R.implicitOutputs ||
           !std::equal(Inv->treeDigest.begin(), Inv->treeDigest.end(),
                       R.bundleHash)))
        return false;
      Inventory = std::move(*Inv);
    }
  }
  auto Names = listDirectory(G);
  if (!Names)
    return Names.takeError();
  if (Names->size() > 5)
    return false;
  for (const std::string &N : *Names) {
    if (N == "workers" && Inventory)
      continue;
    // The payload's absent-name record belongs to the payload and goes
    // with it.
    if (N != "staged.pcm" && N != "payload.pcm" && N != "owned.generation" &&
        N != "payload.pcm.inputs")
      return false;
    if (::fstatat(G, N.c_str(), &S, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(S.st_mode))
      return false;
  }
  if (R.state != Cleaning) {
    R.state = Cleaning;
    if (llvm::Error E = writeLocked(Slot, R))
      return std::move(E);
  }
  if (Inventory) {
    for (const BundleNode &Node : Inventory->nodes)
      if (!bundleNodeMatches(Node))
        return false;
    for (auto It = Inventory->nodes.rbegin(); It != Inventory->nodes.rend(); ++It) {
      if (It->relativePath == "owned.generation")
        continue;
      if (!bundleNodeMatches(*It))
        return false;
      std::string Last = llvm::sys::path::filename(It->relativePath).str();
      if (::unlinkat(*It->parent, Last.c_str(),
                     It->isDirectory ? AT_REMOVEDIR : 0) != 0)
        return false;
    }
  }
  for (const char *N : {"payload.pcm", "payload.pcm.inputs", "staged.pcm"})
    if (::unlinkat(G, N, 0) != 0 && errno != ENOENT)
      return false;
  struct stat D;
  if (::fstatat(RootFD, Name.c_str(), &D, AT_SYMLINK_NOFOLLOW) != 0 ||
      uint64_t(D.st_dev) != R.directoryDevice ||
      uint64_t(D.st_ino) != R.directoryInode ||
      ::unlinkat(G, "owned.generation", 0) != 0)
    return false;
  if (::unlinkat(RootFD, Name.c_str(), AT_REMOVEDIR) != 0)
    return false;
  if (::fstat(G, &D) != 0)
    return false;
  return true;
}

struct ModuleBuildCacheLease::Impl {
  std::shared_ptr<ModuleBuildCache> Cache;
  unsigned Slot = 0;
  int FD = -1;
  Record R;
};

ModuleBuildCache::ModuleBuildCache(std::unique_ptr<Impl> I) : I(std::move(I)) {}
ModuleBuildCache::~ModuleBuildCache() = default;
const std::string &ModuleBuildCache::root() const { return I->Root; }

llvm::Expected<std::shared_ptr<ModuleBuildCache>>
ModuleBuildCache::open(llvm::StringRef Root, uint64_t PayloadLimit,
                       unsigned Slots) {
  if (!llvm::sys::path::is_absolute(Root) || Root.contains('\0') ||
      PayloadLimit == 0 || Slots == 0 || Slots > MaxSlots)
    return failure("invalid root or payload/slot limits");
  auto I = std::make_unique<Impl>();
  I->Head.magic = Magic;
  I->Root = Root.str();
  if (::mkdir(I->Root.c_str(), 0700) != 0 && errno != EEXIST)
    return ioError(errno);
  I->RootFD =
      ::open(I->Root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (I->RootFD < 0)
    return ioError(errno);
  struct stat S;
  if (::fstat(I->RootFD, &S) != 0 || !S_ISDIR(S.st_mode))
    return failure("unrecognized root");
  auto OnlyLedger = [&]() -> llvm::Error {
    auto Names = listDirectory(I->RootFD);
    if (!Names)
      return Names.takeError();
    for (const std::string &N : *Names)
      if (N != "ledger-v1")
        return failure("unmarked nonempty namespace");
    return llvm::Error::success();
  };
  if (::fstatat(I->RootFD, "ledger-v1", &S, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return ioError(errno);
    if (llvm::Error E = OnlyLedger())
      return std::move(E);
  }
  I->LedgerFD = ::openat(I->RootFD, "ledger-v1",
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (I->LedgerFD < 0)
    return ioError(errno);
  if (::fstat(I->LedgerFD, &S) != 0 || !S_ISREG(S.st_mode))
    return failure("unrecognized ledger");
  if (int E = ModuleCachePlatform::lockLedger(I->LedgerFD, true))
    return ioError(E);
  int LedgerFD = I->LedgerFD;
  auto Unlock = llvm::make_scope_exit(
      [&] { ModuleCachePlatform::unlockLedger(LedgerFD); });
  if (::fstat(I->LedgerFD, &S) != 0)
    return ioError(errno);
  uint64_t ExpectedSize = 40 + uint64_t(Slots) * SlotBytes;
  if (S.st_size == 0) {
    if (llvm::Error E = OnlyLedger())
      return std::move(E);
    I->Head = {Magic, sizeof(Record), Slots, PayloadLimit, 0};
    if (::ftruncate(I->LedgerFD, off_t(ExpectedSize)) != 0)
      return ioError(errno);
    if (!exactWrite(I->LedgerFD, &I->Head, sizeof(Header), 0))
      return ioError(errno);
    Record Initial;
    Initial.sequence = 1;
    Initial.checksum = checksumOf(Initial);
    for (unsigned Slot = 0; Slot < Slots; ++Slot)
      if (!exactWrite(I->LedgerFD, &Initial, sizeof(Record),
                      slotOffset(Slot) + off_t(sizeof(Record))))
        return ioError(errno);
    if (int E = ModuleCachePlatform::syncData(I->LedgerFD))
      return ioError(E);
  } else {
    Header Found;
    if (uint64_t(S.st_size) != ExpectedSize ||
        !exactRead(I->LedgerFD, &Found, sizeof(Header), 0) ||
        (Found.magic != Magic && Found.magic != EarlierMagic) ||
        Found.recordSize != sizeof(Record) || Found.slots != Slots)
      return failure("incompatible marked ledger or limits");
    I->Head = Found;
    // Fields rewritten in place: the magic of an earlier ledger, and the
    // payload limit, which is the most recent open's.
    auto Rewrite = [&](uint64_t &Field, uint64_t Value,
                       off_t Offset) -> llvm::Error {
      if (Field == Value)
        return llvm::Error::success();
      Field = Value;
      if (!exactWrite(I->LedgerFD, &Field, 8, Offset))
        return ioError(errno);
      if (int E = ModuleCachePlatform::syncData(I->LedgerFD))
        return ioError(E);
      return llvm::Error::success();
    };
    if (llvm::Error E = Rewrite(I->Head.magic, Magic, 0))
      return std::move(E);
    if (llvm::Error E = Rewrite(I->Head.payloadLimit, PayloadLimit, 24))
      return std::move(E);
  }
  return std::shared_ptr<ModuleBuildCache>(new ModuleBuildCache(std::move(I)));
}

llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
ModuleBuildCache::reserve(llvm::StringRef Key, llvm::StringRef SourceGuard,
                          uint64_t Envelope, uint64_t OutputLimit,
                          uint64_t CaptureLimit) {
  Impl &C = *I;
  if (!C.rootMatches())
    return failure("namespace identity changed");
  if (Envelope == 0 || Envelope > C.Head.payloadLimit ||
      SourceGuard.size() >= 1024 || SourceGuard.contains('\0') ||
      !llvm::sys::path::is_absolute(SourceGuard))
    return failure("invalid reservation envelope/source guard");
  std::lock_guard<std::mutex> Guard(C.Mutex);
  if (int E = ModuleCachePlatform::lockLedger(C.LedgerFD, true))
    return ioError(E);
  auto Unlock = llvm::make_scope_exit(
      [&] { ModuleCachePlatform::unlockLedger(C.LedgerFD); });
  if (!C.rootMatches() || !C.ledgerMatches())
    return failure("namespace or ledger identity changed");
  uint64_t Charged = 0;
  std::optional<unsigned> Chosen;
  int LeaseFD = -1;
  auto CloseLease = llvm::make_scope_exit([&] {
    if (LeaseFD >= 0)
      ::close(LeaseFD);
  });
  Record R;
  if (llvm::Error E = C.scanRecords(
          [&](unsigned Slot, const Record &Current) -> llvm::Error {
            if (Charged + Current.charged < Charged)
              return failure("invalid charged total");
            Charged += Current.charged;
            if (Chosen || Current.state != Free)
              return llvm::Error::success();
            auto FD = C.lease(Slot, true, true);
            if (!FD) {
              llvm::consumeError(FD.takeError());
              return llvm::Error::success();
            }
            if (!C.leaseMatches(Slot, *FD, Current)) {
              ::close(*FD);
              return llvm::Error::success();
            }
            Chosen = Slot;
            LeaseFD = *FD;
            R = Current;
            return llvm::Error::success();
          }))
    return std::move(E);
  uint64_t Limit = C.Head.payloadLimit;
  if (!Chosen || Charged > Limit || Envelope > Limit - Charged) {
    if (!exactWrite(C.LedgerFD, &Envelope, 8, 32))
      return ioError(errno);
    return llvm::make_error<ModuleCachePressure>();
  }
  if (R.generation + 1 == 0)
    return failure("generation counter exhausted");
  ++R.generation;
  struct stat LS;
  if (::fstat(LeaseFD, &LS) != 0)
    return ioError(errno);
  R.charged = Envelope;
  R.state = Reserved;
  R.directoryDevice = R.directoryInode = 0;
  R.leaseDevice = uint64_t(LS.st_dev);
  R.leaseInode = uint64_t(LS.st_ino);
  R.outputLimit = OutputLimit;
  R.captureLimit = CaptureLimit;
  R.payloadSize = R.implicitOutputs = 0;
  std::memset(R.bundleHash, 0, sizeof(R.bundleHash));
  std::string Digest = digest(Key);
  std::memset(R.keyDigest, 0, sizeof(R.keyDigest));
  std::memcpy(R.keyDigest, Digest.data(), 64);
  std::memset(R.sourceGuard, 0, sizeof(R.sourceGuard));
  std::memcpy(R.sourceGuard, SourceGuard.data(), SourceGuard.size());
  if (llvm::Error E = C.write(*Chosen, R))
    return std::move(E);
  ++R.sequence;
  std::string Name = generationName(*Chosen, R.generation);
  if (::mkdirat(C.RootFD, Name.c_str(), 0700) != 0)
    return ioError(errno);
  int G = ::openat(C.RootFD, Name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  auto CloseG = llvm::make_scope_exit([&] {
    if (G >= 0)
      ::close(G);
  });
  struct stat GS;
  if (G < 0 || ::fstat(G, &GS) != 0 || !S_ISDIR(GS.st_mode))
    return failure("invalid new generation");
  R.directoryDevice = uint64_t(GS.st_dev);
  R.directoryInode = uint64_t(GS.st_ino);
  std::string Text = marker(*Chosen, R);
  int M = ::openat(G, "owned.generation",
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (M < 0)
    return ioError(errno);
  bool Written = exactWrite(M, Text.data(), Text.size(), 0);
  int WriteErrno = errno;
  int SyncError = Written ? ModuleCachePlatform::syncData(M) : 0;
  ::close(M);
  if (!Written)
    return ioError(WriteErrno);
  if (SyncError)
    return ioError(SyncError);
  if (llvm::Error E = C.write(*Chosen, R))
    return std::move(E);
  ++R.sequence;
  auto L = std::make_unique<ModuleBuildCacheLease::Impl>();
  L->Cache = shared_from_this();
  L->Slot = *Chosen;
  L->FD = LeaseFD;
  LeaseFD = -1;
  L->R = R;
  return std::make_shared<ModuleBuildCacheLease>(std::move(L));
}

llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
ModuleBuildCache::reserveUntil(llvm::StringRef Key, llvm::StringRef SourceGuard,
                               uint64_t Envelope, uint64_t OutputLimit,
                               uint64_t CaptureLimit,
                               std::chrono::steady_clock::time_point Deadline,
                               std::function<bool()> Cancelled,
                               std::function<void()> OnPressure) {
  bool HookCalled = false;
  while (true) {
    if (Cancelled && Cancelled())
      return failure("worker admission cancelled");
    if (std::chrono::steady_clock::now() >= Deadline)
      return failure("worker admission deadline exhausted");
    auto Lease = reserve(Key, SourceGuard, Envelope, OutputLimit, CaptureLimit);
    if (Lease)
      return Lease;
    bool Pressure = false;
    if (llvm::Error Rest = llvm::handleErrors(
            Lease.takeError(),
            [&](const ModuleCachePressure &) { Pressure = true; }))
      return std::move(Rest);
    if (OnPressure && !HookCalled) {
      HookCalled = true;
      OnPressure();
      continue;
    }
    auto Now = std::chrono::steady_clock::now();
    if (Now < Deadline)
      std::this_thread::sleep_for(
          std::min(Now + std::chrono::milliseconds(25), Deadline) - Now);
  }
}

llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
ModuleBuildCache::lookup(llvm::StringRef Key,
                         std::function<bool(llvm::StringRef)> Validator) {
  Impl &C = *I;
  std::string Digest = digest(Key);
  using LeaseOr = llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>;
  auto Candidate = [&](unsigned Slot) -> LeaseOr {
    auto FD = C.lease(Slot, false, false);
    if (!FD) {
      llvm::consumeError(FD.takeError());
      return nullptr;
    }
    int LeaseFD = *FD;
    auto CloseLease = llvm::make_scope_exit([&] {
      if (LeaseFD >= 0)
        ::close(LeaseFD);
    });
    auto R = C.locked<llvm::Expected<Record>>([&] { return C.read(Slot); });
    if (!R)
      return R.takeError();
    if (R->state != Published || llvm::StringRef(R->keyDigest) != Digest ||
        !C.leaseMatches(Slot, LeaseFD, *R))
      return nullptr;
    auto G = C.generation(Slot, *R);
    if (!G)
      return G.takeError();
    int GFD = *G;
    auto CloseG = llvm::make_scope_exit([&] { ::close(GFD); });
    std::string Name = generationName(Slot, R->generation);
    auto Changed = C.changedSincePublication(GFD, *R);
    if (!Changed)
      return Changed.takeError();
    if (!Changed->empty()) {
      log("Owned module generation {0} skipped: its {1} changed", Name,
          *Changed);
      std::lock_guard<std::mutex> Guard(C.Mutex);
      C.Changed.insert(Slot);
      return nullptr;
    }
    llvm::SmallString<256> Payload(C.Root);
    llvm::sys::path::append(Payload, Name, "payload.pcm");
    if (Validator && !Validator(Payload))
      return nullptr;
    auto L = std::make_unique<ModuleBuildCacheLease::Impl>();
    L->Cache = shared_from_this();
    L->Slot = Slot;
    L->FD = LeaseFD;
    LeaseFD = -1;
    L->R = *R;
    return std::make_shared<ModuleBuildCacheLease>(std::move(L));
  };

  std::optional<unsigned> Hint;
  {
    std::lock_guard<std::mutex> Guard(C.Mutex);
    auto It = C.LookupHints.find(Digest);
    if (It != C.LookupHints.end() && It->second < C.slots())
      Hint = It->second;
  }
  if (Hint) {
    auto Found = Candidate(*Hint);
    if (!Found || *Found)
      return Found;
  }
  std::vector<unsigned> Slots;
  // The scan reads every record anyway: the lowest published slot of each
  // other key becomes its hint, so the lookups of a session's first build,
  // one per module, read the whole ledger once rather than once each. A
  // hint is only tried first; a slot that no longer serves its key falls
  // back to a scan, so the answer is the one a scan would give.
  std::vector<std::pair<std::string, unsigned>> Seen;
  if (llvm::Error E = C.locked<llvm::Error>([&]() -> llvm::Error {
        if (!C.rootMatches() || !C.ledgerMatches())
          return failure("namespace or ledger identity changed");
        return C.scanRecords([&](unsigned Slot, const Record &R) {
          if (R.state != Published)
            return llvm::Error::success();
          llvm::StringRef Of(R.keyDigest);
          if (Of == Digest)
            Slots.push_back(Slot);
          else if (!C.LookupHints.count(Of))
            Seen.emplace_back(Of.str(), Slot);
          return llvm::Error::success();
        });
      }))
    return std::move(E);
  if (!Seen.empty()) {
    std::lock_guard<std::mutex> Guard(C.Mutex);
    for (auto &[Of, Slot] : Seen) {
      if (C.LookupHints.size() >= 2 * size_t(C.slots()))
        break;
      C.LookupHints.try_emplace(Of, Slot);
    }
  }
  for (unsigned Slot : Slots) {
    if (Hint && Slot == *Hint)
      continue;
    auto Found = Candidate(Slot);
    if (!Found)
      return Found.takeError();
    if (*Found) {
      std::lock_guard<std::mutex> Guard(C.Mutex);
      if (C.LookupHints.size() >= 2 * size_t(C.slots()))
        C.LookupHints.clear();
      C.LookupHints[Digest] = Slot;
      return Found;
    }
  }
  return nullptr;
}

llvm::Expected<uint32_t> ModuleBuildCache::collect(uint32_t MaxSteps) {
  Impl &C = *I;
  if (!C.rootMatches() || !C.ledgerMatches())
    return failure("namespace or ledger identity changed");
  bool Pressure = false;
  {
    std::unique_lock<std::mutex> Guard(C.Mutex, std::try_to_lock);
    if (!Guard.owns_lock())
      return 0;
    if (ModuleCachePlatform::lockLedger(C.LedgerFD, false) != 0)
      return 0;
    auto Unlock = llvm::make_scope_exit(
        [&] { ModuleCachePlatform::unlockLedger(C.LedgerFD); });
    uint64_t Pending = 0;
    if (!exactRead(C.LedgerFD, &Pending, 8, 32))
      return failure("invalid pressure record");
    if (Pending != 0) {
      uint64_t Sum = 0;
      bool AnyFree = false;
      for (unsigned Slot = 0; Slot < C.slots(); ++Slot) {
        auto R = C.read(Slot);
        if (!R)
          return R.takeError();
        if (Sum + R->charged < Sum)
          return failure("invalid charged total");
        Sum += R->charged;
        AnyFree |= R->state == Free;
      }
      uint64_t Limit = C.Head.payloadLimit;
      if (Sum <= Limit && Pending <= Limit - Sum && AnyFree) {
        uint64_t Zero = 0;
        if (!exactWrite(C.LedgerFD, &Zero, 8, 32))
          return ioError(errno);
      } else {
        Pressure = true;
      }
    }
  }
  uint32_t Steps = std::min<uint32_t>(MaxSteps, 128);
  // Generations a lookup found changed come before the cursor's: the build
  // of their module into another slot holds them off only until it ends.
  // They take at most half the steps, so that long-held ones never stop
  // the cursor.
  std::vector<unsigned> Noticed;
  {
    std::unique_lock<std::mutex> Guard(C.Mutex, std::try_to_lock);
    if (!Guard.owns_lock())
      return 0;
    for (unsigned Slot : C.Changed)
      if (Noticed.size() < (Steps + 1) / 2)
        Noticed.push_back(Slot);
  }
  uint32_t Reclaimed = 0;
  std::string Locks = C.lockFolder();
  for (uint32_t Step = 0; Step < Steps; ++Step) {
    unsigned Slot;
    {
      std::unique_lock<std::mutex> Guard(C.Mutex, std::try_to_lock);
      if (!Guard.owns_lock())
        break;
      if (Step < Noticed.size()) {
        Slot = Noticed[Step];
      } else {
        Slot = C.CollectCursor % C.slots();
        C.CollectCursor = (C.CollectCursor + 1) % C.slots();
      }
    }
    auto Outcome = C.collectSlot(Slot, Pressure, Locks);
    if (!Outcome)
      return Outcome.takeError();
    if (*Outcome == Impl::Collected::Reclaimed)
      ++Reclaimed;
    // A generation due to go that the cursor met is noticed as a lookup's
    // would be: the cursor comes back to it only after every other slot.
    if (*Outcome != Impl::Collected::Busy) {
      std::unique_lock<std::mutex> Guard(C.Mutex, std::try_to_lock);
      if (Guard.owns_lock()) {
        if (*Outcome == Impl::Collected::Waiting)
          C.Changed.insert(Slot);
        else
          C.Changed.erase(Slot);
      }
    }
  }
  return Reclaimed;
}

llvm::Expected<ModuleBuildCache::Impl::Collected>
ModuleBuildCache::Impl::collectSlot(unsigned Slot, bool Pressure,
                                    llvm::StringRef Locks) {
  auto FD = lease(Slot, true, false);
  if (!FD) {
    std::error_code E = llvm::errorToErrorCode(FD.takeError());
    return E == std::errc::resource_unavailable_try_again ||
                   E == std::errc::permission_denied
               ? Collected::Busy
               : Collected::Passed;
  }
  int LeaseFD = *FD;
  auto CloseLease = llvm::make_scope_exit([&] { ::close(LeaseFD); });
  Record R;
  {
    std::unique_lock<std::mutex> Guard(Mutex, std::try_to_lock);
    if (!Guard.owns_lock() ||
        ModuleCachePlatform::lockLedger(LedgerFD, false) != 0)
      return Collected::Busy;
    auto Read = read(Slot);
    ModuleCachePlatform::unlockLedger(LedgerFD);
    if (!Read)
      return Read.takeError();
    R = *Read;
  }
  if (R.state == Free || !leaseMatches(Slot, LeaseFD, R))
    return Collected::Passed;
  // A published generation waits for pressure, unless its payload or
  // bundle changed since publication (damaged on disk, or its payload
  // taken away): nobody is handed it again, and its module goes to
  // another slot, so it goes as soon as nobody holds it.
  if (R.state == Published && !Pressure) {
    auto G = generation(Slot, R);
    if (!G) {
      llvm::consumeError(G.takeError());
      return Collected::Passed;
    }
    auto Changed = changedSincePublication(*G, R);
    ::close(*G);
    if (!Changed) {
      llvm::consumeError(Changed.takeError());
      return Collected::Passed;
    }
    if (Changed->empty())
      return Collected::Passed;
  }
  // The guard is read from a file every process of the project may
  // write: only a lock file of this cache's own lock folder is taken.
  llvm::StringRef Guard(R.sourceGuard);
  llvm::SmallString<256> Normal(Guard);
  llvm::sys::path::remove_dots(Normal, /*remove_dot_dot=*/true);
  if (Normal != Guard || llvm::sys::path::parent_path(Guard) != Locks) {
    vlog("Owned module cache {0}: slot {1} names a lock outside {2}", Root,
         Slot, Locks);
    return Collected::Passed;
  }
  llvm::LockFileManager SourceLock(Guard);
  auto Owned = SourceLock.tryLock();
  if (!Owned) {
    llvm::consumeError(Owned.takeError());
    return Collected::Passed;
  }
  if (!*Owned)
    return Collected::Waiting;
  auto Cleaned = clean(Slot, R);
  if (!Cleaned) {
    vlog("Owned module cache {0}: slot {1} not cleaned: {2}", Root, Slot,
         Cleaned.takeError());
    return Collected::Passed;
  }
  if (!*Cleaned) {
    vlog("Owned module cache {0}: slot {1} is left for a later pass", Root,
         Slot);
    return Collected::Waiting;
  }
  R.charged = 0;
  R.state = Free;
  if (llvm::Error E = writeLocked(Slot, R))
    return std::move(E);
  return Collected::Reclaimed;
}

ModuleBuildCacheLease::ModuleBuildCacheLease(std::unique_ptr<Impl> I)
    : I(std::move(I)) {}

unsigned ModuleBuildCacheLease::slot() const { return I->Slot; }
const Record &ModuleBuildCacheLease::record() const { return I->R; }

std::string ModuleBuildCacheLease::payload() const {
  llvm::SmallString<256> P(I->Cache->root());
  llvm::sys::path::append(P, generationName(I->Slot, I->R.generation),
                          I->R.payloadName);
  return P.str().str();
}

std::string ModuleBuildCacheLease::workers() const {
  llvm::SmallString<256> P(llvm::sys::path::parent_path(payload()));
  llvm::sys::path::append(P, "workers");
  return P.str().str();
}

ModuleBuildCacheLease::~ModuleBuildCacheLease() {
  if (!I)
    return;
  auto &C = *I->Cache->I;
  if (I->R.state != Published) {
    std::optional<Record> Current;
    {
      std::lock_guard<std::mutex> Guard(C.Mutex);
      if (ModuleCachePlatform::lockLedger(C.LedgerFD, true) == 0) {
        auto R = C.read(I->Slot);
        if (!R)
          llvm::consumeError(R.takeError());
        else if (R->generation == I->R.generation &&
                 C.leaseMatches(I->Slot, I->FD, *R))
          Current = *R;
        ModuleCachePlatform::unlockLedger(C.LedgerFD);
      }
    }
    if (Current) {
      auto Cleaned = C.clean(I->Slot, *Current);
      if (!Cleaned) {
        llvm::consumeError(Cleaned.takeError());
      } else if (*Cleaned) {
        Current->charged = 0;
        Current->state = Free;
        llvm::consumeError(C.writeLocked(I->Slot, *Current));
      }
    }
  }
  if (I->FD >= 0)
    ::close(I->FD);
}

llvm::Error ModuleBuildCacheLease::publish() {
  auto &C = *I->Cache->I;
  auto R = C.locked<llvm::Expected<Record>>([&] { return C.read(I->Slot); });
  if (!R)
    return R.takeError();
  if (R->generation != I->R.generation || R->state != Reserved ||
      !C.leaseMatches(I->Slot, I->FD, *R))
    return failure("reservation changed before publication");
  auto GOr = C.generation(I->Slot, *R);
  if (!GOr)
    return GOr.takeError();
  int G = *GOr;
  auto CloseG = llvm::make_scope_exit([&] { ::close(G); });
  struct stat S;
  if (::fstatat(G, "workers", &S, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return ioError(errno);
  } else if (!S_ISDIR(S.st_mode)) {
    return failure("invalid worker root");
  } else {
    int W = ::openat(G, "workers", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (W < 0)
      return ioError(errno);
    auto Names = listDirectory(W);
    if (!Names) {
      ::close(W);
      return Names.takeError();
    }
    bool OnlyMarker = llvm::all_of(
        *Names, [](const std::string &N) { return N == "owned.root"; });
    bool Failed = OnlyMarker && (::unlinkat(W, "owned.root", 0) != 0 ||
                                 ::unlinkat(G, "workers", AT_REMOVEDIR) != 0);
    ::close(W);
    if (Failed)
      return failure("worker root cleanup remains charged");
  }
  auto First = inventoryBundle(G, false);
  if (!First)
    return First.takeError();
  if (First->payloadSize == 0 || First->totalBytes > R->charged ||
      (R->outputLimit != 0 && First->totalBytes > R->outputLimit))
    return failure("invalid stable bundle or output envelope");
  if (llvm::Error E = syncBundle(*First))
    return E;
  int P = ::openat(G, "payload.pcm", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (P < 0)
    return ioError(errno, "open main payload for durability");
  int SyncFailed = ::fsync(P) != 0 ? errno : 0;
  ::close(P);
  if (SyncFailed)
    return ioError(SyncFailed, "sync main payload");
  auto Second = inventoryBundle(G, false);
  if (!Second)
    return Second.takeError();
  if (Second->treeDigest != First->treeDigest ||
      Second->totalBytes != First->totalBytes)
    return failure("bundle changed during publication");
  Record Out = *R;
  Out.state = Published;
  Out.charged = First->totalBytes;
  Out.payloadSize = First->payloadSize;
  Out.implicitOutputs = First->implicitOutputs;
  std::copy(First->treeDigest.begin(), First->treeDigest.end(), Out.bundleHash);
  if (llvm::Error E = C.writeLocked(I->Slot, Out))
    return E;
  I->R = Out;
  if (int E = ModuleCachePlatform::downgrade(I->FD))
    return ioError(E);
  return llvm::Error::success();
}

llvm::Error rejectUnleasedOwnedModuleInputs(const CompilerInvocation &CI,
                                            llvm::StringRef Directory) {
  auto Named = [](llvm::StringRef P) {
    for (auto It = llvm::sys::path::begin(P), End = llvm::sys::path::end(P);
         It != End; ++It)
      if (*It == DirectoryName)
        return true;
    return false;
  };
  auto Owned = [&](llvm::StringRef Given) {
    llvm::SmallString<256> Path(Given);
    if (!llvm::sys::path::is_absolute(Path)) {
      Path = Directory;
      llvm::sys::path::append(Path, Given);
    }
    llvm::sys::path::remove_dots(Path, /*remove_dot_dot=*/true);
    if (Named(Path))
      return true;
    llvm::SmallString<256> Real;
    return !llvm::sys::fs::real_path(Path, Real, false) && Named(Real);
  };
  const auto &HS = CI.getHeaderSearchOpts();
  bool Refused = false;
  for (const auto &Entry : HS.PrebuiltModuleFiles)
    Refused = Refused || Owned(Entry.second);
  for (const std::string &Dir : HS.PrebuiltModulePaths)
    Refused = Refused || Owned(Dir);
  for (const std::string &File : CI.getFrontendOpts().ModuleFiles)
    Refused = Refused || Owned(File);
  if (Refused)
    return failure(
        "explicit prebuilt module input has no owned generation lease");
  return llvm::Error::success();
}

namespace owned {

llvm::Expected<std::optional<ManagedPath>>
identifyManaged(llvm::StringRef GenerationDirectory) {
  llvm::StringRef Root = llvm::sys::path::parent_path(GenerationDirectory);
  if (llvm::sys::path::filename(Root) != DirectoryName)
    return std::nullopt;
  llvm::StringRef Name = llvm::sys::path::filename(GenerationDirectory);
  if (!Name.consume_front("generation-"))
    return failure("invalid managed generation name");
  auto [SlotText, GenerationText] = Name.split('-');
  auto Number = [](llvm::StringRef Text, uint64_t &Value) {
    return !Text.empty() && llvm::all_of(Text, llvm::isDigit) &&
           !Text.getAsInteger(10, Value);
  };
  uint64_t Slot = 0, Generation = 0;
  if (!Number(SlotText, Slot) || Slot >= MaxSlots ||
      !Number(GenerationText, Generation) || Generation == 0)
    return failure("invalid managed generation identifier");
  return ManagedPath{Root.str(), uint32_t(Slot), Generation};
}

llvm::Expected<std::shared_ptr<ModuleBuildCache>>
openManaged(const ManagedPath &Path) {
  static std::mutex RegistryMutex;
  static llvm::StringMap<std::weak_ptr<ModuleBuildCache>> Registry;
  std::lock_guard<std::mutex> Guard(RegistryMutex);
  if (auto Live = Registry.lookup(Path.root).lock())
    return Live;
  int RootFD = ::open(Path.root.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat S;
  auto CloseRoot = llvm::make_scope_exit([&] {
    if (RootFD >= 0)
      ::close(RootFD);
  });
  if (RootFD < 0 || ::fstat(RootFD, &S) != 0 || !S_ISDIR(S.st_mode))
    return failure("unrecognized managed root");
  int LedgerFD =
      ::openat(RootFD, "ledger-v1", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  auto CloseLedger = llvm::make_scope_exit([&] {
    if (LedgerFD >= 0)
      ::close(LedgerFD);
  });
  Header H;
  if (LedgerFD < 0 || ::fstat(LedgerFD, &S) != 0 || !S_ISREG(S.st_mode) ||
      !exactRead(LedgerFD, &H, sizeof(Header), 0) || H.magic != Magic ||
      H.recordSize != sizeof(Record) || H.slots < 1 || H.slots > MaxSlots ||
      H.payloadLimit == 0)
    return failure("unrecognized managed ledger");
  // The geometry the ledger states, never options of this process's own.
  auto Cache =
      ModuleBuildCache::open(Path.root, H.payloadLimit, unsigned(H.slots));
  if (!Cache)
    return Cache.takeError();
  Registry[Path.root] = *Cache;
  return *Cache;
}

} // namespace owned

llvm::Error ModuleBuildCache::validateWorker(llvm::StringRef Unit,
                                             uint64_t OutputLimit) {
  llvm::StringRef Workers = llvm::sys::path::parent_path(Unit);
  auto Managed = identifyManaged(llvm::sys::path::parent_path(Workers));
  if (!Managed)
    return Managed.takeError();
  if (!*Managed || llvm::sys::path::filename(Workers) != "workers")
    return failure("managed worker has no reservation");
  const ManagedPath &M = **Managed;
  auto Cache = openManaged(M);
  if (!Cache)
    return Cache.takeError();
  Impl &C = *(*Cache)->I;
  if (M.slot >= C.slots())
    return failure("managed slot out of range");
  return C.locked<llvm::Error>([&]() -> llvm::Error {
    auto R = C.read(M.slot);
    if (!R)
      return R.takeError();
    uint64_t Envelope = 0;
    if (R->state != Reserved || OutputLimit == 0 ||
        R->generation != M.generation || R->outputLimit != OutputLimit ||
        __builtin_add_overflow(OutputLimit, R->captureLimit, &Envelope) ||
        Envelope != R->charged)
      return failure("managed worker envelope changed");
    auto G = C.generation(M.slot, *R);
    if (!G)
      return G.takeError();
    ::close(*G);
    return llvm::Error::success();
  });
}

llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
ModuleBuildCache::acquireInput(llvm::StringRef Path) {
  llvm::SmallString<256> Input(Path);
  llvm::sys::path::remove_dots(Input, /*remove_dot_dot=*/true);
  llvm::SmallString<256> Real;
  if (!llvm::sys::fs::real_path(Input, Real))
    Input = Real;
  auto Managed = identifyManaged(llvm::sys::path::parent_path(Input));
  if (!Managed)
    return Managed.takeError();
  if (!*Managed)
    return nullptr;
  const ManagedPath &M = **Managed;
  if (llvm::sys::path::filename(Input) != "payload.pcm")
    return failure("unknown managed input filename");
  auto Cache = openManaged(M);
  if (!Cache)
    return Cache.takeError();
  Impl &C = *(*Cache)->I;
  if (M.slot >= C.slots())
    return failure("managed slot out of range");
  // The shared lease keeps the generation as it is while it is checked.
  auto FD = C.lease(M.slot, /*Exclusive=*/false, /*Create=*/false);
  if (!FD)
    return FD.takeError();
  int LeaseFD = *FD;
  auto CloseLease = llvm::make_scope_exit([&] {
    if (LeaseFD >= 0)
      ::close(LeaseFD);
  });
  auto R = C.locked<llvm::Expected<Record>>([&] { return C.read(M.slot); });
  if (!R)
    return R.takeError();
  if (R->generation != M.generation || R->state != Published ||
      !C.leaseMatches(M.slot, LeaseFD, *R))
    return failure("managed input retired or identity changed");
  auto G = C.generation(M.slot, *R);
  if (!G)
    return G.takeError();
  int GFD = *G;
  auto CloseG = llvm::make_scope_exit([&] { ::close(GFD); });
  struct stat S;
  if (::fstatat(GFD, "payload.pcm", &S, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(S.st_mode) || uint64_t(S.st_size) != R->payloadSize)
    return failure("managed input payload changed");
  auto Inventory = inventoryBundle(GFD, /*AllowStaged=*/false);
  if (!Inventory)
    return Inventory.takeError();
  if (Inventory->totalBytes != R->charged ||
      Inventory->payloadSize != uint64_t(S.st_size) ||
      Inventory->implicitOutputs != R->implicitOutputs ||
      !std::equal(Inventory->treeDigest.begin(), Inventory->treeDigest.end(),
                  R->bundleHash))
    return failure("managed input bundle changed");
  auto L = std::make_unique<ModuleBuildCacheLease::Impl>();
  L->Cache = *Cache;
  L->Slot = M.slot;
  L->FD = LeaseFD;
  LeaseFD = -1;
  L->R = *R;
  return std::make_shared<ModuleBuildCacheLease>(std::move(L));
}

} // namespace clangd
} // namespace clang
