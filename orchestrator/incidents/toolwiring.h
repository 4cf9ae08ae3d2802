// What an owner of workspaces (an editor session, a headless kernel) sets up
// for the tools its workspaces run: the login shell's environment, read in
// the background, and the tool runner's recorder, which posts every finished
// run made for a workspace into the owner's channel as a tool-run event, so
// that the workspace keeps it in its journal.
//
// The recorder is one slot for the whole process: the newest wiring holds
// it and its end empties it. Its end also stops the login shell's reader. The recorder runs on whatever thread finished
// the run and only pushes into the channel.
#pragma once

#include <memory>

#include "orchestrator/workspace.h"

namespace orchestrator {

class ToolWiring {
 public:
  ToolWiring(std::shared_ptr<EventChannel> channel, SessionOptions const& options);
  ~ToolWiring();
  ToolWiring(ToolWiring const&) = delete;
  ToolWiring& operator=(ToolWiring const&) = delete;
};

}  // namespace orchestrator
