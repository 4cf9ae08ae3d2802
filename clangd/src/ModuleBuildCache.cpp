//===--- ModuleBuildCache.cpp - Module files shared by every clangd -------===//
//
// Opening an owned module cache, reserving, finding and collecting its
// generations; the ledger, bundles and leases have units of their own.
//
//===----------------------------------------------------------------------===//

#include "ModuleBuildCache.h"
#include "ModuleBuildCacheDetail.h"
#include "ModuleBuildWorker.h"
#include "ModuleCachePlatform.h"
#include "ModuleSourceLock.h"
#include "support/Logger.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "clang/Lex/HeaderSearchOptions.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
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

// Shares a fixed number of slots between processes through a ledger file, where each slot's record
// names one generation folder under the root. Reserving charges a free slot and makes its folder,
// lookup leases a published generation by key, and collection removes folders that are due to go
// and frees their slots. A slot's lease guards its generation, while the in-process mutex and the
// ledger's file lock guard the records. A reservation that doesn't fit leaves its size in the
// ledger header, and collection reads it there to decide whether published generations must make
// room.
char ModuleCachePressure::ID;

void ModuleCachePressure::log(llvm::raw_ostream &OS) const {
  OS << "owned module cache: payload or generation admission exhausted";
}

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
  // A missing folder is a finished job only while the root is still the one opened; another open
  // error keeps the slot from being freed.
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
      // Removing a directory fails unless it is empty, so a name that arrived after the listing,
      // or a failed unlink above, leaves the folder in place.
      Removed = ::unlinkat(RootFD, Name.c_str(), AT_REMOVEDIR) == 0;
    }
  }
  ::close(G);
  if (!Removed)
    vlog("Owned module cache {0}: left {1}, which no record names", Root, Name);
  return true;
}

