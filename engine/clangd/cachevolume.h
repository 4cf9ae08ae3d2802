// The cache volume under clangd: the folder of its module files and
// database. Builds no unit needs any more and the contexts of other engines
// go to the trash and are deleted away from the session thread. A clangd
// that ended because the volume was full would end the same way at every
// start: the first time, it starts again with its module files in a private
// temporary folder (the spill); when there is no room for that either, it
// stays stopped until room comes back.
//
// It owns the spill folders, clangd's last "No space left on device" line,
// the next look at a full volume and the threads that delete the trash. It
// may call: the Peer below (give clangd up, restart it; the clangd child is
// that Peer), the Host (the root, events, the status), the restarts and the
// exit settlement (a pending restart or exit is dropped), the lifecycle
// (serving again) and the status issues. Session thread; the deletions run on threads of their
// own, stopped by stop(). The free space of a volume is read through a
// function it is given, as the clock is, so a test can fill a volume
// without touching the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/restartgate.h"
#include "engine/clangd/restarts.h"
#include "engine/clangd/settlement.h"
#include "engine/clangd/statusissues.h"
#include "engine/engine.h"

namespace engine::clangd {

class CacheVolume {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A full volume is looked at this often; clangd starts again once this
  // much is free.
  static constexpr std::chrono::seconds ROOM_CHECK_EVERY{30};
  static constexpr std::uint64_t ROOM_NEEDED = 256ull << 20;
  // The free bytes of the volume that holds a folder; none when it cannot
  // tell. Left empty, the disk is asked.
  using FreeBytes = std::function<std::optional<std::uint64_t>(std::string const& folder)>;

  class Peer {
   public:
    // clangd is not started again: the status carries the issue.
    virtual void give_up(Issue issue) = 0;
    virtual void restart(std::string_view reason, RestartCause cause) = 0;

   protected:
    ~Peer() = default;
  };

  CacheVolume(Peer& peer, Restarts& restarts, ExitSettlement& exits, Lifecycle& lifecycle, StatusIssues& issues,
              base::Clock clock, FreeBytes free_bytes = {})
      : peer_(peer),
        restarts_(restarts),
        exits_(exits),
        lifecycle_(lifecycle),
        issues_(issues),
        clock_(std::move(clock)),
        free_bytes_(std::move(free_bytes)) {}

  // The host and the engine database's folder are known once the engine
  // starts.
  void start(Host& host, std::string database_directory) {
    host_ = &host;
    database_directory_ = std::move(database_directory);
  }
  // Stops the deletions; what is left stays in the trash for the next start.
  void stop() { cleaners_.stop_and_join(); }
  // Removes the spill folders; once no clangd writes there.
  void remove_spills();

  // -- The trash.
  // Moves the other contexts under `contexts` than `context` to `trash`.
  void retire_other_contexts(std::string const& contexts, std::string const& context, std::string const& trash);
  // Module builds for commands no unit has any more go to the trash, and
  // what this engine moved aside there is deleted.
  void move_stale_builds_aside();

  // -- A full volume.
  // clangd said it has no space left.
  void disk_full(std::string line) { disk_full_line_ = std::move(line); }
  bool full() const { return !disk_full_line_.empty(); }
  // clangd ended on a full volume: it restarts with a spill, or stays
  // stopped until there is room.
  void stop_on_full_volume(Time now);
  // Room came back: clangd starts again with its module files where they
  // belong.
  void check_room(Time now);
  std::optional<Time> room_check_at() const { return room_check_at_; }
  // clangd was left stopped on a full volume: no plan starts it again, the
  // next start (room, or the person) takes the plan of then.
  bool left_stopped() const { return left_stopped_; }
  // A clangd starts: the line is forgotten, the volume still watched while
  // there is a spill, and the spill of the clangd before is removed.
  void clangd_starting(Time now);
  // Where this clangd keeps its module files and database.
  std::string const& clangd_database_directory() const {
    return module_spill_.empty() ? database_directory_ : module_spill_;
  }

 private:
  std::string folder_() const;
  std::optional<std::uint64_t> free_() const;
  std::optional<std::uint64_t> free_bytes_of_(std::string const& folder) const;
  bool spill_module_files_();

  Peer& peer_;
  Restarts& restarts_;
  ExitSettlement& exits_;
  Lifecycle& lifecycle_;
  StatusIssues& issues_;
  base::Clock clock_;
  FreeBytes free_bytes_;
  Host* host_ = nullptr;
  std::string database_directory_;
  std::string module_spill_;           // where clangd's module files go while the cache volume is full
  std::string module_spill_gone_;      // such a folder, removed once its clangd is reaped
  std::string disk_full_line_;         // this clangd's "No space left on device" line
  std::optional<Time> room_check_at_;  // when a full cache volume is looked at again
  bool left_stopped_ = false;          // clangd waits for room
  base::Workers cleaners_;
};

}  // namespace engine::clangd
