//===--- ModuleReadCopies.cpp - Read copies, their leases and their scan --===//
//
// A reader of a kept module file reads a private copy, made beside the kept
// file under a read lease named after it: a lease file the reader holds a
// lock on. The copy goes when its reader lets go; a copy whose reader died is
// found by a scan of the cache root, which removes it once nobody holds its
// lease. Here is how the copy is written and named, how its lease is taken
// and given back, and how the scan finds and judges abandoned copies.
//
//===----------------------------------------------------------------------===//

#include "ModuleFiles.h"
#include "ModulesBuilderDetail.h"
#include "ModulesBuilderOptions.h"
#include "support/Logger.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace clang {
namespace clangd {

namespace {

bool isHex16(llvm::StringRef S) {
  return S.size() == 16 && llvm::all_of(S, llvm::isHexDigit);
}

// Process-wide registry of the read leases this process holds. Record locks
// do not keep out the other threads of the owning process, so the
// scan consults this registry before it judges a lease.
std::mutex ModuleReadLeasesMutex;
llvm::StringMap<unsigned> ActiveModuleReadLeases;
llvm::DenseMap<llvm::sys::fs::UniqueID, unsigned> ActiveModuleReadLeaseIDs;
int PendingModuleReadLeaseCreators = 0;
llvm::DenseSet<llvm::sys::fs::UniqueID> CollectingModuleReadLeaseIDs;

void unlockRecord(int FD) {
  struct flock Lock = {};
  Lock.l_type = F_UNLCK;
  Lock.l_whence = SEEK_SET;
  Lock.l_start = 0;
  Lock.l_len = 0;
  while (::fcntl(FD, F_SETLK, &Lock) == -1 && errno == EINTR) {
  }
}

std::string copyStamp() {
  auto Now = std::chrono::system_clock::now();
  int64_t Micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       Now.time_since_epoch())
                       .count();
  time_t Seconds = std::chrono::system_clock::to_time_t(Now);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  return llvm::formatv("{0:04}{1:02}{2:02}-{3:02}{4:02}{5:02}-{6:06}",
                       Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,
                       Local.tm_hour, Local.tm_min, Local.tm_sec,
                       Micros % 1000000)
      .str();
}

/// Whether a lease file's copy may be removed, and removes both when it may.
bool removeAbandonedCopy(llvm::StringRef Copy, const struct stat &CopyStat) {
  std::string LeasePath = (Copy + ".lease").str();
  struct stat LeaseStat;
  if (::lstat(LeasePath.c_str(), &LeaseStat) != 0 ||
      !S_ISREG(LeaseStat.st_mode) || LeaseStat.st_size != 0 ||
      LeaseStat.st_nlink != 1)
    return false;
  llvm::sys::fs::UniqueID ID(LeaseStat.st_dev, LeaseStat.st_ino);
  {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    if (PendingModuleReadLeaseCreators != 0 ||
        ActiveModuleReadLeaseIDs.count(ID) ||
        ActiveModuleReadLeases.count(LeasePath) ||
        !CollectingModuleReadLeaseIDs.insert(ID).second)
      return false;
  }
  llvm::scope_exit Done([&] {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    CollectingModuleReadLeaseIDs.erase(ID);
  });
  int FD = ::open(LeasePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (FD < 0)
    return false;
  auto Release = [&] {
    unlockRecord(FD);
    ::close(FD);
  };
  struct stat Open;
  if (::fstat(FD, &Open) != 0 || Open.st_dev != LeaseStat.st_dev ||
      Open.st_ino != LeaseStat.st_ino || !S_ISREG(Open.st_mode) ||
      Open.st_size != 0 ||
      llvm::sys::fs::tryLockFile(FD, std::chrono::milliseconds(0),
                                 llvm::sys::fs::LockKind::Exclusive)) {
    Release();
    return false;
  }
  struct stat Again, CopyNow;
  if (::lstat(LeasePath.c_str(), &Again) != 0 ||
      Again.st_dev != LeaseStat.st_dev || Again.st_ino != LeaseStat.st_ino ||
      ::lstat(Copy.str().c_str(), &CopyNow) != 0 || !S_ISREG(CopyNow.st_mode) ||
      CopyNow.st_dev != CopyStat.st_dev || CopyNow.st_ino != CopyStat.st_ino ||
      llvm::sys::fs::remove(Copy)) {
    Release();
    return false;
  }
  llvm::sys::fs::unlockFile(FD);
  ::close(FD);
  if (::lstat(LeasePath.c_str(), &Again) == 0 &&
      Again.st_dev == LeaseStat.st_dev && Again.st_ino == LeaseStat.st_ino)
    llvm::sys::fs::remove(LeasePath);
  return true;
}

} // namespace

struct ModuleReadLease {
  int Descriptor = -1;
  std::string LeasePath;
  llvm::sys::fs::UniqueID Identity;

