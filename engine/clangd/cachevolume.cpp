#include "engine/clangd/cachevolume.h"

#include <algorithm>
#include <filesystem>
#include <format>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/volume.h"
#include "engine/clangd/builtmodules.h"
#include "engine/clangd/process.h"
#include "engine/clangd/spill.h"
#include "zuvolibs/os/dirs.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

namespace {

// The names under which the engine moves things into its trash: a batch of
// stale builds (a decimal time) or a retired context ("context-...").
bool moved_aside_name(std::string_view name) {
  if (name.starts_with("context-")) return true;
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void CacheVolume::remove_spills() {
  remove_module_spill(module_spill_);
  remove_module_spill(module_spill_gone_);
}

void CacheVolume::clangd_starting(Time now) {
  disk_full_line_.clear();
  left_stopped_ = false;
  // While module files are kept aside, the cache volume is still watched.
  if (module_spill_.empty()) {
    room_check_at_.reset();
  } else {
    room_check_at_ = now + ROOM_CHECK_EVERY;
  }
  // The clangd that wrote into a folder set aside before has been reaped.
  remove_module_spill(std::exchange(module_spill_gone_, {}));
}

void CacheVolume::retire_other_contexts(std::string const& contexts, std::string const& context,
                                        std::string const& trash) {
  auto const now = std::chrono::duration_cast<std::chrono::microseconds>(clock_.wall_now().time_since_epoch()).count();
  for (std::string const& child : base::children(contexts)) {
    std::string const name(base::file_name(child));
    if (name == context) continue;
    auto kind = os::fs::detail::kind_of(os::fs::from_utf8(child));
    if (!kind || *kind != os::fs::kind::directory) continue;
    std::error_code error;
    std::filesystem::create_directories(os::fs::from_utf8(trash), error);
    std::string const target = base::join_path(trash, std::format("context-{}-{}", name, now), base::host_path_style());
    std::filesystem::rename(os::fs::from_utf8(child), os::fs::from_utf8(target), error);
    if (!error) base::log::info("retired the cache context of another engine, {} ({})", name, host_->root_directory());
  }
}

// Module builds for commands no unit has any more go to the trash and
// are deleted away from the session thread.
void CacheVolume::move_stale_builds_aside() {
  auto style = base::host_path_style();
  std::string const trash = base::join_path(base::parent_path(database_directory_, style), "trash", style);
  auto const now = std::chrono::duration_cast<std::chrono::microseconds>(clock_.wall_now().time_since_epoch()).count();
  std::string const batch = base::join_path(trash, std::format("{}", now), style);
  std::size_t moved = 0;
  for (std::string const& build : stale_module_builds(database_directory_, 2)) {
    std::error_code error;
    if (moved == 0) std::filesystem::create_directories(os::fs::from_utf8(batch), error);
    std::string const target = base::join_path(
        batch, std::format("{}-{}-{}", moved, base::file_name(base::parent_path(build, style)), base::file_name(build)),
        style);
    std::filesystem::rename(os::fs::from_utf8(build), os::fs::from_utf8(target), error);
    if (!error) ++moved;
  }
  // Only what this engine moved aside is deleted: its batches (named by a
  // time) and the contexts it retired; the deletion never follows a link.
  std::vector<std::string> entries = base::children(trash);
  std::erase_if(entries, [](std::string const& entry) { return !moved_aside_name(base::file_name(entry)); });
  if (entries.empty()) return;
  auto failure = cleaners_.start([entries = std::move(entries), root = host_->root_directory()](std::stop_token stop) {
    std::uint64_t bytes = 0;
    for (std::string const& entry : entries) {
      // What is left stays moved aside, and the next start deletes it.
      if (stop.stop_requested()) break;
      bytes += directory_bytes(entry);
      (void)os::fs::remove_tree(os::fs::from_utf8(entry));
    }
    if (bytes != 0)
      base::log::info("freed {:.1f} MB of BMIs built for commands no unit has any more ({})",
                      static_cast<double>(bytes) / 1e6, root);
  });
  if (failure) base::log::warning("the BMIs moved aside in {} stay until the next start: {}", trash, *failure);
}

// The folder whose volume holds clangd's module files and database.
std::string CacheVolume::folder_() const { return base::parent_path(database_directory_, base::host_path_style()); }

// Free bytes on the volume of the cache folder; none when it cannot tell.
std::optional<std::uint64_t> CacheVolume::free_() const { return free_bytes_of_(folder_()); }

std::optional<std::uint64_t> CacheVolume::free_bytes_of_(std::string const& folder) const {
  return free_bytes_ ? free_bytes_(folder) : base::free_bytes(folder);
}

// clangd ended because it could not write to a full volume: starting it
// again would end the same way, at once, for ever. It stays stopped, the
// status names the volume, and it starts again once there is room.
void CacheVolume::stop_on_full_volume(Time now) {
  if (module_spill_.empty() && spill_module_files_()) return;
  std::string const folder = folder_();
  std::optional<std::uint64_t> const free = free_();
  std::string const message = std::format(
      "clangd ended: the volume of {} is full{}; it is started again once there is room (or with marnel: Restart "
      "clangd)",
      folder, free ? std::format(" ({} MiB free)", *free >> 20) : std::string());
  base::log::error("{} ({}); clangd said: {}", message, host_->root_directory(), disk_full_line_);
  host_->record_event("engine-volume-full", {{"folder", folder}, {"line", disk_full_line_}});
  issues_.remove("engine-crashed");
  issues_.remove("engine-volume-full");
  restarts_.cancel();
  exits_.drop();
  room_check_at_ = now + ROOM_CHECK_EVERY;
  left_stopped_ = true;
  peer_.give_up({"engine-volume-full", message, "marnel.restartClangd", "environment"});
}

// The first end on a full cache volume: clangd starts again with its
// module files in a private temporary folder, when the temporary volume
// has room; false when it has none or the folder cannot be made.
bool CacheVolume::spill_module_files_() {
  std::string const temp = os::fs::utf8(os::dirs::temp());
  std::optional<std::uint64_t> const room = free_bytes_of_(temp);
  if (!room || *room < ROOM_NEEDED) return false;
  auto made = make_module_spill(temp, database_directory_);
  if (!made) {
    base::log::warning("clangd's module files cannot be kept aside while the cache volume is full: {} ({})",
                       made.error().message, host_->root_directory());
    return false;
  }
  module_spill_ = *made;
  std::string const folder = folder_();
  std::optional<std::uint64_t> const free = free_();
  std::string const message =
      std::format("the volume of {} is full{}; clangd keeps its module files in {} until there is room", folder,
                  free ? std::format(" ({} MiB free)", *free >> 20) : std::string(), module_spill_);
  base::log::warning("{} ({}); clangd said: {}", message, host_->root_directory(), disk_full_line_);
  host_->record_event("engine-volume-full",
                      {{"folder", folder}, {"line", disk_full_line_}, {"moduleFiles", module_spill_}});
  issues_.remove("engine-crashed");
  issues_.remove("engine-volume-full");
  issues_.add({"engine-volume-full", message, "", "environment"});
  restarts_.cancel();
  exits_.drop();
  peer_.restart("the cache volume is full; module files go to a private temporary folder", RestartCause::recovery);
  host_->status_changed();
  return true;
}

// Room came back on the volume: clangd is started again, with its module
// files where they belong.
void CacheVolume::check_room(Time now) {
  if (!room_check_at_ || *room_check_at_ > now) return;
  std::optional<std::uint64_t> const free = free_();
  if (!free || *free < ROOM_NEEDED) {
    room_check_at_ = now + ROOM_CHECK_EVERY;
    return;
  }
  room_check_at_.reset();
  module_spill_gone_ = std::exchange(module_spill_, {});
  issues_.remove("engine-volume-full");
  lifecycle_.serving();
  base::log::info("the volume of {} has room again ({} MiB free); clangd starts again ({})", folder_(), *free >> 20,
                  host_->root_directory());
  peer_.restart("room came back on the cache volume", RestartCause::recovery);
}

}  // namespace engine::clangd
