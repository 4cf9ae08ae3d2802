#include "engine/clangd/planapplier.h"

#include <algorithm>
#include <filesystem>
#include <format>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/uri.h"
#include "engine/clangd/clangdchild.h"
#include "engine/clangd/documentsync.h"
#include "engine/clangd/doomrouter.h"
#include "engine/clangd/implementationindex.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/plandiff.h"
#include "engine/clangd/preparer.h"
#include "engine/clangd/primer.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/toolchainstore.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "project/compdb.h"
#include "project/conditions.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

using json = nlohmann::json;

PlanApplier::PlanApplier(Peer& peer, EngineTraits const& traits, std::string const& clangd, EngineState& state,
                         Parts parts, base::Clock clock)
    : peer_(peer),
      traits_(traits),
      state_(state),
      database_(parts.database),
      preparation_(parts.preparation),
      quarantine_(parts.quarantine),
      clock_(std::move(clock)),
      engine_directory_(clangd.empty() ? std::string() : base::parent_path(clangd, base::host_path_style())) {}

void PlanApplier::start(Host& host, Folders folders) {
  host_ = &host;
  database_directory_ = std::move(folders.database);
  prime_directory_ = std::move(folders.prime);
  hints_directory_ = std::move(folders.hints);
  stubs_directory_ = std::move(folders.stubs);
  if (traits_.modules_support_on_demand)
    if (auto verdict = os::fs::read(os::fs::from_utf8(modules_verdict_path_()), 64)) {
      modules_verdict_ = std::string(base::trim(*verdict));
      modules_support_ = modules_support_from(*verdict);
    }
}

void PlanApplier::grant_from(std::string payload, std::vector<Grant> setting) {
  reach_.payload = std::move(payload);
  reach_.setting = std::move(setting);
}

bool PlanApplier::start_on_plan() {
  if (state_.plan.held()) {
    normalize::EnginePlan plan = *state_.plan.held();
    if (!publish_database_(plan, entry_texts_.take(plan, folds()))) return false;
    state_.plan.release();
    database_.no_documents();
    // The clangd about to start follows this plan, so nothing it decides
    // restarts it.
    state_.plan.set_applying_at_start(true);
    apply(plan);
    state_.plan.set_applying_at_start(false);
  }
  database_.clangd_started();
  return true;
}

void PlanApplier::publish_project_database() {
  auto style = base::host_path_style();
  std::string const source = base::join_path(host_->root_directory(), "compile_commands.json", style);
  auto text = os::fs::read(os::fs::from_utf8(source));
  if (!text) return;
  auto parsed = lsp::parse(*text);
  if (!parsed || !parsed->is_array()) {
    base::log::warning("{} is not a compilation database; clangd reads none ({})", source, host_->root_directory());
    return;
  }
  std::string const target = base::join_path(database_directory_, "compile_commands.json", style);
  if (!os::fs::write_atomic(os::fs::from_utf8(target), *text)) return;
  std::set<std::string> files;
  std::vector<std::string> paths;
  std::vector<project::MacroEnvironment> macros;  // of each one's command
  for (json const& entry : *parsed) {
    std::string file = lsp::string_at(entry, "file").value_or("");
    std::string directory = lsp::string_at(entry, "directory").value_or("");
    if (file.empty()) continue;
    if (!base::is_absolute_path(file, style)) file = base::join_path(directory, file, style);
    files.insert(key_of(base::normalize_path(file, style)));
    paths.push_back(base::normalize_path(file, style));
    // The command decides the file's conditionals: an import its build skips is none.
    std::vector<std::string> arguments;
    if (json const* words = lsp::find(entry, "arguments"); words != nullptr && words->is_array()) {
      for (json const& word : *words)
        if (word.is_string()) arguments.push_back(word.get<std::string>());
    } else if (auto command = lsp::string_at(entry, "command")) {
      arguments = project::split_command(*command, project::host_command_syntax());
    }
    macros.push_back(project::macros_of_command(arguments));
  }
  database_.project_written(std::move(files));
  peer_.scan_database(std::move(paths), std::move(macros));
}

