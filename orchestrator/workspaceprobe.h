// The one way tests reach inside a workspace: the parts it owns and the few
// deadlines, counters and steps of its own that a test has to see or make.
//
// Production code never uses it. Tests go through the workspace's public
// surface where that is enough; what they need beyond it is named here, one
// accessor each, so that the layout of Workspace::Impl stays private and a
// change to it touches this file's source, not the tests. Those of the
// project model, the kits and the plan are on its side Model (model()).
// Everything here is for the thread that drives the workspace (the test's
// own). Deadlines are only shown: a test that wants one to pass moves the
// workspace's clock (SessionOptions::clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/cache/cachetasks.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/highlights.h"
#include "orchestrator/documents/tokens.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/incidents/autobundles.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/routing/answering.h"
#include "orchestrator/routing/prefetchpace.h"
#include "orchestrator/routing/requestrecords.h"
#include "orchestrator/routing/wordanswers.h"
#include "orchestrator/status/report.h"
#include "orchestrator/workspace.h"
#include "project/model.h"
#include "spec/kit.h"

namespace orchestrator {

class WorkspaceProbe {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Loader = std::function<project::ProjectModel(std::string const&, project::LoadOptions const&)>;
  explicit WorkspaceProbe(Workspace& workspace) : impl_(*workspace.impl_) {}

  // Lifecycle and the engines' host.
  engine::Host& host();
  SessionOptions& options();
  // The loader of the load threads.
  void set_loader(Loader loader);
  lsp::json const& client_params() const;
  bool polling() const;
  // May be pointed elsewhere, to see what the workspace does without one.
  std::string& cache_directory();
  // The cache folder and the lease on it.
  CacheFolder& cache_folder();

  // Documents.
  DocumentStore const& documents() const;
  std::uint64_t changes_applied() const;
  highlights::Store& kept_tokens();
  std::optional<Time> const& tokens_refresh_at() const;
  std::size_t token_rechecks() const;
  std::size_t engine_diagnostics_of(std::string const& engine) const;
  WatchPatterns& watch_patterns();
  std::map<std::string, lsp::json, std::less<>> const& review_diagnostics() const;
  bool review_running() const;
  void set_review_output_limit(std::uint64_t bytes);

  // Routing and answers. Jobs are counted in the order they were made.
  std::size_t jobs() const;
  std::optional<Time> const& job_deadline(std::size_t index) const;
  Time job_started(std::size_t index) const;
  // The answer cache knew the job's question and had an answer for it.
  bool job_found_kept_answer(std::size_t index) const;
  void add_read_only_file(std::string const& path);
  RequestRecords& request_records();
  std::map<std::string, std::string, std::less<>> const& not_formatted() const;
  answering::Layer& answers();
  std::string answer_fingerprint(std::string const& path, std::string const& text) const;
  std::size_t backgrounds() const;
  WordAnswers& word_answers();
  std::size_t late_completions() const;
  std::uint64_t from_word() const;
  std::uint64_t late_arrived() const;
  std::uint64_t late_served() const;
  std::uint64_t receiver_requests() const;
  // Where and when the user last asked, and the pace of asking ahead.
  PrefetchPace& prefetch();
  void prefetch_due(Time now);

  // The project model, the kits and the plan.
  class Model;
  Model model();

  // Status.
  StatusReporter& reporter();
  void update_status();

  // Cache.
  CacheTasks& cache_tasks();
  bool start_cache_task(std::string_view origin, std::int64_t older_than, bool report_only);
  lsp::json cache_fragment() const;
  lsp::json cache_prompt_facts() const;

  // Incidents.
  Journal& journal();
  AutoBundles& auto_bundles();
  void request_auto_bundles();

 private:
  Workspace::Impl& impl_;
};

// The probe's side of the project model, the kits and the plan: the model
// road's deadlines, evidence and steps, the target selection, the kits'
// install and the plan's replans.
class WorkspaceProbe::Model {
 public:
  explicit Model(Workspace::Impl& impl) : impl_(impl) {}

  void start_model_load();
  bool model_is_provisional() const;
  std::string const& model_origin() const;
  std::string const& stale_reason() const;
  std::uint64_t load_failures() const;
  std::int64_t& producer_ms();
  std::optional<Time> const& use_cached_at() const;
  std::optional<Time> const& reload_at() const;
  bool reload_for_structure() const;
  std::set<std::string, std::less<>> const& structure_edits() const;
  std::map<std::string, Time, std::less<>> const& typed_at() const;
  // The file of this path key is typed in now, by the workspace's clock, as
  // a change to its document notes it.
  void note_typing(std::string const& key);
  // No reload is pending.
  void forget_reload();
  void schedule_reload(bool for_structure, std::vector<std::string> const& edited);
  void defer_reload_while_typing(Time now);
  bool input_unchanged(std::string const& path);
  std::map<std::string, std::string, std::less<>> input_digests() const;
  void remove_producer_states();
  void replan();
  // A replan that plans the whole project, whatever changed.
  void replan_from_scratch();
  // Replans that patched the last plan.
  std::uint64_t plans_patched() const;
  std::optional<Time> const& replan_at() const;
  std::optional<Time> const& engine_wait_at() const;
  bool engine_wait_over() const;
  bool refresh_target_selection();
  lsp::json target_selection_json() const;
  project::TargetSelection const& target_selection() const;
  bool selection_running() const;
  std::optional<Time> const& selection_retry_at() const;
  std::optional<Time> const& input_watch_at() const;
  bool load_waits_for_selection() const;
  std::int32_t selection_generation() const;
  std::string const& needs_download() const;
  std::optional<Time> const& download_retry_at() const;
  lsp::json const& last_online_run() const;
  bool kit_installing() const;
  std::string kit_missing_message() const;
  std::optional<spec::Kit> const& kit() const;
  std::optional<Time> kit_deadline() const;
  lsp::json const& kit_install_outcome() const;
  void note_build_program_changed(std::string const& path);
  void check_build_program();
  std::optional<Time> const& build_program_check() const;
  std::string const& build_program_notice() const;
  std::string const& changed_build_program() const;

 private:
  Workspace::Impl& impl_;
};

}  // namespace orchestrator
