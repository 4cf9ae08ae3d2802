//===--- ModuleBuildLedger.cpp - The owned cache's ledger -----------------===//
//
// The ledger's records, their checksums and names, and the exact file
// transfers every unit of the owned cache reads and writes it with.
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

// A new ledger is left sparse rather than filled with initial records: a
// copy 1 never written reads as the one it would have held. Writing and
// syncing every slot at creation cost tens of milliseconds before the first
// module build of every new cache.
static bool neverWritten(const Record &R) {
  // Every scan of the ledger asks this of each slot: a written copy fails
  // on its first word, an unwritten one takes one compare.
  static const char Zero[sizeof(Record)] = {};
  return R.sequence == 0 && std::memcmp(&R, Zero, sizeof(Record)) == 0;
}

const Record &initialRecord() {
  static const Record Initial = [] {
    Record R;
    R.sequence = 1;
    R.checksum = checksumOf(R);
    return R;
  }();
  return Initial;
}

std::optional<Record> newestRecord(const Record &Copy0, const Record &Stored1) {
  const Record &Copy1 = neverWritten(Stored1) ? initialRecord() : Stored1;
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
llvm::Expected<std::vector<std::string>> listDirectory(int FD, size_t Limit) {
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
    if (Names.size() > Limit)
      break;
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


} // namespace owned
} // namespace clangd
} // namespace clang
