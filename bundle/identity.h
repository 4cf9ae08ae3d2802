// Who and where this machine is, as redaction needs to know it: the home
// directories, the local user names and the host names, read afresh from
// the environment and a few system files for every bundle and every
// redacted report, and the workspace roots when project paths are to be
// hidden too. Nothing is cached; any thread may call these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bundle/redact.h"

namespace bundle {

// Never fails: a missing or unreadable source adds nothing. Also gathers
// the values of this process's environment that redaction would hide as
// NAME=value, so that a bundle carries them nowhere.
Identity current_identity();

// The identity with every non-empty root appended, normalised, to its
// workspace roots (neither trimmed nor made distinct).
Identity hiding_workspaces(Identity identity, std::vector<std::string> const& roots);

namespace detail {

// The trimmed first line of a host-name file; empty for an empty file.
std::string host_name_file(std::string_view text);
// LocalHostName, ComputerName and HostName of an XML property list, in
// that order; nothing for a binary one.
std::vector<std::string> property_list_host_names(std::string_view text);
// The values of NAME=value entries that the secret detectors would hide.
std::vector<std::string> secret_values_of(std::vector<std::string> const& variables);

}  // namespace detail

}  // namespace bundle
