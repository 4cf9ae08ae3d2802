// The session record, its event loop and threads, initialisation and roots,
// folder/configuration/watched-file changes, the server report, bundles and
// sweeps, event handling by kind, request dispatch and the server's own
// commands and custom requests.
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
#include "base/sha256.h"
#include "base/uri.h"
#include "base/version.h"
#include "base/workers.h"
#include "bundle/automatic.h"
#include "bundle/redact.h"
#include "bundle/writer.h"
#include "engine/payload.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/incidents/tool_wiring.h"
#include "orchestrator/model/probe_ahead.h"
#include "orchestrator/payload_check.h"
#include "orchestrator/routing/completion.h"
#include "orchestrator/routing/routing.h"
#include "orchestrator/status/report.h"
#include "zuvolibs/os/end_request.h"
#include "zuvolibs/os/error.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"
#include "zuvolibs/os/stdio.h"

namespace server {

namespace {

using orchestrator::Event;
using orchestrator::Workspace;
using Clock = std::chrono::steady_clock;
using Kind = Event::Kind;

constexpr std::string_view ISSUE_TRACKER = "https://github.com/marnel-lsp/marnel/issues";
constexpr std::uint64_t BUNDLE_SIZE_CAP = bundle::BUNDLE_SIZE_CAP;
constexpr auto SLOW_TURN = std::chrono::milliseconds(250);
constexpr auto LATE_MESSAGE = std::chrono::seconds(1);
constexpr auto CLIENT_WATCH_PERIOD = std::chrono::seconds(5);
// How soon an end asked by a signal is seen.
constexpr auto END_WATCH_PERIOD = std::chrono::milliseconds(100);
constexpr std::size_t INPUT_CHUNK = 65536;
// How long the input reader waits in one read before it looks whether the
// session is going.
constexpr auto INPUT_STOP_STEP = std::chrono::milliseconds(200);

constexpr std::array<std::string_view, 7> WATCHED_FILE_PATTERNS = {
    "**/zuvo.toml",
    "**/zuvo.lock",
    "**/CMakeLists.txt",
    "**/CMakePresets.json",
    "**/compile_commands.json",
    "**/build_database.json",
    "**/*.{cppm,ccm,cxxm,c++m,ixx,mpp,mxx,cpp,cc,cxx}",
};

base::PathStyle host_style() { return base::host_path_style(); }

bool non_empty(json const& value) {
  if (value.is_null()) return false;
  if (value.is_object() || value.is_array()) return !value.empty();
  return true;
}

json member_or(json const& object, std::string_view key, json fallback) {
  json const* found = lsp::find(object, key);
  return found != nullptr ? *found : std::move(fallback);
}

bool bool_or(json const& object, std::string_view key, bool fallback) {
  json const* found = lsp::find(object, key);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

std::string string_or(json const& object, std::string_view key, std::string_view fallback = {}) {
  return lsp::string_at(object, key).value_or(std::string(fallback));
}

std::uint64_t unsigned_or_zero(json const& object, std::string_view key) {
  json const* found = lsp::find(object, key);
  if (found == nullptr) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    auto value = found->get<std::int64_t>();
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  return 0;
}

Event make_event(Kind kind, json payload, std::string root = {}) {
  Event event;
  event.kind = kind;
  event.payload = std::move(payload);
  event.root = std::move(root);
  event.time = Clock::now();
  return event;
}

// A regular file that exists; a missing path or a directory is not one.
bool names_regular_file(std::string_view path) {
  return os::fs::detail::kind_of(os::fs::from_utf8(path)) == os::fs::kind::file;
}

std::optional<WorkspaceFolder> folder_of_uri(std::string_view uri) {
  auto path = base::uri_to_path(uri, host_style());
  if (!path || names_regular_file(*path)) return std::nullopt;
  return WorkspaceFolder{std::move(*path), std::string(uri)};
}

// The providers an editor can register later, with the method that names
// them in a registration.
struct LateProvider {
  std::string_view capability;
  std::string_view client_key;  // under capabilities.textDocument
  std::string_view method;
};

constexpr LateProvider LATE_PROVIDERS[] = {
    {"declarationProvider", "declaration", "textDocument/declaration"},
    {"typeDefinitionProvider", "typeDefinition", "textDocument/typeDefinition"},
    {"implementationProvider", "implementation", "textDocument/implementation"},
    {"referencesProvider", "references", "textDocument/references"},
    {"documentHighlightProvider", "documentHighlight", "textDocument/documentHighlight"},
    {"signatureHelpProvider", "signatureHelp", "textDocument/signatureHelp"},
    {"renameProvider", "rename", "textDocument/rename"},
    {"documentFormattingProvider", "formatting", "textDocument/formatting"},
    {"documentRangeFormattingProvider", "rangeFormatting", "textDocument/rangeFormatting"},
    {"documentOnTypeFormattingProvider", "onTypeFormatting", "textDocument/onTypeFormatting"},
    {"codeActionProvider", "codeAction", "textDocument/codeAction"},
    {"foldingRangeProvider", "foldingRange", "textDocument/foldingRange"},
    {"selectionRangeProvider", "selectionRange", "textDocument/selectionRange"},
    {"inlayHintProvider", "inlayHint", "textDocument/inlayHint"},
    {"callHierarchyProvider", "callHierarchy", "textDocument/prepareCallHierarchy"},
    {"typeHierarchyProvider", "typeHierarchy", "textDocument/prepareTypeHierarchy"},
    {"documentLinkProvider", "documentLink", "textDocument/documentLink"},
};

class Session {
 public:
  explicit Session(orchestrator::SessionOptions const& options)
      : options_(options), started_(Clock::now()), channel_(std::make_shared<orchestrator::EventChannel>()) {
    // Every workspace's background jobs run on the session's threads, so a
    // workspace that goes mid-session waits for none of them.
    options_.workers = &workers_;
  }

  ~Session() {
    tool_wiring_.reset();
    // The newest workspace goes first, as it was made last.
    while (!roots_.empty()) roots_.pop_back();
    // Threads that still hold the channel see it closed and stop posting;
    // each is asked to stop and joined before the session goes.
    channel_->close();
    workers_.stop_and_join();
  }

  int run();

 private:
  // Loop and threads.
  bool start_input_reader_();
  void start_client_watch_(std::uint64_t pid);
  void start_end_watch_();
  void note_loop_(std::optional<Event> const& event, Clock::time_point popped, Clock::time_point handled,
                  Clock::time_point timers_done);
  std::optional<Clock::time_point> next_deadline_() const;
  void check_initialize_bound_();

  // Initialisation and roots.
  void create_root_(WorkspaceFolder const& folder, bool first);
  void answer_initialize_(json const& capabilities);
  void on_settled_(json capabilities);
  void sync_settings_();
  std::string canonical_path_of_uri_(std::string_view uri) const;
  Workspace* root_for_path_(std::string_view path) const;
  Workspace* root_for_message_(json const& params) const;
  Workspace* workspace_by_key_(std::string_view key) const;

  // Changes after initialize.
  void handle_did_change_workspace_folders_(json const& params);
  void handle_configuration_change_(json const& params);
  void dispatch_watched_files_(json const& params);

  // Report, bundles, sweeps.
  json full_report_() const;
  void write_auto_bundle_(std::string const& root, std::string reason);
  void export_bundle_(json const& id, json const& argument);
  void sweep_cache_(json const& id, json const& argument);
  void reset_cache_(json const& id, json const& argument);
  // The cache view of every workspace; false while one still makes its
  // first report (the request then waits in pending_cache_views_).
  bool answer_cache_view_(json const& id);

  // Events and requests.
  void handle_guarded_(Event& event);
  void handle_(Event& event);
  void handle_notification_(json const& message, lsp::MethodTraits const& method);
  void handle_client_response_(json const& message);
  void handle_written_bundle_(Event const& event);
  void send_registration_();
  void handle_client_request_(json const& message, lsp::MethodTraits const& method);
  void handle_initialize_(json const& id, json const& params);
  void check_payload_(std::string const& file_facts);
  void payload_checked_(std::vector<std::pair<std::string, std::string>> const& problems);
  void payload_resolved_(engine::PayloadPaths paths);
  bool handle_command_(json const& id, json const& params);
  void handle_custom_request_(json const& id, lsp::MethodTraits const& method, std::string_view method_name,
                              json const& params);
  void reply_(json const& id, json result) { sink_.reply(id, std::move(result)); }
  void reply_error_(json const& id, std::int32_t code, std::string_view message) {
    sink_.reply_error(id, code, message);
  }

  // First: the threads outlive every member their jobs were given.
  base::Workers workers_;
  orchestrator::SessionOptions options_;
  Clock::time_point started_;
  std::shared_ptr<orchestrator::EventChannel> channel_;
  bool initialize_accepted_ = false;
  bool initialize_answered_ = false;
  bool shutdown_requested_ = false;
  bool exit_requested_ = false;
  json initialize_id_;
  json initialize_params_;
  json client_capabilities_;
  std::string compiler_;
  bool semantic_kit_enabled_ = true;
  std::int64_t next_request_id_ = 1;
  bool poll_watched_files_ = false;
  // Engaged at initialize; its end takes the tool-run recorder away and
  // stops the login shell's reader.
  std::optional<orchestrator::ToolWiring> tool_wiring_;
  engine::PayloadPaths payload_;
  // While the payload is resolved on a worker the workspaces are not made
  // yet: the client's messages wait here, in order, and run once they are.
  bool payload_resolving_ = false;
  std::vector<Event> held_messages_;
  bool payload_damaged_ = false;
  std::vector<std::pair<std::string, std::string>> payload_problems_;
  // Set while the payload's check runs on a worker; the workspaces' engines
  // read it.
  std::shared_ptr<engine::PayloadCheck> payload_check_;
  orchestrator::StdioSink sink_;
  std::vector<std::unique_ptr<Workspace>> roots_;
  std::optional<json> pending_bundle_id_;
  std::vector<json> pending_cache_views_;
  // Initialize is answered by this time at the latest; the capabilities
  // sent then, to compare with the engine's once it settles.
  std::optional<Clock::time_point> initialize_deadline_;
  json sent_capabilities_;
  // Loop statistics.
  std::uint64_t stalls_ = 0;
  std::uint64_t late_client_messages_ = 0;
  std::int64_t max_event_ms_ = 0;
  std::int64_t max_timers_ms_ = 0;
  std::int64_t max_queued_ms_ = 0;
  std::string slowest_;
  std::optional<Clock::time_point> last_stall_warning_;
};

// ---- Loop and threads ----

int Session::run() {
  if (!start_input_reader_()) return 1;
  start_end_watch_();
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
    check_initialize_bound_();
    for (auto& workspace : roots_) workspace->handle_timers();
    Clock::time_point const timers_done = Clock::now();
    note_loop_(event, popped, handled, timers_done);
  }
  for (auto& workspace : roots_) workspace->shut_down();
  return shutdown_requested_ ? 0 : 1;
}

std::optional<Clock::time_point> Session::next_deadline_() const {
  std::optional<Clock::time_point> earliest;
  if (initialize_deadline_ && !initialize_answered_) earliest = initialize_deadline_;
  for (auto const& workspace : roots_) {
    auto deadline = workspace->next_deadline();
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

bool Session::start_input_reader_() {
  auto failure = workers_.start([channel = channel_](std::stop_token stop) {
    lsp::FrameReader reader;
    while (!stop.stop_requested()) {
      auto bytes = os::stdio::read_input_for(INPUT_CHUNK, INPUT_STOP_STEP);
      if (!bytes) break;
      if (!*bytes) continue;  // nothing yet: look whether the session is going
      if ((*bytes)->empty()) break;
      reader.feed(**bytes);
      // The messages of one read reach the session together: requests the
      // editor sent at once are all seen before what a worker they start
      // reports.
      std::vector<Event> arrived;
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
            arrived.push_back(make_event(
                Kind::deferred_answer,
                json{{"id", refusal->id}, {"error", {{"code", refusal->code}, {"message", refusal->message}}}}));
          }
        }
      }
      if (!arrived.empty()) channel->push_all(std::move(arrived));
    }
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

void Session::start_client_watch_(std::uint64_t pid) {
  auto failure = workers_.start([channel = channel_, pid](std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any never;
    while (true) {
      {
        std::unique_lock hold(lock);
        if (never.wait_for(hold, stop, CLIENT_WATCH_PERIOD, [] { return false; }) || stop.stop_requested()) return;
      }
      auto described = os::process::describe(pid);
      bool const gone =
          described ? described->ended : described.error().condition == static_cast<int>(os::condition::not_found);
      if (gone) break;
    }
    base::log::info("the client's process {} is gone", pid);
    channel->push(make_event(Kind::client_closing, nullptr));
  });
  if (failure) base::log::warning("cannot watch the client's process {}: {}", pid, *failure);
}

// An editor that gives up on the server ends it with a signal rather than
// "exit": the session ends as on "exit", so that the programs it runs (a
// build tool's configure and what that started) end with it rather than
// outlive it.
void Session::start_end_watch_() {
  (void)os::process::end_requested();  // the handlers, before anything runs
  auto failure = workers_.start([channel = channel_](std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any never;
    while (!os::process::end_requested()) {
      std::unique_lock hold(lock);
      if (never.wait_for(hold, stop, END_WATCH_PERIOD, [] { return false; }) || stop.stop_requested()) return;
    }
    base::log::info("asked to end by a signal");
    channel->push(make_event(Kind::client_closing, nullptr));
  });
  if (failure) base::log::warning("cannot watch for a signal to end: {}", *failure);
}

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
  if (event_ms > max_event_ms_) {
    max_event_ms_ = event_ms;
    if (event_time >= SLOW_TURN) {
      slowest_ = describe();
      slow = true;
    }
  }
  if (!slow) slow = event_time >= SLOW_TURN || timers_time >= SLOW_TURN;
  if (!slow) return;
  ++stalls_;
  auto const now = Clock::now();
  if (last_stall_warning_ && now - *last_stall_warning_ < std::chrono::seconds(1)) return;
  last_stall_warning_ = now;
  base::log::warning(
      "the event loop took {} ms for {} and {} ms for its timers; requests and watchdogs waited meanwhile ({} such "
      "turns so far)",
      event_ms, event ? describe() : std::string("nothing"), timers_ms, stalls_);
}

void Session::check_initialize_bound_() {
  if (initialize_answered_ || !initialize_deadline_ || Clock::now() < *initialize_deadline_) return;
  base::log::warning(
      "the core engine has not settled within {} ms; answering initialize with the capabilities known now",
      INITIALIZE_ANSWER_BOUND.count());
  answer_initialize_(json::object());
}

// ---- Initialisation and roots ----

void Session::create_root_(WorkspaceFolder const& folder, bool first) {
  std::string root = base::canonical_path(folder.path);
  if (root.empty()) root = base::normalize_path(folder.path, host_style());
  for (auto const& workspace : roots_) {
    if (workspace->root() == root) return;
  }
  std::unique_ptr<Workspace> workspace;
  try {
    workspace = std::make_unique<Workspace>(root, root, options_, payload_, payload_damaged_, semantic_kit_enabled_,
                                            compiler_, channel_, sink_);
  } catch (std::exception const& error) {
    // The other roots are still served; initialize is answered without
    // this one when it was the only root.
    base::log::error("cannot serve {}: {}", root, error.what());
    return;
  }
  workspace->set_client_uri(folder.uri);
  workspace->set_auto_bundle_request([this, root](std::string reason) { write_auto_bundle_(root, std::move(reason)); });
  Workspace& made = *workspace;
  roots_.push_back(std::move(workspace));
  bool const supports_status = orchestrator::client_supports(client_capabilities_, "status");
  std::function<void(json)> settled;
  if (first) settled = [this](json capabilities) { on_settled_(std::move(capabilities)); };
  made.start(initialize_params_, supports_status, poll_watched_files_, std::move(settled));
  if (initialize_answered_) made.allow_status_notifications();
}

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
  std::string const id = std::format("s:{}", next_request_id_++);
  sink_.send(lsp::make_request(id, "client/registerCapability", json{{"registrations", std::move(registrations)}}));
}

void Session::answer_initialize_(json const& capabilities) {
  if (initialize_answered_) return;
  initialize_answered_ = true;
  json caps = non_empty(capabilities) ? capabilities : orchestrator::merge_capabilities(json::object());
  json result = {{"capabilities", std::move(caps)},
                 {"serverInfo", {{"name", "marnel"}, {"version", std::string(base::VERSION)}}}};
  if (orchestrator::completion::space_trigger_wanted(initialize_params_)) {
    orchestrator::completion::add_space_trigger(result["capabilities"]);
  }
  sent_capabilities_ = result["capabilities"];
  reply_(initialize_id_, std::move(result));
  for (auto& workspace : roots_) workspace->allow_status_notifications();
}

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

std::string Session::canonical_path_of_uri_(std::string_view uri) const {
  auto path = base::uri_to_path(uri, host_style());
  if (!path) return {};
  return base::canonical_path(*path);
}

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
  if (uri != nullptr && uri->is_string() && !uri->get_ref<std::string const&>().empty()) {
    path = canonical_path_of_uri_(uri->get_ref<std::string const&>());
  }
  return root_for_path_(path);
}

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
  if (json const* removed = lsp::find(*event, "removed"); removed != nullptr && removed->is_array()) {
    for (json const& element : *removed) {
      auto uri = lsp::string_at(element, "uri");
      if (!uri) continue;
      auto path = base::uri_to_path(*uri, host_style());
      if (!path) continue;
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

void Session::handle_configuration_change_(json const& params) {
  config::settings::ChangeResult result = options_.settings.apply_configuration_change(params);
  if (result.changed.empty()) return;
  sync_settings_();
  if (result.reload.size() == 1 && result.reload.front() == "buildDiscovery.zuvoTarget") {
    for (auto& workspace : roots_) workspace->set_zuvo_target(options_.zuvo_target);
  } else if (!result.reload.empty()) {
    base::log::info("settings changed ({}): reloading affected workspace models", base::join(result.reload, ", "));
    for (auto& workspace : roots_) workspace->reload_with_options(options_, compiler_, semantic_kit_enabled_);
  }
  for (std::string const& key : result.restart) {
    base::log::warning("setting {} changed; restart marnel for it to take effect", key);
  }
  if (result.changed.size() > result.restart.size() + result.reload.size()) {
    for (auto& workspace : roots_) workspace->apply_live_options(options_);
  }
}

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
    auto it = std::find_if(batches.begin(), batches.end(), [&](auto const& b) { return b.first == workspace; });
    if (it == batches.end()) {
      batches.emplace_back(workspace, json::array());
      it = std::prev(batches.end());
    }
    it->second.push_back(change);
  }
  for (auto& [workspace, batch] : batches) workspace->handle_watched_files(batch);
}

// ---- Report, bundles, sweeps ----

json Session::full_report_() const {
  json roots = json::array();
  for (auto const& workspace : roots_) roots.push_back(workspace->report());
  json client = member_or(initialize_params_, "clientInfo", nullptr);
  auto const uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
  json report = orchestrator::make_report(std::move(roots), std::move(client), options_.engine_name, payload_,
                                          payload_problems_, uptime, options_.settings.to_json());
  if (json* server = report.contains("server") ? &report["server"] : nullptr;
      server != nullptr && server->is_object()) {
    orchestrator::StdioWriteStats const writes = orchestrator::stdio_write_stats();
    (*server)["eventLoop"] = {
        {"stalls", stalls_},
        {"lateClientMessages", late_client_messages_},
        {"maxEventMs", max_event_ms_},
        {"maxTimersMs", max_timers_ms_},
        {"maxQueuedMs", max_queued_ms_},
        {"slowest", slowest_},
        {"writes",
         {{"count", static_cast<std::uint64_t>(writes.count)},
          {"bytes", static_cast<std::uint64_t>(writes.bytes)},
          {"slow", static_cast<std::uint64_t>(writes.slow)},
          {"maxMs", writes.max_ms},
          {"totalMs", writes.total_ms}}},
    };
  }
  return report;
}

void Session::write_auto_bundle_(std::string const& root, std::string reason) {
  bundle::BundleInput input;
  input.report = full_report_();
  input.client = json::object();
  input.initialization_options = member_or(initialize_params_, "initializationOptions", json::object());
  bundle::BundleOptions options;
  std::string const directory = bundle::default_directory();
  auto const now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The reason comes from a workspace's issue code; it must not name a
  // place outside the bundles folder. Two workspaces with the same issue in
  // one second differ by the digits of their root; the writer takes a
  // suffix should a name still be taken.
  options.output = base::join_path(directory,
                                   std::format("auto-{}-{:%Y%m%dT%H%M%SZ}-{}.zip", detail::file_name_part(reason), now,
                                               base::sha256_hex(root).substr(0, 8)),
                                   host_style());
  options.redact = true;
  options.hide_project_paths = false;
  options.source_excerpts = true;
  options.include_dumps = false;
  options.size_cap_bytes = BUNDLE_SIZE_CAP;
  base::log::info("{}: writing a diagnostic bundle for {}", root, reason);
  auto failure = workers_.start([channel = channel_, input = std::move(input), options = std::move(options), root,
                                 reason, directory](std::stop_token) mutable {
    json payload = bundle::write_auto_bundle(input, options, reason, directory);
    channel->push(make_event(Kind::written_bundle, std::move(payload), root));
  });
  if (failure) base::log::warning("{}: cannot start the thread that writes a diagnostic bundle: {}", root, *failure);
}

void Session::export_bundle_(json const& id, json const& argument) {
  if (pending_bundle_id_) {
    reply_error_(id, -32803, "a diagnostic bundle is being written already");
    return;
  }
  bundle::BundleInput input;
  input.report = full_report_();
  json client = member_or(argument, "client", json::object());
  if (client.is_object()) {
    if (auto log = client.find("log"); log != client.end()) {
      if (log->is_string()) input.client_log = log->get<std::string>();
      client.erase(log);
    }
  } else {
    client = json::object();
  }
  input.client = std::move(client);
  input.initialization_options = member_or(initialize_params_, "initializationOptions", json::object());

  bundle::BundleOptions options;
  if (auto output = lsp::string_at(argument, "output"); output && base::is_absolute_path(*output, host_style())) {
    options.output = *output;
    // The editor chose the place: the bundle goes there only as a new file.
    options.new_file_only = true;
  }
  options.redact = true;
  options.hide_project_paths = bool_or(argument, "hideProjectPaths", false);
  options.source_excerpts = !bool_or(argument, "noSourceExcerpts", false);
  options.include_dumps = bool_or(argument, "includeDumps", false);
  options.size_cap_bytes = BUNDLE_SIZE_CAP;

  pending_bundle_id_ = id;
  base::log::info("writing a diagnostic bundle");
  auto failure =
      workers_.start([channel = channel_, input = std::move(input), options = std::move(options)](std::stop_token) {
        auto result = bundle::write_bundle(input, options);
        json payload;
        if (result) {
          payload = {{"path", result->path}, {"bytes", result->bytes}, {"redactions", result->redactions}};
        } else {
          payload = {{"error", result.error().message}, {"residue", result.error().residue}};
        }
        channel->push(make_event(Kind::written_bundle, std::move(payload)));
      });
  if (failure) {
    pending_bundle_id_.reset();
    reply_error_(id, -32803, std::format("cannot start the thread that writes the diagnostic bundle: {}", *failure));
  }
}

// The roots a cache command names in its "root" (every one when none is
// named).
std::vector<Workspace*> roots_named(std::vector<std::unique_ptr<Workspace>> const& roots, json const& argument,
                                    base::PathStyle style) {
  std::string const root_text = string_or(argument, "root");
  std::optional<std::string> filter;
  if (!root_text.empty()) {
    auto path = base::uri_to_path(root_text, style);
    filter = base::canonical_path(path ? *path : root_text);
  }
  std::vector<Workspace*> named;
  for (auto const& workspace : roots) {
    if (filter && !base::same_path(*filter, workspace->root(), base::host_folds_case())) continue;
    named.push_back(workspace.get());
  }
  return named;
}

void Session::sweep_cache_(json const& id, json const& argument) {
  struct Target {
    std::string key;
    orchestrator::SweepStart start;
  };
  std::vector<Target> targets;
  json declined;
  json const parameters = argument.is_object() ? argument : json::object();
  for (Workspace* workspace : roots_named(roots_, parameters, host_style())) {
    orchestrator::SweepStart start = workspace->prepare_sweep(parameters);
    if (!start.run) {
      declined = start.answer;
      continue;
    }
    targets.push_back({workspace->key(), std::move(start)});
  }
  if (targets.empty()) {
    if (declined.is_object()) {
      reply_(id, std::move(declined));
    } else {
      reply_error_(id, -32602, "no root serves the cache a sweep was asked for");
    }
    return;
  }
  std::vector<std::string> keys;
  for (Target const& target : targets) keys.push_back(target.key);
  auto failure = workers_.start([channel = channel_, targets = std::move(targets), id](std::stop_token) {
    std::uint64_t bytes = 0, files = 0, instances = 0, failed = 0;
    bool dry_run = false;
    for (Target const& target : targets) {
      json result;
      try {
        result = orchestrator::run_prepared_sweep(target.start);
      } catch (std::exception const&) {
        result = {{"origin", "command"}, {"dryRun", target.start.dry_run}, {"bytes", 0}, {"files", 0}, {"instances", 0},
                  {"failed", 1}};
      }
      bytes += unsigned_or_zero(result, "bytes");
      files += unsigned_or_zero(result, "files");
      instances += unsigned_or_zero(result, "instances");
      failed += unsigned_or_zero(result, "failed");
      dry_run = target.start.dry_run;
      channel->push(make_event(Kind::swept_cache, std::move(result), target.key));
    }
    json totals = {{"ok", true},       {"freedBytes", bytes},     {"files", files},    {"instances", instances},
                   {"failed", failed}, {"roots", targets.size()}, {"dryRun", dry_run}, {"alreadyRunning", false}};
    channel->push(make_event(Kind::deferred_answer, json{{"id", id}, {"result", std::move(totals)}}));
  });
  if (failure) {
    // No sweep runs: every mark set for one is cleared again.
    for (std::string const& key : keys)
      if (Workspace* workspace = workspace_by_key_(key)) workspace->sweep_not_run();
    reply_error_(id, -32803, std::format("cannot start the thread that sweeps the cache: {}", *failure));
  }
}

void Session::reset_cache_(json const& id, json const& argument) {
  std::vector<Workspace*> const named = roots_named(roots_, argument, host_style());
  if (!string_or(argument, "root").empty() && named.empty()) {
    reply_error_(id, -32602, std::format("{} is not a workspace folder of this server", string_or(argument, "root")));
    return;
  }
  struct Target {
    std::string key;
    orchestrator::ResetStart start;
  };
  std::vector<Target> targets;
  for (Workspace* workspace : named) targets.push_back({workspace->key(), workspace->reset_cache()});
  // The folders set aside are measured and removed here, off the session
  // thread; each workspace hears of its own through a swept_cache event.
  auto failure = workers_.start([channel = channel_, targets = std::move(targets), id](std::stop_token) {
    std::uint64_t freed = 0;
    for (Target const& target : targets) {
      json result = orchestrator::run_reset(target.start);
      freed += unsigned_or_zero(result, "bytes");
      channel->push(make_event(Kind::swept_cache, std::move(result), target.key));
    }
    json answer = {{"ok", true}, {"freedBytes", freed}, {"roots", targets.size()}};
    channel->push(make_event(Kind::deferred_answer, json{{"id", id}, {"result", std::move(answer)}}));
  });
  if (failure)
    reply_error_(id, -32803,
                 std::format("the caches were cleared, but the thread that removes their files cannot start ({}); "
                             "the next reset removes them",
                             *failure));
}

bool Session::answer_cache_view_(json const& id) {
  json roots = json::array();
  bool complete = true;
  for (auto& workspace : roots_) {
    json view = workspace->cache_report();
    if (view.is_null()) complete = false;
    roots.push_back(std::move(view));
  }
  if (complete) reply_(id, {{"roots", std::move(roots)}});
  return complete;
}

// ---- Events ----

// Whatever a handler throws stays inside the turn: it is logged, and a
// request that got no reply yet gets an error, so the editor never waits on
// it and the process goes on.
void Session::handle_guarded_(Event& event) {
  std::int64_t const written = orchestrator::stdio_write_stats().count;
  bool const request = event.kind == Kind::client_message && lsp::kind_of(event.payload) == lsp::MessageKind::request;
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
  auto workspace = [&]() { return workspace_by_key_(event.root); };
  switch (event.kind) {
    case Kind::client_message: {
      json const& message = event.payload;
      if (payload_resolving_ && string_or(message, "method") != "exit") {
        held_messages_.push_back(std::move(event));
        break;
      }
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
    case Kind::client_closing:
      base::log::info("the client closed its input");
      exit_requested_ = true;
      break;
    case Kind::engine_event:
      if (auto* w = workspace()) w->handle_engine_event(event.source, event.payload);
      break;
    case Kind::loaded_model:
      if (auto* w = workspace()) {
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
        std::vector<json> waiting = std::exchange(pending_cache_views_, {});
        for (json const& id : waiting)
          if (!answer_cache_view_(id)) pending_cache_views_.push_back(id);
      }
      break;
    case Kind::deferred_answer:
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
    case Kind::checked_payload: {
      std::vector<std::pair<std::string, std::string>> problems;
      for (json const& pair : event.payload)
        problems.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      payload_checked_(problems);
      break;
    }
    case Kind::resolved_payload:
      if (payload_resolving_ && event.paths) payload_resolved_(*event.paths);
      break;
    default: break;
  }
}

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
    case lsp::Method::did_change_configuration: handle_configuration_change_(params); break;
    default: break;
  }
  // The protocol's own notifications stay here; "$/setTrace" is passed on.
  std::string const name = string_or(message, "method");
  if (name.starts_with("$/") && method.id != lsp::Method::set_trace) return;
  for (auto& workspace : roots_) workspace->forward_other_notification(message);
}

