// When the model is loaded again, and the evidence for it: the reload
// deadline, the digests of the build inputs, the module structure of changed
// sources, the watchers registered with the editor, the producer's timing
// and identity, and where each adopted model came from.
#include <algorithm>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/uri.h"
#include "orchestrator/documents/watch.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/projectmodel.h"
#include "project/providers.h"
#include "spec/database.h"

namespace orchestrator {

using SteadyTime = ModelRoad::Time;

namespace {

using namespace std::chrono_literals;

// described_files_ joins these names to the workspace root, so a file of the same name in a
// subdirectory counts only when the model's watch list names it.
constexpr std::array<std::string_view, 10> BUILD_FILES{
    "zuvo.toml", "zuvo.lock",   "CMakeLists.txt",    "CMakePresets.json",     "CMakeUserPresets.json",
    "xmake.lua", "meson.build", "meson_options.txt", "compile_commands.json", "build_database.json"};

// An input larger than this is compared by its stamp alone: the session
// thread reads no more of it.
constexpr std::uint64_t DIGEST_READ_LIMIT = 8ull << 20;
// Changed sources remembered between loads; past this, a change asks for a
// reload on its own and is not remembered.
constexpr std::size_t CHANGED_SOURCES_BOUND = 4096;
// The bytes one capture_source_structures_ pass may read over all changed sources together.
constexpr std::uint64_t CAPTURE_BUDGET = 32ull << 20;

// Shared by all workspaces of the process and raised before use, so registrations start at 1 and 0
// can mean that none is held.
std::int32_t next_registration = 0;

// A file that can't be read, does not parse or holds something other than an object gives a null
// value, so callers need test only is_object.
json read_json_object(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path), 1 << 20);
  if (!text) return json();
  json value = json::parse(*text, nullptr, false);
  return value.is_object() ? value : json();
}

}  // namespace

// Sets the deadline anew from now, replacing one already set. With a last producer time of 8000 ms
// a reload for structure alone comes after 8 s and any other after 1.5 s. The latter also drops
// the recorded edits and the deferral, so typing no longer holds it back.
void ModelRoad::schedule_reload(bool for_structure, std::vector<std::string> const& edited) {
  if (for_structure && load_state_.structure_reload_waits(reload_at_.has_value())) return;
  SteadyTime now = now_();
  std::int64_t delay = for_structure ? structure_delay_ms(producer_ms_) : 1500;
  reload_at_ = now + std::chrono::milliseconds(delay);
  load_state_.reload_for_structure(for_structure);
  if (for_structure) {
    structure_edits_.insert(edited.begin(), edited.end());
    defer_reload_while_typing(now);
  } else {
    structure_edits_.clear();
    deferred_since_.reset();
  }
}

// Moves a structure reload to 2 s after the latest typing in the edited files. It does nothing
// without a deadline, for a reload with another reason, or when the edited files have been quiet
// for 2 s.
void ModelRoad::defer_reload_while_typing(SteadyTime now) {
  if (!reload_at_ || !load_state_.reload_for_structure() || structure_edits_.empty()) return;
  std::optional<SteadyTime> latest;
  for (std::string const& edited : structure_edits_) {
    std::optional<SteadyTime> typed = peer_.last_typed(edited);
    if (!typed) continue;
    SteadyTime quiet = *typed + 2s;
    if (quiet > now && (!latest || quiet > *latest)) latest = quiet;
  }
  if (!latest) return;
  if (!deferred_since_) deferred_since_ = now;
  // deferred_since_ keeps the moment of the first deferral, so continued typing can push the
  // reload at most 30 s past it. If deferral began at 100 s and the last key came at 129 s, quiet
  // would be at 131 s but the reload is set to 130 s. The outer max keeps a deadline that is
  // already later.
  reload_at_ = std::max(*reload_at_, std::min(*deferred_since_ + 30s, *latest));
}

