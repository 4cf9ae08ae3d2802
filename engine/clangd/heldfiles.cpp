/*
 * Keeps three containers in step: files_ owns the holds and their requests, while starts_ and
 * with_requests_ index them by start time and by waiting requests. hold fills the first two, wait
 * adds to the third, and release clears a key from all of them.
 */
#include "engine/clangd/heldfiles.h"

#include <algorithm>

namespace engine::clangd {

HeldFile const* HeldFiles::find(std::string_view key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

// Holding a key again changes nothing: the first start time and `returning` stay, so repeated
// calls cannot prolong a hold.
std::pair<HeldFile const*, bool> HeldFiles::hold(std::string const& key, GuardTime now, bool returning) {
  auto [it, fresh] = files_.try_emplace(key, HeldFile{now, returning, {}});
  if (fresh) starts_.emplace(now, key);
  return {&it->second, fresh};
}

std::vector<Waiting> HeldFiles::release(std::string_view key) {
  auto it = files_.find(key);
  if (it == files_.end()) return {};
  std::vector<Waiting> requests = std::move(it->second.requests);
  // The entry is found again from held_at, so that must stay as hold set it. This comes before the
  // erase from files_, which ends `it`.
  starts_.erase({it->second.held_at, it->first});
  if (auto at = with_requests_.find(key); at != with_requests_.end()) with_requests_.erase(at);
  files_.erase(it);
  return requests;
}

bool HeldFiles::wait(std::string_view key, Waiting waiting) {
  auto it = files_.find(key);
  if (it == files_.end()) return false;
  it->second.requests.push_back(std::move(waiting));
  with_requests_.insert(it->first);
  return true;
}

void HeldFiles::all_returning() {
  for (auto& [key, held] : files_) held.returning = true;
  ++revision_;
}

std::vector<std::string> HeldFiles::expired(GuardTime now) const {
  std::vector<std::string> keys;
  // starts_ is ordered by time, so the walk stops at the first hold not yet due. A hold from 100 s
  // is due at exactly 115 s.
  for (auto it = starts_.begin(); it != starts_.end() && it->first + HOLD_FOR <= now; ++it) keys.push_back(it->second);
  std::ranges::sort(keys);
  return keys;
}

std::optional<GuardTime> HeldFiles::next_hold_end() const {
  if (starts_.empty()) return std::nullopt;
  return starts_.begin()->first + HOLD_FOR;
}

std::optional<GuardTime> HeldFiles::next_request_deadline() const {
  std::optional<GuardTime> next;
  for (std::string const& key : with_requests_)
    if (auto it = files_.find(key); it != files_.end())
      for (Waiting const& w : it->second.requests)
        if (!next || w.deadline < *next) next = w.deadline;
  return next;
}

std::vector<std::string> HeldFiles::keys() const {
  std::vector<std::string> keys;
  for (auto const& [key, held] : files_) keys.push_back(key);
  return keys;
}

std::size_t HeldFiles::request_count() const {
  std::size_t count = 0;
  for (std::string const& key : with_requests_)
    if (auto it = files_.find(key); it != files_.end()) count += it->second.requests.size();
  return count;
}

// Requests come out grouped by key order, then by arrival within a file, not by arrival overall.
std::vector<Waiting> HeldFiles::take_all_requests() {
  std::vector<Waiting> all;
  for (std::string const& key : with_requests_) {
    auto it = files_.find(key);
    if (it == files_.end()) continue;
    for (Waiting& w : it->second.requests) all.push_back(std::move(w));
    it->second.requests.clear();
  }
  with_requests_.clear();
  return all;
}

// The pointer is null for a file not held, and dangles once release erases the hold.
std::vector<Waiting>* HeldFiles::requests_of(std::string_view key) {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second.requests;
}

}  // namespace engine::clangd
