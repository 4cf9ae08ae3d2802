// The clangd process the engine runs, from its start to its end. A start
// builds clangd's command line, grants it its directories (under the runner,
// whose table of grants lasts the session, so the last starts are kept for
// the user) and sends it the engine's own initialize. A restart goes through
// the restart gate: at once when the gate allows it, else at the gate's
// earliest time; the clangd before is stopped on a thread of its own and the
// next one starts when that thread reports it reaped. An end is noticed,
// waits for clangd's last words (its log read to its end), and is settled:
// its record, the files suspected of it (set aside at once when the
// evidence is conclusive, at a second exit within ten minutes otherwise),
// the kept module files it read before a fault, and the crash ledger.
//
// It owns the process and its configuration, the directories this start
// was granted, the budget of starts, the thread that stops an old clangd,
// clangd's log ring and build times, the watch over what clangd has left to
// save when told to exit, the line that says clangd cannot load, whether a
// start waits for the payload's check, and the exits counted against files.
// It may call: the Peer below (the other parts told of a start, the plan
// held for it, what waits on the request road, the cache volume, the builds
// in flight, the files set aside and kept from clangd, the recent edits,
// the incidents, a clangd that cannot run here), the Host, the engine state
// (the lifecycle, the status issues; it reads the applied plan), the
// restarts, the exit settlement and the crash ledger. Session thread; the
// stop of an old clangd runs on the reaper's thread and reports through the
// event sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/workers.h"
#include "engine/clangd/cachevolume.h"
#include "engine/clangd/engine.h"
#include "engine/clangd/engineevents.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/exitwait.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/ledgerstore.h"
#include "engine/clangd/process.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/restartgate.h"
#include "engine/clangd/restarts.h"
#include "engine/clangd/settlement.h"

namespace engine::clangd {

// The member `key` of `value` when it is an object, to change in place.
nlohmann::json* object_member(nlohmann::json& value, std::string_view key);

// It is the cache volume's Peer: a volume that cannot hold clangd gives it
// up or restarts it, and both are the child's own operations.
class ClangdChild final : public CacheVolume::Peer {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // A clangd is about to start: what the other parts kept of the clangd
    // before is forgotten.
    virtual void clangd_starting() = 0;
    // The session with the clangd that ended or is stopped is over.
    virtual void session_ended() = 0;
    // clangd said it cannot run here, and it ended before initialize.
    virtual void become_incompatible(std::string const& line) = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public EngineAnswers {
   public:
    // The plan held for this start is applied and the engine database
    // published for it; false when the database could not be written.
    virtual bool start_on_plan() = 0;
    // clangd is started with its modules support.
    virtual bool modules_support() const = 0;
    // The directories the plan names, which a confined clangd is granted.
    virtual std::vector<std::string> const& planned_directories() const = 0;
    // A restart begins: what clangd's log said of its scans goes.
    virtual void restarting() = 0;

    // Every request waiting for clangd (queued, held, behind typing) is
    // declined.
    virtual void decline_waiting() = 0;
    // The id of the engine's own initialize, owed a reply by `deadline`.
    virtual std::int64_t own_initialize(Time deadline) = 0;
    // The editor's requests the ending clangd had not answered.
    virtual std::vector<RequestRoad::Unanswered> unanswered_requests() const = 0;

    // Where clangd keeps its files on the cache volume.
    virtual std::string const& clangd_database_directory() const = 0;
    virtual void move_stale_builds_aside() = 0;
    // clangd said the cache volume is full; one that ended on it is left
    // stopped until there is room.
    virtual bool volume_full() const = 0;
    virtual bool left_stopped_for_room() const = 0;
    virtual void stop_on_full_volume(Time now) = 0;
    // The files clangd was building, in the order they began; forgotten
    // once taken.
    virtual std::vector<std::string> take_builds_in_flight() = 0;

    // The file is kept from clangd for its text on disk.
    virtual bool unsafe_on_disk(std::string const& key) const = 0;
    virtual bool edited_recently(std::string const& path, Time now) const = 0;
    virtual std::optional<Time> last_edit_at() const = 0;
    // A file suspected of an exit is set aside until its edits; `context`
    // joins its record.
    virtual void set_aside_after_exit(std::string const& file, std::string const& why, bool from_disk,
                                      nlohmann::json const& context) = 0;
    // The files set aside changed: the status says so.
    virtual void aside_changed() = 0;
    // An incident without clangd's process, which has ended or is left to
    // the restart gate.
    virtual void record_incident_without_process(std::string const& kind, nlohmann::json const& detail,
                                                 std::vector<std::string> const& files) = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    Restarts& restarts;
    ExitSettlement& exits;
    LedgerStore& crash_ledger;
  };

  ClangdChild(Peer& peer, Options const& options, EngineState& state, Parts parts);

  // The host, the sink the process's threads post to and the engine
  // database's folder are known once the engine starts.
  void attach(Host& host, event::Sink sink, std::string database_directory);
  // The module cache of the workspace folder's database, which this
  // instance's database links to: a confined clangd is granted it writable.
  void grant_shared_module_cache(std::string folder) { shared_module_cache_ = std::move(folder); }

