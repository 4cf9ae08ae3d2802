// A workspace's life: construction, start, shut-down and destruction, and the
// facade operations that only forward or combine.
#include "orchestrator/workspace.h"

#include <algorithm>
#include <format>
#include <stdexcept>
#include <vector>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "base/version.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/workspaceimpl.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/linux.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process.h"
#include "zuvolibs/os/windows.h"

namespace orchestrator {

namespace {

base::PathStyle host_style() { return base::host_path_style(); }

LeaseClock lease_time(std::chrono::system_clock::time_point wall) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(wall);
}

// One workspace operation called from outside. The engine answers it
// queued are given once the outermost one returns.
class Turn {
 public:
  explicit Turn(Workspace::Impl& impl) : turn_(impl.answers_due) {}

 private:
  DueAnswers::Turn turn_;
};

}  // namespace

std::string uri_of_params(json const& params) {
  json const* uri = lsp::find_path(params, {"textDocument", "uri"});
  return uri != nullptr && uri->is_string() ? uri->get<std::string>() : std::string();
}

void read_settings(SessionOptions& options) {
  config::settings::Settings const& s = options.settings;
  options.engine_name = s.string_value("engine.name");
  options.build_tool = s.string_value("buildTool");
  options.tool_environment = s.string_value("toolEnvironment");
  options.discover_compilers = s.bool_value("discoverCompilers");
  options.database = s.string_value("database");
  options.zuvo = s.string_value("zuvo");
  options.producer_timeout = s.seconds_value("producerTimeout");
  options.request_timeout_ms = config::settings::saturating_milliseconds(s.seconds_value("requestTimeout"));
  options.format_fallback_style = s.string_value("format.fallbackStyle");
  options.engine_workers = s.string_value("engine.workers");
  options.preamble_storage = s.string_value("engine.preambleStorage");
  options.diagnostics_while_typing = s.string_value("engine.diagnosticsWhileTyping");
  options.answer_cache = s.string_value("answer.cache");
  options.answer_budget_ms = orchestrator::answer_budget_ms(s.string_value("answer.budget"));
  options.answer_prefetch = s.bool_value("answer.prefetch");
  options.answer_agent = s.string_value("answer.agent");
  options.completion_provenance = s.string_value("completion.provenance");
  options.disabled_workarounds = s.list_value("disableWorkaround");
  options.semantic_tokens_modules = s.bool_value("semanticTokens.modules");
  options.semantic_tokens_module_type = s.bool_value("semanticTokens.moduleType");
  options.discovery_mode = s.string_value("buildDiscovery.mode");
  options.discovery_providers = s.list_value("buildDiscovery.providers");
  options.zuvo_target = s.string_value("buildDiscovery.zuvoTarget");
  options.ask_before_download = s.bool_value("buildDiscovery.askBeforeDownload");
  options.prime_implementation_units = s.string_value("index.primeImplementationUnits");
  options.compiler = s.string_value("compiler");
  options.semantic_kit = s.string_value("semanticKit");
}

