// Deadlines instead of timer threads: the workspace's earliest deadline, and
// the steps that run when it passes, in one fixed order.
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

namespace {

constexpr auto LEASE_RENEWAL = std::chrono::seconds(10);
constexpr auto RECENT_FILES_INTERVAL = std::chrono::seconds(15);

void earliest(std::optional<SteadyTime>& into, std::optional<SteadyTime> candidate) {
  if (candidate && (!into || *candidate < *into)) into = candidate;
}

}  // namespace

std::optional<SteadyTime> Workspace::Impl::next_deadline() const {
  std::optional<SteadyTime> next;
  for (auto const& [id, job] : jobs) earliest(next, job.deadline);
  for (auto const& engine : engines) earliest(next, engine->next_deadline());
  if (!shut) earliest(next, lease_renew_at);
  earliest(next, answer_deadline_());
  if (recent_files_dirty)
    earliest(next, recent_files_saved_at ? *recent_files_saved_at + RECENT_FILES_INTERVAL : std::chrono::steady_clock::now());
  return next;
}

void Workspace::Impl::handle_timers() {
  auto now = std::chrono::steady_clock::now();
  if (!shut && lease && lease_renew_at && *lease_renew_at <= now) {
    lease->renew(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    lease_renew_at = now + LEASE_RENEWAL;
  }
  std::vector<std::uint64_t> due;
  for (auto const& [id, job] : jobs) {
    if (job.deadline && *job.deadline <= now) due.push_back(id);
  }
  for (std::uint64_t id : due) answer_without_core(id);
  for (std::size_t i = 0; i < engines.size(); ++i) {
    auto deadline = engines[i]->next_deadline();
    if (deadline && *deadline <= now) engines[i]->handle_timers();
  }
  save_recent_files(false);
  answer_timers_(now);
}

}  // namespace orchestrator