void PlanApplier::configure(normalize::PlanInput& input) const {
  input.engine_directory = engine_directory_;
  // What the user grants clangd is the user's own: a response file there
  // (an SDK's) is read too.
  for (Grant const& grant : reach_.setting) input.project_folders.push_back(grant.path);
  // The trees whose module units every project shares (the first folder is
  // the project's root, which none of them may hold).
  input.toolchain_sources = toolchain_sources(
      toolchain_trees(), input.project_folders.empty() ? std::string() : input.project_folders.front());
  bool const provisional_input = input.model_source.empty() || input.model_source == "inferred";
  for (auto const& [module, record] : state_.doomed.unresolved()) {
    if (peer_.std_from_kit() && input.kit != nullptr && (module == "std" || module == "std.compat")) continue;
    if (record.model_origin == "inferred" && !provisional_input) continue;
    input.failed_modules.try_emplace(module, record.reason);
  }
  input.kit_fallback = peer_.std_from_kit();
  input.prime_directory = traits_.parallel_preparation ? prime_directory_ : std::string();
  input.hints_directory = traits_.unit_hints ? hints_directory_ : std::string();
  input.stubs_directory = traits_.stand_in_units ? stubs_directory_ : std::string();
  input.stand_ins = traits_.stand_in_units;
  input.stand_ins_everywhere = traits_.own_import_stand_ins;
  input.no_aligned_allocation = traits_.msvc_aligned_allocation;
}

bool PlanApplier::generated(std::string_view path) const {
  auto in = [&](std::string const& dir) {
    return !dir.empty() && (base::is_within(path, dir, folds()) || base::is_within(path, key_of(dir), folds()));
  };
  return in(stubs_directory_) || in(prime_directory_);
}

std::string PlanApplier::modules_verdict_path_() const {
  auto style = base::host_path_style();
  return base::join_path(base::parent_path(database_directory_, style), "modules-support", style);
}

PlanApplier::PlanMaps PlanApplier::plan_maps_(normalize::EnginePlan const& plan,
                                              std::vector<EntryText const*> const& texts) const {
  PlanMaps maps;
  for (std::string const& file : plan.left_out) maps.excluded.insert(key_of(file));
  for (auto const& [file, set] : plan.build_program_sources) maps.excluded.insert(key_of(file));
  for (std::string const& file : plan.undescribed_build_programs) maps.excluded.insert(key_of(file));
  for (normalize::ShadowedSource const& shadowed : plan.shadowed) maps.excluded.insert(key_of(shadowed.file));
  for (std::size_t i = 0; i < plan.entries.size() && i < texts.size(); ++i) {
    normalize::EngineEntry const& entry = plan.entries[i];
    std::string const& key = texts[i]->key;
    std::string const& text = texts[i]->command;
    maps.unit_commands.try_emplace(key, text);
    if (!entry.provides.empty()) {
      maps.module_sources.try_emplace(entry.provides, entry.file);
      maps.module_commands.try_emplace(entry.provides, text);
      maps.providers.insert(key);
    }
    maps.imported.insert(entry.required_modules.begin(), entry.required_modules.end());
  }
  return maps;
}

bool PlanApplier::uses_modules_(normalize::EnginePlan const& plan) {
  if (!plan.modules.empty() || plan.std_units != 0 || !plan.stand_ins.empty()) return true;
  if (std::ranges::any_of(plan.issues, [](normalize::PlanIssue const& i) { return !i.module.empty(); })) return true;
  return std::ranges::any_of(plan.entries, [](normalize::EngineEntry const& e) {
    return !e.provides.empty() || !e.module.empty() || !e.required_modules.empty();
  });
}

