#include "engine/clangd/sharedcache.h"

#include <algorithm>
#include <filesystem>
#include <format>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

std::string module_cache_of(std::string const& database) {
  return base::join_path(database, ".cache", base::host_path_style());
}

std::expected<bool, std::string> share_module_cache(std::string const& database, std::string const& shared_database,
                                                    bool confined) {
  auto const style = base::host_path_style();
  if (base::same_path(base::normalize_path(database, style), base::normalize_path(shared_database, style),
                      base::host_folds_case()))
    return false;
  std::filesystem::path const target = os::fs::from_utf8(module_cache_of(shared_database));
  std::filesystem::path const link = os::fs::from_utf8(module_cache_of(database));
  if (auto made = os::fs::make_private_directories(target); !made)
    return std::unexpected(
        std::format("the shared module cache {} cannot be made: {}", os::fs::utf8(target), made.error().message()));
  std::error_code error;
  auto const status = std::filesystem::symlink_status(link, error);
  if (confined)
    if (auto grantable = keep_share_grantable(database, os::fs::utf8(target)); !grantable)
      return std::unexpected(grantable.error());
  if (status.type() == std::filesystem::file_type::symlink) {
    auto const points = std::filesystem::read_symlink(link, error);
    if (!error && points == target) return true;
    // A link elsewhere (an earlier shared folder) is only a link: it goes.
    std::filesystem::remove(link, error);
    if (error) return std::unexpected(std::format("{} cannot be replaced: {}", os::fs::utf8(link), error.message()));
  } else if (status.type() != std::filesystem::file_type::not_found) {
    return std::unexpected(error ? std::format("{} cannot be looked at: {}", os::fs::utf8(link), error.message())
                                 : std::format("{} is a folder of its own", os::fs::utf8(link)));
  }
  std::filesystem::create_directory_symlink(target, link, error);
  if (error) return std::unexpected(std::format("{} cannot be linked: {}", os::fs::utf8(link), error.message()));
  return true;
}

std::expected<void, std::string> keep_share_grantable(std::string const& database, std::string const& shared_cache) {
  auto grantable = grantable_module_cache(shared_cache);
  if (grantable) return grantable;
  // A link would lead the clangd where it is not granted: it goes, and
  // clangd makes a cache of its own.
  std::filesystem::path const link = os::fs::from_utf8(module_cache_of(database));
  std::error_code error;
  if (std::filesystem::symlink_status(link, error).type() == std::filesystem::file_type::symlink)
    std::filesystem::remove(link, error);
  return grantable;
}

std::expected<void, std::string> grantable_module_cache(std::string const& folder, std::string_view what) {
  auto const style = base::host_path_style();
  std::string const spelled = base::normalize_path(folder, style);
  std::filesystem::path const path = os::fs::from_utf8(spelled);
  std::error_code error;
  auto const status = std::filesystem::symlink_status(path, error);
  if (status.type() != std::filesystem::file_type::directory)
    return std::unexpected(std::format("{} {} is not a folder", what, spelled));
  if (!base::same_path(base::canonical_path(spelled), spelled, base::host_folds_case()))
    return std::unexpected(std::format("{} {} is reached through a link", what, spelled));
  if (os::fs::owned_by_another_user(path).value_or(false))
    return std::unexpected(std::format("{} {} belongs to another user", what, spelled));
  if (os::fs::writable_by_others(path).value_or(false))
    return std::unexpected(std::format("{} {} may be written by other users", what, spelled));
  return {};
}

void seed_module_memos(std::string const& memo_directory, std::string const& shared_memo_directory) {
  auto const style = base::host_path_style();
  if (base::same_path(base::normalize_path(memo_directory, style), base::normalize_path(shared_memo_directory, style),
                      base::host_folds_case()))
    return;
  std::string const name = "module-memos.json";
  std::filesystem::path const own = os::fs::from_utf8(base::join_path(memo_directory, name, style));
  std::error_code error;
  if (std::filesystem::exists(own, error) || error) return;
  auto text = os::fs::read(os::fs::from_utf8(base::join_path(shared_memo_directory, name, style)));
  if (!text) return;
  if (!os::fs::make_private_directories(os::fs::from_utf8(memo_directory))) return;
  (void)os::fs::write_atomic_private(own, *text);
}

namespace {

// Folders whose contents only clangd's cache manages, named as clangd names
// them under a module cache root.
constexpr std::string_view GOVERNED_FOLDERS[] = {".owned-payload-v1", ".workers-v1", ".clangd-module-workers-v1"};

bool within_governed_folder(std::string_view path, bool folds) {
  while (!path.empty()) {
    std::size_t const end = std::min(path.find_first_of("/\\"), path.size());
    std::string_view const component = path.substr(0, end);
    for (std::string_view folder : GOVERNED_FOLDERS)
      if (folds ? base::iequals_ascii(component, folder) : component == folder) return true;
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return false;
}

}  // namespace

bool governed_by_module_cache(std::string_view file) {
  auto const style = base::host_path_style();
  bool const folds = base::host_folds_case();
  std::string const normal = base::normalize_path(file, style);
  if (within_governed_folder(normal, folds)) return true;
  // A link may lead into the cache under another name.
  if (std::string const real = base::canonical_path(normal);
      !real.empty() && within_governed_folder(base::normalize_path(real, style), folds))
    return true;
  // A lease file of any kind protects its copy, as clangd's maintenance
  // holds it; one that cannot be looked at counts as there.
  std::error_code error;
  auto const lease = std::filesystem::symlink_status(os::fs::from_utf8(normal + ".lease"), error);
  return lease.type() != std::filesystem::file_type::not_found;
}

}  // namespace engine::clangd
