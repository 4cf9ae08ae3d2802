// The folder a workspace keeps its files in, and this instance's lease on
// it.
//
// Every server instance for one root shares `<cache>/workspaces/<key>`, the
// workspace folder: the answer cache and the kept tokens live there. The
// instance that holds the lease works in that folder itself, every other in
// a folder of its own below it (instance.h); that working directory is the
// workspace's cache directory, where its recent files, model cache, status
// and engine contexts go. A workspace folder that cannot be used is said
// once, and the session keeps its files in a private temporary folder
// instead (foldercheck.h), which the workspace removes when it ends.
//
// A part of the workspace that owns the folder's paths, the lease and its
// renewal; used on the session thread only. It is opened once, before the
// workspace reads or writes anything in its folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/cache/instance.h"

namespace orchestrator {

class CacheFolder {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // The lease's heartbeat is rewritten this often, the first time this long
  // after opening.
  static constexpr auto RENEWAL = std::chrono::seconds(10);

  // Finds the workspace folder of `root` under `cache_root` (the user's
  // cache directory), falls back to a private session folder when it cannot
  // be used, takes the lease, and makes this instance's working directory,
  // then takes its canonical form. A working directory that cannot be made
  // is not reported: the workspace goes on with the path as resolved, and
  // its writes fail on their own.
  void open(std::string_view cache_root, std::string const& root, LeaseClock wall, Time now);

  // This instance's working directory, canonical.
  std::string const& cache_directory() const { return cache_directory_; }
  // The folder shared by the instances for the root, or the session folder
  // used in its place.
  std::string const& workspace_folder() const { return workspace_folder_; }
  // The workspace folder in canonical form, or the working directory when
  // that folder could not be made.
  std::string const& shared_directory() const { return shared_directory_; }
  std::string const& lease_token() const { return lease_token_; }
  // Another live instance owns the workspace folder.
  bool shared() const { return lease_ && lease_->shared(); }
  // On a Windows host, whether the working directory is on a Dev Drive;
  // none elsewhere or when it cannot be told.
  std::optional<bool> dev_drive() const { return dev_drive_; }
  // The probe's answer, which comes from a worker after opening: asking
  // fsutil costs a process start, which the first answers need not wait for.
  // Logs that the working directory is not on a Dev Drive when so.
  void set_dev_drive(std::optional<bool> answer);
  // Why the workspace folder could not be used and where the session keeps
  // its files instead, for the status; empty when it could.
  std::string const& cache_unusable() const { return cache_unusable_; }
  // Why nothing can be written in the folder (the workspace folder, or the
  // lease's own folder), for the cache's state; empty when it can.
  std::string cache_unwritable() const;
  // The private folder used in place of the workspace folder; empty when
  // there is none.
  std::string const& session_folder() const { return session_folder_; }
  // Where this instance writes its status file, while it holds its place:
  // none once released, or once another owner took the folder over.
  std::optional<std::string> status_file() const;

  // The next renewal; none before opening.
  std::optional<Time> const& lease_renew_at() const { return lease_renew_at_; }
  void schedule_renewal(Time at) { lease_renew_at_ = at; }
  bool renewal_due(Time now) const { return lease_ && lease_renew_at_ && *lease_renew_at_ <= now; }
  // Rewrites the lease (or, shared, this instance's record) and sets aside
  // the folders of instances whose process is gone for the cache task, the
  // grace given in seconds; gives how many it set aside. The next renewal
  // is due RENEWAL after now.
  std::uint64_t renew(LeaseClock wall, Time now, std::int64_t instance_grace);
  // Gives the lease up (WorkspaceLease::release); later calls do nothing.
  void release();

 private:
  // The test seam may point the working directory elsewhere, to see what
  // the workspace does with a folder that is not absolute.
  friend class WorkspaceProbe;

  std::string cache_directory_;
  std::optional<bool> dev_drive_;
  std::optional<WorkspaceLease> lease_;
  std::string workspace_folder_;
  std::string shared_directory_;
  std::string cache_unusable_;
  std::string cache_unwritable_;
  std::string session_folder_;
  std::string lease_token_;
  std::optional<Time> lease_renew_at_;
};

}  // namespace orchestrator
