/*
 * Turns raw readings of the clangd process into judgements. For a stall, step asks for a reading,
 * CpuSampler takes it on its own thread and posts it through the sink, and judge weighs it when it
 * arrives; a second reading at the end of the watch gives the verdict. Worker threads are judged
 * apart from that, by comparing each sample with the one before.
 */
#include "engine/clangd/sampler.h"

#include <algorithm>

#include "engine/clangd/workstatus.h"

namespace engine::clangd {

// A std::thread destroyed while joinable ends the program, so this waits for a reading still under
// way.
CpuSampler::~CpuSampler() {
  if (thread_.joinable()) thread_.join();
}

bool CpuSampler::read(Process::CpuReader reader, Sink sink, event::Cpu reading) {
  if (!reader) return false;
  // Blocks until the previous reader and its sink have returned. The new thread works only on what
  // it captured and touches no member, so running_ needs no lock.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([reader = std::move(reader), sink = std::move(sink), reading]() mutable {
    reading.seconds = reader();
    sink(std::move(reading));
  });
  return true;
}

// An answer to any request counts, not just to the oldest: one at or after the oldest's send time
// shows clangd was still answering.
bool StallWatch::unanswered_(std::optional<GuardTime> oldest, std::optional<GuardTime> answered) const {
  return oldest && !(answered && *answered >= *oldest);
}

StallSample StallWatch::step(GuardTime now, bool live, bool reading, std::optional<GuardTime> oldest,
                             std::optional<GuardTime> answered) {
  if (!live) {
    stuck_.clear();
    return StallSample::none;
  }
  if (reading) return StallSample::none;
  if (stuck_.watching()) {
    auto due = stuck_.due();
    return due && *due <= now ? StallSample::end_of_watch : StallSample::none;
  }
  // Each send time gets one first reading. Without the last test, a request still unanswered after
  // its watch was cleared would start another at once.
  if (!unanswered_(oldest, answered) || now - *oldest < check_after_ || sampled_request_at_ == oldest)
    return StallSample::none;
  sampled_request_at_ = oldest;
  return StallSample::first;
}

// Must follow the same conditions as step, or the timer would wake for nothing or sleep past a
// reading.
std::optional<GuardTime> StallWatch::next_due(bool reading, std::optional<GuardTime> oldest,
                                              std::optional<GuardTime> answered) const {
  if (reading) return std::nullopt;
  if (stuck_.watching()) return stuck_.due();
  if (!unanswered_(oldest, answered) || sampled_request_at_ == oldest) return std::nullopt;
  return *oldest + check_after_;
}

StallJudgement StallWatch::judge(GuardTime now, bool end_of_watch, std::optional<double> seconds,
                                 std::optional<GuardTime> oldest, std::optional<GuardTime> answered) {
  StallJudgement out;
  // Checked again here because an answer may have come while the reading was being taken.
  if (!unanswered_(oldest, answered)) {
    if (end_of_watch) stuck_.clear();
    return out;
  }
  if (!end_of_watch) {
    if (!stuck_.watching()) stuck_.suspect(now, seconds);
    return out;
  }
  if (!stuck_.watching()) return out;
  // The request the watch was started for has been answered since.
  if (auto started = stuck_.started(); started && *started < *oldest) {
    stuck_.clear();
    return out;
  }
  StuckVerdict v = stuck_.check(now, seconds);
  out.kind = v.stuck ? StallJudgement::Kind::stuck : StallJudgement::Kind::busy;
  out.unanswered_seconds = std::chrono::duration<double>(now - *oldest).count();
  out.watched_seconds = v.watched_seconds;
  out.cpu_seconds = v.cpu_seconds;
  return out;
}

void WorkerThreads::sample(GuardTime now, std::vector<os::process::thread_info> const& threads) {
  std::map<std::uint64_t, Thread> next;
  for (os::process::thread_info const& info : threads) {
    std::string file = worker_file(info.name);
    if (file.empty() || next.contains(info.id)) continue;
    Thread thread{static_cast<double>(info.cpu) / 1e9, std::nullopt, std::move(file)};
    // A thread needs two samples to be judged. 8.5 CPU seconds gained over 10 is a share of 0.85,
    // so it spins, dated from the earlier sample or from where its run began; one sample below the
    // share ends the run.
    if (auto old = threads_.find(info.id); old != threads_.end() && sampled_at_) {
      double const elapsed = std::chrono::duration<double>(now - *sampled_at_).count();
      if (elapsed > 0 && (thread.cpu_seconds - old->second.cpu_seconds) / elapsed >= SPINNING_SHARE)
        thread.spinning_since = old->second.spinning_since.value_or(*sampled_at_);
    }
    next.emplace(info.id, std::move(thread));
  }
  threads_ = std::move(next);
  sampled_at_ = now;
}

std::optional<OrphanSpin> WorkerThreads::orphan(GuardTime now, std::map<std::string, bool> const& working,
                                                std::map<std::string, GuardTime> const& working_since) const {
  for (auto const& [id, thread] : threads_) {
    if (!thread.spinning_since || now - *thread.spinning_since < SPIN_FOR) continue;
    // File names are compared by their ending, as the worker's name may hold only the tail of the
    // path. A file being worked on now excuses the thread, and so does a status naming work that
    // came since the spin began: for a spin from second 100, one at 105 does, one at 95 does not.
    bool const accounted =
        std::ranges::any_of(working,
                            [&](auto const& entry) { return entry.second && entry.first.ends_with(thread.file); }) ||
        std::ranges::any_of(working_since, [&](auto const& entry) {
          return entry.first.ends_with(thread.file) && entry.second >= *thread.spinning_since;
        });
    if (accounted) continue;
    return OrphanSpin{thread.file,
                      std::chrono::duration_cast<std::chrono::seconds>(now - *thread.spinning_since).count()};
  }
  return std::nullopt;
}

bool WorkerThreads::spinning() const {
  return std::ranges::any_of(threads_, [](auto const& entry) { return entry.second.spinning_since.has_value(); });
}

void WorkerThreads::clear() {
  threads_.clear();
  // Without a previous sample time, the next sample only sets a baseline and finds nothing
  // spinning.
  sampled_at_.reset();
}

}  // namespace engine::clangd
