#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// A recovery restart at the restart gate's earliest time.
void ClangdEngine::schedule_restart(std::string_view reason) {
  SteadyTime const now = now_();
  if (lifecycle_.unavailable() && restarts_.crash_pending()) return;
  SteadyTime const earliest = restarts_.restart_gate().earliest(now, RestartCause::recovery);
  if (restarts_.restart_gate().at_cap(now, RestartCause::recovery))
    note_backoff_(reason, RestartCause::recovery, earliest);
  if (restarts_.scheduled_by(earliest)) return;
  set_restart_(earliest, reason, RestartCause::recovery, "engine-restart-scheduled", now);
}

// A restart at once when the gate allows it, else at its earliest time.
void ClangdEngine::request_restart_(std::string_view reason, RestartCause cause) {
  // A plan applied while clangd starts is already in its command line; one
  // left stopped on a full volume takes the plan when it starts again.
  if (plan_.applying_at_start() || volume_.left_stopped()) return;
  SteadyTime const now = now_();
  if (cause != RestartCause::user && lifecycle_.unavailable() && restarts_.crash_pending()) return;
  SteadyTime const earliest = restarts_.restart_gate().earliest(now, cause);
  if (earliest <= now) {
    restart(reason, cause);
    return;
  }
  if (restarts_.restart_gate().at_cap(now, cause)) note_backoff_(reason, cause, earliest);
  if (restarts_.scheduled_by(earliest)) return;
  set_restart_(earliest, reason, cause, "engine-restart-deferred", now);
}

void ClangdEngine::note_backoff_(std::string_view reason, RestartCause cause, SteadyTime earliest) {
  SteadyTime const now = now_();
  auto const delay = earliest - now;
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(delay).count() + 1;
  std::size_t const recent = restarts_.restart_gate().recent(now, cause);
  std::string message = std::format(
      "clangd was restarted {} times in the last {} minutes ({}); the next restart waits about {} minute{}. Restart "
      "clangd to try now",
      recent, 10, cause == RestartCause::plan ? "the engine database kept changing" : "clangd kept stopping", minutes,
      delay < std::chrono::seconds(60) ? "" : "s");
  bool const first = !issues_.has("engine-restart-capped");
  issues_.replace({"engine-restart-capped", std::move(message), "marnel.restartClangd", "engine"});
  if (!first) return;
  base::log::warning("restarting clangd ({}) only in {} s: already {} restarts in the last {} minutes ({})",
                     host_->root_directory(), seconds, recent, 10, reason);
  json detail = {{"reason", reason}, {"cause", to_string(cause)}, {"seconds", seconds}};
  host_->record_event("engine-restart-capped", detail);
  incident("restart-backoff", detail, {}, false);
  host_->status_changed();
}

// Grant-table slots a start spends: those of the current grants, or of the
// last configuration's when a failed start left none.
std::uint64_t ClangdEngine::slots_per_start_() const {
  return read_only_grants(grants_.empty() ? process_config_.grants : grants_);
}

// The runner's table of granted directories lasts the session: its last
// starts are kept for the user.
bool ClangdEngine::withhold_restart_(std::string_view reason, RestartCause cause) {
  std::uint64_t const per_start = slots_per_start_();
  if (start_budget_.automatic(per_start)) return false;
  std::uint64_t const left = start_budget_.left(per_start).value_or(0);
  restarts_.cancel();
  std::string const plural = left == 1 ? " is" : "s are";
  std::string const root = host_->root_directory();
  if (!lifecycle_.ended() && process_ && process_->running()) {
    base::log::warning("clangd ({}) is not restarted ({}): {} start{} left this session, kept for the person", root,
                       reason, left, plural);
    host_->record_event("engine-restart-withheld",
                        {{"startsLeft", left}, {"reason", reason}, {"cause", to_string(cause)}});
    issues_.replace({"engine-restart-withheld",
                     std::format("clangd was not restarted ({}): {} start{} left this session before the server "
                                 "must be restarted. Restart clangd to use one, or Restart Server to have them "
                                 "all back",
                                 reason, left, plural),
                     "marnel.restartClangd", "engine"});
  } else {
    if (lifecycle_.pause()) {
      road_.decline_waiting();
      host_->engine_settled("clangd", json::object());
      base::log::warning(
          "clangd ({}) is paused: it was started {} times this session and {} start{} left before "
          "the server must be restarted; not restarting it for: {}",
          root, start_budget_.starts(), left, plural, reason);
      host_->record_event(
          "engine-paused",
          {{"starts", start_budget_.starts()}, {"startsLeft", left}, {"reason", reason}, {"cause", to_string(cause)}});
    }
    issues_.remove("engine-crash-loop");
    issues_.replace({"engine-paused",
                     std::format("clangd is paused: it was started {} times this session and {} start{} left "
                                 "before the server must be restarted. marnel's own engine answers meanwhile. "
                                 "Restart clangd to use one, or Restart Server to have them all back",
                                 start_budget_.starts(), left, plural),
                     "marnel.restartClangd", "engine"});
  }
  host_->status_changed();
  return true;
}

// The old clangd is stopped on a thread of its own, which owns it; the
// next one starts when that thread reports it reaped.
void ClangdEngine::restart(std::string_view reason, RestartCause cause) {
  if (lifecycle_.incompatible()) return;
  settle_exit_();
  if (cause != RestartCause::user && withhold_restart_(reason, cause)) return;
  SteadyTime const now = now_();
  base::log::info("restarting clangd ({}): {} ({})", host_->root_directory(), reason,
                  cause == RestartCause::user ? std::string_view("not counted against clangd") : to_string(cause));
  restarts_.started(now, utc_text_(options_.clock.wall_now()), reason, cause);
  host_->record_event("engine-restart", {{"reason", reason}, {"cause", to_string(cause)}});
  issues_.remove("engine-restart-capped");
  failures_.forget_scan_failures();
  drop_session_();
  preparer_.forget();
  (void)lifecycle_.notice_end();
  if (!process_) {
    // One being stopped starts the next when it is reaped.
    if (!lifecycle_.reaping()) start_process_();
    return;
  }
  send_exit_();
  lifecycle_.reap();
  // The job owns the process; std::function needs a copyable callable.
  auto doomed = std::shared_ptr<Process>(std::move(process_));
  auto failure = reaper_.post([doomed, sink = event_sink_](std::stop_token) mutable {
    doomed->stop(500);
    doomed.reset();
    sink({{"kind", "reaped"}});
  });
  if (failure) {
    base::log::warning("clangd is stopped in the foreground: no thread could be started ({})", *failure);
    doomed->stop(500);
    doomed.reset();
    lifecycle_.stop_reaping();
    start_process_();
  }
}

}  // namespace engine::clangd
