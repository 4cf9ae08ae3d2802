//===--- ModuleScanManifest.cpp - What a module scan observed ------------===//

#include "ModuleScanManifest.h"
#include "support/Cancellation.h"
#include "support/Logger.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/BLAKE3.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/SHA256.h"
#include <sys/stat.h>

namespace clang {
namespace clangd {
namespace {

// Records what a module dependency scan asked of its file system and later decides whether asking
// again would give the same answers. ModuleScanRecordingFS forwards calls to the file system below
// it and adds observations of their results; the files and listings it hands out are wrapped, so
// later calls on them are recorded too. A call that cannot be replayed, or a limit that is
// reached, clears Complete, after which add() takes nothing more and matches() returns false.
// matches() replays the observations in recorded order, because file and listing steps build on
// earlier ones. inputKey() hashes the same observations together with the compile command.
int64_t nanosOf(llvm::sys::TimePoint<> T) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             T.time_since_epoch())
      .count();
}

// Lets both separator styles compare equal: a skip path given as C:\p\a.cpp matches an observation
// of C:/p/a.cpp.
std::string slashed(llvm::StringRef Path) {
  std::string S = Path.str();
  std::replace(S.begin(), S.end(), '\\', '/');
  return S;
}

// A source that expands one of these gives another answer on every
// compile; its scan is never kept. The scanner reports no macro expansions
// to its caller, so the bytes it reads are searched instead.
bool expandsClockMacro(llvm::StringRef Bytes) {
  // This is a plain text search, so a file that names one of the macros merely in a comment or a
  // string counts as well.
  return Bytes.contains("__DATE__") || Bytes.contains("__TIME__") ||
         Bytes.contains("__TIMESTAMP__");
}

using Observation = ModuleScanManifest::Observation;
using Kind = ModuleScanManifest::Kind;

Observation observe(Kind K, const llvm::Twine &Path) {
  Observation O;
  O.K = K;
  O.Path = Path.str();
  return O;
}

using LiveFiles = ModuleScanRecordingFS::LiveFiles;

// Wraps an open file so that its status, name and read results reach the manifest as they are
// handed out. It owns the inner file, shares the manifest, and holds one slot of the live table,
// if there is a table, until it is closed.
class ObservedFile : public llvm::vfs::File {
public:
  ObservedFile(std::unique_ptr<llvm::vfs::File> Inner, std::string Path,
               std::shared_ptr<ModuleScanManifest> Manifest, bool Binary,
               std::shared_ptr<LiveFiles> Live)
      : Inner(std::move(Inner)), Path(std::move(Path)),
        Manifest(std::move(Manifest)), Binary(Binary), Live(std::move(Live)) {
    if (!this->Live)
      return;
    LiveFiles &L = *this->Live;
    // Slots given back are reused before new ones are taken. With slots 0, 1 and 2 in use, closing
    // the file in slot 1 pushes 1 onto Free, and the next file opened gets slot 1, not 3.
    if (L.FreeCount > 0)
      Slot = L.Free[--L.FreeCount];
    else if (L.NextUnused < LiveFiles::Slots)
      Slot = L.NextUnused++;
    else {
      // A file the table cannot show could not be read again.
      this->Manifest->Complete = false;
      return;
    }
    // The table keeps a bare pointer, so closeOnce() has to clear this entry before the object
    // goes away.
    L.Files[Slot] = this;
    HasSlot = true;
  }
  // A caller may drop the file without closing it. Closing here keeps OpenFiles balanced with the
  // increment in ModuleScanRecordingFS::open() and gives the slot back.
  ~ObservedFile() override {
    if (!Closed)
      closeOnce();
  }

  // Failures are recorded as well as results: on replay the call must then fail with the same
  // error code.
  llvm::ErrorOr<llvm::vfs::Status> status() override {
    auto S = Inner->status();
    Observation O = start(Kind::FileStatus);
    if (S)
      O.Stat = ModuleScanManifest::Status::of(*S);
    else
      O.Error = S.getError();
    Manifest->add(std::move(O));
    return S;
  }
  llvm::ErrorOr<std::string> getName() override {
    auto N = Inner->getName();
    Observation O = start(Kind::FileName);
    if (N)
      O.Text = *N;
    else
      O.Error = N.getError();
    Manifest->add(std::move(O));
    return N;
  }
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>>
  getBuffer(const llvm::Twine &Name, int64_t FileSize,
            bool RequiresNullTerminator, bool /*IsVolatile*/) override {
    // Read now rather than mapped, so the digest is of the bytes handed out.
    auto B = Inner->getBuffer(Name, FileSize, RequiresNullTerminator,
                              /*IsVolatile=*/true);
    Observation O = start(Kind::Read);
    // The arguments are kept beside the result so that matches() can issue the same read again.
    O.Text = Name.str();
    O.RequestedSize = FileSize;
    O.NullTerminated = RequiresNullTerminator;
    if (B) {
      llvm::StringRef Bytes = (*B)->getBuffer();
      O.Digest = ModuleScanManifest::fingerprint(Bytes);
      O.Size = Bytes.size();
      if (expandsClockMacro(Bytes))
        Manifest->Complete = false;
    } else {
      O.Error = B.getError();
    }
    Manifest->add(std::move(O));
    return B;
  }
  std::error_code close() override {
    // A second close goes straight to the inner file, so OpenFiles is not decremented twice and
    // the slot is not freed twice.
    if (Closed)
      return Inner->close();
    return closeOnce();
  }

private:
  Observation start(Kind K) {
    Observation O = observe(K, Path);
    O.Binary = Binary;
    return O;
  }
  std::error_code closeOnce() {
    std::error_code EC = Inner->close();
    // Set even when the inner close failed, so that the destructor does not close again. The
    // failure clears Complete instead.
    Closed = true;
    --Manifest->OpenFiles;
    if (EC)
      Manifest->Complete = false;
    if (HasSlot) {
      Live->Files[Slot] = nullptr;
      Live->Free[Live->FreeCount++] = Slot;
      HasSlot = false;
    }
    return EC;
  }

