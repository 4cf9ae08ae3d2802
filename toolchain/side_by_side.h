// Probes of several drivers run side by side: a cold start with no probe
// cache asks every compiler on the machine, and one after the other that
// held the first answer for half a second.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/probe.h"

namespace toolchain {

struct ProbeRequest {
  std::string driver;
  std::vector<std::string> arguments;
};

using FactsProbe =
    std::function<std::optional<ToolchainFacts>(std::string_view driver, std::span<std::string const> arguments)>;

// task(0) .. task(count - 1), at most `threads` at once (at least one). The
// threads take the caller's stop scope, so the runs of a stopped load end as
// the caller's own would, and all are joined before it returns; a thread that
// cannot start leaves its share to the others. A task that throws does not
// stop the rest; once all have run, the first exception is thrown again on
// the caller's thread.
void side_by_side(std::size_t count, std::function<void(std::size_t)> const& task, std::size_t threads);

// Every request through `probe`, at most `threads` at once (at least one);
// the answers in the requests' order. `probe` is called from several
// threads.
std::vector<std::optional<ToolchainFacts>> probe_side_by_side(std::span<ProbeRequest const> requests,
                                                              FactsProbe const& probe, std::size_t threads);

}  // namespace toolchain
