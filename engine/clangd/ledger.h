// The crash ledger: per file, how often it has ended clangd, when, under
// which clangd executable, and what the file and its imported modules looked
// like at the last exit. It decides whether a file that ended clangd may go
// back to it, and lives across server runs in "crash-ledger.json" in the
// workspace's cache folder. The value type does no input or output; the two
// file functions below read and write that file. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace engine::clangd {

class CrashLedger {
 public:
  using Time = std::chrono::sys_time<std::chrono::microseconds>;

  // Set-aside terms in minutes by the number of earlier exits of the file.
  static constexpr std::int64_t TERMS[6] = {2, 4, 8, 16, 60, 1440};

  enum class Verdict : std::int32_t { clear = 0, hold = 1, retry = 2 };

  struct Entry {
    std::string file;
    std::string engine;  // the SHA-256 of the clangd executable that ended
    std::string condition;
    std::int32_t exits = 0;
    Time first_at{};
    Time last_at{};
    std::int64_t term = 0;  // minutes
    Time retry_at{};
    std::string content_at_last_exit;
    std::string closure_at_last_exit;
    bool retry_now = false;  // never saved
  };

  Entry& exited(std::string_view key, std::string_view file, std::string_view engine, std::string_view condition,
                std::string_view content, std::string_view closure, Time now);
  Verdict verdict(std::string_view key, std::string_view engine, Time now, std::string_view content,
                  std::string_view closure) const;
  bool survived(std::string_view key);
  void try_all_again();
  bool prune(std::string_view engine, Time now);
  // The last exit lies more than 30 days back: prune drops the entry.
  static bool aged(Entry const& entry, Time now);
  Entry const* find(std::string_view key) const;
  std::vector<std::string> keys() const;
  bool empty() const { return entries.empty(); }

  // Texts that are not valid UTF-8 (file names on hosts that allow any
  // bytes) are stored as a NUL followed by their bytes in hex, which no path
  // can begin with, so they survive the round trip unchanged.
  nlohmann::json to_json() const;
  void from_json(nlohmann::json const& document);

  std::map<std::string, Entry, std::less<>> entries;
};

std::string_view to_string(CrashLedger::Verdict verdict);

// The file's text: two-space indentation, names in byte order, a final LF.
std::string crash_ledger_text(CrashLedger const& ledger);

struct LedgerRead {
  CrashLedger ledger;
  // The file held text that is not a JSON object: it was copied to
  // `set_aside` (when that succeeded) and the ledger starts fresh.
  bool damaged = false;
  std::string set_aside;
};

// A missing or unreadable file reads as an empty ledger.
LedgerRead read_crash_ledger(std::string_view path);
// An empty ledger removes the file.
std::expected<void, base::Error> write_crash_ledger(std::string_view path, CrashLedger const& ledger);

}  // namespace engine::clangd