// Lists the fixed names at the root, whether they exist or not, then the model's watch entries
// that name one file. A path may appear twice, which costs little: the second look at it finds the
// same stamp.
std::vector<std::string> ModelRoad::described_files_() const {
  base::PathStyle style = base::host_path_style();
  std::vector<std::string> files;
  for (std::string_view name : BUILD_FILES) files.push_back(base::join_path(peer_.workspace_root(), name, style));
  if (model_ != nullptr && model_->source != project::SourceKind::inferred) {
    for (std::string const& entry : model_->watch) {
      if (!names_one_file(entry)) continue;
      files.push_back(base::is_absolute_path(entry, style) ? base::normalize_path(entry, style)
                                                           : base::join_path(peer_.workspace_root(), entry, style));
    }
  }
  return files;
}

// One record serves a path both as a build input and as a changed source, and goes once nothing is
// left in it. The erase invalidates the iterator passed in, so loops must step past the entry
// before calling this.
void ModelRoad::drop_if_empty_(BuildInputs::iterator it) {
  if (it != inputs_.end() && it->second.empty()) inputs_.erase(it);
}

// Compares the file with what was last recorded and records what it finds, so asking changes the
// answer: a file seen for the first time gives false, and true when asked again with the content
// untouched. A file rewritten with the same bytes gives true and its new stamp is kept.
bool ModelRoad::input_unchanged(std::string const& path) {
  std::string key_of = base::path_key(path, peer_.fold());
  auto stamp = base::file_stamp(path);
  if (!stamp) {
    input_deleted(key_of);
    return false;
  }
  // The same stamp is the same content; only a moved stamp is read.
  auto it = inputs_.try_emplace(key_of).first;
  std::optional<BuildInput::Seen>& seen = it->second.digest;
  if (seen && seen->stamp == *stamp) return true;
  std::string digest;
  if (stamp->size > DIGEST_READ_LIMIT) {
    // Above the limit any moved stamp counts as a change. The prefix can't occur in a hex digest,
    // so a file that grows or shrinks across the limit also counts as changed.
    digest = std::format("stamp:{}:{}", stamp->size, stamp->modified);
  } else {
    auto text = os::fs::read(os::fs::from_utf8(path), DIGEST_READ_LIMIT);
    if (!text) {
      // With the old digest forgotten, the next successful read counts as a change even if the
      // content is the same. The record may have been made just above, hence the attempt to drop
      // it.
      seen.reset();
      drop_if_empty_(it);
      return false;
    }
    digest = base::sha256_hex(*text);
  }
  bool same = seen && seen->text == digest;
  seen = BuildInput::Seen{std::move(digest), *stamp};
  return same;
}

// Clears the digest alone, because the same record may still hold the path as a changed source. A
// file that is deleted and comes back with the same content therefore counts as changed.
void ModelRoad::input_deleted(std::string const& key_of) {
  auto it = inputs_.find(key_of);
  if (it == inputs_.end()) return;
  it->second.digest.reset();
  drop_if_empty_(it);
}

void ModelRoad::source_deleted(std::string const& key_of) {
  auto it = inputs_.find(key_of);
  if (it == inputs_.end()) return;
  it->second.changed_path.clear();
  drop_if_empty_(it);
}

// With recheck, what the files hold now becomes the new baseline. Without it only files that exist
// and have no digest yet are read; a known file whose stamp has moved is left alone, so that a
// later input_unchanged can still report the change.
void ModelRoad::remember_described_inputs_(bool recheck) {
  for (std::string const& path : described_files_()) {
    if (recheck) {
      (void)input_unchanged(path);
    } else if (auto it = inputs_.find(base::path_key(path, peer_.fold()));
               (it == inputs_.end() || !it->second.digest) && base::file_stamp(path)) {
      (void)input_unchanged(path);
    }
  }
}

void ModelRoad::note_changed_source(std::string const& path) {
  std::string key_of = base::path_key(path, peer_.fold());
  auto it = inputs_.find(key_of);
  // The bound counts records with a changed path, not all inputs. A source already remembered
  // passes even when the bound is reached, since it adds no record.
  if ((it == inputs_.end() || it->second.changed_path.empty()) &&
      std::ranges::count_if(inputs_, [](auto const& entry) { return !entry.second.changed_path.empty(); }) >=
          static_cast<std::ptrdiff_t>(CHANGED_SOURCES_BOUND))
    return;
  inputs_[key_of].changed_path = path;
}

