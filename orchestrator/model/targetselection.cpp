// The analysis target of a zuvo project: chosen on a detached thread, kept
// with the signature of its inputs, retried while it fails for a passing
// reason, and chosen again when the inputs change.
#include <format>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/status/workspacestatus.h"
#include "project/providers.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using SteadyTime = ModelRoad::Time;

namespace {

using namespace std::chrono_literals;

struct SelectionJob {
  std::shared_ptr<EventChannel> channel;
  base::Clock clock;
  std::string root;
  std::string setting;
  std::string key;
  std::string signature;
  std::int32_t generation = 0;
};

void post_selection(SelectionJob const& job, project::TargetSelection selection) {
  auto carrier = std::make_shared<project::ProjectModel>();
  carrier->target_selection = std::move(selection);
  Event event;
  event.kind = Event::Kind::selected_target;
  event.payload = json{{"input", job.signature}};
  event.generation = job.generation;
  event.model = std::move(carrier);
  event.root = job.key;
  event.time = job.clock.now();
  (void)job.channel->push(std::move(event));
}

// A selection that failed for a reason that may pass: it is tried again.
project::TargetSelection failed_selection(std::string_view setting, std::string_view why) {
  project::TargetSelection selection;
  selection.mode = setting == "auto" ? "auto" : setting == "project" ? "project" : "explicit";
  selection.reason = std::format("the analysis target could not be selected: {}", capped_text(why, 500));
  selection.transient = true;
  return selection;
}

void run_selection(SelectionJob job) noexcept {
  project::TargetSelection selection;
  try {
    selection = project::select_zuvo_target(job.root, job.setting);
  } catch (std::exception const& error) {
    selection = failed_selection(job.setting, error.what());
  } catch (...) {
    selection = failed_selection(job.setting, "an unknown error");
  }
  try {
    post_selection(job, std::move(selection));
  } catch (...) {
  }
}

}  // namespace

std::vector<project::BuildSystemProvider const*> ModelRoad::allowed_providers_() const {
  std::vector<project::BuildSystemProvider const*> allowed;
  for (project::BuildSystemProvider const* provider : project::registered_providers()) {
    if (std::ranges::find(peer_.session_options().discovery_providers, provider->id()) !=
        peer_.session_options().discovery_providers.end())
      allowed.push_back(provider);
  }
  return allowed;
}

std::string ModelRoad::target_input_signature_() const {
  if (peer_.session_options().zuvo_target != "auto") return peer_.session_options().zuvo_target;
  base::PathStyle style = base::host_path_style();
  std::string file = base::canonical_path(base::join_path(peer_.workspace_root(), "compile_commands.json", style));
  std::string signature = peer_.session_options().zuvo_target + "\n" + file;
  if (auto stamp = base::file_stamp(file)) {
    signature += std::format("\n{}:{}", stamp->size, stamp->modified);
  } else {
    signature += "\nabsent";
  }
  if (auto id = os::fs::identity_of(os::fs::from_utf8(file)))
    signature += std::format("\n{}:{}", id->volume, id->file_id);
  return signature;
}

bool ModelRoad::choose_target_again() {
  selection_input_.clear();
  selection_retries_ = 0;
  std::string before = project::target_selection_key(target_selection_);
  return refresh_target_selection() && project::target_selection_key(target_selection_) != before;
}

