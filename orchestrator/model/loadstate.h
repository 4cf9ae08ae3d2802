// Where the workspace stands in loading its project model: whether a load
// runs and what comes after it, whether it runs online, what is adopted
// once the analysis target is chosen, and what is noted only once.
//
// The loads themselves run on the workers (modelload.cpp); this record is
// what the session thread decides from, so each decision the load road takes
// is one call here: a load asked for while one runs becomes a reload after
// it, a load counts as offline unless it was asked to fetch, the failure
// back-off grows, and a manual reload is let through at most every 30 s.
//
// Session thread only, like the rest of the workspace's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "lsp/jsonrpc.h"

namespace orchestrator {

class ModelLoadState {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // How a load that starts now runs.
  struct Start {
    // Allowed to fetch what the producer needs.
    bool online = false;
    // Online only because the user asked for it this once.
    bool online_run = false;
  };

  // A load asked for while one runs: true, and a reload follows it.
  bool defer_to_running_load();
  // The load starts; `always_online` is the session's setting.
  Start begin(bool always_online);
  // The load's model (or its failure) came back.
  void finished() { model_loading_ = false; }

  // The one reload owed after the running load; reading it clears it.
  bool take_reload_after_load() { return std::exchange(reload_after_load_, false); }
  void owe_reload_after_load() { reload_after_load_ = true; }
  void drop_reload_after_load() { reload_after_load_ = false; }

  // The cache was reset: the next load forgets the producers' states first.
  void reset_producer_states() { producer_reset_pending_ = true; }
  bool take_producer_reset() { return std::exchange(producer_reset_pending_, false); }

  // The user asked to fetch what the producer needs; false while such a run
  // is going, or when nothing is to be fetched. The offline retry waits for
  // the run's answer.
  bool ask_online(bool needs_download);
  // The online run ended: whether the load that ended was one.
  bool take_online_run() { return std::exchange(online_run_, false); }
  void record_online_run(lsp::json record) { last_online_run_ = std::move(record); }
  // Whether the loaded model still needs a download. The status may offer
  // to fetch it only when the load that found it was offline; until it is
  // fetched the producer is asked again offline, later each time.
  void note_needs_download(bool needs, Time now);
  // True once, when the offline retry is due.
  bool download_retry_due(Time now);

  // Loads in a row that failed outright; the seconds before the next try.
  std::int64_t load_failed();
  void load_succeeded() { load_failures_ = 0; }
  // A database the load found invalid: read again, as the attempt returned,
  // while it was written a moment ago, at most REREADS times in a row.
  static constexpr std::int32_t REREADS = 5;
  std::optional<std::int32_t> reread(bool written_recently);
  void database_valid() { reread_attempts_ = 0; }
  // A reload the user asked for; false when the last one is under 30 s old.
  bool manual_reload_allowed(Time now);

  // True the first time only: a scan of the sources is started once.
  bool start_inferred() { return !std::exchange(inferred_started_, true); }
  // True the first time a model is taken in since the workspace started.
  bool note_startup_model() { return !std::exchange(startup_model_noted_, true); }
  void restart() { startup_model_noted_ = false; }

  // A cached model waits for the analysis target to be chosen.
  void adopt_after_selection(bool waits) { adopt_after_selection_ = waits; }

  // A scheduled reload: whether it is one for a change of module structure.
  void reload_for_structure(bool value) { reload_for_structure_ = value; }
  // A structure reload does not replace a build-input reload already due.
  bool structure_reload_waits(bool reload_due) const { return reload_due && !reload_for_structure_; }

  bool model_loading() const { return model_loading_; }
  bool serving_without_model() const { return serving_without_model_; }
  bool reload_after_load() const { return reload_after_load_; }
  bool online_run() const { return online_run_; }
  bool last_load_offline() const { return last_load_offline_; }
  bool needs_download_offline() const { return needs_download_offline_; }
  bool adopt_after_selection() const { return adopt_after_selection_; }
  bool reload_for_structure() const { return reload_for_structure_; }
  lsp::json const& last_online_run() const { return last_online_run_; }
  std::uint64_t load_failures() const { return load_failures_; }
  std::optional<Time> const& download_retry_at() const { return download_retry_at_; }

 private:
  bool model_loading_ = false;
  // A model load ended without a model: the workspace serves without one.
  bool serving_without_model_ = false;
  bool reload_after_load_ = false;
  bool producer_reset_pending_ = false;
  bool online_requested_ = false;
  bool online_run_ = false;
  bool last_load_offline_ = true;
  bool needs_download_offline_ = false;
  bool adopt_after_selection_ = false;
  bool inferred_started_ = false;
  bool startup_model_noted_ = false;
  bool reload_for_structure_ = false;
  lsp::json last_online_run_;
  std::uint64_t load_failures_ = 0;
  std::int32_t reread_attempts_ = 0;
  std::uint64_t download_retries_ = 0;
  std::optional<Time> download_retry_at_;
  std::optional<Time> last_manual_reload_;
};

}  // namespace orchestrator
