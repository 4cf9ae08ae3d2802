#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// A file that ended clangd in an earlier run stays away from it until its
// term on the crash ledger is over.
void ClangdEngine::keep_ledger_hold_(std::string const& path) {
  if (path.empty() || quarantined_(path)) return;
  if (!crash_ledger_.holds(key_of(path))) return;
  set_aside_(path, "it ended clangd before and its term is not over", Reclaim::keep, false, std::nullopt, false);
  crash_ledger_.schedule_check();
}

// clangd built a file that had ended it without ending: it is cleared.
void ClangdEngine::ledger_survived_(std::string const& path) {
  if (path.empty() || !crash_ledger_.was_read() || quarantined_(path)) return;
  if (!crash_ledger_.ledger().survived(key_of(path))) return;
  base::log::info("clangd built {} without ending; the crash ledger forgets it ({})", path, host_->root_directory());
  crash_ledger_.write();
  update_quarantine_issue_();
}

// One minute after clangd came back, the Issues of its troubles go.
void ClangdEngine::confirm_recovery_(SteadyTime now) {
  if (!lifecycle_.recovered(now)) return;
  std::size_t const removed = issues_.remove_if([](Issue const& i) { return timer_issue(i.code); });
  if (removed == 0) return;
  base::log::info("clangd ({}) has been up for {} s: it recovered", host_->root_directory(),
                  Lifecycle::RECOVERED_AFTER.count());
  host_->status_changed();
}

// Gives a set-aside file back to clangd: open again, or held until a
// database has it.
void ClangdEngine::hand_back_(std::string const& key, std::string_view why) {
  quarantine_.release(key);
  asides_.erase(key);
  deferred_reclaims_.erase(key);
  SteadyTime const now = now_();
  for (DocumentView const& doc : host_->documents()) {
    if (doc.path.empty() || key_of(doc.path) != key) continue;
    base::log::info("handing {} back to clangd ({}): {}", doc.path, host_->root_directory(), why);
    host_->record_event("file-handed-back", {{"file", doc.path}, {"why", why}});
    bool had_disk_build = false;
    if (documents_.clear_disk_build(doc.uri)) {
      documents_.prune(doc.uri);
      had_disk_build = true;
    }
    if (had_disk_build && lifecycle_.ready())
      (void)send_(
          lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
    if (lifecycle_.ready() && !excluded(doc.path) && !documents_.is_open(doc.uri)) open_or_hold_(doc, true, now);
  }
}

// Files whose quarantine term is over go back, unless the crash ledger
// still holds them or their text is the one clangd spun on.
void ClangdEngine::release_due_files_(SteadyTime now) {
  std::vector<std::string> const due = quarantine_.due(now);
  if (due.empty()) return;
  for (std::string const& key : due) {
    if (crash_ledger_.verdict(key) == CrashLedger::Verdict::hold) {
      quarantine_.put(key, now);
      continue;
    }
    auto aside = asides_.find(key);
    if (aside != asides_.end() && aside->second.content_hash) {
      bool const same = std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
        return !doc.path.empty() && key_of(doc.path) == key && text_hash(doc.text) == *aside->second.content_hash;
      });
      if (same) {
        quarantine_.put(key, now);
        continue;
      }
    }
    if (aside != asides_.end() && aside->second.from_disk && unsafe_files_.contains(key)) {
      quarantine_.put(key, now);
      continue;
    }
    hand_back_(key, "its time was up");
  }
  update_quarantine_issue_();
}

void ClangdEngine::hand_back_ledger_files_() {
  crash_ledger_.clear_check();
  if (!crash_ledger_.was_read() || crash_ledger_.ledger().empty()) return;
  std::vector<std::string> back;
  for (auto const& [key, aside] : asides_)
    if (!aside.content_hash && !aside.from_disk && quarantine_.contains(key) &&
        crash_ledger_.ledger().find(key) != nullptr && crash_ledger_.verdict(key) == CrashLedger::Verdict::retry)
      back.push_back(key);
  for (std::string const& key : back) hand_back_(key, "its term is over");
  crash_ledger_.schedule_check();
  if (!back.empty()) update_quarantine_issue_();
}

// A set-aside file whose reclaiming restart waited for its edits to
// settle: restart now unless clangd has gone idle on it.
void ClangdEngine::run_deferred_reclaims_(SteadyTime now) {
  std::map<std::string, std::string> entries = std::move(deferred_reclaims_);
  deferred_reclaims_.clear();
  for (auto const& [key, path] : entries) {
    if (!asides_.contains(key)) continue;
    if (changed_recently_(path, now)) {
      deferred_reclaims_[key] = path;
      continue;
    }
    std::optional<std::string> status;
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && key_of(doc.path) == key)
        if (auto s = documents_.state(doc.uri)) status = s;
    if (status && !engine_working(*status)) continue;
    schedule_restart_(std::format("clangd kept working on {} after it was set aside", base::file_name(path)));
    deferred_reclaims_.clear();
    return;
  }
}

// The user's restart gives every set-aside file another try, except those
// held for their text on disk, and those the crash ledger holds while
// automatic restarts are paused.
void ClangdEngine::hand_back_on_request_() {
  crash_ledger_.read();
  bool const ledger_holds_stay = lifecycle_.paused() || !start_budget_.automatic(slots_per_start_());
  if (!ledger_holds_stay) crash_ledger_.ledger().try_all_again();
  json back = json::array();
  std::vector<std::string> keys;
  for (auto const& [key, aside] : asides_)
    if (!aside.from_disk && !(ledger_holds_stay && crash_ledger_.ledger().find(key) != nullptr)) keys.push_back(key);
  for (std::string const& key : keys) {
    quarantine_.release(key);
    asides_.erase(key);
    back.push_back(key);
  }
  for (std::string const& member : quarantine_.members())
    if (!asides_.contains(member)) quarantine_.release(member);
  deferred_reclaims_.clear();
  for (std::string_view code :
       {"engine-crashed", "engine-timeout", "engine-crash-loop", "engine-paused", "engine-restart-withheld"})
    issues_.remove(code);
  exits_.backoff().reset();
  exit_strikes_.clear();
  lifecycle_.resume();
  host_->record_event("engine-restart-requested", {{"filesHandedBack", back}});
  update_quarantine_issue_();
}

}  // namespace engine::clangd
