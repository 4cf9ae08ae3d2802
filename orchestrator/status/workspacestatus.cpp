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
#include "orchestrator/routing/dueanswers.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/linux.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using SteadyTime = WorkspaceStatus::Time;

// Gathers the facts of the workspace into one value and hands it to the reporter, which acts
// through the hooks that update gives it. No update gets through until allow has opened the gate;
// it returns true on the first call only, since the exchange yields the old value, and it does not
// update by itself. Changes told by engines come through changed, which queues a single update.
// The owner of the loop waits for deadline and then calls the two steps that check the time. The
// adaptor at the end passes questions on to the parts that hold the answers.
bool WorkspaceStatus::allow() { return !std::exchange(allowed_, true); }

void WorkspaceStatus::changed() {
  // Like an answer, a change an engine tells from inside an operation is
  // taken once that operation has returned; several come as one.
  if (due_) return;
  // Set before the step is queued, so that further changes find it and return. The step captures
  // this object, which must therefore still exist when it runs.
  due_ = true;
  peer_.after_operation([this] {
    // Cleared before the update, so that a change arriving while it runs queues another one and is
    // not lost.
    due_ = false;
    update();
  });
}

// The time is written once and a later call keeps it, while the origin is replaced by each call.
void WorkspaceStatus::note_startup_model(std::string const& origin) {
  Startup& startup = reporter_.startup();
  if (!startup.model_seconds) startup.model_seconds = startup.seconds_since(peer_.clock().now());
  startup.origin = origin;
}

// The earlier of the two times, or none when neither is set. On a tie it makes no difference which
// is taken, as both steps compare with <=.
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
    // Cleared first, because the update may set a new deadline that clearing afterwards would wipe
    // out. It also keeps a passed time from being reported again when update returns early.
    reporter_.clear_deadline();
    update();
  }
}

AboutFacts WorkspaceStatus::about_facts_() const {
  AboutFacts facts;
  facts.started_at = peer_.started_text();
  // A pointer to the peer's own object, not a copy: the facts must not outlive it.
  facts.initialize_params = &peer_.initialize_params();
  if (peer_.core() != nullptr) {
    facts.has_core = true;
    facts.core = peer_.core()->status();
    // The identity is left unset when the payload failed its check, even though a core engine
    // exists.
    if (!peer_.payload_failed()) facts.identity = peer_.engine_payload().identity;
  }
  facts.cache_dev_drive = stores_.folder.dev_drive();
  return facts;
}

StatusFacts WorkspaceStatus::facts() const {
  StatusFacts facts;
  // Must come before the loop, which reads this value for the core engine. Asking once also makes
  // the core's entry among the engines agree with facts.core.
  if (peer_.core() != nullptr) facts.core = peer_.core()->status();
  for (auto const& engine : peer_.all_engines())
    facts.engines.push_back(engine.get() == peer_.core() ? *facts.core : engine->status());
  facts.allowed = allowed_;
  facts.to_client = to_client_;
  facts.key = peer_.workspace_key();
  facts.root_path = peer_.workspace_root();
  // The URI the editor named is preferred, in its own spelling; one is made from the path only
  // when none was given.
  facts.root_uri = !root_uri_.empty() ? root_uri_ : base::path_to_uri(peer_.workspace_root(), base::host_path_style());
  // Defaults for a workspace without a model. They stand before project_facts_, which may replace
  // them; set afterwards they would erase what it found.
  facts.source_kind = "inferred";
  facts.profile = orchestrator::profile_json({});
  project_facts_(facts);
  facts.about = orchestrator::about_json(about_facts_());
  facts.initialize_params = &peer_.initialize_params();
  facts.trusted = peer_.session_options().trusted;
  facts.ask_before_download = peer_.session_options().ask_before_download;
  facts.shared_lease = stores_.folder.shared();
  facts.cache_unusable = stores_.folder.cache_unusable();
  return facts;
}

void WorkspaceStatus::update() {
  // Nothing is gathered before the gate opens, nor once the workspace goes:
  // a status written after the lease's release would outlive the instance.
  if (!allowed_ || peer_.closing_down() || peer_.shut_down_already() || peer_.plan_going_out()) return;
  // The local variable hides the method of the same name, hence the this->.
  StatusFacts facts = this->facts();
  // Added here only, so the facts gathered for compute_state lack the cache fragment.
  facts.cache = peer_.cache_fragment();
  // The hooks capture this object and are meant for this one call. The second takes the issues by
  // reference, so bundles are attached to them in place.
  StatusReporter::Hooks hooks{[this] { peer_.request_auto_bundles(); },
                              [this](json& issues) { stores_.bundles.attach(issues); },
                              [this](json const& status) { write_file_(status); },
                              [] { return cpp_language_server_among(os::linux::sibling_names()); }};
  reporter_.update(facts, peer_.clock().now(), stores_.folder.cache_directory(), journal_, peer_.client(), hooks);
}