void Session::send_registration_() {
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

void Session::handle_client_response_(json const& message) {
  json const* id = lsp::find(message, "id");
  if (id == nullptr || !id->is_string()) return;
  auto key = orchestrator::parse_engine_request_key(id->get_ref<std::string const&>());
  if (!key) return;
  if (auto* w = workspace_by_key_(key->root)) w->handle_client_response(*key, message);
}

void Session::handle_written_bundle_(Event const& event) {
  json const& payload = event.payload;
  if (bool_or(payload, "auto", false)) {
    std::string const code = string_or(payload, "code");
    if (json const* error = lsp::find(payload, "error")) {
      base::log::warning("{}: the diagnostic bundle for {} could not be written: {}", event.root, code,
                         error->is_string() ? error->get<std::string>() : lsp::dump(*error));
      return;
    }
    std::string const path = string_or(payload, "path");
    if (auto* workspace = workspace_by_key_(event.root)) workspace->note_auto_bundle(code, path);
    base::log::warning(
        "{}: marnel cannot recover from {} by itself. A diagnostic bundle was saved to {} (it stays on this machine). "
        "Please report it at {} with the bundle attached; restarting the editor, or turning marnel off for this "
        "workspace (marnel.enable), works around it meanwhile",
        event.root, code, path, ISSUE_TRACKER);
    return;
  }
  if (!pending_bundle_id_) return;
  json const id = std::move(*pending_bundle_id_);
  pending_bundle_id_.reset();
  if (json const* error = lsp::find(payload, "error")) {
    std::string const message = error->is_string() ? error->get<std::string>() : lsp::dump(*error);
    sink_.send(lsp::make_error(id, -32803, message, json{{"residue", member_or(payload, "residue", json::array())}}));
    return;
  }
  reply_(id, payload);
}

// ---- Requests ----

void Session::handle_client_request_(json const& message, lsp::MethodTraits const& method) {
  json const& id = message["id"];
  json const params = member_or(message, "params", json::object());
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
    shutdown_requested_ = true;
    reply_(id, nullptr);
    return;
  }
  // The server's own requests; a name of theirs without a row is unknown.
  if (std::string const name = string_or(message, "method"); name.starts_with("cxxModules/")) {
    handle_custom_request_(id, method, name, params);
    return;
  }
  if (method.id == lsp::Method::execute_command && handle_command_(id, params)) return;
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
  initialize_id_ = id;
  initialize_params_ = params;
  client_capabilities_ = member_or(params, "capabilities", json::object());

  if (auto pid = lsp::int_at(params, "processId"); pid && *pid > 0) {
    auto described = os::process::describe(static_cast<std::uint64_t>(*pid));
    if (described && !described->ended) start_client_watch_(static_cast<std::uint64_t>(*pid));
  }

  options_.settings.apply_initialization_options(params);
  sync_settings_();

  tool_wiring_.emplace(channel_, options_);

  // A first start asks clangd its version before any workspace is made:
  // the first model load's compiler probes run meanwhile.
  for (WorkspaceFolder const& folder : workspace_folders(params, base::current_directory())) {
    auto database = orchestrator::database_to_probe_ahead(options_, folder.path);
    if (!database) continue;
    auto failure = workers_.start([database = std::move(*database)](std::stop_token stop) {
      os::process::stop_scope scope(std::move(stop));
      orchestrator::probe_database_ahead(database);
    });
    if (failure) base::log::debug("the compiler probes wait for the model load: no thread could start ({})", *failure);
  }

  // Resolving may ask clangd its version (a clangd start) and is done on a
  // worker: the loop goes on reading the client meanwhile.
  payload_resolving_ = true;
  auto failure =
      workers_.start([channel = channel_, request = orchestrator::payload_request(options_)](std::stop_token stop) {
        os::process::stop_scope scope(std::move(stop));
        Event event = make_event(Kind::resolved_payload, nullptr);
        event.paths = std::make_shared<engine::PayloadPaths const>(engine::resolve_payload(request));
        channel->push(std::move(event));
      });
  if (failure) {
    base::log::warning("the payload is resolved on the session thread: no thread could be started ({})", *failure);
    payload_resolved_(engine::resolve_payload(orchestrator::payload_request(options_)));
  }
}

