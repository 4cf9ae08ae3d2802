// Which model a workspace plans with: the cached one at start, the
// producer's, the one scanned from sources; and installing it.
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/status/report.h"
#include "project/providers.h"
#include "spec/database.h"
#include "toolchain/probe.h"

namespace orchestrator {

using SteadyTime = ModelRoad::Time;

namespace {

using namespace std::chrono_literals;

// The time is cut to milliseconds, so a format with %T prints three decimals, as in 03:04:05.678.
// It needs a named variable because make_format_args takes its arguments by reference.
std::string utc_text(std::chrono::system_clock::time_point at, std::string_view format) {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
  return std::vformat(format, std::make_format_args(now));
}

json profile_of(project::ProjectModel const& model) {
  return profile_json(ProfileFacts{ModelProfile{model.kind, model.compiler, model.stdlib, model.target}, {}, {}});
}

}  // namespace

// Decides at start what to do with the model cached by an earlier session. One that matches its
// inputs is adopted at once, a zuvo one when it fits the selected target. One older than its
// inputs is kept in pending_cached_ for use_what_there_is_. In the cases where nothing is adopted
// yet, use_cached_at_ records how long the producer is given first.
void ModelRoad::adopt_cached_model() {
  std::vector<project::BuildSystemProvider const*> providers = allowed_providers_();
  project::Detection detection = project::detect_project(peer_.workspace_root(), peer_.session_options().database,
                                                         providers, peer_.session_options().discovery_mode != "off");
  detected_kind_ = detection.kind;
  detected_file_ = detection.manifest;
  // A zuvo project's root database is the build tool's own output for one
  // analysis target: it is read through the target selection, not here.
  own_database_ = false;
  // Notes whether a cmake, xmake or meson project also has a compilation database that the
  // compile_commands provider detects at the root. An untrusted workspace keeps the value false.
  if (peer_.session_options().trusted &&
      (detected_kind_ == project::SourceKind::cmake || detected_kind_ == project::SourceKind::xmake ||
       detected_kind_ == project::SourceKind::meson)) {
    for (project::BuildSystemProvider const* provider : providers) {
      if (project::kind_of(provider->id()) == project::SourceKind::compile_commands)
        own_database_ = provider->detect(peer_.workspace_root()).has_value();
    }
  }
  // Comes before the early return below, so the target selection is refreshed even when no cached
  // model will be read.
  bool selection_ready = refresh_target_selection();
  if (detected_kind_ == project::SourceKind::inferred || !peer_.session_options().trusted) return;

  std::optional<project::CachedModel> cached = project::load_model(stores_.folder.cache_directory(), detected_kind_);
  // An instance that shares the workspace looks in its own cache first and falls back to the
  // folder of the owning instance.
  if (!cached && stores_.folder.shared()) {
    cached = project::load_model(stores_.folder.workspace_folder(), detected_kind_);
    if (cached)
      base::log::info("this instance plans with the model the instance owning {} cached",
                      stores_.folder.workspace_folder());
  }
  SteadyTime now = now_();
  if (!cached) {
    use_cached_at_ = now + 2500ms;
    // With no cached model to tell how long the producer took last time, the figure is read from
    // its separate timing record.
    producer_ms_ = read_producer_timing_(detected_kind_);
    return;
  }
  std::string const kind_name(project::to_string(detected_kind_));
  if (detected_kind_ == project::SourceKind::zuvo) {
    if (!selection_ready) {
      // Without a selection there is nothing to judge the cached model against. The copy read here
      // is let go, and load_state_ records that adoption has to wait for the selection.
      load_state_.adopt_after_selection(true);
      use_cached_at_ = now + 2500ms;
      return;
    }
    project::ProjectModel const& m = cached->model;
    // The cached model must record a selection mode, carry the same selection key as now, and, if
    // a target was asked for by name, describe that target. One issue whose code starts with
    // "zuvo-target-" rules it out as well.
    bool fits = !m.target_selection.mode.empty() &&
                project::target_selection_key(m.target_selection) == targets_.key() &&
                (targets_.selection().requested_target.empty() ||
                 project::zuvo_target_matches(targets_.selection().requested_target, m.target));
    for (auto const& issue : m.issues) fits = fits && !issue.code.starts_with("zuvo-target-");
    if (fits) {
      producer_path_ = cached->producer;
      producer_version_ = cached->producer_version;
      producer_ms_ = cached->producer_ms;
      // This path adopts without comparing fingerprints, so the reason says the inputs are still
      // to be confirmed and the origin is "cache-pending" rather than "cache-fresh".
      stale_reason_ = "the cached zuvo model is in use while this session confirms the producer and its inputs";
      adopt_model(std::make_shared<project::ProjectModel const>(std::move(cached->model)), "cache-pending");
      return;
    }
    base::log::info("the cached zuvo model of {} does not establish the current analysis target; asking the producer",
                    peer_.workspace_root());
    // Unlike an outdated model further down, this one is not put in pending_cached_, because it
    // may describe another target. If the producer stays silent, use_what_there_is_ goes straight
    // to the inferred load.
    use_cached_at_ = now + 2500ms;
    return;
  }
  producer_path_ = cached->producer;
  producer_version_ = cached->producer_version;
  producer_ms_ = cached->producer_ms;
  // save_model_cache_ computes the stored fingerprint from the same five things. A change to the
  // arguments in one place must be made in the other, or no cached model would match at this step
  // again.
  std::string fingerprint = project::inputs_fingerprint(peer_.workspace_root(), cached->model.watch, detected_file_,
                                                        cached->producer, cached->producer_version);
  if (fingerprint == cached->fingerprint) {
    base::log::info("the cached {} model for {} matches its inputs; planning with it while the producer confirms it",
                    kind_name, peer_.workspace_root());
    adopt_model(std::make_shared<project::ProjectModel const>(std::move(cached->model)), "cache-fresh");
    return;
  }
  std::string reason = "an input changed (this cache predates the record of which)";
  // A different fingerprint does not settle it: a file rewritten with the same content can change
  // it. Where the cache recorded its inputs, they are compared one by one, and the model still
  // counts as fresh if nothing really changed. A cache without that record keeps the general
  // reason above.
  if (!cached->inputs.empty()) {
    auto current = project::input_stamps(peer_.workspace_root(), cached->model.watch, detected_file_, cached->producer);
    project::InputComparison comparison = project::compare_inputs(cached->inputs, current);
    if (comparison.unchanged) {
      base::log::info(
          "the cached {} model for {} matches its inputs ({} rewritten with the same content); planning with it while "
          "the producer confirms it",
          kind_name, peer_.workspace_root(), comparison.same_content);
      adopt_model(std::make_shared<project::ProjectModel const>(std::move(cached->model)), "cache-fresh");
      return;
    }
    reason = comparison.reason;
  }
  pending_cached_reason_ = reason;
  base::log::info(
      "the cached {} model for {} is older than its inputs ({}); the producer has three seconds before it is "
      "used anyway",
      kind_name, peer_.workspace_root(), reason);
  // The whole cached entry is kept, not adopted: planning with it waits until use_what_there_is_
  // runs and finds that still no model is there.
  pending_cached_ = std::move(cached);
  use_cached_at_ = now + 3s;
}

// The fallback when the producer has not delivered: first the outdated cached model, else one
// inferred from the sources. It does nothing once a model is installed, so a late call cannot
// replace the producer's answer.
void ModelRoad::use_what_there_is_() {
  if (model_ != nullptr) return;
  if (pending_cached_) {
    // The model is moved out before the pending entry is cleared, and the entry is cleared before
    // adoption, so it is used at most once.
    auto cached = std::make_shared<project::ProjectModel const>(std::move(pending_cached_->model));
    pending_cached_.reset();
    stale_reason_ =
        std::format("{} has not answered yet; the model from the last session is in use and may be stale ({})",
                    project::to_string(cached->source), pending_cached_reason_);
    adopt_model(std::move(cached), "cache-stale");
    return;
  }
  start_inferred_load_();
}

// Builds the text by which adopt_model tells whether a newly loaded model differs from the current
// one. Watch patterns, issues and the producer are not part of it, so a change in those alone
// counts as unchanged. A new field that affects planning must be added here, or its changes would
// not lead to a new plan.
std::string ModelRoad::describe_model_(project::ProjectModel const& m) const {
  json facts = json::object();
  for (auto const& [id, entry] : m.facts) facts[id] = toolchain::facts_to_json(entry);
  json description{
      {"source", project::to_string(m.source)},
      {"level", m.level},
      {"usesKit", m.uses_kit},
      {"profile", json::array({m.kind, m.compiler, m.stdlib, m.target})},
      {"targetSelection",
       m.source == project::SourceKind::zuvo ? project::target_selection_key(m.target_selection) : std::string()},
      {"facts", std::move(facts)},
      // Copied into sorted objects, so key order never makes two models
      // differ; a copy rather than a text, which a path that is not UTF-8
      // could not be written into.
      {"database", json(spec::to_json(m.database))},
      {"optionsDerived", project::derived_options_to_json(m.database)},
  };
  return lsp::dump(description);
}

// Installs a model, whatever its origin. The producer's identity and the watch are brought up to
// date in every case, but the module index is rebuilt and a plan asked for only when the
// description differs from the last one. A null model is ignored and the current one stays.
void ModelRoad::adopt_model(std::shared_ptr<project::ProjectModel const> next, std::string const& origin) {
  if (next == nullptr) return;
  // A model that names no producer leaves the known path and version standing, which
  // save_model_cache_ writes later.
  if (!next->producer.empty()) {
    producer_path_ = next->producer;
    producer_version_ = next->producer_version;
  }
  SteadyTime now = now_();
  // Only a trusted zuvo project with its build tool enabled and a known producer path has the
  // producer's file identity recorded, with the next check due in 30 seconds. For any other model
  // a check left from before is cancelled.
  if (next->source == project::SourceKind::zuvo && peer_.session_options().trusted &&
      peer_.session_options().build_tool != "off" && !producer_path_.empty()) {
    producer_identity_ = producer_file_identity_();
    identity_check_at_ = now + 30s;
  } else {
    identity_check_at_.reset();
  }
  // This and the comparison of descriptions need the old model, so both come before model_ is
  // replaced.
  bool watch_changed = model_ == nullptr || model_->watch != next->watch;
  std::string description = describe_model_(*next);
  bool unchanged = model_ != nullptr && description == last_description_;
  model_ = std::move(next);
  project::ProjectModel const& m = *model_;
  remember_described_inputs_(false);
  if (watch_changed) {
    {
      // Patterns, baseline and generation change together under the lock, so whoever holds it
      // never sees new patterns beside old stamps. The block ends before register_model_watch is
      // called, which therefore runs without this lock.
      std::lock_guard guard(watched_.lock);
      watched_.patterns = m.watch;
      watched_.baseline.clear();
      base::PathStyle style = base::host_path_style();
      for (std::string const& entry : m.watch) {
        // A pattern that can match several files has no single stamp to compare with, so only
        // entries naming one file get a baseline.
        if (!names_one_file(entry)) continue;
        std::string path = base::is_absolute_path(entry, style) ? base::normalize_path(entry, style)
                                                                : base::join_path(peer_.workspace_root(), entry, style);
        watched_.baseline[path] = base::file_stamp(path);
      }
      ++watched_.generation;
    }
    register_model_watch();
  }
  if (unchanged) {
    base::log::info("project model ({}) loaded again: unchanged", peer_.workspace_root());
    peer_.note_event("model-unchanged", json::object());
    if (origin == "producer") {
      // The producer agreeing with a cached model turns an origin such as "cache-fresh" into
      // "cache-confirmed"; a model that already came from the producer stays "producer". The cache
      // is then saved again, so that its fingerprint and input stamps are current.
      note_model_source_(model_origin_.starts_with("cache") ? "cache-confirmed" : "producer");
      save_model_cache_();
    }
    for (auto const& issue : m.issues)
      base::log::info("model issue [{}] {}", issue.code, capped_text(issue.message, 2000));
    // A reload asked for while a load was under way starts only now, after the model is installed.
    // The path for a changed model ends with the same step.
    if (load_state_.take_reload_after_load()) start_load();
    peer_.facts_changed();
    return;
  }
  note_model_source_(origin);
  // Stored only for a changed model, together with the time, so described_at_ tells when the
  // description last changed, not when it was last loaded.
  last_description_ = std::move(description);
  described_at_ = utc_text(peer_.clock().wall_now(), "{:%H:%M}");
  std::size_t sets = m.database.sets.size();
  base::log::info("project model ({}): source {}, level {}, {} sets, profile {} {} {}", peer_.workspace_root(),
                  project::to_string(m.source), m.level, sets, m.kind, m.compiler, m.stdlib);
  json issues = json::array();
  for (auto const& issue : m.issues) {
    base::log::info("model issue [{}] {}", issue.code, capped_text(issue.message, 2000));
    issues.push_back(json{{"code", issue.code}, {"message", capped_text(issue.message, 2000)}});
  }
  peer_.note_event("model-loaded", json{{"source", project::to_string(m.source)},
                                        {"level", m.level},
                                        {"sets", sets},
                                        {"profile", profile_of(m)},
                                        {"issues", std::move(issues)}});
  if (origin == "producer") save_model_cache_();
  // The index comes before the request for a plan, so that planning finds the new model's modules
  // and not those of the one replaced.
  rebuild_module_index_(m);
  peer_.plan_wanted({PlanWanted::Kind::now});
  if (load_state_.take_reload_after_load()) start_load();
}

// The caching reader is made on first use and then kept, so later rebuilds of the index profit
// from what it has already read.
spec::MetadataReader const& ModelRoad::metadata_reader() {
  if (!module_metadata_reader_) module_metadata_reader_ = spec::caching_metadata_reader();
  return module_metadata_reader_;
}

// Fills the module index from nothing: first the sources of the database, then the open documents,
// then the modules that come from outside through manifests. It is marked as loaded only after all
// of these are in.
void ModelRoad::rebuild_module_index_(project::ProjectModel const& m) {
  modules_.clear();
  peer_.plan_wanted({PlanWanted::Kind::afresh});
  bool const fold = peer_.fold();
  std::map<std::string, std::uint32_t> configurations;
  zuvo_core_sources_.clear();
  for (spec::Set const& set : m.database.sets) {
    // One bit for each kind of set: 1 for ordinary sets, 2 for build programs. A source found in
    // both kinds ends with 1 | 2 = 3.
    std::uint32_t bit = spec::is_build_program_set(set) ? 2 : 1;
    for (spec::TranslationUnit const& unit : set.translation_units) {
      std::string source = spec::absolute_source(unit);
      std::string key_of = base::path_key(source, fold);
      configurations[key_of] |= bit;
      if (set.name == "zuvo:core") zuvo_core_sources_.insert(key_of);
      // A source listed in several sets is read only once. The test stands after the lines above
      // so that each further set still adds its bit.
      if (modules_.contains(source)) continue;
      // The text of an open document wins over the file, so the index reflects unsaved edits. A
      // source that is neither open nor readable gets no entry here.
      if (Document const* open = stores_.documents.find_by_path(source)) {
        modules_.update(source, open->text);
      } else if (auto text = os::fs::read(os::fs::from_utf8(source), 64ull << 20)) {
        modules_.update(source, *text);
      }
    }
  }
  // Adds open documents that no set lists, such as a file just created. Documents without a path
  // have nothing to be indexed under.
  for (Document const* document : stores_.documents.all()) {
    if (!document->path.empty()) modules_.update(document->path, document->text);
  }
  std::vector<std::pair<std::string, std::string>> manifests;
  for (auto const& manifest : project::module_manifests(m, peer_.chosen_kit()))
    manifests.emplace_back(manifest.path, manifest.origin);
  modules_.set_external(engine::native::index::external_modules(manifests, metadata_reader()));
  // The configurations are given away, while the core sources are copied because the member is
  // still needed after the call.
  modules_.set_configurations(std::move(configurations),
                              std::set<std::string>(zuvo_core_sources_.begin(), zuvo_core_sources_.end()));
  modules_.set_loaded(true);
  modules_.set_profile_label(profile_label(ModelProfile{m.kind, m.compiler, m.stdlib, m.target}));
}

// Records how a run with the network went. It counts as "fetched" only if no download is still
// needed, no installation failed and the model comes from a real build description; an inferred
// model means the producer could not describe the project.
void ModelRoad::note_online_run_(project::ProjectModel const& m) {
  std::string name(project::to_string(detected_kind_));
  std::string outcome = "failed";
  std::string message;
  if (needs_download_.empty() && install_failed_.empty()) {
    if (m.source != project::SourceKind::inferred) {
      outcome = "fetched";
      message =
          std::format("{} fetched what the build description needed; the project is described by {} now", name, name);
    } else {
      // The first issue that has a message explains the failure; the general sentence below is
      // used only when none has one.
      for (auto const& issue : m.issues) {
        if (!issue.message.empty()) {
          message = capped_text(issue.message, 2000);
          break;
        }
      }
      if (message.empty())
        message = std::format("{} did not describe the project with the network either; the log says why", name);
    }
  } else if (!install_failed_.empty()) {
    // A failed installation is reported ahead of a download still needed when both are set.
    message = install_failed_;
  } else {
    message = std::format("{} still needs a download after the run with the network: {}", name, needs_download_);
  }
  load_state_.record_online_run(
      json{{"outcome", outcome}, {"message", message}, {"at", utc_text(peer_.clock().wall_now(), "{:%FT%TZ}")}});
  base::log::info("the description of {} with the network {}: {}", peer_.workspace_root(),
                  outcome == "fetched" ? "fetched what it needed" : "failed", message);
  peer_.note_event("online-run", load_state_.last_online_run());
}

void ModelRoad::save_model_cache_() const {
  if (model_ == nullptr) return;
  // A load that failed outright describes nothing worth keeping.
  for (auto const& issue : model_->issues) {
    // Returning here leaves the cache of an earlier, successful load in place instead of
    // overwriting it.
    if (issue.code == "model-load-failed") return;
  }
  project::CachedModel cached;
  cached.model = *model_;
  cached.producer = producer_path_;
  cached.producer_version = producer_version_;
  cached.producer_ms = producer_ms_;
  // The fingerprint gives the quick comparison at the next start; the stamps beside it let
  // adopt_cached_model name the input that changed, or find that only the same content was written
  // again.
  cached.fingerprint = project::inputs_fingerprint(peer_.workspace_root(), model_->watch, detected_file_,
                                                   producer_path_, producer_version_);
  cached.inputs = project::input_stamps(peer_.workspace_root(), model_->watch, detected_file_, producer_path_);
  cached.saved_at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(peer_.clock().wall_now().time_since_epoch()).count();
  // A failed save is only logged, since the model in use does not depend on it; the next start
  // merely has no new cache to read.
  if (auto saved = project::save_model(stores_.folder.cache_directory(), cached); !saved)
    base::log::warning("the {} model of {} could not be cached: {}", project::to_string(model_->source),
                       peer_.workspace_root(), saved.error().message);
}

}  // namespace orchestrator
