// The crash ledger as this engine keeps it: read from the workspace's
// cache folder the first time a file's term matters, pruned of entries of
// another clangd or older than 30 days, written back after each change, and
// asked for its verdict on a file with the identities the verdict needs
// (the clangd executable's SHA-256, the file's text in the editor or on
// disk). The ledger's terms run on the wall clock, across server runs.
//
// It owns the ledger, whether it was read, the executable's identity (read
// on a thread of its own at start, since a large executable would stall
// the session loop) and the time of the next check of the held files. It
// may call the Host (the cache folder, documents, events) and read the
// quarantine. Session thread only.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/ledger.h"
#include "engine/engine.h"

namespace engine::clangd {

class LedgerStore {
 public:
  using Time = std::chrono::steady_clock::time_point;

  LedgerStore(Quarantine const& quarantine, base::Clock clock) : quarantine_(quarantine), clock_(std::move(clock)) {}

  // The host is known, and the executable's identity is read, once the
  // engine starts.
  void start(Host& host, std::shared_future<std::string> executable_sha256) {
    host_ = &host;
    executable_sha256_ = std::move(executable_sha256);
  }

  // Reads the ledger once; a later call does nothing.
  void read();
  void write();
  bool was_read() const { return read_; }
  // The ledger, for what the engine records in it; read() first.
  CrashLedger& ledger() { return ledger_; }
  CrashLedger const& ledger() const { return ledger_; }

  // The SHA-256 of the clangd executable, empty while unknown.
  std::string executable_identity() const;
  // The identity of a file's text now: the editor's text, else the disk's.
  std::string content_identity(std::string_view key, std::string const& path) const;

  // The ledger's verdict on the file of a path key (read first).
  CrashLedger::Verdict verdict(std::string const& key);
  // Whether the ledger holds the file from clangd; it is not read for this
  // while there is no ledger file.
  bool holds(std::string const& key);

  // The next check is one second after the earliest term of a file held in
  // the quarantine.
  void schedule_check();
  std::optional<Time> check_at() const { return check_at_; }
  void clear_check() { check_at_.reset(); }

 private:
  std::string path_() const;

  Quarantine const& quarantine_;
  base::Clock clock_;
  Host* host_ = nullptr;
  CrashLedger ledger_;
  bool read_ = false;
  std::shared_future<std::string> executable_sha256_;
  std::optional<Time> check_at_;
};

}  // namespace engine::clangd
