//===--- ModuleBuildWorker.cpp - Module builds in their own processes -----===//

#include "ModuleBuildWorker.h"
#include "Compiler.h"
#include "ModuleBuildCache.h"
#include "ModuleBuildWorkerBudget.h"
#include "ModuleBuildWorkerOutput.h"
#include "ModuleCachePlatform.h"
#include "support/Logger.h"
#include "support/ThreadsafeFS.h"
#include "clang/Basic/DiagnosticOptions.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "clang/Frontend/FrontendActions.h"
#include "clang/Frontend/TextDiagnosticPrinter.h"
#include "clang/Lex/PreprocessorOptions.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/BuryPointer.h"
#include "llvm/Support/Compiler.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/VirtualFileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#if defined(__linux__) && !defined(MARNEL_RUNTIME_IMAGE)
#include <sys/syscall.h>
#endif
#include <unistd.h>

// The runtime's calls, imported weakly: a program that runs on the host
// system directly has no runtime, is loaded by no runner and holds its own
// limits.
extern "C" __attribute__((weak)) int64_t qrv_env_loader(char *Buffer,
                                                       uint64_t Capacity);
extern "C" __attribute__((weak)) uint64_t qrv_process_props(void);
extern "C" __attribute__((weak)) int32_t qrv_process_job_enter(uint64_t *Unit);
extern "C" __attribute__((weak)) int32_t
qrv_process_job_limit(uint64_t Unit, uint64_t Kind, uint64_t Value);
extern "C" __attribute__((weak)) int32_t qrv_process_open_id(uint64_t Id,
                                                             uint64_t *Process);
extern "C" __attribute__((weak)) int32_t qrv_process_info(uint64_t Process,
                                                          uint32_t Fields,
                                                          void *Record);
extern "C" __attribute__((weak)) void qrv_process_close(uint64_t Process);

namespace clang {
namespace clangd {

namespace {

// The runner that loaded this program, or empty when none did.
std::string loaderPath() {
  if (!qrv_env_loader)
    return "";
  char Buffer[4096] = {};
  int64_t Length = qrv_env_loader(Buffer, sizeof(Buffer));
  if (Length < 1 || Length > int64_t(sizeof(Buffer)) - 1)
    return "";
  return std::string(Buffer, size_t(Length));
}

constexpr llvm::StringLiteral RootMarker = "clangd-worker-root-v1\n";
constexpr llvm::StringLiteral UnitMarker = "clangd-worker-unit-v1\n";
constexpr llvm::StringLiteral BundleMarker = "clangd-worker-bundle-v1\n";

llvm::Error stringError(const llvm::Twine &Message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), Message);
}

llvm::Error errnoError(int E) {
  return llvm::errorCodeToError(std::error_code(E, std::generic_category()));
}

bool usablePath(llvm::StringRef P) {
  return llvm::sys::path::is_absolute(P) && !P.contains('\0');
}

std::string join(llvm::StringRef A, llvm::StringRef B) {
  llvm::SmallString<256> P(A);
  llvm::sys::path::append(P, B);
  return P.str().str();
}

bool hasMarker(llvm::StringRef Path, llvm::StringRef Marker) {
  llvm::sys::fs::file_status Status;
  if (llvm::sys::fs::status(Path, Status) || Status.getSize() != Marker.size())
    return false;
  auto Buffer = llvm::MemoryBuffer::getFile(Path, /*IsText=*/false,
                                            /*RequiresNullTerminator=*/false);
  return Buffer && (*Buffer)->getBuffer() == Marker;
}

/// Creates or truncates Path with Bytes; with a time, sets both its access
/// and modification time to it (seconds since the epoch).
llvm::Error writeFile(llvm::StringRef Path, llvm::StringRef Bytes,
                      std::optional<int64_t> Time = std::nullopt) {
  std::error_code EC;
  llvm::raw_fd_ostream Out(Path, EC, llvm::sys::fs::OF_None);
  if (EC)
    return llvm::errorCodeToError(EC);
  Out << Bytes;
  Out.close();
  if (Out.has_error()) {
    EC = Out.error();
    Out.clear_error();
    return llvm::errorCodeToError(EC);
  }
  if (Time) {
    struct timespec Times[2] = {{static_cast<time_t>(*Time), 0},
                                {static_cast<time_t>(*Time), 0}};
    if (::utimensat(AT_FDCWD, Path.str().c_str(), Times, 0) != 0)
      return errnoError(errno);
  }
  return llvm::Error::success();
}

/// Creates or truncates Path with Bytes.
llvm::Error writeMarker(llvm::StringRef Path, llvm::StringRef Bytes) {
  return writeFile(Path, Bytes);
}

/// The identity of the directory Path names, whatever path reaches it.
llvm::Expected<std::string> ownershipKey(llvm::StringRef Path) {
  llvm::sys::fs::UniqueID ID;
  if (std::error_code EC = llvm::sys::fs::getUniqueID(Path, ID))
    return llvm::errorCodeToError(EC);
  return llvm::formatv("{0}:{1}", ID.getDevice(), ID.getFile()).str();
}

/// The units this process leases, and those its collector is deciding
/// about; held only around reads and changes, never while a file is used.
struct UnitBook {
  std::mutex Mutex;
  std::map<std::string, unsigned> Active;
  std::set<std::string> Collecting;
};

UnitBook &unitBook() {
  static UnitBook Book;
  return Book;
}

bool decimalName(llvm::StringRef Name, llvm::StringRef Prefix, unsigned Below) {
  if (!Name.consume_front(Prefix) || Name.empty() || Name.size() > 4 ||
      !llvm::all_of(Name, llvm::isDigit))
    return false;
  unsigned N = 0;
  return !Name.getAsInteger(10, N) && N < Below;
}

/// Whether Name is clang's temporary of an output: <stem>-HHHHHHHH.pcm.tmp
/// (or .idx.tmp inside the module cache); at the top of a unit only the
/// temporary of output.pcm.
bool outputTemporary(llvm::StringRef Name, bool TopLevel) {
  llvm::StringRef Full = Name;
  if (!Name.consume_back(".tmp"))
    return false;
  if (!Name.consume_back(".pcm") && (TopLevel || !Name.consume_back(".idx")))
    return false;
  if (Name.size() < 9 || Name[Name.size() - 9] != '-')
    return false;
  if (!llvm::all_of(Name.take_back(8), [](char C) {
        return llvm::isDigit(C) || (C >= 'a' && C <= 'f');
      }))
    return false;
  return !TopLevel || (Full.size() == 23 && Full.starts_with("output"));
}

bool unitTopLevelName(llvm::StringRef Name) {
  static const char *Fixed[] = {
      "owned.unit",   "output.pcm",    "owner.pipe",     "stderr.log",
      "bundle.unit",  "parent.lease",  "worker.lease",   "retired.unit",
      "request.json", "main.snapshot", "filesystem.yaml"};
  for (const char *F : Fixed)
    if (Name == F)
      return true;
  return decimalName(Name, "overlay-", 4096) ||
         decimalName(Name, "inputs-", 10000) || outputTemporary(Name, true);
}

// An image's C library makes up the owner it reports; only a program the
// host runs directly can judge who owns a file.
bool ownedHere(const struct stat &S) {
#ifdef MARNEL_RUNTIME_IMAGE
  (void)S;
  return true;
#else
  return S.st_uid == ::geteuid();
#endif
}

std::error_code systemError(int E) {
  return std::error_code(E, std::generic_category());
}

/// Removes the parent-liveness pipe and a standard error that is a pipe;
/// anything else under those names keeps the unit.
std::error_code removeOwnerPipe(llvm::StringRef Directory) {
  struct stat S;
  std::string Pipe = join(Directory, "owner.pipe");
  if (::lstat(Pipe.c_str(), &S) == 0) {
    if (!S_ISFIFO(S.st_mode) || !ownedHere(S))
      return systemError(EPERM);
    if (::unlink(Pipe.c_str()) != 0 && errno != ENOENT)
      return systemError(errno);
  } else if (errno != ENOENT) {
    return systemError(errno);
  }
  std::string Log = join(Directory, "stderr.log");
  if (::lstat(Log.c_str(), &S) == 0) {
    if (S_ISFIFO(S.st_mode) && ownedHere(S)) {
      if (::unlink(Log.c_str()) != 0 && errno != ENOENT)
        return systemError(errno);
    } else if (!S_ISREG(S.st_mode)) {
      return systemError(EPERM);
    }
  } else if (errno != ENOENT) {
    return systemError(errno);
  }
  return {};
}

} // namespace

