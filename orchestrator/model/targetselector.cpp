// The analysis target of a zuvo project: chosen on a worker, kept with the
// signature of its inputs, retried while it fails for a passing reason, and
// chosen again when the inputs change.
#include "orchestrator/model/targetselector.h"

#include <format>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/model/projectmodel.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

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

std::string TargetSelector::input_signature_() const {
  SessionOptions const& options = peer_.session_options();
  if (options.zuvo_target != "auto") return options.zuvo_target;
  base::PathStyle style = base::host_path_style();
  std::string file = base::canonical_path(base::join_path(peer_.workspace_root(), "compile_commands.json", style));
  return options.zuvo_target + "\n" + file_identity(file);
}

void TargetSelector::forget_inputs() {
  input_.clear();
  retries_ = 0;
}

bool TargetSelector::refresh(bool wanted) {
  if (!wanted) {
    selection_.mode.clear();
    pending_ = false;
    retry_at_.reset();
    input_.clear();
    if (running_) ++generation_;
    running_ = false;
    retries_ = 0;
    input_watch_at_.reset();
    return true;
  }
  Time now = peer_.clock().now();
  if (peer_.session_options().zuvo_target == "auto")
    input_watch_at_ = now + 30s;
  else
    input_watch_at_.reset();
  std::string signature = input_signature_();
  if (signature == input_) {
    pending_ = false;
    retry_at_.reset();
    return true;
  }
  if (!running_) {
    pending_ = true;
    running_ = true;
    SelectionJob job{
        peer_.session_channel(), peer_.clock(), peer_.workspace_root(), peer_.session_options().zuvo_target,
        peer_.workspace_key(),   signature,     ++generation_};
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

TargetSelector::Answer TargetSelector::selected(std::int32_t generation, json const& payload,
                                                project::TargetSelection const& selection) {
  if (generation != generation_) return Answer::stale;
  running_ = false;
  std::string input = lsp::string_at(payload, "input").value_or("");
  if (input != input_signature_()) return Answer::inputs_moved;
  if (selection.transient && retries_ <= 4) {
    ++retries_;
    retry_at_ = peer_.clock().now() + 1s;
    return Answer::retrying;
  }
  if (!selection.transient) retries_ = 0;
  std::string old_key = key();
  selection_ = selection;
  input_ = std::move(input);
  pending_ = false;
  retry_at_.reset();
  return key() != old_key ? Answer::settled_new : Answer::settled_same;
}

bool TargetSelector::retry_due(Time now) {
  if (!retry_at_ || *retry_at_ > now) return false;
  retry_at_.reset();
  return true;
}

bool TargetSelector::inputs_moved(Time now) {
  if (!input_watch_at_ || *input_watch_at_ > now) return false;
  input_watch_at_ = now + 30s;
  return peer_.session_options().trusted && peer_.session_options().zuvo_target == "auto" && !input_.empty() &&
         input_signature_() != input_;
}

std::optional<TargetSelector::Time> TargetSelector::deadline() const {
  if (retry_at_ && (!input_watch_at_ || *retry_at_ < *input_watch_at_)) return retry_at_;
  return input_watch_at_;
}

bool TargetSelector::reflected_by(project::ProjectModel const* model) const {
  if (model == nullptr || model->source != project::SourceKind::zuvo) return false;
  if (project::target_selection_key(model->target_selection) != key()) return false;
  if (!selection_.requested_target.empty() && !project::zuvo_target_matches(selection_.requested_target, model->target))
    return false;
  for (auto const& issue : model->issues) {
    if (issue.code.starts_with("zuvo-target-")) return false;
  }
  return true;
}

json TargetSelector::describe(project::ProjectModel const* model) const {
  if (selection_.mode.empty()) return nullptr;
  return json{{"mode", selection_.mode},
              {"requestedTarget", pending_ ? std::string() : selection_.requested_target},
              {"source", selection_.source},
              {"reason", pending_ ? std::string("the compilation database is being read again") : selection_.reason},
              {"evidencePath", selection_.evidence_path},
              {"pending", pending_ || !reflected_by(model)}};
}

}  // namespace orchestrator
