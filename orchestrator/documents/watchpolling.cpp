// The polling of a workspace's files for an editor that cannot watch them.
#include "orchestrator/documents/watchpolling.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/uri.h"

namespace orchestrator {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::seconds(2);

std::string uri_of_path(std::string_view path) { return base::path_to_uri(path, base::host_path_style()); }

}  // namespace

void WatchPolling::start() {
  if (polling_) return;
  polling_ = true;
  std::string const& root = peer_.workspace_root();
  shared_->clock = peer_.clock();
  std::map<std::string, os::fs::stamp> initial =
      watched_files_snapshot_of(root, {}, false, {.clock = peer_.clock()}).stamps;
  auto failure = peer_.workers().start([channel = peer_.session_channel(), root = root, initial = std::move(initial),
                                        shared = shared_](std::stop_token stop) {
    if (shared->stop) return;
    std::vector<std::string> const none;
    std::map<std::string, os::fs::stamp> current =
        watched_files_snapshot_of(root, none, true, {.clock = shared->clock}).stamps;
    std::erase_if(current, [&](auto const& entry) {
      return watch_covers(none, root, entry.first) && !initial.contains(entry.first);
    });
    for (auto const& [path, stamp] : initial) current[path] = stamp;
    std::vector<std::string> previous;
    std::int32_t last_generation = 0;
    bool told_incomplete = false;
    while (!shared->stop) {
      {
        std::unique_lock lock(shared->lock);
        shared->wake.wait_for(lock, stop, POLL_INTERVAL, [&] { return shared->stop.load(); });
      }
      if (shared->stop || stop.stop_requested()) return;
      std::vector<std::string> patterns;
      std::map<std::string, std::optional<os::fs::stamp>> baseline;
      {
        std::lock_guard guard(shared->lock);
        patterns = shared->patterns;
        if (shared->generation != last_generation) baseline = shared->baseline;
        last_generation = shared->generation;
      }
      for (auto const& [path, stamp] : baseline) {
        if (current.contains(path) && watch_covers(previous, root, path)) continue;
        if (stamp) {
          current[path] = *stamp;
        } else {
          current.erase(path);
        }
      }
      WatchSnapshot next = watched_files_snapshot_of(root, patterns, true, {.clock = shared->clock});
      if (!next.complete && !told_incomplete) {
        told_incomplete = true;
        base::log::warning(
            "the files of {} are too many or too deep to poll whole; changes beyond what one pass reaches are not "
            "noticed and no file is reported deleted",
            root);
      }
      json changes = json::array();
      for (auto const& [path, stamp] : next.stamps) {
        if (!watch_covers(patterns, root, path)) continue;
        auto it = current.find(path);
        if (it == current.end()) {
          changes.push_back({{"uri", uri_of_path(path)}, {"type", 1}});
        } else if (!(it->second == stamp)) {
          changes.push_back({{"uri", uri_of_path(path)}, {"type", 2}});
        }
      }
      if (next.complete) {
        for (auto const& [path, stamp] : current) {
          if (!next.stamps.contains(path) && watch_covers(patterns, root, path))
            changes.push_back({{"uri", uri_of_path(path)}, {"type", 3}});
        }
      } else {
        // What this pass did not reach keeps its last stamp.
        for (auto const& [path, stamp] : current) next.stamps.emplace(path, stamp);
      }
      current = std::move(next.stamps);
      previous = std::move(patterns);
      if (shared->stop) return;
      if (!changes.empty()) {
        Event event;
        event.kind = Event::Kind::client_message;
        event.time = shared->clock.now();
        event.payload =
            lsp::make_notification("workspace/didChangeWatchedFiles", json{{"changes", std::move(changes)}});
        channel->push(std::move(event));
      }
    }
  });
  if (failure) {
    polling_ = false;
    base::log::warning("the watched files of {} are not polled: no thread could be started ({})", root, *failure);
  }
}

void WatchPolling::stop() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stop.exchange(true);
  }
  shared_->wake.notify_all();
}

}  // namespace orchestrator