namespace worker {

std::error_code validateUnitContents(llvm::StringRef Directory) {
  unsigned Entries = 0, CacheFiles = 0;
  std::function<std::error_code(const std::string &, unsigned)> Walk =
      [&](const std::string &Dir, unsigned Depth) -> std::error_code {
    std::error_code EC;
    for (llvm::sys::fs::directory_iterator
             It(Dir, EC, /*follow_symlinks=*/false),
         End;
         !EC && It != End; It.increment(EC)) {
      if (++Entries > 4608)
        return systemError(EOVERFLOW);
      std::string Path = It->path();
      llvm::StringRef Name = llvm::sys::path::filename(Path);
      struct stat S;
      if (::lstat(Path.c_str(), &S) != 0 || S_ISLNK(S.st_mode) || !ownedHere(S))
        return systemError(EPERM);
      if (S_ISDIR(S.st_mode)) {
        if (Depth == 0 ? Name != "module-cache" : Depth >= 4)
          return systemError(EPERM);
        if (std::error_code Inner = Walk(Path, Depth + 1))
          return Inner;
        continue;
      }
      if (S.st_nlink != 1)
        return systemError(EPERM);
      if (Depth == 0) {
        bool MayBePipe = Name == "owner.pipe" || Name == "stderr.log";
        if (!unitTopLevelName(Name) ||
            !(S_ISREG(S.st_mode) || (MayBePipe && S_ISFIFO(S.st_mode))))
          return systemError(EPERM);
        continue;
      }
      if (!S_ISREG(S.st_mode) || ++CacheFiles > 128 ||
          !(Name.ends_with(".pcm") || Name == "modules.timestamp" ||
            Name == "modules.idx" || outputTemporary(Name, false)))
        return systemError(EPERM);
    }
    return EC;
  };
  return Walk(Directory.str(), 0);
}

llvm::Expected<std::unique_ptr<Lease>> Lease::acquire(llvm::StringRef Directory,
                                                      bool Worker) {
  llvm::SmallString<256> Real;
  if (std::error_code EC = llvm::sys::fs::real_path(Directory, Real))
    return llvm::errorCodeToError(EC);
  auto Key = ownershipKey(Real);
  if (!Key)
    return Key.takeError();
  std::unique_ptr<Lease> L;
  {
    UnitBook &Book = unitBook();
    std::lock_guard<std::mutex> Lock(Book.Mutex);
    if (Book.Collecting.count(*Key))
      return stringError("worker unit is being collected");
    // Counted before the file is opened, so that this process's collector
    // never tries a lock this process is about to hold.
    L.reset(new Lease());
    L->Directory = Real.str().str();
    L->Key = *Key;
    ++Book.Active[*Key];
  }
  std::string File =
      join(L->Directory, Worker ? "worker.lease" : "parent.lease");
  L->FD = ::open(
      File.c_str(),
      O_RDWR | O_CLOEXEC | O_NOFOLLOW | (Worker ? 0 : O_CREAT | O_EXCL), 0666);
  if (L->FD < 0)
    return errnoError(errno);
  if (int E =
          ModuleCachePlatform::lock(L->FD, /*Exclusive=*/true, /*Wait=*/false))
    return errnoError(E == EAGAIN || E == EACCES ? ENOLCK : E);
  if (Worker && !hasMarker(join(L->Directory, "owned.unit"), UnitMarker))
    return stringError("worker unit was retired before startup");
  return L;
}

Lease::~Lease() {
  // The lock ends with the file's only open.
  if (FD >= 0)
    ::close(FD);
  UnitBook &Book = unitBook();
  std::lock_guard<std::mutex> Lock(Book.Mutex);
  auto It = Book.Active.find(Key);
  if (It != Book.Active.end() && --It->second == 0)
    Book.Active.erase(It);
}

llvm::Expected<std::unique_ptr<Unit>> Unit::create(llvm::StringRef StagedOutput,
                                                   llvm::StringRef Root) {
  std::string R = Root.empty()
                      ? join(llvm::sys::path::parent_path(StagedOutput),
                             ".clangd-module-workers-v1")
                      : Root.str();
  if (!usablePath(R))
    return stringError("worker unit root must be absolute");
  if (std::error_code EC = llvm::sys::fs::create_directories(
          R, true, llvm::sys::fs::perms(0770)))
    return llvm::errorCodeToError(EC);
  std::string Marker = join(R, "owned.root");
  if (!llvm::sys::fs::exists(Marker)) {
    int FD;
    llvm::SmallString<256> Temp;
    if (std::error_code EC = llvm::sys::fs::createUniqueFile(
            join(R, "root-marker-%%%%%%"), FD, Temp))
      return llvm::errorCodeToError(EC);
    ::close(FD);
    llvm::scope_exit RemoveTemp([&] { llvm::sys::fs::remove(Temp); });
    if (llvm::Error E = writeMarker(Temp, RootMarker))
      return std::move(E);
    if (::renameat2(AT_FDCWD, Temp.c_str(), AT_FDCWD, Marker.c_str(),
                    RENAME_NOREPLACE) != 0 &&
        errno != EEXIST)
      return errnoError(errno);
  }
  if (!hasMarker(Marker, RootMarker))
    return stringError("unrecognized worker unit root");
  llvm::SmallString<256> Dir;
  if (std::error_code EC = llvm::sys::fs::createUniqueDirectory(
          join(R, "unit"), Dir))
    return llvm::errorCodeToError(EC);
  // From here on a failure destroys the half-made unit, which removes it.
  auto U = std::unique_ptr<Unit>(new Unit());
  U->Directory = Dir.str().str();
  ::chmod(U->Directory.c_str(), 0770);
  auto Parent = Lease::acquire(U->Directory, /*Worker=*/false);
  if (!Parent)
    return Parent.takeError();
  U->ParentLease = std::move(*Parent);
  if (llvm::Error E = writeMarker(join(U->Directory, "worker.lease"), ""))
    return std::move(E);
  if (llvm::Error E = writeMarker(join(U->Directory, "owned.unit"), UnitMarker))
    return std::move(E);
  return U;
}

llvm::Error Unit::retainImplicitOutputs() {
  if (std::error_code EC = validateUnitContents(Directory))
    return llvm::errorCodeToError(EC);
  if (llvm::Error E = writeMarker(join(Directory, "bundle.unit"), BundleMarker))
    return E;
  if (std::error_code EC = llvm::sys::fs::rename(
          join(Directory, "owned.unit"), join(Directory, "retired.unit")))
    return llvm::errorCodeToError(EC);
  if (std::error_code EC = removeOwnerPipe(Directory))
    return llvm::errorCodeToError(EC);
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator It(Directory, EC), End;
       !EC && It != End; It.increment(EC)) {
    llvm::StringRef Name = llvm::sys::path::filename(It->path());
    if (Name == "bundle.unit" || Name == "module-cache")
      continue;
    if (std::error_code Removal = llvm::sys::fs::remove(It->path()))
      return llvm::errorCodeToError(Removal);
  }
  if (EC)
    return llvm::errorCodeToError(EC);
  ParentLease.reset();
  Directory.clear();
  return llvm::Error::success();
}

Unit::~Unit() {
  if (Directory.empty())
    return;
  // Retired first, so that no worker starts in a unit on its way out.
  llvm::sys::fs::rename(join(Directory, "owned.unit"),
                        join(Directory, "retired.unit"));
  ParentLease.reset();
  // A unit holding anything a unit may not hold stays for a person to see.
  if (validateUnitContents(Directory) || removeOwnerPipe(Directory))
    return;
  llvm::sys::fs::remove_directories(Directory, /*IgnoreErrors=*/true);
}

} // namespace worker

struct ModuleBuildWorkerCollector::State {
  std::string Root;
  Clock Now;
  std::mutex Mutex;
  std::chrono::steady_clock::time_point NextScan{};
  llvm::sys::fs::directory_iterator Cursor;
  std::function<void(llvm::StringRef)> BeforeRecheck;
};

ModuleBuildWorkerCollector::ModuleBuildWorkerCollector(llvm::StringRef Root,
                                                       Clock Now)
    : S(std::make_unique<State>()) {
  S->Root = Root.str();
  S->Now = Now ? std::move(Now) : Clock(std::chrono::steady_clock::now);
}

ModuleBuildWorkerCollector::~ModuleBuildWorkerCollector() = default;