Workspace::Impl::Impl(std::string root_, std::string key_, SessionOptions options_, engine::PayloadPaths payload_,
                      bool payload_integrity_failed_, bool kits_enabled_, std::string compiler_,
                      std::shared_ptr<EventChannel> channel_, ClientSink& sink_)
    : root(std::move(root_)),
      key(std::move(key_)),
      options(std::move(options_)),
      channel(std::move(channel_)),
      sink(sink_),
      compiler(std::move(compiler_)),
      kits_enabled(kits_enabled_),
      fold_case(base::host_folds_case()),
      payload(std::move(payload_)),
      payload_integrity_failed(payload_integrity_failed_) {
  legend = tokens::build_legend(json());
  auto refilter_switch = os::env::get("MARNEL_COMPLETION_REFILTER");
  refilter = !(refilter_switch && *refilter_switch == "off");

  // A cache directory of another user is refused before anything is read
  // from or written to it; the caller skips this root with the message. One
  // that cannot be made is not: the workspace goes on without its files.
  if (auto claimed = claim_cache_directory(base::cache_directory());
      !claimed && cache_directory_refused(claimed.error()))
    throw std::runtime_error(claimed.error().message);
  cache_folder.open(base::cache_directory(), root, lease_time(wall_now()), steady_now());
  probe_dev_drive();
  {
    answering::Settings settings;
    // Re-using answers as a word is typed is an answer cache too: off
    // with the rest.
    settings.cache = refilter ? options.answer_cache : "off";
    settings.budget = options.answer_budget_ms;
    settings.prefetch = options.answer_prefetch;
    settings.marks = answer::marks_of(options.completion_provenance).value_or(answer::Marks::subtle);
    settings.agents_authoritative = options.answer_agent == "authoritative";
    answers.emplace(
        std::move(settings), answers_folder(), base::join_path(base::cache_directory(), "answers", host_style()),
        [this](std::string const& path) -> std::optional<std::string> {
          if (Document const* document = documents.find_by_path(path)) return document->text;
          return std::nullopt;
        },
        options.clock);
    // Instances sharing the workspace read its answers; only the lease's
    // owner writes them.
    answers->set_may_save(!cache_folder.shared());
    answers->set_root(root);
  }

  if (options.engine_factories) {
    EngineFactories factories = options.engine_factories(options, payload, payload_integrity_failed);
    if (factories.disk) cache_work.use_disk(factories.disk);
    make_native_engine(factories);
    if (factories.core) {
      if (EnginePointer core = factories.core()) {
        core_engine = core.get();
        engines.push_back(std::move(core));
      }
    }
  }
  cache_work.start_task("startup", base::file_time_now(), false);
}

Workspace::Impl::~Impl() {
  closing = true;
  // Answers the engines give while going find no job: none is settled.
  answers_due.enter();
  answer_every_job();
  // The engines go first, while everything they may call back into is still
  // whole; a reply they give while going finds no job.
  while (!engines.empty()) engines.pop_back();
  core_engine = nullptr;
  native_engine = nullptr;
}

void Workspace::Impl::probe_dev_drive() {
  auto probe = options.dev_drive_probe;
  if (!probe && os::host() == os::platform::windows)
    probe = [](std::string const& folder) { return os::windows::on_dev_drive(os::fs::from_utf8(folder)); };
  if (!probe) return;
  // fsutil takes a process start (some 100 ms under Wine): the workspace
  // answers meanwhile, and its status says nothing of the drive until then.
  auto failure = basics.workers.start([probe = std::move(probe), folder = cache_folder.cache_directory(),
                                       channel = channel, key = key, clock = options.clock](std::stop_token stop) {
    os::process::stop_scope scope(std::move(stop));
    std::optional<bool> answer = probe(folder);
    Event event;
    event.kind = Event::Kind::probed_dev_drive;
    event.root = key;
    event.payload = answer ? json(*answer) : json(nullptr);
    event.time = clock.now();
    (void)channel->push(std::move(event));
  });
  if (failure) base::log::debug("the Dev Drive of {} is not probed: no thread could start ({})", root, *failure);
}

std::string Workspace::Impl::answers_folder() const {
  return base::join_path(cache_folder.workspace_folder(), "answers", host_style());
}

void Workspace::Impl::answer_every_job() {
  while (auto id = jobs.oldest()) {
    Job& job = jobs.at(*id);
    note_request(job, "cancelled");
    json client_id = std::move(job.id);
    jobs.remove(*id);
    sink.reply_error(client_id, -32800, "cancelled");
  }
}

void Workspace::Impl::core_settled(std::string_view engine, json const& capabilities) {
  bool core = core_engine == nullptr || core_engine->id() == engine;
  if (!core) return;
  engine_capabilities = capabilities;
  legend = tokens::build_legend(capabilities);
  kept_tokens.unsettle_all();
  if (Startup& startup = workspace_status.startup(); core_engine != nullptr && !startup.engine_seconds)
    startup.engine_seconds = startup.seconds_since(steady_now());
  if (capabilities_sent) return;
  capabilities_sent = true;
  announced_types = legend.token_types.size();
  announced_modifiers = legend.token_modifiers.size();
  if (on_capabilities) on_capabilities(merge_capabilities(capabilities));
}

