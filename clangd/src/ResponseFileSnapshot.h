//===--- ResponseFileSnapshot.h - Response files as they were read -*-C++-*-=//
//
// A JSON compilation database whose commands name response files reads them
// each time it expands a command. The snapshot records the response files
// once, grouped by the source whose command named them; sealed, it answers
// every later expansion from the record, and tells whether the recorded
// files are still the same on a live file system, so that the database is
// parsed again when one of them changed.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_RESPONSEFILESNAPSHOT_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_RESPONSEFILESNAPSHOT_H

#include "llvm/ADT/IntrusiveRefCntPtr.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/VirtualFileSystem.h"
#include <optional>
#include <string>
#include <system_error>

namespace clang {
namespace clangd {

class ResponseFileSnapshot : public llvm::vfs::FileSystem {
public:
  struct Input {
    std::optional<llvm::vfs::Status> Status;
    std::error_code StatusError;
    std::error_code ReadError;
    std::string Content;
    bool Read = false;
  };

  explicit ResponseFileSnapshot(
      llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> Base);

  /// Paths asked about until the next call are recorded for Source; an
  /// empty Source ends the selection.
  void recordFor(llvm::StringRef Source);
  /// Ends the recording: from now on only recorded answers are given.
  void seal();
  bool sealed() const { return Sealed; }

  /// The record of Path, made on first sight while recording; null for a
  /// path never seen before sealing.
  const Input *observe(const llvm::Twine &Path);

  /// Whether every recorded file of Source (all of them for an empty or
  /// unknown source) is the same on FS.
  bool matches(llvm::vfs::FileSystem &FS, llvm::StringRef Source) const;

  llvm::ErrorOr<llvm::vfs::Status> status(const llvm::Twine &Path) override;
  llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
  openFileForRead(const llvm::Twine &Path) override;
  llvm::vfs::directory_iterator dir_begin(const llvm::Twine &Dir,
                                          std::error_code &EC) override;
  std::error_code setCurrentWorkingDirectory(const llvm::Twine &Path) override;
  llvm::ErrorOr<std::string> getCurrentWorkingDirectory() const override;

private:
  Input *observeMutable(const llvm::Twine &Path);

  llvm::StringMap<Input> Inputs;
  llvm::StringMap<llvm::StringSet<>> SourceInputs;
  llvm::StringSet<> *Recording = nullptr;
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> Base;
  llvm::ErrorOr<std::string> WorkingDirectory;
  bool Sealed = false;
};

} // namespace clangd
} // namespace clang

#endif