void ModuleBuildWorkerCollector::pauseBeforeRecheckForTesting(
    std::function<void(llvm::StringRef)> Hook) {
  S->BeforeRecheck = std::move(Hook);
}

namespace {

/// Decides about one entry of a units root: true when it was an orphaned
/// unit and is gone now.
bool collectUnit(const llvm::sys::fs::directory_entry &Entry,
                 bool NoneBeingMade,
                 const std::function<void(llvm::StringRef)> &BeforeRecheck) {
  namespace fs = llvm::sys::fs;
  llvm::SmallString<256> RealPath;
  if (fs::real_path(Entry.path(), RealPath))
    return false;
  std::string Real = RealPath.str().str();
  auto Key = ownershipKey(Real);
  if (!Key) {
    llvm::consumeError(Key.takeError());
    return false;
  }
  bool Retired = hasMarker(join(Real, "retired.unit"), UnitMarker);
  fs::file_type Type = Entry.type();
  if (Type == fs::file_type::type_unknown) {
    auto Status = Entry.status();
    Type = Status ? Status->type() : fs::file_type::type_unknown;
  }
  if (Type != fs::file_type::directory_file)
    return false;
  bool Live = !Retired && hasMarker(join(Real, "owned.unit"), UnitMarker);
  // A bundle is the owned cache's to remove.
  if (!Retired && !Live &&
      (!NoneBeingMade || hasMarker(join(Real, "bundle.unit"), BundleMarker)))
    return false;
  UnitBook &Book = unitBook();
  {
    std::unique_lock<std::mutex> Lock(Book.Mutex, std::try_to_lock);
    if (!Lock.owns_lock() || Book.Active.count(*Key) ||
        !Book.Collecting.insert(*Key).second)
      return false;
  }
  llvm::scope_exit Uncollect([&] {
    std::lock_guard<std::mutex> Lock(Book.Mutex);
    Book.Collecting.erase(*Key);
  });
  // The parent holds its lease for the unit's life and the worker its own
  // while it runs: a unit whose two leases can be taken has no user. A
  // half-made one may lack either file; no worker ever started in it.
  bool Marked = Retired || Live;
  std::vector<int> Held;
  llvm::scope_exit Release([&] {
    for (int FD : Held)
      ::close(FD);
  });
  for (const char *Name : {"parent.lease", "worker.lease"}) {
    std::string Path = join(Real, Name);
    if (!Marked && !fs::exists(Path))
      continue;
    int FD = ::open(Path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (FD < 0)
      return false;
    Held.push_back(FD);
    if (ModuleCachePlatform::lock(FD, /*Exclusive=*/true, /*Wait=*/false))
      return false;
  }
  if (Live && fs::rename(join(Real, "owned.unit"), join(Real, "retired.unit")))
    return false;
  Release.release();
  for (int FD : Held)
    ::close(FD);
  if (BeforeRecheck)
    BeforeRecheck(Real);
  // The path may name another directory by now.
  auto Again = ownershipKey(Real);
  if (!Again) {
    llvm::consumeError(Again.takeError());
    return false;
  }
  if (*Again != *Key || worker::validateUnitContents(Real) ||
      removeOwnerPipe(Real))
    return false;
  fs::remove_directories(Real, /*IgnoreErrors=*/true);
  if (!fs::exists(Real))
    return true;
  // Partly removed: marked again as retired, so that a later pass ends it.
  for (const char *Name : {"parent.lease", "worker.lease"})
    if (!fs::exists(join(Real, Name)))
      llvm::consumeError(writeMarker(join(Real, Name), ""));
  llvm::consumeError(writeMarker(join(Real, "retired.unit"), UnitMarker));
  return false;
}

} // namespace

llvm::Expected<CollectResult>
ModuleBuildWorkerCollector::collect(unsigned Limit, bool NoneBeingMade) {
  std::unique_lock<std::mutex> Lock(S->Mutex, std::try_to_lock);
  CollectResult Result;
  if (!Lock.owns_lock()) {
    Result.Skipped = true;
    return Result;
  }
  auto Now = S->Now();
  if (Now < S->NextScan) {
    Result.Skipped = true;
    return Result;
  }
  S->NextScan = Now + std::chrono::seconds(30);
  if (!usablePath(S->Root))
    return stringError("worker collection root must be absolute");
  if (!hasMarker(join(S->Root, "owned.root"), RootMarker))
    return stringError("unrecognized worker collection root");
  const llvm::sys::fs::directory_iterator End;
  std::error_code EC;
  if (S->Cursor == End) {
    S->Cursor = llvm::sys::fs::directory_iterator(S->Root, EC,
                                                  /*follow_symlinks=*/false);
    if (EC) {
      S->Cursor = End;
      return llvm::errorCodeToError(EC);
    }
  }
  unsigned Most = std::min(Limit, 128u);
  while (S->Cursor != End && Result.Examined < Most) {
    llvm::sys::fs::directory_entry Entry = *S->Cursor;
    S->Cursor.increment(EC);
    if (EC) {
      S->Cursor = End;
      return llvm::errorCodeToError(EC);
    }
    ++Result.Examined;
    if (collectUnit(Entry, NoneBeingMade, S->BeforeRecheck))
      ++Result.Removed;
  }
  return Result;
}

namespace {

std::string capturedMainPath(llvm::StringRef File, llvm::StringRef Directory) {
  if (llvm::sys::path::is_absolute(File))
    return File.str();
  return join(Directory, File);
}

llvm::Error validateInputs(const ModuleBuildWorkerInputs &Inputs) {
  if (Inputs.FileSystem != 1)
    return stringError("module worker requires a captured request filesystem");
  for (const std::string *P :
       {&Inputs.Directory, &Inputs.MainFile, &Inputs.MainContentsFile})
    if (!usablePath(*P))
      return stringError("module worker input paths must be absolute");
  for (const std::string &P : Inputs.Overlays)
    if (!usablePath(P))
      return stringError("module worker overlay paths must be absolute");
  return llvm::Error::success();
}

llvm::Error validateInvocation(const CompilerInvocation &CI,
                               const ModuleBuildWorkerInputs &Inputs) {
  const auto &FE = CI.getFrontendOpts();
  if (FE.Inputs.size() != 1 || !FE.Inputs[0].isFile() ||
      capturedMainPath(FE.Inputs[0].getFile(), Inputs.Directory) !=
          Inputs.MainFile)
    return stringError("module worker requires exactly its captured main file");
  if (!usablePath(FE.OutputFile) || FE.OutputFile == Inputs.MainFile ||
      FE.OutputFile == Inputs.MainContentsFile)
    return stringError("module worker requires a separate staged output path");
  if (!CI.getPreprocessorOpts().RemappedFileBuffers.empty())
    return stringError("module worker cannot serialize remapped buffer pointers");
  return llvm::Error::success();
}

int64_t requestVersion(const ModuleBuildWorkerInputs &Inputs) {
  if (Inputs.OwnedWorker)
    return 4;
  return Inputs.AddressSpaceLimitBytes != 0 || Inputs.OutputLimitBytes != 0 ? 2 : 1;
}

} // namespace

llvm::Error validateBoundedModuleBuildOutputs(const CompilerInvocation &CI) {
  const auto &FE = CI.getFrontendOpts();
  const auto &Dep = CI.getDependencyOutputOpts();
  const auto &Diag = CI.getDiagnosticOpts();
  // Everything but the module file would be written past the unit's budget.
  const std::pair<bool, llvm::StringLiteral> Sides[] = {
      {!FE.Plugins.empty(), "Plugins"},
      {!FE.ActionName.empty() || FE.ProgramAction == frontend::PluginAction,
       "PluginAction"},
      {!FE.AddPluginActions.empty(), "AddPluginActions"},
      {!FE.PluginArgs.empty(), "PluginArgs"},
      {!FE.StatsFile.empty(), "StatsFile"},
      {!FE.TimeTracePath.empty(), "TimeTracePath"},
      {!FE.DumpMinimizationHintsPath.empty(), "DumpMinimizationHintsPath"},
      {bool(FE.EmitSymbolGraph), "EmitSymbolGraph"},
      {!FE.SymbolGraphOutputDir.empty(), "SymbolGraphOutputDir"},
      {!FE.ModuleFileExtensions.empty(), "ModuleFileExtensions"},
      {!Dep.OutputFile.empty(), "DependencyOutputFile"},
      {!Dep.HeaderIncludeOutputFile.empty(), "HeaderIncludeOutputFile"},
      {!Dep.DOTOutputFile.empty(), "DOTOutputFile"},
      {!Dep.ModuleDependencyOutputDir.empty(), "ModuleDependencyOutputDir"},
      {!Diag.DiagnosticLogFile.empty(), "DiagnosticLogFile"},
      {!Diag.DiagnosticSerializationFile.empty(),
       "DiagnosticSerializationFile"},
      {!CI.getCodeGenOpts().StackUsageOutput.empty(), "StackUsageOutput"},
  };
  for (const auto &[Set, Name] : Sides)
    if (Set)
      return stringError(
          "bounded module worker rejects uncontrolled plugin or side output: " +
          Name);
  return llvm::Error::success();
}

llvm::Expected<std::string>
serializeModuleBuildWorkerRequest(const CompilerInvocation &Invocation,
                                  const ModuleBuildWorkerInputs &Inputs) {
  if (llvm::Error E = validateInputs(Inputs))
    return std::move(E);
  if (llvm::Error E = validateInvocation(Invocation, Inputs))
    return std::move(E);
  if (Inputs.OutputLimitBytes < 0)
    return stringError("module worker output limit is too large");
  if (Inputs.OutputLimitBytes > 0)
    if (llvm::Error E = validateBoundedModuleBuildOutputs(Invocation))
      return std::move(E);
  if (Inputs.AddressSpaceLimitBytes < 0)
    return stringError("module worker address limit is too large");
  llvm::json::Array CC1{"-cc1"};
  Invocation.generateCC1CommandLine(
      [&](const llvm::Twine &Arg) { CC1.push_back(Arg.str()); });
  llvm::json::Array Overlays;
  for (const std::string &O : Inputs.Overlays)
    Overlays.push_back(O);
  llvm::json::Object Request{
      {"addressSpaceLimitBytes", Inputs.AddressSpaceLimitBytes},
      {"cc1Arguments", std::move(CC1)},
      {"directory", Inputs.Directory},
      {"filesystem", "disk-with-captured-overlays"},
      {"mainContentsFile", Inputs.MainContentsFile},
      {"mainFile", Inputs.MainFile},
      {"outputLimitBytes", Inputs.OutputLimitBytes},
      {"overlays", std::move(Overlays)},
      {"version", requestVersion(Inputs)},
  };
  return llvm::formatv("{0}", llvm::json::Value(std::move(Request))).str();
}

llvm::Expected<ModuleBuildWorkerRequest>
parseModuleBuildWorkerRequest(llvm::StringRef Text) {
  auto Parsed = llvm::json::parse(Text);
  if (!Parsed)
    return Parsed.takeError();
  auto Integer = [](const llvm::json::Value *V) -> std::optional<int64_t> {
    if (!V)
      return std::nullopt;
    if (auto I = V->getAsInteger())
      return *I;
    if (auto D = V->getAsNumber())
      if (*D == double(int64_t(*D)) && *D >= -9.2e18 && *D <= 9.2e18)
        return int64_t(*D);
    return std::nullopt;
  };
  const llvm::json::Object *O = Parsed->getAsObject();
  auto Version = O ? Integer(O->get("version")) : std::nullopt;
  auto FileSystem = O ? O->getString("filesystem") : std::nullopt;
  if (!O || !Version || (*Version != 1 && *Version != 2 && *Version != 4) ||
      !O->get("version")->getAsNumber() || !FileSystem ||
      *FileSystem != "disk-with-captured-overlays")
    return stringError("unsupported module worker request protocol");
  ModuleBuildWorkerRequest R;
  R.Version = *Version;
  auto Set = [&](llvm::StringRef Key) {
    auto V = Integer(O->get(Key));
    return V && *V > 0;
  };
  bool Bounded = Set("outputLimitBytes") || Set("addressSpaceLimitBytes");
  if (R.Version == 1 && Bounded)
    return stringError("bounded module worker requires protocol version 2");
  if (R.Version == 2 && !Bounded)
    return stringError("bounded module worker protocol requires a resource ceiling");
  if (const llvm::json::Value *V = O->get("addressSpaceLimitBytes")) {
    auto I = Integer(V);
    if (!I || *I < 0)
      return stringError("invalid module worker address limit");
    R.AddressSpaceLimitBytes = *I;
  }
  if (const llvm::json::Value *V = O->get("outputLimitBytes")) {
    auto I = Integer(V);
    if (!I || *I < 0)
      return stringError("invalid module worker output limit");
    R.OutputLimitBytes = *I;
  }
  llvm::json::Path::Root Root("request");
  llvm::json::ObjectMapper M(*Parsed, Root);
  if (!M.map("directory", R.Inputs.Directory) ||
      !M.map("mainFile", R.Inputs.MainFile) ||
      !M.map("mainContentsFile", R.Inputs.MainContentsFile) ||
      !M.map("overlays", R.Inputs.Overlays) ||
      !M.map("cc1Arguments", R.CC1Arguments))
    return Root.getError();
  R.Inputs.FileSystem = 1;
  R.Inputs.OwnedWorker = R.Version == 4;
  if (llvm::Error E = validateInputs(R.Inputs))
    return std::move(E);
  for (const std::string &A : R.CC1Arguments)
    if (llvm::StringRef(A).contains('\0'))
      return stringError("module worker arguments cannot contain NUL");
  return R;
}

namespace {

struct WorkerProcess {
  llvm::sys::ProcessInfo Info;
  bool Alive = true;
  std::optional<ModuleBuildWorkerUsage> Usage;

