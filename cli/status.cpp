// The `status` command: which server instances serve a workspace and in
// what state, read from the records the running instances keep in the cache
// folder, together with the facts an editor extension needs (the server's
// version and platform, the engine payload, the semantic kit, the editor
// actions). It writes nothing, takes no lease and starts no engine.
#include "cli/status.h"

#include <chrono>
#include <format>
#include <string>
#include <vector>

#include "base/home.h"
#include "base/path.h"
#include "base/version.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "engine/payload.h"
#include "orchestrator/cache/instance.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using json = lsp::json;

// An instance record counts while it is younger than this and its process
// runs.
constexpr std::int64_t LIVE_MS = 30000;

std::vector<std::string> const CAPABILITIES = {"status", "kit-install", "module-graph", "other-cpp-features"};

base::PathStyle host_style() {
  return os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
}

std::optional<json> read_json(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return std::nullopt;
  json parsed = json::parse(*text, nullptr, false, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A member of an object, or null when the object or the member is missing.
json const& member(json const& object, std::string_view key) {
  static json const NONE;
  if (!object.is_object()) return NONE;
  auto found = object.find(key);
  return found == object.end() ? NONE : *found;
}

std::string text_of(json const& object, std::string_view key) {
  json const& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::int64_t integer_of(json const& object, std::string_view key) {
  json const& value = member(object, key);
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

int rank(std::string_view coarse) {
  if (coarse == "ready") return 3;
  if (coarse == "starting") return 2;
  if (coarse == "degraded") return 1;
  return 0;
}

struct Instance {
  json record;
  json status_file;  // null when absent
  bool live = false;
};

void action(json& actions, std::string_view id, std::string_view title, std::string_view vscode,
            std::string_view jetbrains = {}, std::string_view nvim = {}, json vscode_arguments = nullptr) {
  json entry = {{"id", id}, {"title", title}};
  if (!vscode.empty()) entry["vscode"] = vscode;
  if (!vscode_arguments.is_null()) entry["vscodeArguments"] = std::move(vscode_arguments);
  if (!jetbrains.empty()) entry["jetbrains"] = jetbrains;
  if (!nvim.empty()) entry["nvim"] = nvim;
  actions.push_back(std::move(entry));
}

void print_text(json const& document) {
  json const& server = document["server"];
  json const& workspace = document["workspace"];
  std::string out = std::format("marnel {} ({})\n", text_of(server, "version"), text_of(server, "platform"));
  out += std::format("workspace {}: {}\n", text_of(workspace, "root"), text_of(workspace, "state"));
  if (workspace.contains("engine"))
    out +=
        std::format("  engine {} {}\n", text_of(workspace["engine"], "name"), text_of(workspace["engine"], "version"));
  // No kit is needed where the build's own compiler serves: say which does.
  if (json const& served = member(workspace["kit"], "servedBy"); served.is_string())
    out += std::format("  kit none in use: {} serves\n", served.get<std::string>());
  else
    out += std::format("  kit {} ({})\n", text_of(workspace["kit"], "name"), text_of(workspace["kit"], "state"));
  if (workspace.contains("zuvo")) out += std::format("  zuvo {}\n", text_of(workspace["zuvo"], "version"));
  for (json const& instance : document["instances"]) {
    std::string editor = instance.contains("editor") ? std::format(" ({})", text_of(instance, "editor")) : "";
    out += std::format("  instance {} {}{}\n", integer_of(instance, "pid"), text_of(instance, "state"), editor);
  }
  (void)os::stdio::write_output(out);
}

}  // namespace

json actions() {
  json list = json::array();
  action(list, "restart", "Restart the language server", "marnel.restartServer", "guild.zuvo.marnel.RestartServer",
         "MarnelRestart");
  action(list, "reload", "Read the build description again", "marnel.reloadBuildDescription", {}, "MarnelReload");
  action(list, "restartEngine", "Restart the engine", "marnel.restartClangd");
  action(list, "resetCache", "Reset the workspace cache", "marnel.resetWorkspaceCache",
         "guild.zuvo.marnel.ResetWorkspaceCache", "MarnelResetCache");
  action(list, "showStatus", "Show the status", {}, {}, "MarnelStatus");
  action(list, "showLog", "Show the log", "marnel.showLogs");
  action(list, "openLogDirectory", "Open the log directory", "marnel.revealCacheDirectory", {}, {},
         json::array({"logs"}));
  action(list, "openCacheDirectory", "Open the workspace cache directory", "marnel.revealCacheDirectory");
  action(list, "collectReport", "Collect a report", "marnel.collectReport");
  action(list, "exportDiagnostics", "Export a diagnostic bundle", "marnel.exportDiagnosticBundle");
  action(list, "selectContext", "Select the analysis context", "marnel.selectContext");
  action(list, "moduleGraph", "Show the module graph", "marnel.showModuleGraph");
  action(list, "runBuildTool", "Run the build tool in a terminal", "marnel.runBuildToolInTerminal");
  action(list, "installTools", "Install the command line tools", "marnel.installCommandLineTools");
  action(list, "reviewRun", "Review the workspace's changes", "marnel.review.run");
  action(list, "reviewClear", "Clear the review", "marnel.review.clear");
  action(list, "turnOffInWorkspace", "Turn off in this workspace", "marnel.turnOffInWorkspace");
  action(list, "turnOnInWorkspace", "Turn on in this workspace", "marnel.turnOnInWorkspace");
  action(list, "turnOffOtherCppFeatures", "Turn off other C++ features", "marnel.turnOffOtherCppFeatures",
         "guild.zuvo.marnel.UseMarnelOnly");
  action(list, "restoreOtherCppFeatures", "Restore other C++ features", "marnel.restoreOtherCppFeatures",
         "guild.zuvo.marnel.RestoreClionEngine");
  return list;
}

std::string coarse(std::string_view state) {
  if (state == "ready") return "ready";
  if (state == "degraded" || state == "error") return "degraded";
  return "starting";
}

json status_document_at(std::string_view root, std::string_view cache, std::int64_t now_ms) {
  base::PathStyle const style = host_style();
  std::string const cache_directory = cache.empty() ? base::cache_directory() : std::string(cache);
  std::string const folder =
      base::join_path(base::join_path(cache_directory, "workspaces", style), project::workspace_key(root), style);
  engine::PayloadRequest request;
  request.engine = "clangd";
  engine::PayloadPaths const payload = engine::resolve_payload(request);

  os::platform const host = os::host();
  json document = {{"schema", 1},
                   {"server",
                    {{"version", std::string(base::VERSION)},
                     {"platform", host == os::platform::windows ? "win32-x64"
                                  : host == os::platform::macos ? "darwin-x64"
                                                                : "linux-x64"},
                     {"payload", payload.payload}}},
                   {"capabilities", json::array()},
                   {"actions", actions()}};
  for (std::string const& capability : CAPABILITIES) document["capabilities"].push_back(capability);
  json workspace = {{"root", root}, {"state", "none"}};

  engine::KitChoice const choice = engine::kit_for_target(payload, "");
  if (!choice.install.empty()) {
    std::string const install = std::format("pelgo install marnel-kit-{}", choice.install);
    workspace["kit"] = {
        {"install", install}, {"name", std::format("marnel-kit-{}", choice.install)}, {"state", "missing"}};
    document["actions"].push_back({{"command", install},
                                   {"id", "installKit"},
                                   {"title", "Install the semantic kit"},
                                   {"vscode", "marnel.installKit"},
                                   {"vscodeArguments", json::array({{{"target", choice.install}}})}});
  } else if (choice.kit) {
    workspace["kit"] = {{"name", choice.kit->name}, {"state", "ok"}};
  } else {
    workspace["kit"] = {{"name", ""}, {"state", "missing"}};
  }

  // The owner's folder first, then the shared instances' in listing order.
  std::vector<std::string> candidates = {folder};
  std::string const instances_folder = base::join_path(folder, "instances", style);
  if (auto names = os::fs::detail::list_directory(os::fs::from_utf8(instances_folder))) {
    for (std::string const& name : *names) {
      std::string const path = base::join_path(instances_folder, name, style);
      if (base::is_directory(path)) candidates.push_back(base::spelled(os::fs::from_utf8(path)));
    }
  }
  std::vector<Instance> found;
  for (std::string const& candidate : candidates) {
    auto record = read_json(base::join_path(candidate, "instance.json", style));
    if (!record) continue;
    Instance instance{std::move(*record), nullptr, false};
    std::int64_t const at = integer_of(instance.record, "at");
    instance.live = now_ms - at < LIVE_MS && !orchestrator::lease_owner_gone(integer_of(instance.record, "pid"),
                                                                             text_of(instance.record, "started"));
    if (auto status = read_json(base::join_path(candidate, "status.json", style)))
      instance.status_file = std::move(*status);
    found.push_back(std::move(instance));
  }

  json summaries = json::array();
  Instance const* selected = nullptr;
  std::string selected_state;
  for (Instance const& instance : found) {
    if (!instance.live) continue;
    json const& status = member(instance.status_file, "status");
    json const& about = member(status, "about");
    std::string const state = coarse(text_of(status, "state"));
    json summary = {
        {"pid", integer_of(instance.record, "pid")}, {"state", state}, {"since", text_of(about, "startedAt")}};
    if (about.is_object() && about.contains("editor")) summary["editor"] = text_of(member(about, "editor"), "name");
    summaries.push_back(std::move(summary));
    if (selected == nullptr || rank(state) > rank(selected_state)) {
      selected = &instance;
      selected_state = state;
    }
  }
  if (!found.empty() && selected == nullptr) workspace["state"] = "stopped";
  if (selected != nullptr) {
    json const& status = member(selected->status_file, "status");
    json const& about = member(status, "about");
    workspace["state"] = selected_state;
    workspace["since"] = text_of(about, "startedAt");
    if (json const& engine = member(status, "engine"); !engine.is_null()) {
      json copy = engine;
      json const& restarts = member(member(about, "engine"), "restarts");
      if (copy.is_object() && !restarts.is_null()) copy["restarts"] = restarts;
      workspace["engine"] = std::move(copy);
    }
    if (json const& kit = member(about, "kit"); !kit.is_null()) workspace["kit"]["inUse"] = kit;
    if (json const& profile = member(status, "profile"); text_of(profile, "kind") == "build-toolchain") {
      std::string const compiler = text_of(profile, "compiler");
      workspace["kit"]["servedBy"] =
          compiler.empty() ? std::string("the build toolchain") : std::format("the build toolchain {}", compiler);
    }
    if (json const& zuvo = member(selected->status_file, "zuvo"); !zuvo.is_null()) workspace["zuvo"] = zuvo;
    json problems = json::array();
    json const& issues = member(status, "issues");
    if (issues.is_array()) {
      for (json const& issue : issues)
        if (issue.is_object())
          problems.push_back({{"code", text_of(issue, "code")}, {"message", text_of(issue, "message")}});
    }
    workspace["problems"] = std::move(problems);
  }
  document["workspace"] = std::move(workspace);
  document["instances"] = std::move(summaries);
  return document;
}

json status_document(std::string_view root, std::string_view cache) {
  auto const now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return status_document_at(root, cache, now);
}

cmdline::App status_command(bool& handled, int& code) {
  cmdline::App app("status");
  app.description("The state of the servers serving a workspace, without starting an engine (S3 section 8)");
  app.option("root").takes_value(true).help("Workspace root (default: the current directory)");
  app.option("format").takes_value(true).check(cmdline::one_of({"text", "json"})).help("text (default) | json");
  app.action([&handled, &code](cmdline::detail::ParsedArgs const& args) {
    handled = true;
    auto const given = args.value("root");
    std::string const root = base::normalize_path(given ? absolute(*given) : base::current_directory(), host_style());
    json const document = status_document(root, "");
    if (args.value("format").value_or("text") == "json") {
      (void)os::stdio::write_output(document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    } else {
      print_text(document);
    }
    code = EXIT_OK;
  });
  return app;
}

}  // namespace cli
