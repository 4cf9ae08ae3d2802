// The server report and the log files of the server's commands.
//
// make_report assembles one JSON document that says which server runs where,
// for which client, with which engine payload and settings, what every
// workspace reports, and the last lines of the log. open_log_file starts a
// fresh, size-bounded log file for a command under the cache directory and
// prunes that command's older log files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/payload.h"
#include "lsp/jsonrpc.h"

namespace orchestrator {

// Log files rotate past this size into two numbered copies.
inline constexpr std::uint64_t LOG_FILE_BYTES = 5242880;

// "<cache>/logs/<prefix>-<YYYYmmdd-HHMMSS.mmm>-<4 hex digits>.log", made the
// logger's file; older generations of the prefix are removed so that at most
// `keep` remain with the new one. The empty text when it cannot be opened
// (the logger then keeps its previous output).
std::string open_log_file(std::string_view prefix, std::uint64_t keep);

lsp::json make_report(lsp::json roots, lsp::json client, std::string_view engine,
                      engine::PayloadPaths const& payload, bool corrupt, std::chrono::nanoseconds uptime,
                      lsp::json settings);

}  // namespace orchestrator
