// The `report` command over the headless kernel and the bundle writer.
#include "cli/report.h"

#include <chrono>
#include <format>
#include <string>

#include "base/path.h"
#include "bundle/writer.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "engine/payload.h"
#include "orchestrator/kernel/kernel.h"
#include "orchestrator/payloadcheck.h"
#include "orchestrator/status/report.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using cmdline::App;
using cmdline::detail::ParsedArgs;

constexpr std::chrono::seconds DEFAULT_SETTLE{60};

void print_json(lsp::json const& value) {
  (void)os::stdio::write_output(value.dump(2, ' ', false, lsp::json::error_handler_t::replace) + "\n");
}

void run_report(ParsedArgs const& args, int& code) {
  apply_log_level(args);
  std::string const root = absolute(args.value("root").value_or(base::current_directory()));
  auto const started = std::chrono::steady_clock::now();
  orchestrator::SessionOptions const options = session_options(args);
  auto kernel = orchestrator::Kernel::start({options, root});

  std::int64_t const budget = std::chrono::milliseconds(seconds_option(args, "settle", DEFAULT_SETTLE)).count();
  kernel->wait_until(
      [&] {
        auto core = kernel->workspace().core_engine_status();
        return !core || core->state != "starting";
      },
      budget);
  kernel->wait_settled(budget);

  lsp::json roots = lsp::json::array({kernel->workspace().report()});
  engine::PayloadPaths const payload = engine::resolve_payload(orchestrator::payload_request(options));
  // The kernel checked the payload as it started: its digests are kept, so
  // asking again hashes nothing.
  auto const problems = engine::verify_payload_integrity(payload, orchestrator::payload_integrity_file());
  auto const uptime = std::chrono::steady_clock::now() - started;
  lsp::json report = orchestrator::make_report(std::move(roots), {{"name", "marnel report"}}, options.engine_name,
                                               payload, problems, uptime, options.settings.to_json());
  bool const keep = args.is_flag_set("no-redact");

  if (auto path = args.value("bundle")) {
    bundle::BundleInput input;
    input.report = std::move(report);
    bundle::BundleOptions bundle_options;
    bundle_options.output = absolute(*path);
    bundle_options.redact = !keep;
    bundle_options.hide_project_paths = args.is_flag_set("hide-project-paths");
    bundle_options.source_excerpts = !args.is_flag_set("no-source-excerpts");
    bundle_options.include_dumps = args.is_flag_set("include-dumps");
    bundle_options.size_cap_bytes = bundle::BUNDLE_SIZE_CAP;
    auto result = bundle::write_bundle(input, bundle_options);
    kernel->shut_down();
    if (result) {
      print_json({{"bundle", result->path}, {"bytes", result->bytes}, {"redactions", result->redactions}});
      code = EXIT_OK;
    } else {
      (void)os::stdio::write_error(std::format("report: {}\n", result.error().message));
      print_json({{"error", result.error().message}, {"residue", result.error().residue}});
      code = EXIT_NEGATIVE;
    }
    return;
  }
  kernel->shut_down();
  print_json(keep ? report : bundle::redact_report(report));
  code = EXIT_OK;
}

}  // namespace

App report_command(bool& handled, int& code) {
  App report("report");
  report.description(
      "Load a workspace, let it settle, and print what a bug report needs as JSON (robustness design O3)");
  report.option("root").takes_value(true).help("Workspace root (default: the current directory)");
  report.option("settle")
      .takes_value(true)
      .check(cmdline::whole_number())
      .help("Seconds to wait for the engines to settle first (default 60)");
  report.option("bundle").takes_value(true).help(
      "Write a diagnostic bundle (a zip of the report, environment, logs, incidents and engine databases) here "
      "instead of printing the report");
  report.option("hide-project-paths").help("Replace the workspace's own paths too, with <workspace>");
  report.option("no-source-excerpts").help("Leave out the lines of source an incident carries");
  report.option("include-dumps").help("Include crash dumps in the bundle; they hold memory and cannot be redacted");
  report.option("no-redact")
      .help("Keep user names, paths and secrets as they are, to look at a problem on this machine; never for sharing");
  report.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    run_report(args, code);
  });
  return report;
}

}  // namespace cli
