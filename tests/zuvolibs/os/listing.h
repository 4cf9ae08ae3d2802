// The entries of a folder another process may be writing while it is listed
// (clangd, the server and their children add and remove files at any time):
// an entry or a folder that goes before it is read counts as gone, and the
// listing goes on. Any other error throws, as the plain iterators do.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace test {

struct ListedEntry {
  std::filesystem::path path;
  std::filesystem::file_type type;  // as lstat saw it: links are not followed
};

namespace detail {

inline bool vanished(std::error_code const& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

inline void list_into(std::filesystem::path const& folder, bool recursive, std::vector<ListedEntry>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec && vanished(ec)) return;
  if (ec) throw std::filesystem::filesystem_error("cannot list", folder, ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code failed;
    std::filesystem::file_type const type = std::filesystem::symlink_status(it->path(), failed).type();
    if (type == std::filesystem::file_type::not_found) continue;
    if (failed) throw std::filesystem::filesystem_error("cannot read", it->path(), failed);
    out.push_back({it->path(), type});
    if (recursive && type == std::filesystem::file_type::directory) list_into(it->path(), true, out);
  }
  if (ec) throw std::filesystem::filesystem_error("cannot list", folder, ec);
}

}  // namespace detail

// The entries of folder (none when it is not there), and with recursive
// those of every folder below it, in the order they are read.
inline std::vector<ListedEntry> list_entries(std::filesystem::path const& folder, bool recursive = false) {
  std::vector<ListedEntry> out;
  detail::list_into(folder, recursive, out);
  return out;
}

// The regular files below folder, at any depth.
inline std::vector<std::filesystem::path> files_below(std::filesystem::path const& folder) {
  std::vector<std::filesystem::path> out;
  for (ListedEntry const& entry : list_entries(folder, true))
    if (entry.type == std::filesystem::file_type::regular) out.push_back(entry.path);
  return out;
}

}  // namespace test
