// One workspace per root, and the values that tie the server's threads and
// configuration to it.
//
// Event is the one record that carries work from any thread to the session
// thread: every other thread only builds an Event and pushes it on the
// session's channel. SessionOptions is built once from the resolved settings
// and copied into each workspace when it is made. EngineFactories holds the
// makers of a workspace's two engines.
//
// Workspace is a thin facade over Workspace::Impl, which holds all state;
// Impl owns the parts of the concerns whose state stands alone, the host its
// engines are given among them (workspaceimpl.h), and tests reach
// inside only through WorkspaceProbe (workspaceprobe.h). Everything a
// workspace owns is touched on the session thread only (for a headless
// kernel, the thread that pumps it); threads that work for a workspace
// receive copies of what they need and report back through Events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/workers.h"
#include "config/registry.h"
#include "config/settings.h"
#include "engine/disklayout.h"
#include "engine/engine.h"
#include "engine/payload.h"
#include "orchestrator/cache/cachetasks.h"
#include "orchestrator/client.h"

namespace project {
struct ProjectModel;
}
// A top-level "index" would clash with the C library's index().
namespace engine::native::index {
class ModuleIndex;
}
namespace normalize {
struct EnginePlan;
}

namespace orchestrator {

struct Event {
  enum class Kind : std::int32_t {
    client_message = 0,
    client_closing = 1,
    engine_event = 2,
    loaded_model = 3,
    selected_target = 4,
    external_event = 5,
    finished_review = 6,
    tool_run = 7,
    written_bundle = 8,
    swept_cache = 9,
    deferred_answer = 10,
    kit_installed = 11,
    checked_payload = 12,
    resolved_payload = 13,
    probed_dev_drive = 14,
  };

  Kind kind = Kind::client_message;
  json payload;
  // The load generation a model load or target selection was started for.
  std::int32_t generation = 0;
  std::shared_ptr<project::ProjectModel const> model;
  // The engine's paths and version, resolved on a worker (resolved_payload).
  std::shared_ptr<engine::PayloadPaths const> paths;
  // Workspace::key of the workspace the event belongs to; empty for the
  // whole session.
  std::string root;
  // The engine whose event this is (engine_event) and what it posted.
  std::string source;
  std::shared_ptr<engine::EngineEvent> engine_event;
  // When it was posted, by the poster's clock: the session measures how long
  // its input waited from it.
  std::chrono::steady_clock::time_point time;
};

using EventChannel = base::Channel<Event>;

// Whether a loaded model (kind 3) came from the build description rather
// than from the one load that scans the sources ({"origin": "inferred"}).
bool loaded_from_producer(Event const& event);

// How the session's slow-turn warning names an event: the message's method
// for a client message ("a response" without one), a fixed text for kinds 1
// to 10, "event N" beyond them.
std::string event_name(Event const& event);

struct SessionOptions;
class Workspace;

using EnginePointer = std::unique_ptr<engine::Engine>;

struct EngineFactories {
  // Makes the native engine over the workspace's module index.
  std::function<EnginePointer(engine::native::index::ModuleIndex const&)> native;
  // Makes the core engine; empty when none is wanted.
  std::function<EnginePointer()> core;
  // What the engines keep on disk, for the cache to measure and sweep; an
  // empty one keeps nothing.
  engine::DiskLayoutPointer disk;
};

using EngineFactoriesMaker =
    std::function<EngineFactories(SessionOptions const&, engine::PayloadPaths const&, bool payload_integrity_failed)>;

struct SessionOptions {
  std::string payload;
  std::string clangd;
  std::string kit;
  std::string zuvo;
  std::string database;
  std::string engine_name = "clangd";
  bool trusted = true;
  bool discover_compilers = true;
  std::string build_tool = "offline";
  std::string build_program_apply = "auto";
  std::string tool_environment = "auto";
  std::int64_t producer_timeout = 0;  // seconds; 0 uses the built-in bound
  bool debug_log = false;
  std::int64_t request_timeout_ms = 60000;
  std::string format_fallback_style = "auto";
  std::string engine_workers = "auto";
  std::string preamble_storage = "auto";
  std::string diagnostics_while_typing = "auto";
  std::string answer_cache = "on";
  std::int64_t answer_budget_ms = 450;
  bool answer_prefetch = true;
  std::string answer_agent = "cached";
  std::string completion_provenance = "subtle";
  std::vector<std::string> disabled_workarounds;
  bool semantic_tokens_modules = true;
  bool semantic_tokens_module_type = false;
  std::string compiler;
  std::string semantic_kit = "auto";
  std::string discovery_mode = "auto";
  std::vector<std::string> discovery_providers = {"zuvo", "cmake", "xmake", "meson", "compile-commands"};
  std::string zuvo_target = "auto";
  bool ask_before_download = true;
  std::string prime_implementation_units = "auto";
  std::vector<std::string> self_command;
  // The last files in use are opened in clangd ahead of the editor; a
  // command that answers once asks only about its own files, which would
  // wait behind them.
  bool warm_recent_files = true;
  EngineFactoriesMaker engine_factories;
  // The session's check of the payload's integrity while it runs on a
  // worker; null: the workspace's `payload_integrity_failed` is the answer.
  std::shared_ptr<engine::PayloadCheck const> payload_check;
  // Where the workspace and its engines read the time; the system's clocks
  // unless a test drives its own.
  base::Clock clock{};
  // The session's background threads, which its workspaces' jobs join and
  // the session joins when it ends; null: each workspace owns threads of
  // its own and joins them when it goes.
  base::Workers* workers = nullptr;
  // Tells whether a folder is on a Dev Drive, on a worker; empty asks the
  // system's fsutil on a Windows host and nothing elsewhere.
  std::function<std::optional<bool>(std::string const& folder)> dev_drive_probe;
  config::settings::Settings settings{config::settings::registry()};
};

// The answer.budget setting as milliseconds: a decimal integer (leading white
// space, an optional sign, digits; 0 without digits) clamped to 100..2000.
std::int64_t answer_budget_ms(std::string_view text);

// Fills from options.settings the options read both at start and on every
// change; the payload, engine paths, trust and what only a running session
// reads stay as they are.
void read_settings(SessionOptions& options);

class Workspace {
 public:
  struct Impl;

