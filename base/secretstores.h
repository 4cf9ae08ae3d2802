// The places of a home directory that hold keys, tokens and passwords.
//
// What a project names (a response file, a folder to search) is chosen by
// whoever wrote the repository; it is never read from, nor granted inside,
// one of these stores, whatever folder the project itself lies in (a
// workspace opened at the home directory holds them all).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Below the home directory: folders of secrets, and files that are one.
inline constexpr std::array<std::string_view, 14> SECRET_STORES = {".ssh",
                                                                   ".gnupg",
                                                                   ".aws",
                                                                   ".azure",
                                                                   ".kube",
                                                                   ".docker",
                                                                   ".password-store",
                                                                   ".config/gcloud",
                                                                   ".config/gh",
                                                                   ".local/share/keyrings",
                                                                   ".netrc",
                                                                   "_netrc",
                                                                   ".git-credentials",
                                                                   ".pgpass"};

// The store the path is or lies in, spelled as the path is; none when it
// lies in none. The path is expected normalised in the host's spelling; it
// is compared with the home directory both as given and resolved.
std::optional<std::string> secret_store_of(std::string_view path);

}  // namespace base