void Workspace::Impl::plan_wanted(ModelRoad::PlanWanted wanted) {
  switch (wanted.kind) {
    case ModelRoad::PlanWanted::Kind::now: planning.replan(); return;
    case ModelRoad::PlanWanted::Kind::by: planning.schedule_replan(wanted.at); return;
    case ModelRoad::PlanWanted::Kind::afresh: planning.forget_last_plan(); return;
  }
}

void Workspace::Impl::engine_tokens_moved() {
  kept_tokens.unsettle_all();
  if (tokens_refresh_supported && workspace_status.allowed())
    token_requests.refresh_by(steady_now() + std::chrono::milliseconds(500));
}

void Workspace::Impl::start(json params, bool supports_status, bool poll_watched_files,
                            std::function<void(json)> capabilities_callback) {
  client_params = std::move(params);
  workspace_status.set_to_client(supports_status);
  if (json const* refresh =
          lsp::find_path(client_params, {"capabilities", "workspace", "semanticTokens", "refreshSupport"});
      refresh != nullptr && refresh->is_boolean())
    tokens_refresh_supported = refresh->get<bool>();
  on_capabilities = std::move(capabilities_callback);
  client_vscode_like = completion::vscode_like(client_params);
  if (json const* snippets = lsp::find_path(
          client_params, {"capabilities", "textDocument", "completion", "completionItem", "snippetSupport"});
      snippets != nullptr && snippets->is_boolean())
    client_snippets = snippets->get<bool>();
  client_watches_files = !poll_watched_files;
  auto wall = wall_now();
  started_at = utc_seconds_text(wall);
  workspace_status.startup() = Startup::begin(steady_now(), wall);
  base::log::info("marnel {} ({}) root {}", base::VERSION, base::platform_name(), root);
  {
    json about = workspace_status.about_json();
    std::string extension;
    std::string editor;
    if (auto const* text = lsp::find(about, "extension"); text != nullptr && text->is_string())
      extension = std::format(" \u00b7 extension {}", text->get<std::string>());
    if (auto const* client = lsp::find(about, "editor"); client != nullptr && client->is_object())
      editor = std::format(" \u00b7 editor {} {}", lsp::string_at(*client, "name").value_or(""),
                           lsp::string_at(*client, "version").value_or(""));
    base::log::info("versions ({}): server {}{}{}", root, base::VERSION, extension, editor);
    if (auto mismatch = lsp::string_at(about, "mismatch"))
      base::log::warning("version mismatch ({}): {}", root, *mismatch);
  }

  if (poll_watched_files) {
    // Started here rather than at construction: a workspace that is not
    // polled (an editor that watches, a kernel for one command) never walks
    // its root for it.
    watch_polling.start();
  }
  if (core_engine != nullptr && options.warm_recent_files) {
    std::vector<std::string> recent = recent_files.read(cache_folder.cache_directory());
    if (!recent.empty()) {
      base::log::info(
          "the last files in use ({}): {} of them, opened in clangd ahead of the editor once it takes files", root,
          recent.size());
      core_engine->warm(recent);
    }
  }
  answers->load();
  for (auto& engine : engines) engine->start(host);
  // The engines get their first plan from the first model: the cached one
  // below at once, else the producer's or the one scanned from sources; an
  // empty plan only when none has come after two minutes.
  if (core_engine == nullptr) host.engine_settled("", json::object());
  model_road.start();
}

void Workspace::Impl::shut_down() {
  if (shut) return;
  shut = true;
  watch_polling.stop();
  reviews.stop();
  recent_files.save(cache_folder.cache_directory(), true, steady_now());
  for (auto& engine : engines) engine->shut_down();
  // Engines answer what they held while shutting down; whatever still waits
  // (a job parked on no engine) is answered here so that no reply is lost.
  answer_every_job();
  answers->save(true);
  cache_folder.release();
}

