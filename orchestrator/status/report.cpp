#include "orchestrator/status/report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <format>
#include <map>
#include <system_error>
#include <vector>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "bundle/redact.h"
#include "normalize/plan.h"
#include "project/model.h"
#include "project/provider.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/random.h"

namespace orchestrator {

namespace {

using json = lsp::json;

json const NO_PARAMS = nullptr;

json const& params_or_null(json const* params) { return params != nullptr ? *params : NO_PARAMS; }

bool is_code(engine::Issue const& issue) { return issue.category == "code"; }

bool passing(engine::Issue const& issue) {
  return issue.code == "engine-restart-capped" || issue.code == "file-quarantined";
}

template <typename Pred>
bool any_engine_issue(StateFacts const& facts, Pred pred) {
  for (auto const& status : facts.engines)
    for (auto const& issue : status.issues)
      if (pred(issue)) return true;
  return false;
}

bool plan_has_setup_issue(StateFacts const& facts) {
  for (auto const& issue : facts.plan_issues)
    if (issue.category != "code") return true;
  return false;
}

// A string member of an object; empty for a missing member, a member of
// another type or a value that is no object.
std::string text_member(json const* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return {};
  return lsp::string_at(*object, key).value_or("");
}

double two_decimals(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

// ---- State ----

std::string_view state_name(State state) {
  static constexpr std::string_view NAMES[] = {"starting", "loading", "preparing", "ready", "degraded"};
  auto value = static_cast<std::int32_t>(state);
  if (value < 0 || value > 4) return "error";
  return NAMES[value];
}

State compute_state(StateFacts const& facts) {
  if (facts.core && facts.core->incompatible) return State::error;
  if (!facts.has_model) {
    if (facts.model_loading) return State::loading;
    if (!facts.serving_without_model) return State::starting;
  }
  if (facts.model_loading) return State::loading;
  if (facts.core && facts.core->preparing) return State::preparing;
  // A core engine still starting serves nothing yet: "ready" now would be
  // followed by "preparing" once it reads the first files. One held from
  // starting by a problem (a full volume) is not about to serve.
  if (facts.core && facts.core->state == "starting" &&
      std::ranges::all_of(facts.core->issues, [](auto const& issue) { return is_code(issue); }))
    return State::preparing;
  if (facts.sdk_missing) return State::degraded;
  if (any_engine_issue(facts, [](auto const& issue) { return !is_code(issue); })) return State::degraded;
  if (plan_has_setup_issue(facts)) return State::degraded;
  if (!facts.model_issues.empty()) return State::degraded;
  if (!facts.stale_reason.empty()) return State::degraded;
  return State::ready;
}

bool degraded_only_in_passing(StateFacts const& facts) {
  if (facts.has_model && !facts.model_issues.empty()) return false;
  if (!facts.stale_reason.empty() || facts.sdk_missing || plan_has_setup_issue(facts)) return false;
  if (any_engine_issue(facts, [](auto const& issue) { return !is_code(issue) && !passing(issue); })) return false;
  return any_engine_issue(facts, [](auto const& issue) { return !is_code(issue) && passing(issue); });
}

void arm(std::optional<TimePoint>& deadline, TimePoint t) {
  if (!deadline || t < *deadline) deadline = t;
}

std::optional<State> StateHold::decide(StateFacts const& facts, TimePoint now, std::optional<TimePoint>& deadline) {
  State state = compute_state(facts);
  if (state == State::degraded && shown_ != State::degraded) {
    if (!degraded_since_) degraded_since_ = now;
    auto end = *degraded_since_ + (degraded_only_in_passing(facts) ? PASSING_HOLD : DEGRADED_HOLD);
    if (now < end) {
      arm(deadline, end);
      return std::nullopt;
    }
  }
  if (state != State::degraded) degraded_since_.reset();

  if (state == State::preparing) {
    if (was_ready_ && (shown_ == State::ready || shown_ == State::degraded)) {
      if (!preparing_since_) preparing_since_ = now;
      auto end = *preparing_since_ + PREPARING_HOLD;
      if (now < end) {
        arm(deadline, end);
        state = shown_;
      }
    }
    shown_ = state;
    return state;
  }

  preparing_since_.reset();
  if ((state == State::ready || state == State::degraded) && (!facts.core || facts.core->accepting)) was_ready_ = true;
  shown_ = state;
  return state;
}

// ---- Work-done progress ----

void Progress::update(State state, std::optional<engine::EngineStatus> const& core, bool producer_known,
                      json const& initialize_params, std::string_view key, ClientSink& sink) {
  json const* support = lsp::find_path(initialize_params, {"capabilities", "window", "workDoneProgress"});
  if (support == nullptr || !support->is_boolean() || !support->get<bool>()) return;

  if (static_cast<std::int32_t>(state) >= static_cast<std::int32_t>(State::ready)) {
    if (!token_.empty()) {
      sink.notify("$/progress", {{"token", token_}, {"value", {{"kind", "end"}}}});
      token_.clear();
      message_.clear();
    }
    return;
  }

  std::string message;
  std::optional<std::uint64_t> percentage;
  if (state == State::preparing) {
    if (core && core->to_prepare > 0) {
      message = std::format("preparing modules {}/{}", core->prepared, core->to_prepare);
      percentage = core->prepared * 100 / core->to_prepare;
    } else {
      message = "preparing modules";
    }
  } else {
    message = producer_known ? "asking the build tool about the project" : "reading the project";
  }

  if (token_.empty()) {
    token_ = status_progress_token(key);
    // The answer to create is not awaited: the begin follows at once.
    sink.send(lsp::make_request(std::format("w:{}:p", key), "window/workDoneProgress/create", {{"token", token_}}));
    json value = {{"kind", "begin"}, {"title", "marnel"}, {"message", message}, {"cancellable", false}};
    if (percentage) value["percentage"] = *percentage;
    sink.notify("$/progress", {{"token", token_}, {"value", std::move(value)}});
    message_ = std::move(message);
    return;
  }
  if (message == message_) return;
  json value = {{"kind", "report"}, {"message", message}};
  if (percentage) value["percentage"] = *percentage;
  sink.notify("$/progress", {{"token", token_}, {"value", std::move(value)}});
  message_ = std::move(message);
}

// ---- Startup records ----

Startup Startup::begin(TimePoint now, std::chrono::system_clock::time_point wall) {
  Startup startup;
  startup.began = now;
  startup.began_text = utc_seconds_text(wall);
  return startup;
}

double Startup::seconds_since(TimePoint now) const {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - began).count()) / 1e9;
}

json startup_json(Startup const& startup, std::optional<engine::EngineStatus> const& core) {
  json record = {{"began", startup.began_text}, {"origin", startup.origin}, {"state", startup.state}};
  auto put = [&](char const* key, std::optional<double> seconds) {
    if (seconds) record[key] = two_decimals(*seconds);
  };
  put("modelSeconds", startup.model_seconds);
  put("engineSeconds", startup.engine_seconds);
  put("firstDiagnosticsSeconds", startup.first_diagnostics_seconds);
  put("firstCompletionSeconds", startup.first_completion_seconds);
  put("readySeconds", startup.ready_seconds);
  if (core) {
    // Builds by module beside the rebuilds by cause: the two are counted
    // from different lines of clangd and need not agree.
    std::uint64_t built = 0;
    json by_module = json::object();
    for (auto const& [module, count] : core->module_builds) {
      built += count;
      by_module[module] = count;
    }
    record["modulesBuilt"] = built;
    record["builtByModule"] = std::move(by_module);
    record["rebuilds"] = core->rebuilds;
    record["restarts"] = core->restarts;
  }
  return record;
}

std::string seconds_text(std::optional<double> seconds) {
  return seconds ? std::format("{:.1f} s", *seconds) : std::string("-");
}

TimePoint say_startup(Startup& startup, State state, TimePoint now, std::optional<engine::EngineStatus> const& core,
                      std::string_view root, std::string_view cache_directory, Journal& journal) {
  startup.said = true;
  startup.ready_seconds = startup.seconds_since(now);
  startup.state = std::string(state_name(state));
  json record = startup_json(startup, core);

  std::string built = "?";
  if (auto const* count = lsp::find(record, "modulesBuilt")) {
    built = count->dump();
    std::string list;
    for (auto const& [module, times] : record["builtByModule"].items())
      list += std::format("{}{} {}", list.empty() ? "" : ", ", times.get<std::uint64_t>(), module);
    if (!list.empty()) built += std::format(" ({})", list);
  }
  std::uint64_t restarts = core ? core->restarts : 0;
  base::log::info(
      "startup ({}): model {} {} \u00b7 engine {} \u00b7 first diagnostics {} \u00b7 first completion {} \u00b7 "
      "modules built {} \u00b7 restarts {} \u00b7 {} {}",
      root, startup.origin.empty() ? std::string("none") : startup.origin, seconds_text(startup.model_seconds),
      seconds_text(startup.engine_seconds), seconds_text(startup.first_diagnostics_seconds),
      seconds_text(startup.first_completion_seconds), built, restarts, startup.state,
      seconds_text(startup.ready_seconds));
  journal.add("startup", record);

  std::string path = base::join_path(cache_directory, "startups.json", base::host_path_style());
  json records = json::array();
  if (auto text = os::fs::read(os::fs::from_utf8(path))) {
    if (auto parsed = lsp::parse(*text); parsed && parsed->is_array()) records = std::move(*parsed);
  }
  records.push_back(std::move(record));
  while (records.size() > STARTUPS_KEPT) records.erase(records.begin());
  // Written as the server becomes ready, while the editor's first requests
  // wait on the session thread; a history a power loss empties starts again.
  (void)os::fs::write_atomic_private(os::fs::from_utf8(path), lsp::dump(records), os::fs::durability::unflushed);
  return now + std::chrono::seconds(600);
}

// ---- About and profile records ----

std::string version_mismatch(json const& initialize_params) {
  json const* wanted = lsp::find_path(initialize_params, {"initializationOptions", "extensionVersion"});
  if (wanted == nullptr || !wanted->is_string()) return {};
  auto version = wanted->get<std::string>();
  if (version.empty() || version == base::VERSION) return {};
  return std::format(
      "the editor extension is {} but the server it started is marnel {}; reinstall the extension or remove the "
      "other server",
      version, base::VERSION);
}

json about_json(AboutFacts const& facts) {
  json const& params = params_or_null(facts.initialize_params);
  json about = {{"server", base::VERSION}, {"platform", base::platform_name()}, {"startedAt", facts.started_at}};
  std::string extension = text_member(lsp::find(params, "initializationOptions"), "extensionVersion");
  if (!extension.empty()) about["extension"] = extension;
  if (json const* client = lsp::find(params, "clientInfo"); client != nullptr && client->is_object())
    about["editor"] = {{"name", text_member(client, "name")}, {"version", text_member(client, "version")}};
  if (!facts.has_core) {
    about["engine"] = {{"name", "none"}};
  } else {
    json engine = {{"name", facts.core.engine}, {"version", facts.core.version}, {"restarts", facts.core.restarts}};
    if (facts.identity) {
      engine["build"] = facts.identity->engine_version;
      engine["features"] = static_cast<std::uint64_t>(facts.identity->features.size());
    }
    if (facts.core.module_workers)
      engine["moduleBuilds"] = {{"workers", *facts.core.module_workers},
                                {"ownedCache", facts.core.owned_module_cache.value_or(false)}};
    about["engine"] = std::move(engine);
  }
  if (!facts.kit.empty()) about["kit"] = facts.kit;
  if (facts.zuvo_source) about["zuvo"] = facts.zuvo_version;
  if (auto mismatch = version_mismatch(params); !mismatch.empty()) about["mismatch"] = mismatch;
  if (facts.cache_dev_drive) about["cacheDevDrive"] = *facts.cache_dev_drive;
  return about;
}

std::string profile_label(ModelProfile const& model) {
  if (model.kind != "semantic-kit") return std::format("{} \u00b7 {} ({})", model.compiler, model.stdlib, model.target);
  if (model.target.empty()) return std::format("{} (no usable compiler and no semantic kit)", model.stdlib);
  return std::format("{} (semantic kit, {})", model.stdlib, model.target);
}

json profile_json(ProfileFacts const& facts) {
  if (facts.model) {
    json profile = {{"kind", facts.model->kind}, {"stdlib", facts.model->stdlib}, {"target", facts.model->target}};
    if (!facts.model->compiler.empty()) profile["compiler"] = facts.model->compiler;
    if (!facts.plan_standard.empty()) profile["standard"] = facts.plan_standard;
    return profile;
  }
  if (facts.kit) {
    return {{"kind", "semantic-kit"},
            {"stdlib", std::format("{} {}", facts.kit->stdlib_name, facts.kit->stdlib_version)},
            {"target", facts.kit->target}};
  }
  return {{"kind", "semantic-kit"}, {"stdlib", "unknown"}, {"target", base::platform_name()}};
}

// ---- Status notification ----

std::string_view command_title(std::string_view command) {
  if (command == "marnel.exportDiagnosticBundle") return "Export Diagnostic Bundle";
  if (command == "marnel.restartServer") return "Restart Server";
  if (command == "marnel.restartClangd") return "Restart clangd";
  if (command == "marnel.showLogs") return "Show Logs";
  return "Fix";
}

void add_issue(json& issues, std::string_view code, std::string_view message, std::string_view command,
               std::string_view title, std::string_view category, std::size_t cap) {
  if ((issues.is_array() || issues.is_object()) && issues.size() >= cap) return;
  json entry = {{"code", code}, {"message", message}, {"category", category}};
  if (!command.empty()) entry["command"] = {{"title", title}, {"command", command}};
  issues.push_back(std::move(entry));
}

namespace {

bool just_added(json const& issues, std::size_t before, std::string_view code) {
  return issues.size() > before && issues.back()["code"] == code;
}

json status_issues(StatusFacts const& facts) {
  json issues = json::array();
  bool untrusted = !facts.trusted;
  bool kit_missing = !facts.wanted_kit_target.empty() && facts.has_model && facts.model_uses_kit;
  // The workspace's own setup problems come last in the list; room is kept
  // for them however many issues the engines report.
  std::size_t own = std::size_t{untrusted} + std::size_t{facts.sdk_missing} + std::size_t{kit_missing} +
                    std::size_t{!facts.cache_unusable.empty()};
  std::size_t cap = ISSUES_CAP - own;

  for (auto const& status : facts.engines)
    for (auto const& issue : status.issues)
      add_issue(issues, issue.code, issue.message, issue.command, command_title(issue.command), issue.category, cap);
  if (!facts.stale_reason.empty()) {
    add_issue(issues, "model-stale",
              std::format("{}. It may also be an older build tool: updating it is worth trying", facts.stale_reason),
              "marnel.showLogs", "Show Logs", "project", cap);
  }
  if (!facts.needs_download.empty()) {
    std::size_t before = issues.size();
    add_issue(issues, "producer-needs-download",
              std::format("the build description needs a download: {}. The project is served from its sources "
                          "meanwhile; fetch it here, or run the build tool in your terminal (the description is read "
                          "again when that is done). It may also be an older build tool: updating it is worth trying",
                          facts.needs_download),
              "marnel.runBuildToolInTerminal", "Run in Terminal", "environment", cap);
    if (just_added(issues, before, "producer-needs-download"))
      issues.back()["askOnline"] = facts.ask_before_download && !facts.online_run && facts.needs_download_offline;
  }
  if (!facts.install_failed.empty()) {
    add_issue(issues, "producer-install-failed",
              std::format("the build description could not be made: {}. The project is served from its sources "
                          "meanwhile; run the build tool in your terminal to see it in full (the description is read "
                          "again when that is done)",
                          facts.install_failed),
              "marnel.runBuildToolInTerminal", "Run in Terminal", "environment", cap);
  }
  if (facts.online_run && facts.model_loading) {
    add_issue(issues, "producer-online",
              std::format("fetching what the build description of {} needs; the project is served from its sources "
                          "meanwhile",
                          base::file_name(facts.root_path)),
              "marnel.showLogs", "Show Logs", "environment", cap);
  }
  if (facts.slow_producer) {
    add_issue(issues, "producer-slow",
              std::format("reading the build description ({}, {} s)", facts.slow_producer->kind,
                          facts.slow_producer->elapsed_ms / 1000),
              "marnel.showLogs", "Show Logs", "project", cap);
  }
  for (auto const& issue : facts.model_issues) {
    if (issue.code == "producer-needs-download" || issue.code == "producer-install-failed") continue;
    bool generated = issue.code == "generated-files-missing";
    add_issue(issues, issue.code, issue.message, generated ? "marnel.runBuildToolInTerminal" : "marnel.showLogs",
              generated ? "Build in Terminal" : "Fix", generated ? "environment" : "project", cap);
  }
  for (auto const& issue : facts.plan_issues) {
    if (issue.code == "sdk-missing") continue;
    add_issue(issues, issue.code, std::format("{} ({})", issue.message, base::file_name(issue.file)), "", "Fix",
              issue.category, cap);
  }
  if (!facts.cache_unusable.empty())
    add_issue(issues, "cache-unusable", facts.cache_unusable, "marnel.showLogs", "Show Logs", "environment");
  if (untrusted) {
    add_issue(issues, "untrusted-workspace", "the workspace is not trusted: build tools and compilers are not run", "",
              "Fix", "environment");
  }
  if (facts.sdk_missing) {
    add_issue(issues, "sdk-missing", "the macOS SDK was not found; install the Command Line Tools",
              "marnel.installCommandLineTools", "Install Command Line Tools", "environment");
  }
  if (kit_missing) {
    std::size_t before = issues.size();
    add_issue(issues, "kit-missing", facts.kit_missing_message, "marnel.installKit", "Install Kit", "environment");
    if (just_added(issues, before, "kit-missing")) {
      json& entry = issues.back();
      entry["kit"] = {{"target", facts.wanted_kit_target},
                      {"package", std::format("marnel-kit-{}", facts.wanted_kit_target)},
                      {"version", facts.kit_version},
                      {"command", facts.kit_install_command}};
      entry["askInstall"] = !facts.kit_installing;
      if (facts.kit_installing) entry["installing"] = true;
    }
  }
  return issues;
}

json status_notices(StatusFacts const& facts) {
  json notices = json::array();
  auto notice = [&](std::string_view code, std::string_view message) {
    notices.push_back({{"code", code}, {"message", message}});
  };
  for (auto const& n : facts.model_notices) notice(n.code, n.message);
  if (!facts.kit_notice.empty()) notice("kit-version-mismatch", facts.kit_notice);
  if (!facts.payload_notice.empty()) notice("payload-corrupt", facts.payload_notice);
  if (auto mismatch = version_mismatch(params_or_null(facts.initialize_params)); !mismatch.empty())
    notice("version-mismatch", mismatch);
  if (!facts.build_program_failed.empty()) notice("build-program-failed", facts.build_program_failed);
  if (!facts.build_program_held.empty()) notice("build-program-held", facts.build_program_held);
  for (auto const& source : facts.shadowed)
    notices.push_back(
        {{"code", "shadowed-source"}, {"kind", source.kind}, {"file", source.file}, {"message", source.message}});
  for (auto const& note : facts.formatting_notes) {
    if (note.path.empty()) continue;
    notices.push_back({{"code", "not-formatted"},
                       {"file", note.path},
                       {"message", std::format("{} is not formatted: {}", base::file_name(note.path), note.note)}});
  }
  if (facts.shared_lease)
    notice("shared-workspace",
           "another marnel instance serves this workspace; this one keeps a private cache and "
           "starts cold");
  for (auto const& status : facts.engines)
    for (auto const& n : status.notices) notice(n.code, n.message);

  // Informational entries are not worth an unbounded status: past the cap
  // one entry says how many were left out.
  if (notices.size() > NOTICES_CAP) {
    std::size_t more = notices.size() - NOTICES_CAP;
    notices.erase(notices.begin() + static_cast<std::ptrdiff_t>(NOTICES_CAP), notices.end());
    notice("more-notices", std::format("{} more notices are not shown", more));
  }
  return notices;
}

}  // namespace

json status_json(StatusFacts const& facts, State shown) {
  json project = {{"root", facts.root_uri}, {"source", facts.has_model ? facts.source_kind : "inferred"}};
  if (facts.has_model) {
    project["level"] = facts.level;
    project["tier"] = facts.tier;
  }
  json engines = json::array();
  for (auto const& status : facts.engines)
    engines.push_back(
        {{"name", status.engine}, {"version", status.version}, {"role", status.role}, {"state", status.state}});

  json status = {
      {"state", state_name(shown)},
      {"project", std::move(project)},
      {"profile", facts.profile},
      {"engine", facts.core ? json{{"name", facts.core->engine}, {"version", facts.core->version}}
                            : json{{"name", "none"}, {"version", ""}}},
      {"engines", std::move(engines)},
      {"issues", status_issues(facts)},
      {"about", facts.about},
  };
  if (facts.target_selection.is_object()) status["targetSelection"] = facts.target_selection;
  if (json notices = status_notices(facts); !notices.empty()) status["notices"] = std::move(notices);
  if (!facts.online_run_record.is_null()) status["onlineRun"] = facts.online_run_record;
  if (!facts.kit_install_record.is_null()) status["kitInstall"] = facts.kit_install_record;
  if (facts.core && facts.core->to_prepare > 0)
    status["progress"] = {{"done", facts.core->prepared}, {"total", facts.core->to_prepare}};
  if (facts.cache.is_object()) status["cache"] = facts.cache;
  return status;
}

std::optional<std::string> one_engine_per_file_advice(json const& initialize_params) {
  if (text_member(lsp::find(initialize_params, "initializationOptions"), "conflictArbitration") == "client")
    return std::nullopt;
  std::string name = text_member(lsp::find(initialize_params, "clientInfo"), "name");
  std::string message =
      "marnel runs clangd itself with the module database it built, so another C or C++ language server over the "
      "same files means two engines answering.";
  if (name == "Zed") {
    message +=
        " In Zed's settings.json: \"languages\": {\"C++\": {\"language_servers\": [\"marnel\", \"!clangd\"]}, "
        "\"C\": {\"language_servers\": [\"marnel\", \"!clangd\"]}}";
  } else {
    message += " Put marnel first and disable the editor's own clangd for C and C++.";
  }
  return message;
}

std::optional<std::string> cpp_language_server_among(std::span<std::string const> names) {
  for (std::string const& name : names) {
    if (name.starts_with("clangd") || name == "ccls" || name == "cquery" || name.starts_with("cpptools")) return name;
  }
  return std::nullopt;
}

bool StatusSender::offer(std::string text, State state, TimePoint now, std::optional<TimePoint>& deadline) {
  if (text == text_) {
    deadline.reset();
    return false;
  }
  if (at_ && state_ == state && now - *at_ < WINDOW) {
    if (!deadline) deadline = *at_ + WINDOW;
    return false;
  }
  deadline.reset();
  text_ = std::move(text);
  state_ = state;
  at_ = now;
  return true;
}

void StatusReporter::update(StatusFacts const& facts, TimePoint now, std::string_view cache_directory, Journal& journal,
                            ClientSink& sink, Hooks const& hooks) {
  if (!facts.allowed || facts.held) return;
  if (hooks.request_auto_bundles) hooks.request_auto_bundles();
  auto shown = hold_.decide(facts, now, deadline_);
  if (!shown) return;
  json const& params = params_or_null(facts.initialize_params);
  progress_.update(*shown, facts.core, facts.producer_known, params, facts.key, sink);

  if (*shown == State::ready || *shown == State::degraded) {
    // Said only when another server is seen: at nearly every start there is
    // none, and advice about a conflict that is not there is noise.
    if (!told_one_engine_per_file_) {
      told_one_engine_per_file_ = true;
      std::optional<std::string> other = hooks.other_language_server ? hooks.other_language_server() : std::nullopt;
      if (other) {
        base::log::info("{} runs beside this server", *other);
        if (auto advice = one_engine_per_file_advice(params))
          sink.notify("window/showMessage", {{"type", 3}, {"message", *advice}});
      }
    }
    if (!startup_.said)
      health_at_ = say_startup(startup_, *shown, now, facts.core, facts.root_path, cache_directory, journal);
  }

  json status = status_json(facts, *shown);
  if (hooks.attach_auto_bundles) hooks.attach_auto_bundles(status["issues"]);
  if (!sender_.offer(lsp::dump(status), *shown, now, deadline_)) return;
  if (hooks.status_file) hooks.status_file(status);
  if (facts.to_client) sink.notify("cxxModules/status", status);
  last_status_ = std::move(status);
}

// ---- The server report and log files ----

namespace {

constexpr int LOG_FILE_COPIES = 2;
constexpr std::uint64_t REPORT_LOG_LINES = 300;

std::string utc_now(std::string_view format) {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return std::vformat(format, std::make_format_args(now));
}

std::string_view level_name(base::log::Level level) {
  switch (level) {
    case base::log::Level::debug: return "debug";
    case base::log::Level::info: return "info";
    case base::log::Level::warning: return "warning";
    case base::log::Level::error: return "error";
    case base::log::Level::off: return "off";
  }
  return "?";
}

}  // namespace

std::string open_log_file(std::string_view prefix, std::uint64_t keep) {
  std::string const logs = base::join_path(base::cache_directory(), "logs", base::host_path_style());
  std::error_code ec;
  std::filesystem::create_directories(os::fs::from_utf8(logs), ec);

  // A generation is a file and its rotated copies, keyed by the name up to
  // ".log"; keys of one prefix sort by time.
  std::string const stem = std::string(prefix) + "-";
  std::map<std::string, std::vector<std::string>, std::greater<>> generations;
  for (std::string const& entry : base::children(logs)) {
    std::string_view const name = base::file_name(entry);
    std::size_t const log = name.find(".log");
    if (!name.starts_with(stem) || log == std::string_view::npos) continue;
    generations[std::string(name.substr(0, log))].push_back(entry);
  }
  std::uint64_t count = 0;
  for (auto const& [key, paths] : generations) {
    if (++count < keep) continue;
    for (std::string const& path : paths) std::filesystem::remove_all(os::fs::from_utf8(path), ec);
  }

  std::string const hex = os::random::hex(2).value_or("");
  std::string const name = std::format("{}-{}-{}.log", prefix, utc_now("{:%Y%m%d-%H%M%S}"), hex);
  std::string const path = base::join_path(logs, name, base::host_path_style());
  if (!base::log::add_file(path, LOG_FILE_BYTES, LOG_FILE_COPIES)) return {};
  return path;
}

namespace {

constexpr std::size_t PLAN_LIST_CAP = 100;

template <typename T, typename F>
lsp::json first_of(std::vector<T> const& items, F&& each) {
  lsp::json out = lsp::json::array();
  for (std::size_t i = 0; i < items.size() && i < PLAN_LIST_CAP; ++i) out.push_back(each(items[i]));
  return out;
}

lsp::json texts(std::vector<std::string> const& items) {
  lsp::json out = lsp::json::array();
  for (std::string const& item : items) out.push_back(item);
  return out;
}

}  // namespace

lsp::json plan_report(normalize::EnginePlan const& plan) {
  return {
      {"context", plan.context.empty() ? std::string("default") : plan.context},
      {"entries", plan.entries.size()},
      {"languageStandard", plan.language_standard},
      {"standardsSeen", texts(plan.standards_seen)},
      {"standardsRaised", plan.standards_raised},
      {"standardAssumed", plan.standard_assumed},
      {"stdUnits", plan.std_units},
      {"stdFollows", plan.std_follows},
      {"standIns", texts(plan.stand_ins)},
      {"openSources", texts(plan.open_sources)},
      {"leftOutCount", plan.left_out.size()},
      {"leftOut", first_of(plan.left_out, [](std::string const& file) { return lsp::json(file); })},
      {"shadowed", first_of(plan.shadowed,
                            [](normalize::ShadowedSource const& s) {
                              return lsp::json{{"file", s.file}, {"module", s.module}, {"provider", s.provider},
                                               {"kind", s.kind}, {"step", s.step},     {"stated", s.stated}};
                            })},
      {"issueCount", plan.issues.size()},
      {"issues", first_of(plan.issues,
                          [](normalize::PlanIssue const& i) {
                            return lsp::json{
                                {"code", i.code}, {"message", i.message}, {"file", i.file}, {"module", i.module}};
                          })},
  };
}

lsp::json project_report(project::ProjectModel const& model) {
  lsp::json toolchains = lsp::json::array();
  for (auto const& [id, toolchain] : model.database.toolchains) toolchains.push_back(id);
  auto issues = [](std::vector<project::ModelIssue> const& list) {
    lsp::json out = lsp::json::array();
    for (auto const& issue : list) out.push_back({{"code", issue.code}, {"message", issue.message}});
    return out;
  };
  return {
      {"source", project::to_string(model.source)},
      {"level", model.level},
      {"tier", model.tier},
      {"sets", model.database.sets.size()},
      {"toolchains", std::move(toolchains)},
      {"issues", issues(model.issues)},
      {"notices", issues(model.notices)},
      {"producer", model.producer},
      {"producerVersion", model.producer_version},
  };
}

lsp::json make_report(lsp::json roots, lsp::json client, std::string_view engine, engine::PayloadPaths const& payload,
                      std::vector<std::pair<std::string, std::string>> const& problems, std::chrono::nanoseconds uptime,
                      lsp::json settings) {
  lsp::json report = lsp::json::object();
  report["generatedAt"] = utc_now("{:%FT%TZ}");
  report["server"] = {
      {"name", "marnel"},
      {"version", std::string(base::VERSION)},
      {"platform", base::platform_name()},
      {"uptimeSeconds", std::chrono::duration_cast<std::chrono::seconds>(uptime).count()},
      {"logLevel", level_name(base::log::level())},
      {"logFile", base::log::file_path()},
      {"sandbox", toolrun::sandbox().empty() ? lsp::json(nullptr) : lsp::json(toolrun::sandbox())},
  };
  report["client"] = std::move(client);
  report["engine"] = engine;
  report["payload"] = {
      {"directory", payload.payload},
      {"clangd", payload.engine_program},
      {"clangdVersion", payload.engine_version},
      {"kit", payload.kit},
      {"kits", payload.kit_roots},
      {"kitNotice", payload.kit_problem},
      {"platform", payload.platform},
      {"platforms", payload.platforms},
      {"corrupt", !problems.empty()},
      {"clangdFrom", engine::to_string(payload.clangd_from)},
  };
  lsp::json found = lsp::json::array();
  for (auto const& [file, problem] : problems) found.push_back({{"file", file}, {"problem", problem}});
  report["payload"]["problems"] = std::move(found);
  report["roots"] = std::move(roots);
  report["settings"] = std::move(settings);
  lsp::json tail = lsp::json::array();
  for (std::string& line : base::log::recent(REPORT_LOG_LINES)) tail.push_back(std::move(line));
  report["logTail"] = std::move(tail);
  // Settings and compile arguments pass through here before the report
  // reaches the editor, a bundle or a terminal: no secret is shown, even in
  // a report asked for unredacted, which keeps paths and names as they are.
  return bundle::mask_outgoing_secrets(report);
}

}  // namespace orchestrator