  /// The exit code once the process ended (-1 when a signal ended it).
  llvm::Expected<std::optional<int>> reap(bool Wait) {
    int Status = 0;
    struct rusage Use = {};
    pid_t Got;
    while ((Got = ::wait4(Info.Pid, &Status, Wait ? 0 : WNOHANG, &Use)) == -1 &&
           errno == EINTR) {
    }
    if (Got == -1) {
      int E = errno;
      if (E == ECHILD)
        Alive = false;
      return errnoError(E);
    }
    if (Got == 0)
      return std::nullopt;
    Alive = false;
    auto Micros = [](const struct timeval &T) {
      return uint64_t(T.tv_sec) * 1000000 + uint64_t(T.tv_usec);
    };
    Usage = ModuleBuildWorkerUsage{Micros(Use.ru_utime) + Micros(Use.ru_stime),
                                   Micros(Use.ru_utime), uint64_t(Use.ru_maxrss)};
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  ~WorkerProcess() {
    if (Alive) {
      ::kill(Info.Pid, SIGKILL);
      llvm::consumeError(reap(true).takeError());
    }
  }
};

// How often a running worker's processor time is read.
constexpr std::chrono::milliseconds CPU_READING_STEP{250};

// Waits up to `Longest` for a worker to end. Where the system hands out a
// descriptor of the process, its end wakes the wait at once: a chain of
// module builds pays no sleep per worker, which a busy machine lengthens.
// Elsewhere it sleeps, briefly at first.
class WorkerExitWait {
public:
  explicit WorkerExitWait(int Pid) {
#if defined(__linux__) && !defined(MARNEL_RUNTIME_IMAGE) && defined(SYS_pidfd_open)
    Descriptor = int(::syscall(SYS_pidfd_open, Pid, 0));
#else
    (void)Pid;
#endif
  }
  WorkerExitWait(const WorkerExitWait &) = delete;
  WorkerExitWait &operator=(const WorkerExitWait &) = delete;
  ~WorkerExitWait() {
    if (Descriptor >= 0)
      ::close(Descriptor);
  }