void Workspace::Impl::cancel(json const& id) {
  if (auto preflight = jobs.in_preflight(id)) {
    finish_job_cancelled(*preflight);
    if (core_engine != nullptr) core_engine->cancel(id);
    return;
  }
  if (awaited.cancel_into_background(id)) return;
  // A job not yet written to any engine ends now; one that was ends when its
  // engine answers (see RequestJobs).
  for (std::uint64_t job_id : jobs.cancel(id)) finish_job_cancelled(job_id);
  for (std::size_t i = 0; i < engines.size(); ++i) engines[i]->cancel(id);
}

// ---- the facade ----

Workspace::Workspace(std::string root, std::string key, SessionOptions options, engine::PayloadPaths payload,
                     bool payload_integrity_failed, bool kits_enabled, std::string compiler,
                     std::shared_ptr<EventChannel> channel, ClientSink& sink)
    : root_(root), key_(key) {
  impl_ = std::make_unique<Impl>(std::move(root), std::move(key), std::move(options), std::move(payload),
                                 payload_integrity_failed, kits_enabled, std::move(compiler), std::move(channel), sink);
}

Workspace::~Workspace() {
  impl_->watch_polling.stop();
  // The private folder used in place of the cache folder goes once nothing
  // of the workspace can write there any more.
  std::string const session_folder = impl_->cache_folder.session_folder();
  impl_.reset();
  if (!session_folder.empty()) (void)os::fs::remove_tree(os::fs::from_utf8(session_folder));
}

std::string const& Workspace::key() const { return key_; }
std::string const& Workspace::root() const { return root_; }
void Workspace::set_client_uri(std::string uri) { impl_->workspace_status.set_root_uri(std::move(uri)); }

bool Workspace::owns_path(std::string_view path) const {
  return !path.empty() && base::is_within(path, root_, base::host_folds_case());
}

void Workspace::start(json params, bool client_supports_status, bool poll_watched_files,
                      std::function<void(json)> on_capabilities) {
  Turn turn(*impl_);
  impl_->start(std::move(params), client_supports_status, poll_watched_files, std::move(on_capabilities));
}

void Workspace::shut_down() {
  Turn turn(*impl_);
  impl_->shut_down();
}
void Workspace::cancel(json const& id) {
  Turn turn(*impl_);
  impl_->cancel(id);
}
void Workspace::route_client_request(json const& message) {
  route_client_request(message, lsp::traits_of_message(message));
}
void Workspace::route_client_request(json const& message, lsp::MethodTraits const& method) {
  Turn turn(*impl_);
  impl_->route_client_request(message, method);
}

void Workspace::handle_client_response(EngineRequestKey const& key, json const& response) {
  Turn turn(*impl_);
  for (auto& engine : impl_->engines) {
    if (engine->id() == key.engine) engine->client_response(key.serial, key.id, response);
  }
}

void Workspace::forward_other_notification(json const& message) {
  Turn turn(*impl_);
  for (auto& engine : impl_->engines) engine->notify(message);
}

void Workspace::handle_engine_event(std::string_view engine, engine::EngineEvent& event) {
  Turn turn(*impl_);
  for (auto& e : impl_->engines) {
    if (e->id() == engine) {
      e->handle_event(event);
      return;
    }
  }
}

void Workspace::did_open(json const& params) {
  Turn turn(*impl_);
  impl_->did_open(params);
}
void Workspace::did_change(json const& message, json const& params) {
  Turn turn(*impl_);
  impl_->did_change(message, params);
}
void Workspace::did_close(json const& message, json const& params) {
  Turn turn(*impl_);
  impl_->did_close(message, params);
}
void Workspace::did_save(json const& message, json const& params) {
  Turn turn(*impl_);
  impl_->did_save(message, params);
}