void PlanApplier::apply(normalize::EnginePlan const& plan) {
  std::string const root = host_->root_directory();
  auto const [context_changed, provisional_replaced] = state_.plan.take(plan);
  if (provisional_replaced) drop_provisional_learning_();
  peer_.model_origin_changed(state_.plan.model_origin());

  std::set<std::string> stand_ins(plan.stand_ins.begin(), plan.stand_ins.end());
  for (std::string const& module : stand_ins) {
    if (reported_stand_ins_.contains(module)) continue;
    std::string reason = "no usable provider";
    for (normalize::PlanIssue const& issue : plan.issues)
      if (issue.module == module) {
        reason = issue.message;
        break;
      }
    base::log::warning("module {} has a stand-in ({}): {}", module, root, reason);
  }
  reported_stand_ins_ = std::move(stand_ins);

  std::vector<EntryText const*> const texts = entry_texts_.take(plan, folds());
  PlanMaps maps = plan_maps_(plan, texts);
  std::vector<std::string> units_left;
  for (auto const& [module, file] : state_.plan_tables.module_sources) {
    auto now = maps.module_sources.find(module);
    if (now != maps.module_sources.end() && base::same_path(file, now->second, folds())) continue;
    if (maps.imported.contains(module) && !generated(file)) units_left.push_back(module);
  }
  std::vector<std::string> other_arguments;
  for (auto const& [key, text] : database_.commands()) {
    if (generated(key)) continue;
    auto now = maps.unit_commands.find(key);
    if (now == maps.unit_commands.end() || now->second == text) continue;
    bool const open = !database_.left_out(key) && !quarantine_.contains(key) && !state_.held_files.contains(key) &&
                      state_.doomed.file(key) == nullptr && !host_->documents_at(key).empty();
    if (open || maps.providers.contains(key)) other_arguments.push_back(key);
  }
  // A file clangd was given while its database had no entry for it runs on
  // a command clangd made up, and keeps it: clangd reads a new entry only
  // when it rebuilds the file and its copy of the database is a few seconds
  // old, which an open file may never ask for again.
  for (DocumentView const& doc : host_->documents()) {
    if (doc.path.empty() || !state_.documents.is_open(doc.uri)) continue;
    std::string const key = key_of(doc.path);
    if (database_.has(key) || !maps.unit_commands.contains(key) || generated(key)) continue;
    if (std::ranges::find(other_arguments, key) == other_arguments.end()) other_arguments.push_back(key);
  }
  std::ranges::sort(other_arguments);
  note_plan_diff_(maps, units_left, other_arguments, plan);

  Time const now = clock_.now();
  std::vector<std::string> const changed = database_.compare(maps.unit_commands, now);

  bool const uses_modules = uses_modules_(plan);
  bool modules_restart = false;
  if (traits_.modules_support_on_demand) {
    bool const unchanged = modules_support_ == uses_modules || (!uses_modules && state_.plan.applied());
    std::string const verdict = uses_modules ? "on" : "off";
    if (verdict != modules_verdict_) {
      // Only a hint for the next start, which a plan corrects: a file a system
      // crash empties reads as no verdict, so the session never waits for the disk.
      if (auto written =
              os::fs::write_atomic(os::fs::from_utf8(modules_verdict_path_()), verdict, os::fs::durability::unflushed))
        modules_verdict_ = verdict;
      else
        base::log::warning("cannot keep whether {} uses modules: {}", root, written.error().message());
    }
    if (!unchanged) {
      modules_support_ = uses_modules;
      modules_restart = true;
    }
  }
  std::vector<LeftOutFolder> refused;
  reach_.root = root;
  std::vector<base::OpenTree> open = open_trees(plan.project_folders, reach_);
  // The folders the engine writes for clangd in its cache context (importer
  // and stand-in units, module hints) are marnel's, not the project's.
  auto const style = base::host_path_style();
  for (std::string const& folder : {prime_directory_, hints_directory_, stubs_directory_})
    if (!folder.empty()) open.push_back({base::normalize_path(folder, style), false});
  planned_directories_ = plan_directories(
      plan, [](std::string_view name) { return toolrun::find_program(name); }, open, &refused, &entry_directories_);
  note_refused_grants_(refused);
  // A clangd confined to its grants cannot reach a directory the new plan
  // names outside them.
  std::vector<std::string> const ungranted = peer_.granted().empty() || state_.plan.applying_at_start()
                                                 ? std::vector<std::string>()
                                                 : uncovered(peer_.granted(), planned_directories_);
  bool const restart =
      modules_restart ||
      (state_.plan.applied() && (!units_left.empty() || !other_arguments.empty()) && state_.lifecycle.initialized()) ||
      !ungranted.empty();
  if (restart || state_.lifecycle.reaping() || state_.plan.held()) {
    state_.plan.hold(plan);
  } else if (!publish_database_(plan, texts)) {
    state_.plan.hold(plan);
    return;
  }
  plan_bookkeeping_(restart, now, changed, std::move(maps), plan);
  state_.plan.mark_applied();
  bool const doom_changed = peer_.doom_anew();
  if (modules_restart) {
    peer_.request_restart(uses_modules ? "the project uses modules, so clangd gets its modules support (WA-CLANGD-009)"
                                       : "the project uses no modules, so clangd runs without its modules support "
                                         "(WA-CLANGD-009)",
                          RestartCause::user);
  } else if (restart) {
    std::string const reason =
        !units_left.empty() ? std::format("a module's unit left the engine database ({})", units_left.front())
        : !other_arguments.empty()
            ? std::format("units are compiled with other arguments ({})", base::file_name(other_arguments.front()))
            : std::format("the plan names directories clangd was not granted ({})", ungranted.front());
    if (context_changed || provisional_replaced)
      peer_.request_restart(std::format("{}: {}",
                                        context_changed ? "the toolchain, profile or context changed"
                                                        : "the build tool's model replaced the provisional one",
                                        reason),
                            RestartCause::user);
    else
      peer_.schedule_plan_restart(reason);
  } else if (!state_.plan.held()) {
    peer_.accept_traffic_if_ready();
    peer_.open_held_files(now);
    peer_.prepare_modules();
  }
  if (doom_changed) host_->request_replan();
}

