// Session options, engine factories and model options.
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "engine/clangd/confinement.h"
#include "engine/clangd/disklayout.h"
#include "engine/clangd/engine.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/toolchainstore.h"
#include "engine/native/engine.h"
#include "orchestrator/cache/cache.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace cli {

namespace {

using cmdline::detail::ParsedArgs;

// The leading decimal number of the text the way std::stoi reads it
// (leading white space, an optional sign, digits up to the first other
// character); no value without digits or outside 32 bits.
std::optional<std::int32_t> leading_int32(std::string_view text) {
  std::string const copy(text);
  char* end = nullptr;
  errno = 0;
  long long const value = std::strtoll(copy.c_str(), &end, 10);
  if (end == copy.c_str() || errno == ERANGE) return std::nullopt;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::vector<std::string> self_command() {
  std::vector<std::string> command = os::env::self_command();
  if (!command.empty()) return command;
  std::vector<std::string> const arguments = os::env::arguments();
  if (arguments.empty()) return {};
  std::string const& first = arguments.front();
  if (first.find_first_of("/\\") != std::string::npos) return {absolute(first)};
  if (auto found = os::env::find_executable(first)) return {os::fs::generic_utf8(*found)};
  return {};
}

}  // namespace

orchestrator::SessionOptions session_options(ParsedArgs const& args) {
  orchestrator::SessionOptions options;
  config::settings::Settings& s = options.settings;
  s.apply_command_line(args);
  options.payload = s.string_value("payload");
  options.clangd = s.string_value("clangd");
  options.kit = s.string_value("kit");
  orchestrator::read_settings(options);
  options.trusted = !s.bool_value("untrusted");
  options.debug_log = s.string_value("logLevel") == "debug";
  options.engine_factories = engine_factories;
  options.self_command = self_command();
  return options;
}

std::string absolute(std::string_view path) {
  base::PathStyle const style = base::host_path_style();
  if (path.empty() || base::is_absolute_path(path, style)) return base::normalize_path(path, style);
  return base::join_path(base::current_directory(), path, style);
}

void apply_log_level(ParsedArgs const& args) {
  if (auto text = args.value("log-level")) {
    if (auto level = base::log::parse_level(*text)) base::log::set_level(*level);
  }
}

std::chrono::seconds seconds_option(ParsedArgs const& args, std::string_view name, std::chrono::seconds fallback) {
  auto text = args.value(name);
  if (!text) return fallback;
  auto number = leading_int32(*text);
  return number ? std::chrono::seconds(*number) : fallback;
}

engine::clangd::Options clangd_options(orchestrator::SessionOptions const& options, engine::PayloadPaths const& paths,
                                       bool payload_damaged) {
  engine::clangd::Options o;
  o.clangd = paths.clangd_image.empty() ? paths.engine_program : paths.clangd_image;
  o.runner = paths.clangd_image.empty() ? std::string() : paths.engine_program;
  o.payload = paths.payload;
  o.version = paths.version_pending ? engine::clangd::series_stand_in(paths.series) : paths.engine_version;
  o.version_pending = paths.version_pending;
  o.context = engine::engine_context(paths);
  bool const from_payload = engine::engine_from_payload(paths);
  o.payload_corrupt = payload_damaged && from_payload;
  if (from_payload) o.payload_check = options.payload_check;
  if (!payload_damaged && paths.identity) {
    o.features = paths.identity->features;
    o.declares_zuvo_style = std::ranges::find(o.features, "format-style-zuvo") != o.features.end();
  }
  o.verbose_log = options.debug_log;
  o.cache_payload_mib = owned_cache_mib(options.settings);
  o.toolchain_module_store = engine::clangd::toolchain_module_store_of(base::cache_directory());
  o.toolchain_modules_mib = toolchain_cache_mib(options.settings);
  o.request_timeout_ms = options.request_timeout_ms;
  o.fallback_style = options.format_fallback_style;
  o.workers = explicit_workers(options.engine_workers);
  o.disabled_workarounds = options.disabled_workarounds;
  o.pch_storage = options.preamble_storage;
  o.diagnostics_while_typing = options.diagnostics_while_typing == "always";
  o.prime_implementations = options.prime_implementation_units != "off";
  o.resources = options.settings.string_value("resources");
  engine::clangd::Confinement const held = engine::clangd::confinement(options.settings.string_value("engine.confine"),
                                                                       o.runner.empty(), os::process::can_confine());
  o.confine = held.confine;
  o.runs_free = held.runs_free;
  o.clock = options.clock;
  engine::clangd::GrantSetting grants = engine::clangd::parse_grant_setting(options.settings.list_value("grants"));
  o.grants_all = grants.all;
  o.user_grants = std::move(grants.grants);
  o.grant_warnings = std::move(grants.problems);
  return o;
}

orchestrator::EngineFactories engine_factories(orchestrator::SessionOptions const& options,
                                               engine::PayloadPaths const& paths, bool payload_damaged) {
  orchestrator::EngineFactories factories;
  // The cache holds what a clangd of an earlier session kept, whatever
  // engine this one runs.
  factories.disk = engine::clangd::disk_layout();
  engine::native::TokenOptions tokens{options.semantic_tokens_modules, options.semantic_tokens_module_type};
  factories.native = [tokens](engine::native::index::ModuleIndex const& index) -> orchestrator::EnginePointer {
    return engine::native::make_engine(index, tokens);
  };
  if (options.engine_name == "none") return factories;
  if (options.engine_name != "clangd") base::log::warning("unknown engine {}; using clangd", options.engine_name);
  factories.core = [options, paths, payload_damaged]() -> orchestrator::EnginePointer {
    return engine::clangd::make_engine(clangd_options(options, paths, payload_damaged));
  };
  return factories;
}

std::optional<std::uint64_t> explicit_workers(std::string_view text) {
  if (text == "auto" || text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  bool valid = std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  for (char c : text) {
    if (!valid) break;
    auto const digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      valid = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (valid && value >= 1) return value;
  base::log::warning("marnel.engine.workers is '{}', neither auto nor a number; using auto", text);
  return std::nullopt;
}

std::optional<std::uint64_t> owned_cache_mib(config::settings::Settings const& settings) {
  auto bytes = orchestrator::cache::parse_bytes(config::settings::cache_max_bytes(settings));
  if (!bytes) return std::nullopt;
  if (*bytes == std::numeric_limits<std::uint64_t>::max()) return 0;
  std::uint64_t const mib = (*bytes / 4 * 3) >> 20;
  return std::clamp<std::uint64_t>(mib, 1024, 4294967295ULL);
}

std::optional<std::uint64_t> toolchain_cache_mib(config::settings::Settings const& settings) {
  auto bytes = orchestrator::cache::parse_bytes(settings.string_value("cache.toolchainBytes"));
  if (!bytes) return std::nullopt;
  if (*bytes == std::numeric_limits<std::uint64_t>::max()) return 0;
  return std::clamp<std::uint64_t>(*bytes >> 20, 1, 4294967295ULL);
}

void add_model_options(cmdline::App& app, std::string_view source_name, std::string_view source_help) {
  app.option(source_name)
      .takes_value(true)
      .check([](std::string_view text) -> std::optional<std::string> {
        if (ai::model::parse_source(text)) return std::nullopt;
        return "one of none, agent, mcp-sampling, client, gateway";
      })
      .help(source_help);
  app.option("model-gateway").takes_value(true).help("The model gateway executable (default: marnel-model on PATH)");
  app.option("model-name").takes_value(true).help("The model the gateway asks");
  app.option("model-budget")
      .takes_value(true)
      .check(cmdline::whole_number())
      .help("Tokens a review may send at most (default 8000)");
  app.option("model-exclude")
      .takes_value(true)
      .multiple(true)
      .help("A glob of files never sent to a model; repeatable");
}

std::optional<ai::model::ModelSettings> model_settings(ParsedArgs const& args, std::string_view source_name) {
  auto kind = ai::model::parse_source(args.value(source_name).value_or("none"));
  if (!kind) return std::nullopt;
  ai::model::ModelSettings settings;
  settings.source = *kind;
  settings.enabled = *kind != ai::model::SourceKind::none;
  if (auto gateway = args.value("model-gateway")) settings.gateway = absolute(*gateway);
  settings.name = args.value("model-name").value_or("");
  if (auto budget = args.value("model-budget")) {
    if (auto number = leading_int32(*budget))
      settings.budget = static_cast<std::uint64_t>(std::max<std::int64_t>(*number, 100));
  }
  settings.exclude = args.option_or_empty("model-exclude").values;
  return settings;
}

}  // namespace cli
