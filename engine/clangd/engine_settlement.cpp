#include "engine/clangd/clangd_engine.h"
#include "engine/clangd/sharedcache.h"

namespace engine::clangd {

namespace {

std::string names_of(std::vector<std::string> const& files) {
  std::string names;
  for (std::string const& file : files) names += std::format("{}{}", names.empty() ? "" : ", ", base::file_name(file));
  return names;
}

}  // namespace

std::string ClangdEngine::utc_text_(std::chrono::system_clock::time_point at) {
  return std::format("{:%FT%TZ}", std::chrono::floor<std::chrono::milliseconds>(at));
}

void ClangdEngine::touch_(std::string_view path) {
  if (path.empty()) return;
  SteadyTime const now = now_();
  auto [mark, fresh] = touched_at_.try_emplace(key_of(path), now);
  if (!fresh) {
    touched_by_time_.erase({mark->second, mark->first});
    mark->second = now;
  }
  touched_by_time_.emplace(now, mark->first);
  // Bounded: the oldest marks go once there are many.
  while (touched_at_.size() > 4096) {
    auto oldest = touched_by_time_.begin();
    touched_at_.erase(oldest->second);
    touched_by_time_.erase(oldest);
  }
}

// The file changed in the last ten seconds: clangd is rebuilding it, not stuck on it.
bool ClangdEngine::changed_recently(std::string_view path, SteadyTime now) const {
  auto it = touched_at_.find(key_of(path));
  return it != touched_at_.end() && now - it->second < std::chrono::seconds(10);
}

// The clangd that ended: what it was asked and building, kept for the
// settlement, and when it may start again.
void ClangdEngine::handle_closed_() {
  if (!lifecycle_.notice_end()) return;
  lifecycle_.forget_recovery();
  bool const was_initialized = lifecycle_.initialized();
  SteadyTime const now = now_();
  PendingExit exit;
  exit.generation = lifecycle_.generation();
  exit.noticed_at = now;
  for (RequestRoad::Unanswered const& request : road_.unanswered()) {
    if (!request.path.empty()) exit.candidates.insert(request.path);
    exit.unanswered.push_back(request.method);
  }
  for (DocumentView const& doc : host_->documents())
    if (!doc.path.empty() && changed_recently(doc.path, now)) exit.candidates.insert(doc.path);
  exit.in_flight = builds_in_flight_.files();
  builds_in_flight_.clear();
  drop_session_();
  preparer_.forget();
  host_->forget_engine_diagnostics("clangd");
  if (!was_initialized && !load_failure_.empty()) {
    become_incompatible_(load_failure_);
    return;
  }
  if (volume_.full()) {
    volume_.stop_on_full_volume(now);
    return;
  }
  std::optional<os::process::exit_status> status = process_ ? process_->exit_status() : std::nullopt;
  // The runtime reports an end by a signal as abnormal, with 128 + the signal.
  if (status) exit.condition = exit_condition(status->code, status->abnormal, exit_host());
  std::string const how = exit.condition ? exit.condition->text() : std::string("exit status unknown");
  base::log::warning("clangd exited unexpectedly ({})", host_->root_directory());
  base::log::info("clangd ({}) ended: {}{}", host_->root_directory(), how,
                  was_initialized ? "" : ", before it answered initialize");
  exits_.noticed(std::move(exit), now);
  if (!was_initialized) {
    std::uint32_t const early = exits_.early_exit();
    // What waited for this start is answered without it now.
    road_.decline_waiting();
    if (early >= 2) host_->engine_settled("clangd", json::object());
  }
  issues_.add({"engine-crashed", "clangd exited unexpectedly", "marnel.exportDiagnosticBundle", "engine"});
  ExitBackoff::Next const next = exits_.backoff().exited(now, restarts_.restart_gate());
  restarts_.schedule(next.restart_at, restarts_.reason(), RestartCause::crash);
  if (next.crash_loop) {
    // A clangd that keeps ending is left alone for minutes; meanwhile
    // everything that waited for it is answered without it.
    lifecycle_.stop_serving();
    road_.decline_waiting();
    host_->engine_settled("clangd", json::object());
    restarts_.set_reason("clangd kept crashing");
    issues_.replace(
        {"engine-crash-loop", crash_loop_message(next.exits, next.minutes), "marnel.restartClangd", "engine"});
    base::log::warning("clangd ({}) exited {} times in five minutes: starting it again in {} minute(s)",
                       host_->root_directory(), next.exits, next.minutes);
    host_->record_event("engine-crash-loop",
                        {{"exits", static_cast<std::uint64_t>(next.exits)}, {"restartInMinutes", next.minutes}});
  } else {
    restarts_.set_reason("recovering from an exit");
  }
  withhold_restart_(restarts_.reason(), RestartCause::crash);
  host_->status_changed();
}

// The exit is accounted for: its record, the files suspected of it (set
// aside at once when the evidence is conclusive, at a second exit within
// ten minutes otherwise) and the crash ledger.
void ClangdEngine::settle_exit_() {
  std::optional<PendingExit> taken = exits_.take();
  if (!taken) return;
  PendingExit exit = std::move(*taken);
  SteadyTime const now = now_();
  std::optional<ExitCondition> condition = exit.condition;
  if (!condition && process_)
    if (auto status = process_->exit_status()) condition = exit_condition(status->code, status->abnormal, exit_host());
  bool const abnormal = condition && condition->kind != 0;
  // A fault after clangd took kept module files as they were is counted
  // against those files, not against the sources it was working on.
  std::vector<std::string> const kept_aside =
      condition && condition->kind == 1 ? set_kept_modules_aside_() : std::vector<std::string>();
  exits_.forget_kept_reads();
  std::optional<std::string> named;
  std::string const reported = exits_.take_crash_file();
  if (!reported.empty()) {
    std::string file = base::canonical_path(reported);
    if (file.empty()) file = reported;
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && base::same_path(doc.path, file, folds())) file = doc.path;
    named = file;
  }
  ExitCondition const known = condition.value_or(ExitCondition{});
  ExitSuspects const suspects = exit_suspects(known, named, exit.in_flight,
                                              std::vector<std::string>(exit.candidates.begin(), exit.candidates.end()));
  std::vector<std::string> sorted = suspects.files;
  std::ranges::sort(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  json record = {{"at", utc_text_(options_.clock.wall_now())},
                 {"exitCode", condition ? json(condition->code) : json(nullptr)},
                 {"exitCondition", abnormal ? json(condition->text()) : json(nullptr)},
                 {"endedByEnvironment", abnormal},
                 {"endedFromOutside", condition && condition->kind == 2},
                 {"crashFile", named ? json(reported) : json(nullptr)},
                 {"clangd", {{"version", options_.version}, {"sha256", crash_ledger_.executable_identity()}}},
                 {"unansweredRequests", exit.unanswered},
                 {"buildsInFlight", exit.in_flight},
                 {"suspectRule", to_string(suspects.rule)},
                 {"suspects", sorted}};
  if (!sorted.empty())
    record["reproduce"] = {{"file", sorted.front()},
                           {"command", std::format("{} --check={}", options_.clangd, sorted.front())},
                           {"directory", process_config_.root}};
  exits_.settled(record);
  host_->record_event("engine-exit", {{"recentExits", exits_.backoff().recent()},
                                      {"suspects", sorted},
                                      {"exitCode", record["exitCode"]},
                                      {"exitCondition", record["exitCondition"]},
                                      {"suspectRule", record["suspectRule"]},
                                      {"crashFile", record["crashFile"]}});
  std::string const root = host_->root_directory();
  std::string while_text;
  if (suspects.rule == ExitSuspects::Rule::in_flight)
    while_text = suspects.files.size() == 1 ? std::format(" while building {}", suspects.files.front())
                                            : std::format(" while building {} files", suspects.files.size());
  if (named) {
    base::log::warning("clangd crashed while building {} ({}{})", reported, root,
                       abnormal ? std::format("; ended by {}", condition->text()) : std::string());
    issues_.remove("engine-crashed");
    issues_.add({"engine-crashed",
                 std::format("clangd crashed while building {}; it was restarted without it", base::file_name(*named)),
                 "marnel.exportDiagnosticBundle", "engine"});
  } else if (abnormal) {
    base::log::warning("clangd ended by {}{} ({})", condition->text(), while_text, root);
    issues_.remove("engine-crashed");
    std::string message =
        suspects.conclusive ? std::format(
                                  "clangd ended by {} while building {}; that file is answered by marnel's own engine "
                                  "meanwhile",
                                  condition->text(), base::file_name(suspects.files.front()))
                            : std::format("clangd ended by {}{}", condition->text(),
                                          suspects.rule == ExitSuspects::Rule::in_flight
                                              ? std::format(" while building {} files", suspects.files.size())
                                              : std::string());
    issues_.add({"engine-crashed", std::move(message), "marnel.exportDiagnosticBundle", "engine"});
  } else if (condition) {
    base::log::warning("clangd exited with {}{} ({})", condition->code, while_text, root);
  }
  // An end by a fault or from outside is an incident whether or not a
  // file is to blame; clangd is gone, so there are no threads to sample.
  if (condition && (condition->kind == 1 || condition->kind == 2)) incident("engine-crash", record, sorted, false);

  std::erase_if(exit_strikes_, [&](auto const& strike) { return now - strike.second > std::chrono::seconds(600); });
  bool ledger_changed = false;
  for (std::string const& file : kept_aside.empty() ? suspects.files : std::vector<std::string>()) {
    std::string const key = key_of(file);
    bool const on_disk = unsafe_files_.contains(key);
    if (!on_disk && !suspects.conclusive && !exit_strikes_.contains(key)) {
      exit_strikes_[key] = now;
      base::log::info(
          "clangd exited while working on {} ({}); it stays with clangd, and a second exit within {} "
          "minutes sets it aside",
          file, root, 10);
      host_->record_event("exit-strike", {{"file", file}});
      continue;
    }
    exit_strikes_.erase(key);
    std::string const why = named ? "clangd crashed while building it"
                            : suspects.rule == ExitSuspects::Rule::in_flight && abnormal
                                ? std::format("clangd ended by {} while building it", condition->text())
                                : std::string("clangd exited while working on it");
    aside_.set_aside(file, why, Reclaim::keep, false, std::nullopt, on_disk,
                     abnormal ? json{{"exitCondition", condition->text()}} : json::object());
    if (on_disk || suspects.rule == ExitSuspects::Rule::guessed) continue;
    std::string const text = abnormal ? condition->text() : named ? "crash" : "exit";
    crash_ledger_.read();
    auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock.wall_now());
    auto const& entry = crash_ledger_.ledger().exited(key, file, crash_ledger_.executable_identity(), text,
                                                      crash_ledger_.content_identity(key, file), "", wall);
    ledger_changed = true;
    base::log::info("{} has ended clangd {} time{} ({}); it is not given back for {} minutes, whatever changes ({})",
                    file, entry.exits, entry.exits == 1 ? "" : "s", entry.condition, entry.term, root);
    host_->record_event(
        "crash-ledger",
        {{"file", file}, {"exits", entry.exits}, {"termMinutes", entry.term}, {"condition", entry.condition}});
  }
  if (ledger_changed) {
    crash_ledger_.write();
    crash_ledger_.schedule_check();
    aside_.update_issue();
  }
  host_->status_changed();
}