  Workspace(std::string root, std::string key, SessionOptions options, engine::PayloadPaths payload,
            bool payload_integrity_failed, bool kits_enabled, std::string compiler,
            std::shared_ptr<EventChannel> channel, ClientSink& sink);
  // Stops the polling thread, answers every waiting request with an error,
  // then releases the members in reverse order. Saves nothing: that is
  // shut_down's work.
  ~Workspace();
  Workspace(Workspace const&) = delete;
  Workspace& operator=(Workspace const&) = delete;

  std::string const& key() const;
  std::string const& root() const;
  void set_client_uri(std::string uri);
  bool owns_path(std::string_view path) const;

  // Starts the engines with the editor's initialize params. on_capabilities
  // receives the merged server capabilities once: before start returns when
  // there is no core engine, else when the core engine settles.
  void start(json params, bool client_supports_status, bool poll_watched_files,
             std::function<void(json)> on_capabilities);
  // Idempotent: polling stopped, recent files and answers saved, engines
  // shut down, lease released.
  void shut_down();

  // $/cancelRequest.
  void cancel(json const& id);
  // A client message that is a request (it carries "id"); exactly one reply
  // follows, now or later. The method's row, when the caller has read it.
  void route_client_request(json const& message);
  void route_client_request(json const& message, lsp::MethodTraits const& method);
  void handle_client_response(EngineRequestKey const& key, json const& response);
  void forward_other_notification(json const& message);
  void handle_engine_event(std::string_view engine, engine::EngineEvent& event);

  void did_open(json const& params);
  void did_change(json const& message, json const& params);
  void did_close(json const& message, json const& params);
  void did_save(json const& message, json const& params);
  // LSP file events {"uri", "type"} in the order they came.
  void handle_watched_files(json const& changes);

  // True when a review child was started.
  bool start_review(json const& arguments);
  void handle_review_finished(json const& payload);
  void clear_review();
  void handle_tool_run(json const& record);
  void handle_model_loaded(std::int32_t generation, std::shared_ptr<project::ProjectModel const> model,
                           bool from_producer);
  void handle_target_selected(std::int32_t generation, json const& payload,
                              std::shared_ptr<project::ProjectModel const> model);
  void handle_kit_installed(json const& payload);
  // The Dev Drive probe's answer (probed_dev_drive): a boolean, or null when
  // it could not tell.
  void handle_dev_drive(json const& payload);
  void handle_cache_swept(json const& payload);
  // The editor's cache view of this workspace; null while the first cache
  // report is being made (the session answers once a swept_cache event
  // brought it).
  json cache_report();
  // A sweep the user asked for ("marnel.sweepCache"), to be run with
  // run_prepared_sweep on a thread of the session when accepted.
  SweepStart prepare_sweep(json const& parameters);
  // The accepted sweep could not be run: its mark is cleared.
  void sweep_not_run();
  // "marnel.resetCache": clears the engines' caches, the kept tokens and
  // models by moving them aside, plans again and restarts the engine; the
  // folders set aside are for run_reset on a thread of the session.
  ResetStart reset_cache();
  void reload_with_options(SessionOptions const& options, std::string compiler, bool kits_enabled);
  // Editor commands and settings that reach the project model; each is
  // called on every workspace of the session.
  bool describe_online();
  void reload_build_description();
  void set_zuvo_target(std::string const& target);
  bool install_kit(std::string_view target);
  void apply_build_program();
  // Build contexts: the list, and choosing one (which replies itself).
  json contexts() const;
  void set_context(json const& id, std::string_view name);
  void apply_live_options(SessionOptions const& options);
  void allow_status_notifications();
  void set_auto_bundle_request(std::function<void(std::string)> request);
  // The session wrote the automatic bundle for an issue code.
  void note_auto_bundle(std::string const& code, std::string const& path);
  json report() const;

  std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
  void handle_timers();

  json graph() const;
  json module_info(std::string_view name) const;
  json module_info_at(std::string_view path, base::Position position) const;
  bool restart_core_engine();
  // The session's check of the payload, pending when this workspace was
  // made, has its answer.
  void payload_checked(bool corrupt);
  // The engine's version, pending when this workspace was made, is known:
  // `paths` is the payload resolved with it. False when the core engine
  // cannot go on with it and the workspace has to be made again.
  bool engine_version_known(engine::PayloadPaths paths);
  engine::native::index::ModuleIndex const& module_index() const;
  std::shared_ptr<project::ProjectModel const> project_model() const;
  normalize::EnginePlan const* engine_plan() const;
  bool model_loading() const;
  std::int64_t snapshot_generation() const;
  std::optional<engine::EngineStatus> core_engine_status() const;
  std::optional<engine::EngineTraits> core_engine_traits() const;
  std::string const& cache_directory() const;
  bool trusted() const;
  std::string const& zuvo_executable() const;
  std::optional<std::int64_t> core_diagnostics_version(std::string_view uri) const;
  bool core_engine_serves(std::string_view method, std::string_view path) const;

 private:
  // Tests reach inside only through the probe (workspaceprobe.h).
  friend class WorkspaceProbe;

  std::string root_;
  std::string key_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orchestrator