  std::unique_ptr<llvm::vfs::File> Inner;
  std::string Path;
  std::shared_ptr<ModuleScanManifest> Manifest;
  bool Closed = false;
  bool Binary = false;
  std::shared_ptr<LiveFiles> Live;
  uint32_t Slot = 0;
  bool HasSlot = false;
};

// Records one step of a listing. Size carries the visit number, which ties the step to its
// listing, and Present is false once the listing has ended. The path and type of an entry are read
// only when there is one, because an end iterator must not be dereferenced.
void recordDirectory(Kind K, llvm::StringRef Dir, uint64_t Visit,
                     const llvm::vfs::directory_iterator &It,
                     std::error_code EC, ModuleScanManifest &Manifest) {
  Observation O = observe(K, Dir);
  O.Error = EC;
  O.Size = Visit;
  O.Present = It != llvm::vfs::directory_iterator();
  if (O.Present) {
    O.Text = It->path().str();
    O.EntryType = It->type();
  }
  Manifest.add(std::move(O));
}

// Wraps a listing so that each advance is recorded under the visit number that dir_begin()
// assigned. The first entry is recorded by dir_begin() itself, not here.
class ObservedDirectory : public llvm::vfs::detail::DirIterImpl {
public:
  ObservedDirectory(llvm::vfs::directory_iterator Inner, std::string Dir,
                    uint64_t Visit, std::shared_ptr<ModuleScanManifest> Manifest)
      : Inner(std::move(Inner)), Dir(std::move(Dir)), Visit(Visit),
        Manifest(std::move(Manifest)) {
    // Needs an iterator that is not at its end. dir_begin() returns a plain end iterator for an
    // empty or failed listing and does not build this object then.
    CurrentEntry = *this->Inner;
  }
  std::error_code increment() override {
    std::error_code EC;
    Inner.increment(EC);
    // An entry with an empty path tells directory_iterator that the listing is over. That last
    // step is recorded too, with Present false, so a replay notices an entry that now follows the
    // old last one.
    if (Inner != llvm::vfs::directory_iterator())
      CurrentEntry = *Inner;
    else
      CurrentEntry = llvm::vfs::directory_entry();
    recordDirectory(Kind::DirectoryEntry, Dir, Visit, Inner, EC, *Manifest);
    return EC;
  }

private:
  llvm::vfs::directory_iterator Inner;
  std::string Dir;
  uint64_t Visit;
  std::shared_ptr<ModuleScanManifest> Manifest;
};

} // namespace

llvm::StringRef ModuleScanManifest::kindName(Kind K) {
  switch (K) {
  case Kind::Stat:
    return "stat";
  case Kind::Open:
    return "open";
  case Kind::FileStatus:
    return "file status";
  case Kind::FileName:
    return "file name";
  case Kind::Read:
    return "read";
  case Kind::Exists:
    return "exists";
  case Kind::MakeAbsolute:
    return "make absolute";
  case Kind::Directory:
    return "directory";
  case Kind::DirectoryEntry:
    return "directory entry";
  case Kind::RealPath:
    return "real path";
  }
  return "unknown";
}

ModuleScanManifest::Status
ModuleScanManifest::Status::of(const llvm::vfs::Status &S) {
  Status R;
  R.Name = S.getName().str();
  R.Device = S.getUniqueID().getDevice();
  R.Inode = S.getUniqueID().getFile();
  // Kept as nanoseconds since the epoch, the same unit that sameMetadata() and unchangedOnDisk()
  // convert a live status to before comparing.
  R.MTime = nanosOf(S.getLastModificationTime());
  R.Size = S.getSize();
  R.User = S.getUser();
  R.Group = S.getGroup();
  R.Type = S.getType();
  R.Perms = uint32_t(S.getPermissions());
  R.ExposesExternalVFSPath = S.ExposesExternalVFSPath;
  return R;
}

