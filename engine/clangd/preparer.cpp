#include "engine/clangd/preparer.h"

#include <algorithm>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "engine/clangd/clangdchild.h"
#include "engine/clangd/clangdresources.h"
#include "engine/clangd/doomrouter.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

using json = nlohmann::json;

void Preparer::prepare_all() {
  if (!state_.lifecycle.ready()) return;
  bool const was_busy = preparation_.primer().busy();
  std::vector<std::string> const standard{"std"};
  preparation_.primer().want(standard);
  preparation_.began_if_busy(was_busy, clock_.now());
  for (DocumentView const& doc : host_->documents()) prepare_imports_of(doc, false);
  pump();
}

void Preparer::prepare_imports_of(DocumentView const& doc, bool start) {
  if (doc.path.empty() || peer_.excluded(doc.path)) return;
  std::vector<std::string> imports = host_->imports_of(doc.path);
  if (state_.plan.provisional())
    std::erase_if(imports, [](std::string const& m) { return m == "std" || m == "std.compat"; });
  bool const was_busy = preparation_.primer().busy();
  std::uint64_t const wanted = preparation_.primer().want(imports);
  preparation_.began_if_busy(was_busy, clock_.now());
  if (start && wanted > 0) pump();
}

// Module preparation is under way and has made no progress for the stall
// limit (a difference equal to the limit counts).
bool Preparer::stalled() const { return preparation_.stalled(clock_.now(), settings_.stall_after); }

// A stall is told to the workspace once per progress time: its status then
// carries the stalled preparation.
void Preparer::announce_stall() {
  if (preparation_.announce_stall(clock_.now(), settings_.stall_after)) host_->status_changed();
}

// A file waits on preparation only where clangd builds a module once for
// every document that needs it (its owned module cache). A stock clangd
// builds an open file's modules in that file's own worker, beside the
// importer units: the file waits on its own build, and preparing more at
// once only takes processors from it.
bool Preparer::waiting_() const {
  if (!settings_.shared_builds) return false;
  if (!state_.documents.any_awaiting() || !preparation_.primer().busy()) return false;
  for (std::string const& uri : state_.documents.awaiting()) {
    auto path = base::uri_to_path(uri, base::host_path_style());
    if (!path || path->empty()) continue;
    for (std::string const& module : host_->imports_of(*path))
      if (preparation_.primer().state(module) != Primer::State::prepared) return true;
  }
  return false;
}

// An open file's own request builds every module it imports. While it waits
// for its first build, importer units only take processors from it: a stock
// clangd builds their modules again in each unit's own worker, and one that
// shares its builds has each unit join the file's builds, plan and check its
// modules again, and compile the unit. They start once every open file is
// built, or once the newest has waited this long (a file clangd never
// answers holds nothing up for good).
constexpr std::chrono::seconds OPEN_FILES_FIRST = std::chrono::seconds(20);

// When the newest open file still waiting for its first build stops holding
// importer units back.
std::optional<Preparer::Time> Preparer::open_files_first_until_() const {
  std::optional<Time> end;
  for (std::string const& uri : state_.documents.awaiting())
    if (Document const* doc = state_.documents.find(uri); doc != nullptr && doc->opened_at)
      end = std::max(end.value_or(*doc->opened_at), *doc->opened_at + OPEN_FILES_FIRST);
  return end;
}

bool Preparer::holds_for_open_files_(Time now) const {
  auto until = open_files_first_until_();
  return until && now < *until;
}

void Preparer::file_built() {
  if (held_) pump();
}

std::optional<Preparer::Time> Preparer::hold_ends_at() const {
  return held_ ? open_files_first_until_() : std::nullopt;
}

bool Preparer::already_built_(PrimeModule const& m) {
  auto source = state_.plan_tables.module_sources.find(m.name);
  if (source == state_.plan_tables.module_sources.end()) return false;
  built_modules_.load(records_path_());
  if (!built_modules_.already_built(m.name, state_.plan_tables.module_tables())) return false;
  if (!owned_payload_sources_) owned_payload_sources_ = owned_payload_sources(database_directory_, folds());
  if (owned_payload_sources_->contains(key_of(source->second))) return true;
  if (!clangd_cache_bmis_) clangd_cache_bmis_ = engine::clangd::clangd_cache_bmis(database_directory_);
  return cached_bmi(*clangd_cache_bmis_, source->second, m.name);
}

