// Bounded runs: a program run to its end or its limits, its output and error
// collected by two threads of their own while the caller waits. The run
// joins those threads before it returns: each looks at the stop flag at
// every step, so the join waits a step at most.
#include "zuvolibs/os/process.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

void collect(std::shared_ptr<process> handle, std::shared_ptr<capture> into, std::shared_ptr<collection> shared,
             bool output) {
  while (!shared->stop.load()) {
    auto chunk = run_access::read_for(*handle, output, COLLECT_STEP);
    if (!chunk) break;
    if (!chunk->has_value()) continue;
    std::string const& bytes = **chunk;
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

// Waits as wait_for does; while a stop can come, in steps, and a stop ends
// the wait as the time limit would.
std::expected<std::optional<exit_status>, os::error> wait_within(process& handle, std::chrono::milliseconds limit,
                                                                 std::stop_token const& stop) {
  if (!stop.stop_possible() || limit <= std::chrono::milliseconds(0)) return handle.wait_for(limit);
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto got = handle.wait_for(std::clamp(left, std::chrono::milliseconds(0), STOP_STEP));
    if (!got || got->has_value()) return got;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return std::optional<exit_status>();
  }
}

// The run's helper threads, stopped and joined however the run returns.
class helpers {
 public:
  explicit helpers(std::shared_ptr<collection> shared) : shared_(std::move(shared)) {}
  helpers(helpers const&) = delete;
  helpers& operator=(helpers const&) = delete;
  ~helpers() {
    shared_->stop.store(true);
    for (std::thread& thread : threads_) thread.join();
  }
  template <typename... Args>
  void start(Args&&... args) {
    threads_.emplace_back(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<collection> shared_;
  std::vector<std::thread> threads_;
};

thread_local std::stop_token t_scope_stop;

}  // namespace

stop_scope::stop_scope(std::stop_token stop) : previous_(std::exchange(t_scope_stop, std::move(stop))) {}
stop_scope::~stop_scope() { t_scope_stop = std::move(previous_); }

std::stop_token scope_stop() { return t_scope_stop; }

std::expected<bounded_output, os::error> run(spawn_options options, bounds const& limits, std::string_view input) {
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
  helpers threads(shared);

  // The input is fed from its own thread: a program that does not read it
  // would otherwise block this thread in the write, before the time limit
  // starts counting.
  if (input.empty()) {
    handle->close_input();
  } else {
    threads.start([handle, shared, bytes = std::string(input)] { run_access::feed(*handle, bytes, shared->stop); });
  }
  threads.start(collect, handle, output, shared, true);
  threads.start(collect, handle, error, shared, false);

  bounded_output result;
  std::stop_token const stop = limits.stop.stop_possible() ? limits.stop : t_scope_stop;
  auto first = wait_within(*handle, limits.time_limit, stop);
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
    result.stopped = stop.stop_requested();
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

}  // namespace os::process
