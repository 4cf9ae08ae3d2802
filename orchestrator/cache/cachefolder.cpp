/*
 * Settles at opening which folder a workspace's files go to, then keeps the lease on it going.
 * open picks the folder, or a session folder in its place, before taking the lease, because the
 * lease decides the working directory and the token used later. renew writes the lease afresh and
 * sets dead instances' folders aside, until release gives it up. Methods that use the lease after
 * open test it first, so calling them early touches no files.
 */
#include "orchestrator/cache/cachefolder.h"

#include <format>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/cache/foldercheck.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

void CacheFolder::open(std::string_view cache_root, std::string const& root, LeaseClock wall, Time now) {
  base::PathStyle const style = base::host_path_style();
  workspace_folder_ =
      base::join_path(base::join_path(cache_root, "workspaces", style), project::workspace_key(root), style);
  if (auto usable = check_cache_folder(workspace_folder_); !usable) {
    cache_unwritable_ =
        std::format("the cache folder {} cannot be written: {}", workspace_folder_, usable.error().message);
    // Said once, here: the writes that would fail later would fail one by one
    // and in silence.
    auto session = make_session_folder(project::workspace_key(root));
    if (session) {
      cache_unusable_ = std::format(
          "the cache folder {} cannot be used ({}); this session keeps its files in a private temporary folder, {}, "
          "removed when it ends",
          workspace_folder_, usable.error().message, *session);
      session_folder_ = *session;
      // Assigned only once both messages are formatted, since they must name the folder that
      // failed. The lease below is then taken in the session folder.
      workspace_folder_ = *session;
    } else {
      // workspace_folder_ keeps the unusable path here and the lease is still acquired on it, so
      // lease_ is set whichever branch ran.
      cache_unusable_ = std::format("the cache folder {} cannot be used ({}), nor a private temporary folder ({})",
                                    workspace_folder_, usable.error().message, session.error().message);
    }
    base::log::warning("{} ({})", cache_unusable_, root);
  }
  lease_.emplace(WorkspaceLease::acquire(workspace_folder_, wall, root));
  lease_token_ = lease_->token();
  cache_directory_ = lease_->directory();
  lease_renew_at_ = now + RENEWAL;
  (void)os::fs::make_private_directories(os::fs::from_utf8(cache_directory_));
  cache_directory_ = base::canonical_path(cache_directory_);
  shared_directory_ =
      base::is_directory(workspace_folder_) ? base::canonical_path(workspace_folder_) : cache_directory_;
}

void CacheFolder::set_dev_drive(std::optional<bool> answer) {
  dev_drive_ = answer;
  if (dev_drive_ && !*dev_drive_)
    base::log::info(
        "the cache {} is not on a Dev Drive: Microsoft Defender scans the module and preamble files clangd "
        "writes and reads there as it does; a Dev Drive scans them asynchronously "
        "(docs/50-troubleshooting.md, \"Windows\")",
        cache_directory_);
}

std::string CacheFolder::cache_unwritable() const {
  // The lease's reason goes first. The text from open answers only when the lease has none, and it
  // names the original folder even after a switch to the session folder.
  if (lease_ && !lease_->unwritable().empty())
    return std::format("the cache folder {} cannot be written: {}", lease_->workspace_directory(),
                       lease_->unwritable());
  return cache_unwritable_;
}

std::optional<std::string> CacheFolder::status_file() const {
  // An owner whose folder another instance took over leaves that one's
  // status.json alone.
  if (!lease_ || !lease_->renewing()) return std::nullopt;
  return lease_->status_path();
}

std::uint64_t CacheFolder::renew(LeaseClock wall, Time now, std::int64_t instance_grace) {
  std::uint64_t renamed = 0;
  if (lease_) {
    // Written first, so that this instance's own time stamp is fresh before stale ones are looked
    // for.
    lease_->renew(wall);
    // Folders of instances that crashed are set aside for the cache task.
    renamed = cache::rename_dead_instances(workspace_folder_, wall.time_since_epoch().count() / 1000, lease_token_,
                                           instance_grace);
    if (renamed > 0) base::log::info("set aside {} folders of gone instances of {}", renamed, workspace_folder_);
  }
  lease_renew_at_ = now + RENEWAL;
  return renamed;
}

void CacheFolder::release() {
  if (lease_) lease_->release();
}

}  // namespace orchestrator
