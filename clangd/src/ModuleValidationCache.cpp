//===--- ModuleValidationCache.cpp - Verdicts on module files -------------===//
//
// What the modules builder remembers of module files it has read through:
// the content digests of prerequisites by file identity, and the positive
// verdicts of full reads, so that a module file is read whole once per
// process while it stays the same.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilderDetail.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/MemoryBuffer.h"
#include <map>
#include <sys/stat.h>

namespace clang {
namespace clangd {

// Uses stat, so a symbolic link yields its target's identity; a missing path or anything but a
// regular file gives nullopt.
std::optional<FileIdentity> fileIdentityOf(llvm::StringRef Path) {
  struct stat S;
  if (::stat(Path.str().c_str(), &S) != 0 || !S_ISREG(S.st_mode))
    return std::nullopt;
  FileIdentity I;
  I.Size = S.st_size;
  // Seconds are widened before the multiplication so it runs in 64 bits: 2 s and 5 ns become
  // 2000000005.
  I.ModifiedNanos = int64_t(S.st_mtim.tv_sec) * 1000000000 + S.st_mtim.tv_nsec;
  I.Device = S.st_dev;
  I.Inode = S.st_ino;
  return I;
}

namespace {
std::mutex DigestMutex;
std::map<FileIdentity, std::string> Digests;
} // namespace

// The mutex is released while the file is read and hashed, so slow reads don't block other
// lookups; two threads may hash the same file, and the first emplace stays.
std::optional<std::string> producerDigest(const FileIdentity &Identity,
                                          llvm::StringRef Path, bool Published) {
  {
    std::lock_guard<std::mutex> Lock(DigestMutex);
    auto It = Digests.find(Identity);
    if (It != Digests.end())
      return It->second;
  }
  auto Buffer = llvm::MemoryBuffer::getFile(Path, /*IsText=*/false,
                                            /*RequiresNullTerminator=*/false);
  // A different size means the file no longer matches Identity, and its digest must not be stored
  // under that key.
  if (!Buffer || (*Buffer)->getBufferSize() != Identity.Size)
    return std::nullopt;
  // Taking the identity again after the read catches a file replaced or rewritten meanwhile; with
  // Published set, only the size check remains.
  if (!Published) {
    auto Now = fileIdentityOf(Path);
    if (!Now || !(*Now == Identity))
      return std::nullopt;
  }
  std::string Digest = printHash32(llvm::xxh3_128bits(llvm::arrayRefFromStringRef(
      (*Buffer)->getBuffer())));
  std::lock_guard<std::mutex> Lock(DigestMutex);
  if (Digests.size() >= 4096)
    Digests.clear();
  Digests.emplace(Identity, Digest);
  return Digest;
}

size_t producerDigestCount() {
  std::lock_guard<std::mutex> Lock(DigestMutex);
  return Digests.size();
}

// The returned shared_ptr keeps the entry alive even if another thread erases it or clears the
// map.
std::shared_ptr<const ModuleValidationCache::Entry>
ModuleValidationCache::lookup(llvm::StringRef Key) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto It = Entries.find(Key);
  return It == Entries.end() ? nullptr : It->second;
}

void ModuleValidationCache::store(llvm::StringRef Key,
                                  std::shared_ptr<const Entry> E) {
  std::lock_guard<std::mutex> Lock(Mutex);
  // A full map is emptied whole, even when Key is already in it and would only be replaced.
  if (Entries.size() > MaxEntries - 1)
    Entries.clear();
  Entries[Key] = std::move(E);
  ++ChangeCounter;
}

// Comparing pointers spares a newer verdict that another thread stored under the same key after
// the caller's lookup.
void ModuleValidationCache::eraseIfSame(llvm::StringRef Key, const Entry *Stale) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto It = Entries.find(Key);
  if (It != Entries.end() && It->second.get() == Stale) {
    Entries.erase(It);
    ++ChangeCounter;
  }
}

size_t ModuleValidationCache::size() {
  std::lock_guard<std::mutex> Lock(Mutex);
  return Entries.size();
}

uint64_t ModuleValidationCache::changes() {
  std::lock_guard<std::mutex> Lock(Mutex);
  return ChangeCounter;
}

std::vector<ModuleValidationCache::Verdict>
ModuleValidationCache::snapshot(uint64_t &Changes) {
  std::lock_guard<std::mutex> Lock(Mutex);
  // Read under the same lock as the copy, so a later differing changes() shows the snapshot is out
  // of date.
  Changes = ChangeCounter;
  std::vector<Verdict> Out;
  Out.reserve(Entries.size());
  for (const auto &E : Entries)
    Out.emplace_back(E.getKey().str(), E.getValue());
  return Out;
}

// Entries already present win over adopted ones, a full cache ends the loop instead of being
// cleared, and ChangeCounter stays as it was.
void ModuleValidationCache::adopt(std::vector<Verdict> Verdicts) {
  std::lock_guard<std::mutex> Lock(Mutex);
  for (auto &[Key, E] : Verdicts) {
    if (Entries.size() > MaxEntries - 1)
      break;
    Entries.try_emplace(Key, std::move(E));
  }
}

ModuleValidationCache &getModuleValidationCache() {
  static ModuleValidationCache Cache;
  return Cache;
}

} // namespace clangd
} // namespace clang
