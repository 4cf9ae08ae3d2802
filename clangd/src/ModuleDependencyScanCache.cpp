//===--- ModuleDependencyScanCache.cpp - Memo of module scans ------------===//

#include "ModuleDependencyScanCache.h"
#include "TaskPriority.h"
#include "support/Cancellation.h"
#include "support/Logger.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/Support/Process.h"
#include "llvm/Support/SHA256.h"
#include <cstdlib>
#include <future>
#include <utility>

// Remembers the results of module dependency scans, so that an unchanged input is not scanned
// again. A lookup tries the memos of this process first and then scans kept from an earlier
// session, and a stored result must pass a replay of its manifest against the file system. Flights
// let threads that need the same scan wait for one owner, who wakes them by finishing. One mutex
// guards the memos and kept scans and another the list of flights, while atomic counters hold the
// budgets.
extern char **environ;

namespace clang {
namespace clangd {

// Set in the Context by a caller: within one epoch a memo that has been checked once is answered
// again without a replay.
Key<uint64_t> ModuleScanReplayEpoch;

uint64_t nextModuleScanReplayEpoch() {
  static std::atomic<uint64_t> Counter{0};
  return ++Counter;
}

// Covers each variable in the order the environment lists them, so a mere reordering changes the
// digest too. It ties memos to this process's environment, while persistedEnvironment serves scans
// that outlive it.
ModuleScanDigest wholeEnvironmentDigest() {
  llvm::SHA256 H;
  for (char **E = environ; E && *E; ++E) {
    H.update(llvm::StringRef(*E));
    H.update(llvm::StringRef("\0", 1));
  }
  return H.final();
}

ModuleScanDigest ModuleDependencyScanCache::persistedEnvironment() {
  static const char *const Names[] = {
      "PATH",          "CPATH",
      "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH",
      "OBJC_INCLUDE_PATH", "OBJCPLUS_INCLUDE_PATH",
      "INCLUDE",       "EXTERNAL_INCLUDE",
      "CL",            "_CL_",
      "SDKROOT",       "DEVELOPER_DIR",
      "MACOSX_DEPLOYMENT_TARGET", "IPHONEOS_DEPLOYMENT_TARGET",
      "CCC_OVERRIDE_OPTIONS", "COMPILER_PATH",
      "GCC_EXEC_PREFIX", "VCINSTALLDIR",
      "VCToolsInstallDir", "VSINSTALLDIR",
      "WindowsSdkDir", "WindowsSDKVersion",
      "UniversalCRTSdkDir", "UCRTVersion"};
  llvm::SHA256 H;
  // Names and their order are part of the digest, so editing the list makes kept scans with the
  // former digest miss. A variable that is unset hashes like one that is set but empty.
  for (const char *Name : Names) {
    H.update(llvm::StringRef(Name));
    H.update("=");
    if (const char *Value = std::getenv(Name))
      H.update(llvm::StringRef(Value));
    H.update(llvm::StringRef("\0", 1));
  }
  return H.final();
}

ModuleDependencyScanCache::ModuleDependencyScanCache() {
  // Reserved in full once, so adding a flight never reallocates, and the capacity that
  // acquireFlight charges for stays the same.
  FlightState->Active.reserve(MaxFlights);
}

// The charge goes back when the last holder lets go, not when the flight leaves Active, so a
// finished flight that waiters still hold counts against the budget.
ModuleDependencyScanCache::Flight::~Flight() {
  if (Charged)
    Charged->Used -= Charge;
}

ModuleDependencyScanCache::PublicationFlight::PublicationFlight(
    PublicationFlight &&Other) noexcept
    : State(std::move(Other.State)), Current(std::move(Other.Current)),
      Owner(std::exchange(Other.Owner, false)) {}

ModuleDependencyScanCache::PublicationFlight &
ModuleDependencyScanCache::PublicationFlight::operator=(
    PublicationFlight &&Other) noexcept {
  if (this != &Other) {
    // The flight held so far is finished before it is replaced; otherwise its waiters would sit
    // until their limit ran out.
    finish();
    State = std::move(Other.State);
    Current = std::move(Other.Current);
    Owner = std::exchange(Other.Owner, false);
  }
  return *this;
}

// True says only that the owner has finished, not that it stored a result, so the caller has to
// look the scan up again. A flight that is not joined, a cancellation and a passed limit all give
// false.
bool ModuleDependencyScanCache::PublicationFlight::wait(
    std::chrono::milliseconds Limit) const {
  if (!joined())
    return false;
  // Cancellation is not signalled, so the waiter looks at it now and then.
  constexpr std::chrono::milliseconds Poll(5);
  auto Deadline = std::chrono::steady_clock::now() + Limit;
  std::unique_lock<std::mutex> Lock(Current->Mutex);
  while (!Current->Published) {
    if (isCancelled())
      return false;
    auto Now = std::chrono::steady_clock::now();
    if (Now >= Deadline)
      return false;
    // Sleeps for the shorter of the time left and 5 ms: with 3 ms left it waits 3 ms.
    Current->Signal.wait_for(
        Lock, std::min<std::chrono::steady_clock::duration>(Deadline - Now, Poll));
  }
  return true;
}

void ModuleDependencyScanCache::PublicationFlight::finish() {
  if (!Owner || !Current)
    return;
  {
    std::lock_guard<std::mutex> Lock(State->Mutex);
    // Taken off the list before the waiters are woken, so a thread that comes later cannot join a
    // flight that is already over. The two mutexes are held one after the other, never together.
    auto It = llvm::find(State->Active, Current);
    if (It != State->Active.end())
      State->Active.erase(It);
  }
  {
    std::lock_guard<std::mutex> Lock(Current->Mutex);
    // Set under the mutex the waiters hold while they test it, so that the notification cannot
    // fall between a waiter's test and its sleep.
    Current->Published = true;
  }
  Current->Signal.notify_all();
  Owner = false;
}

// An entry evicted while a lookup still holds it keeps its share of the budget until that lookup
// is done.
ModuleDependencyScanCache::Entry::~Entry() {
  if (Charged) {
    Charged->Bytes -= Charge;
    Charged->Entries -= 1;
  }
}

namespace {

std::optional<uint64_t> currentEpoch() {
  if (const uint64_t *E = Context::current().get(ModuleScanReplayEpoch))
    return *E;
  return std::nullopt;
}

// The database is not compared here: it is held weakly, and callers lock and compare it
// themselves.
bool sameInput(const ModuleDependencyScanCache::Entry &E,
               const tooling::CompileCommand &Command, llvm::StringRef File,
               const ModuleScanDigest &MainDigest,
               const ModuleScanDigest &Environment, bool FromDraft) {
  return E.File == File && E.Command == Command && E.MainDigest == MainDigest &&
         E.EnvironmentDigest == Environment && E.FromDraft == FromDraft;
}

// Counts capacities rather than sizes, since the budget is about memory held. An argument of
// capacity 15 adds 47, besides 24 for its slot in the vector.
uint64_t chargeOf(const ModuleScanManifest &Manifest, llvm::StringRef File,
                  const tooling::CompileCommand &Command,
                  const ModuleScanResult &Result) {
  uint64_t Charge = Manifest.ownedBytes() + File.size() +
                    Command.Directory.capacity() + Command.Filename.capacity() +
                    Command.Output.capacity() + Command.Heuristic.capacity() +
                    24 * Command.CommandLine.capacity() +
                    24 * Result.RequiredModules.capacity() +
                    Result.ScanKey.capacity() + 784;
  for (const std::string &A : Command.CommandLine)
    Charge += A.capacity() + 32;
  for (const std::string &M : Result.RequiredModules)
    Charge += M.capacity() + 32;
  if (Result.ModuleName)
    Charge += Result.ModuleName->capacity() + 32;
  if (Result.Failure)
    Charge += Result.Failure->capacity() + 32;
  return Charge;
}

bool reserve(std::atomic<uint64_t> &Counter, uint64_t Amount, uint64_t Limit) {
  uint64_t Now = Counter.load();
  do {
    // The sum is tested before it is written, so the counter does not pass the limit even for a
    // moment: with a limit of 100 and 90 in use, 10 more fit and 11 do not. A failed exchange
    // reloads Now and the test runs again.
    if (Now + Amount > Limit)
      return false;
  } while (!Counter.compare_exchange_weak(Now, Now + Amount));
  return true;
}

// Worked out from sizes alone, before anything is copied, so an oversized command is turned away
// cheaply. A five-character file name adds 2 * (5 + 32) = 74.
uint64_t flightEstimate(llvm::StringRef File,
                        const tooling::CompileCommand &Command) {
  uint64_t Estimate = 416 + 48 * Command.CommandLine.size();
  auto Add = [&](llvm::StringRef S) { Estimate += 2 * (S.size() + 32); };
  Add(File);
  Add(Command.Directory);
  Add(Command.Filename);
  Add(Command.Output);
  Add(Command.Heuristic);
  for (const std::string &A : Command.CommandLine)
    Add(A);
  return Estimate;
}

uint64_t flightCharge(const ModuleDependencyScanCache::Flight &F) {
  const tooling::CompileCommand &C = F.Command;
  uint64_t Charge = 576 + F.File.capacity() + C.Directory.capacity() +
                    C.Filename.capacity() + C.Output.capacity() +
                    C.Heuristic.capacity() + 24 * C.CommandLine.capacity();
  for (const std::string &A : C.CommandLine)
    Charge += A.capacity() + 32;
  return Charge;
}

} // namespace

// The answer is a flight this thread owns, one it joined, or an empty one. Empty means there is
// nothing to wait for or to finish, as when the budget is used up or the call is cancelled.
ModuleDependencyScanCache::PublicationFlight ModuleDependencyScanCache::acquireFlight(
    const std::shared_ptr<const tooling::CompilationDatabase> &Database,
    llvm::StringRef File, const tooling::CompileCommand &Command,
    const ModuleScanDigest &MainDigest,
    const ModuleScanDigest &EnvironmentDigest, bool FromDraft) {
  PublicationFlight Answer;
  uint64_t Estimate = flightEstimate(File, Command);
  if (Estimate > MaxFlightCharge || !Database || isCancelled())
    return Answer;
  std::optional<int> Mine = currentThreadNice();
  Flights &State = *FlightState;
  std::lock_guard<std::mutex> Lock(State.Mutex);
  for (const std::shared_ptr<Flight> &F : State.Active) {
    // The cheap fields are compared first and the whole command last.
    if (F->Database.lock() != Database || F->File != File ||
        F->FromDraft != FromDraft || F->MainDigest != MainDigest ||
        F->EnvironmentDigest != EnvironmentDigest || !(F->Command == Command))
      continue;
    // A scan that reaches its own input again would wait for itself.
    if (F->Owner == std::this_thread::get_id())
      return Answer;
    // An owner below this thread's priority may be starved: this scan runs
    // a flight of its own, which the others at its priority then share
    // rather than each scanning the input once more.
    if (Mine && F->OwnerNice && *F->OwnerNice > *Mine)
      continue;
    Answer.State = FlightState;
    Answer.Current = F;
    return Answer;
  }
  uint64_t Reserved = State.Active.capacity() * 16 + State.Charged->Used.load();
  // Clamped at 0, because the unsigned subtraction would otherwise wrap to a huge remainder.
  uint64_t Remaining = Reserved >= MaxFlightBytes ? 0 : MaxFlightBytes - Reserved;
  if (State.Active.size() >= MaxFlights || Estimate > Remaining)
    return Answer;
  auto F = std::make_shared<Flight>();
  F->Database = Database;
  F->File = File.str();
  F->Command = Command;
  F->MainDigest = MainDigest;
  F->EnvironmentDigest = EnvironmentDigest;
  F->FromDraft = FromDraft;
  F->Owner = std::this_thread::get_id();
  F->OwnerNice = Mine;
  F->Charged = State.Charged;
  // Measured again on the finished copies, whose capacities may differ from the estimate. The lock
  // is held throughout, so no other flight can be added between this test and the charge.
  uint64_t Charge = flightCharge(*F);
  if (Charge > MaxFlightCharge || Charge > Remaining)
    return Answer;
  // Set together with the addition to Used, since the destructor subtracts exactly this amount.
  F->Charge = Charge;
  State.Charged->Used += Charge;
  State.Active.push_back(F);
  Answer.State = FlightState;
  Answer.Current = std::move(F);
  Answer.Owner = true;
  return Answer;
}

std::chrono::milliseconds
ModuleDependencyScanCache::flightWaitFor(const PublicationFlight &F) const {
  constexpr std::chrono::milliseconds HungScan(30000);
  std::optional<int> Mine = currentThreadNice();
  // A larger nice value means a lower priority. An owner at 10 gets only the ordinary wait from a
  // thread at 0, while an owner at 0 gets at least 30 seconds from a thread at 10. If either value
  // is unknown, the ordinary wait applies.
  if (!F.joined() || !F.Current->OwnerNice || !Mine ||
      *F.Current->OwnerNice > *Mine)
    return flightWait();
  return std::max(flightWait(), HungScan);
}

size_t ModuleDependencyScanCache::activeFlights() {
  std::lock_guard<std::mutex> Lock(FlightState->Mutex);
  return FlightState->Active.size();
}

std::optional<ModuleScanResult> ModuleDependencyScanCache::lookup(
    const std::shared_ptr<const tooling::CompilationDatabase> &Database,
    llvm::StringRef File, const tooling::CompileCommand &Command,
    const ModuleScanDigest &MainDigest, llvm::vfs::FileSystem &FS,
    bool FromDraft) {
  if (isCancelled())
    return std::nullopt;
  ModuleScanDigest Environment = wholeEnvironmentDigest();
  std::shared_ptr<Entry> Found;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    for (auto It = Entries.begin(); It != Entries.end();) {
      auto DB = (*It)->Database.lock();
      // Memos whose database is gone can no longer match, so the walk drops those it meets on its
      // way.
      if (!DB) {
        It = Entries.erase(It);
        continue;
      }
      if (DB == Database &&
          sameInput(**It, Command, File, MainDigest, Environment, FromDraft)) {
        Found = *It;
        // Moved to the front, which keeps the list ordered by last use; store evicts from the
        // back.
        Entries.splice(Entries.begin(), Entries, It);
        break;
      }
      ++It;
    }
  }
  std::optional<uint64_t> Epoch = currentEpoch();
  if (Found) {
    if (Epoch && *Epoch == Found->Epoch.load())
      return Found->Result;
    // Replayed without the mutex, as it reads the file system; Found keeps the entry alive even if
    // another thread evicts it meanwhile.
    bool Holds = Found->Manifest.matches(FS);
    // A check that ended under cancellation is not acted upon: the memo neither answers nor is
    // removed.
    if (isCancelled())
      return std::nullopt;
    if (Holds) {
      if (Epoch)
        Found->Epoch.exchange(*Epoch);
      vlog("Module dependency scan memo hit: {0}", File);
      return Found->Result;
    }
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      // Removes this very entry by pointer, so a newer memo stored for the same input in the
      // meantime stays.
      Entries.remove(Found);
    }
    vlog("Module dependency scan memo invalidated: {0}", File);
    return std::nullopt;
  }