// A module file damaged where its size and time do not show it makes
// clangd crash as it reads the file, on every start. The kept module files
// clangd took as they were are moved aside after such an end (those within
// its module caches only), so that the next start builds them again. The
// module cache is shared with other clangds: what its own rules govern
// (owned payloads, worker units, readers' leased copies) stays for them,
// and its checks before each reuse answer for its damage.
std::vector<std::string> ClangdEngine::set_kept_modules_aside_() {
  auto style = base::host_path_style();
  std::string const root = host_->root_directory();
  std::string const project_cache = base::join_path(root, ".cache/clangd/modules", style);
  std::string const trash = base::join_path(base::parent_path(database_directory_, style), "trash", style);
  auto const now =
      std::chrono::duration_cast<std::chrono::microseconds>(options_.clock.wall_now().time_since_epoch()).count();
  std::string const batch = base::join_path(trash, std::format("{}", now), style);
  std::vector<std::string> moved;
  std::vector<std::string> governed;
  std::vector<std::string> rebuilt;
  for (auto const& [kept, read_as] : exits_.kept_reads()) {
    std::string const file = base::normalize_path(kept, style);
    bool const ours =
        base::is_within(file, database_directory_, folds()) || base::is_within(file, project_cache, folds());
    if (!ours || !file.ends_with(".pcm") || !is_regular_file(file)) continue;
    if (governed_by_module_cache(file)) {
      governed.push_back(file);
      continue;
    }
    // Built again since clangd read it (by a peer sharing the cache): not
    // the file clangd met, and moving it would only cost the peer its build.
    if (read_as && base::file_stamp(file) != read_as) {
      rebuilt.push_back(file);
      continue;
    }
    std::error_code error;
    std::filesystem::create_directories(os::fs::from_utf8(batch), error);
    std::string const target = base::join_path(batch, std::format("{}-{}", moved.size(), base::file_name(file)), style);
    std::filesystem::rename(os::fs::from_utf8(file), os::fs::from_utf8(target), error);
    // Another file system than the trash's: the file only goes.
    if (error) (void)os::fs::remove(os::fs::from_utf8(file));
    if (!is_regular_file(file)) moved.push_back(file);
  }
  if (!governed.empty())
    base::log::info(
        "clangd ({}) ended by a fault after it took {} module file{} its shared cache governs ({}); {} left to that "
        "cache's own checks and cleaning",
        root, governed.size(), governed.size() == 1 ? "" : "s", names_of(governed),
        governed.size() == 1 ? "it is" : "they are");
  if (!rebuilt.empty())
    base::log::info(
        "clangd ({}) ended by a fault after it took {} kept module file{} that {} built again since ({}); "
        "{} left in place",
        root, rebuilt.size(), rebuilt.size() == 1 ? "" : "s", rebuilt.size() == 1 ? "was" : "were", names_of(rebuilt),
        rebuilt.size() == 1 ? "it is" : "they are");
  if (moved.empty()) return moved;
  base::log::warning(
      "clangd ({}) ended by a fault after it took {} kept module file{} as {} ({}); {} set aside and built again", root,
      moved.size(), moved.size() == 1 ? "" : "s", moved.size() == 1 ? "it was" : "they were", names_of(moved),
      moved.size() == 1 ? "it is" : "they are");
  host_->record_event("kept-modules-set-aside", {{"files", moved}});
  return moved;
}

// A clangd that will not finish a file it was told to let go of is
// restarted, past the restart cap when need be.
void ClangdEngine::reclaim_spin(std::string const& file) {
  if (!lifecycle_.ready()) return;
  SteadyTime const now = now_();
  if (restarts_.restart_gate().at_cap(now, RestartCause::recovery)) {
    base::log::warning(
        "restarting clangd ({}) past the restart cap: it cannot be left spinning on {}, which stays with marnel's "
        "engine",
        host_->root_directory(), base::file_name(file));
    host_->record_event("engine-restart-past-cap", {{"file", file}});
  }
  std::string const reason = std::format("clangd would not finish {}", base::file_name(file));
  if (last_edit_at_ && now - *last_edit_at_ < std::chrono::seconds(3)) {
    // The user is typing: the restart comes with the next pause.
    set_restart_(now, reason, RestartCause::recovery, "engine-restart-scheduled", now);
    return;
  }
  restart(reason, RestartCause::recovery);
}

}  // namespace engine::clangd