void Session::payload_resolved_(engine::PayloadPaths paths) {
  payload_resolving_ = false;
  payload_ = std::move(paths);
  check_payload_(orchestrator::payload_integrity_file());

  json const* dynamic =
      lsp::find_path(client_capabilities_, {"workspace", "didChangeWatchedFiles", "dynamicRegistration"});
  poll_watched_files_ = !(dynamic != nullptr && dynamic->is_boolean() && dynamic->get<bool>());

  initialize_deadline_ = Clock::now() + INITIALIZE_ANSWER_BOUND;
  for (WorkspaceFolder const& folder : workspace_folders(initialize_params_, base::current_directory())) {
    create_root_(folder, roots_.empty());
  }
  // Every folder was refused by the workspaces themselves: answer anyway.
  if (roots_.empty()) answer_initialize_(json::object());
  std::vector<Event> held = std::exchange(held_messages_, {});
  for (Event& message : held) handle_guarded_(message);
}

// A payload with files to hash is checked on a worker: a first start would
// otherwise hash the whole engine before anything else began. The
// workspaces read the project meanwhile; their engines start nothing of the
// payload until the answer comes back through the loop.
void Session::check_payload_(std::string const& file_facts) {
  payload_damaged_ = false;
  payload_check_ = std::make_shared<engine::PayloadCheck>();
  options_.payload_check = payload_check_;
  if (payload_.files.empty()) {
    payload_checked_(engine::verify_payload_integrity(payload_, file_facts));
    return;
  }
  auto failure = workers_.start([channel = channel_, paths = payload_, file_facts](std::stop_token) {
    json problems = json::array();
    for (auto& [file, problem] : engine::verify_payload_integrity(paths, file_facts))
      problems.push_back(json::array({std::move(file), std::move(problem)}));
    channel->push(make_event(Kind::checked_payload, std::move(problems)));
  });
  if (failure) {
    base::log::warning("the payload is checked on the session thread: no thread could be started ({})", *failure);
    payload_checked_(engine::verify_payload_integrity(payload_, file_facts));
  }
}

