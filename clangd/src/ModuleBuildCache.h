//===--- ModuleBuildCache.h - Module files shared by every clangd ---------===//
//
// The owned module cache: one directory shared by every clangd process of a
// project, where a module file is built into a generation slot reserved in a
// ledger, published, read under shared leases and reclaimed when nobody
// leases it. The ledger holds two checksummed copies of every slot's record,
// so a torn write never loses the previous state; every record change runs
// under the ledger lock, and a slot is held through a lock on its lease file,
// which ends when its holder does.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDCACHE_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEBUILDCACHE_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Error.h"
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clang {
class CompilerInvocation;
namespace clangd {

namespace owned {

enum SlotState : uint64_t {
  Free = 0,
  Reserved = 1,
  Published = 2,
  Cleaning = 4,
  Cleaned = 5,
};

/// One copy of a slot's record, byte for byte as it lies in the ledger.
struct Record {
  uint64_t sequence = 0;
  uint64_t generation = 0;
  uint64_t charged = 0;
  uint64_t state = Free;
  uint64_t directoryDevice = 0;
  uint64_t directoryInode = 0;
  uint64_t leaseDevice = 0;
  uint64_t leaseInode = 0;
  uint64_t reserved0 = ~uint64_t(0);
  uint64_t reserved1 = 0;
  uint64_t outputLimit = 0;
  uint64_t captureLimit = 0;
  uint64_t payloadSize = 0;
  uint64_t implicitOutputs = 0;
  char payloadName[32] = "payload.pcm";
  uint8_t bundleHash[32] = {};
  char keyDigest[65] = {};
  char sourceGuard[1024] = {};
  uint8_t padding[7] = {};
  uint64_t checksum = 0;
};
static_assert(sizeof(Record) == 1280, "a ledger record is 1,280 bytes");

struct Header {
  uint64_t magic = 0;
  uint64_t recordSize = 0;
  uint64_t slots = 0;
  uint64_t payloadLimit = 0;
  uint64_t pressure = 0;
};
static_assert(sizeof(Header) == 40, "the ledger header is 40 bytes");

constexpr uint64_t Magic = 0x324548434143565aull; // "ZVCACHE2"
constexpr uint64_t SlotBytes = 2560;
constexpr unsigned MaxSlots = 4096;
constexpr size_t MaxBundleEntries = 4608;
constexpr uint64_t MaxImplicitOutputs = 128;
constexpr const char *DirectoryName = ".owned-payload-v1";

uint64_t checksumOf(const Record &R);
bool isValid(const Record &R);
/// The current copy of a slot: the valid one, of two the higher sequence,
/// the first on a tie. A copy 1 of zero bytes was never written and is the
/// initial record (sequence 1, Free).
std::optional<Record> newestRecord(const Record &Copy0, const Record &Copy1);
/// The record a slot holds before its first write.
const Record &initialRecord();
/// 64 lower-case hex digits of the SHA-256 of the key.
std::string digest(llvm::StringRef Key);
std::string generationName(unsigned Slot, uint64_t Generation);
std::string marker(unsigned Slot, const Record &R);
/// "owned module cache: " + Text.
llvm::Error failure(const llvm::Twine &Text);
/// The error of errno, with the context before the system's text if given.
llvm::Error ioError(int Errno, llvm::StringRef Context = "");

struct BundleNode {
  std::string relativePath;
  bool isDirectory = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::shared_ptr<int> parent; // descriptor of the listed directory
};

struct BundleInventory {
  uint64_t totalBytes = 0;
  uint64_t payloadSize = 0;
  uint64_t implicitOutputs = 0;
  std::array<uint8_t, 32> treeDigest = {};
  std::vector<BundleNode> nodes;
};

/// Checks every entry of a generation directory against what a bundle may
/// hold, sums the charged bytes and digests the tree's description.
llvm::Expected<BundleInventory> inventoryBundle(int DirectoryFD,
                                                bool AllowStaged);
bool isImplicitCachePath(llvm::StringRef Path);
bool bundleNodeMatches(const BundleNode &Node);
llvm::Error syncBundle(const BundleInventory &Inventory);

/// A generation folder of an owned cache, known by its name and place.
struct ManagedPath {
  std::string root;
  uint32_t slot = 0;
  uint64_t generation = 0;
};

/// None when the folder does not lie directly in an owned cache's root; an
/// error when it does and its name is not a generation's.
llvm::Expected<std::optional<ManagedPath>>
identifyManaged(llvm::StringRef GenerationDirectory);

} // namespace owned

/// A refused admission: no free slot, or no room under the payload limit.
class ModuleCachePressure : public llvm::ErrorInfo<ModuleCachePressure> {
public:
  static char ID;
  void log(llvm::raw_ostream &OS) const override;
  std::error_code convertToErrorCode() const override {
    return llvm::inconvertibleErrorCode();
  }
};

class ModuleBuildCacheLease;

class ModuleBuildCache : public std::enable_shared_from_this<ModuleBuildCache> {
public:
  struct Impl;
  ~ModuleBuildCache();

  static llvm::Expected<std::shared_ptr<ModuleBuildCache>>
  open(llvm::StringRef Root, uint64_t PayloadLimit, unsigned Slots);

  /// One reservation attempt.
  llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
  reserve(llvm::StringRef Key, llvm::StringRef SourceGuard, uint64_t Envelope,
          uint64_t OutputLimit, uint64_t CaptureLimit);
  /// Attempts until one succeeds, an error other than pressure comes, the
  /// caller cancels or the deadline passes.
  llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
  reserveUntil(llvm::StringRef Key, llvm::StringRef SourceGuard,
               uint64_t Envelope, uint64_t OutputLimit, uint64_t CaptureLimit,
               std::chrono::steady_clock::time_point Deadline,
               std::function<bool()> Cancelled,
               std::function<void()> OnPressure);
  /// A shared lease on an intact published generation of the key that the
  /// validator accepts; none when there is no such generation.
  llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
  lookup(llvm::StringRef Key,
         std::function<bool(llvm::StringRef PayloadPath)> Validator);
  /// One maintenance pass: clears pending pressure once it would fit and
  /// looks at up to MaxSteps (at most 128) slots, those a lookup found
  /// changed first, reclaiming generations nobody holds or builds: a
  /// published one only under pressure or once its payload or bundle
  /// changed since publication.
  llvm::Expected<uint32_t> collect(uint32_t MaxSteps);

  /// A worker's check that its unit lies in the workers folder of a
  /// generation still reserved for its build, with its output limit.
  static llvm::Error validateWorker(llvm::StringRef Unit, uint64_t OutputLimit);
  /// A shared lease on the published generation whose payload Path names,
  /// once its payload and bundle are as published; none for a file outside
  /// every owned cache.
  static llvm::Expected<std::shared_ptr<ModuleBuildCacheLease>>
  acquireInput(llvm::StringRef Path);

  const std::string &root() const;
  Impl &impl() { return *I; }

private:
  ModuleBuildCache(std::unique_ptr<Impl> I);
  std::unique_ptr<Impl> I;
  friend class ModuleBuildCacheLease;
};

class ModuleBuildCacheLease {
public:
  struct Impl;
  explicit ModuleBuildCacheLease(std::unique_ptr<Impl> I);
  ~ModuleBuildCacheLease();

  /// root/generation-<slot>-<generation>/payload.pcm
  std::string payload() const;
  /// The generation's worker root.
  std::string workers() const;
  /// Makes a reserved generation readable by every clangd.
  llvm::Error publish();

  unsigned slot() const;
  const owned::Record &record() const;

private:
  std::unique_ptr<Impl> I;
};

namespace owned {
/// The cache of the path's root, opened once per process with the geometry
/// its ledger states.
llvm::Expected<std::shared_ptr<ModuleBuildCache>>
openManaged(const ManagedPath &Path);
} // namespace owned

/// Refuses a compile command that names a module file or a prebuilt module
/// folder inside an owned module cache: such a file is safe to read only
/// under a lease that a compile command does not hold.
llvm::Error rejectUnleasedOwnedModuleInputs(const CompilerInvocation &CI,
                                            llvm::StringRef Directory);

} // namespace clangd
} // namespace clang

#endif
