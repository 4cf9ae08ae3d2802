// Whether a path lies in one of the home directory's stores of secrets.
#include "base/secretstores.h"

#include "base/home.h"
#include "base/path.h"

namespace base {

std::optional<std::string> secret_store_of(std::string_view path) {
  PathStyle const style = host_path_style();
  bool const fold = host_folds_case();
  std::string const home = home_directory();
  std::string const resolved = canonical_path(home);
  for (std::string const& spelling : {home, resolved}) {
    if (spelling.empty()) continue;
    for (std::string_view store : SECRET_STORES) {
      std::string folder = join_path(spelling, store, style);
      if (is_within(path, folder, fold)) return folder;
    }
  }
  return std::nullopt;
}

}  // namespace base
