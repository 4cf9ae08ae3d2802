//===--- ModuleScanManifest.h - What a module scan observed -----*- C++-*-===//
//
// A dependency scan's result holds only while every file-system fact the
// scan observed still holds. ModuleScanManifest records those facts (each
// status, open, read, existence test, listing and resolved path, with its
// answer) and replays them against a current file system; the recording
// file system fills it while a scan runs.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESCANMANIFEST_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESCANMANIFEST_H

#include "ModuleInputSources.h"
#include "clang/Tooling/CompilationDatabase.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/VirtualFileSystem.h"
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace clang {
namespace clangd {

class ModuleScanManifest {
public:
  enum class Kind : uint32_t {
    Stat = 0,
    Open = 1,
    FileStatus = 2,
    FileName = 3,
    Read = 4,
    Exists = 5,
    MakeAbsolute = 6,
    Directory = 7,
    DirectoryEntry = 8,
    RealPath = 9,
  };
  static llvm::StringRef kindName(Kind K);

  /// The recorded copy of an llvm::vfs::Status.
  struct Status {
    std::string Name;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t MTime = 0; // nanoseconds since the epoch
    uint64_t Size = 0;
    uint32_t User = 0;
    uint32_t Group = 0;
    llvm::sys::fs::file_type Type = llvm::sys::fs::file_type::status_error;
    uint32_t Perms = 0;
    bool ExposesExternalVFSPath = false;

    static Status of(const llvm::vfs::Status &S);
    /// Everything but the identity (device and inode); a directory only by
    /// name and kind.
    bool sameMetadata(const llvm::vfs::Status &S) const;
    friend bool operator==(const Status &A, const Status &B) {
      return A.Name == B.Name && A.Device == B.Device && A.Inode == B.Inode &&
             A.MTime == B.MTime && A.Size == B.Size && A.User == B.User &&
             A.Group == B.Group && A.Type == B.Type && A.Perms == B.Perms &&
             A.ExposesExternalVFSPath == B.ExposesExternalVFSPath;
    }
  };

  struct Observation {
    Kind K = Kind::Stat;
    std::string Path;
    std::error_code Error;
    std::optional<Status> Stat;
    std::string Text;
    ModuleScanDigest Digest{};
    uint64_t Size = 0;
    int64_t RequestedSize = -1;
    bool NullTerminated = true;
    bool Present = false;
    bool Binary = false;
    llvm::sys::fs::file_type EntryType = llvm::sys::fs::file_type::type_unknown;
    friend bool operator==(const Observation &A, const Observation &B) {
      return A.K == B.K && A.Path == B.Path && A.Error == B.Error &&
             A.Stat == B.Stat && A.Text == B.Text && A.Digest == B.Digest &&
             A.Size == B.Size && A.RequestedSize == B.RequestedSize &&
             A.NullTerminated == B.NullTerminated && A.Present == B.Present &&
             A.Binary == B.Binary && A.EntryType == B.EntryType;
    }
  };

  static constexpr size_t MaxObservations = 8192;
  static constexpr uint64_t MaxBytes = 32ull << 20;

  std::string WorkingDirectory;
  std::chrono::system_clock::time_point RecordedAt =
      std::chrono::system_clock::now();
  /// False once the record cannot be trusted; never set back.
  bool Complete = true;
  /// The roots of the recorded command; without them a replay checks every
  /// input one by one.
  std::shared_ptr<const ModuleInputSources> Sources;
  /// Managed package directories the record touched, with their identities
  /// when first touched.
  std::map<std::string, std::optional<ModuleScanDigest>> Packages;
  /// The last passing replay; copies of the manifest share it.
  RecentInputCheck Recent;
  uint64_t NextVisit = 0;
  uint64_t OpenFiles = 0;
  uint64_t ExtraOwnedBytes = 0;
  uint64_t RepeatedFacts = 0;

  void add(Observation O);
  /// Replays every observation on FS; true only when each answer is the
  /// same. Observations of SkipPath are not checked.
  bool matches(llvm::vfs::FileSystem &FS, llvm::StringRef SkipPath = "") const;
  /// Whether a file whose recorded status is O's is the same on disk as
  /// Current and settled long before the recording.
  bool unchangedOnDisk(const Observation &O,
                       const llvm::vfs::Status &Current) const;
  static ModuleScanDigest fingerprint(llvm::StringRef Bytes);
  ModuleScanDigest inputKey(const tooling::CompileCommand &Command,
                            const ModuleScanDigest &First,
                            const ModuleScanDigest &Second) const;
  uint64_t ownedBytes() const;
  const std::vector<Observation> &observations() const { return Observations; }

private:
  static uint64_t owned(const Observation &O);
  size_t probe(const std::vector<uint32_t> &Slots, const Observation &O) const;
  void index(std::vector<uint32_t> &Slots, uint32_t Position) const;

  std::vector<Observation> Observations;
  std::vector<uint32_t> Index;
  uint64_t ObservationBytes = 0;
  uint64_t Indexed = 0;
};

/// Forwards everything to the wrapped file system and records each question
/// with its answer. What cannot be replayed (a change of working directory,
/// locality, child file systems, a real path into a non-empty buffer) makes
/// the record incomplete.
class ModuleScanRecordingFS : public llvm::vfs::ProxyFileSystem {
public:
  /// The recorded files still open, for a recorder that must read them
  /// again after its compile (a file a preamble keeps open is read later).
  /// A fixed table, so that opening and closing never allocate.
  struct LiveFiles {
    static constexpr size_t Slots = 8192;
    /// Null when free; a file leaves its slot when it is closed.
    std::array<llvm::vfs::File *, Slots> Files{};
    /// Freed slots, the most recently freed on top.
    std::array<uint32_t, Slots> Free{};
    uint64_t NextUnused = 0;
    uint64_t FreeCount = 0;
  };

  ModuleScanRecordingFS(llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> FS,
                        std::shared_ptr<ModuleScanManifest> Manifest,
                        std::shared_ptr<LiveFiles> Live = nullptr);

  llvm::ErrorOr<llvm::vfs::Status> status(const llvm::Twine &Path) override;
  llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
  openFileForRead(const llvm::Twine &Path) override;
  llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
  openFileForReadBinary(const llvm::Twine &Path) override;
  llvm::vfs::directory_iterator dir_begin(const llvm::Twine &Dir,
                                          std::error_code &EC) override;
  std::error_code setCurrentWorkingDirectory(const llvm::Twine &Path) override;
  llvm::ErrorOr<std::string> getCurrentWorkingDirectory() const override;
  std::error_code getRealPath(const llvm::Twine &Path,
                              llvm::SmallVectorImpl<char> &Output) override;
  bool exists(const llvm::Twine &Path) override;
  std::error_code isLocal(const llvm::Twine &Path, bool &Result) override;
  std::error_code makeAbsolute(llvm::SmallVectorImpl<char> &Path) const override;
  void visitChildFileSystems(VisitCallbackTy Callback) override;

private:
  llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>> open(const llvm::Twine &Path,
                                                       bool Binary);
  std::shared_ptr<ModuleScanManifest> Manifest;
  std::shared_ptr<LiveFiles> Live;
};

} // namespace clangd
} // namespace clang

#endif