  // Kept scans are of files on disk.
  if (FromDraft)
    return std::nullopt;
  std::optional<KeptScan> Scan;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (!Kept.empty()) {
      ModuleScanDigest Persisted = persistedEnvironment();
      for (auto It = Kept.begin(); It != Kept.end(); ++It) {
        // A scan that another thread is already checking is passed over, and this lookup then
        // misses.
        if (!It->Checking && It->File == File && It->Command == Command &&
            It->MainDigest == MainDigest && It->EnvironmentDigest == Persisted) {
          // A failure an earlier session saw is scanned again: kept, it
          // would refuse the file start after start for as long as its
          // inputs stay.
          if (It->Result.Failure) {
            Kept.erase(It);
            return std::nullopt;
          }
          // Left in place while it is checked: the memo store may write
          // the file meanwhile, and must not leave it out.
          It->Checking = true;
          Scan = *It;
          break;
        }
      }
    }
  }
  if (!Scan)
    return std::nullopt;
  ModuleScanResult Result = Scan->Result;
  // store does the checking: it replays the manifest and files the scan as an ordinary memo under
  // the current database and the whole environment. An empty key means it was declined, which
  // counts as a miss.
  std::string Key = store(Database, File, Command, MainDigest, Environment,
                          std::move(Scan->Manifest), Result, FS);
  {
    // Now a memo, or stale: it is taken out whatever the check found.
    std::lock_guard<std::mutex> Lock(Mutex);
    // Searched for afresh, because the mutex was released and the earlier iterator may no longer
    // be valid.
    auto It = llvm::find_if(Kept, [&](const KeptScan &K) {
      return K.Checking && K.File == Scan->File && K.Command == Scan->Command &&
             K.MainDigest == Scan->MainDigest;
    });
    if (It != Kept.end())
      Kept.erase(It);
  }
  if (Key.empty())
    return std::nullopt;
  Result.ScanKey = std::move(Key);
  vlog("Module dependency scan kept from an earlier session: {0}", File);
  return Result;
}

