#include "engine/clangd/spinwatch.h"

#include <algorithm>

namespace engine::clangd {

SpinWatch::File& SpinWatch::record_(std::string_view file) {
  auto it = files_.find(file);
  if (it == files_.end()) it = files_.emplace(std::string(file), File{}).first;
  return it->second;
}

void SpinWatch::state(std::string_view file, std::string_view status_text, GuardTime now) {
  File& f = record_(file);
  if (status_text.find("parsing main file") != std::string_view::npos) {
    if (!f.building_since) {
      f.building_since = now;
      f.start_hash = f.sent_hash;
      f.start_sent_at = f.sent_at;
      f.reported = false;
    }
  } else if (f.building_since) {
    f.last_build = now - *f.building_since;
    f.building_since.reset();
    f.built_version.reset();
  }
  reindex_(std::string(file), f);
}

void SpinWatch::began(std::string_view file, std::int64_t version, GuardTime now) {
  File& f = record_(file);
  if (f.building_since && f.built_version && version != *f.built_version) {
    f.last_build = now - *f.building_since;
    f.building_since = now;
    f.start_hash = f.sent_hash;
    f.start_sent_at = f.sent_at;
    f.reported = false;
  }
  f.built_version = version;
  reindex_(std::string(file), f);
}

void SpinWatch::sent(std::string_view file, std::uint64_t text_hash, GuardTime now) {
  File& f = record_(file);
  f.asked_at = now;
  f.sent_at = now;
  f.sent_hash = text_hash;
  reindex_(std::string(file), f);
}

void SpinWatch::asked(std::string_view file, GuardTime now) {
  if (auto it = files_.find(file); it != files_.end()) {
    it->second.asked_at = now;
    reindex_(it->first, it->second);
  }
}

void SpinWatch::forget(std::string_view file) {
  auto it = files_.find(file);
  if (it == files_.end()) return;
  if (it->second.indexed_due) dues_.erase({*it->second.indexed_due, it->first});
  files_.erase(it);
}

void SpinWatch::restarted() {
  for (auto& [file, f] : files_) {
    f.building_since.reset();
    f.built_version.reset();
    f.reported = false;
    f.indexed_due.reset();
  }
  dues_.clear();
}

void SpinWatch::reindex_(std::string const& file, File& f) {
  std::optional<GuardTime> const due = due_(f);
  if (due == f.indexed_due) return;
  if (f.indexed_due) dues_.erase({*f.indexed_due, file});
  if (due) dues_.emplace(*due, file);
  f.indexed_due = due;
}

// When the running build of the file counts as a spin; nothing when it
// never will (no build, no earlier build to compare, nobody waiting).
std::optional<GuardTime> SpinWatch::due_(File const& f) {
  if (!f.building_since || !f.last_build || f.reported) return std::nullopt;
  GuardTime const reference = f.start_sent_at.value_or(*f.building_since);
  if (!f.asked_at || *f.asked_at <= reference) return std::nullopt;
  auto const limit = std::max<GuardClock::duration>(5 * *f.last_build, std::chrono::seconds(20));
  return *f.building_since + limit;
}

std::vector<SpinWatch::Spin> SpinWatch::check(GuardTime now) {
  std::vector<Spin> spins;
  while (!dues_.empty() && dues_.begin()->first <= now) {
    auto const [due, file] = *dues_.begin();
    dues_.erase(dues_.begin());
    File& f = files_.find(file)->second;
    f.reported = true;
    f.indexed_due.reset();
    auto const limit = due - *f.building_since;
    spins.push_back({file, std::chrono::duration_cast<std::chrono::milliseconds>(now - *f.building_since).count(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), f.start_hash});
  }
  std::ranges::sort(spins, {}, &Spin::file);
  return spins;
}

std::optional<GuardClock::duration> SpinWatch::last_build(std::string_view file) const {
  auto it = files_.find(file);
  return it == files_.end() ? std::nullopt : it->second.last_build;
}

std::optional<GuardTime> SpinWatch::next_due() const {
  if (dues_.empty()) return std::nullopt;
  return dues_.begin()->first;
}

}  // namespace engine::clangd
