// The state behind a Kernel, shared by its pump (kernel.cpp) and its
// documents (kerneldocuments.cpp). Members are released in reverse order:
// the workspace before the sink it writes to and the channel it posts to.
#pragma once

#include <chrono>

#include "orchestrator/incidents/toolwiring.h"
#include "orchestrator/kernel/kernel.h"

namespace orchestrator {

struct Kernel::Impl {
  struct OpenDocument {
    std::string path;
    std::int64_t version = 1;
    std::string text;
    bool overlay = false;
    std::int64_t last_used = 0;
    // Callers waiting on it: it is not closed to make room.
    std::int32_t pins = 0;
  };

  static constexpr std::size_t MOST_DOCUMENTS = 64;

  KernelOptions options;
  std::string root;
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
  // Goes after the workspace, whose model load may still run a tool.
  std::optional<ToolWiring> tools;
  CaptureSink sink;
  std::unique_ptr<Workspace> workspace;
  std::int64_t next_request = 1;
  std::map<std::string, OpenDocument, std::less<>> documents;
  std::int64_t tick = 0;
  std::deque<json> external;
  bool input_closed = false;
  // One watch for each call in flight, the innermost last: a call nested
  // in another's wait is interrupted alone, and the outer one's watch
  // holds again when it returns.
  struct Watch {
    std::function<bool(json const&)> interrupts;
    bool interrupted = false;
  };
  std::vector<Watch> watches;
  std::function<void()> turn;
  bool interrupted() const { return !watches.empty() && watches.back().interrupted; }
  // After a pump turn of a wait.
  void between_turns() {
    if (turn) turn();
  }
  bool shut_down = false;

  void pump(std::chrono::steady_clock::time_point deadline);
  void handle(Event event);
  void answer_engine_requests();

  std::string absolute(std::string_view input) const;
  // The absolute path when it lies inside the root after resolving links.
  std::expected<std::string, base::Error> inside(std::string_view input) const;
  void send_open(std::string const& uri, OpenDocument const& document);
  void send_change(std::string const& uri, OpenDocument& document, std::string text);
  void close_document(std::string const& uri);
  void close_least_recently_used();
};

}  // namespace orchestrator
