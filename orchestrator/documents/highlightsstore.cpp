// The kept tokens of a workspace's open documents and their edit history.
#include <algorithm>
#include <vector>

#include "orchestrator/documents/highlights.h"

namespace orchestrator::highlights {

std::uint64_t digest_of(Kept& kept) {
  if (kept.digest_revision != kept.revision) {
    kept.tokens_digest = digest(kept.tokens);
    kept.digest_revision = kept.revision;
  }
  return kept.tokens_digest;
}

Kept* Store::find(std::string const& uri) {
  auto it = kept_.find(uri);
  return it == kept_.end() ? nullptr : &it->second;
}

void Store::forget(std::string const& uri) {
  kept_.erase(uri);
  history_.erase(uri);
}

void Store::edited(std::string const& uri, std::int64_t from, std::int64_t to, std::span<Edit const> edits) {
  Kept* kept = find(uri);
  if (kept == nullptr) return;
  for (Edit const& edit : edits) shift(kept->tokens, edit);
  ++kept->revision;
  kept->version = to;
  kept->settled = false;
  kept->unsaved_edits = true;
  auto& history = history_[uri];
  history.push_back(Change{from, to, {edits.begin(), edits.end()}});
  while (history.size() > MOST_CHANGES) history.pop_front();
}

bool Store::engine_answered(std::string const& uri, std::int64_t asked, std::int64_t current,
                            std::vector<tokens::Token> tokens, bool is_exact) {
  Kept& kept = at(uri);
  if (asked != current) {
    auto history = history_.find(uri);
    if (history == history_.end()) {
      ++dropped;
      return false;
    }
    auto first = std::ranges::find(history->second, asked, &Change::from);
    if (first == history->second.end()) {
      ++dropped;
      return false;
    }
    for (auto it = first; it != history->second.end(); ++it) {
      for (Edit const& edit : it->edits) shift(tokens, edit);
    }
  }
  kept.tokens = std::move(tokens);
  ++kept.revision;
  kept.has_tokens = true;
  kept.version = current;
  kept.settled = is_exact && asked == current;
  kept.from_disk = false;
  return true;
}

std::string Store::remember(std::string const& uri, std::vector<std::uint32_t> data) {
  std::string id = std::to_string(next_result_++);
  Kept& kept = at(uri);
  kept.result_id = id;
  kept.data = std::move(data);
  return id;
}

std::string Store::remember_again(std::string const& uri) {
  std::string id = std::to_string(next_result_++);
  at(uri).result_id = id;
  return id;
}

void Store::composed(double ms) {
  compose_ms_.push_back(ms);
  while (compose_ms_.size() > MOST_COMPOSE_TIMES) compose_ms_.pop_front();
}

void Store::unsettle_all() {
  for (auto& [uri, kept] : kept_) kept.settled = false;
}

void Store::unsettle_except(std::string const& uri) {
  for (auto& [other, kept] : kept_) {
    if (other != uri) kept.settled = false;
  }
}

void Store::forget_tokens() {
  for (auto& [uri, kept] : kept_) {
    kept.tokens.clear();
    ++kept.revision;
    kept.has_tokens = false;
    kept.settled = false;
    kept.from_disk = false;
    kept.disk_tried = false;
    kept.key.clear();
    kept.reply_text.reset();
  }
}

json Store::report() const {
  std::vector<double> sorted(compose_ms_.begin(), compose_ms_.end());
  std::ranges::sort(sorted);
  double p50 = 0, most = 0;
  if (!sorted.empty()) {
    std::size_t n = sorted.size();
    p50 = sorted[std::min(n - 1, n / 2)];
    most = sorted.back();
  }
  return json{{"answers", {{"deltas", deltas}, {"exact", exact}, {"standIn", stand_in}, {"waited", waited}}},
              {"cache", {{"hits", hits}, {"misses", misses}, {"writes", writes}}},
              {"composeMs", {{"max", most}, {"p50", p50}}},
              {"documents", kept_.size()},
              {"dropped", dropped},
              {"refreshes", refreshes}};
}

}  // namespace orchestrator::highlights
