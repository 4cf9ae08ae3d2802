#include "engine/clangd/ledger.h"

#include <format>

#include "base/log.h"
#include "engine/clangd/database.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

namespace {

using json = nlohmann::json;
constexpr std::int64_t MICROS = 1'000'000;
constexpr std::int64_t THIRTY_DAYS = std::int64_t{2'592'000} * MICROS;

constexpr std::string_view HEX = "0123456789abcdef";

std::string storable(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out(1, '\0');
  for (char c : text) {
    out += HEX[(static_cast<unsigned char>(c) >> 4) & 0xF];
    out += HEX[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::string restored(std::string_view text) {
  if (text.empty() || text[0] != '\0' || text.size() % 2 == 0) return std::string(text);
  std::string out;
  for (std::size_t i = 1; i < text.size(); i += 2) {
    auto hi = HEX.find(text[i]);
    auto lo = HEX.find(text[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::string(text);
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string string_member(json const& object, char const* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? restored(it->get<std::string>()) : std::string();
}

std::int64_t integer_member(json const& object, char const* name) {
  auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::int64_t seconds(CrashLedger::Time t) { return t.time_since_epoch().count() / MICROS; }

CrashLedger::Time from_seconds(std::int64_t s) { return CrashLedger::Time(std::chrono::microseconds(s * MICROS)); }

}  // namespace

std::string_view to_string(CrashLedger::Verdict verdict) {
  switch (verdict) {
    case CrashLedger::Verdict::clear: return "clear";
    case CrashLedger::Verdict::hold: return "hold";
    case CrashLedger::Verdict::retry: return "retry";
  }
  return "clear";
}

CrashLedger::Entry& CrashLedger::exited(std::string_view key, std::string_view file, std::string_view engine,
                                        std::string_view condition, std::string_view content, std::string_view closure,
                                        Time now) {
  auto it = entries.find(key);
  if (it != entries.end() && it->second.engine != engine) {
    entries.erase(it);
    it = entries.end();
  }
  if (it == entries.end()) {
    it = entries.emplace(std::string(key), Entry{}).first;
    it->second.first_at = now;
  }
  Entry& entry = it->second;
  entry.retry_now = false;
  entry.file = file;
  entry.engine = engine;
  entry.condition = condition;
  std::int32_t const n = entry.exits;
  entry.exits = n + 1;
  entry.last_at = now;
  entry.term = TERMS[std::min(n, 5)];
  entry.retry_at = now + std::chrono::minutes(entry.term);
  entry.content_at_last_exit = content;
  entry.closure_at_last_exit = closure;
  return entry;
}

CrashLedger::Verdict CrashLedger::verdict(std::string_view key, std::string_view engine, Time now,
                                          std::string_view content, std::string_view closure) const {
  Entry const* entry = find(key);
  if (!entry || entry->engine != engine) return Verdict::clear;
  if (entry->retry_now) return Verdict::retry;
  if (now < entry->retry_at) return Verdict::hold;
  if (entry->exits < 2) return Verdict::retry;
  if (content != entry->content_at_last_exit || closure != entry->closure_at_last_exit) return Verdict::retry;
  return Verdict::hold;
}

bool CrashLedger::survived(std::string_view key) {
  auto it = entries.find(key);
  if (it == entries.end()) return false;
  entries.erase(it);
  return true;
}

void CrashLedger::try_all_again() {
  for (auto& [key, entry] : entries) entry.retry_now = true;
}

bool CrashLedger::prune(std::string_view engine, Time now) {
  return std::erase_if(entries, [&](auto const& item) {
           auto const& entry = item.second;
           return entry.engine != engine || aged(entry, now);
         }) > 0;
}

bool CrashLedger::aged(Entry const& entry, Time now) { return (now - entry.last_at).count() > THIRTY_DAYS; }

CrashLedger::Entry const* CrashLedger::find(std::string_view key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

std::vector<std::string> CrashLedger::keys() const {
  std::vector<std::string> out;
  for (auto const& [key, entry] : entries) out.push_back(key);
  return out;
}

json CrashLedger::to_json() const {
  json files = json::object();
  for (auto const& [key, e] : entries) {
    files[storable(key)] = {{"file", storable(e.file)},
                            {"engine", storable(e.engine)},
                            {"condition", storable(e.condition)},
                            {"exits", e.exits},
                            {"firstAt", seconds(e.first_at)},
                            {"lastAt", seconds(e.last_at)},
                            {"term", e.term},
                            {"retryAt", seconds(e.retry_at)},
                            {"contentAtLastExit", storable(e.content_at_last_exit)},
                            {"closureAtLastExit", storable(e.closure_at_last_exit)}};
  }
  return {{"version", 1}, {"files", std::move(files)}};
}

void CrashLedger::from_json(json const& document) {
  entries.clear();
  if (!document.is_object()) return;
  auto version = document.find("version");
  if (version == document.end()) return;
  std::int64_t v = 0;
  if (version->is_boolean()) {
    v = version->get<bool>() ? 1 : 0;
  } else if (version->is_number_float()) {
    v = static_cast<std::int64_t>(version->get<double>());
  } else if (version->is_number()) {
    v = integer_member(document, "version");
  } else {
    return;
  }
  if (v != 1) return;
  auto files = document.find("files");
  if (files == document.end() || !files->is_object()) return;
  for (auto const& [name, value] : files->items()) {
    if (!value.is_object()) continue;
    Entry entry;
    entry.file = string_member(value, "file");
    entry.engine = string_member(value, "engine");
    entry.condition = string_member(value, "condition");
    entry.content_at_last_exit = string_member(value, "contentAtLastExit");
    entry.closure_at_last_exit = string_member(value, "closureAtLastExit");
    entry.exits = static_cast<std::int32_t>(integer_member(value, "exits"));
    entry.first_at = from_seconds(integer_member(value, "firstAt"));
    entry.last_at = from_seconds(integer_member(value, "lastAt"));
    entry.term = integer_member(value, "term");
    entry.retry_at = from_seconds(integer_member(value, "retryAt"));
    if (entry.file.empty() || entry.engine.empty() || entry.exits <= 0) continue;
    entries.insert_or_assign(restored(name), std::move(entry));
  }
}

std::string crash_ledger_text(CrashLedger const& ledger) {
  // The objects are sorted maps, so names come out in byte order.
  return ledger.to_json().dump(2) + "\n";
}

LedgerRead read_crash_ledger(std::string_view path) {
  LedgerRead result;
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return result;
  json document = json::parse(*text, nullptr, false);
  if (!document.is_object()) {
    // Kept aside rather than overwritten by the next exit, so whoever looks
    // into a lost history still finds it.
    result.damaged = true;
    std::string aside = std::string(path) + ".damaged";
    if (os::fs::write_atomic(os::fs::from_utf8(aside), *text)) result.set_aside = aside;
    base::log::warning("the crash ledger {} is damaged; it was kept as {} and a fresh ledger is started", path,
                       result.set_aside.empty() ? std::string("nothing (the copy failed)") : result.set_aside);
    return result;
  }
  result.ledger.from_json(document);
  return result;
}

std::expected<void, base::Error> write_crash_ledger(std::string_view path, CrashLedger const& ledger) {
  if (ledger.empty()) {
    (void)os::fs::remove(os::fs::from_utf8(path));
    return {};
  }
  if (auto written = os::fs::write_atomic(os::fs::from_utf8(path), crash_ledger_text(ledger)); !written)
    return base::fail("write-file", written.error().message());
  return {};
}

}  // namespace engine::clangd