bool ModuleScanManifest::Status::sameMetadata(const llvm::vfs::Status &S) const {
  // For a directory just the name and the type count. Its time changes whenever a file is added or
  // removed, which would fail a plain status check; the entries a scan really listed are compared
  // through the listing observations. Device and inode are not compared here: matches() checks
  // them as pairs.
  if (Type == llvm::sys::fs::file_type::directory_file)
    return Name == S.getName() && S.isDirectory();
  return Name == S.getName() && MTime == nanosOf(S.getLastModificationTime()) &&
         Size == S.getSize() && User == S.getUser() && Group == S.getGroup() &&
         Type == S.getType() && Perms == uint32_t(S.getPermissions()) &&
         ExposesExternalVFSPath == S.ExposesExternalVFSPath;
}

// Estimates the heap memory behind one observation. Capacities are used rather than lengths, since
// spare room in a string is memory held too.
uint64_t ModuleScanManifest::owned(const Observation &O) {
  uint64_t Bytes = O.Path.capacity() + 64 + O.Text.capacity();
  if (O.Stat)
    Bytes += O.Stat->Name.capacity() + 32;
  return Bytes;
}

// Finds the slot that holds an equal observation, or the empty slot where the search ends. The
// mask works because the table size is a power of two, 32 doubled as needed, and the loop ends
// because add() keeps at least half of the slots empty. The hash covers kind and path alone, so
// observations differing in other fields share a start slot and are told apart by the full
// comparison.
size_t ModuleScanManifest::probe(const std::vector<uint32_t> &Slots,
                                 const Observation &O) const {
  size_t Mask = Slots.size() - 1;
  size_t At = llvm::hash_combine(uint32_t(O.K), O.Path) & Mask;
  while (Slots[At] != 0 && !(Observations[Slots[At] - 1] == O))
    At = (At + 1) & Mask;
  return At;
}

// Enters an observation without looking for an equal one; callers must have ruled out a duplicate.
// Slots store the position plus one, so that 0 can mean empty: position 0 is stored as 1.
void ModuleScanManifest::index(std::vector<uint32_t> &Slots,
                               uint32_t Position) const {
  const Observation &O = Observations[Position];
  size_t Mask = Slots.size() - 1;
  size_t At = llvm::hash_combine(uint32_t(O.K), O.Path) & Mask;
  while (Slots[At] != 0)
    At = (At + 1) & Mask;
  Slots[At] = Position + 1;
}

// Appends an observation unless an equal one is already there. Limits are checked against an
// estimate before anything is allocated, so a scan that would exceed them makes the manifest
// incomplete rather than growing it.
void ModuleScanManifest::add(Observation O) {
  if (!Complete)
    return;
  bool Listing = O.K == Kind::Directory || O.K == Kind::DirectoryEntry;
  // Listing steps are never merged. Each one advances an iterator on replay, so leaving one out
  // would shift the steps after it.
  if (!Listing && !Index.empty() && Index[probe(Index, O)] != 0) {
    ++RepeatedFacts;
    return;
  }
  // The identity of a managed package is taken when the first of its paths is seen. matches()
  // takes it again, and while both agree it need not replay the observations inside that package.
  if (Sources && !Sources->Managed.empty()) {
    std::string Package;
    if (Sources->classifyNormalized(
            ModuleInputSources::normalized(O.Path, WorkingDirectory),
            &Package) == ModuleInputSources::Class::ManagedPackage &&
        !Packages.count(Package))
      Packages.emplace(Package, ModuleInputSources::packageIdentity(Package));
  }
  size_t Slots = Index.size();
  bool Rebuild = false;
  // The table grows before it is more than half full. With 32 slots the 16th entry still fits (2 *
  // 15 + 2 = 32), while the 17th gives 34 and doubles the table to 64.
  if (!Listing) {
    if (Slots == 0)
      Slots = 32, Rebuild = true;
    else if (2 * Indexed + 2 > Slots)
      Slots *= 2, Rebuild = true;
  }
  size_t Capacity = Observations.capacity();
  bool Grows = Observations.size() == Capacity;
  // Capacity starts at 32 and doubles up to MaxObservations. The growth is worked out here, rather
  // than left to the vector, so that its cost can go into the estimate below.
  if (Grows)
    Capacity = std::min<size_t>(std::max<size_t>(32, 2 * Capacity),
                                MaxObservations);
  uint64_t Own = owned(O);
  uint64_t Estimate = WorkingDirectory.capacity() +
                      Capacity * sizeof(Observation) + Slots * 4 +
                      ExtraOwnedBytes + Own + ObservationBytes + 224;
  // While a table or the vector is being replaced, the old and the new storage exist side by side,
  // so the old one is added to the estimate.
  if (Rebuild)
    Estimate += Index.capacity() * 4;
  if (Grows)
    Estimate += Observations.capacity() * sizeof(Observation);
  if (Observations.size() >= MaxObservations || Own > MaxBytes ||
      Estimate > MaxBytes) {
    vlog("Module dependency scan manifest probe boundary: probes={0}, "
         "repeatedFacts={1}",
         Observations.size(), RepeatedFacts);
    Complete = false;
    return;
  }
  if (Grows)
    Observations.reserve(Capacity);
  ObservationBytes += Own;
  Observations.push_back(std::move(O));
  uint32_t Position = Observations.size() - 1;
  if (Rebuild) {
    // The new observation is left out of the rebuild, since the step below enters it whether or
    // not the table was rebuilt.
    std::vector<uint32_t> Fresh(Slots, 0);
    for (uint32_t I = 0; I < Position; ++I)
      if (Observations[I].K != Kind::Directory &&
          Observations[I].K != Kind::DirectoryEntry)
        index(Fresh, I);
    Index = std::move(Fresh);
  }
  if (!Listing) {
    index(Index, Position);
    ++Indexed;
  }
}