std::string ModuleDependencyScanCache::store(
    const std::shared_ptr<const tooling::CompilationDatabase> &Database,
    llvm::StringRef File, tooling::CompileCommand Command,
    const ModuleScanDigest &MainDigest,
    const ModuleScanDigest &EnvironmentDigest, ModuleScanManifest Manifest,
    ModuleScanResult Result, llvm::vfs::FileSystem &FS, bool FromDraft) {
  auto Decline = [&] {
    vlog("Module dependency scan memo declined: {0}", File);
    return std::string();
  };
  // A large record's key is hashed beside its replay: both only read it, and
  // each alone takes tens of milliseconds on a standard library's scan.
  std::future<ModuleScanDigest> Hashed;
  // The task reads the parameters by reference. The future of std::async waits in its destructor,
  // so an early return cannot leave it running, and get() below ends it before Manifest is moved
  // away.
  if (Manifest.observations().size() >= 1024)
    Hashed = std::async(std::launch::async, [&] {
      return Manifest.inputKey(Command, MainDigest, EnvironmentDigest);
    });
  // An input that changed while it was being scanned fails the replay here, so a result already
  // out of date is not remembered.
  if (isCancelled() || Manifest.OpenFiles != 0 ||
      (Result.Failure && Result.Failure->capacity() > 65536) ||
      wholeEnvironmentDigest() != EnvironmentDigest || !Manifest.matches(FS) ||
      isCancelled())
    return Decline();
  ModuleScanDigest Key =
      Hashed.valid() ? Hashed.get()
                     : Manifest.inputKey(Command, MainDigest, EnvironmentDigest);
  // These are the raw digest bytes, not printable text; the explicit length is needed because they
  // may contain zero bytes.
  Result.ScanKey.assign(reinterpret_cast<const char *>(Key.data()), Key.size());
  uint64_t Charge = chargeOf(Manifest, File, Command, Result);
  // A record larger than the whole budget is refused at once, instead of evicting everything and
  // still not fitting.
  if (Charge > MaxBytes)
    return "";

  std::lock_guard<std::mutex> Lock(Mutex);
  if (isCancelled())
    return "";
  // Threads that missed at once store the same scan: the later replaces the
  // earlier, so copies of one file never crowd other files out.
  Entries.remove_if([&](const std::shared_ptr<Entry> &E) {
    return E->Database.lock() == Database &&
           sameInput(*E, Command, File, MainDigest, EnvironmentDigest, FromDraft);
  });
  // Each round reserves a slot and then the bytes. If the bytes do not fit, the slot is given
  // back, the least recently used entry is evicted and the round is repeated.
  while (true) {
    if (reserve(Charged->Entries, 1, MaxEntries)) {
      if (reserve(Charged->Bytes, Charge, MaxBytes)) {
        auto E = std::make_shared<Entry>();
        E->Database = Database;
        E->File = File.str();
        E->Command = std::move(Command);
        E->MainDigest = MainDigest;
        E->EnvironmentDigest = EnvironmentDigest;
        E->Manifest = std::move(Manifest);
        E->Result = Result;
        E->Charged = Charged;
        // From here on the entry carries both reservations, and its destructor returns them if the
        // cancellation check below gives up.
        E->Charge = Charge;
        E->FromDraft = FromDraft;
        if (std::optional<uint64_t> Epoch = currentEpoch())
          E->Epoch = *Epoch;
        if (isCancelled())
          return "";
        if (FromDraft)
          dropOlderDrafts(File);
        Entries.push_front(std::move(E));
        // Raised under the mutex, so the version a snapshot reports matches the entries it copied.
        ++Stores;
        vlog("Module dependency scan memo stored: {0} (entries={1}, "
             "bytes={2})",
             File, Charged->Entries.load(), Charged->Bytes.load());
        return Result.ScanKey;
      }
      Charged->Entries -= 1;
    }
    if (isCancelled())
      return "";
    // Reached when evicted entries are still in use elsewhere and have not yet returned their
    // charge.
    if (Entries.empty()) {
      vlog("Module dependency scan memo budget decline: {0}", File);
      return "";
    }
    Entries.pop_back();
  }
}