  ~ModuleReadLease() {
    unlockRecord(Descriptor);
    ::close(Descriptor);
    llvm::StringRef Copy = LeasePath;
    if (Copy.size() > 6)
      Copy = Copy.drop_back(6);
    if (llvm::sys::fs::access(Copy, llvm::sys::fs::AccessMode::Exist))
      llvm::sys::fs::remove(LeasePath);
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    auto P = ActiveModuleReadLeases.find(LeasePath);
    if (P != ActiveModuleReadLeases.end() && --P->second == 0)
      ActiveModuleReadLeases.erase(P);
    auto I = ActiveModuleReadLeaseIDs.find(Identity);
    if (I != ActiveModuleReadLeaseIDs.end() && --I->second == 0)
      ActiveModuleReadLeaseIDs.erase(I);
  }
};

CopyOnReadModuleFile::CopyOnReadModuleFile(
    llvm::StringRef Name, llvm::StringRef Copy, llvm::StringRef Kept,
    std::unique_ptr<ModuleReadLease> Lease)
    : ModuleFile(Name, Copy, Kept), Identity(fileIdentityOf(Kept)),
      Lease(std::move(Lease)) {}

CopyOnReadModuleFile::~CopyOnReadModuleFile() {
  if (!ModuleFilePath.empty() && !keepModuleFilesForDebugging()) {
    if (std::error_code EC = llvm::sys::fs::remove(ModuleFilePath))
      vlog("Failed to remove copy-on-read module file {0}: {1}", ModuleFilePath,
           EC.message());
  }
  Lease.reset();
}

llvm::Expected<std::shared_ptr<CopyOnReadModuleFile>>
copyModuleFileForRead(llvm::StringRef ModuleName, llvm::StringRef Kept) {
  {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    ++PendingModuleReadLeaseCreators;
  }
  auto EndPending = [] {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    --PendingModuleReadLeaseCreators;
  };
  std::string Model = copyOnReadLeaseModel(Kept, copyStamp());
  int FD = -1;
  llvm::SmallString<256> LeasePath;
  if (std::error_code EC =
          llvm::sys::fs::createUniqueFile(Model, FD, LeasePath)) {
    EndPending();
    return llvm::createStringError(EC, "Failed to create BMI read lease");
  }
  llvm::sys::fs::file_status Status;
  if (std::error_code EC = llvm::sys::fs::status(FD, Status)) {
    ::close(FD);
    llvm::sys::fs::remove(LeasePath);
    EndPending();
    return llvm::createStringError(EC, "Failed to identify BMI read lease");
  }
  if (std::error_code EC =
          llvm::sys::fs::tryLockFile(FD, std::chrono::milliseconds(0),
                                     llvm::sys::fs::LockKind::Exclusive)) {
    ::close(FD);
    llvm::sys::fs::remove(LeasePath);
    EndPending();
    return llvm::createStringError(EC, "Failed to lock BMI read lease");
  }
  auto Lease = std::make_unique<ModuleReadLease>();
  Lease->Descriptor = FD;
  Lease->LeasePath = LeasePath.str().str();
  Lease->Identity = Status.getUniqueID();
  {
    std::lock_guard<std::mutex> Lock(ModuleReadLeasesMutex);
    ++ActiveModuleReadLeases[Lease->LeasePath];
    ++ActiveModuleReadLeaseIDs[Lease->Identity];
    --PendingModuleReadLeaseCreators;
  }
  std::string Copy = Lease->LeasePath.substr(0, Lease->LeasePath.size() - 6);
  if (std::error_code EC = copyFileContents(Kept, Copy))
    return builderError(
        llvm::formatv("Failed to copy module file {0} to {1}: {2}", Kept, Copy,
                      EC.message()));
  return std::make_shared<CopyOnReadModuleFile>(ModuleName, Copy, Kept,
                                                std::move(Lease));
}

// The kernel moves the bytes where it can: a module file runs to tens of
// megabytes and its reader waits for the copy.
std::error_code copyFileContents(llvm::StringRef From, llvm::StringRef To) {
#ifdef __linux__
  int In = -1;
  if (std::error_code EC = llvm::sys::fs::openFileForRead(From, In))
    return EC;
  int Out = -1;
  if (std::error_code EC = llvm::sys::fs::openFileForWrite(
          To, Out, llvm::sys::fs::CD_CreateAlways, llvm::sys::fs::OF_None)) {
    ::close(In);
    return EC;
  }
  std::error_code EC;
  bool Moved = false, Unsupported = false;
  while (true) {
    ssize_t N = ::copy_file_range(In, nullptr, Out, nullptr, size_t(1) << 30, 0);
    if (N > 0) {
      Moved = true;
      continue;
    }
    if (N == 0)
      break;
    if (errno == EINTR)
      continue;
    if (!Moved && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                   errno == EOPNOTSUPP || errno == EPERM))
      Unsupported = true;
    else
      EC = std::error_code(errno, std::generic_category());
    break;
  }
  ::close(In);
  if (::close(Out) != 0 && !EC && !Unsupported)
    EC = std::error_code(errno, std::generic_category());
  if (Unsupported)
    return llvm::sys::fs::copy_file(From, To);
  return EC;
#else
  return llvm::sys::fs::copy_file(From, To);
#endif
}