// Decides whether a file can be taken as unread-but-equal: it must be the recorded device and
// inode, its recorded time must be old enough, and the disk itself must agree with the status the
// file system gave. matches() uses this to skip reading the contents again.
bool ModuleScanManifest::unchangedOnDisk(const Observation &O,
                                         const llvm::vfs::Status &Current) const {
  if (!O.Stat || O.Stat->Device != Current.getUniqueID().getDevice() ||
      O.Stat->Inode != Current.getUniqueID().getFile())
    return false;
  int64_t Recorded = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         RecordedAt.time_since_epoch())
                         .count();
  // A file modified shortly before the recording could be written again and still show the same
  // time, so its time proves nothing. With a recording made at second 100, a time of 70 or later
  // is refused and 69 is accepted. A time of 0 is treated as unknown.
  if (O.Stat->MTime == 0 || O.Stat->MTime >= Recorded - 30'000'000'000)
    return false;
  llvm::SmallString<256> Path(O.Path);
  if (!llvm::sys::path::is_absolute(Path))
    llvm::sys::path::make_absolute(WorkingDirectory, Path);
  // Asks the operating system directly, past any virtual layer, so a status that such a layer made
  // up is not taken for that of the file on disk.
  struct stat S;
  if (::stat(Path.c_str(), &S) != 0)
    return false;
  int64_t MTime = int64_t(S.st_mtim.tv_sec) * 1000000000 + S.st_mtim.tv_nsec;
  return uint64_t(S.st_dev) == Current.getUniqueID().getDevice() &&
         uint64_t(S.st_ino) == Current.getUniqueID().getFile() &&
         uint64_t(S.st_size) == Current.getSize() &&
         MTime == nanosOf(Current.getLastModificationTime());
}

