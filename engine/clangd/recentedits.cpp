/*
 * Keeps the same marks by path key and by time, and changes both together so that the earliest can
 * be dropped once there are more than MARKS.
 */
#include "engine/clangd/recentedits.h"

#include "engine/clangd/values.h"

namespace engine::clangd {

void RecentEdits::touch(std::string_view path, Time now) {
  if (path.empty()) return;
  auto [mark, fresh] = touched_at_.try_emplace(key_of(path), now);
  if (!fresh) {
    // The old pair is looked up by its old time, so it goes before the mark changes; left behind,
    // it would later evict a fresh mark.
    by_time_.erase({mark->second, mark->first});
    mark->second = now;
  }
  by_time_.emplace(now, mark->first);
  while (touched_at_.size() > MARKS) {
    auto oldest = by_time_.begin();
    touched_at_.erase(oldest->second);
    by_time_.erase(oldest);
  }
}

bool RecentEdits::changed_recently(std::string_view path, Time now) const {
  auto it = touched_at_.find(key_of(path));
  return it != touched_at_.end() && now - it->second < RECENT;
}

std::optional<RecentEdits::Time> RecentEdits::touched_at(std::string const& key) const {
  auto it = touched_at_.find(key);
  if (it == touched_at_.end()) return std::nullopt;
  return it->second;
}

}  // namespace engine::clangd
