// Turning the workspace's model into the engine plan: the planner's input
// from the model, the kit, the context and the open documents; the core
// engine's needs; the plan and what is derived from it; and the hand-over to
// every engine.
#include <algorithm>
#include <format>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/timers.h"
#include "project/scan.h"

namespace orchestrator {

using SteadyTime = Planning::Time;

namespace {

using namespace std::chrono_literals;

// Open sources carried from plan to plan; a plan names no more.
constexpr std::size_t OPEN_SOURCES_BOUND = 4096;
// Open sources the "plan" journal event names; it counts them all.
constexpr std::size_t JOURNAL_OPEN_SOURCES = 100;
// Open sources added to the plan in one turn of the session thread; more
// wait for the next turn, so requests are answered in between.
constexpr std::size_t OPEN_SOURCES_SLICE = 500;
using project::SCAN_READ_LIMIT;

std::string join(std::vector<std::string> const& items, std::string_view separator) {
  std::string text;
  for (std::string const& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

}  // namespace

void Planning::replan() {
  replan_at_.reset();
  if (peer_.current_model() == nullptr) return;
  peer_.snapshot_moved();
  auto const began = peer_.clock().now();
  project::ProjectModel const& m = *peer_.current_model();
  SteadyTime const now = peer_.clock().now();
  bool const fold = peer_.fold();

  normalize::PlanInput input;
  input.database = &m.database;
  input.toolchains = &m.facts;
  input.context = context_;
  input.kit = peer_.chosen_kit();
  input.macos_sdk = peer_.macos_sdk();
  input.model_source = peer_.model_origin();
  input.project_folders.push_back(m.root);
  input.project_folders.insert(input.project_folders.end(), m.build_trees.begin(), m.build_trees.end());
  input.scan = [this](std::string_view path) {
    if (project::ScanResult const* kept = stores_.modules.scan_of(path)) return *kept;
    if (auto text = os::fs::read(os::fs::from_utf8(path), SCAN_READ_LIMIT)) return project::scan_source(*text, false);
    return project::ScanResult{};
  };
  input.scan_with_macros = [this](std::string_view path, project::MacroEnvironment const& macros) {
    // The editor's text where the file is open, else the saved one.
    if (Document const* open = stores_.documents.find_by_path(path))
      return project::scan_source(open->text, false, &macros);
    if (auto text = os::fs::read(os::fs::from_utf8(path), SCAN_READ_LIMIT))
      return project::scan_source(*text, false, &macros);
    return project::ScanResult{};
  };
  input.read_manifest = peer_.metadata_reader();

  // The open sources, as views of the open paths and of the kept sources:
  // they are copied only when the project is planned from scratch. The open
  // paths are kept sorted as documents open and close.
  std::vector<std::string_view> opened;
  opened.reserve(stores_.open_paths.sources().size());
  for (auto const& [path, shown] : stores_.open_paths.sources()) opened.push_back(path);
  // Only the documents typed in are asked about their saved text. The
  // planner reads a typed-in file's saved imports beside its current ones;
  // one that imports nothing either way changes nothing in the plan, so it
  // is not named, and typing in plain files lets the plan be patched.
  std::optional<SteadyTime> latest_edit;
  for (auto const& [key, edited_at] : peer_.typed_times()) {
    if (now - edited_at > 4'999'999'999ns) continue;
    std::string const* path = stores_.open_paths.path_of_key(key);
    if (path == nullptr) continue;
    if (!latest_edit || edited_at > *latest_edit) latest_edit = edited_at;
    std::vector<std::string> saved_imports;
    if (auto text = os::fs::read(os::fs::from_utf8(*path), SCAN_READ_LIMIT))
      saved_imports = project::required_names(project::scan_source(*text, false));
    project::ScanResult const* current = stores_.modules.scan_of(*path);
    if (saved_imports.empty() && (current == nullptr || project::required_names(*current).empty())) continue;
    input.saved_files.push_back(*path);
    input.saved_imports[*path] = std::move(saved_imports);
  }
  // The sources the last plan kept stay while their file does; an open one
  // is taken already, without asking the file system about it.
  std::vector<std::string_view> sources = opened;
  for (std::string const& path : open_sources_) {
    if (!std::ranges::binary_search(opened, std::string_view(path)) && base::is_file(path)) sources.push_back(path);
  }
  if (sources.size() != opened.size()) {
    std::inplace_merge(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(opened.size()), sources.end());
  }

  // The planner asks of each unit of the database whose imports it does not
  // name. A source in the root is open when it is among the open sources;
  // other paths are looked up among the open documents' keys.
  input.scan_open = [this, &opened, fold](std::string_view path) -> std::optional<project::ScanResult> {
    bool open = false;
    if (!fold && project::is_cxx_source_name(path) && base::is_within(path, peer_.workspace_root(), fold)) {
      open = std::ranges::binary_search(opened, path);
    } else {
      open = stores_.open_paths.path_of_key(base::path_key(path, fold)) != nullptr;
    }
    if (!open) return std::nullopt;
    if (auto text = os::fs::read(os::fs::from_utf8(path), SCAN_READ_LIMIT)) return project::scan_source(*text, false);
    return project::ScanResult{};
  };

  if (peer_.core() != nullptr) peer_.core()->configure_plan(input);

  // Only open sources came or went: the plan is patched with them, a slice
  // at a time, instead of being made again.
  ReplanState::Basis basis = ReplanState::basis_of(input);
  std::optional<ReplanState::Step> step = replan_state_.step(
      basis, sources, [this](std::string const& path) { return stores_.modules.scan_of(path); },
      [this, fold](std::string const& path) { return planned_paths_.contains(base::path_key(path, fold)); },
      OPEN_SOURCES_SLICE);
  std::optional<normalize::OpenSourcePatch> patch;
  std::size_t const sources_before = plan_.open_sources.size();
  if (step) patch = plan_patcher_.patch(plan_, input, step->added, step->removed);

  std::unordered_set<std::string> republish;  // path keys of the documents a patch concerns
  if (patch) {
    ++plans_patched_;
    plan_.undescribed_build_programs.clear();
  } else {
    input.open_sources.assign(sources.begin(), sources.end());
    plan_ = normalize::plan_engine(input);
    plan_patcher_.planned(plan_, input.open_sources);
  }
  sources.clear();  // views of the kept sources, which are replaced below
  for (auto const& [uri, path] : stores_.open_paths.build_programs()) {
    bool named =
        std::ranges::any_of(plan_.entries, [&](auto const& e) { return base::same_path(e.file, path, fold); }) ||
        std::ranges::any_of(plan_.build_program_sources,
                            [&](auto const& f) { return base::same_path(f.first, path, fold); });
    if (!named) plan_.undescribed_build_programs.push_back(path);
    if (patch) republish.insert(base::path_key(path, fold));
  }
  if (latest_edit) {
    SteadyTime due = *latest_edit + 5100ms;
    if (!replan_at_ || *replan_at_ > due) replan_at_ = due;
  }
  if (patch && step->more) replan_at_ = now;

  // The kept sources are the first of the plan's open sources, up to the
  // bound; a patch changes them by what it changed.
  if (patch) {
    keep_first_sources(open_sources_, sources_before, plan_.open_sources, patch->added, patch->removed,
                       OPEN_SOURCES_BOUND);
  } else {
    open_sources_.clear();
    for (std::string const& path : plan_.open_sources) {
      if (open_sources_.size() >= OPEN_SOURCES_BOUND) break;
      open_sources_.insert(open_sources_.end(), path);
    }
  }

  auto arguments_of = [](normalize::EngineEntry const& entry) {
    std::string text;
    for (std::size_t i = 0; i + 1 < entry.arguments.size(); ++i) {
      text += entry.arguments[i];
      text += "\n";
    }
    return text;
  };
  if (patch) {
    // What the patch changed, and nothing else, is brought up to date.
    bool const had_arguments = !file_arguments_.empty();
    for (std::string const& file : patch->removed) {
      std::string key = base::path_key(file, fold);
      planned_paths_.erase(key);
      file_arguments_.erase(key);
      republish.insert(std::move(key));
    }
    for (std::string const& file : patch->added) {
      std::string key = base::path_key(file, fold);
      planned_paths_.insert(key);
      if (normalize::EngineEntry const* entry = plan_patcher_.entry_of(plan_, file))
        file_arguments_[key] = arguments_of(*entry);
      republish.insert(std::move(key));
    }
    bool const arguments_changed = !patch->added.empty() || !patch->removed.empty();
    if (arguments_changed && had_arguments) peer_.unsettle_kept_answers();
    for (std::string const& file : replan_state_.changed_files()) {
      std::string key = base::path_key(file, fold);
      if (project::ScanResult const* scan = stores_.modules.scan_of(file))
        planned_structures_[key] = structure_of(*scan);
      else
        planned_structures_.erase(key);
    }
    replan_state_.stepped(*step);
  } else {
    planned_paths_.clear();
    for (auto const& entry : plan_.entries) planned_paths_.insert(base::path_key(entry.file, fold));
    for (auto const& path : plan_.left_out) planned_paths_.insert(base::path_key(path, fold));
    for (auto const& record : plan_.shadowed) planned_paths_.insert(base::path_key(record.file, fold));

    std::unordered_map<std::string, std::string> arguments;
    arguments.max_load_factor(1.0);
    for (auto const& entry : plan_.entries) arguments[base::path_key(entry.file, fold)] = arguments_of(entry);
    if (arguments != file_arguments_) {
      if (!file_arguments_.empty()) peer_.unsettle_kept_answers();
      file_arguments_ = std::move(arguments);
    }

    planned_structures_.clear();
    for (std::string const& file : stores_.modules.files()) {
      if (project::ScanResult const* scan = stores_.modules.scan_of(file))
        planned_structures_[base::path_key(file, fold)] = structure_of(*scan);
    }
    replan_state_.planned(std::move(basis), input.open_sources);
  }
  planned_once_ = true;
  peer_.plan_made();
  plan_.model_key = std::format("{}|{}|{}|{}|{}", m.kind, m.compiler, m.stdlib, m.target, context_);
  plan_.model_source = peer_.model_origin();
  plan_.provisional = peer_.model_provisional();

  peer_.note_event(
      "plan",
      json{{"context", context_.empty() ? std::string("default") : context_},
           {"entries", plan_.entries.size()},
           {"stdUnits", plan_.std_units},
           {"stdFollows", plan_.std_follows},
           {"standIns", plan_.stand_ins},
           {"openSources", json(std::vector<std::string>(
                               plan_.open_sources.begin(),
                               plan_.open_sources.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                plan_.open_sources.size(), JOURNAL_OPEN_SOURCES))))},
           {"openSourceCount", plan_.open_sources.size()},
           {"leftOut", plan_.left_out.size()},
           {"shadowed", plan_.shadowed.size()},
           {"issues", plan_.issues.size()},
           {"languageStandard", plan_.language_standard},
           {"standardsRaised", plan_.standards_raised},
           {"standardAssumed", plan_.standard_assumed}});

  if (plan_.standard_assumed && !standard_assumed_noted_) {
    standard_assumed_noted_ = true;
    base::log::info(
        "the build of {} names no C++ standard for its module units; they are read as {}, the standard `import std` is "
        "for (a standard the build sets is followed instead)",
        peer_.workspace_root(), plan_.language_standard);
  }
  if (plan_.standards_raised != 0 && plan_.standards_seen != noted_standards_) {
    noted_standards_ = plan_.standards_seen;
    base::log::info(
        "the module units of {} name {}; {} of them are read as {}, since every module they import must be built with "
        "one standard",
        peer_.workspace_root(), join(plan_.standards_seen, ", "), plan_.standards_raised, plan_.language_standard);
  }

  bool hold = peer_.holds_core_engine(now);

  // While opened files join a slice a turn, the core engine, whose plan
  // costs it in proportion to the whole plan, gets the plan once they all
  // have joined, a few turns later.
  bool const slices_follow = patch && step->more;
  bool const was_handing_out = std::exchange(handing_out_, true);
  for (std::size_t i = 0; i < peer_.all_engines().size(); ++i) {
    engine::Engine* engine = peer_.all_engines()[i].get();
    if ((hold || slices_follow) && engine == peer_.core()) continue;
    engine->apply(&plan_);
  }
  // A patch changes what is said of its own files only.
  bool const publish_all = !patch || step->structures_changed;
  if (publish_all) {
    for (Document const* document : stores_.documents.all()) peer_.publish_diagnostics(document->uri, false);
  } else {
    // Only the documents showing the files the patch concerns, in URI order.
    std::vector<std::string> uris;
    for (std::string const& key : republish) {
      if (auto const* shown = stores_.open_paths.uris_of_key(key))
        uris.insert(uris.end(), shown->begin(), shown->end());
    }
    std::ranges::sort(uris);
    for (std::string const& uri : uris) peer_.publish_diagnostics(uri, false);
  }
  handing_out_ = was_handing_out;
  peer_.facts_changed();
  base::log::debug("replanned {} in {} us: {}, {} open sources", peer_.workspace_root(),
                   std::chrono::duration_cast<std::chrono::microseconds>(peer_.clock().now() - began).count(),
                   patch ? "patched" : "from scratch", plan_.open_sources.size());
}

void Planning::status_facts(StatusFacts& facts) const {
  if (!planned_once_) return;
  for (auto const& issue : plan_.issues)
    facts.plan_issues.push_back({issue.code, capped_text(issue.message, 2000), issue.file, issue.scope});
  for (auto const& record : plan_.shadowed)
    facts.shadowed.push_back({record.kind, record.file, shadowed_message(record)});
}

void Planning::replan_from_scratch() {
  replan_state_.forget();
  replan();
}

void Planning::replan_by(Time at) {
  if (!replan_at_ || *replan_at_ > at) replan_at_ = at;
}

bool Planning::replan_due(Time now) { return take_due(replan_at_, now); }

std::optional<ProfileFacts> Planning::profile() const {
  project::ProjectModel const* m = peer_.current_model();
  if (m == nullptr) return std::nullopt;
  ProfileFacts profile{ModelProfile{m->kind, m->compiler, m->stdlib, m->target}, plan_.language_standard, {}};
  if (spec::Kit const* kit = peer_.chosen_kit())
    profile.kit = KitProfile{kit->stdlib_name, kit->stdlib_version, kit->target};
  return profile;
}

json Planning::contexts() const {
  json profile = profile_json(this->profile().value_or(ProfileFacts{}));
  json available = json::array({json{{"id", "default"}, {"label", "All targets"}, {"profile", profile}}});
  if (peer_.current_model() != nullptr) {
    for (spec::Set const& set : peer_.current_model()->database.sets) {
      std::string label = set.name;
      if (!set.kind.empty() && set.kind != "other") {
        if (spec::is_build_program_set(set))
          label += set.kind == "executable" ? " (build program)" : std::format(" ({}, for build programs)", set.kind);
        else
          label += std::format(" ({})", set.kind);
      }
      available.push_back(json{{"id", set.name}, {"label", label}, {"profile", profile}});
    }
  }
  return json{{"current", context_.empty() ? std::string("default") : context_}, {"available", std::move(available)}};
}

void Planning::set_context(json const& id, std::string_view name) {
  std::string next;
  if (name != "default") {
    if (peer_.current_model() == nullptr || !spec::find_set(peer_.current_model()->database, name)) {
      peer_.client().reply_error(id, -32602, std::format("unknown context {}", name));
      return;
    }
    next = std::string(name);
  }
  context_ = std::move(next);
  peer_.note_event("context", json{{"context", name}});
  peer_.client().reply(id, nullptr);
  if (peer_.current_model() != nullptr) replan();
}

bool Planning::saved_structure_is_planned(std::string_view path) const {
  if (peer_.current_model() == nullptr || !planned_once_ || plan_.unresolved_saved_import) return false;
  std::string key_of = base::path_key(path, peer_.fold());
  auto planned_entry = planned_structures_.find(key_of);
  project::ScanResult const* indexed = stores_.modules.scan_of(path);
  if (planned_entry == planned_structures_.end() || indexed == nullptr) return false;
  if (structure_of(*indexed) != planned_entry->second) return false;
  auto text = os::fs::read(os::fs::from_utf8(path), 64ull << 20);
  if (!text) return false;
  project::ScanResult disk = project::scan_source(*text, false);
  if (structure_of(disk) != planned_entry->second) return false;
  std::vector<std::string> required = project::required_names(disk);
  for (normalize::EngineEntry const& entry : plan_.entries) {
    if (base::path_key(entry.file, peer_.fold()) != key_of) continue;
    for (std::string const& name : required) {
      if (std::ranges::find(entry.required_modules, name) == entry.required_modules.end()) return false;
    }
    return true;
  }
  return false;
}

normalize::EnginePlan const* Planning::engine_plan() const { return planned_once_ ? &plan_ : nullptr; }

void PlanningAdaptor::note_event(std::string_view kind, lsp::json detail) {
  parts_.journal.add(kind, std::move(detail));
}

project::ProjectModel const* PlanningAdaptor::current_model() const { return parts_.road.model().get(); }

std::string const& PlanningAdaptor::model_origin() const { return parts_.road.model_origin(); }

bool PlanningAdaptor::model_provisional() const { return parts_.road.provisional(); }

spec::MetadataReader const& PlanningAdaptor::metadata_reader() { return parts_.road.metadata_reader(); }

spec::Kit const* PlanningAdaptor::chosen_kit() const { return parts_.kits.kit() ? &*parts_.kits.kit() : nullptr; }

std::string const& PlanningAdaptor::macos_sdk() const { return parts_.kits.macos_sdk_path(); }

bool PlanningAdaptor::holds_core_engine(Time now) { return parts_.road.holds_core_engine(now); }

}  // namespace orchestrator
