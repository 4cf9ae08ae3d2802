// The session's state, shared by the sources that implement it: the loop,
// initialisation, changes and requests in session.cpp; the server report,
// diagnostic bundles and the cache's sweeps and resets in upkeep.cpp. Only
// those two include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/workers.h"
#include "engine/payload.h"
#include "lsp/jsonrpc.h"
#include "lsp/methods.h"
#include "orchestrator/client.h"
#include "orchestrator/incidents/toolwiring.h"
#include "orchestrator/workspace.h"
#include "server/session.h"

namespace server {

using orchestrator::Event;
using orchestrator::Workspace;
using Clock = std::chrono::steady_clock;
using Kind = Event::Kind;

inline base::PathStyle host_style() { return base::host_path_style(); }

inline json member_or(json const& object, std::string_view key, json fallback) {
  json const* found = lsp::find(object, key);
  return found != nullptr ? *found : std::move(fallback);
}

inline bool bool_or(json const& object, std::string_view key, bool fallback) {
  json const* found = lsp::find(object, key);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

inline std::string string_or(json const& object, std::string_view key, std::string_view fallback = {}) {
  return lsp::string_at(object, key).value_or(std::string(fallback));
}

inline orchestrator::Event make_event(orchestrator::Event::Kind kind, json payload, std::string root = {}) {
  orchestrator::Event event;
  event.kind = kind;
  event.payload = std::move(payload);
  event.root = std::move(root);
  event.time = std::chrono::steady_clock::now();
  return event;
}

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
  void note_loop_(std::optional<Event> const& event, Clock::time_point popped, Clock::time_point handled,
                  Clock::time_point timers_done);
  std::optional<Clock::time_point> next_deadline_() const;
  void check_initialize_bound_();

  // Initialisation and roots.
  // key_suffix sets a workspace made again apart from the one before it.
  void create_root_(WorkspaceFolder const& folder, bool first, std::string_view key_suffix = {});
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
  void check_payload_(std::string const& file_facts, bool run);
  void payload_checked_(std::vector<std::pair<std::string, std::string>> const& problems);
  void payload_resolved_(engine::PayloadPaths paths);
  void engine_version_known_(engine::PayloadPaths paths);
  void release_held_();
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
  // The workspaces are made, clangd started, and the engine's version is
  // still asked: the client's messages wait as well.
  bool version_pending_ = false;
  std::vector<Event> held_messages_;
  bool payload_damaged_ = false;
  std::vector<std::pair<std::string, std::string>> payload_problems_;
  // Set while the payload's check runs on a worker; the workspaces' engines
  // read it.
  std::shared_ptr<engine::PayloadCheck> payload_check_;
  bool payload_check_held_ = false;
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

}  // namespace server