// Records the structure of the changed sources together with their stamps and the producer's
// identity; confirm_source_structures_ later holds a model against this record. Old captures are
// cleared first, so none from an earlier pass can be confirmed by mistake.
void ModelRoad::capture_source_structures_() {
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    auto here = it++;
    here->second.captured.reset();
    drop_if_empty_(here);
  }
  load_producer_identity_ = producer_file_identity_();
  std::uint64_t budget = CAPTURE_BUDGET;
  for (auto& [key_of, input] : inputs_) {
    if (budget == 0) break;
    if (input.changed_path.empty()) continue;
    std::string const& path = input.changed_path;
    auto first = base::file_stamp(path);
    // A file larger than what is left is passed over, and smaller ones after it may still fit:
    // once 30 of the 32 MiB are spent, a 3 MiB file is skipped and a 1 MiB file is read. A failed
    // read ends the pass instead.
    if (!first || first->size > budget) continue;
    auto text = os::fs::read(os::fs::from_utf8(path), budget);
    if (!text) break;
    auto second = base::file_stamp(path);
    // Equal stamps before and after the read tie the text to that stamp. A file written in between
    // is not captured, though its bytes still count against the budget.
    if (second && *first == *second) {
      project::ScanResult scan = project::scan_source(*text, true);
      if (auto described = described_source_structure(*text, scan))
        input.captured = BuildInput::Seen{std::move(*described), *first};
    }
    budget -= std::min<std::uint64_t>(budget, text->size());
  }
}

// Promotes captured structures to confirmed ones, meaning that the model was described from
// exactly that text. This needs a model from a producer, without issues and with no further reload
// owed, and a producer file unchanged since the capture. Leaving early keeps the earlier
// confirmations and their generation as they were.
void ModelRoad::confirm_source_structures_(project::ProjectModel const& m) {
  if (m.source == project::SourceKind::inferred || !m.issues.empty() || load_state_.reload_after_load() ||
      producer_file_identity_() != load_producer_identity_)
    return;
  if (!m.producer.empty() && !producer_path_.empty() && !base::same_path(m.producer, producer_path_, peer_.fold()))
    return;
  std::set<std::string, std::less<>> sources;
  for (spec::Set const& set : m.database.sets) {
    // The keys are made as those of inputs_ are, so the lookup below also works where paths fold
    // case.
    for (spec::TranslationUnit const& unit : set.translation_units)
      sources.insert(base::path_key(spec::absolute_source(unit), peer_.fold()));
  }
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    auto here = it++;
    BuildInput& input = here->second;
    input.confirmed.reset();
    if (input.captured && !input.changed_path.empty() && sources.contains(here->first)) {
      // The source must still carry the stamp it was captured with; otherwise the producer may
      // have read another text. It must also match the model's watch entries.
      auto now_stamp = base::file_stamp(input.changed_path);
      if (now_stamp && *now_stamp == input.captured->stamp &&
          matches_watch_entries(m.watch, peer_.workspace_root(), input.changed_path))
        input.confirmed = input.captured->text;
    }
    drop_if_empty_(here);
  }
  confirmed_generation_ = load_generation_;
  confirmed_producer_identity_ = load_producer_identity_;
}

// Takes the strongest evidence there is: the structure a model confirmed, then the one captured,
// then the model's own units with the planned structure. The first two also notice a changed
// directive, the last compares modules alone. A text whose structure can't be described counts as
// changed.
bool ModelRoad::saved_structure_changed(std::string const& key_of, std::string_view path, std::string const& text,
                                        std::string const* planned) const {
  project::ScanResult scan = project::scan_source(text, true);
  std::optional<std::string> described = described_source_structure(text, scan);
  if (!described) return true;
  if (auto it = inputs_.find(key_of); it != inputs_.end()) {
    if (it->second.confirmed) return *it->second.confirmed != *described;
    if (it->second.captured) return it->second.captured->text != *described;
  }
  return structure_differs_(path, scan, planned);
}

