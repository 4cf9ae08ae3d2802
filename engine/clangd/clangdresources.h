// How much of the machine clangd is given: its workers (-j), the modules
// prepared beside them, where it keeps preambles and how many ASTs it
// retains. Pure functions of the machine and the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::clangd {

// The value of clangd's -j: an explicit setting (at most 64) wins; economy
// runs 2; performance one per processor (2 to 64); balanced leaves one
// processor free (2 to 8); a known memory size allows one worker per 2 GiB.
std::uint64_t engine_workers(std::uint64_t cpus, std::optional<std::uint64_t> memory,
                             std::optional<std::uint64_t> workers, std::string_view resources);
// Modules prepared at once beside a clangd of `workers` workers; more while an
// open file waits for one of them.
std::uint64_t preparation_limit(std::uint64_t workers, bool waiting);
// --pch-storage: the setting when it names one, memory on large Windows
// machines, else empty (clangd's own default).
std::string preamble_storage(std::string_view setting, bool on_windows, std::optional<std::uint64_t> memory);
// --max-retained-asts for machines with much memory.
std::optional<std::uint64_t> retained_asts(std::optional<std::uint64_t> memory);

}  // namespace engine::clangd