// True when it noted that preparation rests.
bool Preparer::pump() {
  if (!state_.lifecycle.ready()) return false;
  Time const now = clock_.now();
  std::uint64_t const prepared_before = preparation_.primer().progress().first;
  // Held, modules already built still settle: none is opened.
  held_ = preparation_.primer().busy() && holds_for_open_files_(now);
  if (preparation_.primer().busy() && !preparation_.progress_at() && !held_) preparation_.progressed(now);
  preparation_.primer().set_limit(preparation_limit(peer_.workers() == 0 ? 2 : peer_.workers(), waiting_()));
  auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  bool settled_without_document = false;
  for (;;) {
    std::vector<PrimeModule const*> ready =
        preparation_.primer().start_ready([this](PrimeModule const& m) { return already_built_(m); }, !held_);
    for (PrimeModule const* m : ready) {
      std::string const uri = base::path_to_uri(m->prime_path, style);
      // Prepared again (after its module's build failed, say): the copy
      // left open goes first, so that clangd builds the document anew.
      if (preparation_.drop_kept(key_of(m->prime_path))) close(uri, key_of(m->prime_path));
      // clangd is handed the unit as it is handed the editor's files: in the
      // spelling of the database's paths, so that it is one file to both.
      json params = {{"textDocument",
                      {{"uri", host_->engine_uri(uri)},
                       {"languageId", "cpp"},
                       {"version", 1},
                       {"text", std::format("import {};\n", m->name)}}}};
      if (!peer_.send(lsp::make_notification("textDocument/didOpen", std::move(params)))) {
        preparation_.primer().finish(m->name);
        continue;
      }
      database_.documents_opened();
      preparation_.opened(key_of(m->prime_path), m->name, now);
    }
    if (preparation_.primer().running() != 0 || !preparation_.primer().busy()) break;
    // Nothing is being prepared and modules are still wanted: either every
    // document failed to open, or the modules import one another.
    if (ready.empty()) {
      std::vector<std::string> cycle = preparation_.primer().stalled_cycle();
      if (cycle.empty()) break;
      std::string shown;
      for (std::string const& name : cycle) shown += name + " -> ";
      shown += cycle.front();
      base::log::warning("modules import one another in a circle ({}): {}; they are not prepared",
                         host_->root_directory(), shown);
      host_->record_event("module-cycle", {{"modules", cycle}});
      preparation_.primer().abandon(cycle);
    }
    settled_without_document = true;
  }
  // Modules found already built settle without a document, and on a warm
  // start that may be all of them: preparation rests then too.
  bool const rests = !preparation_.primer().busy() &&
                     (settled_without_document || preparation_.primer().progress().first > prepared_before);
  if (rests) note_idle_();
  host_->status_changed();
  return rests;
}

void Preparer::note_idle_() {
  auto [prepared, wanted] = preparation_.primer().progress();
  base::log::info("module preparation idle ({}): {} of {} modules prepared", host_->root_directory(), prepared, wanted);
  host_->semantic_tokens_changed();
  // The records are written once preparation rests, not after every module.
  (void)built_modules_.write(records_path_());
  peer_.check_failed_importers();
  close_kept();
}

// The importer units left open close once preparation rests and nothing
// clangd is building may still need the module files they hold: no editor
// document waits for its first build, and every background document is built.
void Preparer::close_kept() {
  if (preparation_.kept().empty() || preparation_.primer().busy() || state_.documents.any_awaiting()) return;
  for (auto const& [key, unit] : background_units_.units())
    if (!unit.built) return;
  for (auto const& [key, uri] : preparation_.take_kept()) close(uri, key);
}