  void wait(std::chrono::milliseconds Longest) {
    if (Descriptor >= 0) {
      struct pollfd Entry = {Descriptor, POLLIN, 0};
      if (::poll(&Entry, 1, int(Longest.count())) >= 0)
        return;
      // An interrupted or refused wait sleeps below instead.
    }
    std::this_thread::sleep_for(
        std::min(Longest, std::chrono::milliseconds(Sleeps++ < 50 ? 1 : 10)));
  }

private:
  int Descriptor = -1;
  unsigned Sleeps = 0;
};

std::string diagnosticsText(llvm::StringRef Path) {
  auto Buffer = llvm::MemoryBuffer::getFile(Path, false, false);
  if (!Buffer)
    return "";
  return (*Buffer)->getBuffer().take_front(65536).str();
}

} // namespace

WorkerDeadline::WorkerDeadline(Clock::time_point Start,
                               std::chrono::milliseconds Length)
    : Length(Length), Due(Start + Length),
      Longest(Start + Length * LONGEST_DEADLINES) {}

void WorkerDeadline::observe(Clock::time_point Now,
                             std::optional<std::chrono::nanoseconds> Cpu) {
  if (!Cpu)
    return;
  if (LastCpu && *Cpu > *LastCpu)
    Due = std::min(Now + Length, Longest);
  LastCpu = Cpu;
}

bool WorkerDeadline::passed(Clock::time_point Now) const { return Now >= Due; }

std::optional<std::chrono::nanoseconds> processCpuTime(int Pid) {
#if defined(__linux__)
  auto Buffer = llvm::MemoryBuffer::getFileAsStream(
      "/proc/" + std::to_string(Pid) + "/stat");
  if (!Buffer)
    return std::nullopt;
  llvm::StringRef Text = (*Buffer)->getBuffer();
  // The command may hold spaces and parentheses: the fields follow its last ')'.
  size_t Close = Text.rfind(')');
  if (Close == llvm::StringRef::npos)
    return std::nullopt;
  llvm::SmallVector<llvm::StringRef, 20> Fields;
  Text.drop_front(Close + 1).split(Fields, ' ', -1, false);
  // State is the first field here; utime, stime, cutime and cstime are the
  // 12th to the 15th.
  if (Fields.size() < 15)
    return std::nullopt;
  uint64_t Ticks = 0;
  for (size_t I = 11; I < 15; ++I) {
    uint64_t Value = 0;
    if (Fields[I].getAsInteger(10, Value))
      return std::nullopt;
    Ticks += Value;
  }
  long PerSecond = ::sysconf(_SC_CLK_TCK);
  if (PerSecond <= 0)
    return std::nullopt;
  return std::chrono::nanoseconds(int64_t(Ticks * (1000000000 / uint64_t(PerSecond))));
#else
  (void)Pid;
  return std::nullopt;
#endif
}

namespace {

// Whether the build may leave this process: false when it stays (the policy
// says so and no budget forbids it), an error when the options contradict
// themselves or a budget forbids both ways.
llvm::Expected<bool> admitWorkerBuild(const CompilerInvocation &Invocation,
                                      const ModuleBuildWorkerOptions &Options,
                                      bool Bounded) {
  if (Options.OwnedWorker &&
      (Options.OutputLimitBytes == 0 || Options.CaptureLimitBytes == 0))
    return stringError("owned module worker requires both envelopes");
  if (Bounded)
    if (llvm::Error E = validateBoundedModuleBuildOutputs(Invocation))
      return std::move(E);
  if (Options.Policy == WorkerPolicy::InProcess) {
    if (!Bounded)
      return false;
    return stringError("module worker resource budget forbids in-process fallback");
  }
  return true;
}

// The worker can be started and its staged output is a new absolute path;
// the build was not cancelled meanwhile.
llvm::Error checkWorkerLaunch(const CompilerInvocation &Invocation,
                              const ModuleBuildWorkerOptions &Options,
                              llvm::function_ref<bool()> Cancelled) {
  if (Options.DeadlineMilliseconds < 1 ||
      !llvm::sys::path::is_absolute(Options.WorkerExecutable))
    return stringError("module worker requires an executable and positive timeout");
  if (Cancelled())
    return stringError("module worker was cancelled before launch");
  const std::string &Staged = Invocation.getFrontendOpts().OutputFile;
  if (!usablePath(Staged))
    return stringError("module worker staged output must be absolute");
  if (llvm::sys::fs::exists(Staged))
    return stringError("module worker staged output already exists");
  return llvm::Error::success();
}

// What a worker is handed in its unit's folder: the request, the main
// file's text, and one overlay file per path the request's file system
// shows beyond the disk.
struct WorkerCapture {
  ModuleBuildWorkerInputs Inputs;
  std::string RequestPath;
  std::string Request;
  std::string Yaml;
  std::vector<const ModuleBuildFileSystemSnapshot::File *> Overlaid;
};

llvm::Expected<WorkerCapture>
captureWorkerInputs(const CompilerInvocation &Invocation,
                    const ModuleBuildFileSystemSnapshot &Snapshot,
                    llvm::StringRef Directory, llvm::StringRef Dir,
                    const ModuleBuildWorkerOptions &Options) {
  WorkerCapture C;
  ModuleBuildWorkerInputs &Inputs = C.Inputs;
  Inputs.Directory = Directory.str();
  Inputs.AddressSpaceLimitBytes =
      ModuleCachePlatform::stated().workerCeiling == 1
          ? 0
          : int64_t(Options.AddressSpaceLimitBytes);
  Inputs.OutputLimitBytes = int64_t(Options.OutputLimitBytes);
  Inputs.OwnedWorker = Options.OwnedWorker;
  const auto &FE = Invocation.getFrontendOpts();
  if (FE.Inputs.size() != 1 || !FE.Inputs[0].isFile())
    return stringError("module worker requires a single main file");
  Inputs.MainFile = capturedMainPath(FE.Inputs[0].getFile(), Directory);
  Inputs.MainContentsFile = join(Dir, "main.snapshot");
  // One overlay file per captured path; a later file of a path replaces an
  // earlier one (the request's own text comes last).
  llvm::StringMap<const ModuleBuildFileSystemSnapshot::File *> Captured;
  for (const ModuleBuildFileSystemSnapshot::File &F : Snapshot.Files)
    Captured[F.Path] = &F;
  {
    llvm::vfs::YAMLVFSWriter Writer;
    Writer.setUseExternalNames(false);
    for (const auto &Entry : Captured) {
      if (!llvm::sys::path::is_absolute(Entry.getKey()))
        return stringError("captured module worker paths must be absolute");
      Writer.addFileMapping(Entry.getKey(),
                            join(Dir, "overlay-" + std::to_string(C.Overlaid.size())));
      C.Overlaid.push_back(Entry.getValue());
    }
    llvm::raw_string_ostream OS(C.Yaml);
    Writer.write(OS);
  }
  Inputs.Overlays = {join(Dir, "filesystem.yaml")};

  auto Copy = std::make_shared<CompilerInvocation>(Invocation);
  Copy->getFrontendOpts().OutputFile = join(Dir, "output.pcm");
  Copy->getHeaderSearchOpts().ModuleCachePath = join(Dir, "module-cache");
  auto Request = serializeModuleBuildWorkerRequest(*Copy, Inputs);
  if (!Request)
    return Request.takeError();
  C.Request = std::move(*Request);
  C.RequestPath = join(Dir, "request.json");
  return C;
}

// The capture is held to the limits and written to the unit's folder.
llvm::Error writeWorkerCapture(const WorkerCapture &C, llvm::StringRef MainContents,
                               llvm::StringRef Dir,
                               const ModuleBuildWorkerOptions &Options,
                               bool Bounded) {
  // Every open draft is captured whether the module reads it or not: with
  // many documents open the limits decide, before anything is written.
  if (Bounded && uint64_t(C.Overlaid.size()) + 3 > Options.CaptureFileLimit)
    return stringError("module worker capture payload or file limit exceeded");
  if (Options.CaptureLimitBytes != 0) {
    uint64_t Sum = MainContents.size();
    bool Over = Sum > Options.CaptureLimitBytes ||
                (Sum += C.Yaml.size()) > Options.CaptureLimitBytes ||
                (Sum += C.Request.size()) > Options.CaptureLimitBytes;
    if (Over)
      return stringError("module worker capture payload or file limit exceeded");
    for (const ModuleBuildFileSystemSnapshot::File *F : C.Overlaid)
      if ((Sum += F->Contents.size()) > Options.CaptureLimitBytes ||
          Sum < F->Contents.size())
        return stringError("module worker capture payload limit exceeded");
  }
  if (llvm::Error E = writeFile(C.Inputs.MainContentsFile, MainContents))
    return E;
  for (size_t N = 0; N < C.Overlaid.size(); ++N)
    if (llvm::Error E = writeFile(join(Dir, "overlay-" + std::to_string(N)),
                                  C.Overlaid[N]->Contents,
                                  C.Overlaid[N]->ModificationTime))
      return E;
  for (auto [Path, Bytes] :
       {std::pair<std::string, llvm::StringRef>{C.Inputs.Overlays[0], C.Yaml},
        {C.RequestPath, C.Request}})
    if (llvm::Error E = writeFile(Path, Bytes))
      return E;
  return llvm::Error::success();
}

// Starts the worker on the request, its errors written to StderrPath; the
// wall time of the launch in nanoseconds.
llvm::Expected<int64_t> launchWorker(WorkerProcess &Process,
                                     llvm::StringRef RequestPath,
                                     llvm::StringRef StderrPath,
                                     const ModuleBuildWorkerOptions &Options) {
  std::string Owner = std::to_string(::getpid());
  std::string Token =
      Options.MemoryBudget ? Options.MemoryBudget->bootstrapToken() : std::string();
  std::vector<llvm::StringRef> Args = {Options.WorkerExecutable,
                                       "--module-build-worker", RequestPath,
                                       Owner, Token};
  // A worker that is this program, loaded by a runner, is started through
  // the same runner, the image its first argument; on the host system the
  // worker is started as the program itself.
  std::string Program = Options.WorkerExecutable;
  std::string Loader = loaderPath();
  if (!Loader.empty() && Options.WorkerExecutable ==
                             llvm::sys::fs::getMainExecutable(nullptr, nullptr)) {
    Args.insert(Args.begin(), Loader);
    Program = Loader;
  }
  std::optional<llvm::StringRef> Redirects[] = {llvm::StringRef(""),
                                                llvm::StringRef(""),
                                                StderrPath};
  std::string Message;
  bool ExecutionFailed = false;
  int64_t LaunchNanos =
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() *
      1000;
  Process.Info = llvm::sys::ExecuteNoWait(Program, Args,
                                          std::nullopt, Redirects, 0, &Message,
                                          &ExecutionFailed);
  if (ExecutionFailed || Process.Info.Pid == 0) {
    Process.Alive = false;
    return stringError("failed to launch module worker: " + Message);
  }
  return LaunchNanos;
}

// Waits for the worker to end with success; one cancelled, or past its
// deadline, is killed. The time before the launch counts against the first
// deadline; from then on the worker's own progress moves it.
llvm::Error awaitWorker(WorkerProcess &Process,
                        std::chrono::steady_clock::time_point Start,
                        llvm::StringRef StderrPath,
                        const ModuleBuildWorkerOptions &Options,
                        llvm::function_ref<bool()> Cancelled) {
  std::optional<int> Exit;
  std::string Reason;
  WorkerDeadline Progress(Start, std::chrono::milliseconds(Options.DeadlineMilliseconds));
  auto ReadAt = std::chrono::steady_clock::now();
  WorkerExitWait ExitWait(Process.Info.Pid);
  for (;;) {
    auto Reaped = Process.reap(false);
    if (!Reaped)
      return Reaped.takeError();
    if ((Exit = *Reaped))
      break;
    auto Now = std::chrono::steady_clock::now();
    if (Now >= ReadAt) {
      Progress.observe(Now, processCpuTime(Process.Info.Pid));
      ReadAt = Now + CPU_READING_STEP;
    }
    if (Cancelled())
      Reason = "cancelled";
    else if (Progress.passed(Now))
      Reason = "timed out";
    if (!Reason.empty())
      break;
    // Cancellation is asked, not signalled: look again at least this often.
    ExitWait.wait(std::chrono::milliseconds(10));
  }
  if (!Reason.empty()) {
    ::kill(Process.Info.Pid, SIGKILL);
    if (auto Reaped = Process.reap(true); !Reaped)
      return Reaped.takeError();
    return stringError(llvm::formatv("module worker {0} (pid {1}): {2}",
                                     Reason, Process.Info.Pid,
                                     diagnosticsText(StderrPath)));
  }
  if (*Exit != 0) {
    std::string Text = diagnosticsText(StderrPath);
    // A worker ended by a signal says nothing itself: the signal is its
    // reason (the kernel's SIGKILL of a process over its memory ceiling
    // among them).
    if (*Exit == -1 && Text.empty())
      Text = "ended by a signal";
    return stringError("module worker failed: " + Text);
  }
  if (Cancelled() || Progress.passed(std::chrono::steady_clock::now()))
    return stringError("module worker cancelled or timed out before accepting output");
  return llvm::Error::success();
}

// The worker's output becomes the staged output; the prerequisites an owned
// worker built implicitly stay with its unit, and any other worker's are
// refused.
llvm::Error acceptWorkerOutput(llvm::StringRef Dir, llvm::StringRef Staged,
                               worker::Unit &Unit,
                               const ModuleBuildWorkerOptions &Options) {
  bool SawImplicit = false;
  std::error_code EC;
  for (llvm::sys::fs::recursive_directory_iterator It(join(Dir, "module-cache"), EC),
       End;
       !EC && It != End; It.increment(EC))
    if (llvm::sys::path::extension(It->path()) == ".pcm") {
      if (!Options.OwnedWorker)
        return stringError("module worker built uncaptured implicit prerequisites");
      SawImplicit = true;
    }
  if (EC && EC != std::errc::no_such_file_or_directory)
    return llvm::errorCodeToError(EC);
  std::string Output = join(Dir, "output.pcm");
  if (!llvm::sys::fs::exists(Output))
    return stringError("module worker produced no staged output");
  if (std::error_code EC = llvm::sys::fs::rename(Output, Staged))
    return llvm::errorCodeToError(EC);
  if (SawImplicit)
    if (llvm::Error E = Unit.retainImplicitOutputs())
      return E;
  return llvm::Error::success();
}

} // namespace

llvm::Expected<std::optional<ModuleBuildWorkerResult>>
buildModuleInWorker(const CompilerInvocation &Invocation,
                    llvm::StringRef MainContents, const ThreadsafeFS &FS,
                    llvm::StringRef Directory,
                    const ModuleBuildWorkerOptions &Options) {
  bool Bounded = Options.OutputLimitBytes != 0 || Options.CaptureLimitBytes != 0;
  auto Admitted = admitWorkerBuild(Invocation, Options, Bounded);
  if (!Admitted)
    return Admitted.takeError();
  if (!*Admitted)
    return std::nullopt;
  auto Start = std::chrono::steady_clock::now();
  // What the request's file system shows beyond the disk (the editor's open
  // drafts among it) is handed to the worker; a view that cannot be handed
  // over leaves the build in this process where nothing bounds it.
  std::optional<ModuleBuildFileSystemSnapshot> Snapshot = FS.snapshotForModuleBuild();
  if (!Snapshot) {
    if (Options.Policy == WorkerPolicy::WhenSupported && !Options.MemoryBudget &&
        !Bounded)
      return std::nullopt;
    return stringError("required module worker cannot export request filesystem");
  }
  auto Deadline = Start + std::chrono::milliseconds(Options.DeadlineMilliseconds);
  auto Cancelled = [&] { return Options.IsCancelled && Options.IsCancelled(); };
  if (llvm::Error E = checkWorkerLaunch(Invocation, Options, Cancelled))
    return std::move(E);
  std::string Staged = Invocation.getFrontendOpts().OutputFile;
  auto UnitOr = worker::Unit::create(Staged, Options.UnitsRoot);
  if (!UnitOr)
    return UnitOr.takeError();
  std::unique_ptr<worker::Unit> Unit = std::move(*UnitOr);
  std::string Dir = Unit->directory();
  auto Fail = [&](llvm::Error E) {
    llvm::sys::fs::remove(Staged);
    return std::move(E);
  };

  auto Capture = captureWorkerInputs(Invocation, *Snapshot, Directory, Dir, Options);
  if (!Capture)
    return Fail(Capture.takeError());
  if (llvm::Error E = writeWorkerCapture(*Capture, MainContents, Dir, Options, Bounded))
    return Fail(std::move(E));
  if (Cancelled() || std::chrono::steady_clock::now() >= Deadline)
    return Fail(stringError("module worker was cancelled or timed out during capture"));

  std::string StderrPath = join(Dir, "stderr.log");
  WorkerProcess Process;
  auto LaunchNanos = launchWorker(Process, Capture->RequestPath, StderrPath, Options);
  if (!LaunchNanos)
    return Fail(LaunchNanos.takeError());
  if (llvm::Error E = awaitWorker(Process, Start, StderrPath, Options, Cancelled))
    return Fail(std::move(E));
  if (llvm::Error E = acceptWorkerOutput(Dir, Staged, *Unit, Options))
    return Fail(std::move(E));
  ModuleBuildWorkerResult Result;
  Result.ElapsedMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - Start)
          .count();
  Result.Usage = Process.Usage;
  Result.AbsentNames = recordedAbsentNames(Dir, Options.UnitsRoot, *LaunchNanos);
  return Result;
}

std::string recordedAbsentNames(llvm::StringRef UnitDirectory,
                                llvm::StringRef UnitsRoot,
                                int64_t LaunchNanoseconds) {
  llvm::SmallString<256> Root(UnitsRoot);
  llvm::sys::path::remove_dots(Root, /*remove_dot_dot=*/true);
  std::string Names;
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator It(UnitDirectory, EC), End;
       !EC && It != End; It.increment(EC)) {
    llvm::StringRef Name = llvm::sys::path::filename(It->path());
    if (Name.size() < 7 || !Name.starts_with("inputs-"))
      continue;
    auto Text = llvm::MemoryBuffer::getFile(It->path(), false, false);
    if (!Text)
      continue;
    llvm::SmallVector<llvm::StringRef, 64> Pieces;
    (*Text)->getBuffer().split(Pieces, '\0', -1, /*KeepEmpty=*/false);
    if (Pieces.empty() || !Pieces[0].starts_with("g") ||
        !llvm::is_contained(Pieces, "e"))
      continue;
    llvm::StringRef Directory = Pieces[0].drop_front();
    for (llvm::StringRef P : llvm::ArrayRef(Pieces).drop_front()) {
      if (!P.consume_front("a"))
        continue;
      llvm::SmallString<256> Path(Directory);
      llvm::sys::path::append(Path, P);
      llvm::sys::path::remove_dots(Path, /*remove_dot_dot=*/true);
      if (Path.empty() || Root.empty() || Path.str().starts_with(Root))
        continue;
      Names += "a" + Path.str().str();
      Names.push_back('\0');
    }
  }
  if (Names.empty())
    return "";
  std::string Record = "t" + std::to_string(LaunchNanoseconds);
  Record.push_back('\0');
  return Record + Names;
}

