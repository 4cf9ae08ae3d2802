// The session's event loop and threads, initialisation and roots,
// folder/configuration/watched-file changes, event handling by kind, request
// dispatch and the server's own commands and custom requests. The report,
// bundles and the cache's sweeps and resets are in upkeep.cpp.
#include "server/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <format>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/series.h"
#include "base/uri.h"
#include "base/version.h"
#include "base/workers.h"
#include "bundle/redact.h"
#include "bundle/writer.h"
#include "engine/payload.h"
#include "orchestrator/incidents/toolwiring.h"
#include "orchestrator/model/probeahead.h"
#include "orchestrator/payloadcheck.h"
#include "orchestrator/routing/completion.h"
#include "orchestrator/routing/routing.h"
#include "server/sessionimpl.h"
#include "zuvolibs/os/end_request.h"
#include "zuvolibs/os/error.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"
#include "zuvolibs/os/stdio.h"

namespace server {

namespace {

// Held against the event's time and the timers' time separately: a turn of 200 ms for each is not
// slow, one with 250 ms in either part is.
constexpr auto SLOW_TURN = std::chrono::milliseconds(250);
// A client message that waited this long in the channel is counted as late; it is still handled
// like the others.
constexpr auto LATE_MESSAGE = std::chrono::seconds(1);
// Time between two looks at the client's process, so its end may be noticed up to this much late.
constexpr auto CLIENT_WATCH_PERIOD = std::chrono::seconds(5);
constexpr std::size_t INPUT_CHUNK = 65536;
// How long the input reader waits in one read before it looks whether the
// session is going or an end was asked by a signal.
constexpr auto INPUT_STOP_STEP = std::chrono::milliseconds(200);

// Globs that send_registration_ asks the editor to watch. The last one takes ordinary sources as
// well as module interfaces; headers are not among them.
constexpr std::array<std::string_view, 7> WATCHED_FILE_PATTERNS = {
    "**/zuvo.toml",
    "**/zuvo.lock",
    "**/CMakeLists.txt",
    "**/CMakePresets.json",
    "**/compile_commands.json",
    "**/build_database.json",
    "**/*.{cppm,ccm,cxxm,c++m,ixx,mpp,mxx,cpp,cc,cxx}",
};

// Null, {} and [] count as empty; a scalar does not, even false, 0 or "". answer_initialize_ uses
// this to tell real capabilities from the {} it is given when no engine has settled.
bool non_empty(json const& value) {
  if (value.is_null()) return false;
  if (value.is_object() || value.is_array()) return !value.empty();
  return true;
}

// A regular file that exists; a missing path or a directory is not one.
bool names_regular_file(std::string_view path) {
  return os::fs::detail::kind_of(os::fs::from_utf8(path)) == os::fs::kind::file;
}

// Gives nothing when the URI has no path on this host or names a regular file; a path that does
// not exist still passes. The URI is kept as the editor spelled it, for create_root_ to hand to
// the workspace.
std::optional<WorkspaceFolder> folder_of_uri(std::string_view uri) {
  auto path = base::uri_to_path(uri, host_style());
  if (!path || names_regular_file(*path)) return std::nullopt;
  return WorkspaceFolder{std::move(*path), std::string(uri)};
}

}  // namespace

// ---- Loop and threads ----

int Session::run() {
  (void)os::process::end_requested();  // the handlers, before anything runs
  // Without the reader no message could ever arrive, so the run ends with 1 before it waits for
  // anything.
  if (!start_input_reader_()) return 1;
  // One turn takes at most one event and then gives every root its timers, whether an event or a
  // deadline woke it. The flag is looked at only between turns, so the event that sets it still
  // gets its timers run.
  while (!exit_requested_) {
    std::optional<Clock::time_point> deadline = next_deadline_();
    std::optional<Event> event = deadline ? channel_->pop_until(*deadline) : channel_->pop();
    Clock::time_point const popped = Clock::now();
    if (event) {
      handle_guarded_(*event);
    } else if (!deadline) {
      break;  // closed and drained: nobody is left to post
    }
    Clock::time_point const handled = Clock::now();
    // Checked on every turn, not only on a timeout: while events keep coming, the wait returns one
    // of them and never times out, yet the overdue answer must go out.
    check_initialize_bound_();
    for (auto& workspace : roots_) workspace->handle_timers();
    Clock::time_point const timers_done = Clock::now();
    note_loop_(event, popped, handled, timers_done);
  }
  for (auto& workspace : roots_) workspace->shut_down();
  // As the protocol asks: 0 only when a shutdown request came before the end, 1 when the client
  // left or sent exit without one.
  return shutdown_requested_ ? 0 : 1;
}

// The moment the loop must wake even without an event: with the initialize bound 3 s away and two
// roots due in 5 s and 1 s, it is the one in 1 s. The bound drops out once initialize is answered,
// or its past time would end every later wait at once. Nothing means the loop may wait on the
// channel alone.
std::optional<Clock::time_point> Session::next_deadline_() const {
  std::optional<Clock::time_point> earliest;
  if (initialize_deadline_ && !initialize_answered_) earliest = initialize_deadline_;
  for (auto const& workspace : roots_) {
    auto deadline = workspace->next_deadline();
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

// Starts the worker that turns standard input into events. The worker holds its own copy of the
// channel pointer and touches no member of the session, so all session state stays with the loop's
// thread and needs no lock. Returns false, with the reason logged and written to standard error,
// when no thread starts.
bool Session::start_input_reader_() {
  auto failure = workers_.start([channel = channel_](std::stop_token stop) {
    lsp::FrameReader reader;
    while (!stop.stop_requested()) {
      auto bytes = os::stdio::read_input_for(INPUT_CHUNK, INPUT_STOP_STEP);
      // An editor that gives up on the server ends it with a signal rather
      // than "exit": the session ends as on "exit", so that the programs it
      // runs (a build tool's configure and what that started) end with it
      // rather than outlive it.
      if (os::process::end_requested()) {
        base::log::info("asked to end by a signal");
        break;
      }
      // Three outcomes are told apart in this order, each test making the next dereference valid:
      // a failed read ends the loop, an empty inner value means the step passed without input, and
      // a chunk of zero bytes is the end of the input.
      if (!bytes) break;
      if (!*bytes) continue;  // nothing yet: look whether the session is going
      if ((*bytes)->empty()) break;
      reader.feed(**bytes);
      // The messages of one read reach the session together: requests the
      // editor sent at once are all seen before what a worker they start
      // reports.
      std::vector<Event> arrived;
      // One read may complete several frames or none. A chunk with two and a half messages gives
      // two events now; the reader, which lives across reads, keeps the half until the rest is
      // fed.
      while (auto frame = reader.next()) {
        if (*frame) {
          arrived.push_back(make_event(Kind::client_message, std::move(**frame)));
        } else {
          base::log::warning("dropped a malformed frame from the client: {}", frame->error().message);
          // A body that is not JSON or a header without a usable length gets
          // JSON-RPC's parse error, and a request refused for its size or
          // nesting its own error, so that the editor does not wait for an
          // answer that never comes.
          if (auto const& refusal = reader.refusal()) {
            // Sent through the channel rather than written here, so that the reply leaves from the
            // loop's thread and keeps its place among the messages read with it.
            arrived.push_back(make_event(
                Kind::deferred_answer,
                json{{"id", refusal->id}, {"error", {{"code", refusal->code}, {"message", refusal->message}}}}));
          }
        }
      }
      if (!arrived.empty()) channel->push_all(std::move(arrived));
    }
    // Reached on every way out of the loop above, a stop, a signal and a failed read included, so
    // the session does not wait for a reader that is gone.
    channel->push(make_event(Kind::client_closing, nullptr));
  });
  if (failure) {
    base::log::error("cannot start the thread that reads the editor's messages: {}", *failure);
    (void)os::stdio::write_error(
        std::format("marnel: cannot start the thread that reads the editor's messages: {}\n", *failure));
    return false;
  }
  return true;
}

// Ends the session when the editor's process is gone even though the input stays open, as when
// another process still holds the pipe's other end. Failing to start costs only this second check:
// the end of the input still ends the session.
void Session::start_client_watch_(std::uint64_t pid) {
  auto failure = workers_.start([channel = channel_, pid](std::stop_token stop) {
    // A sleep that can be interrupted: nobody notifies the condition and its predicate is false
    // for good, so a wait lasts the full period unless a stop is requested. The mutex is there
    // because the wait needs one and guards no data.
    std::mutex lock;
    std::condition_variable_any never;
    while (true) {
      {
        std::unique_lock hold(lock);
        // With a predicate that is never true the wait itself returns false, so the stop token
        // decides. A stop returns without posting client_closing, as the session is ending
        // already.
        if (never.wait_for(hold, stop, CLIENT_WATCH_PERIOD, [] { return false; }) || stop.stop_requested()) return;
      }
      auto described = os::process::describe(pid);
      // An error counts as the end only when it says the process was not found. Any other failure
      // to describe it, such as a refused access, keeps the watch going rather than ending a
      // session whose editor may be alive.
      bool const gone =
          described ? described->ended : described.error().condition == static_cast<int>(os::condition::not_found);
      if (gone) break;
    }
    base::log::info("the client's process {} is gone", pid);
    channel->push(make_event(Kind::client_closing, nullptr));
  });
  if (failure) base::log::warning("cannot watch the client's process {}: {}", pid, *failure);
}

// Books one turn of the loop: the wait in the queue, the event's time and the timers' time go into
// maxima, and a slow turn is counted and logged. The three time points are taken by run() around
// its two steps, so handled - popped also holds the cost of the guard around the handler.
void Session::note_loop_(std::optional<Event> const& event, Clock::time_point popped, Clock::time_point handled,
                         Clock::time_point timers_done) {
  // Written only for a slow turn: most turns are quick.
  auto describe = [&] { return event ? detail::describe_event(*event) : std::string(); };
  if (event && event->kind == Kind::client_message) {
    auto const queued = popped - event->time;
    max_queued_ms_ =
        std::max<std::int64_t>(max_queued_ms_, std::chrono::duration_cast<std::chrono::milliseconds>(queued).count());
    if (queued >= LATE_MESSAGE) ++late_client_messages_;
  }
  auto const event_time = handled - popped;
  auto const timers_time = timers_done - handled;
  std::int64_t const event_ms = std::chrono::duration_cast<std::chrono::milliseconds>(event_time).count();
  std::int64_t const timers_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timers_time).count();
  max_timers_ms_ = std::max(max_timers_ms_, timers_ms);
  bool slow = false;
  // slowest_ names only an event that both sets a new maximum and reaches SLOW_TURN: a record of
  // 40 ms changes the maximum but builds no text.
  if (event_ms > max_event_ms_) {
    max_event_ms_ = event_ms;
    if (event_time >= SLOW_TURN) {
      slowest_ = describe();
      slow = true;
    }
  }
  // Catches the slow turns that set no record, and those where the timers alone took long.
  if (!slow) slow = event_time >= SLOW_TURN || timers_time >= SLOW_TURN;
  if (!slow) return;
  ++stalls_;
  auto const now = Clock::now();
  // At most one warning a second. The count goes up before this test, so the number in the next
  // warning includes the turns passed over in silence.
  if (last_stall_warning_ && now - *last_stall_warning_ < std::chrono::seconds(1)) return;
  last_stall_warning_ = now;
  base::log::warning(
      "the event loop took {} ms for {} and {} ms for its timers; requests and watchdogs waited meanwhile ({} such "
      "turns so far)",
      event_ms, event ? describe() : std::string("nothing"), timers_ms, stalls_);
}

// Answers initialize without the engine once the bound has passed, so that a slow engine does not
// keep the editor waiting. The empty object makes answer_initialize_ fall back to the capabilities
// merged from nothing; what the engine adds later goes through on_settled_.
void Session::check_initialize_bound_() {
  if (initialize_answered_ || !initialize_deadline_ || Clock::now() < *initialize_deadline_) return;
  base::log::warning(
      "the core engine has not settled within {} ms; answering initialize with the capabilities known now",
      INITIALIZE_ANSWER_BOUND.count());
  answer_initialize_(json::object());
}

// ---- Initialisation and roots ----

void Session::create_root_(WorkspaceFolder const& folder, bool first, std::string_view key_suffix) {
  // The canonical form is the root's identity, compared below and when a folder is removed. Where
  // it comes out empty, the normalised spelling takes its place.
  std::string root = base::canonical_path(folder.path);
  if (root.empty()) root = base::normalize_path(folder.path, host_style());
  // Two folders that lead to the same directory, say one through a symbolic link, share one
  // workspace; the second is passed over without a word.
  for (auto const& workspace : roots_) {
    if (workspace->root() == root) return;
  }
  std::unique_ptr<Workspace> workspace;
  try {
    // The root finds paths, the key finds events. With the suffix "#2" a root /p made again has
    // the key /p#2, so an event still carrying /p matches no workspace.
    workspace = std::make_unique<Workspace>(root, root + std::string(key_suffix), options_, payload_, payload_damaged_,
                                            semantic_kit_enabled_, compiler_, channel_, sink_);
  } catch (std::exception const& error) {
    // The other roots are still served; initialize is answered without
    // this one when it was the only root.
    base::log::error("cannot serve {}: {}", root, error.what());
    return;
  }
  workspace->set_client_uri(folder.uri);
  // The root is captured by value because the callback is kept by the workspace and runs after
  // this function has returned.
  workspace->set_auto_bundle_request([this, root](std::string reason) { write_auto_bundle_(root, std::move(reason)); });
  Workspace& made = *workspace;
  // Listed before start(): should the settled callback run inside it, answer_initialize_ goes over
  // roots_ and has to find this workspace to let its status notifications out.
  roots_.push_back(std::move(workspace));
  bool const supports_status = orchestrator::client_supports(client_capabilities_, "status");
  std::function<void(json)> settled;
  // Only one root's engine speaks for the capabilities, since initialize has a single answer for
  // all roots. The others start with an empty callback.
  if (first) settled = [this](json capabilities) { on_settled_(std::move(capabilities)); };
  made.start(initialize_params_, supports_status, poll_watched_files_, std::move(settled));
  // A root made after the answer missed the pass over roots_ in answer_initialize_ and gets its
  // permission here; one made earlier must wait for that pass.
  if (initialize_answered_) made.allow_status_notifications();
}

// Called when the first root's engine has settled. In time, its capabilities become the initialize
// answer; after the bound, only what the earlier answer lacked is registered with the editor.
void Session::on_settled_(json capabilities) {
  if (!initialize_answered_) {
    answer_initialize_(capabilities);
    return;
  }
  // Initialize was answered by the bound: tell the editor what the engine
  // adds, as far as it takes registrations.
  json registrations = detail::late_registrations(sent_capabilities_, capabilities, client_capabilities_);
  if (registrations.empty()) {
    base::log::info("the core engine settled after initialize was answered; the editor keeps the capabilities it has");
    return;
  }
  // Drawn from the same counter as the id in send_registration_, so the session's own requests
  // never share one.
  std::string const id = std::format("s:{}", next_request_id_++);
  sink_.send(lsp::make_request(id, "client/registerCapability", json{{"registrations", std::move(registrations)}}));
}

// Sends the one answer to initialize. It can be asked for by a settled engine, by the bound or by
// a start that made no root, so the flag is tested on entry and set before anything is sent;
// whoever comes later does nothing.
void Session::answer_initialize_(json const& capabilities) {
  if (initialize_answered_) return;
  initialize_answered_ = true;
  json caps = non_empty(capabilities) ? capabilities : orchestrator::merge_capabilities(json::object());
  json result = {{"capabilities", std::move(caps)},
                 {"serverInfo", {{"name", "marnel"}, {"version", std::string(base::VERSION)}}}};
  if (orchestrator::completion::space_trigger_wanted(initialize_params_)) {
    orchestrator::completion::add_space_trigger(result["capabilities"]);
  }
  // Kept exactly as sent, the space trigger included, because late_registrations compares the
  // engine's later offer with it.
  sent_capabilities_ = result["capabilities"];
  reply_(initialize_id_, std::move(result));
  // Only after the reply: the protocol does not let a server send such notifications before the
  // initialize result.
  for (auto& workspace : roots_) workspace->allow_status_notifications();
}

// Carries the settings over into options_ and into the members create_root_ passes on. It has to
// run after every change to options_.settings and before a workspace is made or reloaded, or that
// workspace would work with the old values.
void Session::sync_settings_() {
  config::settings::Settings const& s = options_.settings;
  orchestrator::read_settings(options_);
  options_.build_program_apply = s.string_value("buildProgram.apply");
  // Trust only ever goes away: an editor may make the session untrusted,
  // and nothing it sends later makes it trusted again. The settings then
  // show what is in force.
  if (s.bool_value("untrusted")) options_.trusted = false;
  if (!options_.trusted) {
    auto& entry = options_.settings.entries["untrusted"];
    entry.text = "true";
  }
  compiler_ = options_.compiler;
  semantic_kit_enabled_ = options_.semantic_kit != "off";
}

// Empty when the URI has no path on this host; root_for_path_ takes an empty path to the first
// root.
std::string Session::canonical_path_of_uri_(std::string_view uri) const {
  auto path = base::uri_to_path(uri, host_style());
  if (!path) return {};
  return base::canonical_path(*path);
}

// The longest root that owns the path wins: when /w and /w/lib both own /w/lib/a.cpp, it goes to
// /w/lib. A path nobody owns goes to the first root, so the result is null only while there are no
// roots.
Workspace* Session::root_for_path_(std::string_view path) const {
  Workspace* best = nullptr;
  if (!path.empty()) {
    for (auto const& workspace : roots_) {
      if (workspace->owns_path(path) && (best == nullptr || workspace->root().size() > best->root().size())) {
        best = workspace.get();
      }
    }
  }
  if (best == nullptr && !roots_.empty()) best = roots_.front().get();
  return best;
}

Workspace* Session::root_for_message_(json const& params) const {
  // With one root every document goes to it, owned or not: its path, whose
  // canonical form costs a few file-system calls, decides nothing.
  if (roots_.size() <= 1) return roots_.empty() ? nullptr : roots_.front().get();
  json const* uri = lsp::find_path(params, {"textDocument", "uri"});
  std::string path;
  // get_ref throws on a value of another type, so the type is tested first. A message without a
  // usable URI keeps the empty path and goes to the first root.
  if (uri != nullptr && uri->is_string() && !uri->get_ref<std::string const&>().empty()) {
    path = canonical_path_of_uri_(uri->get_ref<std::string const&>());
  }
  return root_for_path_(path);
}

// Null is an ordinary result: an event can arrive after its root was removed or made again under
// another key, and the callers then drop it.
Workspace* Session::workspace_by_key_(std::string_view key) const {
  for (auto const& workspace : roots_) {
    if (workspace->key() == key) return workspace.get();
  }
  return nullptr;
}

// ---- Changes after initialize ----

void Session::handle_did_change_workspace_folders_(json const& params) {
  json const* event = lsp::find(params, "event");
  if (event == nullptr || !event->is_object()) return;
  // Removals go first. A folder named in both lists then gets a new workspace; the other way round
  // create_root_ would find the old one and add nothing, and the removal would take that one away.
  if (json const* removed = lsp::find(*event, "removed"); removed != nullptr && removed->is_array()) {
    for (json const& element : *removed) {
      auto uri = lsp::string_at(element, "uri");
      if (!uri) continue;
      auto path = base::uri_to_path(*uri, host_style());
      if (!path) continue;
      // Compared in the form create_root_ stored, so another spelling of the same folder still
      // finds its root.
      std::string const root = base::canonical_path(*path);
      auto it = std::find_if(roots_.begin(), roots_.end(), [&](auto const& w) { return w->root() == root; });
      if (it == roots_.end()) continue;
      (*it)->shut_down();
      roots_.erase(it);
    }
  }
  if (json const* added = lsp::find(*event, "added"); added != nullptr && added->is_array()) {
    for (json const& element : *added) {
      auto uri = lsp::string_at(element, "uri");
      if (!uri) continue;
      if (auto folder = folder_of_uri(*uri)) create_root_(*folder, false);
    }
  }
}

// Sorts the changed settings by what they cost: some make the workspaces reload, some wait for a
// restart and are only reported, the rest are applied live. options_ is brought up to date before
// any workspace is given it.
void Session::handle_configuration_change_(json const& params) {
  config::settings::ChangeResult result = options_.settings.apply_configuration_change(params);
  if (result.changed.empty()) return;
  sync_settings_();
  // A new target on its own takes the narrower call. Together with any other reloading key it
  // needs none, as the full reload hands over options_, which holds the target too.
  if (result.reload.size() == 1 && result.reload.front() == "buildDiscovery.zuvoTarget") {
    for (auto& workspace : roots_) workspace->set_zuvo_target(options_.zuvo_target);
  } else if (!result.reload.empty()) {
    base::log::info("settings changed ({}): reloading affected workspace models", base::join(result.reload, ", "));
    for (auto& workspace : roots_) workspace->reload_with_options(options_, compiler_, semantic_kit_enabled_);
  }
  for (std::string const& key : result.restart) {
    base::log::warning("setting {} changed; restart marnel for it to take effect", key);
  }
  // Live settings have no list of their own; they show as what is left over. With three changed,
  // one to restart and one to reload, 3 > 2 and the live options are applied. This counts on a key
  // being in at most one of the two lists.
  if (result.changed.size() > result.restart.size() + result.reload.size()) {
    for (auto& workspace : roots_) workspace->apply_live_options(options_);
  }
}

// Sorts the changes by root first, so that each workspace gets one call with its whole batch, in
// the order the editor sent, instead of one call per file. A change without a usable URI falls to
// the first root.
void Session::dispatch_watched_files_(json const& params) {
  if (!params.is_object()) return;
  json const* changes = lsp::find(params, "changes");
  if (changes == nullptr || !changes->is_array()) return;
  std::vector<std::pair<Workspace*, json>> batches;
  for (json const& change : *changes) {
    std::string const uri = change.is_object() ? string_or(change, "uri") : std::string();
    std::string const path = uri.empty() ? std::string() : canonical_path_of_uri_(uri);
    Workspace* workspace = root_for_path_(path);
    if (workspace == nullptr) continue;
    // A linear search in a vector rather than a map: it keeps the workspaces in the order they
    // were first seen.
    auto it = std::find_if(batches.begin(), batches.end(), [&](auto const& b) { return b.first == workspace; });
    if (it == batches.end()) {
      batches.emplace_back(workspace, json::array());
      it = std::prev(batches.end());
    }
    it->second.push_back(change);
  }
  for (auto& [workspace, batch] : batches) workspace->handle_watched_files(batch);
}

// ---- Events ----

// Whatever a handler throws stays inside the turn: it is logged, and a
// request that got no reply yet gets an error, so the editor never waits on
// it and the process goes on.
void Session::handle_guarded_(Event& event) {
  // The count of writes to the editor before the handler runs. If it has not moved when something
  // is thrown, no reply can have gone out and the error is sent; once it has moved, none is sent,
  // so the request is not answered twice.
  std::int64_t const written = orchestrator::stdio_write_stats().count;
  bool const request = event.kind == Kind::client_message && lsp::kind_of(event.payload) == lsp::MessageKind::request;
  // Copied before handling, because handle_ may move the whole event into held_messages_ or take
  // its payload apart.
  json const id = request ? event.payload["id"] : json();
  try {
    handle_(event);
  } catch (std::exception const& error) {
    base::log::error("handling {} failed: {}", detail::describe_event(event), error.what());
    if (request && orchestrator::stdio_write_stats().count == written) {
      reply_error_(id, -32603, std::format("the server failed on this request: {}", error.what()));
    }
  }
}

void Session::handle_(Event& event) {
  // Looked up only by the cases that need it and tested for null at each use, since the root may
  // have gone between the posting of the event and this turn.
  auto workspace = [&]() { return workspace_by_key_(event.root); };
  switch (event.kind) {
    case Kind::client_message: {
      json const& message = event.payload;
      // Until the payload and the engine's version are known, messages wait in the order they came
      // for release_held_; exit alone passes, so the editor can always end the session. The
      // reference message points into the event, so nothing may read it after the move.
      if ((payload_resolving_ || version_pending_) && string_or(message, "method") != "exit") {
        held_messages_.push_back(std::move(event));
        break;
      }
      // One message can draw several refusals, each with its own id and code, and each is
      // answered.
      if (auto refused = lsp::refusals(message); !refused.empty()) {
        base::log::warning("refused an invalid request from the client: {}", refused.front().message);
        for (lsp::Refusal const& refusal : refused) reply_error_(refusal.id, refusal.code, refusal.message);
        break;
      }
      // The method is read here once; its row goes with the message.
      lsp::MethodTraits const& method = lsp::traits_of_message(message);
      switch (lsp::kind_of(message)) {
        case lsp::MessageKind::request: handle_client_request_(message, method); break;
        case lsp::MessageKind::notification:
          // A notification cannot be refused, so one that is no JSON-RPC 2.0
          // is dropped: an exit or a didChange of another protocol must not act.
          if (json const* version = lsp::find(message, "jsonrpc"); version == nullptr || *version != "2.0") {
            base::log::warning("ignored a notification that does not carry \"jsonrpc\": \"2.0\"");
            break;
          }
          handle_notification_(message, method);
          break;
        case lsp::MessageKind::response: handle_client_response_(message); break;
        case lsp::MessageKind::invalid: base::log::warning("ignored an invalid message from the client"); break;
      }
      break;
    }
    // Posted by the input reader and by the watch on the client's process, perhaps by both;
    // setting the flag twice changes nothing.
    case Kind::client_closing:
      base::log::info("the client closed its input");
      exit_requested_ = true;
      break;
    case Kind::engine_event:
      if (auto* w = workspace(); w != nullptr && event.engine_event)
        w->handle_engine_event(event.source, *event.engine_event);
      break;
    case Kind::loaded_model:
      if (auto* w = workspace()) {
        // Asked before the next call, which moves the model out of the event.
        bool const from_producer = orchestrator::loaded_from_producer(event);
        w->handle_model_loaded(event.generation, std::move(event.model), from_producer);
      }
      break;
    case Kind::selected_target:
      if (auto* w = workspace()) w->handle_target_selected(event.generation, event.payload, std::move(event.model));
      break;
    case Kind::external_event: break;
    case Kind::finished_review:
      if (auto* w = workspace()) w->handle_review_finished(event.payload);
      break;
    case Kind::tool_run:
      if (auto* w = workspace()) w->handle_tool_run(event.payload);
      break;
    case Kind::written_bundle: handle_written_bundle_(event); break;
    case Kind::swept_cache:
      if (auto* w = workspace()) w->handle_cache_swept(event.payload);
      if (!pending_cache_views_.empty()) {
        // The list is emptied before it is gone through, so an id that still cannot be answered
        // can be put back without changing the vector being iterated. It then waits for the next
        // sweep.
        std::vector<json> waiting = std::exchange(pending_cache_views_, {});
        for (json const& id : waiting)
          if (!answer_cache_view_(id)) pending_cache_views_.push_back(id);
      }
      break;
    case Kind::deferred_answer:
      // The way for workers to reply from the loop's thread. A payload with an error member
      // becomes an error reply, with -32603, JSON-RPC's internal error, where no code is given;
      // any other object is a result, null when it has none.
      if (json const* error = lsp::find(event.payload, "error")) {
        auto const code = static_cast<std::int32_t>(lsp::int_at(*error, "code").value_or(-32603));
        reply_error_(member_or(event.payload, "id", nullptr), code, string_or(*error, "message"));
      } else if (event.payload.is_object()) {
        reply_(member_or(event.payload, "id", nullptr), member_or(event.payload, "result", nullptr));
      }
      break;
    case Kind::kit_installed:
      if (auto* w = workspace()) w->handle_kit_installed(event.payload);
      break;
    case Kind::probed_dev_drive:
      if (auto* w = workspace()) w->handle_dev_drive(event.payload);
      break;
    // The payload is an array of [file, problem] pairs built by the worker in check_payload_. An
    // empty one means no problems and must still be passed on, because the engines wait for the
    // outcome.
    case Kind::checked_payload: {
      std::vector<std::pair<std::string, std::string>> problems;
      for (json const& pair : event.payload)
        problems.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      payload_checked_(problems);
      break;
    }
    // Arrives twice when the version is asked apart from the paths. The first event finds
    // payload_resolving_ set and makes the workspaces; the second finds only version_pending_ and
    // brings the version. One that fits neither state is dropped.
    case Kind::resolved_payload:
      if (payload_resolving_ && event.paths)
        payload_resolved_(*event.paths);
      else if (version_pending_ && event.paths)
        engine_version_known_(*event.paths);
      break;
    default: break;
  }
}

// exit is obeyed even before initialize. Anything else that comes too early is dropped without a
// word, as a notification has no reply to carry an error.
void Session::handle_notification_(json const& message, lsp::MethodTraits const& method) {
  json const params = member_or(message, "params", json::object());
  if (method.id == lsp::Method::exit) {
    exit_requested_ = true;
    return;
  }
  if (!initialize_accepted_) return;
  switch (method.id) {
    case lsp::Method::initialized: send_registration_(); return;
    case lsp::Method::cancel_request: {
      json const id = member_or(params, "id", nullptr);
      // The id does not tell which root has the request, so every root is asked to cancel it.
      for (auto& workspace : roots_) workspace->cancel(id);
      return;
    }
    case lsp::Method::did_open:
      if (auto* w = root_for_message_(params)) w->did_open(params);
      return;
    case lsp::Method::did_change:
      if (auto* w = root_for_message_(params)) w->did_change(message, params);
      return;
    case lsp::Method::did_close:
      if (auto* w = root_for_message_(params)) w->did_close(message, params);
      return;
    case lsp::Method::did_save:
      if (auto* w = root_for_message_(params)) w->did_save(message, params);
      return;
    case lsp::Method::did_change_watched_files: dispatch_watched_files_(params); return;
    case lsp::Method::did_change_workspace_folders: handle_did_change_workspace_folders_(params); return;
    // Leaves the switch with break where the cases above return: the server takes its own settings
    // from the message, and the workspaces are still given it to forward.
    case lsp::Method::did_change_configuration: handle_configuration_change_(params); break;
    default: break;
  }
  // The protocol's own notifications stay here; "$/setTrace" is passed on.
  std::string const name = string_or(message, "method");
  if (name.starts_with("$/") && method.id != lsp::Method::set_trace) return;
  for (auto& workspace : roots_) workspace->forward_other_notification(message);
}

void Session::send_registration_() {
  // Set when the editor takes no dynamic registration; the workspaces were then told at their
  // start to poll. The flag is settled here already, since "initialized" is held back until
  // payload_resolved_ has run.
  if (poll_watched_files_) return;
  json watchers = json::array();
  for (std::string_view glob : WATCHED_FILE_PATTERNS) watchers.push_back({{"globPattern", glob}});
  json registration = {{"id", "marnel-watched-files"},
                       {"method", "workspace/didChangeWatchedFiles"},
                       {"registerOptions", {{"watchers", std::move(watchers)}}}};
  std::string const id = std::format("s:{}", next_request_id_++);
  sink_.send(lsp::make_request(id, "client/registerCapability",
                               json{{"registrations", json::array({std::move(registration)})}}));
}

// Passes the editor's response on to the workspace whose engine had asked: the request's id holds
// a key that names the root. An id that is no such key, or one whose root is gone, ends here.
void Session::handle_client_response_(json const& message) {
  json const* id = lsp::find(message, "id");
  if (id == nullptr || !id->is_string()) return;
  auto key = orchestrator::parse_engine_request_key(id->get_ref<std::string const&>());
  if (!key) return;
  if (auto* w = workspace_by_key_(key->root)) w->handle_client_response(*key, message);
}

// ---- Requests ----

void Session::handle_client_request_(json const& message, lsp::MethodTraits const& method) {
  json const& id = message["id"];
  json const params = member_or(message, "params", json::object());
  // The protocol's states are tested before the content: a second initialize gets -32600, any
  // other request before the first gets -32002, and after shutdown only another shutdown gets a
  // result.
  if (method.id == lsp::Method::initialize) {
    if (initialize_accepted_) {
      reply_error_(id, -32600, "initialize was already received");
      return;
    }
    handle_initialize_(id, params);
    return;
  }
  if (!initialize_accepted_) {
    reply_error_(id, -32002, "the server is not initialized");
    return;
  }
  if (shutdown_requested_) {
    if (method.id == lsp::Method::shutdown) {
      reply_(id, nullptr);
    } else {
      reply_error_(id, -32600, "the server is shutting down");
    }
    return;
  }
  if (method.id == lsp::Method::shutdown) {
    // Nothing is stopped yet: the workspaces run on until the loop ends. The flag turns later
    // requests away and makes run() return 0.
    shutdown_requested_ = true;
    reply_(id, nullptr);
    return;
  }
  // The server's own requests; a name of theirs without a row is unknown.
  if (std::string const name = string_or(message, "method"); name.starts_with("cxxModules/")) {
    handle_custom_request_(id, method, name, params);
    return;
  }
  // A command that is not the server's own returns false without a reply and goes on to a
  // workspace like any other request.
  if (method.id == lsp::Method::execute_command && handle_command_(id, params)) return;
  // No workspace means there are no roots at all. Each request still gets its reply: an error for
  // a method without a row of its own, null for the rest.
  if (auto* w = root_for_message_(params)) {
    w->route_client_request(message, method);
  } else if (method.id == lsp::Method::other) {
    // As a workspace answers a method no engine of its covers.
    reply_error_(id, lsp::METHOD_NOT_FOUND, std::format("unknown request {}", string_or(message, "method")));
  } else {
    reply_(id, nullptr);
  }
}

void Session::handle_initialize_(json const& id, json const& params) {
  // Checked only when the client describes its plugin. A mismatch refuses initialize before any
  // state is set, so the client may send it again.
  if (json const* plugin = lsp::find_path(params, {"initializationOptions", "plugin"});
      plugin != nullptr && plugin->is_object()) {
    auto problem =
        base::plugin_series_problem(string_or(*plugin, "name"), string_or(*plugin, "version"), base::VERSION);
    if (problem) {
      base::log::error("{}", *problem);
      reply_error_(id, -32803, *problem);
      return;
    }
  }
  initialize_accepted_ = true;
  // Copied, because the answer is usually sent in a later turn, when this message no longer
  // exists.
  initialize_id_ = id;
  initialize_params_ = params;
  client_capabilities_ = member_or(params, "capabilities", json::object());

  if (auto pid = lsp::int_at(params, "processId"); pid && *pid > 0) {
    // The watch starts only if the process can be seen alive now. An id from another process
    // namespace, such as that of an editor outside the server's container, would otherwise look
    // like a dead client and end the session.
    auto described = os::process::describe(static_cast<std::uint64_t>(*pid));
    if (described && !described->ended) start_client_watch_(static_cast<std::uint64_t>(*pid));
  }

  // The settings come first: the tool wiring, the list of databases to probe and the payload
  // request below are all made from options_.
  options_.settings.apply_initialization_options(params);
  sync_settings_();

  tool_wiring_.emplace(channel_, options_);

  // A start that asks clangd its version before any workspace is made runs
  // the first model load's compiler probes meanwhile. Only then: where the
  // workspaces are made at once, their loads probe at once, and probes
  // started ahead would only hold clangd's own start up behind theirs.
  std::vector<std::string> databases;
  for (WorkspaceFolder const& folder : workspace_folders(params, base::current_directory())) {
    if (auto database = orchestrator::database_to_probe_ahead(options_, folder.path))
      databases.push_back(std::move(*database));
  }
  engine::PayloadRequest request = orchestrator::payload_request(options_);
  if (!databases.empty()) {
    request.before_asking = [workers = &workers_, databases = std::move(databases)] {
      // Each database has a worker of its own. A thread that does not start costs only the head
      // start, as the model load then does the probing itself.
      for (std::string const& database : databases) {
        auto failure = workers->start([database](std::stop_token stop) {
          os::process::stop_scope scope(std::move(stop));
          orchestrator::probe_database_ahead(database);
        });
        if (failure)
          base::log::debug("the compiler probes wait for the model load: no thread could start ({})", *failure);
      }
    };
  }

  // Resolving may ask clangd its version (a clangd start) and is done on a
  // worker: the loop goes on reading the client meanwhile. Where the
  // program's name gives the series, the workspaces are made and clangd
  // started while the version is asked; a second event brings it.
  payload_resolving_ = true;
  auto failure = workers_.start([channel = channel_, request = std::move(request)](std::stop_token stop) {
    os::process::stop_scope scope(std::move(stop));
    // Posts the paths instead of storing them, since payload_ and roots_ belong to the loop's
    // thread.
    auto resolved = [&](engine::PayloadPaths paths) {
      Event event = make_event(Kind::resolved_payload, nullptr);
      event.paths = std::make_shared<engine::PayloadPaths const>(std::move(paths));
      channel->push(std::move(event));
    };
    engine::PayloadRequest ahead = request;
    // The first pass may come back before the version has been asked. If it leaves nothing
    // pending, its result is final and one event is enough. Otherwise the loop gets the paths at
    // once, while this thread asks clangd and resolves a second time with the version filled in.
    ahead.version_ahead = true;
    engine::PayloadPaths paths = engine::resolve_payload(ahead);
    if (!paths.version_pending) {
      resolved(std::move(paths));
      return;
    }
    engine::PayloadRequest known = request;
    // A copy is posted, not the object itself, because the next line still needs paths to ask for
    // the version.
    resolved(paths);
    known.known_version = engine::ask_engine_version(paths);
    resolved(engine::resolve_payload(known));
  });
  if (failure) {
    base::log::warning("the payload is resolved on the session thread: no thread could be started ({})", *failure);
    // The request is built afresh, as the first one was moved into the closure that never ran. The
    // loop stands still during this call.
    payload_resolved_(engine::resolve_payload(orchestrator::payload_request(options_)));
    return;
  }
}

void Session::payload_resolved_(engine::PayloadPaths paths) {
  payload_resolving_ = false;
  // Read before paths is moved from. While it is set, the client's messages stay held even though
  // the workspaces are made below; engine_version_known_ then releases them.
  version_pending_ = paths.version_pending;
  payload_ = std::move(paths);
  // The check writes the record the version is kept in: it waits for the
  // version, so that neither write loses the other's.
  check_payload_(orchestrator::payload_integrity_file(), !version_pending_);

  // Polling is off only if the editor gives dynamicRegistration as the boolean true; a missing or
  // odd value counts as no. It is decided before create_root_, which hands the flag to each
  // workspace.
  json const* dynamic =
      lsp::find_path(client_capabilities_, {"workspace", "didChangeWatchedFiles", "dynamicRegistration"});
  poll_watched_files_ = !(dynamic != nullptr && dynamic->is_boolean() && dynamic->get<bool>());

  // The bound counts from here and not from the arrival of initialize: the time spent on resolving
  // the payload is not part of it.
  initialize_deadline_ = Clock::now() + INITIALIZE_ANSWER_BOUND;
  for (WorkspaceFolder const& folder : workspace_folders(initialize_params_, base::current_directory())) {
    // Asks whether a root exists rather than whether this is the first folder: if the first
    // folder's workspace cannot be made, the next one that can be takes over the settled callback
    // and with it the answer to initialize.
    create_root_(folder, roots_.empty());
  }
  // Every folder was refused by the workspaces themselves: answer anyway.
  if (roots_.empty()) answer_initialize_(json::object());
  if (!version_pending_) release_held_();
}

void Session::release_held_() {
  // The callers have cleared payload_resolving_ and version_pending_ by now, or handle_ would hold
  // every message again. Each message passes the guard separately, so one that throws does not
  // take the later ones with it.
  std::vector<Event> held = std::exchange(held_messages_, {});
  for (Event& message : held) handle_guarded_(message);
}

// The version of an engine started ahead of it. The client's messages
// waited for it: whatever the workspaces key by the version (kept tokens,
// answers) is computed with it.
void Session::engine_version_known_(engine::PayloadPaths paths) {
  version_pending_ = false;
  // The series the program's name gave has to be read before payload_ is replaced on the next
  // line.
  std::string const named = payload_.series;
  payload_ = std::move(paths);
  std::string const version = payload_.engine_version;
  std::string_view const base_version = base::llvm_base_version(version);
  // The part before the first dot: "21.1.0" gives "21". Without a dot find returns npos and substr
  // takes the whole text, so an empty version gives an empty series.
  std::string const series(base_version.substr(0, base_version.find('.')));
  if (version.empty()) {
    base::log::warning("clangd at {} gave no version; it runs as clangd {} as its name says", payload_.clangd, named);
  } else if (series != named) {
    std::string const text =
        std::format("clangd at {} is version {}, not of the {} series its name gives", payload_.clangd, version, named);
    base::log::warning("{}", text);
    sink_.send(lsp::make_notification("window/showMessage", {{"type", 2}, {"message", text}}));
  }
  bool kept = true;
  // The call stands to the left of kept, so every workspace is told the version even after one has
  // asked for a restart; the other order would skip the rest.
  for (auto& workspace : roots_) kept = workspace->engine_version_known(payload_) && kept;
  if (!kept) {
    // The version wants another start: the workspaces are made again with
    // it, before the client's first message reaches them.
    base::log::info("restarting clangd: version {} needs other options than the {} series its name gives",
                    version.empty() ? "?" : version, named);
    // A new key: what the old engines posted and is still on its way
    // finds no workspace rather than the new one.
    for (auto& workspace : roots_) workspace->shut_down();
    // Must be empty before the roots are made again: create_root_ passes over a path already
    // listed, and an empty list makes the first new root the one whose engine reports its
    // capabilities.
    roots_.clear();
    for (WorkspaceFolder const& folder : workspace_folders(initialize_params_, base::current_directory()))
      create_root_(folder, roots_.empty(), "#2");
  }
  // Runs the check that payload_resolved_ held back while the version was unknown. The restarted
  // workspaces already share its pending answer.
  check_payload_(orchestrator::payload_integrity_file(), true);
  release_held_();
}

// A payload with files to hash is checked on a worker: a first start would
// otherwise hash the whole engine before anything else began. The
// workspaces read the project meanwhile; their engines start nothing of the
// payload until the answer comes back through the loop.
void Session::check_payload_(std::string const& file_facts, bool run) {
  // A check held back keeps the pending answer the workspaces were given.
  if (!payload_check_held_) {
    payload_damaged_ = false;
    // options_ and payload_check_ point to the same object, so what payload_checked_ later writes
    // through one is seen through the other, and by workspaces that keep the pointer.
    payload_check_ = std::make_shared<engine::PayloadCheck>();
    options_.payload_check = payload_check_;
  }
  // A call with run false only prepares the pending answer. The next call finds this mark, keeps
  // that object instead of replacing it, and does the check.
  payload_check_held_ = !run;
  if (!run) return;
  // With no files to hash the check is short enough for the loop's own thread, and the answer is
  // there before the caller goes on.
  if (payload_.files.empty()) {
    payload_checked_(engine::verify_payload_integrity(payload_, file_facts));
    return;
  }
  // The worker takes copies of the paths and of the record's name, because the loop may replace
  // payload_ while files are being hashed.
  auto failure = workers_.start([channel = channel_, paths = payload_, file_facts](std::stop_token) {
    auto const began = std::chrono::steady_clock::now();
    json problems = json::array();
    for (auto& [file, problem] : engine::verify_payload_integrity(paths, file_facts))
      problems.push_back(json::array({std::move(file), std::move(problem)}));
    base::log::info(
        "payload integrity checked in {} ms: {} files, {} problems",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(),
        paths.files.size(), problems.size());
    channel->push(make_event(Kind::checked_payload, std::move(problems)));
  });
  if (failure) {
    base::log::warning("the payload is checked on the session thread: no thread could be started ({})", *failure);
    payload_checked_(engine::verify_payload_integrity(payload_, file_facts));
  }
}

// Where each check ends, whether it ran on a worker or on the loop's thread. The outcome is stored
// before the workspaces are told; payload_damaged_ is also handed to roots made later.
void Session::payload_checked_(std::vector<std::pair<std::string, std::string>> const& problems) {
  payload_damaged_ = orchestrator::note_payload_problems(problems);
  payload_problems_ = problems;
  *payload_check_ = orchestrator::payload_check_of(problems);
  for (auto& workspace : roots_) workspace->payload_checked(payload_damaged_);
}

// Returns true when the command is one of the server's own and its reply is given or left to the
// function called; false means nothing was sent and the caller has to route the request.
bool Session::handle_command_(json const& id, json const& params) {
  std::string const command = string_or(params, "command");
  json const* arguments = lsp::find(params, "arguments");
  json first = json::object();
  if (arguments != nullptr && arguments->is_array() && !arguments->empty() && (*arguments)[0].is_object()) {
    first = (*arguments)[0];
  }
  // Runs the operation on every root and counts those that accepted it. The count is the reply, so
  // {"started": 0} tells the editor that no root began anything.
  auto count = [&](auto&& operation) {
    std::uint64_t n = 0;
    for (auto& workspace : roots_) n += operation(*workspace) ? 1 : 0;
    return n;
  };
  if (command == "marnel.exportBundle") {
    export_bundle_(id, first);
  } else if (command == "marnel.describeOnline") {
    reply_(id, {{"started", count([](Workspace& w) { return w.describe_online(); })}});
  } else if (command == "marnel.installKit") {
    std::string const target = string_or(first, "target");
    reply_(id, {{"started", count([&](Workspace& w) { return w.install_kit(target); })}});
  } else if (command == "marnel.applyBuildProgram") {
    for (auto& workspace : roots_) workspace->apply_build_program();
    reply_(id, nullptr);
  } else if (command == "marnel.reloadBuildDescription") {
    for (auto& workspace : roots_) workspace->reload_build_description();
    reply_(id, nullptr);
  } else if (command == "marnel.restartEngine") {
    reply_(id, {{"restarted", count([](Workspace& w) { return w.restart_core_engine(); })}});
  } else if (command == "marnel.resetCache") {
    reset_cache_(id, first);
  } else if (command == "marnel.sweepCache") {
    sweep_cache_(id, first);
  } else if (command.starts_with("marnel.review.")) {
    if (command == "marnel.review.run") {
      // Unlike the other commands, which look at the first argument only, a review gets the whole
      // array, or an empty one when the arguments are missing.
      json const all = arguments != nullptr && arguments->is_array() ? *arguments : json::array();
      for (auto& workspace : roots_) workspace->start_review(all);
    } else if (command == "marnel.review.clear") {
      for (auto& workspace : roots_) workspace->clear_review();
    }
    reply_(id, nullptr);
  } else {
    return false;
  }
  return true;
}

// Answers the "cxxModules/" requests. The graph and a module looked up by name come from the first
// root, while contexts and a module looked up by position come from the root of the document named
// in the request.
void Session::handle_custom_request_(json const& id, lsp::MethodTraits const& method, std::string_view method_name,
                                     json const& params) {
  Workspace* first = roots_.empty() ? nullptr : roots_.front().get();
  if (method.id == lsp::Method::modules_graph) {
    reply_(id, first != nullptr ? first->graph() : json(nullptr));
  } else if (method.id == lsp::Method::modules_cache) {
    // When no view can be given yet, the id is put aside and the request stays open; the next
    // swept_cache event tries again.
    if (!answer_cache_view_(id)) pending_cache_views_.push_back(id);
  } else if (method.id == lsp::Method::modules_report) {
    // Redaction is the default; a client has to ask for the plain report with redact set to false.
    bool const redact = params.is_object() ? bool_or(params, "redact", true) : true;
    json report = full_report_();
    reply_(id, redact ? bundle::redact_report(report) : std::move(report));
  } else if (method.id == lsp::Method::modules_contexts) {
    Workspace* w = root_for_message_(params);
    reply_(id, w != nullptr ? w->contexts() : json(nullptr));
  } else if (method.id == lsp::Method::modules_module_info) {
    // A name goes before a position: with both in the request, the document is not looked at.
    if (auto name = lsp::string_at(params, "name")) {
      reply_(id, first != nullptr ? first->module_info(*name) : json(nullptr));
      return;
    }
    json const* uri = lsp::find_path(params, {"textDocument", "uri"});
    std::string path;
    if (uri != nullptr && uri->is_string() && !uri->get_ref<std::string const&>().empty()) {
      path = canonical_path_of_uri_(uri->get_ref<std::string const&>());
    }
    json const* position = lsp::find(params, "position");
    Workspace* w = root_for_path_(path);
    if (position == nullptr || path.empty() || w == nullptr) {
      reply_(id, nullptr);
      return;
    }
    // Limits the value to what 32 bits hold before narrowing it: -1 becomes 0 and 4294967296
    // becomes 2147483647, where a bare cast would make the latter 0. A missing number counts as 0.
    auto clamp = [](std::optional<std::int64_t> v) {
      return static_cast<std::int32_t>(
          std::clamp<std::int64_t>(v.value_or(0), 0, std::numeric_limits<std::int32_t>::max()));
    };
    base::Position at{clamp(lsp::int_at(*position, "line")), clamp(lsp::int_at(*position, "character"))};
    reply_(id, w->module_info_at(path, at));
  } else if (method.id == lsp::Method::modules_set_context) {
    Workspace* w = root_for_message_(params);
    if (w == nullptr) {
      reply_error_(id, -32602, "no workspace root");
      return;
    }
    // The id goes along and no reply is made here; answering is left to the workspace.
    w->set_context(id, string_or(params, "context", "default"));
  } else {
    reply_error_(id, lsp::METHOD_NOT_FOUND, std::format("unknown request {}", method_name));
  }
}

// Takes the first source that gives a usable folder: workspaceFolders, then rootUri, rootPath and
// the fallback. Unusable entries are skipped, and a list with none left counts as missing, so the
// result has at least one folder. initialize calls it for probing and again for making the roots,
// with the same parameters.
std::vector<WorkspaceFolder> workspace_folders(json const& params, std::string_view fallback) {
  base::PathStyle const style = host_style();
  if (json const* folders = lsp::find(params, "workspaceFolders"); folders != nullptr && folders->is_array()) {
    std::vector<WorkspaceFolder> result;
    for (json const& element : *folders) {
      auto uri = lsp::string_at(element, "uri");
      if (!uri) continue;
      if (auto folder = folder_of_uri(*uri)) result.push_back(std::move(*folder));
    }
    if (!result.empty()) return result;
  }
  if (auto uri = lsp::string_at(params, "rootUri")) {
    if (auto folder = folder_of_uri(*uri)) return {std::move(*folder)};
  }
  if (auto path = lsp::string_at(params, "rootPath"); path && !path->empty() && !names_regular_file(*path)) {
    std::string normal = base::normalize_path(*path, style);
    std::string uri = base::path_to_uri(normal, style);
    return {{std::move(normal), std::move(uri)}};
  }
  return {{std::string(fallback), base::path_to_uri(fallback, style)}};
}

int run_session(orchestrator::SessionOptions const& options) {
  Session session(options);
  return session.run();
}

namespace detail {

std::string describe_event(orchestrator::Event const& event) {
  std::string text = orchestrator::event_name(event);
  // An engine's event also gets its source and its own description, so that a log line about a
  // slow or failed turn tells which engine it came from.
  if (event.kind == Kind::engine_event && event.engine_event)
    text += std::format(" ({}: {})", event.source, event.engine_event->describe());
  return text;
}

// Builds a registration for each capability the engine offers now but the initialize answer
// lacked, as far as the editor registers that method dynamically. An empty array means there is
// nothing to tell the editor.
json late_registrations(json const& sent, json const& late, json const& client_capabilities) {
  json registrations = json::array();
  if (!late.is_object()) return registrations;
  for (lsp::MethodTraits const& method : lsp::method_table()) {
    if (method.provider.empty()) continue;
    json const* offered = lsp::find(late, method.provider);
    // Null and false both mean not offered, here and in the test of what was sent; true or an
    // object, even an empty one, is an offer.
    if (offered == nullptr || offered->is_null() || (offered->is_boolean() && !offered->get<bool>())) continue;
    json const* had = lsp::find(sent, method.provider);
    // A provider the editor was already given is left alone even if its options differ now: only
    // additions are registered.
    if (had != nullptr && !had->is_null() && !(had->is_boolean() && !had->get<bool>())) continue;
    json const* dynamic =
        lsp::find_path(client_capabilities, {"textDocument", method.client_capability, "dynamicRegistration"});
    if (dynamic == nullptr || !dynamic->is_boolean() || !dynamic->get<bool>()) continue;
    // An offer of plain true has no options to carry over, so its registration holds the document
    // selector alone.
    json options = offered->is_object() ? *offered : json::object();
    options["documentSelector"] = json::array({{{"scheme", "file"}}});
    registrations.push_back({{"id", std::format("marnel-{}", method.provider)},
                             {"method", method.name},
                             {"registerOptions", std::move(options)}});
  }
  return registrations;
}

}  // namespace detail

}  // namespace server
