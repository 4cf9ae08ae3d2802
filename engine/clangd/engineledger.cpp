#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

// One minute after clangd came back, the Issues of its troubles go.
void ClangdEngine::confirm_recovery_(SteadyTime now) {
  if (!state_.lifecycle.recovered(now)) return;
  std::size_t const removed = state_.issues.remove_if([](Issue const& i) { return timer_issue(i.code); });
  if (removed == 0) return;
  base::log::info("clangd ({}) has been up for {} s: it recovered", host_->root_directory(),
                  Lifecycle::RECOVERED_AFTER.count());
  host_->status_changed();
}

// The user's restart gives every set-aside file another try, except those
// held for their text on disk, and those the crash ledger holds while
// automatic restarts are paused.
void ClangdEngine::hand_back_on_request_() {
  bool const ledger_holds_stay =
      state_.lifecycle.paused() || !child_.start_budget().automatic(child_.slots_per_start());
  json const back = aside_.hand_back_on_request(ledger_holds_stay);
  for (std::string_view code :
       {"engine-crashed", "engine-timeout", "engine-crash-loop", "engine-paused", "engine-restart-withheld"})
    state_.issues.remove(code);
  exits_.backoff().reset();
  child_.forget_exit_strikes();
  state_.lifecycle.resume();
  host_->record_event("engine-restart-requested", {{"filesHandedBack", back}});
  aside_.update_issue();
}

}  // namespace engine::clangd
