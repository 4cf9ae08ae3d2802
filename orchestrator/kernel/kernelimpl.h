// The state behind a Kernel, shared by its pump (kernel.cpp) and its
// documents (kerneldocuments.cpp). Members are released in reverse order:
// the workspace before the sink it writes to and the channel it posts to.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/fiber.h"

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
  // What ends a call's waits early: the client's cancellation, the owner's
  // stop. Each job has its own; outside a job, the owner's.
  struct Watch {
    std::function<bool(json const&)> interrupts;
    bool interrupted = false;
  };
  // A body of work run side by side with the others on the owner's
  // thread: its waits give the thread back instead of pumping, and it goes
  // on after the pump turn that may have brought what it waits for.
  struct Job {
    std::unique_ptr<base::Fiber> fiber;
    std::vector<Watch> watches;
    // When its wait's time is up: no pump turn waits past it.
    std::chrono::steady_clock::time_point wake;
    // Started from inside another job: runs at the next pass.
    bool fresh = false;
    // Ended from outside: every wait of it ends at once.
    bool ended = false;
    // While it waits in take_external, the messages it takes: the owner's
    // next_external leaves them to it.
    std::function<bool(json const&)> const* wants = nullptr;
  };
  std::vector<Watch> watches;
  std::map<std::uint64_t, Job> jobs;
  std::uint64_t next_job = 1;
  Job* running = nullptr;
  std::vector<Watch>& current_watches() { return running != nullptr ? running->watches : watches; }
  bool interrupted() const {
    if (running != nullptr && running->ended) return true;
    auto const& own = running != nullptr ? running->watches : watches;
    return !own.empty() && own.back().interrupted;
  }
  // One step of a wait up to the deadline: inside a job, the thread goes
  // back to the owner until the next pass; outside, one pump turn.
  void turn(std::chrono::steady_clock::time_point deadline);
  // Runs the job until it waits or ends; a job that throws has ended.
  void resume(Job& job);
  // Resumes every job once, in the order they were started; never from
  // inside a job.
  void run_jobs();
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
