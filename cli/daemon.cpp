#include "cli/daemon.h"

#include <format>
#include <map>
#include <memory>

#include "ai/mcp/daemon_client.h"
#include "base/log.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/dispatch.h"
#include "cli/options.h"
#include "cli/query_run.h"
#include "config/registry.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using cmdline::App;
using cmdline::detail::ParsedArgs;

constexpr std::string_view MODEL_SOURCE_HELP =
    "The model cxx_review may use besides the agent: gateway or mcp-sampling (default none)";
constexpr std::string_view TOOL_TIMEOUT_HELP = "Seconds a tool call waits for the engines (default 120)";
constexpr std::string_view WORKSPACE_ROOT_HELP = "Workspace root (default: the current directory)";
constexpr std::chrono::milliseconds START_LIMIT{60000};

std::string daemon_root(ParsedArgs const& args) {
  return args.value("root") ? absolute(*args.value("root")) : base::current_directory();
}

void run_action(ParsedArgs const& args, int& code) {
  if (!args.value("log-level")) base::log::set_level(base::log::Level::info);
  apply_log_level(args);
  auto model = model_settings(args, "model-source");
  ai::mcp::DaemonOptions options;
  options.kernel.session = session_options(args);
  options.kernel.root = daemon_root(args);
  options.tool_timeout_seconds = seconds_option(args, "tool-timeout", std::chrono::seconds(120)).count();
  options.model = model ? std::move(*model) : ai::model::ModelSettings{};
  options.idle_minutes =
      std::max<std::int64_t>(seconds_option(args, "idle-minutes", std::chrono::seconds(30)).count(), 1);
  code = ai::mcp::run_daemon(options);
}

void start_action(ParsedArgs const& args, int& code) {
  std::string root = daemon_root(args);
  if (auto info = ai::mcp::find_daemon(root); info && ai::mcp::control(*info, "status")) {
    (void)os::stdio::write_output(lsp::dump(lsp::json{{"port", info->port}, {"root", info->root}, {"started", false}}) +
                                  "\n");
    code = EXIT_OK;
    return;
  }
  auto options = session_options(args);
  auto started = ai::mcp::find_or_start_daemon(options.self_command, root, daemon_arguments(args), START_LIMIT);
  if (!started) {
    (void)os::stdio::write_error(std::format("daemon start: {}\n", started.error().message));
    code = EXIT_UNABLE;
    return;
  }
  (void)os::stdio::write_output(
      lsp::dump(lsp::json{{"port", started->port}, {"root", started->root}, {"started", true}}) + "\n");
  code = EXIT_OK;
}

void control_action(ParsedArgs const& args, int& code, std::string_view method) {
  std::string root = daemon_root(args);
  auto info = ai::mcp::find_daemon(root);
  if (!info) {
    (void)os::stdio::write_error(std::format("no daemon serves {}\n", root));
    code = EXIT_NEGATIVE;
    return;
  }
  auto reply = ai::mcp::control(*info, method);
  if (!reply) {
    (void)os::stdio::write_error(std::format("daemon {}: {}\n", method, reply.error().message));
    code = EXIT_UNABLE;
    return;
  }
  (void)os::stdio::write_output(json_text(*reply));
  code = EXIT_OK;
}

}  // namespace

std::vector<std::string> daemon_arguments(ParsedArgs const& args) {
  std::vector<std::string> out;
  for (config::settings::Setting const& row : config::settings::registry()) {
    if (row.surface != config::settings::Surface::server || row.commandLine.empty()) continue;
    std::string name = row.commandLine.substr(2);
    if (row.kind == config::settings::Kind::boolean) {
      if (args.is_flag_set(name)) out.push_back(row.commandLine);
    } else if (row.kind == config::settings::Kind::list && row.commandLineRepeatable) {
      for (std::string const& value : args.option_or_empty(name).values) {
        out.push_back(row.commandLine);
        out.push_back(value);
      }
    } else if (auto value = args.value(name)) {
      out.push_back(row.commandLine);
      out.push_back(*value);
    }
  }
  for (char const* name :
       {"model-source", "model-gateway", "model-name", "model-budget", "idle-minutes", "tool-timeout"}) {
    if (auto value = args.value(name)) {
      out.push_back(std::format("--{}", name));
      out.push_back(*value);
    }
  }
  for (std::string const& value : args.option_or_empty("model-exclude").values) {
    out.emplace_back("--model-exclude");
    out.push_back(value);
  }
  return out;
}

App daemon_command(bool& handled, int& code) {
  auto table = std::make_shared<ActionTable>();
  App daemon("daemon");
  daemon.description("The workspace daemon that MCP connections share: run, start, status, stop");
  std::pair<std::string_view, std::string_view> const children[] = {
      {"run", "Serve as the workspace daemon in the foreground"},
      {"start", "Start the workspace daemon in the background, unless one serves the workspace"},
      {"status", "Print the workspace daemon's state"},
      {"stop", "Stop the workspace daemon"},
  };
  for (auto const& [name, description] : children) {
    App child(name);
    child.description(description);
    child.option("root").takes_value(true).help(WORKSPACE_ROOT_HELP);
    if (name == "run" || name == "start") {
      child.option("tool-timeout").takes_value(true).check(cmdline::whole_number()).help(TOOL_TIMEOUT_HELP);
      child.option("idle-minutes")
          .takes_value(true)
          .check(cmdline::whole_number())
          .help("Minutes without a connection before the daemon exits (default 30)");
      add_model_options(child, "model-source", MODEL_SOURCE_HELP);
    }
    // The dispatch has set `handled`; these only choose the code.
    std::string method(name);
    (*table)[method] = [method, &code](ParsedArgs const& args) {
      if (method == "run")
        run_action(args, code);
      else if (method == "start")
        start_action(args, code);
      else
        control_action(args, code, method);
    };
    daemon.subcommand(std::move(child));
  }
  daemon.action(dispatch_action(table, "daemon: run, start, status or stop (marnel daemon --help)", handled, code));
  return daemon;
}

}  // namespace cli
