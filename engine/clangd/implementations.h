// The implementation units waiting to be opened in clangd for its index,
// one at a time, behind what the editor's files need: the queue, which units
// were built and at which stamp of their file, which are kept closed until
// their file changes, and the sweep over every unit of the plan, once per
// clangd. The engine opens the units; this part keeps the order and what
// each is owed. Keys are path keys. Session thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/clangd/guard.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

using FileStamp = std::optional<os::fs::stamp>;

struct QueuedUnit {
  std::string path;
  std::string module;
};

class ImplementationQueue {
 public:
  // Queues the unit unless it is queued already; ahead of the others when
  // `front`. Whether it was queued.
  bool enqueue(std::string const& key, QueuedUnit unit, bool front);
  bool is_queued(std::string const& key) const { return keys_.contains(key); }
  // It was built when its file was at `stamp`.
  bool built_at(std::string const& key, FileStamp const& stamp) const;
  // The next unit, out of the queue.
  std::optional<QueuedUnit> pop();
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }

  void built(std::string const& key, FileStamp stamp) { built_[key] = std::move(stamp); }
  // Its file changed: it is built again.
  void forget_built(std::string const& key) { built_.erase(key); }
  std::size_t built_count() const { return built_.size(); }

  // A unit that did not build stays closed until its file changes from `stamp`.
  void keep_closed(std::string const& key, FileStamp stamp) { kept_closed_[key] = std::move(stamp); }
  // Whether it stays closed now its file is at `stamp`; once it changed, it
  // is forgotten.
  bool kept_closed(std::string const& key, FileStamp const& stamp);

  // The sweep over every implementation unit of the plan.
  bool swept() const { return swept_; }
  void mark_swept() { swept_ = true; }
  // A new plan may bring units the sweep has not seen.
  void sweep_again() { swept_ = false; }
  std::optional<GuardTime> sweep_at() const { return sweep_at_; }
  void schedule_sweep(GuardTime at) { sweep_at_ = at; }
  // Whether the sweep is due at `now`; once due it is unscheduled.
  bool take_sweep(GuardTime now);

  // A new clangd has built nothing and queued nothing; the units kept
  // closed stay so.
  void clear();

 private:
  std::deque<std::pair<std::string, QueuedUnit>> queue_;  // (key, unit)
  std::set<std::string> keys_;
  std::map<std::string, FileStamp> built_;
  std::map<std::string, FileStamp> kept_closed_;
  bool swept_ = false;
  std::optional<GuardTime> sweep_at_;
};

}  // namespace engine::clangd
