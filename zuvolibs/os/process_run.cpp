// Bounded runs: a program run to its end or its limits, its output and error
// collected by two threads of their own while the caller waits.
#include "zuvolibs/os/process.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "zuvolibs/os/process_state.h"

namespace os::process {

namespace {

struct capture {
  std::mutex lock;
  std::string text;
  std::uint64_t limit = 0;
  bool truncated = false;
};

struct collection {
  std::mutex lock;
  std::condition_variable changed;
  int running = 2;
  std::atomic<bool> stop{false};
};

// How long a bounded run waits for a program after ending its unit.
constexpr std::chrono::milliseconds FINAL_WAIT{10000};
constexpr std::chrono::milliseconds COLLECT_STEP{50};
constexpr std::chrono::milliseconds STOP_WAIT{200};

void collect(std::shared_ptr<process> handle, std::shared_ptr<capture> into,
             std::shared_ptr<collection> shared, bool output) {
  while (!shared->stop.load()) {
    auto chunk = run_access::read_for(*handle, output, COLLECT_STEP);
    if (!chunk) break;
    if (!chunk->has_value()) continue;
    const std::string& bytes = **chunk;
    if (bytes.empty()) break;
    std::lock_guard lock(into->lock);
    std::uint64_t room = into->limit - std::min<std::uint64_t>(into->limit, into->text.size());
    if (room > 0) {
      into->text.append(bytes, 0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
      if (bytes.size() > room) into->truncated = true;
    } else {
      into->truncated = true;
    }
  }
  {
    std::lock_guard lock(shared->lock);
    --shared->running;
  }
  shared->changed.notify_all();
}

} // namespace

std::expected<bounded_output, os::error> run(spawn_options options, const bounds& limits,
                                             std::string_view input) {
  options.input = stream_mode::pipe;
  options.output = stream_mode::pipe;
  options.error = stream_mode::pipe;
  options.own_unit = true;
  auto started = std::chrono::steady_clock::now();

  auto spawned = process::spawn(std::move(options));
  if (!spawned) return std::unexpected(spawned.error());
  auto handle = std::make_shared<process>(std::move(*spawned));

  auto output = std::make_shared<capture>();
  output->limit = limits.output_limit;
  auto error = std::make_shared<capture>();
  error->limit = limits.error_limit;
  auto shared = std::make_shared<collection>();

  // The input is fed from its own thread: a program that does not read it
  // would otherwise block this thread in the write, before the time limit
  // starts counting.
  if (input.empty()) {
    handle->close_input();
  } else {
    std::thread([handle, shared, bytes = std::string(input)] {
      run_access::feed(*handle, bytes, shared->stop);
    }).detach();
  }
  std::thread(collect, handle, output, shared, true).detach();
  std::thread(collect, handle, error, shared, false).detach();

  bounded_output result;
  auto first = handle->wait_for(limits.time_limit);
  if (!first) {
    // The helpers let go of the handle at their next step; its release
    // then ends the program.
    shared->stop.store(true);
    return std::unexpected(first.error());
  }
  if (first->has_value()) {
    result.status = **first;
  } else {
    result.timed_out = true;
    // Each step takes the wait lock itself; none is held across another.
    run_access::terminate_unreaped(*handle);
    (void)handle->wait_for(limits.grace);
    run_access::end_unit(*handle);
    auto last = handle->wait_for(FINAL_WAIT);
    if (last && last->has_value()) {
      result.status = **last;
    } else {
      result.status = exit_status{-1, true};
    }
  }

  {
    std::unique_lock lock(shared->lock);
    shared->changed.wait_for(lock, limits.drain, [&] { return shared->running == 0; });
    result.output_held_open = shared->running > 0;
  }
  if (result.output_held_open) {
    run_access::end_unit(*handle);
    shared->stop.store(true);
    std::unique_lock lock(shared->lock);
    shared->changed.wait_for(lock, STOP_WAIT, [&] { return shared->running == 0; });
  }

  {
    std::lock_guard lock(output->lock);
    result.output = std::move(output->text);
    result.output_truncated = output->truncated;
  }
  {
    std::lock_guard lock(error->lock);
    result.error = std::move(error->text);
    result.error_truncated = error->truncated;
  }
  result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Whatever still runs for this run (a collector past the drain, the input
  // feeder of a program that ended without reading) ends at its next step.
  shared->stop.store(true);
  return result;
}

} // namespace os::process
