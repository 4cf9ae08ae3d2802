//===--- ModuleDependencyScanCache.h - Memo of module scans -----*- C++-*-===//
//
// The process-wide memo of P1689 dependency scans: a scan whose recorded
// inputs still hold is replayed instead of preprocessing the file again.
// Scans kept by an earlier process (the module memo store) are checked the
// same way before they are used.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEDEPENDENCYSCANCACHE_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEDEPENDENCYSCANCACHE_H

#include "ModuleScanManifest.h"
#include "support/Context.h"
#include "clang/Tooling/CompilationDatabase.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace clang {
namespace clangd {

struct ModuleScanResult {
  std::optional<std::string> ModuleName;
  std::vector<std::string> RequiredModules;
  /// Only for a failed scan: its diagnostics.
  std::optional<std::string> Failure;
  /// The 32 bytes of the memo's input key, once stored or replayed.
  std::string ScanKey;
};

/// Scans within one epoch replay a memo checked in that epoch without
/// asking the file system again.
extern Key<uint64_t> ModuleScanReplayEpoch;
uint64_t nextModuleScanReplayEpoch();

/// The SHA-256 of every environment entry, each followed by a NUL byte.
ModuleScanDigest wholeEnvironmentDigest();

class ModuleDependencyScanCache {
public:
  struct FlightBudget {
    std::atomic<uint64_t> Used{0};
  };
  /// One scan in progress, which scans of the same input on other threads
  /// wait for instead of scanning it again.
  struct Flight {
    std::weak_ptr<const tooling::CompilationDatabase> Database;
    std::string File;
    tooling::CompileCommand Command;
    ModuleScanDigest MainDigest{};
    ModuleScanDigest EnvironmentDigest{};
    bool FromDraft = false;
    std::thread::id Owner;
    /// The owner's nice value when it took the flight, if known.
    std::optional<int> OwnerNice;
    std::mutex Mutex;
    std::condition_variable Signal;
    bool Published = false;
    std::shared_ptr<FlightBudget> Charged;
    uint64_t Charge = 0;
    ~Flight();
  };
  struct Flights {
    std::mutex Mutex;
    std::vector<std::shared_ptr<Flight>> Active;
    std::shared_ptr<FlightBudget> Charged = std::make_shared<FlightBudget>();
  };
  /// What a scan holds of a flight: the one it runs, another thread's it
  /// may wait for, or none. An owned flight is published when finished or
  /// dropped, whatever the scan's outcome.
  class PublicationFlight {
  public:
    PublicationFlight() = default;
    PublicationFlight(PublicationFlight &&Other) noexcept;
    PublicationFlight &operator=(PublicationFlight &&Other) noexcept;
    ~PublicationFlight() { finish(); }

    /// This scan runs the flight.
    bool owned() const { return Current && Owner; }
    /// Another thread runs the scan of the same input.
    bool joined() const { return Current && !Owner; }
    /// For a joined flight: waits until it is published, the current
    /// request is cancelled or Limit has passed. True when published.
    bool wait(std::chrono::milliseconds Limit) const;
    /// Publishes an owned flight; does nothing otherwise.
    void finish();

  private:
    friend class ModuleDependencyScanCache;
    std::shared_ptr<Flights> State;
    std::shared_ptr<Flight> Current;
    bool Owner = false;
  };

  struct Budget {
    std::atomic<uint64_t> Entries{0};
    std::atomic<uint64_t> Bytes{0};
  };
  struct Entry {
    std::weak_ptr<const tooling::CompilationDatabase> Database;
    std::string File;
    tooling::CompileCommand Command;
    ModuleScanDigest MainDigest{};
    ModuleScanDigest EnvironmentDigest{};
    ModuleScanManifest Manifest;
    ModuleScanResult Result;
    std::shared_ptr<Budget> Charged;
    uint64_t Charge = 0;
    std::atomic<uint64_t> Epoch{0};
    /// Scanned from a text that is not the file's on disk (an editor's
    /// draft): served only to scans of such text, and never kept.
    bool FromDraft = false;
    ~Entry();
  };
  /// A scan kept from an earlier process.
  struct KeptScan {
    std::string File;
    tooling::CompileCommand Command;
    ModuleScanDigest MainDigest{};
    ModuleScanDigest EnvironmentDigest{};
    ModuleScanManifest Manifest;
    ModuleScanResult Result;
    /// A lookup is checking it: it stays kept, and in what the memo store
    /// writes meanwhile, until it is a memo or found stale.
    bool Checking = false;
  };