// Replays the observations against FS and stops at the first difference. Observations of SkipPath
// are left out, whichever separators it is written with. False is also returned for an incomplete
// or empty manifest, another working directory, or a cancelled request, so it does not always mean
// that an input changed.
bool ModuleScanManifest::matches(llvm::vfs::FileSystem &FS,
                                 llvm::StringRef SkipPath) const {
  if (!Complete || Observations.empty())
    return false;
  // Relative paths were recorded as given, so they name the same files only from the same working
  // directory.
  auto CWD = FS.getCurrentWorkingDirectory();
  if (!CWD || *CWD != WorkingDirectory)
    return false;
  std::string Skip = slashed(SkipPath);
  ModuleInputCounters &Counters = moduleInputCounters();
  // Read before the replay starts and noted after it succeeds, so the result is tied to the state
  // of the inputs before the first check, not to a later one.
  uint64_t Epoch = ModuleInputSources::inputEpoch().load();
  if (Recent.holds()) {
    ++Counters.StillHolding;
    return true;
  }
  // A package version whose markers are as recorded vouches for its files.
  llvm::StringSet<> Holding;
  // Each package is checked once up front. One whose identity is absent or has changed is not
  // trusted as a whole, and its observations are replayed one by one.
  for (const auto &[Dir, Identity] : Packages) {
    ++Counters.PackageChecks;
    if (Identity && ModuleInputSources::packageIdentity(Dir) == Identity)
      Holding.insert(Dir);
  }
  std::vector<std::string> SystemSeen;
  const std::string *LastPath = nullptr;
  ModuleInputSources::Class LastClass = ModuleInputSources::Class::Other;
  std::string LastNormalized, LastPackage;

  // The replay's own state: one kept file, the listings by number, and the
  // identity pairs, which must correspond one to one.
  std::unique_ptr<llvm::vfs::File> Kept;
  std::string KeptPath;
  bool KeptBinary = false;
  std::optional<llvm::vfs::Status> Settled;
  llvm::DenseMap<uint64_t, llvm::vfs::directory_iterator> Listings;
  std::map<std::pair<uint64_t, uint64_t>, llvm::sys::fs::UniqueID> Forward;
  std::map<llvm::sys::fs::UniqueID, std::pair<uint64_t, uint64_t>> Backward;

  // Always returns false, so that a caller can log the reason and leave in one statement.
  auto Differs = [&](const Observation &O, const llvm::Twine &Reason) {
    vlog("Module input replay differs at {0} {1}: {2}", kindName(O.K), O.Path,
         Reason.str());
    return false;
  };
  // Returns nothing when the status matches, otherwise a short reason for the log. A recorded
  // error matches only the same error; a recorded status needs equal metadata and a consistent
  // identity.
  auto StatusReason = [&](const Observation &O,
                          const llvm::ErrorOr<llvm::vfs::Status> &A)
      -> std::optional<std::string> {
    if (O.Error) {
      if (!A && A.getError() == O.Error)
        return std::nullopt;
      return std::string("was an error");
    }
    if (!A || !O.Stat)
      return std::string("is an error now");
    if (!O.Stat->sameMetadata(*A)) {
      std::vector<std::string> Parts;
      const Status &R = *O.Stat;
      if (R.Name != A->getName())
        Parts.push_back(("name " + R.Name + " -> " + A->getName()).str());
      if (R.MTime != nanosOf(A->getLastModificationTime()))
        Parts.push_back("time");
      if (R.Size != A->getSize())
        Parts.push_back("size");
      if (R.User != A->getUser() || R.Group != A->getGroup())
        Parts.push_back("owner");
      if (R.Type != A->getType())
        Parts.push_back("type");
      if (R.Perms != uint32_t(A->getPermissions()))
        Parts.push_back("permissions");
      if (R.ExposesExternalVFSPath != A->ExposesExternalVFSPath)
        Parts.push_back("external");
      if (Parts.empty())
        return std::string("identity");
      return llvm::join(Parts, ", ");
    }
    std::pair<uint64_t, uint64_t> Recorded{O.Stat->Device, O.Stat->Inode};
    llvm::sys::fs::UniqueID Now = A->getUniqueID();
    // Device and inode may have other values now, but files that were the same must still be the
    // same, and distinct ones distinct. If a.h and b.h were both (1, 10), both must now share one
    // ID, which Forward checks. If they were (1, 10) and (1, 11) and now share one ID, Backward
    // finds the first pair there and reports a difference.
    auto F = Forward.try_emplace(Recorded, Now).first;
    auto B = Backward.try_emplace(Now, Recorded).first;
    if (!(F->second == Now) || B->second != Recorded)
      return std::string("identity");
    return std::nullopt;
  };
  // Settled describes the kept file, so it is dropped together with it. Having no file open counts
  // as success.
  auto CloseKept = [&]() -> bool {
    Settled.reset();
    if (!Kept)
      return true;
    std::error_code EC = Kept->close();
    Kept.reset();
    return !EC;
  };
  // Opens the observation's file unless it is the kept one; false (after
  // logging) when that cannot be done.
  auto Reopen = [&](const Observation &O) -> bool {
    if (Kept && KeptPath == O.Path && KeptBinary == O.Binary)
      return true;
    if (!CloseKept())
      return Differs(O, "close");
    auto F = O.Binary ? FS.openFileForReadBinary(O.Path)
                      : FS.openFileForRead(O.Path);
    if (!F)
      return Differs(O, F.getError().message());
    Kept = std::move(*F);
    KeptPath = O.Path;
    KeptBinary = O.Binary;
    return true;
  };

  // The order of the observations matters: a status, name or read uses the file an earlier step
  // opened, and a directory entry advances a listing begun earlier.
  for (const Observation &O : Observations) {
    if (isCancelled())
      return false;
    // The test goes by path, so a listing's first step and its later entries are skipped together.
    if (!Skip.empty() && slashed(O.Path) == Skip)
      continue;
    // Without other roots than the project's, only a Windows system folder
    // can be vouched for: other paths are not normalized at all.
    if (Sources && Sources->onlyUserRoots() &&
        !ModuleInputSources::namesWindowsSystemFolder(O.Path)) {
      ++Counters.OneByOne;
    } else if (Sources) {
      // Several observations in a row often concern one path, such as the status, opening and
      // reading of one header. The classification is kept until the path changes.
      if (!LastPath || *LastPath != O.Path) {
        LastNormalized = ModuleInputSources::normalized(O.Path, WorkingDirectory);
        LastPackage.clear();
        LastClass = Sources->classifyNormalized(LastNormalized, &LastPackage);
        LastPath = &O.Path;
      }
      if (LastClass == ModuleInputSources::Class::System) {
        // A system path that was checked before is skipped. Others are collected, and are noted as
        // checked only after the whole replay has succeeded.
        if (ModuleInputSources::systemChecked(LastNormalized)) {
          ++Counters.SystemAlreadyChecked;
          continue;
        }
        if (SystemSeen.empty() || SystemSeen.back() != LastNormalized)
          SystemSeen.push_back(LastNormalized);
      } else if (LastClass == ModuleInputSources::Class::ManagedPackage &&
                 Holding.contains(LastPackage)) {
        ++Counters.ByPackage;
        continue;
      }
      ++Counters.OneByOne;
    }
    switch (O.K) {
    case Kind::Stat: {
      auto A = FS.status(O.Path);
      if (auto Reason = StatusReason(O, A))
        return Differs(O, "status: " + *Reason);
      break;
    }
    case Kind::Open: {
      if (!CloseKept())
        return Differs(O, "close");
      auto F = O.Binary ? FS.openFileForReadBinary(O.Path)
                        : FS.openFileForRead(O.Path);
      // A failed open matches when the recorded error is the same. A recorded success has an empty
      // error code, so any failure now differs from it.
      if (!F) {
        if (F.getError() != O.Error)
          return Differs(O, F.getError().message());
        break;
      }
      if (O.Error)
        return Differs(O, "content or metadata");
      Kept = std::move(*F);
      KeptPath = O.Path;
      KeptBinary = O.Binary;
      break;
    }
    case Kind::FileStatus: {
      if (!Reopen(O))
        return false;
      auto A = Kept->status();
      if (auto Reason = StatusReason(O, A))
        return Differs(O, "status: " + *Reason);
      // Remembered so that a full read following this status can be settled without reading the
      // file.
      if (A && unchangedOnDisk(O, *A))
        Settled = *A;
      break;
    }
    case Kind::FileName: {
      if (!Reopen(O))
        return false;
      auto N = Kept->getName();
      bool Same = O.Error ? (!N && N.getError() == O.Error)
                          : (N && *N == O.Text);
      if (!Same)
        return Differs(O, "content or metadata");
      break;
    }
    case Kind::Read: {
      // Applies to reads of the whole file, where RequestedSize is negative, and only while the
      // very file whose status was settled is still open. The digest is not computed in this case.
      // Other reads are repeated and compared by size and digest.
      if (!O.Error && O.RequestedSize < 0 && Kept && KeptPath == O.Path &&
          KeptBinary == O.Binary && Settled && Settled->getSize() == O.Size)
        break;
      if (!Reopen(O))
        return false;
      auto B = Kept->getBuffer(O.Text, O.RequestedSize, O.NullTerminated,
                               /*IsVolatile=*/true);
      bool Same;
      if (O.Error)
        Same = !B && B.getError() == O.Error;
      else
        Same = B && (*B)->getBufferSize() == O.Size &&
               fingerprint((*B)->getBuffer()) == O.Digest;
      if (!Same)
        return Differs(O, "content or metadata");
      break;
    }
    case Kind::Exists: {
      if (FS.exists(O.Path) != O.Present)
        return Differs(O, O.Present ? "gone" : "now there");
      break;
    }
    case Kind::MakeAbsolute: {
      llvm::SmallString<256> P(O.Path);
      std::error_code EC = FS.makeAbsolute(P);
      if (EC != O.Error || P.str() != O.Text)
        return Differs(O, P.str());
      break;
    }
    case Kind::Directory:
    case Kind::DirectoryEntry: {
      std::error_code EC;
      llvm::vfs::directory_iterator *It;
      if (O.K == Kind::Directory) {
        // Listings are found by visit number rather than by path, so two listings of the same
        // directory can be advanced in turn without disturbing each other.
        It = &(Listings[O.Size] = FS.dir_begin(O.Path, EC));
      } else {
        auto Found = Listings.find(O.Size);
        // Advancing an end iterator is not allowed, so a listing that is now shorter is reported
        // before the increment.
        if (Found == Listings.end() ||
            Found->second == llvm::vfs::directory_iterator())
          return Differs(O, "ended");
        It = &Found->second;
        It->increment(EC);
      }
      bool Present = *It != llvm::vfs::directory_iterator();
      if (EC != O.Error || Present != O.Present ||
          (Present && ((*It)->path() != O.Text || (*It)->type() != O.EntryType)))
        return Differs(O, "entries");
      break;
    }
    case Kind::RealPath: {
      llvm::SmallString<256> Out;
      std::error_code EC = FS.getRealPath(O.Path, Out);
      if (EC != O.Error || Out.str() != O.Text)
        return Differs(O, Out.str());
      break;
    }
    }
  }
  if (!CloseKept())
    return false;
  // Checked again before the outcome is shared through the system paths and Recent, which later
  // calls rely on.
  if (isCancelled())
    return false;
  ModuleInputSources::noteSystemChecked(SystemSeen);
  Recent.note(Epoch);
  return true;
}