void Workspace::handle_watched_files(json const& changes) {
  Turn turn(*impl_);
  impl_->handle_watched_files(changes);
}
bool Workspace::start_review(json const& arguments) {
  Turn turn(*impl_);
  return impl_->reviews.start(arguments);
}
void Workspace::handle_review_finished(json const& payload) {
  Turn turn(*impl_);
  impl_->reviews.finished(payload);
}
void Workspace::clear_review() {
  Turn turn(*impl_);
  impl_->reviews.clear();
}
void Workspace::handle_tool_run(json const& record) {
  Turn turn(*impl_);
  impl_->tool_runs.finished(record);
}

void Workspace::handle_model_loaded(std::int32_t generation, std::shared_ptr<project::ProjectModel const> model,
                                    bool from_producer) {
  Turn turn(*impl_);
  if (generation != impl_->model_road.load_generation() || model == nullptr) return;
  if (from_producer) {
    impl_->model_road.loaded(std::move(model), true);
    return;
  }
  // The model scanned from sources serves only until another is in use; a
  // failed load's stand-in gives way to it.
  bool placeholder = impl_->model_road.model() != nullptr && impl_->model_road.model()->database.sets.empty() &&
                     std::ranges::any_of(impl_->model_road.model()->issues,
                                         [](auto const& issue) { return issue.code == "model-load-failed"; });
  if (impl_->model_road.model() != nullptr && !placeholder) return;
  // The project's own compile database holds the build's commands, not
  // guesses: what is planned with it is not provisional.
  bool const own = model->source == project::SourceKind::compile_commands &&
                   model->detected != project::SourceKind::compile_commands;
  impl_->model_road.adopt_model(std::move(model), own ? "project-database" : "inferred");
}

void Workspace::handle_target_selected(std::int32_t generation, json const& payload,
                                       std::shared_ptr<project::ProjectModel const> model) {
  Turn turn(*impl_);
  if (model == nullptr) return;
  impl_->model_road.target_selected(generation, payload, model->target_selection);
}

void Workspace::handle_kit_installed(json const& payload) {
  Turn turn(*impl_);
  Kits::Follow const follow = impl_->kits.installed(payload, impl_->model_road.target_selection().requested_target);
  if (follow.reload_at) impl_->model_road.schedule_input_reload(*follow.reload_at);
  impl_->workspace_status.update();
}
void Workspace::handle_dev_drive(json const& payload) {
  Turn turn(*impl_);
  impl_->cache_folder.set_dev_drive(payload.is_boolean() ? std::optional<bool>(payload.get<bool>()) : std::nullopt);
}
json Workspace::cache_report() {
  Turn turn(*impl_);
  return impl_->cache_work.report(impl_->workspace_status.compute_state(), impl_->workspace_status.profile_json());
}

SweepStart Workspace::prepare_sweep(json const& parameters) {
  Turn turn(*impl_);
  return impl_->cache_work.prepare_sweep(parameters);
}

void Workspace::sweep_not_run() {
  Turn turn(*impl_);
  impl_->cache_work.sweep_not_run();
}

ResetStart Workspace::reset_cache() {
  Turn turn(*impl_);
  ResetStart start = impl_->cache_work.reset();
  impl_->workspace_status.update();
  return start;
}

void Workspace::handle_cache_swept(json const& payload) {
  Turn turn(*impl_);
  if (impl_->cache_work.swept(payload)) impl_->workspace_status.update();
}

void Workspace::reload_with_options(SessionOptions const& options, std::string compiler, bool kits_enabled) {
  Turn turn(*impl_);
  impl_->model_road.reload_with_options(options, std::move(compiler), kits_enabled);
}

bool Workspace::describe_online() {
  Turn turn(*impl_);
  return impl_->model_road.describe_online();
}
void Workspace::reload_build_description() {
  Turn turn(*impl_);
  impl_->model_road.reload_build_description();
}
void Workspace::set_zuvo_target(std::string const& target) {
  Turn turn(*impl_);
  impl_->model_road.set_zuvo_target(target);
}
bool Workspace::install_kit(std::string_view target) {
  Turn turn(*impl_);
  bool const started = impl_->kits.install(target);
  impl_->workspace_status.update();
  return started;
}
json Workspace::contexts() const { return impl_->planning.contexts(); }
void Workspace::set_context(json const& id, std::string_view name) {
  Turn turn(*impl_);
  impl_->planning.set_context(id, name);
}

