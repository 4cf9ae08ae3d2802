#include "engine/clangd/spill.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <format>
#include <string_view>
#include <vector>

#include <stdlib.h>

#include "base/path.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

std::expected<std::string, base::Error> make_module_spill(std::string const& parent,
                                                          std::string const& database_directory) {
  base::PathStyle const style = base::host_path_style();
  std::string pattern = base::join_path(parent, "marnel-modules-XXXXXX", style);
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under a name nobody can guess.
  if (::mkdtemp(buffer.data()) == nullptr)
    return base::fail("spill", std::format("cannot make a folder in {}: {}", parent, std::strerror(errno)));
  std::string const folder(buffer.data());
  std::error_code error;
  std::filesystem::create_symlink(os::fs::from_utf8(base::join_path(database_directory, "compile_commands.json", style)),
                                  os::fs::from_utf8(base::join_path(folder, "compile_commands.json", style)), error);
  if (error) {
    remove_module_spill(folder);
    return base::fail("spill", std::format("cannot link the engine database into {}: {}", folder, error.message()));
  }
  return folder;
}

void remove_module_spill(std::string const& folder) {
  if (folder.empty()) return;
  (void)os::fs::remove_tree(os::fs::from_utf8(folder));
}

}  // namespace engine::clangd
