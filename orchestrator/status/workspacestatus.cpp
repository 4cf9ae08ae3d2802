// The status of a workspace: its facts, gathered afresh (what it shows of
// the project: the model, the plan, the kit, the analysis target and the
// notices of their loads), the status file, the health line.
#include "orchestrator/status/workspacestatus.h"

#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/cache/cachework.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/projectmodel.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/linux.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using SteadyTime = WorkspaceStatus::Time;

bool WorkspaceStatus::allow() { return !std::exchange(allowed_, true); }

void WorkspaceStatus::changed() {
  // Like an answer, a change an engine tells from inside an operation is
  // taken once that operation has returned; several come as one.
  if (due_) return;
  due_ = true;
  peer_.due_answers().add([this] {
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
  facts.started_at = peer_.started_text();
  facts.initialize_params = &peer_.initialize_params();
  if (peer_.core() != nullptr) {
    facts.has_core = true;
    facts.core = peer_.core()->status();
    if (!peer_.payload_failed()) facts.identity = peer_.engine_payload().identity;
  }
  facts.cache_dev_drive = peer_.folder().dev_drive();
  return facts;
}

StatusFacts WorkspaceStatus::facts() const {
  StatusFacts facts;
  if (peer_.core() != nullptr) facts.core = peer_.core()->status();
  for (auto const& engine : peer_.all_engines())
    facts.engines.push_back(engine.get() == peer_.core() ? *facts.core : engine->status());
  facts.has_model = peer_.road().model() != nullptr;
  facts.model_loading = peer_.road().load_state().model_loading();
  facts.serving_without_model = peer_.road().load_state().serving_without_model();
  facts.allowed = allowed_;
  facts.to_client = to_client_;
  facts.key = peer_.workspace_key();
  facts.root_path = peer_.workspace_root();
  facts.root_uri = !root_uri_.empty() ? root_uri_ : base::path_to_uri(peer_.workspace_root(), base::host_path_style());
  facts.source_kind = "inferred";
  facts.profile = orchestrator::profile_json({});
  project_facts_(facts);
  facts.about = orchestrator::about_json(about_facts_());
  facts.initialize_params = &peer_.initialize_params();
  facts.trusted = peer_.session_options().trusted;
  facts.ask_before_download = peer_.session_options().ask_before_download;
  facts.shared_lease = peer_.folder().shared();
  facts.cache_unusable = peer_.folder().cache_unusable();
  return facts;
}

void WorkspaceStatus::update() {
  // Nothing is gathered before the gate opens, nor once the workspace goes:
  // a status written after the lease's release would outlive the instance.
  if (!allowed_ || peer_.closing_down() || peer_.shut_down_already() || held_) return;
  StatusFacts facts = this->facts();
  facts.cache = peer_.cache_part().fragment();
  StatusReporter::Hooks hooks{[this] { peer_.request_auto_bundles(); },
                              [this](json& issues) { peer_.bundles().attach(issues); },
                              [this](json const& status) { write_file_(status); },
                              [] { return cpp_language_server_among(os::linux::sibling_names()); }};
  reporter_.update(facts, peer_.clock().now(), peer_.folder().cache_directory(), peer_.event_journal(), peer_.client(),
                   hooks);
}

void WorkspaceStatus::write_file_(json const& status) {
  // Only while this instance holds its place (see CacheFolder::status_file).
  std::optional<std::string> const path = peer_.folder().status_file();
  if (!path) return;
  json file = {{"schema", 1}, {"status", status}};
  if (auto self = os::process::self()) file["pid"] = static_cast<std::int64_t>(self->id);
  if (peer_.road().model() != nullptr && peer_.road().model()->source == project::SourceKind::zuvo)
    file["zuvo"] = {{"version", peer_.road().producer_version()}, {"program", peer_.road().producer_path()}};
  // A failed write leaves the previous file; the next change writes again.
  (void)os::fs::write_atomic_private(os::fs::from_utf8(*path), lsp::dump(file), os::fs::durability::unflushed);
}

json WorkspaceStatus::startup_json() const {
  std::optional<engine::EngineStatus> core;
  if (peer_.core() != nullptr) core = peer_.core()->status();
  return orchestrator::startup_json(reporter_.startup(), core);
}

void WorkspaceStatus::say_health_() {
  reporter_.set_health_at(peer_.clock().now() + std::chrono::seconds(600));
  std::uint64_t const total = peer_.records().total();
  // An idle workspace says nothing new.
  if (total == health_total_) return;
  health_total_ = total;
  std::string const methods =
      peer_.records().timed_summary(peer_.core() != nullptr ? peer_.core()->id() : std::string_view());
  std::string engine_part;
  if (peer_.core() != nullptr) {
    auto status = peer_.core()->status();
    std::uint64_t built = 0;
    for (auto const& [module, count] : status.module_builds) built += count;
    engine_part =
        std::format(" \u00b7 engine {} ({} restarts, {} modules built)", status.state, status.restarts, built);
  }
  base::log::info("health ({}): {}{}", peer_.workspace_root(),
                  methods.empty() ? std::string("no timed requests") : methods, engine_part);
}

void WorkspaceStatus::project_facts_(StatusFacts& facts) const {
  facts.held = held_;
  facts.model_loading = peer_.road().load_state().model_loading();
  facts.stale_reason = peer_.road().stale_reason();
  facts.needs_download = peer_.road().needs_download();
  facts.needs_download_offline = peer_.road().load_state().needs_download_offline();
  facts.install_failed = peer_.road().install_failed();
  facts.online_run = peer_.road().load_state().online_run();
  // A compile database is read, not produced: no build tool is asked.
  facts.producer_known = peer_.road().detected_kind() != project::SourceKind::inferred &&
                         peer_.road().detected_kind() != project::SourceKind::compile_commands;
  if (peer_.road().load_state().model_loading() && peer_.road().progress_ms() && *peer_.road().progress_ms() > 0)
    facts.slow_producer =
        SlowProducer{std::string(project::to_string(peer_.road().detected_kind())), *peer_.road().progress_ms()};
  if (peer_.road().model() != nullptr) {
    project::ProjectModel const& m = *peer_.road().model();
    facts.source_kind = std::string(project::to_string(m.source));
    facts.level = m.level;
    facts.tier = m.tier;
    facts.model_uses_kit = m.uses_kit;
    facts.profile = profile_json();
    for (auto const& issue : m.issues) facts.model_issues.push_back({issue.code, capped_text(issue.message, 2000)});
    for (auto const& notice : m.notices)
      facts.model_notices.push_back({notice.code, capped_text(notice.message, 2000)});
  }
  if (peer_.plans().planned_once()) {
    for (auto const& issue : peer_.plans().plan().issues)
      facts.plan_issues.push_back({issue.code, capped_text(issue.message, 2000), issue.file, issue.scope});
    for (auto const& record : peer_.plans().plan().shadowed)
      facts.shadowed.push_back({record.kind, record.file, shadowed_message(record)});
  }
  if (!peer_.kit_store().missing_target().empty()) {
    facts.wanted_kit_target = peer_.kit_store().missing_target();
    facts.kit_missing_message = peer_.kit_store().missing_message();
    facts.kit_install_command = peer_.kit_store().install_command();
    facts.kit_version = peer_.engine_payload().libcxx;
    facts.kit_installing = peer_.kit_store().installing();
  }
  facts.sdk_missing = peer_.kit_store().kit() && spec::requires_macos_sdk(*peer_.kit_store().kit()) &&
                      peer_.kit_store().macos_sdk_path().empty();
  facts.build_program_failed = peer_.road().build_failure_notice();
  if (auto const& check = peer_.session_options().payload_check;
      check && check->state == engine::PayloadCheck::State::corrupt) {
    bool const told = std::ranges::any_of(facts.engines, [](engine::EngineStatus const& status) {
      return std::ranges::any_of(status.issues, [](engine::Issue const& i) { return i.code == "payload-corrupt"; });
    });
    if (!told)
      facts.payload_notice = std::format(
          "the extension's payload is corrupt or was modified ({}); reinstall the extension (nothing of it runs here)",
          check->problem);
  }
  facts.build_program_held = peer_.road().build_program_notice();
  facts.target_selection = peer_.road().target_selection_json();
  facts.online_run_record = peer_.road().load_state().last_online_run();
  facts.kit_install_record = peer_.kit_store().install_outcome();
}

json WorkspaceStatus::profile_json() const {
  if (peer_.road().model() == nullptr) return orchestrator::profile_json({});
  project::ProjectModel const& m = *peer_.road().model();
  ProfileFacts profile{
      ModelProfile{m.kind, m.compiler, m.stdlib, m.target}, peer_.plans().plan().language_standard, {}};
  if (peer_.kit_store().kit())
    profile.kit = KitProfile{peer_.kit_store().kit()->stdlib_name, peer_.kit_store().kit()->stdlib_version,
                             peer_.kit_store().kit()->target};
  return orchestrator::profile_json(profile);
}

std::int32_t WorkspaceStatus::compute_state() const {
  return static_cast<std::int32_t>(orchestrator::compute_state(facts()));
}

json WorkspaceStatus::about_json() const { return orchestrator::about_json(about_facts_()); }

}  // namespace orchestrator
