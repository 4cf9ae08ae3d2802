#include "engine/clangd/heldfiles.h"

#include <algorithm>

namespace engine::clangd {

HeldFile const* HeldFiles::find(std::string_view key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

std::pair<HeldFile const*, bool> HeldFiles::hold(std::string const& key, GuardTime now, bool returning) {
  auto [it, fresh] = files_.try_emplace(key, HeldFile{now, returning, {}});
  return {&it->second, fresh};
}

std::vector<Waiting> HeldFiles::release(std::string_view key) {
  auto it = files_.find(key);
  if (it == files_.end()) return {};
  std::vector<Waiting> requests = std::move(it->second.requests);
  files_.erase(it);
  return requests;
}

bool HeldFiles::wait(std::string_view key, Waiting waiting) {
  auto it = files_.find(key);
  if (it == files_.end()) return false;
  it->second.requests.push_back(std::move(waiting));
  return true;
}

void HeldFiles::all_returning() {
  for (auto& [key, held] : files_) held.returning = true;
}

std::vector<std::string> HeldFiles::expired(GuardTime now) const {
  std::vector<std::string> keys;
  for (auto const& [key, held] : files_)
    if (held.held_at + HOLD_FOR <= now) keys.push_back(key);
  return keys;
}

std::optional<GuardTime> HeldFiles::next_hold_end() const {
  std::optional<GuardTime> next;
  for (auto const& [key, held] : files_)
    if (!next || held.held_at + HOLD_FOR < *next) next = held.held_at + HOLD_FOR;
  return next;
}

std::optional<GuardTime> HeldFiles::next_request_deadline() const {
  std::optional<GuardTime> next;
  for (auto const& [key, held] : files_)
    for (Waiting const& w : held.requests)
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
  for (auto const& [key, held] : files_) count += held.requests.size();
  return count;
}

std::vector<Waiting> HeldFiles::take_all_requests() {
  std::vector<Waiting> all;
  for (auto& [key, held] : files_) {
    for (Waiting& w : held.requests) all.push_back(std::move(w));
    held.requests.clear();
  }
  return all;
}

}  // namespace engine::clangd