void ModuleDependencyScanCache::dropOlderDrafts(llvm::StringRef File) {
  // An edited file's texts rarely come back: the newest two of them (the
  // whole draft and its module preamble) are the ones asked again.
  unsigned Seen = 0;
  for (auto It = Entries.begin(); It != Entries.end();) {
    // Runs before the new draft is added, so one older draft survives: from D3, D2, D1, newest
    // first, only D3 stays, and adding D4 makes two. The caller holds the mutex.
    if ((*It)->FromDraft && (*It)->File == File && ++Seen >= 2)
      It = Entries.erase(It);
    else
      ++It;
  }
}

// Scans beyond MaxKept are dropped from the end of the list. Nothing is checked yet; that waits
// until a lookup asks for the file.
void ModuleDependencyScanCache::adoptKept(std::vector<KeptScan> Scans) {
  std::lock_guard<std::mutex> Lock(Mutex);
  for (KeptScan &S : Scans) {
    if (Kept.size() >= MaxKept)
      break;
    Kept.push_back(std::move(S));
  }
}

std::vector<ModuleDependencyScanCache::KeptScan>
ModuleDependencyScanCache::snapshot(uint64_t &Version) {
  std::vector<KeptScan> Out;
  std::lock_guard<std::mutex> Lock(Mutex);
  Version = Stores.load();
  ModuleScanDigest Persisted = persistedEnvironment();
  // Memos of one input under several database objects (the database is
  // reloaded when it changes) are one kept scan: the most recent is kept.
  auto Known = [&](llvm::StringRef File, const tooling::CompileCommand &Command,
                   const ModuleScanDigest &Main) {
    return llvm::any_of(Out, [&](const KeptScan &K) {
      return K.File == File && K.MainDigest == Main && K.Command == Command;
    });
  };
  for (const auto &E : Entries) {
    // Drafts are left out because a lookup consults kept scans only for files on disk.
    if (E->FromDraft || !E->Manifest.Complete || E->Manifest.OpenFiles != 0 ||
        Known(E->File, E->Command, E->MainDigest))
      continue;
    Out.push_back({E->File, E->Command, E->MainDigest, Persisted, E->Manifest,
                   E->Result});
  }
  // Kept scans not yet looked up are carried over, after the memos, so that a memo wins over a
  // kept scan of the same input.
  for (const KeptScan &K : Kept)
    if (!Known(K.File, K.Command, K.MainDigest))
      Out.push_back(K);
  return Out;
}

ModuleDependencyScanCache &getModuleDependencyScanCache() {
  static ModuleDependencyScanCache Cache;
  return Cache;
}

} // namespace clangd
} // namespace clang