void Session::payload_checked_(std::vector<std::pair<std::string, std::string>> const& problems) {
  payload_damaged_ = orchestrator::note_payload_problems(problems);
  payload_problems_ = problems;
  *payload_check_ = orchestrator::payload_check_of(problems);
  for (auto& workspace : roots_) workspace->payload_checked(payload_damaged_);
}

bool Session::handle_command_(json const& id, json const& params) {
  std::string const command = string_or(params, "command");
  json const* arguments = lsp::find(params, "arguments");
  json first = json::object();
  if (arguments != nullptr && arguments->is_array() && !arguments->empty() && (*arguments)[0].is_object()) {
    first = (*arguments)[0];
  }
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

void Session::handle_custom_request_(json const& id, lsp::MethodTraits const& method, std::string_view method_name,
                                     json const& params) {
  Workspace* first = roots_.empty() ? nullptr : roots_.front().get();
  if (method.id == lsp::Method::modules_graph) {
    reply_(id, first != nullptr ? first->graph() : json(nullptr));
  } else if (method.id == lsp::Method::modules_cache) {
    if (!answer_cache_view_(id)) pending_cache_views_.push_back(id);
  } else if (method.id == lsp::Method::modules_report) {
    bool const redact = params.is_object() ? bool_or(params, "redact", true) : true;
    json report = full_report_();
    reply_(id, redact ? bundle::redact_report(report) : std::move(report));
  } else if (method.id == lsp::Method::modules_contexts) {
    Workspace* w = root_for_message_(params);
    reply_(id, w != nullptr ? w->contexts() : json(nullptr));
  } else if (method.id == lsp::Method::modules_module_info) {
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
    w->set_context(id, string_or(params, "context", "default"));
  } else {
    reply_error_(id, lsp::METHOD_NOT_FOUND, std::format("unknown request {}", method_name));
  }
}

}  // namespace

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
  if (event.kind == Kind::engine_event && event.payload.is_object()) {
    std::string kind = string_or(event.payload, "kind");
    json const* message = lsp::find(event.payload, "message");
    if (message != nullptr && message->is_object()) {
      kind += " ";
      kind += string_or(*message, "method", "response");
    }
    text += std::format(" ({}: {})", event.source, kind);
  }
  return text;
}

