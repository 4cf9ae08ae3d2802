#include "orchestrator/workspaceprobe.h"

#include <iterator>

#include "base/path.h"
#include "orchestrator/workspaceimpl.h"

namespace orchestrator {

namespace {

template <typename Map>
auto& nth(Map& map, std::size_t index) {
  return std::next(map.begin(), static_cast<std::ptrdiff_t>(index))->second;
}

}  // namespace

engine::Host& WorkspaceProbe::host() { return impl_.host; }
SessionOptions& WorkspaceProbe::options() { return impl_.options; }
void WorkspaceProbe::set_loader(Loader loader) { impl_.model_road.loader_ = std::move(loader); }
lsp::json const& WorkspaceProbe::client_params() const { return impl_.client_params; }
bool WorkspaceProbe::polling() const { return impl_.watch_polling.polling(); }
std::string& WorkspaceProbe::cache_directory() { return impl_.cache_folder.cache_directory_; }
CacheFolder& WorkspaceProbe::cache_folder() { return impl_.cache_folder; }

DocumentStore const& WorkspaceProbe::documents() const { return impl_.documents; }
std::uint64_t WorkspaceProbe::changes_applied() const { return impl_.changes_applied; }
highlights::Store& WorkspaceProbe::kept_tokens() { return impl_.kept_tokens; }
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::tokens_refresh_at() const {
  return impl_.token_requests.refresh_at();
}
std::size_t WorkspaceProbe::token_rechecks() const { return impl_.token_requests.rechecks_.size(); }
std::size_t WorkspaceProbe::engine_diagnostics_of(std::string const& engine) const {
  return impl_.engine_diagnostics.count_of(engine);
}
WatchPatterns& WorkspaceProbe::watch_patterns() { return impl_.watch_polling.patterns(); }
std::map<std::string, lsp::json, std::less<>> const& WorkspaceProbe::review_diagnostics() const {
  return impl_.reviews.findings();
}
bool WorkspaceProbe::review_running() const { return impl_.reviews.running(); }
void WorkspaceProbe::set_review_output_limit(std::uint64_t bytes) { impl_.reviews.set_output_limit(bytes); }

std::size_t WorkspaceProbe::jobs() const { return impl_.jobs.size(); }
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::job_deadline(std::size_t index) const {
  return nth(impl_.jobs, index).deadline;
}
WorkspaceProbe::Time WorkspaceProbe::job_started(std::size_t index) const { return nth(impl_.jobs, index).started; }
bool WorkspaceProbe::job_found_kept_answer(std::size_t index) const { return nth(impl_.jobs, index).found.has_value(); }
void WorkspaceProbe::add_read_only_file(std::string const& path) { impl_.read_only.add(path); }
RequestRecords& WorkspaceProbe::request_records() { return impl_.request_records; }
std::map<std::string, std::string, std::less<>> const& WorkspaceProbe::not_formatted() const {
  return impl_.not_formatted;
}
answering::Layer& WorkspaceProbe::answers() { return *impl_.answers; }
std::string WorkspaceProbe::answer_fingerprint(std::string const& path, std::string const& text) const {
  return impl_.answer_fingerprint(path, text);
}
std::size_t WorkspaceProbe::backgrounds() const { return impl_.awaited.checks(); }
WordAnswers& WorkspaceProbe::word_answers() { return impl_.word_answers; }
std::size_t WorkspaceProbe::late_completions() const { return impl_.awaited.lates(); }
std::uint64_t WorkspaceProbe::from_word() const { return impl_.from_word; }
std::uint64_t WorkspaceProbe::late_arrived() const { return impl_.awaited.late_arrived(); }
std::uint64_t WorkspaceProbe::late_served() const { return impl_.awaited.late_served(); }
std::uint64_t WorkspaceProbe::receiver_requests() const { return impl_.prefetcher.receiver_requests(); }
PrefetchPace& WorkspaceProbe::prefetch() { return impl_.prefetcher.pace(); }
void WorkspaceProbe::prefetch_due(Time now) {
  impl_.prefetcher.due(now, !impl_.jobs.empty() || impl_.awaited.checks() > 0);
}

WorkspaceProbe::Model WorkspaceProbe::model() { return Model(impl_); }

void WorkspaceProbe::Model::start_model_load() { impl_.model_road.start_load(); }
bool WorkspaceProbe::Model::model_is_provisional() const { return impl_.model_road.provisional(); }
std::string const& WorkspaceProbe::Model::model_origin() const { return impl_.model_road.model_origin(); }
std::string const& WorkspaceProbe::Model::stale_reason() const { return impl_.model_road.stale_reason(); }
std::uint64_t WorkspaceProbe::Model::load_failures() const { return impl_.model_road.load_state().load_failures(); }
std::int64_t& WorkspaceProbe::Model::producer_ms() { return impl_.model_road.producer_ms_; }
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::use_cached_at() const {
  return impl_.model_road.use_cached_at_;
}
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::reload_at() const {
  return impl_.model_road.reload_at();
}
bool WorkspaceProbe::Model::reload_for_structure() const {
  return impl_.model_road.load_state().reload_for_structure();
}
std::set<std::string, std::less<>> const& WorkspaceProbe::Model::structure_edits() const {
  return impl_.model_road.structure_edits_;
}
std::map<std::string, WorkspaceProbe::Time, std::less<>> const& WorkspaceProbe::Model::typed_at() const {
  return impl_.typed_at;
}
void WorkspaceProbe::Model::note_typing(std::string const& key) { impl_.typed_at[key] = impl_.steady_now(); }
void WorkspaceProbe::Model::forget_reload() { impl_.model_road.reload_at_.reset(); }
void WorkspaceProbe::Model::schedule_reload(bool for_structure, std::vector<std::string> const& edited) {
  impl_.model_road.schedule_reload(for_structure, edited);
}
void WorkspaceProbe::Model::defer_reload_while_typing(Time now) { impl_.model_road.defer_reload_while_typing(now); }
bool WorkspaceProbe::Model::input_unchanged(std::string const& path) { return impl_.model_road.input_unchanged(path); }
std::map<std::string, std::string, std::less<>> WorkspaceProbe::Model::input_digests() const {
  std::map<std::string, std::string, std::less<>> digests;
  for (auto const& [key_of, input] : impl_.model_road.inputs_)
    if (input.digest) digests.emplace(key_of, input.digest->text);
  return digests;
}
void WorkspaceProbe::Model::remove_producer_states() { impl_.model_road.remove_producer_states(); }
void WorkspaceProbe::Model::replan() { impl_.planning.replan(); }
void WorkspaceProbe::Model::replan_from_scratch() { impl_.planning.replan_from_scratch(); }
std::uint64_t WorkspaceProbe::Model::plans_patched() const { return impl_.planning.plans_patched(); }
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::replan_at() const {
  return impl_.planning.replan_at();
}
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::engine_wait_at() const {
  return impl_.model_road.engine_wait_at_;
}
bool WorkspaceProbe::Model::engine_wait_over() const { return impl_.model_road.engine_wait_over_; }
bool WorkspaceProbe::Model::refresh_target_selection() { return impl_.model_road.refresh_target_selection(); }
lsp::json WorkspaceProbe::Model::target_selection_json() const { return impl_.model_road.target_selection_json(); }
project::TargetSelection const& WorkspaceProbe::Model::target_selection() const {
  return impl_.model_road.target_selection();
}
bool WorkspaceProbe::Model::selection_running() const { return impl_.model_road.targets_.running(); }
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::selection_retry_at() const {
  return impl_.model_road.targets_.retry_at();
}
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::input_watch_at() const {
  return impl_.model_road.targets_.input_watch_at();
}
bool WorkspaceProbe::Model::load_waits_for_selection() const { return impl_.model_road.load_waits_for_selection_; }
std::int32_t WorkspaceProbe::Model::selection_generation() const { return impl_.model_road.targets_.generation(); }
std::string const& WorkspaceProbe::Model::needs_download() const { return impl_.model_road.needs_download(); }
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::download_retry_at() const {
  return impl_.model_road.load_state().download_retry_at();
}
lsp::json const& WorkspaceProbe::Model::last_online_run() const {
  return impl_.model_road.load_state().last_online_run();
}
bool WorkspaceProbe::Model::kit_installing() const { return impl_.kits.installing(); }
std::string WorkspaceProbe::Model::kit_missing_message() const { return impl_.kits.missing_message(); }
std::optional<spec::Kit> const& WorkspaceProbe::Model::kit() const { return impl_.kits.kit(); }
std::optional<WorkspaceProbe::Time> WorkspaceProbe::Model::kit_deadline() const { return impl_.kits.deadline(); }
lsp::json const& WorkspaceProbe::Model::kit_install_outcome() const { return impl_.kits.install_outcome(); }
void WorkspaceProbe::Model::note_build_program_changed(std::string const& path) {
  impl_.model_road.note_build_program_changed(path);
}
void WorkspaceProbe::Model::check_build_program() { impl_.model_road.check_build_program(); }
std::optional<WorkspaceProbe::Time> const& WorkspaceProbe::Model::build_program_check() const {
  return impl_.model_road.programs_.check_at();
}
std::string const& WorkspaceProbe::Model::build_program_notice() const {
  return impl_.model_road.build_program_notice();
}
std::string const& WorkspaceProbe::Model::changed_build_program() const {
  return impl_.model_road.changed_build_program();
}

StatusReporter& WorkspaceProbe::reporter() { return impl_.workspace_status.reporter(); }
void WorkspaceProbe::update_status() { impl_.workspace_status.update(); }

CacheTasks& WorkspaceProbe::cache_tasks() { return impl_.cache_work.tasks(); }
bool WorkspaceProbe::start_cache_task(std::string_view origin, std::int64_t older_than, bool report_only) {
  return impl_.cache_work.start_task(origin, older_than, report_only);
}
lsp::json WorkspaceProbe::cache_fragment() const { return impl_.cache_work.fragment(); }
lsp::json WorkspaceProbe::cache_prompt_facts() const { return impl_.cache_work.prompt_facts(); }

Journal& WorkspaceProbe::journal() { return impl_.journal; }
AutoBundles& WorkspaceProbe::auto_bundles() { return impl_.auto_bundles; }
void WorkspaceProbe::request_auto_bundles() { impl_.request_auto_bundles(); }

}  // namespace orchestrator
