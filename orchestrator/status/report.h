// What a workspace tells the editor and the user about itself.
//
// Everything the status bar, the problem list and the progress indicator
// show is condensed here: the workspace's State, computed afresh from plain
// facts and damped before it is shown (a degraded state must persist before
// it is announced, a return to preparing after ready is held for 30 s); the
// "cxxModules/status" object with its issues and notices, written to
// status.json and sent at most every 250 ms for an unchanged state; the
// work-done progress; the startup record closed when the workspace is first
// ready; and the about and profile records.
//
// The workspace owns one StatusReporter and, in each status update, fills a
// StatusFacts from its engines, project model, plan, kit and lease and hands
// it over with the steady-clock time. The reporter reads nothing else, so
// every rule here runs under a fake clock in tests.
//
// The server report and the log files of the server's commands live here
// too: make_report assembles one JSON document that says which server runs
// where, for which client, with which engine payload and settings, what every
// workspace reports, and the last lines of the log; open_log_file starts a
// fresh, size-bounded log file for a command under the cache directory and
// prunes that command's older log files.
//
// Only the session thread that owns the workspace calls into this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engineidentity.h"
#include "engine/engine.h"
#include "engine/payload.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/client.h"
#include "orchestrator/incidents/journal.h"

namespace normalize {
struct EnginePlan;
}  // namespace normalize

namespace project {
struct ProjectModel;
}  // namespace project

namespace orchestrator {

using TimePoint = std::chrono::steady_clock::time_point;

// ---- State ----

enum class State : std::int32_t { starting = 0, loading = 1, preparing = 2, ready = 3, degraded = 4, error = 5 };

// Any value above 4 reads "error".
std::string_view state_name(State state);

struct ModelIssue {
  std::string code;
  std::string message;
};

struct PlanIssue {
  std::string code;
  std::string message;
  std::string file;
  std::string category;
};

// What the state is computed from.
struct StateFacts {
  // The core engine's status; none when the workspace has no core engine.
  std::optional<engine::EngineStatus> core;
  // Every engine's status, in engine order, the core engine included.
  std::vector<engine::EngineStatus> engines;
  bool has_model = false;
  bool model_loading = false;
  // A model load ended without a model and the workspace serves from its
  // sources: that is settled, not "starting" for ever.
  bool serving_without_model = false;
  std::vector<ModelIssue> model_issues;
  std::vector<PlanIssue> plan_issues;
  // A kit is in use, needs the macOS SDK, and none was found.
  bool sdk_missing = false;
  // Not empty when the project model is known to be out of date.
  std::string stale_reason;
};

// The state the facts support right now.
State compute_state(StateFacts const& facts);
// True when the only problems are passing engine conditions (a capped
// restart series, a quarantined file), which hold degraded back longer.
bool degraded_only_in_passing(StateFacts const& facts);

// A deadline slot armed at t: it keeps the earlier of its time and t.
void arm(std::optional<TimePoint>& deadline, TimePoint t);

// The damping between the computed and the shown state.
class StateHold {
 public:
  static constexpr auto DEGRADED_HOLD = std::chrono::seconds(3);
  static constexpr auto PASSING_HOLD = std::chrono::seconds(30);
  static constexpr auto PREPARING_HOLD = std::chrono::seconds(30);

  // The state this update shows, or none when a degraded state is still
  // held back: the whole update then ends, with `deadline` armed at the end
  // of the hold.
  std::optional<State> decide(StateFacts const& facts, TimePoint now, std::optional<TimePoint>& deadline);

  State shown() const { return shown_; }
  bool was_ready() const { return was_ready_; }

 private:
  State shown_ = State::starting;
  std::optional<TimePoint> degraded_since_;
  std::optional<TimePoint> preparing_since_;
  bool was_ready_ = false;
};

// ---- Work-done progress ----

class Progress {
 public:
  // Opens the progress in starting, loading and preparing, reports a changed
  // message, ends it in ready, degraded and error. Nothing is sent unless
  // the client's capabilities.window.workDoneProgress is the boolean true.
  // `key` is the workspace key; `producer_known` whether the workspace knows
  // the build tool of its last project model.
  void update(State state, std::optional<engine::EngineStatus> const& core, bool producer_known,
              lsp::json const& initialize_params, std::string_view key, ClientSink& sink);

  std::string const& token() const { return token_; }
  std::string const& message() const { return message_; }