void Workspace::apply_build_program() {
  Turn turn(*impl_);
  if (!impl_->model_road.changed_build_program().empty() || !impl_->model_road.build_program_notice().empty()) {
    impl_->model_road.apply_build_program("asked for");
    return;
  }
  base::log::info("describing {} again (asked for)", impl_->root);
  impl_->model_road.start_load();
}

void Workspace::apply_live_options(SessionOptions const& options) {
  Turn turn(*impl_);
  impl_->options.ask_before_download = options.ask_before_download;
  impl_->workspace_status.update();
}

void Workspace::allow_status_notifications() {
  Turn turn(*impl_);
  if (!impl_->workspace_status.allow()) return;
  impl_->model_road.register_model_watch();
  impl_->workspace_status.update();
}

void Workspace::set_auto_bundle_request(std::function<void(std::string)> request) {
  impl_->auto_bundles.set_request(std::move(request));
}

void Workspace::note_auto_bundle(std::string const& code, std::string const& path) {
  Turn turn(*impl_);
  impl_->note_auto_bundle(code, path);
}

std::optional<std::chrono::steady_clock::time_point> Workspace::next_deadline() const { return impl_->next_deadline(); }
void Workspace::handle_timers() {
  Turn turn(*impl_);
  impl_->handle_timers();
}

bool Workspace::restart_core_engine() {
  Turn turn(*impl_);
  if (impl_->core_engine == nullptr) return false;
  impl_->journal.add("engine-restart-requested", json::object());
  return impl_->core_engine->restart_on_request();
}

void Workspace::payload_checked(bool corrupt) {
  Turn turn(*impl_);
  impl_->payload_integrity_failed = corrupt;
  if (impl_->core_engine != nullptr) impl_->core_engine->payload_checked();
  impl_->workspace_status.update();
}

bool Workspace::engine_version_known(engine::PayloadPaths paths) {
  Turn turn(*impl_);
  std::string const version = paths.engine_version;
  impl_->payload = std::move(paths);
  bool const kept = impl_->core_engine == nullptr || impl_->core_engine->version_known(version);
  impl_->workspace_status.update();
  return kept;
}

std::shared_ptr<project::ProjectModel const> Workspace::project_model() const { return impl_->model_road.model(); }
normalize::EnginePlan const* Workspace::engine_plan() const { return impl_->planning.engine_plan(); }
bool Workspace::model_loading() const { return impl_->model_road.load_state().model_loading(); }
std::int64_t Workspace::snapshot_generation() const { return impl_->snapshot_generation; }

std::optional<engine::EngineStatus> Workspace::core_engine_status() const {
  if (impl_->core_engine == nullptr) return std::nullopt;
  return impl_->core_engine->status();
}

std::optional<engine::EngineTraits> Workspace::core_engine_traits() const {
  if (impl_->core_engine == nullptr) return std::nullopt;
  return impl_->core_engine->traits();
}

std::string const& Workspace::cache_directory() const { return impl_->cache_folder.cache_directory(); }
bool Workspace::trusted() const { return impl_->options.trusted; }
std::string const& Workspace::zuvo_executable() const { return impl_->options.zuvo; }

std::optional<std::int64_t> Workspace::core_diagnostics_version(std::string_view uri) const {
  return impl_->engine_diagnostics.core_version_of(uri);
}

bool Workspace::core_engine_serves(std::string_view method, std::string_view path) const {
  if (impl_->core_engine == nullptr) return false;
  static json const NO_PARAMS;
  return impl_->core_engine->claims(engine::RequestView{method, &NO_PARAMS, path, {}});
}

}  // namespace orchestrator
