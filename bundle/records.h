// The records through which a diagnostic bundle is asked for and reported,
// and the small helpers that the bundle writer and its environment record
// share: capped reads, the UTC time text, and the form of every JSON member.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace bundle {

struct BundleInput {
  // The status report: stored as report.json; its "roots" and "server"
  // steer most other members.
  lsp::json report = lsp::json::object();
  // The editor client; only the environment record reads it.
  lsp::json client = lsp::json::object();
  lsp::json initialization_options = lsp::json::object();
  std::string client_log;  // empty: no client log
};

struct BundleOptions {
  // Empty: a generated name in the default directory, and the retention
  // of older bundles of generated names.
  std::string output;
  bool redact = true;
  bool hide_project_paths = false;
  bool source_excerpts = true;
  bool include_dumps = false;
  // For every member but the report and the environment record.
  std::uint64_t size_cap_bytes = 26214400;
  // The output is written only as a new file: a file already there is a
  // failure, never replaced.
  bool new_file_only = false;
};

struct BundleResult {
  std::string path;
  std::uint64_t bytes = 0;
  lsp::json redactions = lsp::json::object();  // rule name to count
  lsp::json manifest = lsp::json::object();
};

struct BundleFailure {
  std::string message;
  // {"file", "rule", "offset"} of what redaction left; empty when the
  // archive could not be written.
  lsp::json residue = lsp::json::array();
  // A new-file-only output found a file in its place.
  bool exists = false;
};

inline constexpr std::uint64_t BUNDLE_SIZE_CAP = 26214400;  // 25 MiB

namespace detail {

// The whole file, or nothing when it cannot be read or holds more than
// `cap` bytes: no source is parsed beyond a fixed size.
std::optional<std::string> read_text(std::string_view path, std::uint64_t cap);
// The current UTC time to the millisecond, in the given time format
// ("{:%FT%TZ}" gives 2026-03-07T09:05:03.042Z).
std::string utc_now(std::string_view format);
std::string utc_text(std::string_view format, std::chrono::sys_time<std::chrono::milliseconds> time);
// The refusal of a bundle whose members still show what redaction hides;
// `residue` is not empty.
BundleFailure residue_failure(lsp::json residue);
// Two-space indentation, keys in byte order, UTF-8 kept, invalid UTF-8
// replaced.
std::string pretty(lsp::json const& value);
// Parsed without comments and without throwing; discarded when invalid.
lsp::json parse(std::string_view text);

}  // namespace detail

}  // namespace bundle
