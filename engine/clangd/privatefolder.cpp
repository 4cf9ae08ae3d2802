/*
 * Makes a uniquely named folder through mkdtemp and later deletes it with its contents; the
 * returned path is all that links the two calls.
 */
#include "engine/clangd/privatefolder.h"

#include <cerrno>
#include <cstring>
#include <format>
#include <vector>

#include <stdlib.h>

#include "base/path.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

std::expected<std::string, base::Error> make_private_folder(std::string const& parent, std::string_view stem) {
  std::string pattern = base::join_path(parent, std::format("{}XXXXXX", stem), base::host_path_style());
  // mkdtemp writes the chosen characters over the six X's, so it needs a writable copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under a name nobody can guess.
  if (::mkdtemp(buffer.data()) == nullptr)
    return base::fail("private-folder", std::format("cannot make a folder in {}: {}", parent, std::strerror(errno)));
  return std::string(buffer.data());
}

void remove_private_folder(std::string const& folder) {
  // An empty path stands for "no folder" and must not reach remove_tree.
  if (folder.empty()) return;
  (void)os::fs::remove_tree(os::fs::from_utf8(folder));
}

}  // namespace engine::clangd