ModuleScanDigest ModuleScanManifest::fingerprint(llvm::StringRef Bytes) {
  llvm::BLAKE3 Hasher;
  Hasher.update(Bytes);
  return Hasher.final<32>();
}

// Builds a digest of the compile command, the two given digests, the working directory and the
// observations in order. A changed order gives another key, as does a changed argument.
ModuleScanDigest
ModuleScanManifest::inputKey(const tooling::CompileCommand &Command,
                             const ModuleScanDigest &First,
                             const ModuleScanDigest &Second) const {
  // The bytes are gathered first and hashed in one update: SHA-256 gives
  // the same digest however its input is split, and many small updates cost
  // more than the hashing itself on a scan with thousands of observations.
  std::string Bytes;
  Bytes.reserve(256 + 160 * Observations.size());
  // Numbers are written as eight bytes, lowest first, whatever the machine's byte order: 258
  // becomes 2, 1 and six zeros.
  auto Count = [&](uint64_t V) {
    char B[8];
    for (int I = 0; I < 8; ++I)
      B[I] = char(uint8_t(V >> (8 * I)));
    Bytes.append(B, 8);
  };
  // The length goes first so that neighbouring strings cannot run together: "ab", "c" and "a",
  // "bc" would otherwise give the same bytes.
  auto Text = [&](llvm::StringRef S) {
    Count(S.size());
    Bytes.append(S.data(), S.size());
  };
  auto Digest = [&](const ModuleScanDigest &D) {
    Bytes.append(reinterpret_cast<const char *>(D.data()), D.size());
  };
  auto Flag = [&](uint8_t V) {
    char B[8] = {char(V), 0, 0, 0, 0, 0, 0, 0};
    Bytes.append(B, 8);
  };
  Text(Command.Directory);
  Text(Command.Filename);
  Text(Command.Output);
  Text(Command.Heuristic);
  Count(Command.CommandLine.size());
  for (const std::string &A : Command.CommandLine)
    Text(A);
  Digest(First);
  Digest(Second);
  Text(WorkingDirectory);
  Count(Observations.size());
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> Identities;
  for (const Observation &O : Observations) {
    Count(uint32_t(O.K));
    Text(O.Path);
    Count(uint64_t(int64_t(O.Error.value())));
    Text(O.Error.category().name());
    // The address separates categories that share a name. It belongs to the running process, so
    // keys are comparable within one process and not across runs.
    Count(uint64_t(reinterpret_cast<uintptr_t>(&O.Error.category())));
    Flag(O.Stat.has_value());
    if (O.Stat) {
      Text(O.Stat->Name);
      // Matches the rule in sameMetadata(): a directory's time and size stay out of the key, so a
      // file added to it does not change the key through its status.
      if (O.Stat->Type == llvm::sys::fs::file_type::directory_file) {
        Flag(3);
      } else {
        Count(uint64_t(O.Stat->MTime));
        Count(O.Stat->Size);
        Count(O.Stat->User);
        Count(O.Stat->Group);
        Count(uint64_t(int64_t(O.Stat->Type)));
        Count(O.Stat->Perms);
        Flag(O.Stat->ExposesExternalVFSPath);
      }
      // Identities are numbered by first appearance, so the key shows which paths are the same
      // file without depending on device and inode values. The pairs (1, 77), (1, 90), (1, 77) are
      // written as 0, 1, 0.
      auto [It, New] = Identities.try_emplace({O.Stat->Device, O.Stat->Inode},
                                              Identities.size());
      Count(It->second);
    }
    Text(O.Text);
    Digest(O.Digest);
    Count(O.Size);
    Count(uint64_t(O.RequestedSize));
    Flag(O.NullTerminated);
    Flag(O.Present);
    Flag(O.Binary);
    Count(uint64_t(int64_t(O.EntryType)));
  }
  llvm::SHA256 H;
  H.update(Bytes);
  return H.final();
}