// What was learnt under the provisional model does not hold for the build
// tool's model.
void PlanApplier::drop_provisional_learning_() {
  state_.issues.remove_if(
      [](Issue const& issue) { return issue.code == "engine-crashed" || issue.code == "engine-restart-capped"; });
  std::vector<std::string> const back = peer_.forget_provisional();
  std::size_t const verdicts = state_.doomed.drop_inferred();
  base::log::info(
      "the build tool's model replaced the provisional one ({}): {} files set aside meanwhile go back "
      "to clangd, {} module verdicts are dropped, and its exits and restarts start over",
      host_->root_directory(), back.size(), verdicts);
  host_->record_event("provisional-model-replaced",
                      {{"filesHandedBack", back}, {"moduleVerdicts", static_cast<std::uint64_t>(verdicts)}});
}

void PlanApplier::note_refused_grants_(std::vector<LeftOutFolder> const& refused) {
  // Only a clangd confined to its grants misses what is refused.
  if (refused.empty() || !peer_.confined_to_grants()) {
    if (state_.issues.has("grant-refused")) {
      state_.issues.remove("grant-refused");
      host_->status_changed();
    }
    return;
  }
  std::vector<std::string> folders;
  for (LeftOutFolder const& one : refused)
    if (!std::ranges::contains(folders, one.folder)) folders.push_back(one.folder);
  peer_.grants_refused(folders);
  constexpr std::size_t NAMED = 4;
  std::string named;
  for (std::size_t i = 0; i < folders.size() && i < NAMED; ++i) named += (i == 0 ? "" : ", ") + folders[i];
  if (folders.size() > NAMED) named += std::format(" and {} more (in the log)", folders.size() - NAMED);
  std::string message = std::format(
      "clangd is not granted {} the project's commands name outside the project, its build trees, its compilers, "
      "the package stores and the system's folders: {}. Its units are still served; add a folder to marnel.grants "
      "to let clangd read it",
      folders.size() == 1 ? "a folder" : std::format("{} folders", folders.size()), named);
  Issue issue{"grant-refused", std::move(message), "marnel.showLogs", "project"};
  if (std::ranges::find(state_.issues.all(), issue) != state_.issues.all().end()) return;
  for (LeftOutFolder const& one : refused)
    base::log::warning("{} (in the command of {}, {})", one.message, one.file, host_->root_directory());
  state_.issues.replace(std::move(issue));
  host_->status_changed();
}