 private:
  std::string token_;
  std::string message_;
};

// ---- Startup records ----

struct Startup {
  TimePoint began{};
  std::string began_text;  // UTC, whole seconds
  std::string origin;
  std::optional<double> model_seconds;
  std::optional<double> engine_seconds;
  std::optional<double> first_diagnostics_seconds;
  std::optional<double> first_completion_seconds;
  std::optional<double> ready_seconds;
  std::string state;
  bool said = false;

  // A fresh record, as the workspace's start makes it.
  static Startup begin(TimePoint now, std::chrono::system_clock::time_point wall);
  double seconds_since(TimePoint now) const;
};

inline constexpr std::size_t STARTUPS_KEPT = 5;

lsp::json startup_json(Startup const& startup, std::optional<engine::EngineStatus> const& core);
// "{:.1f} s", or "-" when unknown.
std::string seconds_text(std::optional<double> seconds);

// Closes the record: stamps the ready time and state, logs the summary line,
// journals "startup", appends the record to `<cache_directory>/startups.json`
// (the newest five kept) and returns the time of the first health line.
TimePoint say_startup(Startup& startup, State state, TimePoint now, std::optional<engine::EngineStatus> const& core,
                      std::string_view root, std::string_view cache_directory, Journal& journal);

// ---- About and profile records ----

// The one-line warning when the extension that started the server expects
// another server version; empty when there is nothing to warn about.
std::string version_mismatch(lsp::json const& initialize_params);

struct AboutFacts {
  std::string started_at;  // empty before the start
  lsp::json const* initialize_params = nullptr;
  bool has_core = false;
  engine::EngineStatus core;  // read when has_core
  // The payload's engine identity, when known and no identity problem was
  // found.
  std::optional<base::EngineIdentity> identity;
  std::string kit;           // the chosen semantic kit's name; empty for none
  std::string zuvo_version;  // read when the project's source kind is zuvo
  bool zuvo_source = false;
  std::optional<bool> cache_dev_drive;
};

lsp::json about_json(AboutFacts const& facts);

struct ModelProfile {
  std::string kind;  // "compiler" or "semantic-kit"
  std::string compiler;
  std::string stdlib;
  std::string target;
};

struct KitProfile {
  std::string stdlib_name;
  std::string stdlib_version;
  std::string target;
};

struct ProfileFacts {
  std::optional<ModelProfile> model;
  std::string plan_standard;  // the language standard the plan reads module units with
  std::optional<KitProfile> kit;
};

// Part of the fingerprint of kept answers and token keys: its members and
// values must not change shape.
lsp::json profile_json(ProfileFacts const& facts);
// The profile as a module hover names it. A semantic-kit profile without a
// kit names neither a kit nor a target.
std::string profile_label(ModelProfile const& model);

// ---- Status notification ----

inline constexpr std::size_t ISSUES_CAP = 20;
inline constexpr std::size_t NOTICES_CAP = 50;

// The title the status shows for an issue's command.
std::string_view command_title(std::string_view command);
// Appends {"code", "message", "category"} and, with a command,
// "command": {"title", "command"}, unless `issues` already holds `cap`.
void add_issue(lsp::json& issues, std::string_view code, std::string_view message, std::string_view command,
               std::string_view title, std::string_view category, std::size_t cap = ISSUES_CAP);

struct ShadowedSource {
  std::string kind;
  std::string file;
  std::string message;
};

struct FormattingNote {
  std::string path;  // the open document's path
  std::string note;  // why its last formatting failed
};

struct SlowProducer {
  std::string kind;  // the name of the source kind being read
  std::int64_t elapsed_ms = 0;
};

struct StatusFacts : StateFacts {
  bool allowed = false;  // status notifications may be sent
  bool held = false;     // a new plan is being handed to the engines
  bool to_client = false;
  std::string key;  // the workspace key
  std::string root_path;
  std::string root_uri;     // as the client gave it, else the root's file URI
  std::string source_kind;  // the model's source kind name; "inferred" without one
  std::int32_t level = 0;
  std::int32_t tier = 0;
  bool producer_known = false;
  lsp::json profile;
  lsp::json about;
  // The client's initialize params; null before initialize.
  lsp::json const* initialize_params = nullptr;

  std::string needs_download;
  bool needs_download_offline = false;
  bool ask_before_download = true;
  std::string install_failed;
  bool online_run = false;
  std::optional<SlowProducer> slow_producer;
  bool trusted = true;
  std::string wanted_kit_target;
  bool model_uses_kit = false;
  std::string kit_missing_message;
  std::string kit_version;
  std::string kit_install_command;
  bool kit_installing = false;

