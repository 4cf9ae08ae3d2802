//===--- ModuleBuildWorkerOutput.cpp - A worker's outputs within its bytes ===//

#include "ModuleBuildWorkerOutput.h"
#include "clang/Basic/DiagnosticFrontend.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Serialization/ASTWriter.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/AdvisoryLock.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/VirtualOutputBackends.h"
#include "llvm/Support/VirtualOutputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

namespace clang {
namespace clangd {
namespace {

llvm::Error failure(llvm::StringRef Text) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), Text);
}

// Shared by the backend, its clones, the open streams and the callbacks of the cache and the
// commit. Mutex guards Failed, Used and Admitted; Unit, Limit and FileLimit are set before sharing
// and then only read. Used stays at or below Limit and equals the sum of the ends in Admitted.
// Entries are not removed, so a discarded file still counts.
struct Budget {
  std::mutex Mutex;
  bool Failed = false;
  std::string Unit;
  uint64_t Limit = 0;
  uint64_t Used = 0;
  unsigned FileLimit = 0;
  llvm::StringMap<uint64_t> Admitted; // path -> largest end charged
};

// Unbuffered, so a write is charged before its bytes reach Under. Under is borrowed and must
// outlive the stream. Once Failed is set, later writes are dropped even if they would fit, so the
// file does not go on after a gap.
class BoundedStream final : public llvm::raw_pwrite_stream {
public:
  BoundedStream(std::string Path, llvm::raw_pwrite_stream &Under,
                std::shared_ptr<Budget> B)
      : raw_pwrite_stream(/*Unbuffered=*/true), Path(std::move(Path)),
        Under(Under), B(std::move(B)) {}
  ~BoundedStream() override { flush(); }
  bool failed() const { return Failed; }

private:
  // One check-and-charge per write, under the budget's mutex.
  bool charge(uint64_t Offset, size_t Size) {
    // A sum that wraps around comes out below Offset and is refused.
    uint64_t End = Offset + Size;
    std::lock_guard<std::mutex> Lock(B->Mutex);
    auto It = B->Admitted.find(Path);
    bool Ok = End >= Offset && It != B->Admitted.end();
    if (Ok && End > It->second) {
      uint64_t More = End - It->second;
      // The subtraction cannot wrap, as Used is at most Limit. With Limit 100, Used 70 and a file
      // charged up to 40, writing 20 bytes at offset 30 ends at 50: More is 10 and 30 are left, so
      // Used becomes 80 and the file's end 50.
      Ok = More <= B->Limit - B->Used;
      if (Ok) {
        B->Used += More;
        It->second = End;
      }
    }
    if (!Ok) {
      B->Failed = true;
      Failed = true;
    }
    return Ok;
  }
  void write_impl(const char *Ptr, size_t Size) override {
    if (!charge(Written, Size) || Failed)
      return;
    Under.write(Ptr, Size);
    Written += Size;
  }
  void pwrite_impl(const char *Ptr, size_t Size, uint64_t Offset) override {
    if (!charge(Offset, Size) || Failed)
      return;
    Under.pwrite(Ptr, Size, Offset);
  }
  uint64_t current_pos() const override { return Written; }

  std::string Path;
  llvm::raw_pwrite_stream &Under;
  std::shared_ptr<Budget> B;
  uint64_t Written = 0;
  bool Failed = false;
};

class BoundedFile final
    : public llvm::RTTIExtends<BoundedFile, llvm::vfs::OutputFileImpl> {
public:
  static char ID;
  // Under is declared before Stream, so it exists when Stream binds to its output and is destroyed
  // after it. The parameter of the same name is already moved from, hence this->Under.
  BoundedFile(std::string Path, llvm::vfs::OutputFile Under,
              std::shared_ptr<Budget> B)
      : Under(std::move(Under)),
        Stream(std::move(Path), this->Under.getOS(), std::move(B)) {}
  // Dropped writes return no error to the writer, so this is where one first surfaces for the
  // file.
  llvm::Error keep() override {
    Stream.flush();
    if (Stream.failed()) {
      llvm::consumeError(Under.discard());
      return failure("module worker output payload limit exceeded");
    }
    return Under.keep();
  }
  llvm::Error discard() override { return Under.discard(); }
  llvm::raw_pwrite_stream &getOS() override { return Stream; }

private:
  llvm::vfs::OutputFile Under;
  BoundedStream Stream;
};
char BoundedFile::ID = 0;

