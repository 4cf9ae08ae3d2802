//===--- ModuleCacheLocks.cpp - File locks and the cache directory probe --===//
//
// The owned module cache relies on open-file-description locks that exclude
// each other between two opens of one file even inside one process, on files
// made relative to an open directory, and on names removed while their files
// stay open. measure() tries each of these in the directory itself, because a
// network or fuse file system may accept the calls and not honour them.
//
//===----------------------------------------------------------------------===//

#include "ModuleCachePlatform.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clang {
namespace clangd {

namespace {

std::atomic<unsigned> ProbeCounter{0};

std::string errnoText(llvm::StringRef Prefix, int Code) {
  std::string Text = Prefix.str() + ": ";
  if (const char *Message = std::strerror(Code))
    Text += Message;
  return Text;
}

int ofdLock(int FD, short Type, off_t Start, off_t Length, bool Wait) {
  struct flock L = {};
  L.l_type = Type;
  L.l_whence = SEEK_SET;
  L.l_start = Start;
  L.l_len = Length;
  L.l_pid = 0;
  while (::fcntl(FD, Wait ? F_OFD_SETLKW : F_OFD_SETLK, &L) == -1) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

bool sameNode(const struct stat &A, const struct stat &B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// Windows locks stack instead of converting: a shared lock taken over an
// exclusive one of the same handle adds to it, and one unlock of the range
// drops the exclusive one first.
bool windowsLocks() {
  return llvm::sys::path::detail::native_style_is_windows();
}

int flockRetried(int FD, int Operation) {
  while (::flock(FD, Operation) == -1) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

// Windows locks are mandatory: the ledger's lock takes a byte past any
// record, so that reads of the records through other opens go on.
constexpr off_t WindowsLedgerByte = 0x7FFFFFFF;

// Wine removes the name of a file that is still open only once its last
// handle closes (it has no POSIX deletion), so there, and for that reason
// alone, the probe finds a removed name. The test image that runs the owned
// cache's own operations under the Windows runner is built with this
// defined, so that every other step of the probe still holds it there. No
// build of clangd defines it.
#ifdef CLANGD_OWNED_CACHE_TEST_REMOVED_NAMES_LINGER
constexpr bool RemovedNamesMayLinger = true;
#else
constexpr bool RemovedNamesMayLinger = false;
#endif

} // namespace

int ModuleCachePlatform::lock(int FD, bool Exclusive, bool Wait) {
  return ofdLock(FD, Exclusive ? F_WRLCK : F_RDLCK, 0, 0, Wait);
}

int ModuleCachePlatform::downgrade(int FD) {
  if (int E = ofdLock(FD, F_RDLCK, 0, 0, /*Wait=*/false))
    return E;
  return windowsLocks() ? flockRetried(FD, LOCK_UN) : 0;
}

int ModuleCachePlatform::lockLedger(int FD, bool Wait) {
  if (windowsLocks())
    return ofdLock(FD, F_WRLCK, WindowsLedgerByte, 1, Wait);
  return flockRetried(FD, LOCK_EX | (Wait ? 0 : LOCK_NB));
}

int ModuleCachePlatform::unlockLedger(int FD) {
  if (windowsLocks())
    return ofdLock(FD, F_UNLCK, WindowsLedgerByte, 1, /*Wait=*/false);
  return flockRetried(FD, LOCK_UN);
}

int ModuleCachePlatform::syncData(int FD) {
  while (::fdatasync(FD) == -1) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

int ModuleCachePlatform::flushAccess() {
  return llvm::sys::path::detail::native_style_is_windows() ? O_RDWR : O_RDONLY;
}

uint64_t ModuleCachePlatform::dataFrom(int FD, uint64_t From, uint64_t End) {
#ifdef SEEK_DATA
  off_t At = ::lseek(FD, off_t(From), SEEK_DATA);
  if (At < 0)
    // No data after From; any other failure tells nothing.
    return errno == ENXIO ? End : From;
  return std::min(uint64_t(At), End);
#else
  return From;
#endif
}

uint64_t ModuleCachePlatform::holeFrom(int FD, uint64_t From, uint64_t End) {
#ifdef SEEK_HOLE
  off_t At = ::lseek(FD, off_t(From), SEEK_HOLE);
  return At < 0 ? End : std::min(uint64_t(At), End);
#else
  return End;
#endif
}

std::string ModuleCachePlatform::measure(llvm::StringRef Directory) {
  const Capabilities &C = stated();
  if (!providesOwnedCache(C))
    return "this system provides " + describe(C);
  if (std::error_code EC = llvm::sys::fs::create_directories(
          Directory, true, llvm::sys::fs::perms(0770)))
    return "the directory is not made: " + EC.message();
  std::string Dir = Directory.str();
  int DirFD = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFD < 0)
    return errnoText("the directory is not opened", errno);
  std::string Base = llvm::formatv(".measure-{0}-{1}", ::getpid(),
                                   ProbeCounter.fetch_add(1))
                         .str();
  std::string File = Base + ".file", Sub = Base + ".directory";
  int A = -1, B = -1, D = -1;
  auto Result = [&]() -> std::string {
    struct stat S1, S2;
    if (::fstat(DirFD, &S1) != 0 || ::stat(Dir.c_str(), &S2) != 0 ||
        !sameNode(S1, S2))
      return "an open directory is not the node its name refers to";
    A = ::openat(DirFD, File.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (A < 0)
      return errnoText("a file is not made relative to an open directory", errno);
    if (::fstat(A, &S1) != 0 || !S_ISREG(S1.st_mode))
      return "a file made private is not reported as this user's alone, with "
             "one name";
    if (::fstatat(DirFD, File.c_str(), &S2, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameNode(S1, S2))
      return "an open file is not the node its name refers to";
    B = ::openat(DirFD, File.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (B < 0)
      return errnoText("a file is not opened relative to an open directory", errno);
    if (int E = lockLedger(A, false))
      return errnoText("a ledger lock is not taken", E);
    if (lockLedger(B, false) == 0)
      return "a file lock held through one open file does not exclude another "
             "open of the same file";
    char Byte = 'm', Back = 0;
    errno = 0;
    if (::pwrite(A, &Byte, 1, 0) != 1 || ::pread(A, &Back, 1, 0) != 1 ||
        Back != 'm')
      return errnoText("positional IO is refused while the ledger is locked", errno);
    if (int E = unlockLedger(A))
      return errnoText("a ledger lock is not released", E);
    if (int E = lock(A, true, false))
      return errnoText("an open-file lock is not taken", E);
    int E = lock(B, false, false);
    if (E == 0)
      return "a lock held through one open file does not exclude another open "
             "of the same file";
    if (E != EACCES && E != EAGAIN)
      return errnoText("an open-file lock is not tried", E);
    if (int E = downgrade(A))
      return errnoText("an exclusive open-file lock is not downgraded", E);
    E = lock(B, true, false);
    if (E == 0)
      return "a downgraded lease does not exclude another exclusive holder";
    if (E != EACCES && E != EAGAIN)
      return errnoText("a downgraded lease is not tried", E);
    if (int E = lock(B, false, false))
      return errnoText("a shared open-file lock is not shared", E);
    if (::flock(A, LOCK_UN) != 0 || ::flock(B, LOCK_UN) != 0)
      return errnoText("a shared open-file lock is not released", errno);
    // flock's unlock leaves the fcntl locks of the descriptions alone on
    // this system; the descriptions are closed below, which ends them.
    errno = 0;
    if (::write(A, &Byte, 1) != 1)
      return errnoText("a file is not written", errno);
    if (int E = syncData(A))
      return errnoText("a file's data are not synced", E);
    if (::unlinkat(DirFD, File.c_str(), 0) != 0)
      return errnoText("an open file's name is not removed", errno);
    if (::fstatat(DirFD, File.c_str(), &S2, AT_SYMLINK_NOFOLLOW) == 0
            ? !RemovedNamesMayLinger
            : errno != ENOENT)
      return "a removed name is still found";
    if (::fstat(A, &S1) != 0)
      return "an open file whose name was removed still reports a name";
    if (::mkdirat(DirFD, Sub.c_str(), 0700) != 0)
      return errnoText("a directory is not made relative to an open directory",
                       errno);
    D = ::openat(DirFD, Sub.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (D < 0)
      return errnoText("a directory is not opened relative to an open directory",
                       errno);
    if (::fstat(D, &S1) != 0 || !S_ISDIR(S1.st_mode))
      return "a directory made private is not reported as this user's alone";
    if (::fstatat(DirFD, Sub.c_str(), &S2, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameNode(S1, S2))
      return "an open directory is not the node its name refers to";
    if (::unlinkat(DirFD, Sub.c_str(), AT_REMOVEDIR) != 0)
      return errnoText("an open directory's name is not removed", errno);
    if (::fstat(D, &S1) != 0)
      return "an open directory whose name was removed still reports a name";
    return "";
  }();
  ::unlinkat(DirFD, File.c_str(), 0);
  ::unlinkat(DirFD, Sub.c_str(), AT_REMOVEDIR);
  for (int FD : {A, B, D})
    if (FD >= 0)
      ::close(FD);
  ::close(DirFD);
  return Result;
}

} // namespace clangd
} // namespace clang
