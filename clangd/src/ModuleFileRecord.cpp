//===--- ModuleFileRecord.cpp - What a built module file was at its build -===//

#include "ModuleFileRecord.h"
#include "ModuleInputSources.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/xxhash.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <vector>
#include <unistd.h>

namespace clang {
namespace clangd {
namespace {

// The change time is part of the identity: a write in place that restores
// size and modification time still moves it.
using ContentIdentity = std::tuple<uint64_t, uint64_t, uint64_t, int64_t, int64_t>;

// Follows symbolic links, so the identity is that of the target, and gives nothing for a directory
// or other non-regular file. The tuple runs device, inode, size, modification time, change time;
// moduleFileContentDigest reads the size back by its position, index 2.
std::optional<ContentIdentity> contentIdentityOf(llvm::StringRef Path) {
  struct stat S;
  if (::stat(Path.str().c_str(), &S) != 0 || !S_ISREG(S.st_mode))
    return std::nullopt;
  auto Nanos = [](const struct timespec &T) {
    return int64_t(T.tv_sec) * 1000000000 + T.tv_nsec;
  };
  return ContentIdentity{uint64_t(S.st_dev), uint64_t(S.st_ino), uint64_t(S.st_size),
                         Nanos(S.st_mtim), Nanos(S.st_ctim)};
}

// Guards Digests. It is released while a file is read and hashed, so two threads may hash the same
// file at once; the later emplace then leaves the first entry in place.
std::mutex DigestsMutex;
std::map<ContentIdentity, std::string> Digests;
constexpr size_t MaxDigests = 4096;

// Each half is zero-padded to 16 digits, so the text is 32 characters plus the terminating NUL,
// the length isDigest demands. Halves of 1 and 255 give fifteen zeros and "1", then fourteen zeros
// and "ff".
std::string hex32(llvm::XXH128_hash_t H) {
  char Text[33];
  std::snprintf(Text, sizeof Text, "%016llx%016llx", (unsigned long long)H.high64,
                (unsigned long long)H.low64);
  return Text;
}

bool isDigest(llvm::StringRef S) {
  return S.size() == 32 && S.find_first_not_of("0123456789abcdef") == llvm::StringRef::npos;
}

} // namespace

// Hashes the file only when its identity is not in Digests. The identity is taken before and after
// the read, and a digest is kept only if both agree.
std::optional<std::string> moduleFileContentDigest(llvm::StringRef Path) {
  auto Before = contentIdentityOf(Path);
  if (!Before)
    return std::nullopt;
  {
    std::lock_guard<std::mutex> Lock(DigestsMutex);
    auto It = Digests.find(*Before);
    if (It != Digests.end())
      return It->second;
  }
  auto Buffer = llvm::MemoryBuffer::getFile(Path, /*IsText=*/false,
                                            /*RequiresNullTerminator=*/false);
  // A length other than the one stat reported means the file changed between the two calls.
  if (!Buffer || (*Buffer)->getBufferSize() != std::get<2>(*Before))
    return std::nullopt;
  std::string Digest =
      hex32(llvm::xxh3_128bits(llvm::arrayRefFromStringRef((*Buffer)->getBuffer())));
  // Changed while it was read: the digest names no one state of the file.
  auto After = contentIdentityOf(Path);
  if (!After || *After != *Before)
    return std::nullopt;
  std::lock_guard<std::mutex> Lock(DigestsMutex);
  // A full map is emptied whole instead of evicting single entries; the only cost is hashing those
  // files again.
  if (Digests.size() >= MaxDigests)
    Digests.clear();
  Digests.emplace(*Before, Digest);
  return Digest;
}

// After this the next digest request reads the file again, even if its identity has not moved.
void forgetModuleFileDigests() {
  std::lock_guard<std::mutex> Lock(DigestsMutex);
  Digests.clear();
}

// The record is a run of NUL-terminated pieces, each tagged by its first letter: "t" and the build
// time in nanoseconds, an "a" and a path for each absent name, then "d" and the digest. readRecord
// relies on the time coming first.
llvm::Error writeModuleFileRecord(llvm::StringRef ModuleFilePath, bool InPlace,
                                  llvm::StringRef AbsentNames) {
  auto Digest = moduleFileContentDigest(ModuleFilePath);
  if (!Digest)
    return llvm::createStringError(llvm::inconvertibleErrorCode(),
                                   "cannot read module file " + ModuleFilePath);
  int64_t Now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string Text;
  // Text starting with "t" already brings its own time and names and is copied as it stands.
  // Otherwise the record lists no absent names and gets the current time.
  if (AbsentNames.starts_with("t")) {
    Text = AbsentNames.str();
    // The explicit length matters: a plain "\0" literal would become an empty StringRef, which
    // every string ends with, and the digest could run into the last name.
    if (!AbsentNames.ends_with(llvm::StringRef("\0", 1)))
      Text.push_back('\0');
  } else {
    Text = llvm::formatv("t{0}", Now).str();
    Text.push_back('\0');
  }
  Text += "d" + *Digest;
  Text.push_back('\0');
  std::string Record = (ModuleFilePath + ".inputs").str();
  llvm::SmallString<256> Temp;
  int FD = -1;
  // Without InPlace the text goes to a unique temporary name and is renamed over the record, so a
  // reader finds the old record or the whole new one.
  std::error_code EC =
      InPlace ? llvm::sys::fs::openFileForWrite(Record, FD, llvm::sys::fs::CD_CreateAlways)
              : llvm::sys::fs::createUniqueFile(Record + ".tmp-%%%%%%", FD, Temp,
                                                llvm::sys::fs::OF_None, 0644);
  if (EC)
    return llvm::errorCodeToError(EC);
  // A short write counts as a failure. The descriptor is closed whether or not the write
  // succeeded.
  bool Written = ::write(FD, Text.data(), Text.size()) == ssize_t(Text.size());
  bool Closed = ::close(FD) == 0;
  if (!Written || !Closed)
    EC = std::make_error_code(std::errc::io_error);
  else if (!InPlace)
    EC = llvm::sys::fs::rename(Temp, Record);
  if (EC) {
    llvm::sys::fs::remove(InPlace ? llvm::StringRef(Record) : Temp.str());
    return llvm::errorCodeToError(EC);
  }
  return llvm::Error::success();
}

namespace {
struct ParsedRecord {
  int64_t Built = 0;
  std::optional<std::string> Digest;
  std::vector<std::string> Absent;
};

// A missing, unreadable or malformed record says nothing.
std::optional<ParsedRecord> readRecord(llvm::StringRef ModuleFilePath) {
  auto Buffer = llvm::MemoryBuffer::getFile(ModuleFilePath + ".inputs",
                                            /*IsText=*/false,
                                            /*RequiresNullTerminator=*/false);
  if (!Buffer)
    return std::nullopt;
  llvm::SmallVector<llvm::StringRef, 8> Pieces;
  (*Buffer)->getBuffer().split(Pieces, '\0', -1, /*KeepEmpty=*/false);
  ParsedRecord R;
  // getAsInteger returns true on failure, so a time that is not a decimal number rejects the whole
  // record.
  if (Pieces.empty() || !Pieces.front().starts_with("t") ||
      Pieces.front().drop_front().getAsInteger(10, R.Built))
    return std::nullopt;
  for (llvm::StringRef P : llvm::ArrayRef(Pieces).drop_front()) {
    // Pieces with other tags are skipped, and a malformed digest is dropped without rejecting the
    // record. The first valid digest wins.
    if (P.starts_with("a"))
      R.Absent.push_back(P.drop_front().str());
    else if (P.consume_front("d") && isDigest(P) && !R.Digest)
      R.Digest = P.str();
  }
  return R;
}
} // namespace

namespace {
// Records whose absent names a check found still absent: a record unchanged
// since a check that passed within the recheck window, with no file change
// reported since, is not read again.
RecentInputChecks &absentNamesChecks() {
  static RecentInputChecks Checks;
  return Checks;
}
} // namespace

// False only when a recorded name now exists; a missing or malformed record passes.
bool moduleFileAbsentNamesHold(llvm::StringRef ModuleFilePath, std::string *Reason) {
  // Taken before the record and folders are examined, so the result is noted under the epoch in
  // which the check began.
  uint64_t Epoch = ModuleInputSources::inputEpoch().load();
  std::string RecordPath = (ModuleFilePath + ".inputs").str();
  struct stat RecordStat;
  if (::stat(RecordPath.c_str(), &RecordStat) != 0)
    return true;
  FileIdentity Seen;
  Seen.Size = uint64_t(RecordStat.st_size);
  Seen.ModifiedNanos =
      int64_t(RecordStat.st_mtim.tv_sec) * 1000000000 + RecordStat.st_mtim.tv_nsec;
  if (absentNamesChecks().holds(RecordPath, Seen))
    return true;
  auto R = readRecord(ModuleFilePath);
  if (!R)
    return true;
  if (R->Absent.empty()) {
    absentNamesChecks().note(RecordPath, Seen, Epoch);
    return true;
  }
  // By folder, in record order: a folder whose time lies more than 2 s
  // before the build cannot have gained an entry since.
  llvm::StringMap<std::vector<llvm::StringRef>> ByFolder;
  std::vector<llvm::StringRef> Order;
  for (const std::string &Name : R->Absent) {
    llvm::StringRef Folder = llvm::sys::path::parent_path(Name);
    auto [It, New] = ByFolder.try_emplace(Folder);
    // The key is owned by the map entry, which stays put when the map grows, so Order may refer to
    // it.
    if (New)
      Order.push_back(It->getKey());
    It->second.push_back(Name);
  }
  for (llvm::StringRef Folder : Order) {
    struct stat S;
    // A folder that cannot be examined is passed over, and its names count as still absent.
    if (::stat(Folder.str().c_str(), &S) != 0)
      continue;
    int64_t Modified = int64_t(S.st_mtim.tv_sec) * 1000000000 + S.st_mtim.tv_nsec;
    // With a build at 10 s, a folder modified at 7 s is skipped (9 < 10), while one modified at 8
    // s has its names looked up.
    if (Modified + 2000000000 < R->Built)
      continue;
    for (llvm::StringRef Name : ByFolder[Folder])
      if (llvm::sys::fs::exists(Name)) {
        if (Reason)
          *Reason = llvm::formatv("{0} was absent when the module was built, "
                                  "and is present now",
                                  Name)
                        .str();
        // A failure is not noted, so the next call checks again.
        return false;
      }
  }
  absentNamesChecks().note(RecordPath, Seen, Epoch);
  return true;
}

// The content is checked first; if it fails, the absent names are not looked at and Reason tells
// of the content.
bool moduleFileRecordHolds(llvm::StringRef ModuleFilePath, std::string *Reason) {
  return moduleFileContentHolds(ModuleFilePath, Reason) &&
         moduleFileAbsentNamesHold(ModuleFilePath, Reason);
}

std::optional<std::string> recordedModuleFileDigest(llvm::StringRef ModuleFilePath) {
  auto R = readRecord(ModuleFilePath);
  return R ? R->Digest : std::nullopt;
}

// Without a recorded digest there is nothing to compare and the file passes. With one, a file that
// cannot be read fails just as a changed one does.
bool moduleFileContentHolds(llvm::StringRef ModuleFilePath, std::string *Reason) {
  auto Recorded = recordedModuleFileDigest(ModuleFilePath);
  if (!Recorded)
    return true;
  auto Actual = moduleFileContentDigest(ModuleFilePath);
  if (Actual && *Actual == *Recorded)
    return true;
  if (Reason)
    *Reason = Actual ? "its content differs from the digest recorded when it was built"
                     : "its content could not be read to check the digest recorded "
                       "when it was built";
  return false;
}

} // namespace clangd
} // namespace clang