class BoundedBackend final : public llvm::vfs::OutputBackend {
public:
  explicit BoundedBackend(std::shared_ptr<Budget> B) : B(std::move(B)) {
    Disk->Settings.UseTemporaries = false;
  }

protected:
  // A clone gets its own disk backend but shares the budget, so cloning gives no fresh limits.
  llvm::IntrusiveRefCntPtr<llvm::vfs::OutputBackend> cloneImpl() const override {
    return llvm::makeIntrusiveRefCnt<BoundedBackend>(B);
  }
  llvm::Expected<std::unique_ptr<llvm::vfs::OutputFileImpl>>
  createFileImpl(llvm::StringRef Path,
                 std::optional<llvm::vfs::OutputConfig> Config) override {
    bool Admitted = moduleBuildWorkerPathInUnit(B->Unit, Path) &&
                    !llvm::sys::fs::exists(Path);
    {
      std::lock_guard<std::mutex> Lock(B->Mutex);
      // With FileLimit 2, sizes 0 and 1 let a file in and a third is refused. try_emplace also
      // refuses a path admitted before, even if that file was since discarded; a new one starts
      // charged at 0.
      Admitted = Admitted && B->Admitted.size() < B->FileLimit &&
                 B->Admitted.try_emplace(Path, 0).second;
      if (!Admitted)
        B->Failed = true;
    }
    if (!Admitted)
      return failure("module worker output path or file limit rejected");
    // Written under its own final name: the unit is private, and a
    // temporary beside it would be a file the budget never admitted.
    llvm::vfs::OutputConfig C = Config.value_or(llvm::vfs::OutputConfig());
    C.setNoAtomicWrite();
    auto File = Disk->createFile(Path, C);
    if (!File)
      return File.takeError();
    // LLVM makes it a fatal error to destroy an output file that was neither kept nor discarded,
    // unless a handler is set. This one drops the error of the late discard.
    File->discardOnDestroy([](llvm::Error E) { llvm::consumeError(std::move(E)); });
    return std::make_unique<BoundedFile>(Path.str(), std::move(*File), B);
  }

private:
  std::shared_ptr<Budget> B;
  llvm::IntrusiveRefCntPtr<llvm::vfs::OnDiskOutputBackend> Disk =
      llvm::makeIntrusiveRefCnt<llvm::vfs::OnDiskOutputBackend>();
};

class BoundedReducedGenerator final : public ReducedBMIGenerator {
public:
  BoundedReducedGenerator(CompilerInstance &CI)
      : ReducedBMIGenerator(CI.getPreprocessor(), CI.getModuleCache(),
                            CI.getFrontendOpts().OutputFile, CI.getCodeGenOpts()),
        CI(CI) {}
  // Calls PCHGenerator directly, past the override in ReducedBMIGenerator, which would write the
  // file itself without the output backend.
  void HandleTranslationUnit(ASTContext &Ctx) override {
    // The module file is made in memory; only the write is this one's.
    PCHGenerator::HandleTranslationUnit(Ctx);
    if (!isComplete())
      return;
    auto File = CI.getOutputManager().createFile(getOutputFile());
    llvm::Error E = File ? llvm::Error::success() : File.takeError();
    if (!E) {
      File->getOS() << llvm::StringRef(getPCH().data(), getPCH().size());
      E = File->keep();
    }
    // A refused path and a file over the limit both become a compile error here, besides marking
    // the budget for Commit.
    if (E)
      CI.getDiagnostics().Report(diag::err_fe_unable_to_open_output)
          << getOutputFile() << llvm::toString(std::move(E));
  }

private:
  CompilerInstance &CI;
};

/// The lock of a unit no other process writes: owned at once. Given back,
/// it hands the module file built under it to the cache to be charged.
class PrivateLock final : public llvm::AdvisoryLock {
public:
  PrivateLock(BoundedCache &Cache, llvm::StringRef Path)
      : Cache(Cache), Path(Path.str()) {}
  llvm::Expected<bool> tryLock() override {
    Owned = true;
    return true;
  }
  llvm::WaitForUnlockResult waitForUnlockFor(std::chrono::seconds) override {
    return llvm::WaitForUnlockResult::Success;
  }
  std::error_code unsafeMaybeUnlock() override { return {}; }
  // A lock that was not taken adopts nothing. The cache is held by reference and must still be
  // alive here.
  ~PrivateLock() override {
    if (Owned)
      Cache.adopt(Path);
  }

private:
  BoundedCache &Cache;
  std::string Path;
  bool Owned = false;
};

} // namespace

std::unique_ptr<llvm::AdvisoryLock>
BoundedCache::getLock(llvm::StringRef ModuleFilename) {
  return std::make_unique<PrivateLock>(*this, ModuleFilename);
}

std::time_t BoundedCache::getModuleTimestamp(llvm::StringRef ModuleFilename) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto It = Timestamps.find(ModuleFilename);
  return It == Timestamps.end() ? 0 : It->second;
}

void BoundedCache::updateModuleTimestamp(llvm::StringRef ModuleFilename) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto It = Timestamps.find(ModuleFilename);
  if (It != Timestamps.end())
    It->second = std::time(nullptr);
}

