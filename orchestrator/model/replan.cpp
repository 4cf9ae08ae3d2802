// Turning the workspace's model into the engine plan: the planner's input
// from the model, the kit, the context and the open documents; the core
// engine's needs; the plan and what is derived from it; and the hand-over to
// every engine.
#include <algorithm>
#include <format>
#include <memory>
#include <unordered_set>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/model/project_model.h"
#include "orchestrator/workspace_impl.h"
#include "project/scan.h"

namespace orchestrator {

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

void Workspace::Impl::replan() {
  replan_at.reset();
  if (model == nullptr) return;
  ++snapshot_generation;
  auto const began = now_();
  project::ProjectModel const& m = *model;
  SteadyTime const now = now_();
  bool const fold = fold_case;

  normalize::PlanInput input;
  input.database = &m.database;
  input.toolchains = &m.facts;
  input.context = context;
  input.kit = kit ? &*kit : nullptr;
  input.macos_sdk = macos_sdk_path;
  input.model_source = model_origin;
  input.scan = [this](std::string_view path) {
    if (project::ScanResult const* kept = module_index.scan_of(path)) return *kept;
    if (auto text = os::fs::read(os::fs::from_utf8(path), SCAN_READ_LIMIT)) return project::scan_source(*text, false);
    return project::ScanResult{};
  };
  input.scan_with_macros = [this](std::string_view path, project::MacroEnvironment const& macros) {
    // The editor's text where the file is open, else the saved one.
    if (Document const* open = documents_.find_by_path(path)) return project::scan_source(open->text, false, &macros);
    if (auto text = os::fs::read(os::fs::from_utf8(path), SCAN_READ_LIMIT))
      return project::scan_source(*text, false, &macros);
    return project::ScanResult{};
  };
  if (!module_metadata_reader) module_metadata_reader = spec::caching_metadata_reader();
  input.read_manifest = module_metadata_reader;

  // The open sources, as views of the open paths and of the kept sources:
  // they are copied only when the project is planned from scratch. The open
  // paths are kept sorted as documents open and close.
  std::vector<std::string_view> opened;
  opened.reserve(open_paths.sources().size());
  for (auto const& [path, shown] : open_paths.sources()) opened.push_back(path);
  // Only the documents typed in are asked about their saved text. The
  // planner reads a typed-in file's saved imports beside its current ones;
  // one that imports nothing either way changes nothing in the plan, so it
  // is not named, and typing in plain files lets the plan be patched.
  std::optional<SteadyTime> latest_edit;
  for (auto const& [key, edited_at] : typed_at) {
    if (now - edited_at > 4'999'999'999ns) continue;
    std::string const* path = open_paths.path_of_key(key);
    if (path == nullptr) continue;
    if (!latest_edit || edited_at > *latest_edit) latest_edit = edited_at;
    std::vector<std::string> saved_imports;
    if (auto text = os::fs::read(os::fs::from_utf8(*path), SCAN_READ_LIMIT))
      saved_imports = project::required_names(project::scan_source(*text, false));
    project::ScanResult const* current = module_index.scan_of(*path);
    if (saved_imports.empty() && (current == nullptr || project::required_names(*current).empty())) continue;
    input.saved_files.push_back(*path);
    input.saved_imports[*path] = std::move(saved_imports);
  }
  // The sources the last plan kept stay while their file does; an open one
  // is taken already, without asking the file system about it.
  std::vector<std::string_view> sources = opened;
  for (std::string const& path : open_sources) {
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
    if (!fold && project::is_cxx_source_name(path) && base::is_within(path, root, fold)) {
      open = std::ranges::binary_search(opened, path);
    } else {
      open = open_paths.path_of_key(base::path_key(path, fold)) != nullptr;
    }
    if (!open) return std::nullopt;
    if (auto text = os::fs::read(os::fs::from_utf8(path), SCAN_READ_LIMIT)) return project::scan_source(*text, false);
    return project::ScanResult{};
  };

  if (core_engine != nullptr) core_engine->configure_plan(input);

  // Only open sources came or went: the plan is patched with them, a slice
  // at a time, instead of being made again.
  ReplanState::Basis basis = ReplanState::basis_of(input);
  std::optional<ReplanState::Step> step = replan_state.step(
      basis, sources, [this](std::string const& path) { return module_index.scan_of(path); },
      [this, fold](std::string const& path) { return planned_paths.contains(base::path_key(path, fold)); },
      OPEN_SOURCES_SLICE);
  std::optional<normalize::OpenSourcePatch> patch;
  std::size_t const sources_before = plan.open_sources.size();
  if (step) patch = plan_patcher.patch(plan, input, step->added, step->removed);

  std::unordered_set<std::string> republish;  // path keys of the documents a patch concerns
  if (patch) {
    ++plans_patched;
    plan.undescribed_build_programs.clear();
  } else {
    input.open_sources.assign(sources.begin(), sources.end());
    plan = normalize::plan_engine(input);
    plan_patcher.planned(plan, input.open_sources);
  }
  sources.clear();  // views of the kept sources, which are replaced below
  for (auto const& [uri, path] : open_paths.build_programs()) {
    bool named =
        std::ranges::any_of(plan.entries, [&](auto const& e) { return base::same_path(e.file, path, fold); }) ||
        std::ranges::any_of(plan.build_program_sources,
                            [&](auto const& f) { return base::same_path(f.first, path, fold); });
    if (!named) plan.undescribed_build_programs.push_back(path);
    if (patch) republish.insert(base::path_key(path, fold));
  }
  if (latest_edit) {
    SteadyTime due = *latest_edit + 5100ms;
    if (!replan_at || *replan_at > due) replan_at = due;
  }
  if (patch && step->more) replan_at = now;

  // The kept sources are the first of the plan's open sources, up to the
  // bound; a patch changes them by what it changed.
  if (patch) {
    keep_first_sources(open_sources, sources_before, plan.open_sources, patch->added, patch->removed,
                       OPEN_SOURCES_BOUND);
  } else {
    open_sources.clear();
    for (std::string const& path : plan.open_sources) {
      if (open_sources.size() >= OPEN_SOURCES_BOUND) break;
      open_sources.insert(open_sources.end(), path);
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
    bool const had_arguments = !file_arguments.empty();
    for (std::string const& file : patch->removed) {
      std::string key = base::path_key(file, fold);
      planned_paths.erase(key);
      file_arguments.erase(key);
      republish.insert(std::move(key));
    }
    for (std::string const& file : patch->added) {
      std::string key = base::path_key(file, fold);
      planned_paths.insert(key);
      if (normalize::EngineEntry const* entry = plan_patcher.entry_of(plan, file))
        file_arguments[key] = arguments_of(*entry);
      republish.insert(std::move(key));
    }
    bool const arguments_changed = !patch->added.empty() || !patch->removed.empty();
    if (arguments_changed && had_arguments) {
      if (answers) answers->everything_changed();
      kept_tokens.unsettle_all();
    }
    for (std::string const& file : replan_state.changed_files()) {
      std::string key = base::path_key(file, fold);
      if (project::ScanResult const* scan = module_index.scan_of(file))
        planned_structures[key] = structure_of(*scan);
      else
        planned_structures.erase(key);
    }
    replan_state.stepped(*step);
  } else {
    planned_paths.clear();
    for (auto const& entry : plan.entries) planned_paths.insert(base::path_key(entry.file, fold));
    for (auto const& path : plan.left_out) planned_paths.insert(base::path_key(path, fold));
    for (auto const& record : plan.shadowed) planned_paths.insert(base::path_key(record.file, fold));

    std::unordered_map<std::string, std::string> arguments;
    arguments.max_load_factor(1.0);
    for (auto const& entry : plan.entries) arguments[base::path_key(entry.file, fold)] = arguments_of(entry);
    if (arguments != file_arguments) {
      if (answers && !file_arguments.empty()) answers->everything_changed();
      if (!file_arguments.empty()) kept_tokens.unsettle_all();
      file_arguments = std::move(arguments);
    }

    planned_structures.clear();
    for (std::string const& file : module_index.files()) {
      if (project::ScanResult const* scan = module_index.scan_of(file))
        planned_structures[base::path_key(file, fold)] = structure_of(*scan);
    }
    replan_state.planned(std::move(basis), input.open_sources);
  }
  planned_once = true;
  read_kept_tokens_after_plan_();
  plan.model_key = std::format("{}|{}|{}|{}|{}", m.kind, m.compiler, m.stdlib, m.target, context);
  plan.model_source = model_origin;
  plan.provisional = model_is_provisional();

  journal.add("plan", json{{"context", context.empty() ? std::string("default") : context},
                           {"entries", plan.entries.size()},
                           {"stdUnits", plan.std_units},
                           {"stdFollows", plan.std_follows},
                           {"standIns", plan.stand_ins},
                           {"openSources",
                            json(std::vector<std::string>(
                                plan.open_sources.begin(),
                                plan.open_sources.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                plan.open_sources.size(), JOURNAL_OPEN_SOURCES))))},
                           {"openSourceCount", plan.open_sources.size()},
                           {"leftOut", plan.left_out.size()},
                           {"shadowed", plan.shadowed.size()},
                           {"issues", plan.issues.size()},
                           {"languageStandard", plan.language_standard},
                           {"standardsRaised", plan.standards_raised},
                           {"standardAssumed", plan.standard_assumed}});

  if (plan.standard_assumed && !standard_assumed_noted) {
    standard_assumed_noted = true;
    base::log::info(
        "the build of {} names no C++ standard for its module units; they are read as {}, the standard `import std` is "
        "for (a standard the build sets is followed instead)",
        root, plan.language_standard);
  }
  if (plan.standards_raised != 0 && plan.standards_seen != noted_standards) {
    noted_standards = plan.standards_seen;
    base::log::info(
        "the module units of {} name {}; {} of them are read as {}, since every module they import must be built with "
        "one standard",
        root, join(plan.standards_seen, ", "), plan.standards_raised, plan.language_standard);
  }

  bool hold = core_engine != nullptr && !engine_wait_over && model_is_provisional();
  if (hold && !engine_wait_at) {
    std::int64_t wait = producer_wait_ms(producer_ms);
    engine_wait_at = now + std::chrono::milliseconds(wait);
    std::string detected(project::to_string(detected_kind));
    base::log::info("clangd waits for {} to describe {} (at most {} ms more); marnel's own engine answers meanwhile",
                    detected, root, wait);
    journal.add("engine-waits-for-producer", json{{"detected", detected}});
  }

  // While opened files join a slice a turn, the core engine, whose plan
  // costs it in proportion to the whole plan, gets the plan once they all
  // have joined, a few turns later.
  bool const slices_follow = patch && step->more;
  bool was_held = std::exchange(status_held, true);
  for (std::size_t i = 0; i < engines.size(); ++i) {
    engine::Engine* engine = engines[i].get();
    if ((hold || slices_follow) && engine == core_engine) continue;
    engine->apply(&plan);
  }
  // A patch changes what is said of its own files only.
  bool const publish_all = !patch || step->structures_changed;
  if (publish_all) {
    for (Document const* document : documents_.all()) publish_diagnostics(document->uri, false);
  } else {
    // Only the documents showing the files the patch concerns, in URI order.
    std::vector<std::string> uris;
    for (std::string const& key : republish) {
      if (auto const* shown = open_paths.uris_of_key(key)) uris.insert(uris.end(), shown->begin(), shown->end());
    }
    std::ranges::sort(uris);
    for (std::string const& uri : uris) publish_diagnostics(uri, false);
  }
  status_held = was_held;
  update_status();
  base::log::debug("replanned {} in {} us: {}, {} open sources", root,
                   std::chrono::duration_cast<std::chrono::microseconds>(now_() - began).count(),
                   patch ? "patched" : "from scratch", plan.open_sources.size());
}

json Workspace::Impl::contexts() const {
  json profile = status_facts_().profile;
  json available = json::array({json{{"id", "default"}, {"label", "All targets"}, {"profile", profile}}});
  if (model != nullptr) {
    for (spec::Set const& set : model->database.sets) {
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
  return json{{"current", context.empty() ? std::string("default") : context}, {"available", std::move(available)}};
}

void Workspace::Impl::set_context(json const& id, std::string_view name) {
  std::string next;
  if (name != "default") {
    if (model == nullptr || !spec::find_set(model->database, name)) {
      sink.reply_error(id, -32602, std::format("unknown context {}", name));
      return;
    }
    next = std::string(name);
  }
  context = std::move(next);
  journal.add("context", json{{"context", name}});
  sink.reply(id, nullptr);
  if (model != nullptr) replan();
}

}  // namespace orchestrator