  std::vector<ModelIssue> model_notices;
  std::string kit_notice;
  // The payload failed its check and no engine reports it, as a clangd of
  // the user's outside the payload runs on.
  std::string payload_notice;
  std::string build_program_failed;
  std::string build_program_held;
  std::vector<ShadowedSource> shadowed;
  std::vector<FormattingNote> formatting_notes;
  bool shared_lease = false;
  // Why the workspace's cache folder is not used; empty when it is.
  std::string cache_unusable;

  // Present only when not null (target_selection: when an object).
  lsp::json target_selection;
  lsp::json online_run_record;
  lsp::json kit_install_record;
  lsp::json cache;
};

// The status object for the shown state; "issues" before the automatic
// bundles are attached.
lsp::json status_json(StatusFacts const& facts, State shown);

// The once-only advice about a second C or C++ language server; none when
// the client's initialization options say it arbitrates itself.
std::optional<std::string> one_engine_per_file_advice(lsp::json const& initialize_params);
// The first of the program names that is a C or C++ language server.
std::optional<std::string> cpp_language_server_among(std::span<std::string const> names);

// The rate limit of the notification: what was sent last, and when.
class StatusSender {
 public:
  static constexpr auto WINDOW = std::chrono::milliseconds(250);

  // True when the status must go out now (it is then stored as the last
  // one). An unchanged text clears `deadline`; the same state within the
  // window arms it, when empty, at the window's end.
  bool offer(std::string text, State state, TimePoint now, std::optional<TimePoint>& deadline);

  std::string const& last_text() const { return text_; }

 private:
  std::string text_;
  State state_ = State::starting;
  std::optional<TimePoint> at_;
};

// Every status update of one workspace, in order.
class StatusReporter {
 public:
  struct Hooks {
    std::function<void()> request_auto_bundles;
    std::function<void(lsp::json& issues)> attach_auto_bundles;
    // Writes the status file of a status that is published.
    std::function<void(lsp::json const& status)> status_file;
    // Another C or C++ language server seen beside this one, by its name;
    // only then is the advice about two engines answering given.
    std::function<std::optional<std::string>()> other_language_server;
  };

  // Returns at once unless allowed and not held. Decides the shown state,
  // drives the progress, closes the startup record, builds the status and,
  // when due, hands it to the status file hook and sends "cxxModules/status"
  // to a client that wants it.
  void update(StatusFacts const& facts, TimePoint now, std::string_view cache_directory, Journal& journal,
              ClientSink& sink, Hooks const& hooks = {});

  State shown() const { return hold_.shown(); }
  Startup& startup() { return startup_; }
  Startup const& startup() const { return startup_; }
  Progress const& progress() const { return progress_; }
  std::optional<TimePoint> const& deadline() const { return deadline_; }
  // Cleared by the workspace timers before they run update.
  void clear_deadline() { deadline_.reset(); }
  std::optional<TimePoint> const& health_at() const { return health_at_; }
  void set_health_at(std::optional<TimePoint> at) { health_at_ = at; }
  // The last status sent, or null before the first.
  lsp::json const& last_status() const { return last_status_; }

 private:
  StateHold hold_;
  Progress progress_;
  StatusSender sender_;
  Startup startup_;
  std::optional<TimePoint> deadline_;
  std::optional<TimePoint> health_at_;
  lsp::json last_status_;
  bool told_one_engine_per_file_ = false;
};

// ---- The server report and log files ----

// Log files rotate past this size into two numbered copies.
inline constexpr std::uint64_t LOG_FILE_BYTES = 5242880;

// "<cache>/logs/<prefix>-<YYYYmmdd-HHMMSS.mmm>-<4 hex digits>.log", made the
// logger's file; older generations of the prefix are removed so that at most
// `keep` remain with the new one. The empty text when it cannot be opened
// (the logger then keeps its previous output).
std::string open_log_file(std::string_view prefix, std::uint64_t keep);

// The "plan" object of a workspace's report: the plan's figures and the
// first 100 of its left-out files, shadowed sources and issues.
lsp::json plan_report(normalize::EnginePlan const& plan);

// The "project" object of a workspace's report; the workspace adds what
// only it knows (origin, detection, staleness).
lsp::json project_report(project::ProjectModel const& model);

// `problems`: what the payload's integrity check found, (file, text) each;
// the payload is corrupt when there is any.
lsp::json make_report(lsp::json roots, lsp::json client, std::string_view engine, engine::PayloadPaths const& payload,
                      std::vector<std::pair<std::string, std::string>> const& problems, std::chrono::nanoseconds uptime,
                      lsp::json settings);

}  // namespace orchestrator
