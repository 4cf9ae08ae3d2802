// The environment record of a diagnostic bundle (environment.json): the
// operating system, processor count, memory, locale, the editor and client,
// the server payload and its versions, the cached toolchain probes and a
// selection of environment variables. Built on the bundle writer's thread;
// every source is optional and read with a cap, and the record is always
// produced. Nothing here redacts: the writer redacts the record like every
// other member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/records.h"
#include "lsp/jsonrpc.h"

namespace bundle {

lsp::json environment(BundleInput const& input);

namespace detail {

// A program's standard output when it is found on PATH, ends with 0 and
// within its 5 seconds; nothing otherwise.
std::optional<std::string> system_answer(std::string_view program, std::vector<std::string> const& arguments);
// The rest of the first trimmed line that begins with `key`, without one
// ":" right after it, trimmed; empty when no line has it.
std::string field(std::string_view text, std::string_view key);
// Leading zeros skipped; 0 when no digit leads or the number overflows.
std::uint64_t read_decimal(std::string_view text);
// PRETTY_NAME of an os-release file, its quotes removed; the last such line
// counts. None when there is no such line.
std::optional<std::string> distribution(std::string_view os_release);
// MemTotal of /proc/meminfo in bytes; none without such a line.
std::optional<std::uint64_t> total_memory(std::string_view meminfo);
// ACP of `reg query ... /v ACP`; none without such a line.
std::optional<std::string> ansi_code_page(std::string_view answer);
// The ZUVO_, PELGO_ and LC_ variables, LANG and PATH (names compared in
// upper case), under their names as spelled.
lsp::json selected_variables(std::vector<std::string> const& variables);

}  // namespace detail

}  // namespace bundle
