// The status of a workspace: its facts, gathered afresh (what it shows of
// the project: the model, the plan, the kit, the analysis target and the
// notices of their loads), the status file, the health line.
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/workspaceimpl.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/linux.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

bool WorkspaceStatus::allow() { return !std::exchange(allowed_, true); }

void WorkspaceStatus::changed() {
  // Like an answer, a change an engine tells from inside an operation is
  // taken once that operation has returned; several come as one.
  if (due_) return;
  due_ = true;
  ws_.answers_due.add([this] {
    due_ = false;
    update();
  });
}

std::optional<SteadyTime> WorkspaceStatus::deadline() const {
  std::optional<SteadyTime> next = reporter_.deadline();
  if (std::optional<SteadyTime> health = reporter_.health_at(); health && (!next || *health < *next)) next = health;
  return next;
}

void WorkspaceStatus::health_if_due(Time now) {
  if (reporter_.health_at() && *reporter_.health_at() <= now) say_health_();
}

void WorkspaceStatus::damping_if_due(Time now) {
  if (reporter_.deadline() && *reporter_.deadline() <= now) {
    reporter_.clear_deadline();
    update();
  }
}

AboutFacts WorkspaceStatus::about_facts_() const {
  AboutFacts facts;
  facts.started_at = ws_.started_at;
  facts.initialize_params = &ws_.client_params;
  if (ws_.core_engine != nullptr) {
    facts.has_core = true;
    facts.core = ws_.core_engine->status();
    if (!ws_.payload_integrity_failed) facts.identity = ws_.payload.identity;
  }
  facts.cache_dev_drive = ws_.cache_folder.dev_drive();
  return facts;
}

StatusFacts WorkspaceStatus::facts() const {
  StatusFacts facts;
  if (ws_.core_engine != nullptr) facts.core = ws_.core_engine->status();
  for (auto const& engine : ws_.engines)
    facts.engines.push_back(engine.get() == ws_.core_engine ? *facts.core : engine->status());
  facts.has_model = ws_.model_road.model() != nullptr;
  facts.model_loading = ws_.model_road.load_state().model_loading();
  facts.serving_without_model = ws_.model_road.load_state().serving_without_model();
  facts.allowed = allowed_;
  facts.to_client = to_client_;
  facts.key = ws_.key;
  facts.root_path = ws_.root;
  facts.root_uri = !root_uri_.empty() ? root_uri_ : base::path_to_uri(ws_.root, base::host_path_style());
  facts.source_kind = "inferred";
  facts.profile = orchestrator::profile_json({});
  project_facts_(facts);
  facts.about = orchestrator::about_json(about_facts_());
  facts.initialize_params = &ws_.client_params;
  facts.trusted = ws_.options.trusted;
  facts.ask_before_download = ws_.options.ask_before_download;
  facts.shared_lease = ws_.cache_folder.shared();
  facts.cache_unusable = ws_.cache_folder.cache_unusable();
  return facts;
}

void WorkspaceStatus::update() {
  // Nothing is gathered before the gate opens, nor once the workspace goes:
  // a status written after the lease's release would outlive the instance.
  if (!allowed_ || ws_.closing || ws_.shut || held_) return;
  StatusFacts facts = this->facts();
  facts.cache = ws_.cache_work.fragment();
  StatusReporter::Hooks hooks{[this] { ws_.request_auto_bundles(); },
                              [this](json& issues) { ws_.auto_bundles.attach(issues); },
                              [this](json const& status) { write_file_(status); },
                              [] { return cpp_language_server_among(os::linux::sibling_names()); }};
  reporter_.update(facts, ws_.steady_now(), ws_.cache_folder.cache_directory(), ws_.journal, ws_.sink, hooks);
}

void WorkspaceStatus::write_file_(json const& status) {
  // Only while this instance holds its place (see CacheFolder::status_file).
  std::optional<std::string> const path = ws_.cache_folder.status_file();
  if (!path) return;
  json file = {{"schema", 1}, {"status", status}};
  if (auto self = os::process::self()) file["pid"] = static_cast<std::int64_t>(self->id);
  if (ws_.model_road.model() != nullptr && ws_.model_road.model()->source == project::SourceKind::zuvo)
    file["zuvo"] = {{"version", ws_.model_road.producer_version()}, {"program", ws_.model_road.producer_path()}};
  // A failed write leaves the previous file; the next change writes again.
  (void)os::fs::write_atomic_private(os::fs::from_utf8(*path), lsp::dump(file), os::fs::durability::unflushed);
}

json WorkspaceStatus::startup_json() const {
  std::optional<engine::EngineStatus> core;
  if (ws_.core_engine != nullptr) core = ws_.core_engine->status();
  return orchestrator::startup_json(reporter_.startup(), core);
}

