// Deadlines instead of timer threads: the workspace's earliest deadline, and
// the steps that run when it passes, in one fixed order.
#include "orchestrator/timers.h"

#include <format>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/workspaceimpl.h"

namespace orchestrator {

namespace {

constexpr auto SLOW_ENGINE_TIMERS = std::chrono::milliseconds(250);

void earliest(std::optional<SteadyTime>& into, std::optional<SteadyTime> candidate) {
  if (candidate && (!into || *candidate < *into)) into = candidate;
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

bool take_due(std::optional<SteadyTime>& deadline, SteadyTime now) {
  if (!deadline || *deadline > now) return false;
  deadline.reset();
  return true;
}

std::int64_t engine_wait_ms(std::int64_t producer_ms) {
  if (producer_ms < 2084) return 2500;
  if (producer_ms > 6667) return 8000;
  return producer_ms * 6 / 5;
}

void TurnClock::mark(std::string label, Time now) {
  std::int64_t part = whole_ms(now - last_);
  last_ = now;
  if (part > longest_ms_) {
    longest_ms_ = part;
    longest_ = std::move(label);
  }
}

std::optional<std::string> TurnClock::slow_warning(std::string_view root, Time end) const {
  std::int64_t total = whole_ms(end - start_);
  if (total < 1000) return std::nullopt;
  return std::format("the timers of {} took {} ms, {} ms of them in {}", root, total, longest_ms_, longest_);
}

std::optional<SteadyTime> Workspace::Impl::next_deadline() const {
  std::optional<SteadyTime> next;
  earliest(next, planning.replan_at());
  earliest(next, model_road.deadline());
  if (!shut) earliest(next, cache_folder.lease_renew_at());
  earliest(next, token_requests.refresh_at());
  earliest(next, jobs.next_deadline());
  for (auto const& engine : engines) earliest(next, engine->next_deadline());
  earliest(next, answer_deadline());
  earliest(next, workspace_status.deadline());
  earliest(next, recent_files.save_due(steady_now()));
  return next;
}

void Workspace::Impl::handle_timers() {
  recent_files.save(cache_folder.cache_directory(), false, steady_now());
  TurnClock clock(steady_now());

  for (std::size_t i = 0; i < engines.size(); ++i) {
    engine::Engine& engine = *engines[i];
    std::string id(engine.id());
    auto before = steady_now();
    engine.handle_timers();
    auto after = steady_now();
    if (after - before >= SLOW_ENGINE_TIMERS)
      journal.add("timers-slow", json{{"engine", id}, {"ms", whole_ms(after - before)}});
    clock.mark(std::format("the {} engine's timers", id), after);
  }
  auto now = steady_now();

  // Collected first: answering a job can end others.
  for (std::uint64_t id : jobs.past_deadline(now)) {
    if (jobs.contains(id)) answer_without_core(id);
  }
  clock.mark("answers past their budget", steady_now());
  answer_timers(now);
  clock.mark("kept answers", steady_now());

  if (!shut && cache_folder.renewal_due(now)) renew_lease(now);
  clock.mark("the workspace lease and dead instances", steady_now());

  model_road.timers(steady_now());
  clock.mark("starting a model load", steady_now());

  if (planning.replan_due(steady_now())) planning.replan();
  workspace_status.health_if_due(now);
  clock.mark("a replan", steady_now());

  if (model_road.engine_wait_ends(steady_now())) planning.replan();
  workspace_status.damping_if_due(steady_now());
  clock.mark("the engine wait and the status", steady_now());

  token_requests.refresh_if_due(now);
  if (model_road.first_model_overdue(steady_now()) && !planning.planned_once()) {
    base::log::warning("the project model ({}) is still loading after two minutes; serving without it", root);
    planning.serve_without_plan();
    for (auto& engine : engines) engine->apply(nullptr);
  }
  auto end = steady_now();
  clock.mark("the rest", end);
  // A slow turn is for the log: at the default level of a command it would
  // reach the user's terminal on any loaded machine.
  if (auto slow = clock.slow_warning(root, end)) base::log::info("{}", *slow);
}

void Workspace::Impl::renew_lease(SteadyTime now) {
  auto wall = std::chrono::time_point_cast<std::chrono::microseconds>(wall_now());
  if (cache_folder.renew(wall, now, options.settings.seconds_value("cache.instanceGrace")) > 0) {
    cache_work.start_task("tick", base::file_time_now(), false);
  } else {
    cache_work.check(now);
  }
}

}  // namespace orchestrator