// Brings the slot to Cleaned: first the folder goes, then the record says so. If the process ends
// in between, the record still names the folder, and the next pass finds it gone and only writes
// the state. False means the generation stays for now, and R is updated in place because
// collectSlot goes on to free it.
llvm::Expected<bool> ModuleBuildCache::Impl::clean(unsigned Slot, Record &R) {
  std::string Name = generationName(Slot, R.generation);
  if (R.directoryDevice == 0 || R.directoryInode == 0) {
    if (!removeUnrecorded(Slot, R))
      return false;
  } else {
    // A generation folder that is already gone counts as cleaned.
    struct stat S;
    // ENOENT counts only under the root this cache opened; in a replaced root the name would be
    // missing for another reason.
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

// Checks everything first, then records Cleaning, then deletes the payload and the bundle. An
// entry it doesn't expect gives false and stops the removal. A pass that ends midway leaves the
// state at Cleaning, so the next one accepts that markers or files are already missing.
llvm::Expected<bool> ModuleBuildCache::Impl::removeGeneration(unsigned Slot,
                                                              Record &R) {
  std::string Name = generationName(Slot, R.generation);
  auto GOr = generation(Slot, R);
  if (!GOr) {
    llvm::consumeError(GOr.takeError());
    return false;
  }
  int G = *GOr;
  llvm::scope_exit CloseG([&] { ::close(G); });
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
    llvm::scope_exit CloseW([&] { ::close(W); });
    auto Names = listDirectory(W);
    if (!Names)
      return Names.takeError();
    // No unit is left, so there is nothing to inventory: the folder goes at once and Inventory
    // stays empty. The marker may be gone from an earlier pass that stopped before the folder was
    // removed.
    if (Names->empty() || (Names->size() == 1 && (*Names)[0] == "owned.root")) {
      if ((::unlinkat(W, "owned.root", 0) != 0 && errno != ENOENT) ||
          ::unlinkat(G, "workers", AT_REMOVEDIR) != 0)
        return false;
    } else {
      // In the Cleaning state the walk is lenient, since an earlier pass may have deleted the
      // unit's marker but not the unit's folder.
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
  // Five names are possible: workers, staged.pcm, payload.pcm, payload.pcm.inputs and
  // owned.generation.
  if (Names->size() > 5)
    return false;
  for (const std::string &N : *Names) {
    // The folder is accepted only when its contents were inventoried above.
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
  // Written before the deletions below, so that a later pass doesn't hold a half-deleted bundle to
  // the sizes and digest of its publication.
  if (R.state != Cleaning) {
    R.state = Cleaning;
    if (llvm::Error E = writeLocked(Slot, R))
      return std::move(E);
  }
  if (Inventory) {
    // A first pass over all nodes, so that a mismatch known by now stops the removal before a node
    // is deleted; each node is compared again right before its own unlink.
    for (const BundleNode &Node : Inventory->nodes)
      if (!bundleNodeMatches(Node))
        return false;
    // The inventory lists a folder before its contents, so the reverse order empties each folder
    // before removing it: workers/unit-a/bundle.unit, then workers/unit-a, then workers. The
    // generation's marker is passed over, to outlive the files it vouches for.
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
  // Without an inventory this loop does the deleting; after one the names are already gone and
  // ENOENT is expected.
  for (const char *N : {"payload.pcm", "payload.pcm.inputs", "staged.pcm"})
    if (::unlinkat(G, N, 0) != 0 && errno != ENOENT)
      return false;
  struct stat D;
  // The marker goes only while the name under the root still leads to the recorded folder, and it
  // is the last file to go.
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

ModuleBuildCache::ModuleBuildCache(std::unique_ptr<Impl> I) : I(std::move(I)) {}
ModuleBuildCache::~ModuleBuildCache() = default;
const std::string &ModuleBuildCache::root() const { return I->Root; }

// Opens the root and its ledger, creating either if absent. An empty ledger is set up with the
// given limits; a filled one must agree on record size and slot count, while a different payload
// limit replaces the stored one. Sizing and checking happen under the ledger lock, so two
// processes opening a new root don't both set it up.
llvm::Expected<std::shared_ptr<ModuleBuildCache>>
ModuleBuildCache::open(llvm::StringRef Root, uint64_t PayloadLimit,
                       unsigned Slots) {
  if (!llvm::sys::path::is_absolute(Root) || Root.contains('\0') ||
      PayloadLimit == 0 || Slots == 0 || Slots > MaxSlots)
    return failure("invalid root or payload/slot limits");
  auto I = std::make_unique<Impl>();
  I->Head.magic = Magic;
  I->Root = Root.str();
  // mkdir makes the last component only, so the parent must exist. EEXIST is the usual case of a
  // root already in use.
  if (::mkdir(I->Root.c_str(), 0700) != 0 && errno != EEXIST)
    return ioError(errno);
  I->RootFD =
      ::open(I->Root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (I->RootFD < 0)
    return ioError(errno);
  struct stat S;
  if (::fstat(I->RootFD, &S) != 0 || !S_ISDIR(S.st_mode))
    return failure("unrecognized root");
  // Keeps the cache from adopting a folder that holds something else. It runs before the ledger
  // file is created, so a refused folder gains no file, and again when the ledger turns out to be
  // empty.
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
  llvm::scope_exit Unlock(
      [&] { ModuleCachePlatform::unlockLedger(LedgerFD); });
  // Taken again under the lock, because another process may have filled the ledger since the first
  // fstat.
  if (::fstat(I->LedgerFD, &S) != 0)
    return ioError(errno);
  // The header takes 40 bytes, with the payload limit at offset 24 and the size of a refused
  // reservation at offset 32. With 4 slots the file is 40 + 4 * SlotBytes long.
  uint64_t ExpectedSize = 40 + uint64_t(Slots) * SlotBytes;
  if (S.st_size == 0) {
    if (llvm::Error E = OnlyLedger())
      return std::move(E);
    I->Head = {Magic, sizeof(Record), Slots, PayloadLimit, 0};
    if (::ftruncate(I->LedgerFD, off_t(ExpectedSize)) != 0)
      return ioError(errno);
    if (!exactWrite(I->LedgerFD, &I->Head, sizeof(Header), 0))
      return ioError(errno);
    // The slots stay zero: newestRecord reads a never written copy 1 as the
    // initial record, so only the header needs writing and syncing.
    if (int E = ModuleCachePlatform::syncData(I->LedgerFD))
      return ioError(E);
  } else {
    Header Found;
    if (uint64_t(S.st_size) != ExpectedSize ||
        !exactRead(I->LedgerFD, &Found, sizeof(Header), 0) ||
        Found.magic != Magic ||
        Found.recordSize != sizeof(Record) || Found.slots != Slots)
      return failure("incompatible marked ledger or limits");
    I->Head = Found;
    // The payload limit is the most recent open's.
    if (I->Head.payloadLimit != PayloadLimit) {
      I->Head.payloadLimit = PayloadLimit;
      // Writes just the limit's 8 bytes, so a pending reservation size next to it is kept.
      if (!exactWrite(I->LedgerFD, &I->Head.payloadLimit, 8, 24))
        return ioError(errno);
      if (int E = ModuleCachePlatform::syncData(I->LedgerFD))
        return ioError(E);
    }
  }
  return std::shared_ptr<ModuleBuildCache>(new ModuleBuildCache(std::move(I)));
}

// Takes the first free slot whose lease it can get and writes the record twice: once with the
// charge and the new generation number, and once more when the folder and its marker exist. The
// mutex and the ledger lock are held throughout, so no other reservation can spend the same bytes.
// When bytes or slots run out the error is ModuleCachePressure, which reserveUntil retries.
llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
ModuleBuildCache::reserve(llvm::StringRef Key, llvm::StringRef SourceGuard,
                          uint64_t Envelope, uint64_t OutputLimit,
                          uint64_t CaptureLimit) {
  Impl &C = *I;
  if (!C.rootMatches())
    return failure("namespace identity changed");
  // An envelope above the limit could never fit, so it fails outright instead of being reported as
  // pressure. The source guard must have no NUL, since collectSlot reads it back as a C string.
  if (Envelope == 0 || Envelope > C.Head.payloadLimit ||
      SourceGuard.size() >= 1024 || SourceGuard.contains('\0') ||
      !llvm::sys::path::is_absolute(SourceGuard))
    return failure("invalid reservation envelope/source guard");
  std::lock_guard<std::mutex> Guard(C.Mutex);
  if (int E = ModuleCachePlatform::lockLedger(C.LedgerFD, true))
    return ioError(E);
  llvm::scope_exit Unlock(
      [&] { ModuleCachePlatform::unlockLedger(C.LedgerFD); });
  if (!C.rootMatches() || !C.ledgerMatches())
    return failure("namespace or ledger identity changed");
  // The scan goes on after a slot is chosen, because the charges of all slots are needed for the
  // total.
  uint64_t Charged = 0;
  std::optional<unsigned> Chosen;
  int LeaseFD = -1;
  llvm::scope_exit CloseLease([&] {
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
            // A slot whose lease can't be had is passed over, not treated as a failure; a later
            // free slot may do.
            if (!FD) {
              llvm::consumeError(FD.takeError());
              return llvm::Error::success();
            }
            if (!C.leaseMatches(Slot, *FD, Current)) {
              ::close(*FD);
              return llvm::Error::success();
            }
            Chosen = Slot;
            // From here CloseLease owns the descriptor and closes it on every early return.
            LeaseFD = *FD;
            R = Current;
            return llvm::Error::success();
          }))
    return std::move(E);
  uint64_t Limit = C.Head.payloadLimit;
  // Comparing with what is left avoids an overflowing sum: with a limit of 100 and 70 charged, 30
  // fits and 31 does not. Charged is tested first because a later open may have lowered the limit
  // below it, and the subtraction would then wrap.
  if (!Chosen || Charged > Limit || Envelope > Limit - Charged) {
    // Tells collect, in whichever process it runs, how much room is wanted. It is written for a
    // lack of free slots as well as of bytes.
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
  // Zero says that no folder is recorded yet; clean then goes through removeUnrecorded.
  R.directoryDevice = R.directoryInode = 0;
  R.leaseDevice = uint64_t(LS.st_dev);
  R.leaseInode = uint64_t(LS.st_ino);
  R.outputLimit = OutputLimit;
  R.captureLimit = CaptureLimit;
  R.payloadSize = R.implicitOutputs = 0;
  std::memset(R.bundleHash, 0, sizeof(R.bundleHash));
  std::string Digest = digest(Key);
  std::memset(R.keyDigest, 0, sizeof(R.keyDigest));
  // The field is cleared first because lookup reads it as a C string and needs the zero after the
  // 64 characters.
  std::memcpy(R.keyDigest, Digest.data(), 64);
  std::memset(R.sourceGuard, 0, sizeof(R.sourceGuard));
  std::memcpy(R.sourceGuard, SourceGuard.data(), SourceGuard.size());
  // The record comes before the folder. The other way round, a process ending in between would
  // leave a folder under a number the ledger hasn't used, and the slot's next reservation would
  // fail with EEXIST on it. An error below leaves the slot Reserved and charged, with its lease
  // released, for collect to clean.
  if (llvm::Error E = C.write(*Chosen, R))
    return std::move(E);
  ++R.sequence;
  std::string Name = generationName(*Chosen, R.generation);
  if (::mkdirat(C.RootFD, Name.c_str(), 0700) != 0)
    return ioError(errno);
  int G = ::openat(C.RootFD, Name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  llvm::scope_exit CloseG([&] {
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
  // Saved before the calls below can overwrite it.
  int WriteErrno = errno;
  int SyncError = Written ? ModuleCachePlatform::syncData(M) : 0;
  ::close(M);
  if (!Written)
    return ioError(WriteErrno);
  if (SyncError)
    return ioError(SyncError);
  // Only now does the record name the folder's device and inode, so a recorded folder is one whose
  // marker was written and synced.
  if (llvm::Error E = C.write(*Chosen, R))
    return std::move(E);
  ++R.sequence;
  auto L = std::make_unique<ModuleBuildCacheLease::Impl>();
  L->Cache = shared_from_this();
  L->Slot = *Chosen;
  L->FD = LeaseFD;
  // The lease object has taken the descriptor; -1 keeps CloseLease from closing it.
  LeaseFD = -1;
  L->R = R;
  return std::make_shared<ModuleBuildCacheLease>(std::move(L));
}

// Calls reserve until it succeeds, the caller cancels or the deadline passes; both conditions are
// tested before each attempt, so an expired deadline means no attempt at all. At the first
// pressure OnPressure runs once and the retry follows without a pause. Errors other than pressure
// end the loop at once.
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
    // The pause is cut to the time left: with 10 ms to go it sleeps 10 ms, not 25, and the next
    // round reports the deadline. The test keeps the duration from going negative.
    if (Now < Deadline)
      std::this_thread::sleep_for(
          std::min(Now + std::chrono::milliseconds(25), Deadline) - Now);
  }
}

// Tries the remembered slot for the key first, then scans the ledger for all published slots with
// that key and tries them in turn. A null lease is a plain miss; an error is a failed read or
// check.
llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
ModuleBuildCache::lookup(llvm::StringRef Key,
                         std::function<bool(llvm::StringRef)> Validator) {
  Impl &C = *I;
  std::string Digest = digest(Key);
  using LeaseOr = llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>;
  // The lease is taken before the record is read. collectSlot needs the same lease before it
  // cleans a slot, so the generation can't be removed between the check and the hand-over.
  auto Candidate = [&](unsigned Slot) -> LeaseOr {
    auto FD = C.lease(Slot, false, false);
    if (!FD) {
      llvm::consumeError(FD.takeError());
      return nullptr;
    }
    int LeaseFD = *FD;
    llvm::scope_exit CloseLease([&] {
      if (LeaseFD >= 0)
        ::close(LeaseFD);
    });
    // The locks cover only this read; the file checks that follow run without holding up other
    // users of the ledger.
    auto R = C.locked<llvm::Expected<Record>>([&] { return C.read(Slot); });
    if (!R)
      return R.takeError();
    // A hint or a scan result may be out of date by now, so state, key and lease are checked
    // against the fresh record.
    if (R->state != Published || llvm::StringRef(R->keyDigest) != Digest ||
        !C.leaseMatches(Slot, LeaseFD, *R))
      return nullptr;
    auto G = C.generation(Slot, *R);
    if (!G)
      return G.takeError();
    int GFD = *G;
    llvm::scope_exit CloseG([&] { ::close(GFD); });
    std::string Name = generationName(Slot, R->generation);
    auto Changed = C.changedSincePublication(GFD, *R);
    if (!Changed)
      return Changed.takeError();
    if (!Changed->empty()) {
      log("Owned module generation {0} skipped: its {1} changed", Name,
          *Changed);
      std::lock_guard<std::mutex> Guard(C.Mutex);
      // collect takes these slots ahead of its cursor.
      C.Changed.insert(Slot);
      return nullptr;
    }
    llvm::SmallString<256> Payload(C.Root);
    llvm::sys::path::append(Payload, Name, "payload.pcm");
    // A rejected payload is only a miss for this caller; the slot isn't noted as changed.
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
    // The hint is copied out and the mutex released, because Candidate locks the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> Guard(C.Mutex);
    auto It = C.LookupHints.find(Digest);
    if (It != C.LookupHints.end() && It->second < C.slots())
      Hint = It->second;
  }
  if (Hint) {
    auto Found = Candidate(*Hint);
    // Returns both an error and a hit; only a null lease goes on to the scan.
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
      // Bounds the map: with 64 slots, seeding stops at 128 hints. The slot found below must get
      // in, so there a full map is cleared instead.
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

// Runs up to MaxSteps slots, at most 128, and returns how many were freed. Its bookkeeping mostly
// uses try-locks, so a busy mutex or ledger ends the pass early with the count so far rather than
// making a build wait.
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
    llvm::scope_exit Unlock(
        [&] { ModuleCachePlatform::unlockLedger(C.LedgerFD); });
    uint64_t Pending = 0;
    if (!exactRead(C.LedgerFD, &Pending, 8, 32))
      return failure("invalid pressure record");
    // A reservation was refused earlier. With a limit of 100 and 60 charged, a pending 30 fits
    // once a slot is free, so the request is cleared; a pending 50 turns on Pressure, and
    // published generations become candidates too.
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
    // Half is rounded up: of 5 steps, 3 may go to noticed slots and 2 stay for the cursor.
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
        // The cursor outlives the call, so successive passes work through all slots and wrap at
        // the last.
        Slot = C.CollectCursor % C.slots();
        C.CollectCursor = (C.CollectCursor + 1) % C.slots();
      }
    }
    // Called without the mutex, which collectSlot locks for itself.
    auto Outcome = C.collectSlot(Slot, Pressure, Locks);
    if (!Outcome)
      return Outcome.takeError();
    if (*Outcome == Impl::Collected::Reclaimed)
      ++Reclaimed;
    // A generation due to go that the cursor met is noticed as a lookup's
    // would be: the cursor comes back to it only after every other slot.
    // Noting it waits for the mutex: skipped while a build held it, the
    // generation stayed until the cursor came back, some ten minutes on.
    if (*Outcome == Impl::Collected::Waiting) {
      std::lock_guard<std::mutex> Guard(C.Mutex);
      C.Changed.insert(Slot);
    } else if (*Outcome != Impl::Collected::Busy) {
      // Freed, or nothing to do: the slot loses its place among the noticed ones. A Busy slot
      // keeps whatever place it had, since nothing was learned about it.
      std::unique_lock<std::mutex> Guard(C.Mutex, std::try_to_lock);
      if (Guard.owns_lock())
        C.Changed.erase(Slot);
    }
  }
  return Reclaimed;
}

// Holds the slot's lease from the first step to the last, so the record read here stays valid
// while the folder is removed. Busy means a lock was taken elsewhere, Passed that nothing is to be
// done now, Waiting that the generation is due to go but can't yet, and Reclaimed that the slot is
// free again.
llvm::Expected<ModuleBuildCache::Impl::Collected>
ModuleBuildCache::Impl::collectSlot(unsigned Slot, bool Pressure,
                                    llvm::StringRef Locks) {
  auto FD = lease(Slot, true, false);
  if (!FD) {
    // A lock held elsewhere may be reported under either code. Other errors, such as a lease file
    // that doesn't exist, count as nothing to collect.
    std::error_code E = llvm::errorToErrorCode(FD.takeError());
    return E == std::errc::resource_unavailable_try_again ||
                   E == std::errc::permission_denied
               ? Collected::Busy
               : Collected::Passed;
  }
  int LeaseFD = *FD;
  llvm::scope_exit CloseLease([&] { ::close(LeaseFD); });
  Record R;
  {
    std::unique_lock<std::mutex> Guard(Mutex, std::try_to_lock);
    if (!Guard.owns_lock() ||
        ModuleCachePlatform::lockLedger(LedgerFD, false) != 0)
      return Collected::Busy;
    auto Read = read(Slot);
    // Released before the removal starts, so deleting files doesn't block the ledger for other
    // processes.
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
  // Removing dots must change nothing, and the parent must be the lock folder itself. With Locks
  // at /c/locks, /c/locks/../x becomes /c/x and is refused, and so is /c/locks/sub/x.
  llvm::SmallString<256> Normal(Guard);
  llvm::sys::path::remove_dots(Normal, /*remove_dot_dot=*/true);
  if (Normal != Guard || llvm::sys::path::parent_path(Guard) != Locks) {
    vlog("Owned module cache {0}: slot {1} names a lock outside {2}", Root,
         Slot, Locks);
    return Collected::Passed;
  }
  // Taken as the builder takes it, so that a system that makes no links
  // meets the builder on the anchor's open-file lock.
  auto SourceLock = ModuleSourceLock::tryAcquire(Guard);
  if (!SourceLock) {
    // Due to go all the same: tried again at the next pass.
    llvm::consumeError(SourceLock.takeError());
    return Collected::Waiting;
  }
  // Null is no error: someone else holds the source lock. Once taken, it is held until this
  // function returns, past the last record write.
  if (!*SourceLock)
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
  // The charge is dropped only after the folder is gone and Cleaned is on record. If the process
  // ends before this write, the next pass finds nothing to remove and frees the slot then. R keeps
  // its generation number, from which reserve counts on.
  R.charged = 0;
  R.state = Free;
  if (llvm::Error E = writeLocked(Slot, R))
    return std::move(E);
  return Collected::Reclaimed;
}

// Refuses a command that names module files or module folders inside an owned cache by itself:
// without a lease, collection could delete them while they are in use. One such path is enough to
// refuse the command.
llvm::Error rejectUnleasedOwnedModuleInputs(const CompilerInvocation &CI,
                                            llvm::StringRef Directory) {
  // Compares whole path components, so a name that merely contains DirectoryName doesn't match.
  auto Named = [](llvm::StringRef P) {
    for (auto It = llvm::sys::path::begin(P), End = llvm::sys::path::end(P);
         It != End; ++It)
      if (*It == DirectoryName)
        return true;
    return false;
  };
  // Looks at the path as written, made absolute against the command's directory, and then at its
  // real path, which catches a symlink leading into the cache. If real_path fails, as for a
  // missing file, only the written form counts.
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
  // After the first match the || skips Owned, sparing further file system lookups.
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

} // namespace clangd
} // namespace clang
