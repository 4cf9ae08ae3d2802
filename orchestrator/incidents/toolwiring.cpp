#include "orchestrator/incidents/toolwiring.h"

#include "tools/toolenv.h"
#include "tools/toolrun.h"

namespace orchestrator {

ToolWiring::ToolWiring(std::shared_ptr<EventChannel> channel, SessionOptions const& options) {
  // The login shell is read in the background: tool runs wait for it, the
  // first answer does not.
  toolenv::configure(toolenv::parse_mode(options.tool_environment).value_or(toolenv::Mode::automatic),
                     options.self_command, "");
  toolenv::begin();
  toolrun::set_recorder([channel = std::move(channel)](toolrun::Record const& record) {
    if (record.root.empty()) return;
    Event event;
    event.kind = Event::Kind::tool_run;
    event.payload = toolrun::to_json(record);
    event.root = record.root;
    event.time = std::chrono::steady_clock::now();
    channel->push(std::move(event));
  });
}

// A login shell still being read is stopped with its owner: no thread
// outlives what started it.
ToolWiring::~ToolWiring() {
  toolrun::set_recorder({});
  toolenv::finish();
}

}  // namespace orchestrator