// Counts the memory from scratch, using the same per-observation estimate as add().
uint64_t ModuleScanManifest::ownedBytes() const {
  uint64_t Bytes = ExtraOwnedBytes + WorkingDirectory.capacity() +
                   Observations.capacity() * sizeof(Observation) +
                   Index.capacity() * 4 + 224;
  for (const Observation &O : Observations)
    Bytes += owned(O);
  return Bytes;
}

// ---- Recording file system ----

ModuleScanRecordingFS::ModuleScanRecordingFS(
    llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> FS,
    std::shared_ptr<ModuleScanManifest> Manifest, std::shared_ptr<LiveFiles> Live)
    : ProxyFileSystem(std::move(FS)), Manifest(std::move(Manifest)),
      Live(std::move(Live)) {}

llvm::ErrorOr<llvm::vfs::Status>
ModuleScanRecordingFS::status(const llvm::Twine &Path) {
  auto S = ProxyFileSystem::status(Path);
  Observation O = observe(Kind::Stat, Path);
  if (S)
    O.Stat = ModuleScanManifest::Status::of(*S);
  else
    O.Error = S.getError();
  Manifest->add(std::move(O));
  return S;
}

// The open is recorded first, failed or not, so that it precedes what the returned file records.
// OpenFiles rises only on success, and the returned wrapper lowers it again on its first close.
llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
ModuleScanRecordingFS::open(const llvm::Twine &Path, bool Binary) {
  auto F = Binary ? getUnderlyingFS().openFileForReadBinary(Path)
                  : getUnderlyingFS().openFileForRead(Path);
  Observation O = observe(Kind::Open, Path);
  O.Binary = Binary;
  if (!F)
    O.Error = F.getError();
  Manifest->add(std::move(O));
  if (!F)
    return F.getError();
  ++Manifest->OpenFiles;
  return std::unique_ptr<llvm::vfs::File>(
      new ObservedFile(std::move(*F), Path.str(), Manifest, Binary, Live));
}

llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
ModuleScanRecordingFS::openFileForRead(const llvm::Twine &Path) {
  return open(Path, /*Binary=*/false);
}

llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
ModuleScanRecordingFS::openFileForReadBinary(const llvm::Twine &Path) {
  return open(Path, /*Binary=*/true);
}

llvm::vfs::directory_iterator
ModuleScanRecordingFS::dir_begin(const llvm::Twine &Dir, std::error_code &EC) {
  auto It = ProxyFileSystem::dir_begin(Dir, EC);
  // Each call gets its own number, even for a directory listed before, so its later entries can be
  // matched to this listing.
  uint64_t Visit = Manifest->NextVisit++;
  std::string Name = Dir.str();
  recordDirectory(Kind::Directory, Name, Visit, It, EC, *Manifest);
  if (It == llvm::vfs::directory_iterator() || It->path().empty())
    return llvm::vfs::directory_iterator();
  return llvm::vfs::directory_iterator(std::make_shared<ObservedDirectory>(
      std::move(It), std::move(Name), Visit, Manifest));
}

std::error_code
ModuleScanRecordingFS::setCurrentWorkingDirectory(const llvm::Twine &Path) {
  llvm::SmallString<256> Abs;
  Path.toVector(Abs);
  // Resolved before the change, because a relative path refers to the directory that is current
  // now. The call goes through this class's makeAbsolute(), so it is recorded as well.
  if (makeAbsolute(Abs))
    Manifest->Complete = false;
  std::error_code EC = ProxyFileSystem::setCurrentWorkingDirectory(Path);
  auto Now = ProxyFileSystem::getCurrentWorkingDirectory();
  // The directory asked for may be spelt otherwise than the file system
  // keeps it (a backslash where it writes '/'): it is the recorded one if it
  // names it; what the file system answers is still compared as answered.
  if (EC || !Now || *Now != Manifest->WorkingDirectory ||
      ModuleInputSources::fileSpelling(Abs) !=
          ModuleInputSources::fileSpelling(Manifest->WorkingDirectory))
    Manifest->Complete = false;
  return EC;
}

// The directory is not recorded as an observation. The manifest holds a single working directory,
// which matches() checks up front, so any other answer makes it incomplete.
llvm::ErrorOr<std::string>
ModuleScanRecordingFS::getCurrentWorkingDirectory() const {
  auto CWD = ProxyFileSystem::getCurrentWorkingDirectory();
  if (!CWD || *CWD != Manifest->WorkingDirectory)
    Manifest->Complete = false;
  return CWD;
}

std::error_code
ModuleScanRecordingFS::getRealPath(const llvm::Twine &Path,
                                   llvm::SmallVectorImpl<char> &Output) {
  // The replay starts from an empty buffer, so a result written into one that already held text
  // could not be compared with it.
  if (!Output.empty())
    Manifest->Complete = false;
  std::error_code EC = ProxyFileSystem::getRealPath(Path, Output);
  Observation O = observe(Kind::RealPath, Path);
  O.Error = EC;
  O.Text = std::string(Output.begin(), Output.end());
  Manifest->add(std::move(O));
  return EC;
}

bool ModuleScanRecordingFS::exists(const llvm::Twine &Path) {
  bool Present = ProxyFileSystem::exists(Path);
  Observation O = observe(Kind::Exists, Path);
  O.Present = Present;
  Manifest->add(std::move(O));
  return Present;
}

std::error_code ModuleScanRecordingFS::isLocal(const llvm::Twine &Path,
                                               bool &Result) {
  // There is no observation kind for this question, so a scan that asks it cannot be replayed. The
  // message is logged just while the manifest is still complete, which avoids repeating it.
  if (Manifest->Complete)
    vlog("Module dependency scan manifest unsupported locality: {0}",
         Path.str());
  Manifest->Complete = false;
  return ProxyFileSystem::isLocal(Path, Result);
}

std::error_code
ModuleScanRecordingFS::makeAbsolute(llvm::SmallVectorImpl<char> &Path) const {
  // Taken before the call, which overwrites Path with its result; afterwards the input would be
  // lost.
  Observation O = observe(Kind::MakeAbsolute, llvm::StringRef(Path.data(), Path.size()));
  std::error_code EC = getUnderlyingFS().makeAbsolute(Path);
  O.Error = EC;
  O.Text = std::string(Path.begin(), Path.end());
  Manifest->add(std::move(O));
  return EC;
}

void ModuleScanRecordingFS::visitChildFileSystems(VisitCallbackTy Callback) {
  if (Manifest->Complete)
    vlog("Module dependency scan manifest unsupported child filesystem visit");
  // The callback gets access to the file systems below, where calls are not recorded, so the
  // manifest can no longer claim to hold everything the scan saw.
  Manifest->Complete = false;
  ProxyFileSystem::visitChildFileSystems(Callback);
}

} // namespace clangd
} // namespace clang
