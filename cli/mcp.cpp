#include "cli/mcp.h"

#include "ai/mcp/daemon_client.h"
#include "ai/mcp/server.h"
#include "base/log.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/options.h"
#include "orchestrator/status/report.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using cmdline::detail::ParsedArgs;

constexpr std::string_view MODEL_SOURCE_HELP =
    "The model cxx_review may use besides the agent: gateway or mcp-sampling (default none)";

}  // namespace

cmdline::App mcp_command(bool& handled, int& code) {
  cmdline::App mcp("mcp");
  mcp.description("Serve the Model Context Protocol on standard input and output, for coding agents");
  mcp.option("root").takes_value(true).help("Workspace root (default: the current directory)");
  mcp.option("tool-timeout")
      .takes_value(true)
      .check(cmdline::whole_number())
      .help("Seconds a tool call waits for the engines (default 120)");
  mcp.option("daemon").help("Share the workspace daemon's warm session, starting it when none runs");
  add_model_options(mcp, "model-source", MODEL_SOURCE_HELP);
  mcp.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    if (!args.value("log-level")) base::log::set_level(base::log::Level::warning);
    apply_log_level(args);
    auto model = model_settings(args, "model-source");
    if (!model) {
      (void)os::stdio::write_error("mcp: --model-source is none, gateway or mcp-sampling\n");
      code = EXIT_UNABLE;
      return;
    }
    std::string root = args.value("root") ? absolute(*args.value("root")) : base::current_directory();
    if (args.is_flag_set("daemon")) {
      auto session = session_options(args);
      auto info = ai::mcp::find_or_start_daemon(session.self_command, root, daemon_arguments(args),
                                                std::chrono::milliseconds(60000));
      if (info) {
        code = ai::mcp::relay_mcp(*info);
        return;
      }
      base::log::warning("the workspace daemon did not start ({}); serving this connection alone",
                         info.error().message);
    }
    if (std::string path = orchestrator::open_log_file("mcp", 10); !path.empty()) base::log::info("log file {}", path);
    ai::mcp::ServerOptions options;
    options.kernel.session = session_options(args);
    options.kernel.root = root;
    options.tool_timeout_seconds = seconds_option(args, "tool-timeout", std::chrono::seconds(120)).count();
    options.model = std::move(*model);
    code = ai::mcp::run_server(options);
  });
  return mcp;
}

}  // namespace cli
