// Probes run ahead of the load that will ask for them. A first start asks
// the engine its version and only then loads the model, whose compiler
// probes cost as much again: run early, the probes overlap the version's
// wait, and the load takes their answers in place of running the same
// queries a second time.
//
// Process-wide and taken once: a probe run ahead answers the first probe of
// the same driver and arguments (the probe cache's key), waiting for it
// while it runs, and is then forgotten; one nobody took within a minute of
// its answer is dropped, so a later load asks the compiler afresh. Any
// thread may call either function.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolchain/probe.h"

namespace toolchain {

// Probes driver with arguments through runner on the calling thread and
// keeps the answer for the first taker. Nothing is run when a probe of the
// same key is already kept or running.
void probe_ahead(std::string_view driver, std::span<std::string const> arguments, ProcessRunner const& runner);

// The answer of a probe run ahead under `key` (probe_key), waiting while it
// runs; none when no such probe was started or its answer went stale.
std::optional<std::expected<ToolchainFacts, base::Error>> take_probe_ahead(std::string const& key);

}  // namespace toolchain