void PlanApplier::note_plan_diff_(PlanMaps const& maps, std::vector<std::string> const& units_left,
                                  std::vector<std::string> const& other_arguments, normalize::EnginePlan const& plan) {
  std::string const previous = state_.plan.exchange_std_follows(plan.std_follows);
  PlanDiffInput in{&database_.commands(),
                   &maps.unit_commands,
                   &state_.plan_tables.module_sources,
                   &maps.module_sources,
                   units_left,
                   other_arguments,
                   plan.stand_ins,
                   plan.entries.size(),
                   previous,
                   plan.std_follows,
                   prime_directory_,
                   stubs_directory_,
                   folds()};
  std::optional<json> diff = plan_difference(in);
  if (!diff) return;
  state_.plan.set_last_diff(*diff);
  base::log::info("{}", plan_difference_line(*diff, host_->root_directory(), previous, plan.std_follows));
  host_->record_event("engine-plan-diff", *diff);
}

// Writes a synthetic unit only inside its own folder, and only when its
// text differs, so clangd sees an unchanged unit as unchanged.
void PlanApplier::write_unit_(std::string const& directory, std::string const& path, std::string const& text) {
  if (directory.empty() || !base::is_within(path, directory, folds()) || base::same_path(path, directory, folds())) {
    base::log::warning("a synthetic unit outside its folder is not written: {}", path);
    return;
  }
  auto have = os::fs::read(os::fs::from_utf8(path), 1u << 20);
  if (have && *have == text) return;
  // Every plan writes the units again where they differ, so one a system crash
  // empties is mended before clangd is given it.
  (void)os::fs::write_atomic(os::fs::from_utf8(path), text, os::fs::durability::unflushed);
}

// Synthetic units the plan no longer names are removed; links are removed
// as links, never followed.
void PlanApplier::remove_unnamed_units_(std::string const& directory, std::set<std::string> const& named) {
  if (directory.empty()) return;
  for (std::string const& child : base::children(directory)) {
    if (named.contains(key_of(child))) continue;
    std::error_code error;
    auto status = std::filesystem::symlink_status(os::fs::from_utf8(child), error);
    if (error || status.type() == std::filesystem::file_type::directory) continue;
    std::filesystem::remove(os::fs::from_utf8(child), error);
  }
}

bool PlanApplier::publish_database_(normalize::EnginePlan const& plan, std::vector<EntryText const*> const& texts) {
  auto style = base::host_path_style();
  std::string const root = host_->root_directory();
  DatabaseText db = database_text(plan, texts);
  std::error_code ignored;
  if (!plan.importer_files.empty()) std::filesystem::create_directories(os::fs::from_utf8(prime_directory_), ignored);
  if (!plan.stand_in_files.empty()) std::filesystem::create_directories(os::fs::from_utf8(stubs_directory_), ignored);
  std::set<std::string> primes, stubs;
  for (auto const& [path, text] : plan.importer_files) {
    write_unit_(prime_directory_, path, text);
    primes.insert(key_of(path));
  }
  for (auto const& [path, text] : plan.stand_in_files) {
    write_unit_(stubs_directory_, path, text);
    stubs.insert(key_of(path));
  }
  remove_unnamed_units_(prime_directory_, primes);
  remove_unnamed_units_(stubs_directory_, stubs);
  if (!database_.unchanged(db.text)) {
    std::string const target = base::join_path(database_directory_, "compile_commands.json", style);
    std::error_code made;
    std::filesystem::create_directories(os::fs::from_utf8(database_directory_), made);
    if (auto written = made ? std::expected<void, os::error>()
                            : os::fs::write_atomic(os::fs::from_utf8(target), db.text, os::fs::durability::unflushed);
        made || !written) {
      // A folder that cannot be made leaves "not found" for the file: the
      // folder's own failure says why.
      std::string const why =
          made ? std::format("cannot make {}: {}", database_directory_, made.message()) : written.error().message();
      base::log::error("cannot write the engine database ({}): {}", root, why);
      state_.issues.add({"engine-database-write-failed",
                         "the engine database could not be written; check the cache permissions and available space, "
                         "then restart clangd: " +
                             why,
                         "marnel.restartClangd", "environment"});
      host_->status_changed();
      return false;
    }
    std::set<std::string> files;
    for (normalize::EngineEntry const& entry : plan.entries) files.insert(key_of(entry.file));
    database_.written_as(std::move(db.text), std::move(files));
    for (LeftOutEntry const& left : db.left_out)
      base::log::warning("engine database ({}): {} is left out: {}", root, left.file, left.reason);
    base::log::info(
        "engine database ({}): {} entries ({} standard library units{}, {} stand-ins), {} left out, {} "
        "shadowed, {} issues",
        root, plan.entries.size() - db.left_out.size(), plan.std_units,
        plan.std_follows.empty() ? std::string() : std::format(" built like {}", base::file_name(plan.std_follows)),
        plan.stand_ins.size(), plan.left_out.size() + db.left_out.size(), plan.shadowed.size(), plan.issues.size());
    host_->record_event("engine-database", {{"entries", plan.entries.size() - db.left_out.size()},
                                            {"standIns", plan.stand_ins.size()},
                                            {"leftOut", plan.left_out.size() + db.left_out.size()},
                                            {"shadowed", plan.shadowed.size()},
                                            {"stdFollows", plan.std_follows}});
  }
  state_.issues.remove("engine-database-write-failed");
  return true;
}

