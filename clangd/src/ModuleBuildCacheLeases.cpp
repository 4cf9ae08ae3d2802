//===--- ModuleBuildCacheLeases.cpp - Leases on owned generations ---------===//
//
// A process's hold on one generation slot: the builder's exclusive lease on
// its reservation until publication, readers' shared ones after, and the
// leases a worker takes on the module files it reads.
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

// Takes ownership of the handle, including its open lease descriptor, which the destructor closes.
ModuleBuildCacheLease::ModuleBuildCacheLease(std::unique_ptr<Impl> I)
    : I(std::move(I)) {}

unsigned ModuleBuildCacheLease::slot() const { return I->Slot; }
const Record &ModuleBuildCacheLease::record() const { return I->R; }

// Built from the slot and generation of the lease's own record copy, without reading the ledger:
// slot 3, generation 7 gives generation-3-7 under the root, followed by the record's payload name.
std::string ModuleBuildCacheLease::payload() const {
  llvm::SmallString<256> P(I->Cache->root());
  llvm::sys::path::append(P, generationName(I->Slot, I->R.generation),
                          I->R.payloadName);
  return P.str().str();
}

std::string ModuleBuildCacheLease::workers() const {
  // The payload lies directly in the generation folder, so its parent is that folder and workers
  // is the payload's sibling.
  llvm::SmallString<256> P(llvm::sys::path::parent_path(payload()));
  llvm::sys::path::append(P, "workers");
  return P.str().str();
}

// Dropping a published lease just closes its descriptor, which ends the lock. Dropping an
// unpublished one abandons the build: the generation is cleaned and the slot freed first, while
// the descriptor still holds the lease. Errors are swallowed because a destructor has no caller to
// return them to.
ModuleBuildCacheLease::~ModuleBuildCacheLease() {
  if (!I)
    return;
  auto &C = *I->Cache->I;
  if (I->R.state != Published) {
    std::optional<Record> Current;
    {
      // This scope must end before writeLocked below, which takes the same non-recursive mutex and
      // the ledger lock itself.
      std::lock_guard<std::mutex> Guard(C.Mutex);
      if (ModuleCachePlatform::lockLedger(C.LedgerFD, true) == 0) {
        auto R = C.read(I->Slot);
        // The ledger may have moved on since this lease copied its record. Cleaning goes ahead
        // only if the slot still has this generation and the lease file is still the one the
        // record names; otherwise the slot is left alone.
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
        // Charge and state go back in one record write, so no reader of the ledger sees a free
        // slot that is still charged. When clean reports false, the slot is not freed here.
        Current->charged = 0;
        Current->state = Free;
        llvm::consumeError(C.writeLocked(I->Slot, *Current));
      }
    }
  }
  if (I->FD >= 0)
    ::close(I->FD);
}

// Turns the reservation into a readable generation in a fixed order: confirm the record, remove
// the worker root, measure, flush to disk, measure again, write the Published record, and finally
// share the lease. A failure before the record is written leaves this lease unpublished, so its
// destructor cleans up.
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
  llvm::scope_exit CloseG([&] { ::close(G); });
  struct stat S;
  // A missing worker root is fine; any other failure to look at it stops publication.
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
    // The folder is removed only when nothing but its marker is left. Anything else stays where it
    // is, for the inventory below to judge.
    bool OnlyMarker = llvm::all_of(
        *Names, [](const std::string &N) { return N == "owned.root"; });
    // The marker goes first because AT_REMOVEDIR succeeds only on an empty directory.
    bool Failed = OnlyMarker && (::unlinkat(W, "owned.root", 0) != 0 ||
                                 ::unlinkat(G, "workers", AT_REMOVEDIR) != 0);
    ::close(W);
    if (Failed)
      return failure("worker root cleanup remains charged");
  }
  // Taken after the worker root is gone, with the same AllowStaged value that later readers use,
  // so the digest recorded here is comparable with theirs.
  auto First = inventoryBundle(G, false);
  if (!First)
    return First.takeError();
  // Until publication, charged is the reserved envelope, and an output limit of 0 means no
  // separate limit. With charged 1000 and a limit of 600, a bundle of 700 bytes is refused
  // although it fits the charge.
  if (First->payloadSize == 0 || First->totalBytes > R->charged ||
      (R->outputLimit != 0 && First->totalBytes > R->outputLimit))
    return failure("invalid stable bundle or output envelope");
  // The files must reach the disk before the record does; otherwise a crash could leave a
  // Published record describing data that was lost.
  if (llvm::Error E = syncBundle(*First))
    return E;
  int P = ::openat(G, "payload.pcm",
                   ModuleCachePlatform::flushAccess() | O_NOFOLLOW | O_CLOEXEC);
  if (P < 0)
    return ioError(errno, "open main payload for durability");
  // The error number is saved before close, which may overwrite errno.
  int SyncFailed = ::fsync(P) != 0 ? errno : 0;
  ::close(P);
  if (SyncFailed)
    return ioError(SyncFailed, "sync main payload");
  // A second inventory shows whether anything was altered while the files were being flushed; the
  // record must describe the tree that was synced.
  auto Second = inventoryBundle(G, false);
  if (!Second)
    return Second.takeError();
  if (Second->treeDigest != First->treeDigest ||
      Second->totalBytes != First->totalBytes)
    return failure("bundle changed during publication");
  Record Out = *R;
  Out.state = Published;
  // The charge shrinks from the envelope to the real size: 1000 reserved and 450 written leaves
  // 450 charged. Readers later compare their own total with this value.
  Out.charged = First->totalBytes;
  Out.payloadSize = First->payloadSize;
  Out.implicitOutputs = First->implicitOutputs;
  std::copy(First->treeDigest.begin(), First->treeDigest.end(), Out.bundleHash);
  if (llvm::Error E = C.writeLocked(I->Slot, Out))
    return E;
  // Assigned only after the ledger write succeeded, since the destructor decides by this state
  // whether to clean up. writeLocked has advanced Out's sequence, so the copy matches the stored
  // record.
  I->R = Out;
  // Readers need a shared lock, which the exclusive one holds off, so the generation opens to them
  // here, once its record already says Published.
  if (int E = ModuleCachePlatform::downgrade(I->FD))
    return ioError(E);
  return llvm::Error::success();
}

