// What the workspace's project integration computes without a workspace:
// the pacing tables of the model road, the structure texts by which a
// source's module declarations are told from an edit of its body, how watch
// entries match paths, and the diagnostics texts made from a plan and from a
// failing build program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"
#include "normalize/plan.h"
#include "project/scan.h"

namespace orchestrator {

using lsp::json;

// How long a producer load may describe: the setting when above 0; 10
// minutes online; offline 5 minutes without a last time, 1 minute after a
// quick one, else three times the last one up to 10 minutes.
std::int64_t describe_limit_ms(std::int64_t timeout_seconds, bool online, std::int64_t producer_ms);
// The delay of a reload that only module structure asks for: the last
// producer time, held between 1.5 and 60 s.
std::int64_t structure_delay_ms(std::int64_t producer_ms);
// How long clangd waits for the producer before it takes a plan made from
// scanned sources: the last producer time and a fifth, less 2.5 s, held
// between 0 and 5.5 s.
std::int64_t producer_wait_ms(std::int64_t producer_ms);
// Offline retries after a download need: 30, 60, 120, then 300 s.
std::int64_t download_backoff_seconds(std::uint64_t retries);

// The provided module, "|", the role, then "|" and each required module.
std::string structure_of(project::ScanResult const& scan);
// structure_of, then the preprocessor inputs; nothing when the text can
// hide a declaration from the scan (digraph or trigraph #, _Pragma,
// __pragma, __LINE__, __COUNTER__) or the scan is unsure of the unit.
std::optional<std::string> described_source_structure(std::string_view text, project::ScanResult const& scan);

// An entry with none of * ? [ { names one file.
bool names_one_file(std::string_view entry);

// What tells a file's version apart without reading it: its canonical path,
// its size and time (or "absent"), and the volume and file it is.
std::string file_identity(std::string const& path);

// The diagnostics of a build program from the build tool's output: its
// "file:line:col: error: ..." lines about that file, at most 20, else one
// diagnostic quoting the first line.
json build_program_diagnostics(std::string_view path, std::string_view message);
std::string shadowed_message(normalize::ShadowedSource const& record);

// A kit target name as the install command may carry it: letters, digits,
// ".", "_" and "-", not starting with "-".
bool valid_kit_target(std::string_view target);

// A text of the build tool or another program, cut to what a notice or a
// diagnostic shows.
std::string capped_text(std::string_view text, std::size_t limit);

}  // namespace orchestrator