std::string copyOnReadLeaseModel(llvm::StringRef KeptModuleFile,
                                 llvm::StringRef Stamp) {
  llvm::SmallString<256> Model(llvm::sys::path::parent_path(KeptModuleFile));
  llvm::sys::path::append(Model,
                          llvm::sys::path::stem(KeptModuleFile) + "-" + Stamp +
                              llvm::sys::path::extension(KeptModuleFile));
  llvm::sys::path::replace_extension(Model, "-%%%%%%.pcm.lease");
  return Model.str().str();
}

bool copyScanEnters(unsigned Depth, llvm::StringRef Name) {
  switch (Depth) {
  case 0:
    return Name.size() > 17 && Name[Name.size() - 17] == '-' &&
           isHex16(Name.take_back(16));
  case 1:
    return isHex16(Name);
  case 2:
    // Copies of modules built on prerequisites sit one level deeper.
    return Name.size() == 34 && Name.starts_with("producer-chain-v2-") &&
           isHex16(Name.take_back(16));
  default:
    return false;
  }
}

bool copyScanCandidate(unsigned Depth, llvm::StringRef Name) {
  return (Depth == 2 || Depth == 3) && Name != "." && Name != ".." &&
         llvm::sys::path::extension(Name) == ".pcm";
}

std::optional<CopyScanStep> ModuleReadCopyCollector::step(unsigned Limit) {
  CopyScanStep Step;
  if (!Scanning) {
    int64_t Now = steadyNanos();
    if (Limit != 0 && Now < NextScan)
      return std::nullopt;
    NextScan = Now + 30 * int64_t(1000000000);
    struct stat RootStat;
    if (::lstat(ScanRoot.c_str(), &RootStat) != 0 || !S_ISDIR(RootStat.st_mode))
      return std::nullopt;
    std::error_code EC;
    Iterator = llvm::sys::fs::recursive_directory_iterator(ScanRoot, EC,
                                                           /*Follow=*/false);
    Scanning = !EC && Iterator != End;
  }
  while (Scanning && (Limit == 0 || Step.Examined < Limit)) {
    ++Step.Examined;
    std::string Path = Iterator->path();
    unsigned Depth = Iterator.level();
    llvm::StringRef Name = llvm::sys::path::filename(Path);
    struct stat S;
    if (::lstat(Path.c_str(), &S) != 0) {
      Iterator.no_push();
    } else if (S_ISDIR(S.st_mode)) {
      if (!copyScanEnters(Depth, Name))
        Iterator.no_push();
    } else if (S_ISREG(S.st_mode) && copyScanCandidate(Depth, Name)) {
      if (removeAbandonedCopy(Path, S))
        ++Step.Removed;
    }
    std::error_code EC;
    Iterator.increment(EC);
    if (EC) {
      vlog("Stopped bounded BMI copy scan {0}: {1}", ScanRoot, EC.message());
      Iterator = End;
      Scanning = false;
    } else if (Iterator == End) {
      Iterator = End;
      Scanning = false;
    }
  }
  Step.More = Scanning;
  vlog("BMI copy maintenance {0}: examined={1} removed={2} more={3}", ScanRoot,
       Step.Examined, Step.Removed, Step.More ? "true" : "false");
  return Step;
}

CopyScanStep collectAbandonedCopies(llvm::StringRef Root) {
  ModuleReadCopyCollector Collector(Root.str());
  return Collector.step(0).value_or(CopyScanStep());
}

} // namespace clangd
} // namespace clang
