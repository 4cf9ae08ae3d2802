// The loading step the `check` and `model` commands share.
#include "cli/load.h"

#include <memory>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "cli/options.h"
#include "orchestrator/payloadcheck.h"
#include "project/conditions.h"
#include "project/scan.h"
#include "project/sources.h"
#include "spec/database.h"
#include "toolchain/probe.h"
#include "tools/toolenv.h"
#include "zuvolibs/os/fs.h"

namespace cli {

namespace {

// How long the loaders wait: one compiler probe, and the login shell's
// environment.
constexpr std::int64_t PROBE_LIMIT_MS = 20000;
constexpr std::int64_t ENVIRONMENT_WAIT_MS = 10000;

std::int64_t producer_limit_ms(orchestrator::SessionOptions const& options, std::string_view build_tool) {
  if (options.producer_timeout > 0) return options.producer_timeout * 1000;
  return build_tool == "online" ? 600000 : 300000;
}

std::optional<spec::Kit> choose_kit(orchestrator::SessionOptions const& options, engine::PayloadPaths const& payload) {
  if (options.semantic_kit == "off") return std::nullopt;
  std::string target = options.zuvo_target;
  if (target == "auto" || target == "project") target.clear();
  engine::KitChoice choice = engine::kit_for_target(payload, target);
  if (choice.kit) return std::move(choice.kit);
  if (!choice.install.empty()) {
    base::log::warning("the semantic kit for {} is not installed; install it: pelgo install marnel-kit-{}",
                       choice.install, choice.install);
  }
  return std::nullopt;
}

}  // namespace

Loaded load(std::string_view root, cmdline::detail::ParsedArgs const& args, bool tools_may_run) {
  orchestrator::SessionOptions const options = session_options(args);
  Loaded loaded;

  // The version an engine printed is read from the record a session keeps,
  // as a session does, so a query does not start clangd to ask it again.
  engine::PayloadRequest request = orchestrator::payload_request(options);
  request.engine = "clangd";
  loaded.payload = engine::resolve_payload(request);
  loaded.kit = choose_kit(options, loaded.payload);

  base::PathStyle const style = base::host_path_style();
  std::string const cache = base::cache_directory();
  toolchain::ProbeCache probes(base::join_path(cache, "toolchains/probe.json", style));

  std::string const& build_tool = options.build_tool;
  project::LoadOptions load;
  load.trusted = tools_may_run && options.trusted;
  load.cache_directory =
      base::join_path(base::join_path(cache, "workspaces", style), project::workspace_key(root), style);
  load.database = options.database;
  load.compiler = options.compiler;
  load.zuvo_executable = options.zuvo;
  load.discover_compilers = options.discover_compilers;
  load.kit = loaded.kit ? &*loaded.kit : nullptr;
  load.runner = toolchain::process_runner(PROBE_LIMIT_MS);
  load.probe_cache = &probes;
  load.discovery = options.discovery_mode != "off";
  load.providers = options.discovery_providers;
  load.zuvo_target = options.zuvo_target;
  load.run_build_tools = build_tool != "off";
  load.offline = build_tool != "online";
  load.producer_time_limit_ms = producer_limit_ms(options, build_tool);

  toolenv::configure(toolenv::parse_mode(options.tool_environment).value_or(toolenv::Mode::automatic),
                     options.self_command, "");
  if (load.trusted) {
    toolenv::begin();
    load.environment_wait_ms = ENVIRONMENT_WAIT_MS;
  }

  loaded.model = project::load_project(root, load);

  normalize::PlanInput input;
  input.database = &loaded.model.database;
  input.toolchains = &loaded.model.facts;
  input.kit = loaded.kit ? &*loaded.kit : nullptr;
  input.project_folders.push_back(loaded.model.root);
  input.project_folders.insert(input.project_folders.end(), loaded.model.build_trees.begin(),
                               loaded.model.build_trees.end());
  if (!loaded.payload.clangd.empty()) input.engine_directory = base::parent_path(loaded.payload.clangd, style);
  if (loaded.kit && spec::requires_macos_sdk(*loaded.kit)) input.macos_sdk = engine::macos_sdk_path();
  input.scan = project::file_scanner();
  // What a unit's text leaves to its command's macros is decided by them, as
  // in a session: an import of std behind a macro the build does not define
  // is no import.
  input.scan_with_macros = [](std::string_view path, project::MacroEnvironment const& macros) {
    if (auto text = os::fs::read(os::fs::from_utf8(path), project::SCAN_READ_LIMIT))
      return project::scan_source(*text, false, &macros);
    return project::ScanResult{};
  };
  input.read_manifest = spec::caching_metadata_reader();
  loaded.plan = normalize::plan_engine(input);
  return loaded;
}

}  // namespace cli
