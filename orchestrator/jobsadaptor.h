// What every part's adaptor answers alike of its workspace: its root and
// key, whether its paths fold case, its clock and settings, the workers and
// channel its jobs run and report on, the editor (messages to it, its
// initialize params, whether it watches files and when it last typed), the
// engines it runs and their payload, the compiler, the snapshots of
// requests, and whether it is going. The workspace makes one record of
// these (WorkspaceBasics) and hands it to each adaptor, which answers them
// itself, so the workspace is left with the answers only it can give. A
// Peer that asks the six of a job (root, key, clock, settings, workers,
// channel) derives from JobsPeer, and its adaptor from JobsAdaptor, which
// answers those. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/payload.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/workspace.h"

namespace orchestrator {

// References to the workspace's own members; they outlive every adaptor.
struct WorkspaceBasics {
  std::string const& root;
  std::string const& key;
  bool const& fold;
  SessionOptions& options;
  // The session's threads, else the workspace's own.
  base::Workers& workers;
  std::shared_ptr<EventChannel> const& channel;
  ClientSink& client;
  lsp::json const& initialize_params;
  // The engines, the native engine first, and the core engine among them
  // (null when none runs).
  std::vector<EnginePointer> const& engines;
  engine::Engine* const& core;
  // Set while the workspace is destroyed: callbacks then find nothing to do.
  bool const& closing;
  // Whether it was shut down, and when it started (UTC text).
  bool const& shut;
  std::string const& started_at;
  // The editor: whether it watches files itself, and when it last typed in
  // each file, by path key.
  bool const& editor_watches_files;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> const& typed_at;
  // The snapshots of requests: moved on by every change they may see.
  std::int64_t& snapshot_generation;
  // The compiler the loads take and whether kits are on; a reload with new
  // settings sets both.
  std::string& compiler;
  bool& kits_enabled;
  // The payload the engines run (its kit roots are read again by the kits)
  // and whether it failed its check.
  engine::PayloadPaths& payload;
  bool const& payload_failed;
};

// The six a part running jobs asks of its workspace: its root and key, its
// clock, its settings, the workers and channel its jobs run and report on.
// A Peer that asks them derives from JobsPeer.
class JobsPeer {
 public:
  virtual std::string const& workspace_root() const = 0;
  virtual std::string const& workspace_key() const = 0;
  virtual base::Clock const& clock() const = 0;
  virtual SessionOptions& session_options() = 0;
  virtual base::Workers& workers() = 0;
  virtual std::shared_ptr<EventChannel> const& session_channel() const = 0;

 protected:
  ~JobsPeer() = default;
};

// Answers a JobsPeer's six from the workspace's basics.
template <class Peer>
class JobsAdaptor : public Peer {
 public:
  std::string const& workspace_root() const override { return basics_.root; }
  std::string const& workspace_key() const override { return basics_.key; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  SessionOptions& session_options() override { return basics_.options; }
  base::Workers& workers() override { return basics_.workers; }
  std::shared_ptr<EventChannel> const& session_channel() const override { return basics_.channel; }

 protected:
  explicit JobsAdaptor(WorkspaceBasics const& basics) : basics_(basics) {}
  ~JobsAdaptor() = default;

  WorkspaceBasics const& basics_;
};

}  // namespace orchestrator
