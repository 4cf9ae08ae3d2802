// What a path is to the project: a C++ source by its name, and the cache key
// of a workspace root.
#pragma once

#include <string>
#include <string_view>

namespace project {

// ".cpp", ".cc", ".cxx", ".c++", ".cppm", ".ccm", ".cxxm", ".c++m", ".ixx",
// ".mpp", ".mxx" and ".cp", in any letter case. Headers are not sources.
bool is_cxx_source_name(std::string_view path);

// The folder name of a workspace under `workspaces/` of the user cache: the
// root's sanitised directory name (or "root"), "-" and 16 hexadecimal digits
// of the FNV-1a hash of its path key.
std::string workspace_key(std::string_view root);

}  // namespace project
