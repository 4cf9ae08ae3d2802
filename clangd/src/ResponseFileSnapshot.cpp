//===--- ResponseFileSnapshot.cpp - Response files as they were read -----===//

#include "ResponseFileSnapshot.h"
#include "llvm/Support/MemoryBuffer.h"
#include <map>

namespace clang {
namespace clangd {
namespace {

// Serves files from a base file system while recording, at first use, the status and content of
// each path, so that later users see the same answers. recordFor names the source whose reads
// follow, seal drops the base, and from then on only recorded answers are given. matches compares
// the recorded inputs with another file system to tell whether they still hold there.
std::error_code refused() {
  return std::make_error_code(std::errc::operation_not_permitted);
}

// An open file that answers from the recorded input alone, so it works after the base is gone.
class RecordedFile : public llvm::vfs::File {
public:
  explicit RecordedFile(const ResponseFileSnapshot::Input &In) : In(In) {}
  llvm::ErrorOr<llvm::vfs::Status> status() override {
    if (In.Status)
      return *In.Status;
    return In.StatusError;
  }
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>>
  getBuffer(const llvm::Twine &Name, int64_t, bool, bool) override {
    if (In.ReadError)
      return In.ReadError;
    // A copy, so the buffer stays valid independently of the snapshot.
    return llvm::MemoryBuffer::getMemBufferCopy(In.Content, Name);
  }
  std::error_code close() override { return {}; }

private:
  // Entries of the snapshot are never removed, so this stays valid while the
  // snapshot lives.
  const ResponseFileSnapshot::Input &In;
};

} // namespace

// The working directory is taken once, so it can still be answered after seal. It is read through
// this->Base because the parameter of that name has already been moved from.
ResponseFileSnapshot::ResponseFileSnapshot(
    llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> Base)
    : Base(std::move(Base)),
      WorkingDirectory(this->Base->getCurrentWorkingDirectory()) {}

// Creates the source's set even if nothing is read for it; matches then has nothing to check for
// that source and returns true. An empty Source stops the attribution, though inputs are still
// recorded.
void ResponseFileSnapshot::recordFor(llvm::StringRef Source) {
  Recording = Source.empty() ? nullptr : &SourceInputs[Source];
}

void ResponseFileSnapshot::seal() {
  Recording = nullptr;
  Sealed = true;
  Base = nullptr;
}

// The path is noted for the current source before the lookup, so a path first seen for another
// source counts for this one too. A failed status is kept as an input as well: a file that appears
// later is a change. Returns null only for an unknown path after sealing.
ResponseFileSnapshot::Input *
ResponseFileSnapshot::observeMutable(const llvm::Twine &Path) {
  std::string P = Path.str();
  if (Recording)
    Recording->insert(P);
  auto It = Inputs.find(P);
  if (It != Inputs.end())
    return &It->second;
  if (Sealed)
    return nullptr;
  Input &In = Inputs[P];
  auto S = Base->status(P);
  if (S)
    In.Status = *S;
  else
    In.StatusError = S.getError();
  return &In;
}

const ResponseFileSnapshot::Input *
ResponseFileSnapshot::observe(const llvm::Twine &Path) {
  return observeMutable(Path);
}

llvm::ErrorOr<llvm::vfs::Status>
ResponseFileSnapshot::status(const llvm::Twine &Path) {
  const Input *In = observeMutable(Path);
  if (!In)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  if (In->Status)
    return *In->Status;
  return In->StatusError;
}

llvm::ErrorOr<std::unique_ptr<llvm::vfs::File>>
ResponseFileSnapshot::openFileForRead(const llvm::Twine &Path) {
  Input *In = observeMutable(Path);
  if (!In)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  if (!In->Read) {
    // The path is known but was never opened, so its content is unknown. This is refused instead
    // of reported as a missing file, which would contradict the recorded status.
    if (Sealed)
      return refused();
    // A failed read is recorded too, and never tried again.
    In->Read = true;
    std::string P = Path.str();
    auto F = Base->openFileForRead(P);
    if (!F) {
      In->ReadError = F.getError();
    } else {
      auto B = (*F)->getBuffer(P, -1, /*RequiresNullTerminator=*/true,
                               /*IsVolatile=*/true);
      if (!B)
        In->ReadError = B.getError();
      else
        In->Content = (*B)->getBuffer().str();
      (*F)->close();
    }
  }
  if (In->ReadError)
    return In->ReadError;
  return std::unique_ptr<llvm::vfs::File>(new RecordedFile(*In));
}

// Listings are not recorded, so matches could not notice a change in one.
llvm::vfs::directory_iterator
ResponseFileSnapshot::dir_begin(const llvm::Twine &, std::error_code &EC) {
  EC = refused();
  return {};
}

// Paths are recorded as spelled, so a relative one would mean another file after a change of
// directory.
std::error_code
ResponseFileSnapshot::setCurrentWorkingDirectory(const llvm::Twine &) {
  return refused();
}

llvm::ErrorOr<std::string>
ResponseFileSnapshot::getCurrentWorkingDirectory() const {
  return WorkingDirectory;
}

bool ResponseFileSnapshot::matches(llvm::vfs::FileSystem &FS,
                                   llvm::StringRef Source) const {
  // Identities may change (a copy matches), but two recorded paths of one
  // file must still be one file, and two files must still be two.
  std::map<llvm::sys::fs::UniqueID, llvm::sys::fs::UniqueID> Forward, Backward;
  auto Check = [&](llvm::StringRef P, const Input &In) {
    auto Now = FS.status(P);
    if (bool(Now) != In.Status.has_value())
      return false;
    if (!Now) {
      if (Now.getError() != In.StatusError)
        return false;
    } else {
      const llvm::vfs::Status &R = *In.Status;
      // If two recorded paths share ID 1 and now have IDs 7 and 8, Forward maps 1 to 7 and the
      // second path fails. If IDs 1 and 2 are now both 7, Backward maps 7 to 1 and the second
      // fails.
      auto F = Forward.try_emplace(R.getUniqueID(), Now->getUniqueID()).first;
      auto B = Backward.try_emplace(Now->getUniqueID(), R.getUniqueID()).first;
      if (F->second != Now->getUniqueID() || B->second != R.getUniqueID())
        return false;
      if (R.getName() != Now->getName() ||
          R.getLastModificationTime() != Now->getLastModificationTime() ||
          R.getUser() != Now->getUser() || R.getGroup() != Now->getGroup() ||
          R.getSize() != Now->getSize() || R.getType() != Now->getType() ||
          R.getPermissions() != Now->getPermissions() ||
          R.ExposesExternalVFSPath != Now->ExposesExternalVFSPath)
        return false;
    }
    // Only the status was ever asked for, so a difference in content cannot have mattered.
    if (!In.Read)
      return true;
    std::error_code ReadError;
    std::string Content;
    auto File = FS.openFileForRead(P);
    if (!File) {
      ReadError = File.getError();
    } else {
      auto B = (*File)->getBuffer(P, -1, true, true);
      if (!B)
        ReadError = B.getError();
      else
        Content = (*B)->getBuffer().str();
    }
    if (bool(ReadError) != bool(In.ReadError))
      return false;
    // Both reads failed; they match only with the same error.
    if (ReadError)
      return ReadError == In.ReadError;
    return Content == In.Content;
  };
  // A known source is checked against its own paths only, so changes to other sources' inputs do
  // not matter. An empty or unknown source falls through to checking every input.
  auto Set = Source.empty() ? SourceInputs.end() : SourceInputs.find(Source);
  if (Set != SourceInputs.end()) {
    for (const auto &P : Set->second) {
      auto It = Inputs.find(P.getKey());
      if (It != Inputs.end() && !Check(It->getKey(), It->second))
        return false;
    }
    return true;
  }
  for (const auto &It : Inputs)
    if (!Check(It.getKey(), It.second))
      return false;
  return true;
}

} // namespace clangd
} // namespace clang
