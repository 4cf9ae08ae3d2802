// The body of an automatic bundle, written when a workspace meets an issue
// it cannot recover from by itself: the bundle goes to a new file (a name
// already taken gets "-2", "-3" ... before ".zip"), only the five newest
// "auto-" files of the bundles directory are kept, and the outcome becomes
// the payload of the session's written-bundle event. It runs on whatever
// thread the session gives it; it touches only its arguments and the file
// system.
#pragma once

#include <string_view>

#include "bundle/records.h"
#include "lsp/jsonrpc.h"

namespace bundle {

// {"auto": true, "code", "path"} when written, {"auto": true, "code",
// "error"} when refused or failed; the pruning runs either way.
lsp::json write_auto_bundle(BundleInput const& input, BundleOptions const& options, std::string_view code,
                            std::string_view directory);

// Removes every "auto-" entry of the directory after the five newest by
// modification time; one without a stamp counts as the oldest.
void keep_newest_auto_bundles(std::string_view directory);

}  // namespace bundle
