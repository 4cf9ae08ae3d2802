// The diagnostic bundle: one ZIP file with what a bug report needs (the
// server report, the editor's information and options, its log), redacted
// before it leaves the server's hands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"

namespace bundle {

struct BundleInput {
  lsp::json report = lsp::json::object();
  lsp::json client = lsp::json::object();
  lsp::json initialization_options = lsp::json::object();
  std::string client_log;  // nothing is written for it when empty
  // Each workspace's "incidents" folder, in root order; their records go in
  // as incidents/root-<n>/<record>/<file>.
  std::vector<std::string> incident_directories;
};

struct BundleOptions {
  // Empty: <cache>/bundles/marnel-bundle-<UTC time>Z.zip.
  std::string output;
  bool redact = true;
  bool hide_project_paths = false;
  bool source_excerpts = true;
  bool include_dumps = false;
  std::uint64_t size_cap_bytes = 26214400;
  // The output is written only as a new file: an existing file there is a
  // failure, never overwritten.
  bool new_file_only = false;
};

struct BundleResult {
  std::string path;
  std::uint64_t size = 0;
  lsp::json redactions = lsp::json::object();
};

struct BundleFailure {
  std::string message;
  lsp::json residue = lsp::json::array();
  // A new-file-only output found a file in its place.
  bool exists = false;
};

// "<cache>/bundles", where bundles go unless the editor names a place.
std::string default_directory();

std::expected<BundleResult, BundleFailure> write_bundle(BundleInput const& input, BundleOptions const& options);

// An automatic bundle: writes it as a new file (a temporary name linked
// into place; when the name is taken, "-2", "-3" ... go before ".zip"),
// keeps the five newest "auto-" files of the directory, and gives the
// payload of its written-bundle event: {"auto": true, "code": reason,
// "path"} or {"auto": true, "code": reason, "error"}.
lsp::json write_auto_bundle(BundleInput const& input, BundleOptions const& options, std::string_view reason,
                            std::string_view directory);

}  // namespace bundle
