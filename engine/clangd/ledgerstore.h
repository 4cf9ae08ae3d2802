// The crash ledger as this engine keeps it: read from the workspace's
// cache folder the first time a file's term matters, pruned of entries of
// another clangd or older than 30 days, written back after each change, and
// asked for its verdict on a file with the identities the verdict needs
// (the clangd executable's SHA-256, the file's text in the editor or on
// disk). The ledger's terms run on the wall clock, across server runs.
//
// It owns the ledger, whether it was read, the executable's identity, the
// worker that hashes the executable, the exits and the verdicts that wait
// for that identity, and the time of the next check of the held files. The
// executable is tens of megabytes: it is hashed on the worker, never on the
// session thread, and the digest comes back as the engine event
// "executable-identity". Until then a verdict is not known yet: a file the
// ledger holds under the clangd its entry names stays away from clangd, an
// exit is recorded once the identity comes, and the files judged meanwhile
// are judged again then. It may call the Host (the cache folder, documents,
// events) and read the quarantine. Session thread, except the hashing, which
// gets the path and reports back only by the event.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/clangd/engineevents.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/ledger.h"
#include "engine/clangd/plantables.h"
#include "engine/clangd/quarantine.h"
#include "engine/engine.h"

namespace engine::clangd {

class LedgerStore {
 public:
  using Time = std::chrono::steady_clock::time_point;

  LedgerStore(Quarantine const& quarantine, PlanTables const& tables, base::Clock clock)
      : quarantine_(quarantine), tables_(tables), clock_(std::move(clock)) {}

  // The host and the engine's event sink are known once the engine
  // starts; the executable is hashed from then on.
  void start(Host& host, std::string executable, event::Sink sink);
  // Ends the hashing that runs; the engine calls it before it goes.
  void stop() { hasher_.stop_and_join(); }
  // The event "executable-identity" came: the identity is known, the
  // ledger is pruned by it and the exits that waited are recorded. False
  // for the event of another executable.
  bool identity_known(event::ExecutableIdentity const& event);

  // Reads the ledger once; a later call does nothing.
  void read();
  void write();
  bool was_read() const { return read_; }
  // The ledger, for what the engine records in it; read() first.
  CrashLedger& ledger() { return ledger_; }
  CrashLedger const& ledger() const { return ledger_; }

  // The SHA-256 of the clangd executable (empty when it cannot be read);
  // no value while it is being taken.
  std::optional<std::string> const& executable_identity() const { return identity_; }
  // The identity of a file's text now: the editor's text, else the disk's.
  std::string content_identity(std::string_view key, std::string const& path) const;
  // The identity of what the file imports under the plan applied now.
  std::string closure_identity(std::string_view key) const { return tables_.closure_identity(key); }

  // The ledger's verdict on the file of a path key (read first); no value
  // while the executable's identity is not known yet and the ledger has an
  // entry for the file.
  std::optional<CrashLedger::Verdict> verdict(std::string const& key);
  // Whether the ledger holds the file from clangd; it is not read for this
  // while there is no ledger file. While the identity is not known, the
  // entry is judged as of the clangd it names.
  bool holds(std::string const& key);
  // Records that the file ended clangd (read first), with its import
  // closure now; an exit waits for the executable's identity. True when it
  // was recorded now.
  bool exited(std::string const& key, std::string const& file, std::string const& condition, std::string content,
              CrashLedger::Time at);

  // The next check is one second after the earliest term of a file held in
  // the quarantine.
  void schedule_check();
  std::optional<Time> check_at() const { return check_at_; }
  void clear_check() {
    check_at_.reset();
    check_when_idle_ = false;
  }
  // A module was built: a file held for what it imports may build now, so
  // the held files are judged again once module preparation is idle.
  void check_when_idle() { check_when_idle_ = true; }
  bool check_when_idle_due() const { return check_when_idle_; }

 private:
  std::string path_() const;
  struct Exit {
    std::string key;
    std::string file;
    std::string condition;
    std::string content;
    std::string closure;
    CrashLedger::Time at;
  };
  void record_exit_(Exit const& exit);

  Quarantine const& quarantine_;
  PlanTables const& tables_;
  base::Clock clock_;
  Host* host_ = nullptr;
  CrashLedger ledger_;
  bool read_ = false;
  std::string executable_;
  std::optional<std::string> identity_;
  std::vector<Exit> waiting_exits_;
  std::optional<Time> check_at_;
  bool check_when_idle_ = false;
  // Declared last: stopped first, so no hashing outlives what it reports to.
  base::SerialWorker hasher_;
};

}  // namespace engine::clangd