// True when the URI is a preparation document: its diagnostics are the
// engine's own business.
bool Preparer::finish(std::string const& uri, json const* diagnostics, bool versioned) {
  if (prime_directory_.empty()) return false;
  std::string const path = host_->path_of_uri(uri);
  if (path.empty() || !base::is_within(path, prime_directory_, folds())) return false;
  std::string const key = key_of(path);
  bool const cleared = diagnostics != nullptr && diagnostics->is_array() && diagnostics->empty();
  if (!versioned && cleared && preparation_.take_close_clear(key)) return true;
  std::optional<std::string> const finished = preparation_.finished(key);
  if (!finished) return true;
  std::string const module = *finished;
  if (settings_.keep_documents && state_.lifecycle.ready())
    preparation_.keep_open(key, uri);
  else
    close(uri, key);
  bool clean = diagnostics != nullptr && diagnostics->is_array() && !peer_.compile_failed(module) &&
               !state_.doomed.doomed(module);
  if (clean)
    for (json const& d : *diagnostics)
      if (d.is_object() && lsp::int_at(d, "severity").value_or(0) == 1) clean = false;
  if (clean) built_modules_.record_closure(module, state_.plan_tables.module_tables());
  preparation_.primer().finish(module);
  preparation_.progressed(clock_.now());
  if (!pump() && !preparation_.primer().busy()) note_idle_();
  return true;
}

void Preparer::close(std::string const& uri, std::string const& key) {
  if (!state_.lifecycle.ready()) return;
  if (peer_.send(
          lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(uri)}}}})))
    preparation_.closed(key);
}

void Preparer::forget() {
  preparation_.reset();
  if (!state_.doomed.modules().empty()) {
    std::vector<std::string> const doomed(state_.doomed.modules().begin(), state_.doomed.modules().end());
    preparation_.primer().abandon(doomed);
  }
}

void Preparer::step(Time now) {
  if (held_ && !holds_for_open_files_(now)) pump();
  std::vector<std::string> const due = preparation_.overdue(now);
  auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  for (std::string const& module : due) {
    base::log::warning("stopped waiting for module {} to be prepared ({})", module, host_->root_directory());
    preparation_.drop_deadline(module);
    preparation_.gave_up(module);
    if (PrimeModule const* m = preparation_.primer().find(module))
      (void)finish(base::path_to_uri(m->prime_path, style), nullptr);
  }
  if (state_.doomed.retry_at() && *state_.doomed.retry_at() <= now) peer_.retry_doom_when_quiet(now);
  // A background document may have been set aside unbuilt since.
  close_kept();
}

json Preparer::report() const {
  auto [done, wanted] = preparation_.primer().progress();
  Time const now = clock_.now();
  base::PathStyle const style = base::host_path_style();
  json units = json::array();
  for (auto const& [key, module] : preparation_.prime_documents()) {
    json unit = {{"module", module}};
    if (auto deadline = preparation_.deadlines().find(module); deadline != preparation_.deadlines().end())
      unit["seconds"] =
          std::chrono::duration_cast<std::chrono::seconds>(now + Preparation::PRIME_DEADLINE - deadline->second)
              .count();
    if (auto source = state_.plan_tables.module_sources.find(module);
        source != state_.plan_tables.module_sources.end()) {
      unit["fileStatus"] = state_.documents.state(base::path_to_uri(source->second, style)).value_or("");
    }
    units.push_back(std::move(unit));
  }
  std::uint64_t const workers = peer_.workers() == 0 ? 2 : peer_.workers();
  return {{"done", done},
          {"wanted", wanted},
          {"running", preparation_.primer().running()},
          {"runningUnits", std::move(units)},
          {"limit", preparation_limit(workers, waiting_())},
          {"workers", peer_.workers()},
          {"completedModuleBuilds", preparation_.completed_builds()},
          {"lastCompletedModule", preparation_.last_built()},
          {"secondsSinceModuleBuild",
           preparation_.last_built_at()
               ? json(std::chrono::duration_cast<std::chrono::seconds>(now - *preparation_.last_built_at()).count())
               : json(nullptr)}};
}

void Preparer::forget_caches(bool records) {
  if (records) built_modules_.clear();
  owned_payload_sources_.reset();
  clangd_cache_bmis_.reset();
}

// In the context, beside the engine database: clangd may write the database
// folder, and a record it wrote would tell marnel a module is built.
std::string Preparer::records_path_() const {
  auto const style = base::host_path_style();
  return base::join_path(base::parent_path(database_directory_, style), "module-builds.json", style);
}

void Preparer::write_records() { (void)built_modules_.write(records_path_()); }

std::uint64_t PreparerAdaptor::workers() const { return child_.config().workers; }

void PreparerAdaptor::retry_doom_when_quiet(Time now) { doom_.retry_when_quiet(now); }

bool PreparerAdaptor::compile_failed(std::string const& module) const { return failures_.compile_failed(module); }

}  // namespace engine::clangd
