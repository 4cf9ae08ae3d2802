#include "engine/clangd/ledgerstore.h"

#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "engine/clangd/values.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

std::string LedgerStore::path_() const {
  return base::join_path(host_->cache_directory(), "crash-ledger.json", base::host_path_style());
}

void LedgerStore::read() {
  if (read_) return;
  read_ = true;
  LedgerRead file = read_crash_ledger(path_());
  ledger_ = std::move(file.ledger);
  if (file.damaged) host_->record_event("crash-ledger-damaged", {{"keptAs", file.set_aside}});
  // Entries of another clangd or older than 30 days no longer count.
  auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(clock_.wall_now());
  if (!ledger_.empty() && ledger_.prune(executable_identity(), wall)) write();
}

std::string LedgerStore::executable_identity() const {
  return executable_sha256_.valid() ? executable_sha256_.get() : std::string();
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
CrashLedger::Verdict LedgerStore::verdict(std::string const& key) {
  read();
  CrashLedger::Entry const* entry = ledger_.find(key);
  if (entry == nullptr) return CrashLedger::Verdict::clear;
  auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(clock_.wall_now());
  return ledger_.verdict(key, executable_identity(), wall, content_identity(key, entry->file), "");
}

bool LedgerStore::holds(std::string const& key) {
  if (!read_ && !is_regular_file(path_())) return false;
  return verdict(key) == CrashLedger::Verdict::hold;
}

void LedgerStore::schedule_check() {
  check_at_.reset();
  auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(clock_.wall_now());
  Time const now = clock_.now();
  for (std::string const& key : ledger_.keys()) {
    CrashLedger::Entry const* entry = ledger_.find(key);
    if (entry == nullptr || !quarantine_.contains(key) || entry->retry_at <= wall) continue;
    Time const at = now + (entry->retry_at - wall) + std::chrono::seconds(1);
    if (!check_at_ || at < *check_at_) check_at_ = at;
  }
}

}  // namespace engine::clangd
