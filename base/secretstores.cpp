#include "base/secretstores.h"

#include <array>

#include "base/home.h"
#include "base/path.h"
#include "zuvolibs/os/env.h"

namespace base {

namespace {

// Below the home directory.
constexpr std::array<std::string_view, 14> HOME_STORES = {".ssh",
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

void add(std::vector<std::string>& out, std::string const& path) {
  if (path.empty()) return;
  for (std::string const& known : out)
    if (same_path(known, path, host_folds_case())) return;
  out.push_back(path);
}

}  // namespace

std::vector<std::string> secret_stores() {
  PathStyle const style = host_path_style();
  std::vector<std::string> out;
  std::string const home = home_directory();
  for (std::string_view store : HOME_STORES) add(out, join_path(home, store, style));
  // The XDG variables move the stores that follow them.
  auto moved = [&](char const* variable, std::string_view below) {
    auto value = os::env::get(variable);
    if (value && is_absolute_path(*value, style)) add(out, join_path(normalize_path(*value, style), below, style));
  };
  moved("XDG_CONFIG_HOME", "gcloud");
  moved("XDG_CONFIG_HOME", "gh");
  moved("XDG_DATA_HOME", "keyrings");
  if (auto gnupg = os::env::get("GNUPGHOME"); gnupg && is_absolute_path(*gnupg, style))
    add(out, normalize_path(*gnupg, style));
  return out;
}

std::string secret_store_holding(std::string_view path) {
  PathStyle const style = host_path_style();
  bool const folds = host_folds_case();
  std::string const normal = normalize_path(path, style);
  if (normal.empty()) return {};
  std::string const resolved = canonical_path(normal);
  for (std::string const& store : secret_stores()) {
    std::string const real = canonical_path(store);
    for (std::string const* form : {&normal, &resolved})
      if (!form->empty() && (is_within(*form, store, folds) || (!real.empty() && is_within(*form, real, folds))))
        return store;
  }
  return {};
}

}  // namespace base
