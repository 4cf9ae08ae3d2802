// What every part running jobs asks alike of its workspace: its root and
// key, its clock, its settings, the workers and the channel its jobs run
// and report on. An adaptor of such a part's Peer derives from JobsAdaptor,
// which answers those from what the workspace answers itself, and adds the
// operations it asks of the part's siblings. Session thread only.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/workers.h"
#include "orchestrator/workspace.h"

namespace orchestrator {

// `Peer`: the part's Peer; `Answers`: what the workspace answers itself
// of it, which holds the six below.
template <class Peer, class Answers>
class JobsAdaptor : public Peer {
 public:
  std::string const& workspace_root() const override { return workspace_.workspace_root(); }
  std::string const& workspace_key() const override { return workspace_.workspace_key(); }
  base::Clock const& clock() const override { return workspace_.clock(); }
  SessionOptions& session_options() override { return workspace_.session_options(); }
  base::Workers& workers() override { return workspace_.workers(); }
  std::shared_ptr<EventChannel> const& session_channel() const override { return workspace_.session_channel(); }

 protected:
  explicit JobsAdaptor(Answers& workspace) : workspace_(workspace) {}
  ~JobsAdaptor() = default;

  Answers& workspace_;
};

}  // namespace orchestrator
