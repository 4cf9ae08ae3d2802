// Probes shared by every load of the process. A first start that asks the
// engine its version before it makes the workspaces loads the model only
// then, and its compiler probes cost as much again: run early, the probes
// overlap the version's wait. A first load then reads the project's own
// database twice side by side (the provisional read and the build tool's
// load), each probing the same compilers: every one of them takes the one
// answer instead of running the same queries again.
//
// Process-wide: a probe running or answered under a key (probe_key) answers
// every probe of that key, waiting for it while it runs. A full answer is
// kept for a minute after it came, so a later load asks the compiler afresh;
// a failed or partial one serves only those that waited for it. Any thread
// may call these functions.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "base/error.h"
#include "toolchain/probe.h"

namespace toolchain {

// The answer of the probe of driver with arguments: the one kept or running
// under its key, else one run through runner on the calling thread.
std::expected<ToolchainFacts, base::Error> probe_shared(std::string_view driver, std::span<std::string const> arguments,
                                                        ProcessRunner const& runner);

// Runs that probe ahead of the load that will ask for it, for it to take.
void probe_ahead(std::string_view driver, std::span<std::string const> arguments, ProcessRunner const& runner);

}  // namespace toolchain