bool ModelRoad::structure_differs_(std::string_view path, project::ScanResult const& scan,
                                   std::string const* planned) const {
  if (model_ == nullptr) return true;
  std::string key_of = base::path_key(path, peer_.fold());
  // The first unit found for the path decides, even if other sets compile the same source.
  spec::TranslationUnit const* found = nullptr;
  for (spec::Set const& set : model_->database.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units) {
      if (base::path_key(spec::absolute_source(unit), peer_.fold()) == key_of) {
        found = &unit;
        break;
      }
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) return true;
  // A unit without any module names may come from a description that does not state modules, so it
  // proves nothing about the source. The structure the plan was made from is compared instead, and
  // without one the answer is that it differs.
  if (found->provides.empty() && found->required_modules.empty())
    return planned == nullptr || *planned != structure_of(scan);
  std::string provided = found->provides.empty() ? std::string() : found->provides.front().first;
  std::vector<std::string> unit_required = found->required_modules;
  std::vector<std::string> scan_required = project::required_names(scan);
  // A module implementation unit imports its own module implicitly, and one side may list that
  // name where the other does not. For "module m; import a;" the lists {m, a} and {a} both become
  // {a}.
  if (scan.declaration) {
    std::string own = scan.declaration->name;
    std::erase(unit_required, own);
    std::erase(scan_required, own);
  }
  // Order and repeats carry no meaning here: {b, a, a} and {a, b} must compare equal.
  for (auto* list : {&unit_required, &scan_required}) {
    std::ranges::sort(*list);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return provided != project::provided_name(scan) || unit_required != scan_required;
}

// Replaces the editor's watchers with those of the current model. The old registration is
// withdrawn before the new model's entries are looked at, so a model that is inferred or watches
// nothing leaves none behind.
void ModelRoad::register_model_watch() {
  if (!peer_.editor_watches_files() || !peer_.status_gate_open() || model_ == nullptr) return;
  if (watch_registration_ != 0) {
    // The protocol itself spells the key "unregisterations"; a corrected spelling would not be
    // understood. The id must be the one the registration was sent with.
    peer_.client().send(lsp::make_request(
        std::format("w:{}:u{}", peer_.workspace_key(), watch_registration_), "client/unregisterCapability",
        json{{"unregisterations", json::array({json{{"id", std::format("marnel-model-watch:{}:{}",
                                                                       peer_.workspace_key(), watch_registration_)},
                                                    {"method", "workspace/didChangeWatchedFiles"}}})}}));
    watch_registration_ = 0;
  }
  if (model_->watch.empty() || model_->source == project::SourceKind::inferred) return;
  json const* support = lsp::find_path(
      peer_.initialize_params(), {"capabilities", "workspace", "didChangeWatchedFiles", "relativePatternSupport"});
  bool relative = support != nullptr && support->is_boolean() && support->get<bool>();
  base::PathStyle style = base::host_path_style();
  json watchers = json::array();
  for (std::string const& entry : model_->watch) {
    bool absolute = base::is_absolute_path(entry, style);
    // A relative pattern needs a base folder, so an absolute entry is split: "/w/cmake/a.cmake"
    // becomes base "/w/cmake" and pattern "a.cmake". A relative entry stays whole below the root.
    // Editors without this support get one full path as the pattern.
    if (relative) {
      std::string base_dir = absolute ? base::parent_path(entry, style) : peer_.workspace_root();
      std::string pattern = absolute ? std::string(base::file_name(entry)) : entry;
      watchers.push_back(
          json{{"globPattern", {{"baseUri", base::path_to_uri(base_dir, style)}, {"pattern", pattern}}}});
    } else {
      watchers.push_back(json{{"globPattern", absolute ? base::normalize_path(entry, style)
                                                       : base::join_path(peer_.workspace_root(), entry, style)}});
    }
  }
  watch_registration_ = ++next_registration;
  peer_.client().send(lsp::make_request(
      std::format("w:{}:r{}", peer_.workspace_key(), watch_registration_), "client/registerCapability",
      json{{"registrations", json::array({json{{"id", std::format("marnel-model-watch:{}:{}", peer_.workspace_key(),
                                                                  watch_registration_)},
                                               {"method", "workspace/didChangeWatchedFiles"},
                                               {"registerOptions", {{"watchers", std::move(watchers)}}}}})}}));
}

// Without a producer the identity is empty, so the comparison between capture and confirmation
// holds when there is none at either time.
std::string ModelRoad::producer_file_identity_() const {
  if (producer_path_.empty()) return {};
  return file_identity(producer_path_);
}

// The workspace's own timing comes first, and the shared folder is asked when it has no positive
// integer for this kind. 0 means unknown, which producer_wait_ms turns into no wait and
// structure_delay_ms into its shortest delay.
std::int64_t ModelRoad::read_producer_timing_(project::SourceKind kind) const {
  base::PathStyle style = base::host_path_style();
  std::vector<std::string> directories{stores_.folder.cache_directory()};
  if (stores_.folder.shared()) directories.push_back(stores_.folder.workspace_folder());
  for (std::string const& directory : directories) {
    json timing = read_json_object(base::join_path(directory, "producer-timing.json", style));
    if (!timing.is_object()) continue;
    auto it = timing.find(std::string(project::to_string(kind)));
    if (it != timing.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  }
  return 0;
}

void ModelRoad::write_producer_timing_(project::SourceKind kind, std::int64_t ms) const {
  if (kind == project::SourceKind::inferred) return;
  std::string path = base::join_path(stores_.folder.cache_directory(), "producer-timing.json", base::host_path_style());
  // The file is read again before it is written, so the times of the other kinds survive. A
  // missing or damaged file starts over as an empty object.
  json timing = read_json_object(path);
  if (!timing.is_object()) timing = json::object();
  timing[std::string(project::to_string(kind))] = ms;
  // Only a pace for later reloads: one lost to a power loss is measured again.
  (void)os::fs::write_atomic(os::fs::from_utf8(path), lsp::dump(timing), os::fs::durability::unflushed);
}

void ModelRoad::note_model_source_(std::string origin) {
  if (load_state_.note_startup_model()) {
    // This must come before the move below, which leaves origin without a defined value.
    peer_.first_model_taken(origin);
  }
  model_origin_ = std::move(origin);
  if (first_origin_.empty()) first_origin_ = model_origin_;
  pending_cached_.reset();
  peer_.note_event("model-source",
                   json{{"origin", model_origin_},
                        {"source", model_ != nullptr ? std::string(project::to_string(model_->source)) : ""},
                        {"level", model_ != nullptr ? model_->level : 0},
                        {"stale", !stale_reason_.empty()},
                        {"needsDownload", needs_download_}});
}

void ModelRoad::remove_producer_states() {
  // Only below an instance folder that is really one: a relative or empty
  // folder would name the server's working directory.
  base::PathStyle style = base::host_path_style();
  if (stores_.folder.cache_directory().empty() || !base::is_absolute_path(stores_.folder.cache_directory(), style)) {
    base::log::warning("not removing the providers' private state of {}: its folder {} is not absolute",
                       peer_.workspace_root(), stores_.folder.cache_directory());
    return;
  }
  auto entries = os::fs::list(os::fs::from_utf8(stores_.folder.cache_directory()));
  if (!entries) return;
  // Only folders named exactly like a registered provider go; the timing file and whatever else
  // lies in the instance folder stay.
  for (project::BuildSystemProvider const* provider : project::registered_providers()) {
    std::string id(provider->id());
    for (os::fs::entry const& entry : *entries) {
      // A link is never followed out of the folder.
      if (entry.name != id || entry.type != os::fs::kind::directory) continue;
      std::string directory = base::join_path(stores_.folder.cache_directory(), id, style);
      (void)os::fs::remove_tree(os::fs::from_utf8(directory));
      base::log::info("removed {}'s private state for {} ({})", id, peer_.workspace_root(), directory);
    }
  }
}

// -- The analysis target and the build programs: what follows from their parts' answers.

std::vector<project::BuildSystemProvider const*> ModelRoad::allowed_providers_() const {
  // The result follows the order of registration, not that of the setting, and an id in the
  // setting that no provider carries has no effect.
  std::vector<project::BuildSystemProvider const*> allowed;
  for (project::BuildSystemProvider const* provider : project::registered_providers()) {
    if (std::ranges::find(peer_.session_options().discovery_providers, provider->id()) !=
        peer_.session_options().discovery_providers.end())
      allowed.push_back(provider);
  }
  return allowed;
}

bool ModelRoad::refresh_target_selection() {
  project::Detection detection =
      project::detect_project(peer_.workspace_root(), peer_.session_options().database, allowed_providers_(),
                              peer_.session_options().discovery_mode != "off");
  bool const wanted = peer_.session_options().trusted && detection.kind == project::SourceKind::zuvo;
  // Without a selection to wait for, the flags that hold back a load or a cached model must fall,
  // or they would stand for an answer nobody was asked for. The selector is still told below that
  // none is wanted.
  if (!wanted) {
    load_waits_for_selection_ = false;
    load_state_.adopt_after_selection(false);
  }
  return targets_.refresh(wanted);
}

bool ModelRoad::choose_target_again() {
  targets_.forget_inputs();
  // A copy, since the refresh may replace the key. The refresh must also run first in the
  // condition below, or the old key would be compared with itself.
  std::string before = targets_.key();
  return refresh_target_selection() && targets_.key() != before;
}

void ModelRoad::target_selected(std::int32_t generation, json const& payload,
                                project::TargetSelection const& selection) {
  // The one place where a settled selection lets loading go on. waits is passed by value, so
  // clearing the member first does not lose it. A held model is taken in before anything else,
  // with a reload owed after it if a load was waiting.
  auto hand_on = [this](bool waits, bool changed, bool has_model) {
    load_waits_for_selection_ = false;
    if (held_model_) {
      auto held = std::move(held_model_);
      // Empties the member whatever the move left in it, so that loaded, running next, finds no
      // model still held.
      held_model_.reset();
      if (waits) load_state_.owe_reload_after_load();
      loaded(std::move(held), true);
    } else if (waits || !has_model || changed) {
      start_load();
    } else {
      peer_.facts_changed();
    }
  };
  TargetSelector::Answer const answer = targets_.selected(generation, payload, selection);
  switch (answer) {
    case TargetSelector::Answer::stale: return;
    case TargetSelector::Answer::inputs_moved:
      if (!refresh_target_selection()) return;
      // The refresh may just have cleared the waiting flag, so it is read only now. Passing
      // has_model as true leaves a held model or a waiting load as the reasons to go on.
      hand_on(load_waits_for_selection_, false, true);
      return;
    case TargetSelector::Answer::retrying: peer_.facts_changed(); return;
    case TargetSelector::Answer::settled_same:
    case TargetSelector::Answer::settled_new: break;
  }
  bool const changed = answer == TargetSelector::Answer::settled_new;
  // The kit has to be chosen before hand_on, which may start a load at once.
  if (changed) peer_.select_kit(target_selection().requested_target);
  if (load_state_.adopt_after_selection() && model_ == nullptr) {
    load_state_.adopt_after_selection(false);
    adopt_cached_model();
  }
  // model_ is read again here, because adopting the cached model may have set it; a load is then
  // not started merely for want of a model.
  hand_on(load_waits_for_selection_, changed, model_ != nullptr);
}

void ModelRoad::check_build_program() {
  BuildProgramWatch::Look const look = programs_.check();
  if (look.notice_changed) peer_.facts_changed();
  if (look.apply) apply_build_program(*look.apply);
}

void ModelRoad::apply_build_program(std::string_view why) {
  // When the watch declines, nothing further happens. Otherwise the sources are declared changed
  // before the load starts, and the status is told last.
  if (!programs_.apply(why)) return;
  peer_.sources_changed_everywhere();
  start_load();
  peer_.facts_changed();
}

}  // namespace orchestrator
