// The diagnostic bundle: one ZIP file with what a problem report needs (the
// status report, an environment record, the newest logs of the servers that
// served its workspace roots and the editor client's log, the incidents,
// engine plan and engine compile database of every workspace root, and
// crash dumps when asked), redacted and checked for residue before it leaves
// the server's hands. The logs folder is shared by every server of the
// user, so a log that names none of the bundle's roots stays out: a bundle
// of one project never carries another's.
//
// A manifest describing every member comes first. Members other than the
// report and the environment record are dropped, and listed as omitted,
// once the archive would pass its byte budget. A bundle in which redaction
// leaves any residue is refused whole and nothing is written. Every source
// is read with a cap (a log, an incident file, a compile database of
// hundreds of megabytes is looked at within a fixed budget, never parsed
// whole).
//
// write_bundle runs entirely on its caller's thread, takes no lock and
// keeps no state between calls; it blocks while it reads, compresses and
// writes.
#pragma once

#include <expected>

#include "bundle/records.h"
#include "lsp/jsonrpc.h"

namespace bundle {

std::expected<BundleResult, BundleFailure> write_bundle(BundleInput const& input, BundleOptions const& options);

// "<cache>/bundles", where bundles go unless the caller names a place.
std::string default_directory();

// A redacted copy of a status report, as the report command and the
// session print or return it.
lsp::json redact_report(lsp::json const& report);

}  // namespace bundle