void PlanApplier::plan_bookkeeping_(bool restart, Time now, std::vector<std::string> const& changed, PlanMaps maps,
                                    normalize::EnginePlan const& plan) {
  auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  database_.adopt_commands(std::move(maps.unit_commands));
  state_.held_files.all_returning();
  if (!restart && state_.lifecycle.ready()) {
    // Only the files that came into or left the plan's exclusions, found by
    // key and taken in the editor's order.
    std::vector<std::string> moved;
    std::ranges::set_symmetric_difference(database_.left_out_keys(), maps.excluded, std::back_inserter(moved));
    std::vector<DocumentView> docs;
    for (std::string const& key : moved)
      for (DocumentView& doc : host_->documents_at(key)) docs.push_back(std::move(doc));
    std::ranges::sort(docs, {}, &DocumentView::uri);
    for (DocumentView const& doc : docs) {
      std::string const key = key_of(doc.path);
      bool const was = database_.left_out(key), is = maps.excluded.contains(key);
      if (was && !is && !state_.documents.is_open(doc.uri)) {
        peer_.open_or_hold(doc, true, now);
      } else if (!was && is && state_.documents.drop_version(doc.uri)) {
        (void)peer_.send(
            lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
      }
    }
  }
  database_.adopt_left_out(std::move(maps.excluded));
  bool released = false;
  for (std::string const& key : changed) {
    // A file that crashed clangd is kept from it whatever its flags.
    if (!peer_.give_back_for_command(key)) continue;
    released = true;
    base::log::info("handing {} back to clangd ({}): the engine database has another command for it", key,
                    host_->root_directory());
    host_->record_event("file-handed-back", {{"file", key}, {"why", "command changed"}});
    if (restart || !state_.lifecycle.ready()) continue;
    for (DocumentView const& doc : host_->documents_at(key))
      if (!peer_.excluded(doc.path) && !state_.documents.is_open(doc.uri)) peer_.open_or_hold(doc, true, now);
  }
  if (released) peer_.aside_changed();

  std::vector<PrimeModule> modules;
  for (normalize::PlannedModule const& m : plan.modules) modules.push_back({m.name, m.required_modules, m.importer});
  if (restart || !preparation_.primer().same_modules(modules)) {
    std::map<std::string, std::string> uris;
    for (auto const& [key, module] : preparation_.prime_documents())
      if (PrimeModule const* known = preparation_.primer().find(module))
        uris.emplace(base::path_to_uri(known->prime_path, style), key);
    for (auto const& [key, uri] : preparation_.kept()) uris.emplace(uri, key);
    for (auto const& [uri, key] : uris) peer_.close_importer_unit(uri, key);
    preparation_.forget_documents();
    preparation_.primer().set_modules(std::move(modules));
  }
  state_.plan_tables.take(plan, std::move(maps.module_sources), std::move(maps.module_commands), folds(), now);
  peer_.index_plan(plan, now);
  peer_.forget_module_caches(false);
}

// What plans and module preparation learnt goes with the cache: the next
// plan is applied as if it were the first, and modules are judged anew.
void PlanApplier::forget() {
  modules_verdict_.clear();
  state_.plan.forget();
  database_.clear();
  entry_texts_.clear();
  state_.plan_tables.clear();
  state_.planned_units.forget();
  peer_.forget_module_caches(true);
  state_.doomed.clear();
  peer_.forget_module_failures();
  state_.issues.remove("modules-doomed");
  state_.issues.remove("std-fallback-kit");
}

json PlanApplier::report() const {
  json roots = json::object();
  for (auto const& [module, root] : state_.doomed.roots())
    roots[module] = {{"reason", root.reason}, {"provider", root.provider}};
  json files = json::object();
  for (auto const& [file, doomed] : state_.doomed.files())
    files[file] = {{"reason", doomed.reason}, {"rootModule", doomed.root_module}, {"viaModule", doomed.via_module}};
  auto [prepared, wanted] = preparation_.primer().progress();
  return {{"lastPlanDiff", state_.plan.last_diff()},
          {"stdFollows", state_.plan.std_follows()},
          {"doomRoots", std::move(roots)},
          {"doomedFiles", std::move(files)},
          {"modulesPrepared", prepared},
          {"modulesToPrepare", wanted},
          {"preparing",
           [&] {
             json names = json::array();
             for (auto const& [key, module] : preparation_.prime_documents()) names.push_back(module);
             return names;
           }()},
          {"modulesSupport", modules_support_}};
}

std::vector<Grant> const& PlanApplierAdaptor::granted() const { return parts_.child.grants(); }

bool PlanApplierAdaptor::confined_to_grants() const { return parts_.child.confined_to_grants(); }

void PlanApplierAdaptor::request_restart(std::string_view reason, RestartCause cause) {
  parts_.child.request_restart(reason, cause);
}

void PlanApplierAdaptor::schedule_plan_restart(std::string const& reason) {
  parts_.child.schedule_plan_restart(reason);
}

void PlanApplierAdaptor::open_or_hold(DocumentView const& view, bool returning, Time now) {
  parts_.sync.open_or_hold(view, returning, now);
}

void PlanApplierAdaptor::open_held_files(Time now) { parts_.sync.open_held_files(now); }

void PlanApplierAdaptor::prepare_modules() { parts_.preparer.prepare_all(); }

void PlanApplierAdaptor::close_importer_unit(std::string const& uri, std::string const& key) {
  parts_.preparer.close(uri, key);
}

void PlanApplierAdaptor::forget_module_caches(bool records) { parts_.preparer.forget_caches(records); }

bool PlanApplierAdaptor::doom_anew() { return parts_.doom.judge_anew(); }

bool PlanApplierAdaptor::std_from_kit() const { return parts_.failures.std_from_kit(); }

void PlanApplierAdaptor::forget_module_failures() { parts_.failures.forget_plan(); }

void PlanApplierAdaptor::scan_database(std::vector<std::string> paths, std::vector<project::MacroEnvironment> macros) {
  parts_.index.scan_database(std::move(paths), std::move(macros));
}

void PlanApplierAdaptor::index_plan(normalize::EnginePlan const& plan, Time now) { parts_.index.take_plan(plan, now); }

void PlanApplierAdaptor::model_origin_changed(std::string origin) { parts_.aside.set_model_origin(std::move(origin)); }

bool PlanApplierAdaptor::give_back_for_command(std::string const& key) {
  return parts_.aside.give_back_for_command(key);
}

void PlanApplierAdaptor::aside_changed() { parts_.aside.update_issue(); }

}  // namespace engine::clangd
