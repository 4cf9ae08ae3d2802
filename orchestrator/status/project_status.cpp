// What the status shows of the project: the model, the plan, the kit, the
// analysis target and the notices of their loads.
#include <format>

#include "base/path.h"
#include "orchestrator/model/project_model.h"
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

void Workspace::Impl::project_status_facts_(StatusFacts& facts) const {
  facts.held = status_held;
  facts.model_loading = model_road.load_state().model_loading();
  facts.stale_reason = model_road.stale_reason();
  facts.needs_download = model_road.needs_download();
  facts.needs_download_offline = model_road.load_state().needs_download_offline();
  facts.install_failed = model_road.install_failed();
  facts.online_run = model_road.load_state().online_run();
  // A compile database is read, not produced: no build tool is asked.
  facts.producer_known = model_road.detected_kind() != project::SourceKind::inferred &&
                         model_road.detected_kind() != project::SourceKind::compile_commands;
  if (model_road.load_state().model_loading() && model_road.progress_ms() && *model_road.progress_ms() > 0)
    facts.slow_producer =
        SlowProducer{std::string(project::to_string(model_road.detected_kind())), *model_road.progress_ms()};
  if (model_road.model() != nullptr) {
    project::ProjectModel const& m = *model_road.model();
    facts.source_kind = std::string(project::to_string(m.source));
    facts.level = m.level;
    facts.tier = m.tier;
    facts.model_uses_kit = m.uses_kit;
    facts.profile = profile_json_();
    for (auto const& issue : m.issues) facts.model_issues.push_back({issue.code, capped_text(issue.message, 2000)});
    for (auto const& notice : m.notices)
      facts.model_notices.push_back({notice.code, capped_text(notice.message, 2000)});
  }
  if (planning.planned_once()) {
    for (auto const& issue : planning.plan().issues)
      facts.plan_issues.push_back({issue.code, capped_text(issue.message, 2000), issue.file, issue.scope});
    for (auto const& record : planning.plan().shadowed)
      facts.shadowed.push_back({record.kind, record.file, shadowed_message(record)});
  }
  if (!kits.missing_target().empty()) {
    facts.wanted_kit_target = kits.missing_target();
    facts.kit_missing_message = kits.missing_message();
    facts.kit_install_command = kits.install_command();
    facts.kit_version = payload.libcxx;
    facts.kit_installing = kits.installing();
  }
  facts.sdk_missing = kits.kit() && spec::requires_macos_sdk(*kits.kit()) && kits.macos_sdk_path().empty();
  facts.build_program_failed = model_road.build_failure_notice();
  facts.build_program_held = model_road.build_program_notice();
  facts.target_selection = model_road.target_selection_json();
  facts.online_run_record = model_road.load_state().last_online_run();
  facts.kit_install_record = kits.install_outcome();
}

json Workspace::Impl::profile_json_() const {
  if (model_road.model() == nullptr) return profile_json({});
  project::ProjectModel const& m = *model_road.model();
  ProfileFacts profile{ModelProfile{m.kind, m.compiler, m.stdlib, m.target}, planning.plan().language_standard, {}};
  if (kits.kit()) profile.kit = KitProfile{kits.kit()->stdlib_name, kits.kit()->stdlib_version, kits.kit()->target};
  return profile_json(profile);
}

std::int32_t Workspace::Impl::compute_state() const {
  return static_cast<std::int32_t>(orchestrator::compute_state(status_facts_()));
}

json Workspace::Impl::about_json_() const { return about_json(about_facts_()); }

}  // namespace orchestrator