// Size and ModTime are read after keep, when the file is complete under its name. The budget's
// mutex is released inside the backend before this cache's Mutex is taken, so the two are not held
// together.
std::error_code BoundedCache::writeModuleFile(llvm::StringRef Path,
                                              llvm::StringRef Buffer, off_t &Size,
                                              std::time_t &ModTime) {
  std::error_code Full(ENOSPC, std::generic_category());
  auto File = Backend->createFile(Path);
  if (!File) {
    llvm::consumeError(File.takeError());
    return Full;
  }
  File->getOS() << Buffer;
  if (llvm::Error E = File->keep()) {
    llvm::consumeError(std::move(E));
    return Full;
  }
  llvm::sys::fs::file_status Status;
  if (std::error_code EC = llvm::sys::fs::status(Path, Status))
    return EC;
  Size = off_t(Status.getSize());
  ModTime = llvm::sys::toTimeT(Status.getLastModificationTime());
  std::lock_guard<std::mutex> Lock(Mutex);
  Timestamps.try_emplace(Path, ModTime);
  return {};
}

llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>>
BoundedCache::readModuleFile(llvm::StringRef Path, off_t &Size,
                             std::time_t &ModTime) {
  llvm::sys::fs::file_status Status;
  if (std::error_code EC = llvm::sys::fs::status(Path, Status))
    return EC;
  Size = off_t(Status.getSize());
  ModTime = llvm::sys::toTimeT(Status.getLastModificationTime());
  return llvm::MemoryBuffer::getFile(Path, /*IsText=*/false,
                                     /*RequiresNullTerminator=*/false);
}

void BoundedCache::adopt(llvm::StringRef Path) {
  // The times are saved first, since the file is replaced below and the new one gets times of its
  // own.
  struct stat Before;
  if (::stat(Path.str().c_str(), &Before) != 0)
    return; // nothing was built under the lock
  off_t Size = 0;
  std::time_t ModTime = 0;
  // The content must be in hand before the file is removed, and the file must be gone before
  // writeModuleFile, because createFileImpl refuses a path that exists.
  auto Bytes = readModuleFile(Path, Size, ModTime);
  // A file that cannot be read back cannot be charged: it does not stay.
  llvm::sys::fs::remove(Path);
  if (!Bytes) {
    // The backend has not seen this file, so without this call Commit could succeed although the
    // module file is gone.
    Refuse();
    return;
  }
  if (writeModuleFile(Path, (*Bytes)->getBuffer(), Size, ModTime))
    return;
  // Module files that import it recorded the time clang's reader saw.
  struct timespec Times[2] = {Before.st_atim, Before.st_mtim};
  ::utimensat(AT_FDCWD, Path.str().c_str(), Times, 0);
}

// Whole components are compared: with unit /w/u1 the path /w/u1/m.pcm passes, while /w/u10/m.pcm,
// /w/u1 itself and /w/u1/../x are refused. The first loop matches the unit as a prefix, the last
// one looks for ".." in the rest.
bool moduleBuildWorkerPathInUnit(llvm::StringRef Unit, llvm::StringRef Path,
                                 llvm::sys::path::Style Style) {
  if (!llvm::sys::path::is_absolute(Unit, Style) ||
      !llvm::sys::path::is_absolute(Path, Style) || Path.contains('\0'))
    return false;
  auto U = llvm::sys::path::begin(Unit, Style), UE = llvm::sys::path::end(Unit);
  auto P = llvm::sys::path::begin(Path, Style), PE = llvm::sys::path::end(Path);
  for (; U != UE; ++U, ++P)
    if (P == PE || *U == ".." || *U != *P)
      return false;
  if (P == PE)
    return false;
  for (; P != PE; ++P)
    if (*P == "..")
      return false;
  return true;
}

ModuleBuildWorkerOutput createModuleBuildWorkerOutput(llvm::StringRef Unit,
                                                      uint64_t LimitBytes,
                                                      unsigned MaxFiles) {
  // The backend and both lambdas share ownership, so Commit still works after the backend and the
  // cache are gone.
  auto B = std::make_shared<Budget>();
  B->Unit = Unit.str();
  B->Limit = LimitBytes;
  B->FileLimit = MaxFiles;
  ModuleBuildWorkerOutput Out;
  Out.Backend = llvm::makeIntrusiveRefCnt<BoundedBackend>(B);
  Out.Cache = std::make_shared<BoundedCache>(Out.Backend, [B] {
    std::lock_guard<std::mutex> Lock(B->Mutex);
    B->Failed = true;
  });
  // Reads the flag at the moment of the call, so files must be closed and module locks given back
  // before it.
  Out.Commit = [B]() -> llvm::Error {
    std::lock_guard<std::mutex> Lock(B->Mutex);
    if (B->Failed)
      return failure("module worker output payload or file limit rejected");
    return llvm::Error::success();
  };
  return Out;
}

std::unique_ptr<ASTConsumer>
BoundedReducedAction::CreateASTConsumer(CompilerInstance &CI, llvm::StringRef) {
  // The output path comes from the frontend options of CI, which must outlive the consumer.
  return std::make_unique<BoundedReducedGenerator>(CI);
}

} // namespace clangd
} // namespace clang
