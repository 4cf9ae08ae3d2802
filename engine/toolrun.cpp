// The tool runner: bounded runs in the tool environment, with one history.
#include "engine/toolrun.h"

#include <condition_variable>
#include <deque>
#include <format>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "zuvolibs/os/env.h"

namespace toolrun {

namespace {

constexpr std::size_t HISTORY = 64;

// One lock guards all three fields, and toolenv's get and set share it with the run history.
struct State {
  std::mutex lock;
  std::deque<RunRecord> history;
  std::function<void(const RunRecord&)> recorder;
  std::optional<std::vector<std::string>> environment;
};

State& state() {
  // Built on first use, which the language makes thread-safe, so callers need no start-up order.
  static State s;
  return s;
}

} // namespace

std::expected<os::process::bounded_output, base::Error> run(const Request& request, RunRecord* record) {
  RunRecord entry{request.program, request.arguments, request.purpose, request.run_tag,
                  request.network_allowed == 0};
  os::process::spawn_options options;
  options.program = os::fs::from_utf8(request.program);
  options.arguments = request.arguments;
  if (!request.work_directory.empty()) options.working_directory = os::fs::from_utf8(request.work_directory);
  options.input = request.input.empty() ? os::process::stream_mode::null : os::process::stream_mode::pipe;
  options.output = os::process::stream_mode::pipe;
  options.error = os::process::stream_mode::pipe;
  options.own_unit = true;
  std::vector<std::string> variables =
      request.environment ? *request.environment : toolenv::get(request.environment_wait_ms);
  // The list replaces the inherited environment rather than adding to it; an empty one leaves the
  // options as they were.
  if (!variables.empty()) {
    options.clear_environment = true;
    options.environment = os::env::assignments(variables);
  }
  // Appended after the assignment above, which would otherwise overwrite it.
  if (request.network_allowed == 0) options.environment.push_back({"ZUVO_OFFLINE", "1"});

  // Told while the program is still running, every interval after the first.
  std::mutex tick_lock;
  std::condition_variable tick;
  bool done = false;
  std::thread ticker;
  if (request.progress && request.still_running_interval_ms > 0) {
    ticker = std::thread([&] {
      auto start = std::chrono::steady_clock::now();
      auto interval = std::chrono::milliseconds(request.still_running_interval_ms);
      std::unique_lock hold(tick_lock);
      // The predicate is true once done is set, which ends the loop; false means the deadline
      // passed. Deadlines step from the start, not from the last report, so with an interval of
      // 1000 they fall at 1000, 2000 and 3000 ms even when a callback is slow.
      for (auto next = start + interval; !tick.wait_until(hold, next, [&] { return done; }); next += interval) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Released during the callback so that the running thread can set done meanwhile; the join
        // still waits for the callback to return.
        hold.unlock();
        request.progress(elapsed.count());
        hold.lock();
      }
    });
  }
  auto result = os::process::run(std::move(options), request.bounds, request.input);
  if (ticker.joinable()) {
    {
      std::lock_guard hold(tick_lock);
      // Set under tick_lock, or the ticker could test the old value, miss the notify and sleep on
      // until its next deadline.
      done = true;
    }
    tick.notify_all();
    // The thread holds references to this call's locals and to request, so it must end before they
    // do.
    ticker.join();
  }
  std::expected<os::process::bounded_output, base::Error> answer;
  if (result) {
    entry.started = true;
    entry.status = result->status;
    entry.timed_out = result->timed_out;
    entry.duration_ms = result->duration_ms;
    answer = std::move(*result);
  } else {
    // A failed start still goes into the history below, with started left false.
    answer = base::fail("tool-start", std::format("cannot start {}: {}", request.program, result.error().message()));
  }
  std::function<void(const RunRecord&)> recorder;
  {
    std::lock_guard guard(state().lock);
    state().history.push_back(entry);
    if (state().history.size() > HISTORY) state().history.pop_front();
    // Copied so that it is called without the lock: a recorder that calls history() or
    // set_recorder() would otherwise deadlock.
    recorder = state().recorder;
  }
  if (recorder) recorder(entry);
  if (record) *record = std::move(entry);
  return answer;
}

std::vector<RunRecord> history() {
  std::lock_guard guard(state().lock);
  return {state().history.begin(), state().history.end()};
}

void set_recorder(std::function<void(const RunRecord&)> recorder) {
  std::lock_guard guard(state().lock);
  state().recorder = std::move(recorder);
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  auto found = os::env::find_executable(name, search_path);
  if (!found) return std::nullopt;
  return base::spelled(*found);
}

std::optional<std::string> find_program(std::string_view name) {
  auto found = os::env::find_executable(name);
  if (!found) return std::nullopt;
  return base::spelled(*found);
}

} // namespace toolrun

namespace toolenv {

std::vector<std::string> get(std::int64_t) {
  {
    // The list is copied out under the lock, since set() may replace it on another thread.
    std::lock_guard guard(toolrun::state().lock);
    if (toolrun::state().environment) return *toolrun::state().environment;
  }
  return os::env::variables();
}

void set(std::vector<std::string> variables) {
  std::lock_guard guard(toolrun::state().lock);
  toolrun::state().environment = std::move(variables);
}

} // namespace toolenv
