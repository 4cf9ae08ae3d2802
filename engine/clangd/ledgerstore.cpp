#include "engine/clangd/ledgerstore.h"

#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "engine/clangd/values.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

namespace {

constexpr std::uint64_t HASH_BLOCK = 65536;

// The digest of the file, fed block by block; empty when it cannot be read.
// A stop ends the hashing early and gives no value.
std::optional<std::string> hash_executable(std::string const& path, std::stop_token const& stop) {
  base::Sha256 hasher;
  auto read = os::fs::read_blocks(os::fs::from_utf8(path), HASH_BLOCK, [&](std::string_view bytes) {
    if (!stop.stop_requested()) hasher.update(bytes);
  });
  if (stop.stop_requested()) return std::nullopt;
  return read ? hasher.finish() : std::string();
}

CrashLedger::Time wall_now(base::Clock const& clock) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock.wall_now());
}

}  // namespace

void LedgerStore::start(Host& host, std::string executable, event::Sink sink) {
  host_ = &host;
  executable_ = std::move(executable);
  if (executable_.empty()) {
    identity_ = std::string();
    return;
  }
  auto failure = hasher_.post([path = executable_, sink = std::move(sink)](std::stop_token stop) {
    if (auto digest = hash_executable(path, stop)) sink(event::ExecutableIdentity{path, std::move(*digest)});
  });
  if (failure) {
    base::log::warning("the clangd executable of {} is hashed in the foreground: {}", host.root_directory(), *failure);
    identity_ = hash_executable(executable_, std::stop_token()).value_or("");
  }
}

bool LedgerStore::identity_known(event::ExecutableIdentity const& event) {
  if (identity_ || event.path != executable_) return false;
  identity_ = event.sha256;
  bool changed = false;
  if (read_ && !ledger_.empty()) changed = ledger_.prune(*identity_, wall_now(clock_));
  std::vector<Exit> exits = std::move(waiting_exits_);
  waiting_exits_.clear();
  for (Exit const& exit : exits) record_exit_(exit);
  if (changed || !exits.empty()) write();
  return true;
}

std::string LedgerStore::path_() const {
  return base::join_path(host_->cache_directory(), "crash-ledger.json", base::host_path_style());
}

void LedgerStore::read() {
  if (read_) return;
  read_ = true;
  LedgerRead file = read_crash_ledger(path_());
  ledger_ = std::move(file.ledger);
  if (file.damaged) host_->record_event("crash-ledger-damaged", {{"keptAs", file.set_aside}});
  // Entries of another clangd or older than 30 days no longer count; while
  // the identity is being taken, they are pruned when it comes.
  if (identity_ && !ledger_.empty() && ledger_.prune(*identity_, wall_now(clock_))) write();
}

void LedgerStore::write() {
  if (auto written = write_crash_ledger(path_(), ledger_); !written)
    base::log::info("the crash ledger of {} could not be written: {}", host_->root_directory(),
                    written.error().message);
}

std::string LedgerStore::content_identity(std::string_view key, std::string const& path) const {
  for (DocumentView const& doc : host_->documents())
    if (!doc.path.empty() && key_of(doc.path) == key) return base::sha256_hex(doc.text);
  auto bytes = os::fs::read(os::fs::from_utf8(path));
  return bytes ? base::sha256_hex(*bytes) : std::string();
}

// clear: no ledger entry (or one of another clangd); hold; retry: it may go
// back.
std::optional<CrashLedger::Verdict> LedgerStore::verdict(std::string const& key) {
  read();
  CrashLedger::Entry const* entry = ledger_.find(key);
  if (entry == nullptr) return CrashLedger::Verdict::clear;
  if (!identity_) return std::nullopt;
  return ledger_.verdict(key, *identity_, wall_now(clock_), content_identity(key, entry->file), closure_identity(key));
}

// Nearly always the clangd that ended is the one that runs now: until the
// digest says otherwise, a file is held as that clangd's entry holds it.
bool LedgerStore::holds(std::string const& key) {
  if (!read_ && !is_regular_file(path_())) return false;
  if (auto known = verdict(key)) return *known == CrashLedger::Verdict::hold;
  CrashLedger::Entry const& entry = *ledger_.find(key);
  auto const wall = wall_now(clock_);
  if (CrashLedger::aged(entry, wall)) return false;
  return ledger_.verdict(key, entry.engine, wall, content_identity(key, entry.file), closure_identity(key)) ==
         CrashLedger::Verdict::hold;
}

bool LedgerStore::exited(std::string const& key, std::string const& file, std::string const& condition,
                         std::string content, CrashLedger::Time at) {
  read();
  Exit exit{key, file, condition, std::move(content), closure_identity(key), at};
  if (!identity_) {
    waiting_exits_.push_back(std::move(exit));
    return false;
  }
  record_exit_(exit);
  return true;
}

void LedgerStore::record_exit_(Exit const& exit) {
  std::string const& file = exit.file;
  auto const& entry = ledger_.exited(exit.key, file, *identity_, exit.condition, exit.content, exit.closure, exit.at);
  base::log::info("{} has ended clangd {} time{} ({}); it is not given back for {} minutes, whatever changes ({})",
                  file, entry.exits, entry.exits == 1 ? "" : "s", entry.condition, entry.term, host_->root_directory());
  host_->record_event(
      "crash-ledger",
      {{"file", file}, {"exits", entry.exits}, {"termMinutes", entry.term}, {"condition", entry.condition}});
}

void LedgerStore::schedule_check() {
  check_at_.reset();
  auto const wall = wall_now(clock_);
  Time const now = clock_.now();
  for (std::string const& key : ledger_.keys()) {
    CrashLedger::Entry const* entry = ledger_.find(key);
    if (entry == nullptr || !quarantine_.contains(key) || entry->retry_at <= wall) continue;
    Time const at = now + (entry->retry_at - wall) + std::chrono::seconds(1);
    if (!check_at_ || at < *check_at_) check_at_ = at;
  }
}

}  // namespace engine::clangd
