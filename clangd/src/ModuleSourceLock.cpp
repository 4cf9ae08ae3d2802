//===--- ModuleSourceLock.cpp - One unit's builds, one at a time ----------===//
//
// The wait for a unit's lock, a second at a time, logged as it goes on.
// Threads of one process wait for each other at a gate of their own first,
// woken when the holder lets go: the lock file's wait polls with a backoff
// that could leave a waiter asleep tens of milliseconds after the build it
// waited for was published.
//
//===----------------------------------------------------------------------===//

#include "ModuleSourceLock.h"
#include "ModuleCachePlatform.h"
#include "ModulesBuilderDetail.h"
#include "support/Logger.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/LockFileManager.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace clang {
namespace clangd {

namespace {

/// Whether the owner named in a LockFileManager lock file is a process of
/// this host that has ended.
bool lockOwnerProvablyDead(llvm::StringRef LockPath, int &PID) {
  auto Buffer = llvm::MemoryBuffer::getFile(LockPath + ".lock");
  if (!Buffer)
    return false;
  auto [Host, PIDText] = (*Buffer)->getBuffer().trim().split(' ');
  char Ours[256] = {};
  if (::gethostname(Ours, sizeof(Ours) - 1) != 0 || Host != Ours ||
      PIDText.trim().getAsInteger(10, PID) || PID <= 0)
    return false;
  return ::kill(PID, 0) != 0 && errno == ESRCH;
}

/// Success when a lock file's try failed only because this system makes no
/// links (Windows under the runtime), so that the anchor's open-file lock
/// serves instead; else the error, with its cause.
llvm::Error unlessNoLinks(llvm::Error Failed) {
  return llvm::handleErrors(
      std::move(Failed), [&](const llvm::ErrorInfoBase &Info) -> llvm::Error {
        std::error_code EC = Info.convertToErrorCode();
        if (ModuleCachePlatform::stated().openFileLocks &&
            (EC == std::errc::function_not_supported ||
             EC == std::errc::operation_not_supported ||
             EC == std::errc::operation_not_permitted ||
             EC == std::errc::permission_denied))
          return llvm::Error::success();
        return llvm::createStringError(EC, "%s: %s", Info.message().c_str(),
                                       EC.message().c_str());
      });
}

/// The anchor's exclusive open-file lock tried once: true when taken, false
/// when another holds it.
llvm::Expected<bool> tryAnchor(int AnchorFD, llvm::StringRef LockPath) {
  int E = ModuleCachePlatform::lock(AnchorFD, /*Exclusive=*/true,
                                    /*Wait=*/false);
  if (E == 0)
    return true;
  if (E == EAGAIN || E == EWOULDBLOCK || E == EACCES)
    return false;
  return builderError(
      llvm::formatv("Failed to lock {0}: {1}", LockPath, std::strerror(E)));
}

} // namespace

struct ModuleSourceLock::LocalGate {
  std::mutex M;
  std::condition_variable Released;
  bool Held = false;
  /// The holder and the waiters; the gate is forgotten with the last.
  unsigned Users = 0;
};

namespace {

std::mutex GatesMutex;

} // namespace

// Never destroyed: a build may still let go of its lock as the process ends.
std::map<std::string, std::shared_ptr<ModuleSourceLock::LocalGate>> &
ModuleSourceLock::gates() {
  static auto *Gates = new std::map<std::string, std::shared_ptr<LocalGate>>;
  return *Gates;
}

void ModuleSourceLock::leaveGate(LocalGate &Entered, const std::string &Path) {
  std::lock_guard<std::mutex> Hold(GatesMutex);
  if (--Entered.Users == 0)
    gates().erase(Path);
}

ModuleSourceLock::ModuleSourceLock(int Anchor) : Anchor(Anchor) {}

ModuleSourceLock::~ModuleSourceLock() {
  // The lock file goes before the anchor closes, and both before the next
  // thread is let in.
  Manager.reset();
  ::close(Anchor);
  if (!Gate)
    return;
  {
    std::lock_guard<std::mutex> Hold(Gate->M);
    Gate->Held = false;
  }
  Gate->Released.notify_one();
  leaveGate(*Gate, GatePath);
}

std::optional<llvm::Error>
ModuleSourceLock::enterGate(llvm::StringRef LockPath, int64_t Deadline,
                            unsigned &Waited) {
  std::shared_ptr<LocalGate> Entered;
  {
    std::lock_guard<std::mutex> Hold(GatesMutex);
    std::shared_ptr<LocalGate> &Slot = gates()[LockPath.str()];
    if (!Slot)
      Slot = std::make_shared<LocalGate>();
    Entered = Slot;
    ++Entered->Users;
  }
  std::unique_lock<std::mutex> Waiting(Entered->M);
  while (Entered->Held) {
    std::optional<llvm::Error> Ended = cancelledNow();
    if (!Ended && steadyNanos() >= Deadline)
      Ended = builderError(
          llvm::formatv("Timed out waiting for module lock {0} after {1}s",
                        LockPath, Waited));
    if (Ended) {
      Waiting.unlock();
      leaveGate(*Entered, LockPath.str());
      return Ended;
    }
    auto Slice = std::min<int64_t>(1000000000, Deadline - steadyNanos());
    if (Entered->Released.wait_for(Waiting, std::chrono::nanoseconds(Slice),
                                   [&] { return !Entered->Held; }))
      break;
    if (Slice == 1000000000)
      log("Still waiting for module lock {0} after {1}s", LockPath, ++Waited);
  }
  Entered->Held = true;
  Gate = std::move(Entered);
  GatePath = LockPath.str();
  return std::nullopt;
}

llvm::Expected<std::unique_ptr<ModuleSourceLock>>
ModuleSourceLock::acquire(llvm::StringRef LockPath, int64_t Deadline,
                          unsigned StaleBreakSeconds) {
  llvm::StringRef LockDir = llvm::sys::path::parent_path(LockPath);
  if (std::error_code EC = llvm::sys::fs::create_directories(
          LockDir, true, llvm::sys::fs::perms(0770)))
    return builderError(llvm::formatv(
        "Failed to create lock directory {0}: {1}", LockDir, EC.message()));
  auto AnchorFD = openAnchor(LockPath);
  if (!AnchorFD)
    return AnchorFD.takeError();
  std::unique_ptr<ModuleSourceLock> Lock(new ModuleSourceLock(*AnchorFD));
  unsigned Waited = 0;
  if (auto Ended = Lock->enterGate(LockPath, Deadline, Waited))
    return std::move(*Ended);
  bool OnAnchor = false;
  while (true) {
    if (auto C = cancelledNow())
      return std::move(*C);
    if (OnAnchor) {
      auto Taken = tryAnchor(*AnchorFD, LockPath);
      if (!Taken)
        return Taken.takeError();
      if (*Taken)
        return Lock;
      if (steadyNanos() >= Deadline)
        return builderError(
            llvm::formatv("Timed out waiting for module lock {0} after {1}s",
                          LockPath, Waited));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      log("Still waiting for module lock {0} after {1}s", LockPath, ++Waited);
      continue;
    }
    auto Manager = std::make_unique<llvm::LockFileManager>(LockPath);
    auto Owned = Manager->tryLock();
    if (!Owned) {
      if (llvm::Error Failed = unlessNoLinks(Owned.takeError()))
        return std::move(Failed);
      vlog("Module lock {0} is an open-file lock: this system makes no links",
           LockPath);
      OnAnchor = true;
      continue;
    }
    if (*Owned) {
      Lock->Manager = std::move(Manager);
      return Lock;
    }
    if (steadyNanos() >= Deadline)
      return builderError(
          llvm::formatv("Timed out waiting for module lock {0} after {1}s",
                        LockPath, Waited));
    if (Manager->waitForUnlockFor(std::chrono::seconds(1)) ==
        llvm::WaitForUnlockResult::Timeout) {
      ++Waited;
      log("Still waiting for module lock {0} after {1}s", LockPath, Waited);
      int PID = 0;
      if (StaleBreakSeconds != 0 && Waited >= StaleBreakSeconds &&
          lockOwnerProvablyDead(LockPath, PID)) {
        log("Breaking module lock {0}: its owner process {1} has ended",
            LockPath, PID);
        Manager->unsafeMaybeUnlock();
      }
    }
  }
}

llvm::Expected<int> ModuleSourceLock::openAnchor(llvm::StringRef LockPath) {
  int AnchorFD =
      ::open(LockPath.str().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (AnchorFD < 0)
    return builderError(
        llvm::formatv("Failed to open lock file anchor {0}: {1}", LockPath,
                      std::strerror(errno)));
  return AnchorFD;
}

llvm::Expected<std::unique_ptr<ModuleSourceLock>>
ModuleSourceLock::tryAcquire(llvm::StringRef LockPath) {
  auto AnchorFD = openAnchor(LockPath);
  if (!AnchorFD)
    return AnchorFD.takeError();
  std::unique_ptr<ModuleSourceLock> Lock(new ModuleSourceLock(*AnchorFD));
  auto Manager = std::make_unique<llvm::LockFileManager>(LockPath);
  auto Owned = Manager->tryLock();
  if (!Owned) {
    if (llvm::Error Failed = unlessNoLinks(Owned.takeError()))
      return std::move(Failed);
    auto Taken = tryAnchor(*AnchorFD, LockPath);
    if (!Taken)
      return Taken.takeError();
    return *Taken ? std::move(Lock) : nullptr;
  }
  if (!*Owned)
    return nullptr;
  Lock->Manager = std::move(Manager);
  return std::move(Lock);
}

} // namespace clangd
} // namespace clang