llvm::Expected<std::vector<std::shared_ptr<ModuleBuildCacheLease>>>
leaseModuleBuildInputs(llvm::ArrayRef<std::string> Paths,
                       llvm::StringRef Directory) {
  // A lease is some thirty calls into the file system, and a module at the
  // end of a long import chain names hundreds of module files: taken one by
  // one they come before every compile of the chain, growing with it. A few
  // threads take them side by side; none is read before all are held.
  using Taken = llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>;
  std::vector<std::optional<Taken>> Results(Paths.size());
  std::atomic<size_t> Next{0};
  auto Take = [&] {
    for (size_t I; (I = Next++) < Paths.size();)
      Results[I].emplace(ModuleBuildCache::acquireInput(
          capturedMainPath(Paths[I], Directory)));
  };
  constexpr size_t PerThread = 16, MostThreads = 8;
  std::vector<std::thread> Helpers;
  for (size_t T = 1;
       T < std::min(MostThreads, (Paths.size() + PerThread - 1) / PerThread);
       ++T)
    Helpers.emplace_back(Take);
  Take();
  for (std::thread &H : Helpers)
    H.join();
  std::vector<std::shared_ptr<ModuleBuildCacheLease>> Leases;
  std::optional<llvm::Error> First;
  for (std::optional<Taken> &R : Results) {
    if (!*R) {
      if (First)
        llvm::consumeError(R->takeError());
      else
        First.emplace(R->takeError());
    } else if (**R) {
      Leases.push_back(std::move(**R));
    }
  }
  if (First)
    return std::move(*First);
  return Leases;
}

