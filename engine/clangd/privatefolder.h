// A folder of this user's alone below a shared one (the temporary
// directory), under a name nobody can guess, for what a clangd writes that
// must not be seen or planted by others and must go when that clangd goes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace engine::clangd {

// Makes `parent`/`stem`XXXXXX, readable and writable by its owner only.
std::expected<std::string, base::Error> make_private_folder(std::string const& parent, std::string_view stem);

// Removes such a folder with all it holds; quiet when it is gone.
void remove_private_folder(std::string const& folder);

}  // namespace engine::clangd
