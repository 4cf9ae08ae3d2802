// Deadlines instead of timer threads: the workspace's earliest deadline, and
// the steps that run when it passes, in one fixed order.
#include "base/log.h"
#include "orchestrator/cache.h"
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
  earliest(next, reporter.deadline());
  earliest(next, reporter.health_at());
  if (recent_files_dirty)
    earliest(next, recent_files_saved_at ? *recent_files_saved_at + RECENT_FILES_INTERVAL : std::chrono::steady_clock::now());
  return next;
}

void Workspace::Impl::handle_timers() {
  auto now = std::chrono::steady_clock::now();
  if (!shut && lease && lease_renew_at && *lease_renew_at <= now) renew_lease_(now);
  std::vector<std::uint64_t> due;
  for (auto const& [id, job] : jobs) {
    if (job.deadline && *job.deadline <= now) due.push_back(id);
  }
  for (std::uint64_t id : due) answer_without_core(id);
  for (std::size_t i = 0; i < engines.size(); ++i) {
    auto deadline = engines[i]->next_deadline();
    if (deadline && *deadline <= now) engines[i]->handle_timers();
  }
  if (reporter.deadline() && *reporter.deadline() <= now) {
    reporter.clear_deadline();
    update_status();
  }
  if (reporter.health_at() && *reporter.health_at() <= now) say_health_();
  save_recent_files(false);
}

void Workspace::Impl::renew_lease_(SteadyTime now) {
  auto wall = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  lease->renew(wall);
  // Folders of instances that crashed are set aside for the cache task.
  std::int64_t grace = options.settings.seconds_value("cache.instanceGrace");
  std::uint64_t renamed = cache::rename_dead_instances(workspace_folder, wall.time_since_epoch().count() / 1000,
                                                       lease_token, grace);
  if (renamed > 0) {
    base::log::info("set aside {} folders of gone instances of {}; no cache task removes them in this build",
                    renamed, workspace_folder);
  }
  lease_renew_at = now + LEASE_RENEWAL;
}

}  // namespace orchestrator
