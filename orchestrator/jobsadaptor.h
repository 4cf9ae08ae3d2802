// What every part's adaptor answers alike of its workspace: its root and
// key, whether its paths fold case, its clock and settings, the workers and
// channel its jobs run and report on, the editor (messages to it and its
// initialize params), the engines it runs and whether it is going. The
// workspace makes one record of these (WorkspaceBasics) and hands it to each
// adaptor, which answers them itself, so the workspace is left with the
// answers only it can give. An adaptor whose part's Peer asks all six of a
// job's (root, key, clock, settings, workers, channel) derives from
// JobsAdaptor, which answers those. Session thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/workers.h"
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
};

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
