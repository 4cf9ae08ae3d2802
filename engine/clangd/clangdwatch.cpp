#include "engine/clangd/clangdwatch.h"

#include <format>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "engine/clangd/clangdchild.h"
#include "engine/clangd/incidents.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/values.h"
#include "engine/clangd/watchdogs.h"
#include "zuvolibs/os/process.h"

namespace engine::clangd {

using json = nlohmann::json;

ClangdWatch::ClangdWatch(Peer& peer, EngineState& state, Parts parts, base::Clock clock)
    : peer_(peer),
      state_(state),
      watches_(parts.watches),
      restarts_(parts.restarts),
      quarantine_(parts.quarantine),
      background_units_(parts.background_units),
      preparation_(parts.preparation),
      clock_(std::move(clock)) {}

void ClangdWatch::start(Host& host, event::Sink sink) {
  host_ = &host;
  event_sink_ = std::move(sink);
}

void ClangdWatch::heard(Time now, bool ok) {
  last_heard_ = now;
  watches_.stall().clear();
  if (ok) watches_.result(now);
}

bool ClangdWatch::samples_threads_() const {
  return watches_.samples_threads(peer_.requests_sent() || state_.documents.any_awaiting() ||
                                  state_.documents.any_typing());
}

void ClangdWatch::stall_step(Time now) {
  StallSample const sample = watches_.stall().step(now, state_.lifecycle.ready() && peer_.clangd_running(),
                                                   watches_.cpu().running(), peer_.oldest_unanswered(), last_heard_);
  if (sample != StallSample::none) read_cpu_(sample == StallSample::end_of_watch);
}

void ClangdWatch::read_cpu_(bool end_of_watch) {
  Process::CpuReader reader = peer_.clangd_cpu_reader();
  if (!watches_.cpu().read(
          std::move(reader), event_sink_,
          {.generation = state_.lifecycle.generation(), .end_of_watch = end_of_watch, .seconds = std::nullopt}))
    watches_.stall().clear();
}

void ClangdWatch::preparation_cpu_step(Time now) {
  auto const due = preparation_.cpu_read_due();
  if (!due || *due > now || watches_.cpu().running()) return;
  // Without a reading the lines alone tell progress; the next try waits
  // its turn.
  if (!state_.lifecycle.ready() ||
      !watches_.cpu().read(peer_.clangd_cpu_reader(), event_sink_,
                           {.generation = state_.lifecycle.generation(), .seconds = std::nullopt, .preparation = true}))
    preparation_.cpu_read(now, std::nullopt);
}

void ClangdWatch::preparation_cpu_read(std::optional<double> seconds) {
  if (preparation_.cpu_read(clock_.now(), seconds))
    base::log::debug("clangd ({}) logged no module work lately but keeps a processor busy: preparation goes on",
                     host_->root_directory());
}

void ClangdWatch::cpu_read(bool end_of_watch, std::optional<double> seconds) {
  if (!state_.lifecycle.ready()) return;
  Time const now = clock_.now();
  StallJudgement const v = watches_.stall().judge(now, end_of_watch, seconds, peer_.oldest_unanswered(), last_heard_);
  std::string const& root = host_->root_directory();
  if (v.kind == StallJudgement::Kind::none) return;
  if (v.kind == StallJudgement::Kind::busy) {
    base::log::debug(
        "clangd ({}) has left a request unanswered for {:.0f} s and is busy, not stuck: {:.2f} s of CPU in the last "
        "{:.0f} s",
        root, v.unanswered_seconds, v.cpu_seconds, v.watched_seconds);
    return;
  }
  json const details = {{"unansweredSeconds", v.unanswered_seconds},
                        {"watchedSeconds", v.watched_seconds},
                        {"cpuSeconds", v.cpu_seconds}};
  host_->record_event("engine-stuck", details);
  peer_.record_incident("engine-stuck", details, peer_.unanswered_files());
  constexpr std::string_view REASON = "clangd stopped answering and used no CPU: it was stuck";
  if (restarts_.restart_gate().at_cap(now, RestartCause::recovery)) {
    // At the cap the restart waits for the gate; one request per clangd.
    if (!watches_.stall().restart_asked()) peer_.request_restart(REASON, RestartCause::recovery);
    watches_.stall().note_restart_asked();
    return;
  }
  base::log::warning(
      "clangd ({}) has left a request unanswered for {:.0f} s and used {:.2f} s of CPU in the last {:.0f} s: it is "
      "stuck, not busy; restarting it",
      root, v.unanswered_seconds, v.cpu_seconds, v.watched_seconds);
  state_.issues.add(
      {"engine-timeout", "clangd stopped making progress; it was restarted", "marnel.restartServer", "engine"});
  peer_.request_restart(REASON, RestartCause::recovery);
}

void ClangdWatch::spin_step(Time now) {
  if (!state_.lifecycle.ready()) return;
  for (SpinWatch::Spin const& spin : watches_.spin_watch().check(now)) {
    std::string path;
    for (DocumentView const& doc : host_->documents())
      if (doc.uri == spin.file) path = doc.path;
    if (path.empty()) continue;
    double const building = static_cast<double>(spin.elapsed_ms) / 1000.0;
    double const budget = static_cast<double>(spin.limit_ms) / 1000.0;
    // A build that waits for modules clangd builds meanwhile, in worker
    // processes among them, is long, not spinning.
    if (auto work = preparation_.last_module_work_at();
        work && *work >= now - std::chrono::milliseconds(spin.elapsed_ms)) {
      base::log::debug(
          "clangd ({}) has built {} for {:.0f} s, past its {:.0f} s budget, while building modules: not judged",
          host_->root_directory(), base::file_name(path), building, budget);
      continue;
    }
    base::log::warning(
        "clangd ({}) has built {} for {:.0f} s, past its {:.0f} s budget, while the editor waited on it: it will not "
        "finish it",
        host_->root_directory(), base::file_name(path), building, budget);
    json const details = {{"file", path}, {"buildingSeconds", building}, {"budgetSeconds", budget}};
    host_->record_event("engine-spin", details);
    peer_.record_incident("engine-spin", details, {path});
    std::string const key = key_of(path);
    if (quarantine_.contains(key)) {
      // Set aside already, and still built: only a restart stops it.
      peer_.note_spin(key, spin.text_hash);
      peer_.reclaim_spin(path);
    } else {
      peer_.set_file_aside(path, "clangd would not finish building it", Reclaim::spin, false, spin.text_hash);
    }
  }
}

void ClangdWatch::files_check_step(Time now) {
  // Only a running clangd is judged; the next one starts its own watch.
  if (!state_.lifecycle.ready()) return;
  FilesCheckInput input;
  input.now = now;
  for (DocumentView const& doc : host_->documents()) {
    Document const* record = state_.documents.find(doc.uri);
    if (doc.path.empty() || record == nullptr || !record->opened_at || !record->awaiting_first_diagnostics) continue;
    input.files.push_back({doc.path, doc.text, *record->opened_at, record->state.value_or("")});
  }
  input.compile_failed_at = peer_.compile_failed_at();
  // A file waits on the modules it imports: while they are being prepared,
  // or preparation went forward lately, its silence is no fault of its own.
  input.preparing = preparation_.primer().running() != 0;
  input.preparation_progress_at = preparation_.progress_at();
  input.building_background = background_units_.building() != 0;
  input.progress = watches_.progress(background_units_.last_build_at());
  input.progress.push_back(preparation_.progress_at());
  FilesCheck const check = check_files_without_diagnostics(input);
  if (check.next_at) watches_.arm_files_check(*check.next_at);
  for (FileToSetAside const& file : check.aside)
    peer_.set_file_aside(file.path, file.reason, file.for_failed_module ? Reclaim::keep : Reclaim::restart,
                         file.for_failed_module, std::nullopt);
  if (!check.busy_without_progress || restarts_.at() || !watches_.first_progress_restart(state_.lifecycle.generation()))
    return;
  base::log::warning("clangd ({}) has kept every open file queued and finished nothing for {} s; restarting it",
                     host_->root_directory(), check.idle_seconds);
  json const details = {{"seconds", check.idle_seconds}, {"awaiting", state_.documents.awaiting_count()}};
  host_->record_event("engine-busy-without-progress", details);
  peer_.record_incident("engine-busy-without-progress", details, peer_.unanswered_files());
  state_.issues.add(
      {"engine-timeout", "clangd stopped making progress; it was restarted", "marnel.restartServer", "engine"});
  peer_.request_restart("clangd was busy for minutes without finishing anything", RestartCause::recovery);
}

void ClangdWatch::thread_sample_step(Time now) {
  if (!state_.lifecycle.ready() || !watches_.take_thread_sample(now)) return;
  std::optional<std::uint64_t> pid = peer_.clangd_pid();
  if (!pid) return;
  watches_.worker_threads().sample(now, os::process::threads(*pid));
  if (watches_.orphan_restart_asked(state_.lifecycle.generation()) || watches_.worker_threads().empty() ||
      restarts_.at())
    return;
  std::optional<OrphanSpin> orphan = watches_.orphan(now);
  if (!orphan) return;
  watches_.note_orphan_restart(state_.lifecycle.generation());
  base::log::warning("clangd ({}) has kept a core busy for {} s on {}, which it is not building; restarting it",
                     host_->root_directory(), orphan->seconds, orphan->file);
  json const details = {{"file", orphan->file}, {"seconds", orphan->seconds}};
  host_->record_event("engine-orphan-spin", details);
  peer_.record_incident("engine-orphan-spin", details, peer_.unanswered_files());
  state_.issues.add(
      {"engine-timeout", "clangd stopped making progress; it was restarted", "marnel.restartServer", "engine"});
  peer_.request_restart("clangd kept building a file it had let go of", RestartCause::recovery);
}

bool ClangdWatchAdaptor::clangd_running() const { return child_.has_process(); }

Process::CpuReader ClangdWatchAdaptor::clangd_cpu_reader() const { return child_.cpu_reader(); }

std::optional<std::uint64_t> ClangdWatchAdaptor::clangd_pid() const { return child_.pid(); }

void ClangdWatchAdaptor::request_restart(std::string_view reason, RestartCause cause) {
  child_.request_restart(reason, cause);
}

void ClangdWatchAdaptor::reclaim_spin(std::string const& file) { child_.reclaim_spin(file); }

void ClangdWatchAdaptor::set_file_aside(std::string const& file, std::string const& why, Reclaim reclaim,
                                        bool for_failed_module, std::optional<std::uint64_t> content_hash) {
  aside_.set_aside(file, why, reclaim, for_failed_module, content_hash, false);
}

void ClangdWatchAdaptor::note_spin(std::string const& key, std::uint64_t text_hash) {
  aside_.note_spin(key, text_hash);
}

bool ClangdWatchAdaptor::requests_sent() const { return road_.any_sent(); }

std::optional<ClangdWatch::Time> ClangdWatchAdaptor::oldest_unanswered() const { return road_.oldest_unanswered(); }

std::vector<std::string> ClangdWatchAdaptor::unanswered_files() const { return road_.files(); }

std::map<std::string, ClangdWatch::Time> const& ClangdWatchAdaptor::compile_failed_at() const {
  return failures_.compile_failed_at();
}

void ClangdWatchAdaptor::record_incident(std::string const& kind, json detail, std::vector<std::string> const& files) {
  incidents_.record(kind, std::move(detail), files, true);
}

}  // namespace engine::clangd