llvm::Error applyAddressSpaceLimit(uint64_t LimitBytes) {
  // The address sanitizer's shadow alone takes terabytes of address space:
  // a sanitized worker could not start under any ceiling.
  if (LimitBytes == 0 || LLVM_ADDRESS_SANITIZER_BUILD)
    return llvm::Error::success();
  // Under a runner the ceiling is the memory limit of a unit of the worker's
  // own, which the runtime holds by ending the unit; a runtime that holds no
  // unit memory limit leaves the worker without a ceiling.
  if (qrv_process_props) {
    constexpr uint64_t Units = 0x40, Enforced = 0x800, Watched = 0x1000;
    uint64_t Props = qrv_process_props();
    if (!(Props & Units) || !(Props & (Enforced | Watched)))
      return llvm::Error::success();
    uint64_t Unit = 0;
    if (!qrv_process_job_enter || qrv_process_job_enter(&Unit) != 0)
      return stringError("module worker did not form its unit");
    constexpr uint64_t MemoryLimit = 1;
    if (!qrv_process_job_limit ||
        qrv_process_job_limit(Unit, MemoryLimit, LimitBytes) != 0)
      return stringError("module worker's unit was not held to its memory limit");
    return llvm::Error::success();
  }
  // On the host system the process holds its own ceiling: an allocation
  // past it fails, and the compile with it.
  struct rlimit Limit;
  Limit.rlim_cur = Limit.rlim_max = rlim_t(LimitBytes);
  if (::setrlimit(RLIMIT_AS, &Limit) != 0)
    return stringError("module worker's unit was not held to its memory limit");
  return llvm::Error::success();
}

namespace {

/// The process that started the worker. On the host system it is the
/// parent. Under a runner the port knows no parent ids, so the owner is the
/// process the runtime opens by the id the worker was given, alive until the
/// runtime says it exited.
class WorkerOwner {
public:
  ~WorkerOwner() {
    if (Held)
      qrv_process_close(Handle);
  }
  bool open(pid_t Id) {
    this->Id = Id;
    if (!qrv_process_open_id || !qrv_process_info || !qrv_process_close)
      return ::getppid() == Id;
    Held = qrv_process_open_id(uint64_t(Id), &Handle) == 0;
    return Held && alive();
  }
  bool alive() {
    if (!Held)
      return ::getppid() == Id;
    // The runtime's process record: 72 bytes, the exited flag at 32.
    struct {
      uint32_t Size, Valid;
      uint64_t Id, Start, Cpu;
      uint32_t Exited, Reserved0;
      uint64_t Commit, PeakCommit, PageFaults, Reserved1;
    } Record = {};
    static_assert(sizeof(Record) == 72 &&
                      offsetof(decltype(Record), Exited) == 32,
                  "the runtime's process record");
    constexpr uint32_t ExitedField = 8;
    Record.Size = sizeof(Record);
    if (qrv_process_info(Handle, ExitedField, &Record) != 0)
      return false;
    return !(Record.Valid & ExitedField) || Record.Exited == 0;
  }

private:
  pid_t Id = 0;
  uint64_t Handle = 0;
  bool Held = false;
};

/// Ends the worker at once when the process that started it is gone.
class WorkerOwnerMonitor {
public:
  explicit WorkerOwnerMonitor(std::unique_ptr<WorkerOwner> Owner)
      : Owner(std::move(Owner)) {
    Thread = std::thread([this] {
      std::unique_lock<std::mutex> Lock(Mutex);
      while (!Stop) {
        if (!this->Owner->alive())
          std::_Exit(1);
        Wake.wait_for(Lock, std::chrono::milliseconds(10));
      }
    });
  }
  ~WorkerOwnerMonitor() {
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Stop = true;
    }
    Wake.notify_one();
    Thread.join();
  }

private:
  std::unique_ptr<WorkerOwner> Owner;
  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stop = false;
  std::thread Thread;
};

} // namespace

namespace {
/// Notes the absolute names of lookups that found nothing, in the access
/// journal form: "g/", then "a" and the name below "/" for each, then "e".
class JournalingFileSystem : public llvm::vfs::ProxyFileSystem {
public:
  explicit JournalingFileSystem(llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> FS)
      : ProxyFileSystem(std::move(FS)) {}
  llvm::ErrorOr<llvm::vfs::Status> status(const llvm::Twine &Path) override {
    auto S = ProxyFileSystem::status(Path);
    if (!S)
      note(Path, S.getError());
    return S;
  }
  llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
  openFileForRead(const llvm::Twine &Path) override {
    auto F = ProxyFileSystem::openFileForRead(Path);
    if (!F)
      note(Path, F.getError());
    return F;
  }
  void write(const std::string &JournalPath) {
    std::string Text = "g/";
    Text.push_back('\0');
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      for (const auto &Name : Absent) {
        Text += "a" + Name.getKey().str();
        Text.push_back('\0');
      }
    }
    Text += "e";
    Text.push_back('\0');
    std::error_code EC;
    llvm::raw_fd_ostream Out(JournalPath, EC, llvm::sys::fs::OF_None);
    if (!EC)
      Out << Text;
  }

private:
  void note(const llvm::Twine &Path, std::error_code EC) {
    if (EC != std::errc::no_such_file_or_directory)
      return;
    llvm::SmallString<256> Name;
    Path.toVector(Name);
    if (!llvm::sys::path::is_absolute(Name) && makeAbsolute(Name))
      return;
    llvm::sys::path::remove_dots(Name, /*remove_dot_dot=*/true);
    llvm::StringRef Below = llvm::StringRef(Name).drop_front();
    if (Below.empty())
      return;
    std::lock_guard<std::mutex> Lock(Mutex);
    Absent.insert(Below);
  }
  std::mutex Mutex;
  llvm::StringSet<> Absent;
};
} // namespace