std::string file_name_part(std::string_view reason) {
  std::string part;
  for (char c : reason.substr(0, 64)) {
    bool const keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    part += keep ? c : '-';
  }
  return part.empty() ? std::string("issue") : part;
}

json late_registrations(json const& sent, json const& late, json const& client_capabilities) {
  json registrations = json::array();
  if (!late.is_object()) return registrations;
  for (LateProvider const& provider : LATE_PROVIDERS) {
    json const* offered = lsp::find(late, provider.capability);
    if (offered == nullptr || offered->is_null() || (offered->is_boolean() && !offered->get<bool>())) continue;
    json const* had = lsp::find(sent, provider.capability);
    if (had != nullptr && !had->is_null() && !(had->is_boolean() && !had->get<bool>())) continue;
    json const* dynamic =
        lsp::find_path(client_capabilities, {"textDocument", provider.client_key, "dynamicRegistration"});
    if (dynamic == nullptr || !dynamic->is_boolean() || !dynamic->get<bool>()) continue;
    json options = offered->is_object() ? *offered : json::object();
    options["documentSelector"] = json::array({{{"scheme", "file"}}});
    registrations.push_back({{"id", std::format("marnel-{}", provider.capability)},
                             {"method", provider.method},
                             {"registerOptions", std::move(options)}});
  }
  return registrations;
}

}  // namespace detail

}  // namespace server