void WorkspaceStatus::write_file_(json const& status) {
  // Only while this instance holds its place (see CacheFolder::status_file).
  std::optional<std::string> const path = stores_.folder.status_file();
  if (!path) return;
  json file = {{"schema", 1}, {"status", status}};
  // The pid is left out when the process cannot be identified, and "zuvo" when there is no
  // producer record, so readers must take both as optional.
  if (auto self = os::process::self()) file["pid"] = static_cast<std::int64_t>(self->id);
  if (json producer = peer_.producer_record(); !producer.is_null()) file["zuvo"] = std::move(producer);
  // A failed write leaves the previous file; the next change writes again.
  (void)os::fs::write_atomic_private(os::fs::from_utf8(*path), lsp::dump(file), os::fs::durability::unflushed);
}

json WorkspaceStatus::startup_json() const {
  std::optional<engine::EngineStatus> core;
  if (peer_.core() != nullptr) core = peer_.core()->status();
  return orchestrator::startup_json(reporter_.startup(), core);
}

void WorkspaceStatus::say_health_() {
  // Moved on before the early return below; otherwise an idle workspace would keep a passed time
  // and deadline would name it again and again.
  reporter_.set_health_at(peer_.clock().now() + std::chrono::seconds(600));
  std::uint64_t const total = stores_.records.total();
  // An idle workspace says nothing new.
  if (total == health_total_) return;
  health_total_ = total;
  // Without a core engine an empty id is passed, and the engine part of the line stays empty as
  // well.
  std::string const methods =
      stores_.records.timed_summary(peer_.core() != nullptr ? peer_.core()->id() : std::string_view());
  std::string engine_part;
  if (peer_.core() != nullptr) {
    auto status = peer_.core()->status();
    std::uint64_t built = 0;
    // Adds up builds, not modules: one module built twice and another built three times give 5.
    for (auto const& [module, count] : status.module_builds) built += count;
    engine_part =
        std::format(" \u00b7 engine {} ({} restarts, {} modules built)", status.state, status.restarts, built);
  }
  // The total may have changed although no request was timed, and the line then says so.
  base::log::info("health ({}): {}{}", peer_.workspace_root(),
                  methods.empty() ? std::string("no timed requests") : methods, engine_part);
}

void WorkspaceStatus::project_facts_(StatusFacts& facts) const {
  // update returns while a plan goes out, so this mark matters to the other callers of facts, such
  // as compute_state.
  facts.held = peer_.plan_going_out();
  // Fills in the model, plan and kit facts; the two conditions below read what it wrote.
  peer_.project_facts(facts);
  if (facts.has_model) facts.profile = profile_json();
  if (!facts.wanted_kit_target.empty()) facts.kit_version = peer_.engine_payload().libcxx;
  if (auto const& check = peer_.session_options().payload_check;
      check && check->state == engine::PayloadCheck::State::corrupt) {
    // Looks through the engines' issues, which facts has gathered by now. If one of them already
    // reports the corrupt payload, the notice stays empty and the user is not told twice.
    bool const told = std::ranges::any_of(facts.engines, [](engine::EngineStatus const& status) {
      return std::ranges::any_of(status.issues, [](engine::Issue const& i) { return i.code == "payload-corrupt"; });
    });
    if (!told)
      facts.payload_notice = std::format(
          "the extension's payload is corrupt or was modified ({}); reinstall the extension (nothing of it runs here)",
          check->problem);
  }
}

// Before there is a profile, an empty one is written, so the JSON is still built by the same
// function.
json WorkspaceStatus::profile_json() const {
  return orchestrator::profile_json(peer_.project_profile().value_or(ProfileFacts{}));
}

// Gathers all the facts again at each call and does not ask whether the gate is open. The
// namespace is spelled out because the plain name would find this method.
std::int32_t WorkspaceStatus::compute_state() const {
  return static_cast<std::int32_t>(orchestrator::compute_state(facts()));
}

json WorkspaceStatus::about_json() const { return orchestrator::about_json(about_facts_()); }

lsp::json WorkspaceStatusAdaptor::cache_fragment() const { return parts_.cache_work.fragment(); }

void WorkspaceStatusAdaptor::after_operation(std::function<void()> step) { parts_.answers_due.add(std::move(step)); }

// The three parts write into the same facts one after another, so a later part can see or replace
// what an earlier one set.
void WorkspaceStatusAdaptor::project_facts(StatusFacts& facts) const {
  parts_.road.status_facts(facts);
  parts_.planning.status_facts(facts);
  parts_.kits.status_facts(facts);
}

std::optional<ProfileFacts> WorkspaceStatusAdaptor::project_profile() const { return parts_.planning.profile(); }

bool WorkspaceStatusAdaptor::plan_going_out() const { return parts_.planning.handing_out(); }

lsp::json WorkspaceStatusAdaptor::producer_record() const { return parts_.road.producer_record(); }

}  // namespace orchestrator
