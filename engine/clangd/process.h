// The clangd process's command-line side: what its outputs say.
#pragma once

#include <string>
#include <string_view>

namespace engine::clangd {

// The word after "clangd version " in the output of clangd --version.
std::string parse_clangd_version(std::string_view text);

} // namespace engine::clangd