bool ModelRoad::refresh_target_selection() {
  project::Detection detection =
      project::detect_project(peer_.workspace_root(), peer_.session_options().database, allowed_providers_(),
                              peer_.session_options().discovery_mode != "off");
  if (!peer_.session_options().trusted || detection.kind != project::SourceKind::zuvo) {
    target_selection_.mode.clear();
    selection_pending_ = false;
    selection_retry_deadline_.reset();
    selection_input_.clear();
    if (selection_running_) ++selection_generation_;
    selection_running_ = false;
    load_waits_for_selection_ = false;
    load_state_.adopt_after_selection(false);
    selection_retries_ = 0;
    input_watch_deadline_.reset();
    return true;
  }
  SteadyTime now = now_();
  if (peer_.session_options().zuvo_target == "auto")
    input_watch_deadline_ = now + 30s;
  else
    input_watch_deadline_.reset();
  std::string signature = target_input_signature_();
  if (signature == selection_input_) {
    selection_pending_ = false;
    selection_retry_deadline_.reset();
    return true;
  }
  if (!selection_running_) {
    selection_pending_ = true;
    selection_running_ = true;
    SelectionJob job{
        peer_.session_channel(), peer_.clock(), peer_.workspace_root(), peer_.session_options().zuvo_target,
        peer_.workspace_key(),   signature,     ++selection_generation_};
    if (auto failure = peer_.workers().start([job](std::stop_token stop) mutable {
          os::process::stop_scope scope(std::move(stop));
          run_selection(std::move(job));
        })) {
      base::log::warning("the target selection of {} could not start a thread: {}", peer_.workspace_root(), *failure);
      post_selection(job, failed_selection(job.setting, std::format("no thread could be started ({})", *failure)));
    }
  }
  return false;
}

void ModelRoad::target_selected(std::int32_t generation, json const& payload,
                                project::TargetSelection const& selection) {
  if (generation != selection_generation_) return;
  selection_running_ = false;
  std::string input = lsp::string_at(payload, "input").value_or("");
  auto hand_on = [this](bool waits, bool changed, bool has_model) {
    load_waits_for_selection_ = false;
    if (held_model_) {
      auto held = std::move(held_model_);
      held_model_.reset();
      if (waits) load_state_.owe_reload_after_load();
      loaded(std::move(held), true);
    } else if (waits || !has_model || changed) {
      start_load();
    } else {
      peer_.status().update();
    }
  };
  if (input != target_input_signature_()) {
    if (!refresh_target_selection()) return;
    hand_on(load_waits_for_selection_, false, true);
    return;
  }
  if (selection.transient && selection_retries_ <= 4) {
    ++selection_retries_;
    selection_retry_deadline_ = now_() + 1s;
    peer_.status().update();
    return;
  }
  if (!selection.transient) selection_retries_ = 0;
  std::string old_key = project::target_selection_key(target_selection_);
  target_selection_ = selection;
  std::string new_key = project::target_selection_key(target_selection_);
  if (new_key != old_key) peer_.kit_store().select();
  selection_input_ = input;
  selection_pending_ = false;
  selection_retry_deadline_.reset();
  if (load_state_.adopt_after_selection() && model_ == nullptr) {
    load_state_.adopt_after_selection(false);
    adopt_cached_model();
  }
  bool waits = load_waits_for_selection_;
  hand_on(waits, new_key != old_key, model_ != nullptr);
}

bool ModelRoad::model_reflects_selection_() const {
  if (model_ == nullptr || model_->source != project::SourceKind::zuvo) return false;
  if (project::target_selection_key(model_->target_selection) != project::target_selection_key(target_selection_))
    return false;
  if (!target_selection_.requested_target.empty() &&
      !project::zuvo_target_matches(target_selection_.requested_target, model_->target))
    return false;
  for (auto const& issue : model_->issues) {
    if (issue.code.starts_with("zuvo-target-")) return false;
  }
  return true;
}

json ModelRoad::target_selection_json() const {
  if (target_selection_.mode.empty()) return nullptr;
  return json{{"mode", target_selection_.mode},
              {"requestedTarget", selection_pending_ ? std::string() : target_selection_.requested_target},
              {"source", target_selection_.source},
              {"reason", selection_pending_ ? std::string("the compilation database is being read again")
                                            : target_selection_.reason},
              {"evidencePath", target_selection_.evidence_path},
              {"pending", selection_pending_ || !model_reflects_selection_()}};
}

}  // namespace orchestrator
