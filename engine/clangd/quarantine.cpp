/*
 * Decides from each time-out whether the file or clangd itself is to blame. A file that clangd is
 * merely slow on collects strikes until put holds it for a term, while silence across different
 * files within the window is blamed on the engine. Strikes and terms live in entries_, recent
 * silent time-outs in log_. The end of a term is noticed only when the caller asks due.
 */
#include "engine/clangd/quarantine.h"

#include <algorithm>
#include <set>

namespace engine::clangd {

namespace {

constexpr auto TIMEOUT_WINDOW = std::chrono::seconds(60);

}  // namespace

TimeoutVerdict Quarantine::strike_(std::string_view file, GuardTime now) {
  auto it = entries_.find(file);
  if (it == entries_.end()) it = entries_.emplace(std::string(file), Entry{}).first;
  // The count is read before it grows: the first strike reads 0 and passes, the second reads 1 and
  // puts the file away.
  if (it->second.strikes++ >= 1) {
    put(file, now);
    return TimeoutVerdict::quarantined;
  }
  return TimeoutVerdict::none;
}

TimeoutVerdict Quarantine::timed_out(std::string_view file, GuardTime sent, GuardTime now,
                                     std::optional<GuardTime> heard, bool excused) {
  while (!log_.empty() && now - log_.front().at > TIMEOUT_WINDOW) log_.pop_front();
  if (auto it = entries_.find(file); it != entries_.end() && it->second.held) return TimeoutVerdict::none;
  if (heard && *heard >= sent) {
    // clangd answered something sent later: it is alive and this file is slow.
    if (excused) return TimeoutVerdict::none;
    return strike_(file, now);
  }
  // Logged even when excused: an excused time-out earns no strike but still counts towards a
  // stall.
  log_.push_back({now, sent, std::string(file)});
  std::set<std::string_view> files;
  for (auto const& t : log_) files.insert(t.file);
  // Distinct files count, not time-outs: three on one file are no stall, one each on two files
  // are.
  if (files.size() >= 2) return TimeoutVerdict::engine_stalled;
  if (excused) return TimeoutVerdict::none;
  return strike_(file, now);
}

void Quarantine::put(std::string_view file, GuardTime now) {
  auto it = entries_.find(file);
  if (it == entries_.end()) it = entries_.emplace(std::string(file), Entry{}).first;
  Entry& entry = it->second;
  // Terms 0, 1, 2 and 3 give 2, 4, 8 and 16 minutes. The shift stops growing at 8, so a long
  // history cannot overflow it.
  std::int64_t minutes = std::int64_t{2} << std::min(entry.terms, 8);
  if (minutes >= 16) minutes = 16;
  entry.held = true;
  entry.until = now + std::chrono::minutes(minutes);
  entry.strikes = 0;
  entry.terms += 1;
  std::erase_if(log_, [&](Timeout const& t) { return t.file == file; });
}

bool Quarantine::contains(std::string_view file) const {
  auto it = entries_.find(file);
  return it != entries_.end() && it->second.held;
}

Quarantine::Entry const* Quarantine::find(std::string_view file) const {
  auto it = entries_.find(file);
  return it == entries_.end() ? nullptr : &it->second;
}

void Quarantine::answered(std::string_view file) {
  // Clears strikes only; terms stay, so a file put away again gets a longer term.
  if (auto it = entries_.find(file); it != entries_.end() && !it->second.held) it->second.strikes = 0;
}

bool Quarantine::release(std::string_view file) {
  auto it = entries_.find(file);
  if (it == entries_.end() || !it->second.held) return false;
  it->second.held = false;
  return true;
}

std::vector<std::string> Quarantine::due(GuardTime now) {
  std::vector<std::string> files;
  for (auto& [file, entry] : entries_) {
    // The entry stays in the map with its terms, and clearing held means a file is reported once
    // per term.
    if (entry.held && now >= entry.until) {
      entry.held = false;
      files.push_back(file);
    }
  }
  return files;
}

std::optional<GuardTime> Quarantine::next_due() const {
  std::optional<GuardTime> earliest;
  for (auto const& [file, entry] : entries_)
    if (entry.held && (!earliest || entry.until < *earliest)) earliest = entry.until;
  return earliest;
}

std::optional<std::string> Quarantine::first_stalled() const {
  if (log_.empty()) return std::nullopt;
  // min_element keeps the earliest logged among equal send times.
  auto it = std::ranges::min_element(log_, {}, &Timeout::sent);
  return it->file;
}

std::vector<std::string> Quarantine::members() const {
  std::vector<std::string> files;
  for (auto const& [file, entry] : entries_)
    if (entry.held) files.push_back(file);
  return files;
}

}  // namespace engine::clangd
