//===--- ModuleBuildCacheDetail.h - The owned cache's handles -------------===//
//
// The handles of an open owned module cache and of a lease on one of its
// slots, and the file helpers the cache's units share: the ledger and its
// records, the bundle inventory, the cache and its leases. Private to them.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDCACHEDETAIL_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDCACHEDETAIL_H

#include "ModuleBuildCache.h"
#include "ModuleCachePlatform.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace clang {
namespace clangd {

namespace owned {

/// Moves exactly Length bytes at Offset, resuming after interrupts and short
/// transfers.
bool exactWrite(int FD, const void *Bytes, size_t Length, off_t Offset);
bool exactRead(int FD, void *Buffer, size_t Length, off_t Offset);
/// Where a slot's two record copies lie in the ledger.
off_t slotOffset(unsigned Slot);
bool sameNode(const struct stat &A, const struct stat &B);
/// The names in an open directory but "." and "..". It stops once it has
/// more than Limit, so a caller that refuses that many never holds them all.
llvm::Expected<std::vector<std::string>>
listDirectory(int FD, size_t Limit = std::numeric_limits<size_t>::max());
/// Whether the file Name in the directory holds exactly Text.
bool markerHolds(int DirFD, const char *Name, llvm::StringRef Text);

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
  /// Slots in a hole of the file were never written: they are the initial
  /// record without a read, so a new cache's scans read only what was
  /// written. Every slot write is synced under the ledger lock the scan
  /// holds, so the system reports it as data. The system is asked again
  /// only past the stretch of data it named last.
  template <typename EachFn> llvm::Error scanRecords(EachFn Each) {
    auto Batch = std::make_unique<Record[]>(32);
    uint64_t End = uint64_t(slotOffset(slots()));
    uint64_t DataAt = 0, DataEnd = 0;
    for (unsigned First = 0; First < slots(); First += 16) {
      unsigned Count = std::min(16u, slots() - First);
      uint64_t At = uint64_t(slotOffset(First));
      if (At >= DataEnd) {
        DataAt = ModuleCachePlatform::dataFrom(LedgerFD, At, End);
        DataEnd = DataAt < End
                      ? ModuleCachePlatform::holeFrom(LedgerFD, DataAt, End)
                      : End;
      }
      bool Hole = DataAt >= At + Count * SlotBytes;
      if (!Hole &&
          !exactRead(LedgerFD, Batch.get(), Count * SlotBytes, off_t(At)))
        return failure("truncated ledger");
      for (unsigned I = 0; I < Count; ++I) {
        auto Current = Hole ? std::optional<Record>(initialRecord())
                            : newestRecord(Batch[2 * I], Batch[2 * I + 1]);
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

struct ModuleBuildCacheLease::Impl {
  std::shared_ptr<ModuleBuildCache> Cache;
  unsigned Slot = 0;
  int FD = -1;
  Record R;
};

} // namespace clangd
} // namespace clang

#endif
