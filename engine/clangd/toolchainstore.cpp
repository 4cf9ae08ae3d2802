#include "engine/clangd/toolchainstore.h"

#include <format>

#include "base/path.h"
#include "base/reach.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/sharedcache.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

std::string toolchain_module_store_of(std::string const& cache_root) {
  return base::join_path(cache_root, "toolchain-modules", base::host_path_style());
}

std::expected<std::string, std::string> open_toolchain_module_store(std::string const& folder) {
  auto const style = base::host_path_style();
  if (folder.empty() || !base::is_absolute_path(folder, style))
    return std::unexpected(std::format("the toolchain module store {} is not an absolute folder", folder));
  std::string const normal = base::normalize_path(folder, style);
  if (auto made = os::fs::make_private_directories(os::fs::from_utf8(normal)); !made)
    return std::unexpected(
        std::format("the toolchain module store {} cannot be made: {}", normal, made.error().message()));
  if (auto grantable = grantable_module_cache(normal, "the toolchain module store"); !grantable)
    return std::unexpected(grantable.error());
  return normal;
}

std::vector<std::string> toolchain_sources(std::vector<std::string> const& trees, std::string const& project) {
  auto const style = base::host_path_style();
  bool const fold = base::host_folds_case();
  std::string const root = project.empty() ? std::string() : base::normalize_path(project, style);
  std::vector<std::string> out;
  for (std::string const& tree : trees) {
    if (tree.empty() || !base::is_absolute_path(tree, style)) continue;
    std::string const normal = base::normalize_path(tree, style);
    if (!root.empty() && (base::is_within(root, normal, fold) || base::is_within(normal, root, fold))) continue;
    bool seen = false;
    for (std::string const& kept : out) seen = seen || base::same_path(kept, normal, fold);
    if (!seen) out.push_back(normal);
  }
  return out;
}

std::vector<std::string> toolchain_trees() {
  std::vector<std::string> trees = base::system_trees();
  for (std::string& store : managed_package_stores()) trees.push_back(std::move(store));
  return trees;
}

}  // namespace engine::clangd
