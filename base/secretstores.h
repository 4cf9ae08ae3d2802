// Where the user keeps keys, tokens and passwords.
//
// A project's own files (its compile commands, response files and flags)
// are written by whoever wrote the repository, so nothing they name inside
// one of these places is read, copied or granted. The list is worked out
// afresh from the environment on every call, like the home directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The stores below the home directory (~/.ssh, ~/.gnupg, ~/.aws, the
// keyrings, ...) and those the XDG variables move, as normalised absolute
// paths in the host's spelling; a store need not exist. Files such as
// ~/.netrc are listed too: a path that is one is in a store.
std::vector<std::string> secret_stores();

// The store that holds `path` or is it, or empty. The path and the stores
// are compared as spelled and with their symbolic links resolved.
std::string secret_store_holding(std::string_view path);

}  // namespace base