void WorkspaceStatus::say_health_() {
  reporter_.set_health_at(ws_.steady_now() + std::chrono::seconds(600));
  std::uint64_t const total = ws_.request_records.total();
  // An idle workspace says nothing new.
  if (total == health_total_) return;
  health_total_ = total;
  std::string const methods =
      ws_.request_records.timed_summary(ws_.core_engine != nullptr ? ws_.core_engine->id() : std::string_view());
  std::string engine_part;
  if (ws_.core_engine != nullptr) {
    auto status = ws_.core_engine->status();
    std::uint64_t built = 0;
    for (auto const& [module, count] : status.module_builds) built += count;
    engine_part =
        std::format(" \u00b7 engine {} ({} restarts, {} modules built)", status.state, status.restarts, built);
  }
  base::log::info("health ({}): {}{}", ws_.root, methods.empty() ? std::string("no timed requests") : methods,
                  engine_part);
}

void WorkspaceStatus::project_facts_(StatusFacts& facts) const {
  facts.held = held_;
  facts.model_loading = ws_.model_road.load_state().model_loading();
  facts.stale_reason = ws_.model_road.stale_reason();
  facts.needs_download = ws_.model_road.needs_download();
  facts.needs_download_offline = ws_.model_road.load_state().needs_download_offline();
  facts.install_failed = ws_.model_road.install_failed();
  facts.online_run = ws_.model_road.load_state().online_run();
  // A compile database is read, not produced: no build tool is asked.
  facts.producer_known = ws_.model_road.detected_kind() != project::SourceKind::inferred &&
                         ws_.model_road.detected_kind() != project::SourceKind::compile_commands;
  if (ws_.model_road.load_state().model_loading() && ws_.model_road.progress_ms() && *ws_.model_road.progress_ms() > 0)
    facts.slow_producer =
        SlowProducer{std::string(project::to_string(ws_.model_road.detected_kind())), *ws_.model_road.progress_ms()};
  if (ws_.model_road.model() != nullptr) {
    project::ProjectModel const& m = *ws_.model_road.model();
    facts.source_kind = std::string(project::to_string(m.source));
    facts.level = m.level;
    facts.tier = m.tier;
    facts.model_uses_kit = m.uses_kit;
    facts.profile = profile_json();
    for (auto const& issue : m.issues) facts.model_issues.push_back({issue.code, capped_text(issue.message, 2000)});
    for (auto const& notice : m.notices)
      facts.model_notices.push_back({notice.code, capped_text(notice.message, 2000)});
  }
  if (ws_.planning.planned_once()) {
    for (auto const& issue : ws_.planning.plan().issues)
      facts.plan_issues.push_back({issue.code, capped_text(issue.message, 2000), issue.file, issue.scope});
    for (auto const& record : ws_.planning.plan().shadowed)
      facts.shadowed.push_back({record.kind, record.file, shadowed_message(record)});
  }
  if (!ws_.kits.missing_target().empty()) {
    facts.wanted_kit_target = ws_.kits.missing_target();
    facts.kit_missing_message = ws_.kits.missing_message();
    facts.kit_install_command = ws_.kits.install_command();
    facts.kit_version = ws_.payload.libcxx;
    facts.kit_installing = ws_.kits.installing();
  }
  facts.sdk_missing = ws_.kits.kit() && spec::requires_macos_sdk(*ws_.kits.kit()) && ws_.kits.macos_sdk_path().empty();
  facts.build_program_failed = ws_.model_road.build_failure_notice();
  if (auto const& check = ws_.options.payload_check; check && check->state == engine::PayloadCheck::State::corrupt) {
    bool const told = std::ranges::any_of(facts.engines, [](engine::EngineStatus const& status) {
      return std::ranges::any_of(status.issues, [](engine::Issue const& i) { return i.code == "payload-corrupt"; });
    });
    if (!told)
      facts.payload_notice = std::format(
          "the extension's payload is corrupt or was modified ({}); reinstall the extension (nothing of it runs here)",
          check->problem);
  }
  facts.build_program_held = ws_.model_road.build_program_notice();
  facts.target_selection = ws_.model_road.target_selection_json();
  facts.online_run_record = ws_.model_road.load_state().last_online_run();
  facts.kit_install_record = ws_.kits.install_outcome();
}

json WorkspaceStatus::profile_json() const {
  if (ws_.model_road.model() == nullptr) return orchestrator::profile_json({});
  project::ProjectModel const& m = *ws_.model_road.model();
  ProfileFacts profile{ModelProfile{m.kind, m.compiler, m.stdlib, m.target}, ws_.planning.plan().language_standard, {}};
  if (ws_.kits.kit())
    profile.kit = KitProfile{ws_.kits.kit()->stdlib_name, ws_.kits.kit()->stdlib_version, ws_.kits.kit()->target};
  return orchestrator::profile_json(profile);
}

std::int32_t WorkspaceStatus::compute_state() const {
  return static_cast<std::int32_t>(orchestrator::compute_state(facts()));
}

json WorkspaceStatus::about_json() const { return orchestrator::about_json(about_facts_()); }

}  // namespace orchestrator