namespace owned {

llvm::Expected<std::optional<ManagedPath>>
identifyManaged(llvm::StringRef GenerationDirectory) {
  llvm::StringRef Root = llvm::sys::path::parent_path(GenerationDirectory);
  // A parent folder of another name means an ordinary path, not an error. Past this point a
  // malformed name is an error, so a broken generation path cannot pass as unmanaged.
  if (llvm::sys::path::filename(Root) != DirectoryName)
    return std::nullopt;
  llvm::StringRef Name = llvm::sys::path::filename(GenerationDirectory);
  if (!Name.consume_front("generation-"))
    return failure("invalid managed generation name");
  auto [SlotText, GenerationText] = Name.split('-');
  // The digit test keeps out signs and further dashes, and getAsInteger returns true on overflow.
  // So generation-3-7 yields slot 3 and generation 7, while generation-3-7-1 fails on the text
  // "7-1".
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
  // The registry holds weak pointers, so it does not keep a cache open; once the last holder is
  // gone, the next call opens it again. The mutex is held throughout, so two threads cannot open
  // the same root twice.
  static std::mutex RegistryMutex;
  static llvm::StringMap<std::weak_ptr<ModuleBuildCache>> Registry;
  std::lock_guard<std::mutex> Guard(RegistryMutex);
  if (auto Live = Registry.lookup(Path.root).lock())
    return Live;
  int RootFD = ::open(Path.root.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat S;
  llvm::scope_exit CloseRoot([&] {
    if (RootFD >= 0)
      ::close(RootFD);
  });
  if (RootFD < 0 || ::fstat(RootFD, &S) != 0 || !S_ISDIR(S.st_mode))
    return failure("unrecognized managed root");
  int LedgerFD =
      ::openat(RootFD, "ledger-v1", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  llvm::scope_exit CloseLedger([&] {
    if (LedgerFD >= 0)
      ::close(LedgerFD);
  });
  Header H;
  // The header is checked before its values are used: the slot bound also makes the narrowing to
  // unsigned below lossless.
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
  // A unit lies at root/generation-3-7/workers/unit, so its parent is the worker root and the
  // folder above that names the generation.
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
  // Record and directory are checked under one hold of the ledger lock, so the record cannot
  // change between the two steps.
  return C.locked<llvm::Error>([&]() -> llvm::Error {
    auto R = C.read(M.slot);
    if (!R)
      return R.takeError();
    uint64_t Envelope = 0;
    // The worker's limit must be the one reserved, and limit plus capture limit must give the
    // charge exactly: 600 and 400 need a charge of 1000. The overflow check keeps a wrapped sum
    // from matching.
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
  // real_path returns an error code, so this branch is success: a symlink to a payload is then
  // recognized by its target. On failure the lexically cleaned path is used.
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
  llvm::scope_exit CloseLease([&] {
    if (LeaseFD >= 0)
      ::close(LeaseFD);
  });
  // Read after the lease is held; a record read earlier could describe a generation reclaimed
  // before the lock was taken.
  auto R = C.locked<llvm::Expected<Record>>([&] { return C.read(M.slot); });
  if (!R)
    return R.takeError();
  // Slots are reused, so a path to generation-3-7 is refused once slot 3 has moved on to
  // generation 8.
  if (R->generation != M.generation || R->state != Published ||
      !C.leaseMatches(M.slot, LeaseFD, *R))
    return failure("managed input retired or identity changed");
  auto G = C.generation(M.slot, *R);
  if (!G)
    return G.takeError();
  int GFD = *G;
  llvm::scope_exit CloseG([&] { ::close(GFD); });
  struct stat S;
  // The size comparison is cheap and comes before the walk over the whole bundle.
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
  // The descriptor now belongs to the lease; -1 keeps the scope exit from closing it and so
  // dropping the lock.
  LeaseFD = -1;
  L->R = *R;
  return std::make_shared<ModuleBuildCacheLease>(std::move(L));
}

} // namespace clangd
} // namespace clang
