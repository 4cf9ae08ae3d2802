/*
 * Fronts one clangd for the host: documents, requests and plans come in from the editor's side,
 * and what clangd does comes back through handle_event. The entry points consult shared state,
 * such as the lifecycle, the doomed files, the quarantine and the held files, and then hand the
 * work to the part that owns it, park it, or decline it so that another engine can answer. start
 * wires the parts and may leave clangd unstarted until a first plan arrives through apply. Timed
 * work is pulled: next_deadline says when to wake, and handle_timers then carries out what is due.
 */
#include "engine/clangd/engine.h"

#include "base/version.h"

#include "engine/clangd/clangdengine.h"
#include "engine/clangd/confinement.h"
#include "engine/clangd/disklayout.h"
#include "engine/clangd/sharedcache.h"

namespace engine::clangd {

namespace {

// Joins several lambdas into one callable, so that std::visit in handle_event picks the branch by
// the event's type. No catch-all is passed there, so an event type that no branch accepts fails to
// compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

bool is_interactive(std::string_view method) { return lsp::traits_of(method).interactive; }

bool builds_main_file(std::string_view method) { return lsp::traits_of(method).builds_main_file; }

// The pause follows the cost of the last build: 6/5 of it, held between 300 ms and 1000 ms, and
// 400 ms while no build has been timed. A 500 ms build gives 600 ms.
std::chrono::milliseconds typing_pause(std::optional<std::chrono::nanoseconds> last_build) {
  using std::chrono::milliseconds;
  if (!last_build) return milliseconds(400);
  if (*last_build < milliseconds(250)) return milliseconds(300);
  // The bound is where the scaled value would pass 1000: 834 ms gives 834 * 6 / 5 = 1000 in whole
  // numbers, 835 ms would give 1002. A build of 834.6 ms is still under the bound and is cut to
  // 834 below. At the lower end 250 ms gives exactly 300, so the curve has no jump.
  if (*last_build > std::chrono::nanoseconds(834'999'999)) return milliseconds(1000);
  auto whole = std::chrono::duration_cast<milliseconds>(*last_build).count();
  return milliseconds(whole * 6 / 5);
}

// Puts the mark before the extension, so the side document keeps its language: src/a.cpp becomes
// src/a.marnel-format.cpp. A path without an extension ends in the mark itself, as
// src/a.marnel-format.
std::string side_document_path(std::string_view path) {
  std::string_view extension = base::extension(path);
  std::string_view stem = path.substr(0, path.size() - extension.size());
  return std::format("{}.marnel-format{}", stem, extension);
}

// Has to know both shapes side_document_path makes: the mark followed by a dot and an extension,
// and the mark at the very end. A change to the spelling there must be made here too.
bool is_side_document(std::string_view uri) {
  return uri.find(".marnel-format.") != std::string_view::npos || uri.ends_with(".marnel-format");
}

EngineTraits traits_for_version(std::string_view version, std::span<std::string const> disabled,
                                std::span<std::string const> features) {
  // Three conditions must hold together: the version needs the workaround, the given features do
  // not already fix it, and its id is not in the disabled list.
  auto on = [&](std::string_view id) {
    return needs(id, version) && !fixed_by_verified_features(id, features) &&
           std::ranges::find(disabled, id) == disabled.end();
  };
  EngineTraits traits;
  traits.dot_name_rewrite = on("WA-CLANGD-001");
  traits.stand_in_units = on("WA-CLANGD-002");
  // Rests on the line before: disabling WA-CLANGD-002 turns this off as well, even when
  // WA-CLANGD-013 itself is left on.
  traits.own_import_stand_ins = traits.stand_in_units && on("WA-CLANGD-013");
  traits.parallel_preparation = on("WA-CLANGD-003");
  traits.unit_hints = on("WA-CLANGD-004");
  traits.msvc_aligned_allocation = on("WA-CLANGD-005");
  traits.directive_diagnostic_move = on("WA-CLANGD-006");
  traits.buffer_import_notes = on("WA-CLANGD-007");
  traits.foreground_implementations = on("WA-CLANGD-008");
  traits.modules_support_on_demand = on("WA-CLANGD-009");
  traits.view_const_drop = on("WA-CLANGD-010");
  traits.failed_module_fallback = on("WA-CLANGD-014");
  // From here on the values follow from the version alone; neither the disabled list nor the
  // features can change them.
  traits.finds_uses_across_modules = changed_engine(version);
  traits.llvm_base = std::string(base::llvm_base_version(version));
  // The payload's own build is the one the conformance suite runs.
  traits.tested = version == base::CLANGD_VERSION || version == "23.1.0-marnel.13" || version == "23.1.0";
  return traits;
}

// Makes a full version of a bare series for the functions that compare versions: "22" gives
// "22.1.0".
std::string series_stand_in(std::string_view series) { return std::format("{}.1.0", series); }

// Two versions count as the same engine when they yield equal traits under the same lists and also
// agree on the added, builder and memo options and on the series test below. The traits alone are
// not enough, as those options are not part of them.
bool same_engine_options(std::string_view made, std::string_view actual, std::span<std::string const> disabled,
                         std::span<std::string const> features) {
  EngineTraits a = traits_for_version(made, disabled, features);
  EngineTraits b = traits_for_version(actual, disabled, features);
  // What they say of the version itself changes nothing the engine does.
  a.llvm_base = b.llvm_base;
  a.tested = b.tested;
  // True for a clangd of the 22 series that is not a changed build. Both versions must fall on the
  // same side.
  auto preparation = [](std::string_view v) { return series_22(v) && !changed_engine(v); };
  return a == b && has_added_options(made) == has_added_options(actual) &&
         has_builder_options(made) == has_builder_options(actual) && has_memo_option(made) == has_memo_option(actual) &&
         preparation(made) == preparation(actual);
}

// The traits are worked out from options_, because the parameter has been moved from by then.
// Members are initialized in the order of their declaration, so options_ has to stay declared
// ahead of traits_.
ClangdEngine::ClangdEngine(Options options)
    : options_(std::move(options)),
      traits_(traits_for_version(options_.version, options_.disabled_workarounds, options_.features)) {
  // The wildcard row makes clangd primary by default; for symbols and semantic tokens the named
  // rows have its answer merged with those of other engines.
  methods_ = {{"*", Role::primary, 0},
              {"textDocument/documentSymbol", Role::merge, 0},
              {"workspace/symbol", Role::merge, 0},
              {"textDocument/semanticTokens/full", Role::merge, 0},
              {"textDocument/semanticTokens/range", Role::merge, 0}};
}

// The background parts stop before clangd does, and the spills are removed last, after clangd has
// been told to stop. shut_down may already have stopped the disk watch, the index and the crash
// ledger, so their stop has to bear a second call.
ClangdEngine::~ClangdEngine() {
  child_.finish_reaping();
  disk_watch_.stop();
  index_.stop();
  crash_ledger_.stop();
  volume_.stop();
  child_.stop_at_once();
  volume_.remove_spills();
}

std::string_view ClangdEngine::id() const { return "clangd"; }

std::span<MethodCapability const> ClangdEngine::methods() const { return methods_; }

EngineTraits ClangdEngine::traits() const { return traits_; }

EngineStatus ClangdEngine::status() const {
  EngineStatus s;
  s.engine = "clangd";
  // A version still being asked of clangd is shown as unknown, so one known only by its series is
  // not presented as the real one.
  s.version = options_.version.empty() || version_pending_ ? "unknown" : options_.version;
  s.role = "core";
  s.state = std::string(state_.lifecycle.state());
  s.accepting = state_.lifecycle.ready();
  s.incompatible = child_.payload_corrupt() || state_.lifecycle.incompatible();
  s.restarts = restarts_.count();
  s.rebuilds = rebuilds_.counts();
  s.module_builds = preparation_.build_counts();
  s.issues = state_.issues.all();
  bool const busy = preparation_.primer().busy();
  bool const stalled = preparer_.stalled();
  // Ready means every open file has been built once: a file still waiting
  // for its first diagnostics or held for the engine database keeps the
  // engine preparing, a stalled preparation alone does not.
  s.preparing =
      state_.lifecycle.ready() && ((busy && !stalled) || state_.documents.any_awaiting() || !state_.held_files.empty());
  // Counts are taken only during a busy preparation; otherwise both keep their defaults. The two
  // progress fields below carry the same pair.
  if (busy) std::tie(s.prepared, s.to_prepare) = preparation_.primer().progress();
  s.progress_done = s.prepared;
  s.progress_total = s.to_prepare;
  // Raised only while no module is doomed; with doomed modules present, a stall is not reported as
  // an issue of its own.
  if (stalled && state_.doomed.modules().empty())
    s.issues.push_back(
        {"preparation-stalled",
         std::format("module preparation made no progress for a minute ({}/{} done)", s.prepared, s.to_prepare),
         "marnel.showLogs", "engine"});
  // The paired words let one format string read right for one module and for several. The
  // deadline's count is divided by 60 to give minutes, so its unit has to stay seconds.
  if (auto const& given_up = preparation_.given_up(); !given_up.empty()) {
    std::vector<std::string> const names(given_up.begin(), given_up.end());
    bool const one = names.size() == 1;
    s.issues.push_back({"preparation-timed-out",
                        std::format("clangd gave no result for module{} {} in {} minutes; {} not prepared, and the "
                                    "files that import {} are built without waiting",
                                    one ? "" : "s", base::join(names, ", "), Preparation::PRIME_DEADLINE.count() / 60,
                                    one ? "it is" : "they are", one ? "it" : "them"),
                        "marnel.showLogs", "engine"});
  }
  // Worker count and cache use are read back from the argument list the configuration yields, so
  // the status reports what clangd is asked to do and not merely what was configured.
  if (child_.config().module_build_workers) {
    ModuleBuildsInUse const in_use = module_builds_in_use(clangd_arguments(child_.config()));
    s.module_workers = in_use.workers;
    // The arguments ask for the owned cache; clangd's probe may refuse it.
    s.owned_module_cache = in_use.owned_cache && !owned_cache_refused_;
  }
  // The lifecycle's own word gives way to "preparing", while accepting, set above, stays true:
  // requests are taken during preparation.
  if (!state_.lifecycle.unavailable() && s.preparing) s.state = "preparing";
  // A notice and not an issue, since an untested version still runs with the workarounds chosen
  // for it. Nothing is said while the version is empty or still being asked, because it cannot be
  // judged yet.
  if (!state_.lifecycle.unavailable() && !traits_.tested && !options_.version.empty() && !version_pending_)
    s.notices.push_back({"engine-version-untested",
                         series_22(options_.version)
                             ? std::format("clangd {} has not been run through this server's conformance suite; it "
                                           "gets the workarounds decided for the 22 series",
                                           options_.version)
                             : std::format("clangd {} has not been run through this server's conformance suite; "
                                           "every workaround for clangd 23.1 stays on",
                                           options_.version),
                         "", "engine"});
  return s;
}

// Order matters here: the event sink exists before the parts that are handed it, and the
// directories are worked out before the parts that take them. clangd itself comes last, if it
// starts here at all.
void ClangdEngine::start(Host& host) {
  host_ = &host;
  road_.start(host);
  failures_.start(host);
  incidents_.start(host);
  aside_.start(host);
  definitions_.start(host);
  event_sink_ = event::typed(host.event_sink("clangd"));
  index_.start(host, event_sink_);
  disk_watch_.start(host, event_sink_);
  watch_.start(host, event_sink_);
  diagnostics_.start(host);
  messages_.start(host);
  doom_.start(host);
  document_sync_.start(host);
  crash_ledger_.start(host, options_.clangd, event_sink_);
  auto style = base::host_path_style();
  // An empty name becomes "default", giving <cache>/contexts/default. The database, the
  // preparation's files, the hints and the stubs lie beneath that one folder, which lets
  // clear_cache_on_request move them all with a single rename.
  std::string const context = options_.context.empty() ? "default" : options_.context;
  std::string const contexts = base::join_path(host.cache_directory(), "contexts", style);
  std::string const context_dir = base::join_path(contexts, context, style);
  database_directory_ = database_directory_of(context_dir);
  child_.attach(host, event_sink_, database_directory_);
  std::string const prime = base::join_path(context_dir, "prime", style);
  preparer_.start(host, database_directory_, prime);
  load_granted_folders_();
  applier_.grant_from(options_.payload, options_.user_grants);
  applier_.start(host, {database_directory_, prime, base::join_path(context_dir, "module-hints", style),
                        base::join_path(context_dir, "stubs", style)});
  volume_.start(host, database_directory_);
  // The error_code form keeps a failure from throwing out of start; its value is not looked at.
  std::error_code ignored;
  std::filesystem::create_directories(os::fs::from_utf8(database_directory_), ignored);
  volume_.retire_other_contexts(contexts, context, base::join_path(context_dir, "trash", style));
  // Every instance's clangd meets the others in the workspace folder's
  // module cache; one the system confines is granted that cache as well.
  // An image engine keeps its own: its runner resolves every name beneath
  // a granted folder and follows no link out of it.
  if (options_.runner.empty() || !held_to_grants(options_)) {
    // The context's name is part of the shared path, <shared>/contexts/<context>/cdb, so instances
    // meet in one cache only when they use the same context.
    std::string const shared = base::join_path(
        base::join_path(base::join_path(host.shared_directory(), "contexts", style), context, style), "cdb", style);
    bool const confined = held_to_grants(options_);
    // There are three outcomes. An error leaves clangd with module files of its own and start goes
    // on; false passes without a word; true means the cache is shared, and a confined clangd must
    // then be granted it before it is started below.
    if (auto linked = share_module_cache(database_directory_, shared, confined); !linked) {
      base::log::warning("clangd keeps module files of its own for {}: {}", host.root_directory(), linked.error());
    } else if (*linked) {
      if (confined) child_.grant_shared_module_cache(module_cache_of(shared));
      base::log::info("clangd shares the module cache of {} with the other instances on {}", shared,
                      host.root_directory());
    }
  }
  // A database an earlier server left is never shown to the new clangd.
  (void)os::fs::remove_tree(os::fs::from_utf8(base::join_path(database_directory_, "compile_commands.json", style)));

  if (version_pending_)
    base::log::info("clangd of the {} series at {}, started while it is asked its version",
                    options_.version.substr(0, options_.version.find('.')), options_.clangd);
  else
    log_version_();
  // Without a clangd there is nothing to turn off, so unknown names are reported only when a path
  // is set.
  for (std::string const& name : options_.disabled_workarounds)
    if (!options_.clangd.empty() && find_workaround(name) == nullptr)
      base::log::warning("--disable-workaround {}: no such workaround", name);
  for (std::string const& problem : options_.grant_warnings) base::log::warning("{}", problem);
  if (options_.runs_free) {
    Issue issue{"engine-not-confined",
                std::format("clangd is not confined: the native clangd reads whatever the project's commands name ({})",
                            NO_SYSTEM_CONFINEMENT),
                "marnel.showLogs", "environment"};
    // Logged before the issue is moved into the list, since the move may empty its message.
    base::log::warning("{} ({})", issue.message, host.root_directory());
    state_.issues.add(std::move(issue));
  }
  // A confined clangd's grants need the plan's directories, so it waits for
  // the first plan unless it is given everything.
  if (held_to_grants(options_)) state_.plan.wait_for_first();
  // When a first plan is waited for, start ends without a process: apply stores the plan as it
  // arrives, and handle_timers starts clangd afterwards.
  if (!state_.plan.waits()) child_.start();
}

// Lists the workarounds the version calls for, leaves out those the verified features fix and
// marks those turned off by option, so the log reflects the same conditions that
// traits_for_version applies.
void ClangdEngine::log_version_() const {
  std::string const shown_version = options_.version.empty() ? "?" : options_.version;
  base::log::info("clangd {} at {}", shown_version, options_.clangd.empty() ? "(none)" : options_.clangd);
  if (options_.clangd.empty()) return;
  std::string list;
  for (std::string_view id : active_workarounds(options_.version)) {
    if (fixed_by_verified_features(id, options_.features)) continue;
    bool off = std::ranges::find(options_.disabled_workarounds, id) != options_.disabled_workarounds.end();
    list += std::format("{}{}{}", list.empty() ? "" : ", ", id, off ? " (turned off)" : "");
  }
  base::log::info("workarounds for clangd {}: {}", shown_version, list.empty() ? "none" : list);
}

// The preparation's records are written before anything is torn down, and the pending restart is
// cancelled so that nothing brings clangd back. Waiting requests, sent requests and open
// definition searches are all answered before the process is shut down, so no caller is left with
// a reply that can no longer come.
void ClangdEngine::shut_down() {
  preparer_.write_records();
  state_.lifecycle.shut_down();
  restarts_.cancel();
  road_.decline_waiting();
  road_.decline_sent();
  definitions_.answer_all();
  child_.shut_down();
  // Shutting down: the owner's loop is over, so these joins hold up no
  // request.
  disk_watch_.stop();
  index_.stop();
  crash_ledger_.stop();
}

void ClangdEngine::configure_plan(normalize::PlanInput& input) const { applier_.configure(input); }

// A plan meets one of three fates: it is stored while the first plan is awaited, null included; it
// is applied at once; or, when null, the project's own database is published in its place. A null
// that comes after something was applied changes nothing, so a database in use is not replaced by
// a poorer one.
void ClangdEngine::apply(normalize::EnginePlan const* plan) {
  if (state_.plan.waits()) {
    state_.plan.arrived(plan);
    return;
  }
  if (plan != nullptr) {
    applier_.apply(*plan);
    return;
  }
  if (state_.plan.applied()) return;
  // Marked before publishing, so that a second null plan returns above and the project's database
  // is published once.
  state_.plan.mark_applied();
  // Without a model to plan from, clangd gets the project's own database
  // (the compile_commands.json at the root) rather than none.
  applier_.publish_project_database();
  accept_traffic_if_ready();
}

void ClangdEngine::document(DocumentEvent const& event) {
  DocumentView const& view = event.view;
  SteadyTime const now = now_();
  switch (event.change) {
    case DocumentChange::open:
      recent_.touch(view.path, now);
      (void)disk_watch_.check(view.path, true);
      aside_.keep_ledger_hold(view.path);
      // Tested ahead of readiness, because the diagnostic comes from this engine's own records: a
      // doomed file shows it even while clangd is down.
      if (doomed(view.path)) {
        doom_.publish_diagnostic(view, *state_.doomed.file(key_of(view.path)));
        break;
      }
      if (state_.lifecycle.ready() && !aside_.quarantined(view.path)) {
        index_.queue_for(view.path);
        index_.note_activity(now);
        // The copy opened ahead of the editor becomes the editor's document.
        if (document_sync_.adopt_warm(view, now)) break;
        // The file may already be open in clangd as a background unit. That one is closed first,
        // or clangd would receive a second didOpen for the same file.
        if (std::string const key = key_of(view.path); background_units_.contains(key)) close_background(key);
        document_sync_.open_or_hold(view, false, now);
      }
      break;
    case DocumentChange::change:
      // The time of the edit is read again later: handle_timers puts off a restart while typing
      // goes on, and charge counts a recently changed file as a reason for slowness.
      recent_.edited(view.path, now);
      index_.note_activity(now);
      if (doomed(view.path)) {
        doom_.publish_diagnostic(view, *state_.doomed.file(key_of(view.path)));
        break;
      }
      // clangd no longer has the text of an oversized document, so an incremental change would
      // have nothing to apply to. Each change merely tests whether the text fits again, and the
      // branch ends either way. A held file is left for its release from the hold.
      if (Document const* doc = state_.documents.find(view.uri); doc != nullptr && doc->too_large) {
        // Back under the bound: clangd gets the document whole.
        if (state_.lifecycle.ready() && !document_sync_.oversized(view) &&
            !state_.held_files.contains(key_of(view.path)))
          document_sync_.open_in_engine(view);
        break;
      }
      // The text has just outgrown the bound. clangd is told to close it, and the version and hash
      // of what was sent are cleared because they no longer describe a text clangd holds.
      if (state_.lifecycle.ready() && state_.documents.is_open(view.uri) && document_sync_.oversized(view)) {
        Document& doc = state_.documents.at(view.uri);
        doc.open_version.reset();
        doc.sent_hash.reset();
        (void)send(lsp::make_notification("textDocument/didClose",
                                          {{"textDocument", {{"uri", host_->engine_uri(view.uri)}}}}));
        break;
      }
      // An edit is forwarded only on top of a text clangd already has, so closed and held files
      // are passed over, as is an event that carries no message.
      if (state_.lifecycle.ready() && state_.documents.is_open(view.uri) &&
          !state_.held_files.contains(key_of(view.path)) && event.message != nullptr)
        document_sync_.send_change(view, *event.message, now);
      break;
    case DocumentChange::close: {
      document_sync_.forget_typing(view.uri);
      if (Document* doc = state_.documents.find(view.uri)) doc->state_history.clear();
      std::string const key = key_of(view.path);
      // The requests parked on the hold are declined (false) rather than sent, since the document
      // they ask about has just been closed.
      document_sync_.answer_held(state_.held_files.release(key), false);
      // clangd is told of every close of a document it holds, whatever
      // became of the file since: otherwise it keeps the text and its
      // diagnostics forever.
      bool was_too_large = false;
      if (Document* doc = state_.documents.find(view.uri)) {
        was_too_large = doc->too_large;
        // Cleared before any_too_large is asked below, so the issue disappears with the last
        // oversized document.
        state_.documents.set_too_large(view.uri, false);
        doc->reopened_at.reset();
      }
      // let_go stands first so that it runs even when there is no process to notify; the didClose
      // follows only if it returned true and clangd can take it.
      if (state_.documents.let_go(view.uri) && child_.has_process() && !state_.lifecycle.unavailable()) {
        (void)send(lsp::make_notification("textDocument/didClose",
                                          {{"textDocument", {{"uri", host_->engine_uri(view.uri)}}}}));
      }
      if (was_too_large && !state_.documents.any_too_large()) state_.issues.remove("document-too-large");
      watches_.spin_watch().forget(view.uri);
      break;
    }
    case DocumentChange::save:
      // A text on disk that would stall clangd is not announced to it.
      if (!disk_watch_.check(view.path, true) && state_.lifecycle.ready() && state_.documents.is_open(view.uri) &&
          event.message != nullptr)
        (void)send(to_engine_(*event.message));
      break;
  }
}

// While clangd is ready, file watch events go to the index, the disk watch and the importers of
// deleted files, and other messages are forwarded. Before that, watch events are dropped, and the
// others are queued with no reply and no deadline. An unavailable engine drops both kinds.
void ClangdEngine::notify(json const& message) {
  bool const watched_files = lsp::traits_of_message(message).id == lsp::Method::did_change_watched_files;
  if (state_.lifecycle.ready() && watched_files) {
    index_.requeue_changed(message);
    disk_watch_.notify_watched_files(message);
    rebuild_importers_of_deleted_(message);
  } else if (state_.lifecycle.ready()) {
    (void)send(to_engine_(message));
  } else if (!state_.lifecycle.unavailable() && !watched_files) {
    road_.queue({message, nullptr, NEVER});
  }
}

// The time is kept because charge treats the next ten seconds as a busy spell. Doomed modules are
// retried only after a quiet period, whereas a changed source of an unresolved module asks for a
// new plan straight away.
void ClangdEngine::sources_changed() {
  sources_changed_at_ = now_();
  failures_.sources_changed();
  doom_.retry_when_quiet(*sources_changed_at_);
  if (doom_.forget_changed_unresolved()) host_->request_replan();
}

void ClangdEngine::warm(std::span<std::string const> paths) { document_sync_.warm(paths); }

// Only an unavailable engine or a doomed file is refused here. Requests for quarantined and
// oversized files are still claimed, and request declines them one by one.
bool ClangdEngine::claims(RequestView const& request) const {
  return !state_.lifecycle.unavailable() && !doomed(request.path);
}

// The engine database has no entry for the file, so clangd would format
// it only after the hold for its database ends.
bool ClangdEngine::doomed(std::string_view path) const {
  return !path.empty() && state_.doomed.file(key_of(path)) != nullptr;
}

// An empty path names no file and counts as not excluded. doomed treats it the same way, so a
// request without a document passes both tests.
bool ClangdEngine::excluded(std::string_view path) const {
  if (path.empty()) return false;
  std::string const key = key_of(path);
  return database_.excluded(key);
}

// A file set aside or answered without clangd gets no formatting from it either.
bool ClangdEngine::formats_aside_(lsp::MethodTraits const& method, std::string_view path) const {
  return method.formatting && excluded(path) && !aside_.quarantined(path) && !doomed(path);
}

// Formats through a temporary document: the text is opened under a side name, the request is aimed
// at it, and it is closed when the answer comes. The document under the real name is not touched.
void ClangdEngine::format_aside_(RequestView const& view, json const& message, Reply reply, SteadyTime deadline) {
  if (!state_.lifecycle.ready() || view.path.empty()) {
    reply(Answer::declined());
    return;
  }
  std::string const uri = uri_of(message);
  // The editor's text when it holds the file open; otherwise the file as
  // it is on disk, never an empty text that would format to nothing.
  std::string text(view.text);
  if (!host_->has_document(uri)) {
    auto read = os::fs::read(os::fs::from_utf8(view.path));
    if (!read) {
      reply(Answer::declined());
      return;
    }
    text = std::move(*read);
  }
  auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
  std::string const side_uri = base::path_to_uri(side_document_path(view.path), style);
  // ".C" is the C++ spelling on case-sensitive systems.
  bool const c = base::extension(view.path) == ".c";
  // If the open cannot be sent the request is declined at once, because clangd would have no text
  // to format under the side name.
  if (!send(lsp::make_notification(
          "textDocument/didOpen",
          {{"textDocument",
            {{"uri", side_uri}, {"languageId", c ? "c" : "cpp"}, {"version", 1}, {"text", std::move(text)}}}}))) {
    reply(Answer::declined());
    return;
  }
  ++formatted_aside_;
  // Only the copy is aimed at the side document. Formatting edits are ranges within a text, and
  // both documents have the same text, so the answer fits the real file unchanged.
  json copy = message;
  copy["params"]["textDocument"]["uri"] = side_uri;
  // The wrapped reply closes the side document whatever the answer is and then passes the answer
  // on. Without it each formatting would leave one more document open in clangd.
  road_.send(
      copy,
      [this, side_uri, reply = std::move(reply)](Answer answer) {
        (void)send(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", side_uri}}}}));
        watches_.spin_watch().forget(side_uri);
        reply(std::move(answer));
      },
      deadline, false);
}

// A request is declined, parked until something it depends on is settled, or sent. The tests go
// from the engine as a whole to the single file. Parking or sending moves the reply away, so a
// branch that does so must return.
void ClangdEngine::request(RequestView const& view, json const& message, Reply reply) {
  if (state_.lifecycle.unavailable()) {
    reply(Answer::declined());
    return;
  }
  SteadyTime const now = now_();
  index_.note_activity(now);  // the units for the index wait for the editor's quiet
  // The deadline is fixed on arrival, so time spent parked counts against it. With a timeout of
  // 60000 ms an interactive request gets 30 s; with 20000 ms it keeps its 20 s.
  auto budget = std::chrono::milliseconds(options_.request_timeout_ms);
  if (view.traits->interactive) budget = std::min<std::chrono::milliseconds>(budget, std::chrono::seconds(30));
  SteadyTime const deadline = now + budget;
  // Placed ahead of the readiness test, so formatting of an excluded file is declined and not
  // queued when clangd is not ready.
  if (formats_aside_(*view.traits, view.path)) {
    format_aside_(view, message, std::move(reply), deadline);
    return;
  }
  if (!state_.lifecycle.ready()) {
    // A clangd that ended before it answered initialize may never start:
    // nothing waits on it until one has answered.
    if (exits_.early_exits() > 0) {
      reply(Answer::declined());
      return;
    }
    road_.queue({message, std::move(reply), deadline});
    return;
  }
  std::string const uri = uri_of(message);
  Document* doc = state_.documents.find(uri);
  if (doc != nullptr && doc->too_large) {
    reply(Answer::declined());
    return;
  }
  // While the user types, requests that would build the main file wait in the typing record. A
  // diagnostic request ends the typing pause instead and goes on to the tests below; requests that
  // need no build pass straight through.
  if (doc != nullptr && doc->typing) {
    if (view.is(lsp::Method::diagnostic)) {
      document_sync_.end_typing(uri);
    } else if (view.traits->builds_main_file) {
      doc->typing->waiting.push_back({message, std::move(reply), deadline});
      return;
    }
  }
  if (!view.path.empty()) {
    std::string const key = key_of(view.path);
    // Tested before the hold, so a file that is both quarantined and held gets its answer declined
    // at once rather than after a wait.
    if (quarantine_.contains(key)) {
      reply(Answer::declined());
      return;
    }
    if (state_.held_files.contains(key)) {
      state_.held_files.wait(key, {message, std::move(reply), deadline});
      return;
    }
  }
  road_.send(message, std::move(reply), deadline, view.traits->interactive);
}

void ClangdEngine::cancel(json const& id) { road_.cancel(id); }

void ClangdEngine::detach(json const& id) { road_.detach(id); }

// Passes the editor's answer on to the clangd that asked. A later clangd may use the same ids
// again, so an answer meant for an earlier generation is dropped instead of being taken for a
// reply to a new question.
void ClangdEngine::client_response(std::int32_t generation, json const& id, json const& response) {
  // The engine's own question is answered whatever clangd runs now.
  if (grant_answered_(id, response)) return;
  if (!state_.lifecycle.current(generation)) return;
  json copy = response;
  copy["id"] = id;
  (void)send(std::move(copy));
}

// Events of a foreign type are ignored. The branches differ in what they ask of the generation:
// scans and disk reads count whoever saw them, messages and signs of work count only from the
// running clangd, and module failures also require that no plan is being held.
void ClangdEngine::handle_event(EngineEvent& posted) {
  auto* mine = dynamic_cast<event::Posted*>(&posted);
  if (mine == nullptr) return;
  // What an earlier clangd saw is dropped.
  auto current = [this](std::int32_t generation) { return state_.lifecycle.current(generation); };
  // What clangd says of its module builds is a verdict on the commands it
  // runs: while a plan waits for the next start (the one running is being
  // stopped, or soon will be), they are not the plan's.
  auto of_the_plan = [&](std::int32_t generation) { return current(generation) && !state_.plan.held(); };
  std::visit(Overloaded{
                 [&](event::UnitsScanned&) { index_.take_scan(); },
                 // Judged even when clangd was restarted meanwhile: the hazards stand.
                 [&](event::DiskRead&) { disk_watch_.take_read(); },
                 [&](event::ExecutableIdentity& e) {
                   if (crash_ledger_.identity_known(e)) aside_.ledger_identity_known();
                 },
                 [&](event::Reaped& e) {
                   // The old process's exit is settled with its status before a new one is
                   // started, so that status is not laid to the new clangd. A start follows only
                   // if the lifecycle was waiting for this reaping.
                   child_.settle_exit(e.status);
                   if (state_.lifecycle.reaped()) child_.start();
                 },
                 // A reading of an earlier clangd still ends the reading in flight;
                 // it is judged against what the running one leaves unanswered.
                 [&](event::Cpu& e) {
                   watches_.cpu().done();
                   if (!e.preparation)
                     watch_.cpu_read(e.end_of_watch, e.seconds);
                   else if (current(e.generation))
                     watch_.preparation_cpu_read(e.seconds);
                 },
                 // Counted over every generation; told only of the running one.
                 [&](event::LogLeftOut& e) {
                   log_lines_left_out_ += e.count;
                   if (current(e.generation)) host_->record_event("engine-log-left-out", {{"count", e.count}});
                 },
                 [&](event::Message& e) {
                   if (current(e.generation)) messages_.take(e.message, std::move(e.result_text));
                 },
                 [&](event::LoadFailure& e) {
                   if (!current(e.generation) || state_.lifecycle.initialized() || state_.lifecycle.incompatible() ||
                       e.line.empty())
                     return;
                   child_.load_failed(e.line);
                   // The line and the close come on different threads: a close
                   // handled first was taken for a crash.
                   if (state_.lifecycle.ended()) become_incompatible(e.line);
                 },
                 [&](event::Closed& e) {
                   if (current(e.generation)) child_.closed();
                 },
                 // Of the clangd whose exit waits, whichever runs now.
                 [&](event::Ended& e) { child_.ended(e.generation, e.status); },
                 [&](event::CrashContextRead& e) {
                   if (current(e.generation)) exits_.crash_context(e.generation, std::move(e.context));
                 },
                 [&](event::RunnerFault& e) {
                   if (current(e.generation))
                     exits_.runner_fault(e.generation, std::move(e.exception), std::move(e.stack));
                 },
                 [&](event::FileIdentity& e) {
                   if (current(e.generation)) note_file_identity(file_identity_, e.identity);
                 },
                 [&](event::OwnedCacheProbe& e) {
                   // The probe overrules the arguments: status reports the owned cache in use only
                   // while this stays false.
                   if (current(e.generation)) owned_cache_refused_ = !e.used;
                 },
                 [&](event::DiskFull& e) {
                   if (!current(e.generation)) return;
                   // Read before disk_full can change it, so only the first such line can turn an
                   // exit already handled into a stop for a full volume.
                   bool const first = !volume_.full();
                   volume_.disk_full(e.line);
                   // As with the load failure: a close handled first was taken for
                   // a crash.
                   if (first && state_.lifecycle.ended()) volume_.stop_on_full_volume(now_());
                 },
                 [&](event::ModuleFailed& e) {
                   if (of_the_plan(e.generation)) failures_.handle(std::move(e.failure));
                 },
                 [&](event::ModuleLockWait& e) {
                   if (current(e.generation)) handle_module_lock_wait_(e.path);
                 },
                 [&](event::ScanFailed& e) {
                   if (of_the_plan(e.generation)) failures_.note_scan_failure(e.failure);
                 },
                 [&](event::Rebuild& e) {
                   if (!current(e.generation)) return;
                   // Rebuilds are counted by module and reason for the status. Like the reads of
                   // kept modules and other module work, they also tell the preparation that
                   // clangd is still moving, which bears on when it counts as stalled.
                   rebuilds_.add(e.rebuild.module, e.rebuild.reason);
                   preparation_.worked(now_());
                 },
                 [&](event::AstBuilt& e) {
                   if (current(e.generation)) note_ast_build_(e.build.file, e.build.version);
                 },
                 [&](event::KeptModuleRead& e) {
                   if (!current(e.generation)) return;
                   preparation_.worked(now_());
                   if (!e.path.empty()) exits_.kept_read(e.path, base::file_stamp(e.path));
                 },
                 [&](event::ModuleBuilt& e) {
                   if (current(e.generation)) note_module_built_(e.module);
                 },
                 [&](event::ModuleWork& e) {
                   if (current(e.generation)) preparation_.worked(now_());
                 },
             },
             mine->value);
}

// The ledger check is asked for only while files are set aside, and handle_timers runs it once the
// preparation is idle. The event is recorded for each module built, but the status is announced
// only when module_built returns true.
void ClangdEngine::note_module_built_(std::string const& module) {
  if (!aside_.empty()) crash_ledger_.check_when_idle();
  if (preparation_.module_built(module, now_())) host_->status_changed();
  host_->record_event("module-built", {{"module", module}});
}

// Folds the due times of the parts into the earliest one. A part left out here would be served
// late, when some other timer happens to wake handle_timers; a time that stays due after being
// served would wake it again and again.
std::optional<TimePoint> ClangdEngine::next_deadline() const {
  // The same test opens handle_timers, and the two must agree: if a pending payload did not hold
  // back the wake here, the owner would be woken at once, repeatedly, with no start taking place.
  if (state_.plan.start_due() && !child_.payload_pending()) return now_();
  SteadyTime next = NEVER;
  auto earliest = [&](SteadyTime t) { next = std::min(next, t); };
  if (auto at = restarts_.at()) earliest(*at);
  if (auto at = volume_.room_check_at()) earliest(*at);
  document_sync_.deadlines(earliest);
  if (auto deadline = road_.next_deadline()) earliest(*deadline);
  if (auto due = quarantine_.next_due()) earliest(*due);
  if (auto at = exits_.settle_at()) earliest(*at);
  // Only while there is an Issue to clear, so an idle engine has no timer.
  if (auto due = state_.lifecycle.recovery_due();
      due && state_.issues.any_of([](Issue const& i) { return timer_issue(i.code); }))
    earliest(*due);
  if (auto at = crash_ledger_.check_at()) earliest(*at);
  // While modules are prepared the check waits, a second at a time.
  if (crash_ledger_.check_when_idle_due()) earliest(now_() + std::chrono::seconds(1));
  if (auto at = unsafe_files_.disk_recheck_at()) earliest(*at);
  if (state_.lifecycle.ready()) {
    for (auto const& [key, unit] : background_units_)
      if (unit.ahead_of_editor) earliest(unit.opened_at + DocumentSync::WARM_FOR);
    if (auto due =
            next_unit_due(background_units_.units(), [this](std::string const& k) { return definitions_.waits_on(k); }))
      earliest(*due);
    index_.deadlines(earliest, now_());
  }
  for (std::string const& uri : state_.documents.disk_build_uris())
    if (Document const* doc = state_.documents.find(uri); doc != nullptr && doc->disk_build)
      earliest(doc->disk_build->deadline);
  if (state_.lifecycle.ready())
    for (auto const& [key, path] : aside_.deferred_reclaims()) {
      // A file with no recorded touch is due at once, which the default time point expresses by
      // being the clock's epoch. Otherwise the reclaim waits until RECENT has passed since the
      // last touch.
      auto touched = recent_.touched_at(key);
      earliest(touched ? *touched + RecentEdits::RECENT : SteadyTime{});
    }
  watch_.deadlines(earliest);
  for (auto const& [module, at] : preparation_.deadlines()) earliest(at);
  if (auto at = preparer_.hold_ends_at()) earliest(*at);
  if (auto at = state_.doomed.retry_at()) earliest(*at);
  if (auto search = definitions_.next_due()) earliest(*search);
  if (auto retry = failures_.next_lock_retry()) earliest(*retry);
  if (auto stall = preparation_.stall_due(std::chrono::milliseconds(options_.preparation_stall_ms))) earliest(*stall);
  // NEVER survives the folding only when no part has anything due; the caller then gets no
  // deadline at all.
  if (next == NEVER) return std::nullopt;
  return next;
}

// Carries out what next_deadline announced. One reading of the clock serves the steps, so they
// agree on what is due. A start or restart ends the pass, and the remaining steps wait for the
// next wake instead of acting on a process that was just replaced.
void ClangdEngine::handle_timers() {
  if (state_.plan.start_due() && !child_.payload_pending()) {
    start_waiting_for_plan_();
    return;
  }
  SteadyTime const now = now_();
  volume_.check_room(now);
  if (exits_.due(now)) child_.settle_exit();
  if (restarts_.due(now)) {
    // Taken before wait_for_typing, which may postpone the restart: the log line and the event
    // then come on the first postponement and not on each later wake.
    bool const waited = restarts_.postponed();
    if (!restarts_.wait_for_typing(now, recent_.last_edit_at())) {
      child_.restart(restarts_.reason().empty() ? std::string("recovering from an exit") : restarts_.reason(),
                     restarts_.cause());
      return;
    }
    if (!waited) {
      base::log::info("restarting clangd ({}) once typing pauses: {}", host_->root_directory(), restarts_.reason());
      host_->record_event("engine-restart-postponed",
                          {{"reason", restarts_.reason()}, {"cause", std::string(to_string(restarts_.cause()))}});
    }
  }
  confirm_recovery_(now);
  index_.step(now);
  document_sync_.pump_warm(now);
  document_sync_.end_paused_typing(now);
  watch_.stall_step(now);
  watch_.preparation_cpu_step(now);
  watch_.spin_step(now);
  document_sync_.open_held_files(now);
  preparer_.step(now);
  failures_.retry_locks(now);
  sweep_overdue_(now);
  aside_.release_due(now);
  if (unsafe_files_.recheck_due(now)) disk_watch_.recheck(now);
  if (state_.documents.any_disk_build()) settle_disk_builds(now);
  background_units_step_(now);
  // Two roads lead here: a set time has come, or a check was asked for at an idle moment and the
  // primer is no longer busy. For the second, next_deadline wakes once a second.
  if (auto at = crash_ledger_.check_at();
      (at && *at <= now) || (crash_ledger_.check_when_idle_due() && !preparation_.primer().busy()))
    aside_.hand_back_ledger_files();
  if (state_.lifecycle.ready() && !aside_.deferred_reclaims().empty()) aside_.run_deferred_reclaims(now);
  if (watches_.take_files_check(now)) watch_.files_check_step(now);
  watch_.thread_sample_step(now);
  definitions_.timers(now);
  preparer_.announce_stall();
}

// Refused when the payload is corrupt, the clangd is incompatible or there is no path to one,
// since starting the same program again would change none of these. The return value tells the
// caller whether a restart was begun.
bool ClangdEngine::restart_on_request() {
  if (child_.payload_corrupt() || state_.lifecycle.incompatible() || options_.clangd.empty()) return false;
  // Asking for a restart gives every file set aside another try.
  hand_back_on_request_();
  child_.restart("the user asked for it", RestartCause::user);
  return true;
}

// clangd stays stopped: the workspace plans again and restarts it, so the
// next clangd starts from an empty context and a fresh engine database.
bool ClangdEngine::clear_cache_on_request(std::string_view aside) {
  // An exit not yet accounted for is settled first, and the lifecycle is retired before the
  // process is stopped: an end brought about on purpose must not be taken for a crash to recover
  // from.
  child_.settle_exit();
  session_ended();
  state_.lifecycle.retire();
  child_.stop();
  // A clangd still being stopped on the reaper ends there; its "reaped"
  // starts nothing now.
  state_.lifecycle.stop_reaping();
  // A restart still pending would bring clangd up on the context about to be moved. What clangd
  // held and the diagnostics it gave are dropped too, since both belong to the stopped process.
  restarts_.clear();
  state_.documents.forget_what_clangd_held();
  host_->forget_engine_diagnostics("clangd");

  // One rename: the caller removes the old context off the session thread
  // while the next clangd starts in an empty one.
  auto style = base::host_path_style();
  // The context is the parent of the database directory, so the rename takes its sibling folders
  // along. A context named default goes to <aside>/context-default.
  std::string const context = base::parent_path(database_directory_, style);
  std::string const target = base::join_path(aside, std::format("context-{}", base::file_name(context)), style);
  bool moved = false;
  std::error_code status_error;
  // symlink_status follows no link, so a context that is itself a link stays where it is. That
  // case and an absent context leave moved false without a warning; a failed rename is logged.
  if (std::filesystem::symlink_status(os::fs::from_utf8(context), status_error).type() ==
      std::filesystem::file_type::directory) {
    auto renamed = os::fs::rename(os::fs::from_utf8(context), os::fs::from_utf8(target));
    moved = renamed.has_value();
    if (!renamed)
      base::log::warning("clangd's cache {} could not be set aside: {}", context, renamed.error().message());
  }
  // The directory is made again whether or not the rename worked, because the next clangd uses the
  // same path.
  std::error_code ignored;
  std::filesystem::create_directories(os::fs::from_utf8(database_directory_), ignored);

  // What was applied described files in the old context. Forgetting it keeps the next plan from
  // being taken as already in place.
  applier_.forget();
  base::log::info("cleared clangd's cache of {}", host_->root_directory());
  host_->record_event("engine-cache-cleared", {{"movedTo", moved ? target : std::string()}});
  host_->status_changed();
  return moved;
}

std::int64_t ClangdEngine::generation_started_at() const { return state_.lifecycle.started_at(); }

// A held file is no work of clangd's, since it has not been opened there yet. Otherwise the first
// view at the key stands for the file, and waiting for first diagnostics counts as busy even when
// no state has been reported.
bool ClangdEngine::busy_with(std::string_view path) const {
  std::string const key = key_of(path);
  if (state_.held_files.contains(key)) return false;
  std::vector<DocumentView> const views = host_->documents_at(key);
  if (views.empty()) return false;
  if (state_.documents.awaits_first_diagnostics(views.front().uri)) return true;
  auto state = state_.documents.state(views.front().uri);
  return state && engine_working(*state);
}

// Time is read through the clock in the options and not from steady_clock directly, so whoever
// supplies that clock governs the deadlines worked out here.
SteadyTime ClangdEngine::now_() const { return options_.clock.now(); }

// clangd began building a file: should it end now, the file is a
// suspect, and the spin watch times the build.
void ClangdEngine::note_ast_build_(std::string file, std::int64_t version) {
  // On Windows the path may arrive with backslashes; they are turned so that the key matches the
  // one made from the editor's path.
  if (os::host() == os::platform::windows) std::ranges::replace(file, '\\', '/');
  std::string const key = key_of(file);
  if (key.empty()) return;
  SteadyTime const now = now_();
  // The host's spelling of the path replaces the reported one, so a file suspected later is named
  // as the editor knows it. With no open document the reported spelling is kept.
  for (DocumentView const& doc : host_->documents_at(key)) {
    file = doc.path;
    watches_.spin_watch().began(doc.uri, version, now);
  }
  builds_in_flight_.began(key, file);
}

void ClangdEngine::sweep_overdue_(SteadyTime now) {
  RequestRoad::Swept const swept = road_.sweep(now);
  if (swept.initialize_unanswered) {
    base::log::error("clangd ({}) did not answer initialize", host_->root_directory());
    state_.issues.add({"engine-timeout", "clangd did not answer initialize", "marnel.restartServer", "engine"});
    // The host is told that clangd has settled although initialize went unanswered, so it is not
    // left waiting for that answer.
    host_->engine_settled("clangd", json::object());
  }
  if (swept.stalled) {
    // One file at most is blamed for a stall: the first one the quarantine noted, and only if the
    // host still has it open. The restart follows with or without such a file.
    std::optional<std::string> first = quarantine_.first_stalled();
    json const details = {{"firstFile", first.value_or("")}};
    host_->record_event("engine-stalled", details);
    incidents_.record("engine-stalled", details, road_.files(), true);
    if (first)
      for (DocumentView const& doc : host_->documents())
        if (!doc.path.empty() && key_of(doc.path) == *first)
          aside_.set_aside(doc.path, "clangd stopped answering after it", Reclaim::keep, false, std::nullopt, false);
    state_.issues.add(
        {"engine-timeout", "clangd stopped answering; it was restarted", "marnel.restartServer", "engine"});
    // One pass asks for one restart. When initialize went unanswered in the same sweep, the stall
    // is the reason given.
    child_.request_restart("clangd stopped answering", RestartCause::recovery);
  } else if (swept.initialize_unanswered) {
    child_.request_restart("clangd did not answer initialize", RestartCause::recovery);
  }
  road_.decline_overdue_waiting(now);
}

std::expected<void, base::Error> ClangdEngine::send(json message) {
  // Noted here and not at the callers, so a didClose from any place that sends through this method
  // reaches the watches.
  if (lsp::traits_of_message(message).id == lsp::Method::did_close) watches_.let_go(now_());
  return child_.send(std::move(message));
}

// A definition asked where the plan has module units goes through a search
// when clangd finds nothing across modules.
Reply ClangdEngine::reply_for(json const& request, Reply reply, SteadyTime deadline) {
  // Other requests get their reply back unwrapped. For a definition the wrapper keeps the request
  // and its deadline, so a search that follows has to do with the time that is left and gets no
  // new allowance.
  if (!definitions_.searches() || lsp::traits_of_message(request).id != lsp::Method::definition) return reply;
  return [this, request, reply = std::move(reply), deadline](Answer answer) {
    definitions_.search(request, std::move(answer), reply, deadline);
  };
}

// Whether the answer was good matters to the watch alone. The quarantine is told in both cases,
// since even an error shows that clangd still responds for the file.
void ClangdEngine::answered(std::string const& uri, bool ok) {
  watch_.heard(now_(), ok);
  if (!uri.empty()) quarantine_.answered(key_of(host_->path_of_uri(uri)));
}

// Reports the timeout and what clangd was doing meanwhile; the judgement on the file is made in
// charge. With the primer busy and two units building, the line ends "(while preparing modules and
// building 2 unit(s) in the background)"; with neither, the bracket is left out.
void ClangdEngine::overdue(PendingRequest const& pending, std::string const& path, SteadyTime now) {
  bool const preparing = preparation_.primer().busy();
  std::size_t const building = background_units_.building();
  base::log::warning(
      "clangd ({}) did not answer {} in time{}", host_->root_directory(), pending.method(),
      preparing || building != 0
          ? std::format(" (while {}{}{})", preparing ? "preparing modules" : "",
                        preparing && building != 0 ? " and " : "",
                        building != 0 ? std::format("building {} unit(s) in the background", building) : "")
          : std::string());
  host_->record_event("request-timeout",
                      {{"method", std::string(pending.method())},
                       {"file", path},
                       {"seconds", std::chrono::duration_cast<std::chrono::seconds>(now - pending.sent_at).count()},
                       {"workers", child_.config().workers},
                       {"preparing", preparing},
                       {"backgroundBuilding", building}});
}

// A file whose requests keep timing out while clangd answers others is
// kept from clangd for a term; the next engine answers it meanwhile.
TimeoutVerdict ClangdEngine::charge(PendingRequest const& pending, std::string const& path, SteadyTime now) {
  // A request without a path has no file to charge, and a file still waiting for its first
  // diagnostics is expected to be slow.
  if (path.empty() || state_.documents.awaits_first_diagnostics(host_->client_uri(pending.uri)))
    return TimeoutVerdict::none;
  // A request the caller's own limit ended early says nothing of the file.
  auto limit = std::chrono::milliseconds(options_.request_timeout_ms);
  // The time waited is measured against the engine's own limit. With 60000 ms, a request that is
  // not interactive and was ended after 20 s charges nothing to its file.
  if (pending.traits->interactive) limit = std::min<std::chrono::milliseconds>(limit, INTERACTIVE_TIMEOUT);
  if (now - pending.sent_at < limit) return TimeoutVerdict::none;
  // Module preparation keeps clangd busy: a slow answer then says nothing
  // of the file.
  bool const busy = preparation_.primer().busy() || recent_.changed_recently(path, now) ||
                    (sources_changed_at_ && now - *sources_changed_at_ < std::chrono::seconds(10)) ||
                    background_units_.building() != 0;
  // The time clangd was last heard goes along, so the quarantine can tell a file that gets no
  // answers from a clangd that answers nobody. The busy flag carries the outside reasons for
  // slowness gathered above.
  TimeoutVerdict const verdict = quarantine_.timed_out(key_of(path), pending.sent_at, now, watch_.last_heard(), busy);
  if (verdict == TimeoutVerdict::quarantined)
    aside_.set_aside(path, "it stopped answering its requests", Reclaim::restart, false, std::nullopt, false);
  return verdict;
}

std::unique_ptr<Engine> make_engine(Options options) { return std::make_unique<ClangdEngine>(std::move(options)); }

}  // namespace engine::clangd
