// The command tree of marnel, its own small commands (`print-environment`,
// `version`, the daemon dispatch) and how the exit code is formed.
#include "cli/commands.h"

#include <algorithm>
#include <format>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/home.h"
#include "base/log.h"
#include "base/version.h"
#include "bundle/secrets.h"
#include "cli/cache.h"
#include "cli/check.h"
#include "cli/daemon.h"
#include "cli/dispatch.h"
#include "cli/mcp.h"
#include "cli/options.h"
#include "cli/query.h"
#include "cli/report.h"
#include "cli/settings.h"
#include "cli/status.h"
#include "cli/verify.h"
#include "config/settings.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/instance.h"
#include "orchestrator/status/report.h"
#include "server/session.h"
#include "tools/toolenv.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using cmdline::App;
using cmdline::detail::ParsedArgs;

// The S1 build-database profile this server reads and writes.
constexpr std::string_view S1_PROFILE_VERSION = "0.2.0";

// The exit code of a command whose output could not be written (1 stays for
// parse errors).
constexpr int OUTPUT_FAILED = 2;

// What an editor starts: the LSP session on standard input and output, with
// a fresh log file; the exit code is the session's.
auto serve_action(bool& handled, int& code) {
  return [&handled, &code](ParsedArgs const& args) {
    handled = true;
    apply_log_level(args);
    // Before the log file, which lies in the cache directory too: another
    // user's directory is never written to.
    if (auto claimed = orchestrator::claim_cache_directory(base::cache_directory());
        !claimed && orchestrator::cache_directory_refused(claimed.error())) {
      base::log::error("{}", claimed.error().message);
      code = 1;
      return;
    }
    if (std::string path = orchestrator::open_log_file("server", 10); !path.empty()) {
      base::log::info("log file {}", path);
    }
    code = server::run_session(session_options(args));
  };
}

}  // namespace

App command_tree(bool& handled, int& code) {
  App root("marnel");
  root.version(base::VERSION).description("Compiler-agnostic C++ modules language server");
  config::settings::add_command_line_options(root);
  root.option("stdio").global(true).help("Accepted for language clients; standard input and output are always used");
  root.option("clientProcessId").takes_value(true).global(true).help("Accepted for language clients; not used");
  // A word that names no command is refused by the parser, so the root
  // serves only when no word was given.
  root.action(serve_action(handled, code));

  App serve("serve");
  serve.description("Serve the Language Server Protocol on standard input and output (the default)");
  serve.action(serve_action(handled, code));
  root.subcommand(std::move(serve));

  root.subcommand(check_command(handled, code));

  App print_environment("print-environment");
  print_environment.description(
      "Print this process's environment as JSON between two marker lines (used to read the login shell's environment)");
  print_environment.arg("marker").required(true);
  print_environment.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    (void)os::stdio::write_output(toolenv::print_environment_text(args.value("marker").value_or("")));
    code = EXIT_OK;
  });
  root.subcommand(std::move(print_environment));

  root.subcommand(report_command(handled, code));

  root.subcommand(model_command(handled, code));

  root.subcommand(mcp_command(handled, code));

  root.subcommand(daemon_command(handled, code));

  root.subcommand(query_command(handled, code));
  root.subcommand(diagnostics_command(handled, code));
  root.subcommand(verify_command(handled, code));
  root.subcommand(impact_command(handled, code));
  root.subcommand(review_command(handled, code));
  root.subcommand(cache_command(handled, code));
  root.subcommand(settings_command(handled, code));
  root.subcommand(status_command(handled, code));

  App version("version");
  version.description("Print the version");
  version.action([&handled](ParsedArgs const&) {
    handled = true;
    (void)os::stdio::write_output(std::format("marnel {} ({}; S1 {}; clangd {})\n", base::VERSION,
                                              base::platform_name(), S1_PROFILE_VERSION, base::CLANGD_VERSION));
  });
  root.subcommand(std::move(version));
  return root;
}

int run(int argc, char const* const* argv) {
  // Before anything is logged: the log hides secrets by the rules the
  // diagnostic bundle uses.
  base::log::set_mask(&bundle::mask_log_message);
  // Nothing a command started runs on after main: the login shell's reader
  // is the one thread the commands leave to the process.
  struct FinishToolEnvironment {
    ~FinishToolEnvironment() { toolenv::finish(); }
  } finish_tool_environment;
  bool handled = false;
  int code = EXIT_OK;
  App const tree = command_tree(handled, code);
  auto parsed = tree.parse(argc, argv);
  if (!parsed) {
    if (int const result = App::finish_failed_parse(parsed.error()); result != 0) return result;
  } else {
    // Every command but these reads what the cache directory holds, so one
    // that someone else could have written is refused before any of it is.
    static constexpr std::string_view CACHELESS[] = {"version", "settings", "print-environment"};
    if (std::ranges::find(CACHELESS, parsed->subcommand_name()) == std::end(CACHELESS)) {
      if (auto checked = orchestrator::check_cache_directory(base::cache_directory()); !checked) {
        (void)os::stdio::write_error(std::format("marnel: {}\n", checked.error().message));
        return EXIT_NEGATIVE;
      }
    }
    tree.run(*parsed);
  }
  // Output that could not be written is a failure, whoever wrote it: the
  // command's action, or the parser's help and version text.
  if (auto failure = os::stdio::output_failure()) {
    (void)os::stdio::write_error(std::format("marnel: the output could not be written: {}\n", failure->message()));
    return OUTPUT_FAILED;
  }
  return handled ? code : 0;
}

}  // namespace cli