llvm::Error runModuleBuildWorker(llvm::StringRef RequestPath,
                                 llvm::StringRef Owner,
                                 llvm::StringRef BudgetToken) {
  std::unique_ptr<WorkerOwnerMonitor> Monitor;
  bool HasOwner = !Owner.empty();
  if (HasOwner) {
    uint64_t Id = 0;
    if (!llvm::all_of(Owner, [](char C) { return C >= '0' && C <= '9'; }) ||
        Owner.getAsInteger(10, Id) || Id == 0)
      return stringError("invalid module worker owner token");
    auto Process = std::make_unique<WorkerOwner>();
    if (Id > uint64_t(std::numeric_limits<pid_t>::max()) ||
        !Process->open(pid_t(Id)))
      return stringError("missing module worker owner");
    Monitor = std::make_unique<WorkerOwnerMonitor>(std::move(Process));
  }
  // Before anything is read: every page of the build counts against the
  // budget.
  if (llvm::Error E = enterModuleBuildWorkerMemoryBudget(BudgetToken))
    return E;
  std::string Unit = llvm::sys::path::parent_path(RequestPath).str();
  std::string UnitsRoot = llvm::sys::path::parent_path(Unit).str();
  std::unique_ptr<worker::Lease> WorkerLease;
  if (HasOwner || llvm::sys::fs::exists(join(UnitsRoot, "owned.root"))) {
    auto Lease = worker::Lease::acquire(Unit, /*Worker=*/true);
    if (!Lease)
      return Lease.takeError();
    WorkerLease = std::move(*Lease);
  }
  auto Text = llvm::MemoryBuffer::getFile(RequestPath, false, false);
  if (!Text)
    return llvm::errorCodeToError(Text.getError());
  auto Request = parseModuleBuildWorkerRequest((*Text)->getBuffer());
  if (!Request)
    return Request.takeError();
  if (llvm::Error E = applyAddressSpaceLimit(uint64_t(Request->AddressSpaceLimitBytes)))
    return E;
  if (Request->Version == 4)
    if (llvm::Error E = ModuleBuildCache::validateWorker(
            Unit, uint64_t(Request->OutputLimitBytes)))
      return E;

  DiagnosticOptions DiagOpts;
  TextDiagnosticPrinter Printer(llvm::errs(), DiagOpts);
  // Diagnostics of the arguments come before any source file: the printer
  // is ready for them.
  LangOptions ArgumentLanguage;
  Printer.BeginSourceFile(ArgumentLanguage, nullptr);
  DiagnosticsEngine Diags(DiagnosticIDs::create(), DiagOpts, &Printer,
                          /*ShouldOwnClient=*/false);
  // The list starts with "-cc1", the mode the arguments were generated for;
  // the parser takes what follows it.
  std::vector<const char *> Argv;
  for (size_t I = 1; I < Request->CC1Arguments.size(); ++I)
    Argv.push_back(Request->CC1Arguments[I].c_str());
  auto CI = std::make_unique<CompilerInvocation>();
  if (Request->CC1Arguments.empty() || Request->CC1Arguments[0] != "-cc1" ||
      !CompilerInvocation::CreateFromArgs(*CI, Argv, Diags))
    return stringError("invalid module worker compiler invocation");
  const ModuleBuildWorkerInputs &Inputs = Request->Inputs;
  if (llvm::Error E = validateInvocation(*CI, Inputs))
    return E;
  if (Request->OutputLimitBytes > 0)
    if (llvm::Error E = validateBoundedModuleBuildOutputs(*CI))
      return E;
  ModuleCachePlatform::openFiles();

  // Module files of the owned cache are read under a shared lease of their
  // generation, so that no clangd reclaims one while this compile reads it.
  std::vector<std::string> ModuleFiles;
  for (const auto &Entry : CI->getHeaderSearchOpts().PrebuiltModuleFiles)
    ModuleFiles.push_back(Entry.second);
  for (const std::string &F : CI->getFrontendOpts().ModuleFiles)
    ModuleFiles.push_back(F);
  auto InputLeases = leaseModuleBuildInputs(ModuleFiles, Inputs.Directory);
  if (!InputLeases)
    return InputLeases.takeError();

  auto Real = llvm::vfs::createPhysicalFileSystem();
  if (std::error_code EC = Real->setCurrentWorkingDirectory(Inputs.Directory))
    elog("VFS: failed to set CWD to {0}: {1}", Inputs.Directory, EC.message());
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> FS(Real.release());
  for (const std::string &Overlay : Inputs.Overlays) {
    auto Buffer = llvm::MemoryBuffer::getFile(Overlay);
    if (!Buffer)
      return llvm::errorCodeToError(Buffer.getError());
    auto Layered = llvm::vfs::getVFSFromYAML(std::move(*Buffer), nullptr, Overlay,
                                             nullptr, FS);
    if (!Layered)
      return stringError("invalid captured module worker filesystem overlay");
    FS = std::move(Layered);
  }
  // The view itself notes every name the compile looked for and did not
  // find, the captured overlays included, which a runtime's journal of the
  // disk would not see, and natively as under a runner; it leaves the
  // journal in the unit for the parent.
  auto Journal = llvm::makeIntrusiveRefCnt<JournalingFileSystem>(FS);
  FS = Journal;
  llvm::scope_exit WriteJournal([&] {
    Journal->write(join(llvm::sys::path::parent_path(Inputs.MainContentsFile), "inputs-0"));
  });
  auto Main = llvm::MemoryBuffer::getFile(Inputs.MainContentsFile, false, true);
  if (!Main)
    return llvm::errorCodeToError(Main.getError());
  std::string Output = CI->getFrontendOpts().OutputFile;
  llvm::scope_exit RemoveOutput([&] {
    if (!Output.empty())
      llvm::sys::fs::remove(Output);
  });
  if (Request->OutputLimitBytes > 0) {
    llvm::StringRef UnitDir = llvm::sys::path::parent_path(Inputs.MainContentsFile);
    if (llvm::sys::path::parent_path(Output) != UnitDir)
      return stringError("bounded worker outputs require its private unit");
  }
  // The process ends with the compile: what the compile made is left to the
  // exit to free, as the compiler itself leaves it.
  CI->getFrontendOpts().DisableFree = true;
  ModuleBuildWorkerOutput Bounded;
  if (Request->OutputLimitBytes > 0) {
    // Every byte the compile writes is charged as it is written; module
    // files clang builds implicitly are taken through the bounded cache,
    // which sees each one only when clang gives its lock back.
    Bounded = createModuleBuildWorkerOutput(
        llvm::sys::path::parent_path(Inputs.MainContentsFile),
        uint64_t(Request->OutputLimitBytes), /*MaxFiles=*/64);
    CI->getFrontendOpts().BuildingImplicitModuleUsesLock = true;
    // The global module index is written past any backend.
    CI->getFrontendOpts().GenerateGlobalModuleIndex = false;
    CI->getFrontendOpts().UseGlobalModuleIndex = false;
  }
  auto Clang = prepareCompilerInstance(std::move(CI), nullptr, std::move(*Main),
                                       FS, Printer, Bounded.Cache);
  if (!Clang)
    return stringError("failed to prepare module worker compiler");
  bool Ok;
  if (Bounded.Backend) {
    Clang->setOutputManager(Bounded.Backend);
    BoundedReducedAction Action;
    Ok = Clang->ExecuteAction(Action);
    if (llvm::Error E = Bounded.Commit())
      return E;
  } else {
    GenerateReducedModuleInterfaceAction Action;
    Ok = Clang->ExecuteAction(Action);
  }
  Ok = Ok && !Clang->getDiagnostics().hasErrorOccurred() &&
       llvm::sys::fs::exists(Output);
  // As clang's own compiler leaves it: the process ends now, and taking
  // apart what the compile read (the reader of every imported module) is
  // left to the exit.
  llvm::BuryPointer(std::move(Clang));
  if (!Ok)
    return stringError("module worker compilation failed");
  Output.clear();
  return llvm::Error::success();
}

} // namespace clangd
} // namespace clang