  /// A memo for every unit of a large database (its units, their
  /// importer units, the toolchain's): each request of a first start asks
  /// for the scans of them all, and memos evicted halfway are scanned again.
  /// The charged bytes still bound the memory.
  static constexpr uint64_t MaxEntries = 4096;
  static constexpr uint64_t MaxBytes = 32ull << 20;
  static constexpr size_t MaxKept = 4096;
  static constexpr size_t MaxFlights = 64;
  static constexpr uint64_t MaxFlightBytes = 4194144;
  static constexpr uint64_t MaxFlightCharge = 65536;

  ModuleDependencyScanCache();

  std::optional<ModuleScanResult>
  lookup(const std::shared_ptr<const tooling::CompilationDatabase> &Database,
         llvm::StringRef File, const tooling::CompileCommand &Command,
         const ModuleScanDigest &MainDigest, llvm::vfs::FileSystem &FS,
         bool FromDraft = false);
  /// The input key the result was memoized under, or "" when declined.
  std::string
  store(const std::shared_ptr<const tooling::CompilationDatabase> &Database,
        llvm::StringRef File, tooling::CompileCommand Command,
        const ModuleScanDigest &MainDigest,
        const ModuleScanDigest &EnvironmentDigest, ModuleScanManifest Manifest,
        ModuleScanResult Result, llvm::vfs::FileSystem &FS,
        bool FromDraft = false);

  /// The flight of this input: owned when no other scan of it is in
  /// progress, joined when another thread's is, none when this thread's own
  /// is (it must not wait for itself) or the flights' budget is spent. A
  /// flight whose owner runs below this thread's priority is not joined:
  /// this thread owns one of its own, which its peers join.
  PublicationFlight
  acquireFlight(const std::shared_ptr<const tooling::CompilationDatabase> &Database,
                llvm::StringRef File, const tooling::CompileCommand &Command,
                const ModuleScanDigest &MainDigest,
                const ModuleScanDigest &EnvironmentDigest, bool FromDraft = false);
  /// How long a scan waits for a flight whose owner runs at a lower
  /// priority than the waiter (or at one not known): a background scan may
  /// be starved, and a file's own scan is cheaper than waiting on it. Tests
  /// lengthen it so that a waiter waits for the publication they check, not
  /// for the clock.
  std::chrono::milliseconds flightWait() const {
    return std::chrono::milliseconds(FlightWaitMs.load());
  }
  /// How long this thread waits for a joined flight: an owner at its
  /// priority or above is waited for until it publishes, whatever the scan
  /// takes (the standard library's take far longer than flightWait), within
  /// a bound that only a hung scan reaches.
  std::chrono::milliseconds flightWaitFor(const PublicationFlight &F) const;
  void setFlightWait(std::chrono::milliseconds Wait) {
    FlightWaitMs = Wait.count();
  }
  /// Flights in progress and the bytes charged to them.
  size_t activeFlights();
  uint64_t flightBytes() const { return FlightState->Charged->Used.load(); }

  /// The digest of the environment variables that change what a compiler
  /// finds; kept scans are tied to it instead of the whole environment.
  static ModuleScanDigest persistedEnvironment();

  /// Appends kept scans from the memo file (up to MaxKept in all).
  void adoptKept(std::vector<KeptScan> Scans);

  /// Live memos (most recent first) and the kept scans not yet used.
  std::vector<KeptScan> snapshot(uint64_t &Version);
  uint64_t stores() const { return Stores.load(); }

private:
  /// With the mutex held, before a draft of File is stored.
  void dropOlderDrafts(llvm::StringRef File);

  std::mutex Mutex;
  std::list<std::shared_ptr<Entry>> Entries;
  std::vector<KeptScan> Kept;
  std::shared_ptr<Budget> Charged = std::make_shared<Budget>();
  std::atomic<uint64_t> Stores{0};
  std::shared_ptr<Flights> FlightState = std::make_shared<Flights>();
  std::atomic<int64_t> FlightWaitMs{150};
};

ModuleDependencyScanCache &getModuleDependencyScanCache();

} // namespace clangd
} // namespace clang

#endif
