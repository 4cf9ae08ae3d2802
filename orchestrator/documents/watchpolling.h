// The polling of a workspace's files for an editor that cannot watch them
// itself: the stamps taken when polling starts, then a pass every two
// seconds on a job of the workspace's workers, which posts the changes it
// finds to the session channel as the editor's didChangeWatchedFiles would.
// What a change means is the workspace's, as for the editor's own.
//
// A part of the workspace that owns the patterns it shares with the polling
// job (WatchPatterns, documents/watch.h: the model's watch entries, which
// the road sets, and the stop flag) and whether it polls. It may call only
// its Peer below. Session thread only, but for the polling job, which holds
// the shared patterns and copies.
#pragma once

#include <memory>

#include "orchestrator/documents/watch.h"
#include "orchestrator/jobsadaptor.h"

namespace orchestrator {

class WatchPolling {
 public:
  // What the polling may call: the workspace's root, its clock, and the
  // workers and channel the job runs and reports on.
  class Peer : public JobsPeer {
   protected:
    ~Peer() = default;
  };

  explicit WatchPolling(Peer& peer) : peer_(peer) {}

  // Takes the stamps the first pass compares with, then starts the job;
  // nothing when it polls already. A job that cannot start is logged and
  // leaves it not polling.
  void start();
  // The job ends at its next wake; idempotent.
  void stop();
  bool polling() const { return polling_; }
  // What the job follows; the road sets the model's watch entries here.
  WatchPatterns& patterns() { return *shared_; }

 private:
  Peer& peer_;
  std::shared_ptr<WatchPatterns> shared_ = std::make_shared<WatchPatterns>();
  bool polling_ = false;
};

// The polling's Peer in the workspace: all of it is the workspace's basics.
class WatchPollingAdaptor final : public JobsAdaptor<WatchPolling::Peer> {
 public:
  explicit WatchPollingAdaptor(WorkspaceBasics const& basics) : JobsAdaptor(basics) {}
};

}  // namespace orchestrator