  // -- Starts.
  // Starts clangd, or waits for the payload's check to find it sound.
  void start();
  // The payload was checked: a start that waited for it goes on.
  void payload_checked();
  // The payload was found corrupt, by the session's check or before it.
  bool payload_corrupt() const;
  bool payload_pending() const;
  // clangd is not started again: the status carries the issue.
  void give_up(Issue issue) override;

  // -- The running clangd.
  // To the running clangd; an error when none runs.
  std::expected<void, base::Error> send(nlohmann::json message);
  // "exit" to a running clangd before its input is closed.
  void send_exit();
  bool has_process() const { return process_ != nullptr; }
  std::optional<std::uint64_t> pid() const { return process_ ? process_->pid() : std::nullopt; }
  Process::CpuReader cpu_reader() const { return process_ ? process_->cpu_reader() : Process::CpuReader(); }
  // clangd's log said it cannot load; an end before initialize is then not a crash.
  void load_failed(std::string line) { load_failure_ = std::move(line); }

  // -- Restarts.
  // Stops this clangd and starts the next, unless the last starts are kept
  // for the user.
  void restart(std::string_view reason, RestartCause cause) override;
  // A restart at once when the gate allows it, else at its earliest time.
  void request_restart(std::string_view reason, RestartCause cause);
  // A recovery restart at the restart gate's earliest time.
  void schedule_restart(std::string_view reason);
  // A restart for a new plan, two seconds on at least, when the gate allows.
  void schedule_plan_restart(std::string const& reason);
  void set_restart(Time at, std::string_view reason, RestartCause cause, std::string_view event, Time now);
  // A clangd that will not finish a file it was told to let go of is
  // restarted, past the restart cap when need be.
  void reclaim_spin(std::string const& file);

  // -- Ends.
  // The running clangd's output ended: what it was asked and building is
  // kept for the settlement, and its next start is scheduled.
  void closed();
  // The output and log of that clangd were read to their end and it was
  // reaped: its exit, if it waits, is accounted for now, with all clangd said.
  void ended(std::int32_t generation, std::optional<os::process::exit_status> status);
  // The exit noticed is accounted for; `reaped` is the status the reaper
  // read of the stopped clangd.
  void settle_exit(std::optional<os::process::exit_status> reaped = std::nullopt);
  // The user's restart: the exits counted against files are forgotten.
  void forget_exit_strikes() { exit_strikes_.clear(); }
  // The engine shuts down: clangd is told to exit, given a short while to
  // save, and stopped; the reaper's stop is waited for.
  void shut_down();
  // Stops clangd now, within half a second, without the reaper.
  void stop();
  // Waits for the reaper's stop; then stops clangd at once. For the
  // engine's destructor.
  void finish_reaping() { reaper_.finish(); }
  void stop_at_once() {
    if (process_) process_->stop(0);
  }

  // -- Readings.
  ProcessConfig const& config() const { return process_config_; }
  std::vector<Grant> const& grants() const { return grants_; }
  // clangd runs under the runner on the directories granted it.
  bool confined_to_grants() const { return held_to_grants(options_); }
  StartBudget const& start_budget() const { return start_budget_; }
  // Grant-table slots a start spends.
  std::uint64_t slots_per_start() const;
  LogRing const& log() const { return *log_ring_; }
  BuildTimesLog const& build_times() const { return *build_times_; }

 private:
  Time now_() const { return options_.clock.now(); }
  void grant_directories_(ProcessConfig& config);
  void toolchain_module_store_(ProcessConfig& config);
  void start_failed_(std::string const& message);
  // Nothing waits for clangd any more: what waited is declined and the
  // host told the engine settled.
  void settle_without_clangd_();
  // Waits, within the bound, until clangd has ended or has nothing left to
  // save; what is left of the bound.
  std::int64_t wait_for_exit_(std::int64_t bound_ms);
  void note_backoff_(std::string_view reason, RestartCause cause, Time earliest);
  bool withhold_restart_(std::string_view reason, RestartCause cause);
  std::vector<std::string> set_kept_modules_aside_();
  std::string reproduce_command_(std::string const& file) const;

  Peer& peer_;
  Options const& options_;
  EngineState& state_;
  Restarts& restarts_;
  ExitSettlement& exits_;
  LedgerStore& crash_ledger_;
  Host* host_ = nullptr;
  event::Sink event_sink_;
  std::string database_directory_;
  std::string shared_module_cache_;

  std::shared_ptr<LogRing> log_ring_;
  std::shared_ptr<BuildTimesLog> build_times_ = std::make_shared<BuildTimesLog>();
  // Of the running clangd: whether, told to exit, it has anything left to save.
  std::shared_ptr<ExitWatch> exit_watch_;
  ProcessConfig process_config_;
  // The directories the current clangd was granted (none when it runs
  // outside the runner or is given everything).
  std::vector<Grant> grants_;
  StartBudget start_budget_;
  std::string load_failure_;
  bool start_waits_for_payload_ = false;  // clangd starts once the payload is found sound
  Time payload_wait_began_{};             // when that wait began
  std::map<std::string, Time> exit_strikes_;
  // The owner finishes it before the members go.
  base::SerialWorker reaper_;
  // Declared last: destroyed first, so no callback of a live clangd
  // outlives the state it would post about.
  std::unique_ptr<Process> process_;
};

}  // namespace engine::clangd
