// Option sets and conversions shared by several commands: the session options
// every command that opens a workspace is made with, the engine factories
// they carry, and the model options of the commands that may ask a model.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/model/settings.h"
#include "config/settings.h"
#include "engine/clangd/engine.h"
#include "engine/payload.h"
#include "orchestrator/workspace.h"
#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

// The resolved settings (defaults, environment, this command line) as the
// options of a workspace, with cli::engine_factories installed and the
// command that starts this program again.
orchestrator::SessionOptions session_options(cmdline::detail::ParsedArgs const& args);

// Made absolute against the current directory and normalised; the file
// system is not consulted.
std::string absolute(std::string_view path);

// Sets the process log level from --log-level when it names one.
void apply_log_level(cmdline::detail::ParsedArgs const& args);

// The option's leading 32-bit decimal number as seconds; the fallback when
// the option is absent or does not begin with such a number.
std::chrono::seconds seconds_option(cmdline::detail::ParsedArgs const& args, std::string_view name,
                                    std::chrono::seconds fallback);

// The makers of a workspace's engines: the native engine always, the core
// engine unless the engine setting is "none".
orchestrator::EngineFactories engine_factories(orchestrator::SessionOptions const& options,
                                               engine::PayloadPaths const& paths, bool payload_damaged);

// The clangd engine's options from the session options, the payload paths
// and whether the payload failed its integrity check.
engine::clangd::Options clangd_options(orchestrator::SessionOptions const& options, engine::PayloadPaths const& paths,
                                       bool payload_damaged);

// The clangd engine's worker count from engine.workers: no value for "auto"
// and the empty text; a whole positive decimal number that fits in 64 bits;
// anything else no value and a warning.
std::optional<std::uint64_t> explicit_workers(std::string_view text);

// The clangd engine's owned module cache limit in MiB: three quarters of
// the cache budget, at least 1024 and at most 2^32-1; 0 for "unlimited"; no
// value when the budget text is no size.
std::optional<std::uint64_t> owned_cache_mib(config::settings::Settings const& settings);
// cache.toolchainBytes in MiB for the toolchain module store; 0 for unlimited.
std::optional<std::uint64_t> toolchain_cache_mib(config::settings::Settings const& settings);

// Declares the options that choose a model source and bound what is sent to
// it: --<source_name> (with the caller's help), --model-gateway,
// --model-name, --model-budget and the repeatable --model-exclude.
void add_model_options(cmdline::App& app, std::string_view source_name, std::string_view source_help);

// The model settings those options give; no value when the source option
// names no known source.
std::optional<ai::model::ModelSettings> model_settings(cmdline::detail::ParsedArgs const& args,
                                                       std::string_view source_name);

}  // namespace cli
